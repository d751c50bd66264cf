// The grey diffusion solver for cells that too few photon packages reached.
//
// Every cell with fewer than nphotdiff visits (ir = 2..nr-1, it = 2..nth2) becomes an interior cell of a
// diffusion region; its four neighbours that are not interior themselves become boundary cells whose
// Monte Carlo temperature is kept fixed. On this list of at most DIFF_NMAX cells the finite-difference form
// of div(D grad x) = 0, x = T^4, D = 1 / Rosseland mean of alpha_a + alpha_s, is solved, and the solve is
// repeated with D evaluated at the new temperatures until the solution stops changing. With a boundary
// depth (set_diffusion_boundary_depth, keyword taudiffbnd) the boundary cell above each column of the region
// holds instead the mean of its column's Monte Carlo T^4 from that Rosseland depth down
// (column_boundary_value).
//
// The linear solver. Each row of the system has at most five entries. A system of up to DIFF_DENSE_NMAX
// (400) cells is solved by the dense Crout LU decomposition (ludcmp / lubksb) in the 400 x 400 matrices of
// block comdiffusion; a larger one, possible in a build with a larger DIFF_NMAX, by a sparse direct LU
// decomposition of the same rows (Eigen's SparseLU): the dense one would need 8 n^2 bytes and n^3 / 3
// operations per iteration (128 MB and 2e10 for 4000 cells), the sparse one solves 20,000 cells in a
// fraction of a second. The two agree to rounding (about 1e-13 relative); the dense path is kept for the
// systems it can take, so that their results stay exactly what they were.
//
// The error of an iteration is the largest relative change of x against the previous iteration. The first
// iteration of a call compares with the solution of the previous call where the same cell stood at the
// same place of that call's list (a repeated call on an unchanged region may converge at once); a cell
// without such a previous solution is compared with its temperature before the fix-up, for the report
// only: such a first iteration, computed with D at the fixed starting temperature, never counts as
// converged. A cell that had no temperature before (no package absorbed anything there) has no relative
// change and is left out of the reported error.
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>
#include <cmath>
#include <string>
#include <vector>

#include "diffusion/diffusion.h"
#include "diffusion/diffusion_internal.h"
#include "core/ffio.h"
#include "core/physics.h"
#include "core/stop.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

constexpr int MAX_ITER = 20;            // diffusion iterations before giving up (status 2)
constexpr double T_START = 100.0;       // temperature of the first Rosseland means [K]
constexpr double SOLOLD_TINY = 1e-30;   // keeps the relative change finite for a previous value 0
constexpr double CORRECT_FRAC = 0.01;   // a non-positive value becomes this fraction of the largest one

double fourth_power(double t) {
    const double t2 = t * t;
    return t2 * t2;
}

// Work arrays of one call (static storage, sized by the capacity):
//   listed(it, ir)    list index of cell (it, ir), 0 when not listed (instead of searching the list: a
//                     region of 20,000 cells would cost 1e9 comparisons)
//   rows              the rows of the system
//   x_start           x = T^4 of every listed cell before the fix-up
//   prev_ir, prev_it  the list of the previous call, for the error of the first iteration
FArray<int, FRSIZE_Y2, FRSIZE_X> listed;
FArray<DiffusionRow, DIFF_NMAX> rows;
FArray<double, DIFF_NMAX> x_start;
FArray<int, DIFF_NMAX> prev_ir;
FArray<int, DIFF_NMAX> prev_it;
FArray<int, DIFF_DENSE_NMAX> pivots;

// The form of the rows of interior cells (set_diffusion_volume_form): false the five-point form on the cell
// centres without metric factors; true the balance of the fluxes through the walls of the cell in
// spherical coordinates.
bool volume_form = false;

// The Rosseland depth of the columns' boundary values (set_diffusion_boundary_depth); 0 the boundary cells'
// own temperatures.
double boundary_depth = 0.0;

// The listing stops when the region needs more entries than the capacity: the four lines of the stop, then
// how many cells the region needs and what to change.
[[noreturn]] void stop_capacity_exceeded(int nr, int nth2) {
    say("ERROR: DIFFUSION ALGORITHM");
    say("  CRASHED BECAUSE OF TOO FEW ");
    say("  diffusion cell places.");
    say(DIFF_NMAX + 1, DIFF_NMAX);
    const int need = diffusion_cells_needed(nr, nth2);
    say("  The diffusion region needs ", need, " cells (interior and boundary); this build holds DIFF_NMAX = ",
        DIFF_NMAX, ".");
    say("  Rebuild with cmake -DDIFF_NMAX=", need, " (or more), or raise nphot, or lower nphotdiff.");
    stop_plain("more cells need the diffusion fix-up than this build holds (" + std::to_string(need) +
               " against DIFF_NMAX = " + std::to_string(DIFF_NMAX) + "): rebuild with cmake -DDIFF_NMAX=" +
               std::to_string(need) + " or more, or raise nphot, or lower nphotdiff in kivor.inp.");
}

// Append cell (ir, it) to the list; the capacity is checked before anything is written.
int append_listed(int ir, int it, int nr, int nth2) {
    Icomdiffusion& ic = icomdiffusion;
    if (ic.ndiff >= DIFF_NMAX) stop_capacity_exceeded(nr, nth2);
    ic.ndiff += 1;
    ic.diff_ir(ic.ndiff) = ir;
    ic.diff_it(ic.ndiff) = it;
    listed(it, ir) = ic.ndiff;
    return ic.ndiff;
}

// The neighbour (ir, it) of an interior cell: its list index, appending it as a fixed boundary cell with
// x = T^4 (species 1, size 1) if it is not listed yet.
int neighbour_of(int ir, int it, const TdustArray& tdust, int nr, int nth2) {
    const int k = listed(it, ir);
    if (k != 0) return k;
    const int m = append_listed(ir, it, nr, nth2);
    icomdiffusion.diff_active(m) = 0;
    comdiffusion.diff_rhs(m) = fourth_power(tdust(1, 1, it, ir));
    return m;
}

// Cells that become interior cells: visited by fewer than nphotdiff packages, not on the innermost or
// outermost radius nor in the polar row.
bool is_interior(int ir, int it) { return photcount.nvisit(it, ir) < icomdiffusion.nphotdiff; }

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
                        // Not an internal fault: packages may cross a cell without ever being absorbed
                        // there, and the fix-up treats only cells with fewer than nphotdiff visits away
                        // from the innermost and outermost radius and the polar row.
                        const int visits = photcount.nvisit(it, ir);
                        stop_code(code_zero,
                                  "the cell ir = " + std::to_string(ir) + ", it = " + std::to_string(it) +
                                      " has no temperature: " +
                                      (visits == 0 ? std::string("no photon package reached it")
                                                   : std::to_string(visits) +
                                                         " photon packages crossed it, but none was absorbed there") +
                                      ", and the diffusion fix-up does not treat it; raise nphot in kivor.inp (or "
                                      "nphotdiff, where the cell is not on the innermost or outermost radius or in "
                                      "the polar row).");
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

void build_volume_rows(int nth2, const double* r, const double* theta);

// A listed interior cell as the row builders see it: its entry k, its cell and its neighbours' entries.
struct RowCell {
    int k, ir, it, in, out, pole;
};

void add_off_diagonal(DiffusionRow& row, int col, double v) {
    row.col[row.noff] = col;
    row.val[row.noff] = v;
    row.noff += 1;
}

// Every listed cell's row: the identity row of a boundary cell (its right-hand side, T^4, kept); for an
// interior cell fill(row, cell) writes the entries, and the right-hand side is 0.
template <class Fill>
void for_each_row(Fill&& fill) {
    const Icomdiffusion& ic = icomdiffusion;
    for (int k = 1; k <= ic.ndiff; ++k) {
        DiffusionRow& row = rows(k);
        row.noff = 0;
        if (ic.diff_active(k) == 0) {
            row.diag = 1.0;
            continue;
        }
        fill(row, RowCell{k, ic.diff_ir(k), ic.diff_it(k), ic.diff_nb_in(k), ic.diff_nb_out(k), ic.diff_nb_pole(k)});
        comdiffusion.diff_rhs(k) = 0.0;
    }
}

// The rows of every listed cell: div(D grad x) = 0 on the cell centres of an interior cell, with r(ir)
// dtheta as the length along theta (the equatorial row mirrors its pole-side neighbour); the identity row
// of a boundary cell. The diagonal is accumulated in the same order as always (radial, then theta part),
// so the dense system is exactly the one solved before the rows were kept in this form. With the volume
// form the rows are those of build_volume_rows instead.
void build_rows(int nth2, const double* r, const double* theta) {
    if (volume_form) {
        build_volume_rows(nth2, r, theta);
        return;
    }
    const Icomdiffusion& ic = icomdiffusion;
    const auto& D = comdiffusion.diff_dcoef;
    auto R = [r](int ir) { return r[ir - 1]; };
    auto TH = [theta](int it) { return theta[it - 1]; };
    for_each_row([&](DiffusionRow& row, const RowCell& c) {
        const int k = c.k, ir = c.ir, it = c.it;
        const double c_out = 0.5 * (D(k) + D(c.out)) / (R(ir + 1) - R(ir));
        const double c_in = 0.5 * (D(k) + D(c.in)) / (R(ir) - R(ir - 1));
        const double w = 1.0 / (0.5 * (R(ir + 1) - R(ir - 1)));
        add_off_diagonal(row, c.in, w * c_in);
        add_off_diagonal(row, c.out, w * c_out);
        row.diag = -w * (c_in + c_out);

        if (it < nth2) {
            const int eq = ic.diff_nb_eq(k);
            const double c_eq = 0.5 * (D(k) + D(eq)) / (R(ir) * (TH(it + 1) - TH(it)));
            const double c_pole = 0.5 * (D(k) + D(c.pole)) / (R(ir) * (TH(it) - TH(it - 1)));
            const double wp = 1.0 / (R(ir) * 0.5 * (TH(it + 1) - TH(it - 1)));
            add_off_diagonal(row, c.pole, wp * c_pole);
            add_off_diagonal(row, eq, wp * c_eq);
            row.diag -= wp * (c_pole + c_eq);
        } else {
            // Equatorial row: the row beyond is the mirror image of this one, at the mirror angle t*, and
            // exchanges nothing with it.
            const double tstar = kPiHalf + std::fabs(kPiHalf - TH(it));
            const double ws = 1.0 / ((tstar - TH(it - 1)) * R(ir) * 0.5);
            const double cp = ws * 0.5 * (D(k) + D(c.pole)) / (R(ir) * (TH(it) - TH(it - 1)));
            add_off_diagonal(row, c.pole, cp);
            row.diag -= cp;
        }
    });
}

// The rows of the finite-volume form: for an interior cell, the sum over its four walls of the flux
// D grad x times the wall's area, divided by the cell's volume, is 0. The walls lie halfway between the cell
// centres (the equatorial row's lower wall at the equator), a radial wall at r_w has the area r_w^2 dmu, a
// cone at theta_w the area sin(theta_w) (r_out^2 - r_in^2) / 2 (both per unit azimuth, dmu = cos of the
// upper wall - cos of the lower), the volume is (r_out^3 - r_in^3) / 3 dmu, and the gradient across a cone
// is the difference of x over r(ir) dtheta. D on a wall is the harmonic mean of the two cells' D, which
// keeps the flux continuous where D jumps between two cells by decades, as it does from the midplane of a
// disk to the rows above it. The equator is a wall of zero flux: the row below it is the mirror image.
void build_volume_rows(int nth2, const double* r, const double* theta) {
    const Icomdiffusion& ic = icomdiffusion;
    const auto& D = comdiffusion.diff_dcoef;
    auto R = [r](int ir) { return r[ir - 1]; };
    auto TH = [theta](int it) { return theta[it - 1]; };
    auto wall_d = [&D](int a, int b) { return 2.0 * D(a) * D(b) / (D(a) + D(b)); };
    for_each_row([&](DiffusionRow& row, const RowCell& c) {
        const int k = c.k, ir = c.ir, it = c.it, in = c.in, out = c.out, pole = c.pole;
        auto off = [&row](int col, double v) { add_off_diagonal(row, col, v); };

        const double r_out = 0.5 * (R(ir) + R(ir + 1));
        const double r_in = 0.5 * (R(ir - 1) + R(ir));
        const double th_pole = 0.5 * (TH(it - 1) + TH(it));
        const double th_eq = it < nth2 ? 0.5 * (TH(it) + TH(it + 1)) : kPiHalf;
        const double dmu = std::cos(th_pole) - std::cos(th_eq);
        const double volume = (r_out * r_out * r_out - r_in * r_in * r_in) / 3.0 * dmu;
        const double cone_area = 0.5 * (r_out * r_out - r_in * r_in);

        const double c_out = wall_d(k, out) * r_out * r_out * dmu / (R(ir + 1) - R(ir)) / volume;
        const double c_in = wall_d(k, in) * r_in * r_in * dmu / (R(ir) - R(ir - 1)) / volume;
        const double c_pole = wall_d(k, pole) * cone_area * std::sin(th_pole) / (R(ir) * (TH(it) - TH(it - 1))) / volume;
        off(in, c_in);
        off(out, c_out);
        off(pole, c_pole);
        row.diag = -(c_in + c_out + c_pole);
        if (it < nth2) {
            const int eq = ic.diff_nb_eq(k);
            const double c_eq = wall_d(k, eq) * cone_area * std::sin(th_eq) / (R(ir) * (TH(it + 1) - TH(it))) / volume;
            off(eq, c_eq);
            row.diag -= c_eq;
        }
    });
}

}  // namespace

void set_diffusion_volume_form(bool on) { volume_form = on; }

void set_diffusion_boundary_depth(double tau) { boundary_depth = tau; }

// Why the column's value and not the boundary cell's own. With no flux through the equator the source-free
// equation carries the value of the boundary cell above a column unchanged down to the midplane, so the
// column's temperature is that one cell's Monte Carlo estimate: a cell of about nphotdiff visits, noisy
// (+-20 % at 30 visits) and, where nphotdiff is large, lying high in the column where the temperature still
// falls with depth (warm). Below a few Rosseland optical depths the Monte Carlo column changes little with
// depth; the mean over all its rows from that depth down, each weighted by its visits (about the
// inverse of the variance of its T^4), is the value the equation's isothermal column should take, and it draws on
// many cells. A column of less than 2 tau in depth (the outer disk) uses its lower half, and never rows
// above the boundary cell unless they are tau deep; a column without any extinction keeps the cell's own.
double column_boundary_value(int ir, int it, int nth2, double tau, int freq_nr, const double* r,
                             const double* theta, const double* nu, const CellFreqArray& alpha_a,
                             const CellFreqArray& alpha_s, const TdustArray& tdust) {
    FArray<double, FRSIZE_Y2> depth;  // Rosseland optical depth of each row's centre from the pole
    auto TH = [theta](int j) { return theta[j - 1]; };
    double above = 0.0;
    for (int j = 1; j <= nth2; ++j) {
        const double wall_pole = j == 1 ? 0.0 : 0.5 * (TH(j - 1) + TH(j));
        const double wall_eq = j == nth2 ? kPiHalf : 0.5 * (TH(j) + TH(j + 1));
        const double* aa = alpha_a.at(1, j, ir);
        const double* as = alpha_s.at(1, j, ir);
        bool extinct = false;
        for (int i = 0; i < freq_nr; ++i) extinct = extinct || aa[i] + as[i] != 0.0;
        double dtau = 0.0;
        if (extinct) {
            const double t = tdust(1, 1, j, ir);
            dtau = rossmeanalp(t > 0.0 ? t : T_START, freq_nr, nu, aa, as) * r[ir - 1] * (wall_eq - wall_pole);
        }
        depth(j) = above + 0.5 * dtau;
        above += dtau;
    }
    // A column without extinction has no depth to be isothermal below: the cell's own value.
    if (!(depth(nth2) > 0.0)) return fourth_power(tdust(1, 1, it, ir));
    const double from = std::fmin(tau, std::fmax(0.5 * depth(nth2), depth(it)));
    double sum = 0.0;
    double weight = 0.0;
    for (int j = 1; j <= nth2; ++j) {
        if (depth(j) < from) continue;
        const double v = photcount.nvisit(j, ir);
        sum += v * fourth_power(tdust(1, 1, j, ir));
        weight += v;
    }
    return weight > 0.0 ? sum / weight : fourth_power(tdust(1, 1, it, ir));
}

void solve_diffusion_dense(int n, const DiffusionRow* rows_in, const double* rhs, double* x, double* a, double* lu,
                           int np, int* indx) {
    auto A = [np](double* m, int i, int j) -> double& { return m[std::size_t(i - 1) + std::size_t(j - 1) * np]; };
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) A(a, i, j) = 0.0;
    for (int k = 1; k <= n; ++k) {
        const DiffusionRow& row = rows_in[k - 1];
        for (int j = 0; j < row.noff; ++j) A(a, k, row.col[j]) = row.val[j];
        A(a, k, k) = row.diag;
    }
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) A(lu, i, j) = A(a, i, j);
    for (int k = 0; k < n; ++k) x[k] = rhs[k];
    double parity = 0.0;
    ludcmp(lu, n, np, indx, parity);
    lubksb(lu, n, np, indx, x);
}

void solve_diffusion_sparse(int n, const DiffusionRow* rows_in, const double* rhs, double* x) {
    using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
    std::vector<Eigen::Triplet<double, int>> entries;
    entries.reserve(std::size_t(n) * 5);
    for (int k = 0; k < n; ++k) {
        const DiffusionRow& row = rows_in[k];
        entries.emplace_back(k, k, row.diag);
        for (int j = 0; j < row.noff; ++j) entries.emplace_back(k, row.col[j] - 1, row.val[j]);
    }
    SpMat A(n, n);
    A.setFromTriplets(entries.begin(), entries.end());
    Eigen::SparseLU<SpMat, Eigen::COLAMDOrdering<int>> lu;
    lu.compute(A);
    if (lu.info() != Eigen::Success) {
        say("ERROR: the sparse LU decomposition of the diffusion system of ", n, " cells failed: ",
            lu.lastErrorMessage());
        stop_text("singular matrix in the sparse diffusion solver");
    }
    const Eigen::Map<const Eigen::VectorXd> b(rhs, n);
    Eigen::Map<Eigen::VectorXd> sol(x, n);
    sol = lu.solve(b);
}

bool correct_nonpositive_solution(int n, double* x, const int* ir, const int* it) {
    double xmax = 0.0;
    for (int k = 0; k < n; ++k)
        if (x[k] > xmax) xmax = x[k];
    bool corrected = false;
    for (int k = 0; k < n; ++k) {
        if (x[k] <= 0.0) {
            say("In diffusion:");
            say("Zero or negative temperature...");
            say(k + 1, ir[k], it[k], x[k]);
            say("Correcting...");
            x[k] = CORRECT_FRAC * xmax;
            corrected = true;
        }
    }
    return corrected;
}

int diffusion_cells_needed(int nr, int nth2) {
    if (nr < 3) return 0;
    static FArray<char, FRSIZE_Y2, FRSIZE_X> mark;
    mark.fill(0);
    int n = 0;
    auto add = [&](int ir, int it) {
        if (mark(it, ir) == 0) {
            mark(it, ir) = 1;
            n += 1;
        }
    };
    for (int ir = 2; ir <= nr - 1; ++ir)
        for (int it = 2; it <= nth2; ++it) {
            if (!is_interior(ir, it)) continue;
            add(ir, it);
            add(ir - 1, it);
            add(ir + 1, it);
            add(ir, it - 1);
            if (it < nth2) add(ir, it + 1);
        }
    return n;
}

void diffusion(int nr, int nth2, int freq_nr, const double* r, const double* theta, const double* nu,
               const CellFreqArray& alpha_a, const CellFreqArray& alpha_s, TdustArray& tdust, double errtol,
               int& status) {
    Icomdiffusion& ic = icomdiffusion;
    Comdiffusion& cd = comdiffusion;

    // 1. Input temperatures.
    status = 0;
    check_temperatures(nr, nth2, tdust, "    before diffusion", 5727, false, "", 0);

    // The list of the previous call, to which its solution diff_sol belongs.
    const int nprev = ic.ndiff;
    for (int k = 1; k <= nprev; ++k) {
        prev_ir(k) = ic.diff_ir(k);
        prev_it(k) = ic.diff_it(k);
    }

    // 2. A clean system. The neighbour links are cleared as well, so that a boundary cell links back only
    //    to the interior cells of this call.
    cd.diff_rhs.fill(0.0);
    ic.diff_active.fill(0);
    ic.diff_nb_in.fill(0);
    ic.diff_nb_out.fill(0);
    ic.diff_nb_pole.fill(0);
    ic.diff_nb_eq.fill(0);
    ic.ndiff = 0;
    if (nr < 3) return;
    listed.fill(0);

    // 3. The cell list: interior cells and their ring of boundary cells.
    for (int ir = 2; ir <= nr - 1; ++ir) {
        for (int it = 2; it <= nth2; ++it) {
            if (!is_interior(ir, it)) continue;
            int c = listed(it, ir);
            if (c == 0) c = append_listed(ir, it, nr, nth2);
            ic.diff_active(c) = 1;

            int k = neighbour_of(ir - 1, it, tdust, nr, nth2);
            ic.diff_nb_in(c) = k;
            ic.diff_nb_out(k) = c;
            k = neighbour_of(ir + 1, it, tdust, nr, nth2);
            ic.diff_nb_out(c) = k;
            ic.diff_nb_in(k) = c;
            k = neighbour_of(ir, it - 1, tdust, nr, nth2);
            ic.diff_nb_pole(c) = k;
            ic.diff_nb_eq(k) = c;
            if (it < nth2) {
                k = neighbour_of(ir, it + 1, tdust, nr, nth2);
                ic.diff_nb_eq(c) = k;
                ic.diff_nb_pole(k) = c;
            }
        }
    }

    // 4.
    if (ic.ndiff == 0) {
        if (ic.nphotdiff > 0)
            say("No diffusion fix-up needed: every cell it can treat was visited by at least ", ic.nphotdiff,
                " photon packages");
        return;
    }
    say("Now fixing low-statistics cells near midplane with a diffusion method");

    const int n = ic.ndiff;
    for (int k = 1; k <= n; ++k) x_start(k) = fourth_power(tdust(1, 1, ic.diff_it(k), ic.diff_ir(k)));

    // Boundary values of the columns from their rows at depth (set_diffusion_boundary_depth): a boundary
    // cell whose equator-side neighbour is an interior cell.
    const bool column_bnd = boundary_depth > 0.0;
    if (column_bnd)
        for (int k = 1; k <= n; ++k) {
            const int below = ic.diff_nb_eq(k);
            if (ic.diff_active(k) == 0 && below != 0 && ic.diff_active(below) == 1)
                cd.diff_rhs(k) = column_boundary_value(ic.diff_ir(k), ic.diff_it(k), nth2, boundary_depth, freq_nr,
                                                       r, theta, nu, alpha_a, alpha_s, tdust);
        }

    // 5. First coefficients at a fixed temperature.
    set_diffusion_coefficients(freq_nr, nu, alpha_a, alpha_s, [](int, int) { return T_START; });

    for (int iter = 1;; ++iter) {
        // 6. The system.
        say("Diffusion iteration ", iter);
        build_rows(nth2, r, theta);

        // 7. Solve.
        cd.diff_solold = cd.diff_sol;
        if (n <= DIFF_DENSE_NMAX)
            solve_diffusion_dense(n, rows.data(), cd.diff_rhs.data(), cd.diff_sol.data(), cd.diff_matrix.data(),
                                  cd.diff_lu.data(), DIFF_DENSE_NMAX, pivots.data());
        else
            solve_diffusion_sparse(n, rows.data(), cd.diff_rhs.data(), cd.diff_sol.data());

        // 8. Change against the previous solution (see the head of this file for the first iteration). An
        //    unusable solution value does not count here; it cannot pass unnoticed, since the output check
        //    of step 13 stops on it.
        double err = 0.0;
        bool comparable = true;  // every cell has a previous solution of its own
        for (int k = 1; k <= n; ++k) {
            double old = cd.diff_solold(k);
            if (iter == 1 && !(k <= nprev && prev_ir(k) == ic.diff_ir(k) && prev_it(k) == ic.diff_it(k))) {
                comparable = false;
                old = x_start(k);
                if (!(old > 0.0)) continue;
            }
            const double e = std::fabs(cd.diff_sol(k) / (SOLOLD_TINY + old) - 1.0);
            if (e > err) err = e;
        }
        say("Nr of cells = ", n);
        say("The error   = ", err);
        if (comparable && err < errtol) {
            // 12. Converged: every species and size of every listed cell.
            say("Convergence in diffusion reached in ", iter, " iterations.");
            for (int k = 1; k <= n; ++k) {
                const int ir = ic.diff_ir(k);
                const int it = ic.diff_it(k);
                // With the columns' boundary values a boundary cell keeps its own temperature (its value in
                // the system is its column's), as every species, like the other boundary cells.
                const double t = column_bnd && ic.diff_active(k) == 0 ? std::pow(x_start(k), 0.25)
                                                                      : std::pow(cd.diff_sol(k), 0.25);
                for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
                        tdust(isize, ispec, it, ir) = t;
            }
            break;
        }

        // 9. Non-positive values, then the new species-1 temperatures.
        if (correct_nonpositive_solution(n, cd.diff_sol.data(), ic.diff_ir.data(), ic.diff_it.data())) status = 1;
        for (int k = 1; k <= n; ++k)
            if (!(column_bnd && ic.diff_active(k) == 0))
                tdust(1, 1, ic.diff_it(k), ic.diff_ir(k)) = std::pow(cd.diff_sol(k), 0.25);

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
