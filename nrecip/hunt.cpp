#include "nrecip/nrecip.h"

namespace kivor {

void hunt(const double* xx, int n, double x, int& jlo) {
    auto X = [xx](int j) { return xx[j - 1]; };
    const bool ascnd = X(n) > X(1);
    // x is "past" node j when the hunt must go beyond it: x >= xx(j) ascending, x < xx(j) descending.
    auto past = [&](int j) { return ascnd ? (x >= X(j)) : (x < X(j)); };
    int jhi;
    if (jlo <= 0 || jlo > n) {
        jlo = 0;
        jhi = n + 1;
    } else {
        int inc = 1;
        if (past(jlo)) {
            // Hunt upward with increments 1, 2, 4, ...
            for (;;) {
                jhi = jlo + inc;
                if (jhi > n) {
                    jhi = n + 1;
                    break;
                }
                if (!past(jhi)) break;
                jlo = jhi;
                inc += inc;
            }
        } else {
            // Hunt downward.
            jhi = jlo;
            for (;;) {
                jlo = jhi - inc;
                if (jlo < 1) {
                    jlo = 0;
                    break;
                }
                if (past(jlo)) break;
                jhi = jlo;
                inc += inc;
            }
        }
    }
    // Bisection: a node equal to x counts as lying above x.
    while (jhi - jlo != 1) {
        const int jm = (jhi + jlo) / 2;
        if ((x > X(jm)) == ascnd)
            jlo = jm;
        else
            jhi = jm;
    }
}

void huntalt(const double* xx, int n, double x, int& jlo) {
    if (x == xx[0]) {
        jlo = 1;
        return;
    }
    if (x == xx[n - 1]) {
        jlo = n;
        return;
    }
    hunt(xx, n, x, jlo);
    if (jlo >= n) {
        jlo = n + 1;
        return;
    }
    if (jlo <= 0) {
        jlo = 0;
        return;
    }
    if (x == xx[jlo]) jlo = jlo + 1;  // xx[jlo] is xx(jlo+1)
}

}  // namespace kivor
