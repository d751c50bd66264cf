// The grey diffusion solver for cells that too few photon packages reached.
//
// Every cell with fewer than nphotdiff visits (ir = 2..nr-1, it = 2..nth2) becomes an interior cell of a
// diffusion region; its four neighbours that are not interior themselves become boundary cells whose
// Monte Carlo temperature is kept fixed. On this list of at most DIFF_NMAX cells the finite-difference form
// of div(D grad x) = 0, x = T^4, D = 1 / Rosseland mean of alpha_a + alpha_s, is solved by a dense LU
// decomposition, and the solve is repeated with D evaluated at the new temperatures until the solution
// stops changing.
#include <cmath>

#include "diffusion/diffusion.h"
#include "core/ffio.h"
#include "core/stop.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

constexpr int MAX_ITER = 20;            // diffusion iterations before giving up (status 2)
constexpr double T_START = 100.0;       // temperature of the first Rosseland means [K]
constexpr double SOLOLD_TINY = 1e-30;   // keeps the relative change finite for a previous value 0
constexpr double CORRECT_FRAC = 0.01;   // a non-positive value becomes this fraction of the largest one
constexpr double HALF_PI = 1.5707963267948966;

double fourth_power(double t) {
    const double t2 = t * t;
    return t2 * t2;
}

// List index of cell (ir, it), 0 if it is not listed.
int find_listed(int ir, int it) {
    const Icomdiffusion& ic = icomdiffusion;
    for (int k = 1; k <= ic.ndiff; ++k)
        if (ic.diff_ir(k) == ir && ic.diff_it(k) == it) return k;
    return 0;
}

// Append cell (ir, it) to the list; the capacity is checked before anything is written.
int append_listed(int ir, int it) {
    Icomdiffusion& ic = icomdiffusion;
    if (ic.ndiff >= DIFF_NMAX) {
        say("ERROR: DIFFUSION ALGORITHM");
        say("  CRASHED BECAUSE OF TOO FEW ");
        say("  diffusion cell places.");
        say(ic.ndiff + 1, DIFF_NMAX);
        stop_plain("more cells need the diffusion fix-up than this build holds (DIFF_NMAX = " +
                   std::to_string(DIFF_NMAX) + "): raise nphot, lower nphotdiff in kivor.inp, or rebuild with a "
                   "larger DIFF_NMAX.");
    }
    ic.ndiff += 1;
    ic.diff_ir(ic.ndiff) = ir;
    ic.diff_it(ic.ndiff) = it;
    return ic.ndiff;
}

// The neighbour (ir, it) of interior cell c: its list index, appending it as a fixed boundary cell with
// x = T^4 (species 1, size 1) if it is not listed yet.
int neighbour_of(int ir, int it, const TdustArray& tdust) {
    const int k = find_listed(ir, it);
    if (k != 0) return k;
    const int m = append_listed(ir, it);
    icomdiffusion.diff_active(m) = 0;
    comdiffusion.diff_matrix(m, m) = 1.0;
    comdiffusion.diff_rhs(m) = fourth_power(tdust(1, 1, it, ir));
    return m;
}

// Every temperature of every species and size; stops with the given code on the first unusable value
// (and, with check_positive, on the first value <= 0).
void check_temperatures(int nr, int nth2, const TdustArray& tdust, const char* when_invalid,
                        int code_invalid, bool check_positive, const char* when_zero, int code_zero) {
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
            for (int ir = 1; ir <= nr; ++ir)
                for (int it = 1; it <= nth2; ++it) {
                    const double t = tdust(isize, ispec, it, ir);
                    if (number_invalid(t) != 0) {
                        say("ERROR: Invalid temperature found");
                        say(when_invalid);
                        say(ir, it, ispec, t);
                        stop_code(code_invalid);
                    }
                    if (check_positive && t <= 0.0) {
                        say("ERROR: Zero temperature found");
                        say(when_zero);
                        say(ir, it, ispec, t);
                        stop_code(code_zero);
                    }
                }
}

// diff_dcoef(k) = 1 / Rosseland mean of cell k at temperature temp(k).
template <class TempOf>
void set_diffusion_coefficients(int freq_nr, const double* nu, const CellFreqArray& alpha_a,
                                const CellFreqArray& alpha_s, TempOf temp_of) {
    const Icomdiffusion& ic = icomdiffusion;
    for (int k = 1; k <= ic.ndiff; ++k) {
        const int ir = ic.diff_ir(k);
        const int it = ic.diff_it(k);
        comdiffusion.diff_dcoef(k) =
            1.0 / rossmeanalp(temp_of(it, ir), freq_nr, nu, alpha_a.at(1, it, ir), alpha_s.at(1, it, ir));
    }
}

// The rows of the interior cells: div(D grad x) = 0 on the cell centres, with r(ir) dtheta as the length
// along theta; the equatorial row mirrors its pole-side neighbour. Boundary rows keep A(m, m) = 1.
void build_interior_rows(int nth2, const double* r, const double* theta) {
    const Icomdiffusion& ic = icomdiffusion;
    auto& A = comdiffusion.diff_matrix;
    const auto& D = comdiffusion.diff_dcoef;
    auto R = [r](int ir) { return r[ir - 1]; };
    auto TH = [theta](int it) { return theta[it - 1]; };
    for (int k = 1; k <= ic.ndiff; ++k) {
        if (ic.diff_active(k) == 0) continue;
        const int ir = ic.diff_ir(k);
        const int it = ic.diff_it(k);
        const int in = ic.diff_nb_in(k);
        const int out = ic.diff_nb_out(k);
        const int pole = ic.diff_nb_pole(k);

        const double c_out = 0.5 * (D(k) + D(out)) / (R(ir + 1) - R(ir));
        const double c_in = 0.5 * (D(k) + D(in)) / (R(ir) - R(ir - 1));
        const double w = 1.0 / (0.5 * (R(ir + 1) - R(ir - 1)));
        A(k, in) = w * c_in;
        A(k, out) = w * c_out;
        A(k, k) = -w * (c_in + c_out);

        if (it < nth2) {
            const int eq = ic.diff_nb_eq(k);
            const double c_eq = 0.5 * (D(k) + D(eq)) / (R(ir) * (TH(it + 1) - TH(it)));
            const double c_pole = 0.5 * (D(k) + D(pole)) / (R(ir) * (TH(it) - TH(it - 1)));
            const double wp = 1.0 / (R(ir) * 0.5 * (TH(it + 1) - TH(it - 1)));
            A(k, pole) = wp * c_pole;
            A(k, eq) = wp * c_eq;
            A(k, k) -= wp * (c_pole + c_eq);
        } else {
            // Equatorial row: the row beyond is the mirror image of this one, at the mirror angle t*, and
            // exchanges nothing with it.
            const double tstar = HALF_PI + std::fabs(HALF_PI - TH(it));
            const double ws = 1.0 / ((tstar - TH(it - 1)) * R(ir) * 0.5);
            const double c = ws * 0.5 * (D(k) + D(pole)) / (R(ir) * (TH(it) - TH(it - 1)));
            A(k, pole) = c;
            A(k, k) -= c;
        }
        comdiffusion.diff_rhs(k) = 0.0;
    }
}

}  // namespace

void diffusion(int nr, int nth2, int freq_nr, const double* r, const double* theta, const double* nu,
               const CellFreqArray& alpha_a, const CellFreqArray& alpha_s, TdustArray& tdust, double errtol,
               int& status) {
    Icomdiffusion& ic = icomdiffusion;
    Comdiffusion& cd = comdiffusion;

    // 1. Input temperatures.
    status = 0;
    check_temperatures(nr, nth2, tdust, "    before diffusion", 5727, false, "", 0);

    // 2. A clean system. The neighbour links are cleared as well, so that a boundary cell links back only
    //    to the interior cells of this call.
    cd.diff_matrix.fill(0.0);
    cd.diff_rhs.fill(0.0);
    ic.diff_active.fill(0);
    ic.diff_nb_in.fill(0);
    ic.diff_nb_out.fill(0);
    ic.diff_nb_pole.fill(0);
    ic.diff_nb_eq.fill(0);
    ic.ndiff = 0;
    if (nr < 3) return;

    // 3. The cell list: interior cells and their ring of boundary cells.
    for (int ir = 2; ir <= nr - 1; ++ir) {
        for (int it = 2; it <= nth2; ++it) {
            if (!(photcount.nvisit(it, ir) < ic.nphotdiff)) continue;
            int c = find_listed(ir, it);
            if (c == 0) c = append_listed(ir, it);
            ic.diff_active(c) = 1;

            int k = neighbour_of(ir - 1, it, tdust);
            ic.diff_nb_in(c) = k;
            ic.diff_nb_out(k) = c;
            k = neighbour_of(ir + 1, it, tdust);
            ic.diff_nb_out(c) = k;
            ic.diff_nb_in(k) = c;
            k = neighbour_of(ir, it - 1, tdust);
            ic.diff_nb_pole(c) = k;
            ic.diff_nb_eq(k) = c;
            if (it < nth2) {
                k = neighbour_of(ir, it + 1, tdust);
                ic.diff_nb_eq(c) = k;
                ic.diff_nb_pole(k) = c;
            }
        }
    }

    // 4.
    if (ic.ndiff == 0) return;
    say("Now fixing low-statistics cells near midplane with a diffusion method");

    // 5. First coefficients at a fixed temperature.
    set_diffusion_coefficients(freq_nr, nu, alpha_a, alpha_s, [](int, int) { return T_START; });

    const int n = ic.ndiff;
    int indx[DIFF_NMAX];
    for (int iter = 1;; ++iter) {
        // 6. The system.
        say("Diffusion iteration ", iter);
        build_interior_rows(nth2, r, theta);

        // 7. Solve.
        for (int j = 1; j <= n; ++j)
            for (int i = 1; i <= n; ++i) cd.diff_lu(i, j) = cd.diff_matrix(i, j);
        cd.diff_solold = cd.diff_sol;
        cd.diff_sol = cd.diff_rhs;
        double parity = 0.0;
        ludcmp(cd.diff_lu.data(), n, DIFF_NMAX, indx, parity);
        lubksb(cd.diff_lu.data(), n, DIFF_NMAX, indx, cd.diff_sol.data());

        // 8. Change against the previous solution. (An unusable solution value does not count here; it
        //    cannot pass unnoticed, since the output check of step 13 stops on it.)
        double err = 0.0;
        for (int k = 1; k <= n; ++k) {
            const double e = std::fabs(cd.diff_sol(k) / (SOLOLD_TINY + cd.diff_solold(k)) - 1.0);
            if (e > err) err = e;
        }
        say("Nr of cells = ", n);
        say("The error   = ", err);
        if (err < errtol) {
            // 12. Converged: every species and size of every listed cell.
            say("Convergence in diffusion reached in ", iter, " iterations.");
            for (int k = 1; k <= n; ++k) {
                const double t = std::pow(cd.diff_sol(k), 0.25);
                const int ir = ic.diff_ir(k);
                const int it = ic.diff_it(k);
                for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
                        tdust(isize, ispec, it, ir) = t;
            }
            break;
        }

        // 9. Non-positive values, then the new species-1 temperatures.
        double xmax = 0.0;
        for (int k = 1; k <= n; ++k)
            if (cd.diff_sol(k) > xmax) xmax = cd.diff_sol(k);
        for (int k = 1; k <= n; ++k) {
            const int ir = ic.diff_ir(k);
            const int it = ic.diff_it(k);
            if (cd.diff_sol(k) <= 0.0) {
                say("In diffusion:");
                say("Zero or negative temperature...");
                say(k, ir, it, cd.diff_sol(k));
                say("Correcting...");
                cd.diff_sol(k) = CORRECT_FRAC * xmax;
                status = 1;
            }
            tdust(1, 1, it, ir) = std::pow(cd.diff_sol(k), 0.25);
        }

        // 10. Coefficients at the new temperatures.
        set_diffusion_coefficients(freq_nr, nu, alpha_a, alpha_s,
                                   [&tdust](int it, int ir) { return tdust(1, 1, it, ir); });

        // 11.
        if (iter == MAX_ITER) {
            say("ERROR: No convergence in diffusion");
            status = 2;
            return;
        }
    }

    // 13. Output temperatures.
    check_temperatures(nr, nth2, tdust, "    after diffusion", 5827, true, "   after diffusion", 5828);
}

}  // namespace kivor
