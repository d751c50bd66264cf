#include <cmath>
#include <cstddef>
#include <cstdio>

#include "core/farray.h"
#include "core/state.h"
#include "core/stop.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {
// The system's one capacity of linear systems is that of the diffusion system: the row-scale scratch
// vector holds DIFF_NMAX values (static storage: 8 DIFF_NMAX bytes would not belong on the stack of a
// large build).
FArray<double, DIFF_NMAX> vv_scratch;
constexpr double TINY = 1e-20;  // replaces an exactly zero pivot
}  // namespace

void ludcmp(double* a, int n, int np, int* indx, double& d) {
    if (n > DIFF_NMAX) {
        std::fprintf(stderr,
                     "KIVOR: ludcmp was given a system of %d unknowns, more than the capacity DIFF_NMAX = %d of "
                     "this build\n",
                     n, DIFF_NMAX);
        stop_plain();
    }
    auto A = [a, np](int i, int j) -> double& { return a[std::size_t(i - 1) + std::size_t(j - 1) * np]; };
    double* vv = vv_scratch.data();
    d = 1.0;
    for (int i = 1; i <= n; ++i) {
        double big = 0.0;
        for (int j = 1; j <= n; ++j) {
            const double t = std::fabs(A(i, j));
            if (t > big) big = t;
        }
        if (big == 0.0) stop_text("singular matrix in ludcmp");
        vv[i - 1] = 1.0 / big;
    }
    for (int j = 1; j <= n; ++j) {
        for (int i = 1; i < j; ++i) {
            double sum = A(i, j);
            for (int k = 1; k < i; ++k) sum -= A(i, k) * A(k, j);
            A(i, j) = sum;
        }
        double big = 0.0;
        int imax = j;  // stays j only if every figure of merit is NaN
        for (int i = j; i <= n; ++i) {
            double sum = A(i, j);
            for (int k = 1; k < j; ++k) sum -= A(i, k) * A(k, j);
            A(i, j) = sum;
            const double dum = vv[i - 1] * std::fabs(sum);
            if (dum >= big) {  // among equal figures the last row wins
                big = dum;
                imax = i;
            }
        }
        if (j != imax) {
            for (int k = 1; k <= n; ++k) {
                const double dum = A(imax, k);
                A(imax, k) = A(j, k);
                A(j, k) = dum;
            }
            d = -d;
            vv[imax - 1] = vv[j - 1];
        }
        indx[j - 1] = imax;
        if (A(j, j) == 0.0) A(j, j) = TINY;
        if (j != n) {
            const double dum = 1.0 / A(j, j);
            for (int i = j + 1; i <= n; ++i) A(i, j) *= dum;
        }
    }
}

void lubksb(const double* a, int n, int np, const int* indx, double* b) {
    auto A = [a, np](int i, int j) { return a[std::size_t(i - 1) + std::size_t(j - 1) * np]; };
    int ii = 0;  // first non-zero element of the permuted right-hand side, 0 while none
    for (int i = 1; i <= n; ++i) {
        const int ip = indx[i - 1];
        double sum = b[ip - 1];
        b[ip - 1] = b[i - 1];
        if (ii != 0) {
            for (int j = ii; j < i; ++j) sum -= A(i, j) * b[j - 1];
        } else if (sum != 0.0) {
            ii = i;
        }
        b[i - 1] = sum;
    }
    for (int i = n; i >= 1; --i) {
        double sum = b[i - 1];
        for (int j = i + 1; j <= n; ++j) sum -= A(i, j) * b[j - 1];
        b[i - 1] = sum / A(i, i);
    }
}

int number_invalid(double x) {
    if ((x + x) * 0.5 != x) return 2;   // NaN, or doubling overflows
    if (!(x > x - 1e100)) return 1;     // infinities and magnitudes where 1e100 is below the last digit
    return 0;
}

}  // namespace kivor
