// Rosseland means and the grey diffusion solver.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "diffusion/diffusion.h"
#include "diffusion/diffusion_internal.h"
#include "core/physics.h"
#include "core/state.h"
#include "tests/testutil.h"

using namespace kivor;
using kivor::test::lines_of;

namespace {

// ---------------------------------------------------------------------------------------------------
// Rosseland means
// ---------------------------------------------------------------------------------------------------

// Planck function with the system's constants 2h/c^2 and h/k.
double planck(double temp, double nu) { return 1.47455e-47 * nu * nu * nu / std::expm1(4.7989e-11 * nu / temp); }

TEST(Bplanckdt, GivenValuesAndFloor) {
    // exp(x) overflows: only the floor is left, finite and positive.
    EXPECT_EQ(bplanckdt(10.0, 1e15), 1e-290);
    EXPECT_NEAR(bplanckdt(100.0, 1e12), 3.01e-13, 0.005e-13);
}

TEST(Bplanckdt, IsTheTemperatureDerivativeOfPlanckInBothBranches) {
    // (temp, nu): Rayleigh-Jeans, peak, Wien, and x > ln(1e33) = 76 (the branch without the -1).
    const double cases[][2] = {{1000.0, 1e11}, {100.0, 6e12}, {30.0, 1e13}, {100.0, 2e14}, {200.0, 1e15}};
    for (const auto& c : cases) {
        const double temp = c[0], nu = c[1];
        const double h = 1e-5 * temp;
        const double numeric = (planck(temp + h, nu) - planck(temp - h, nu)) / (2 * h);
        // 7.07661334104e-58 and the product of 2h/c^2 and h/k agree to 6e-5.
        EXPECT_NEAR(bplanckdt(temp, nu) / numeric, 1.0, 1e-4) << "temp=" << temp << " nu=" << nu;
    }
    EXPECT_GT(4.7989e-11 * 1e15 / 200.0, std::log(1e33));  // the last case does take the large branch
}

TEST(Integrate, TrapezoidIndependentOfGridDirection) {
    const double up[] = {1, 2, 3}, down[] = {3, 2, 1}, ones[] = {1, 1, 1};
    EXPECT_DOUBLE_EQ(integrate(3, up, ones), 2.0);
    EXPECT_DOUBLE_EQ(integrate(3, down, ones), 2.0);
    // A linear function on an uneven grid is integrated exactly: int_1^7 (2x+1) dx = 54.
    const double x[] = {1, 1.5, 4, 7}, f[] = {3, 4, 9, 15};
    const double xr[] = {7, 4, 1.5, 1}, fr[] = {15, 9, 4, 3};
    EXPECT_DOUBLE_EQ(integrate(4, x, f), 54.0);
    EXPECT_DOUBLE_EQ(integrate(4, xr, fr), 54.0);
    EXPECT_EQ(integrate(1, x, f), 0.0);
    EXPECT_EQ(integrate(0, x, f), 0.0);
}

std::vector<double> log_grid(int n, double lo, double hi) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = lo * std::pow(hi / lo, double(i) / (n - 1));
    return v;
}

TEST(Rossmeanalp, GreyMediumGivesItsExtinctionForEitherGridDirection) {
    std::vector<double> nu = log_grid(40, 1e11, 1e16);
    std::vector<double> aa(40, 0.7), as(40, 0.05);
    EXPECT_NEAR(rossmeanalp(300.0, 40, nu.data(), aa.data(), as.data()), 0.75, 1e-14);
    std::vector<double> nud(nu.rbegin(), nu.rend());
    EXPECT_NEAR(rossmeanalp(300.0, 40, nud.data(), aa.data(), as.data()), 0.75, 1e-14);
}

TEST(Rossmeanalp, SingleFrequencyGivesItsExtinction) {
    // One frequency: no interval to integrate over; the mean is the extinction there, at any temperature.
    const double nu = 3e14, aa = 2.5e-3, as = 5e-4;
    for (double temp : {1.0, 300.0, 1e5}) {
        const double m = rossmeanalp(temp, 1, &nu, &aa, &as);
        EXPECT_EQ(m, aa + as) << temp;
    }
}

TEST(Rossmeanalp, HarmonicMeanLiesBetweenTheExtremes) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<double> logalpha(-6.0, 6.0);
    std::vector<double> nu = log_grid(60, 1e11, 1e16);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> aa(60), as(60);
        double lo = 1e300, hi = 0;
        for (int i = 0; i < 60; ++i) {
            aa[i] = std::pow(10.0, logalpha(gen));
            as[i] = std::pow(10.0, logalpha(gen));
            lo = std::min(lo, aa[i] + as[i]);
            hi = std::max(hi, aa[i] + as[i]);
        }
        const double temp = std::pow(10.0, 1.0 + 3.0 * trial / 19.0);
        const double m = rossmeanalp(temp, 60, nu.data(), aa.data(), as.data());
        EXPECT_GE(m, lo) << "trial " << trial;
        EXPECT_LE(m, hi) << "trial " << trial;
    }
}

TEST(Rossmeanalp, FrequenciesWithoutExtinctionAreLeftOut) {
    std::vector<double> nu = log_grid(30, 1e11, 1e16);
    std::vector<double> aa(30, 2.0), as(30, 0.0);
    aa[3] = 0.0;  // a transparent window
    aa[17] = 0.0;
    const double m = rossmeanalp(500.0, 30, nu.data(), aa.data(), as.data());
    EXPECT_TRUE(std::isfinite(m));
    EXPECT_NEAR(m, 2.0, 1e-14);  // the rest of the spectrum is grey
}

TEST(Rossmeanalp, NoExtinctionAnywhereOrTooManyFrequenciesStop) {
    std::vector<double> nu = log_grid(FRSIZE_FREQ + 1, 1e11, 1e16);
    std::vector<double> zero(FRSIZE_FREQ + 1, 0.0), one(FRSIZE_FREQ + 1, 1.0);
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(rossmeanalp(100.0, 10, nu.data(), zero.data(), zero.data()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("without extinction at any frequency"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(rossmeanalp(100.0, FRSIZE_FREQ + 1, nu.data(), one.data(), zero.data()));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("131 frequencies"), std::string::npos) << out;
    // At the capacity the mean is computed.
    EXPECT_NEAR(rossmeanalp(100.0, FRSIZE_FREQ, nu.data(), one.data(), zero.data()), 1.0, 1e-14);
}

// ---------------------------------------------------------------------------------------------------
// Diffusion solver
// ---------------------------------------------------------------------------------------------------

constexpr int NFREQ = 6;

// A model of nr x nth2 cells, two dust species, every cell well sampled, grey extinction 1/cm, every
// temperature t0. The grids are deliberately uneven.
struct DiffModel {
    int nr = 0, nth2 = 0, nfreq = NFREQ;
    std::vector<double> r, theta, nu;

    DiffModel(int nr_, int nth2_, double t0) : nr(nr_), nth2(nth2_) {
        reset_model_state();
        idust.dust_nr_species = 2;
        idust.dust_nr_size(1) = 1;
        idust.dust_nr_size(2) = 1;
        for (int ir = 1; ir <= nr; ++ir) r.push_back(1e13 * std::pow(1.13, ir - 1) * (1 + 0.02 * (ir % 3)));
        for (int it = 1; it <= nth2; ++it)
            theta.push_back(kPiHalf - 0.4 * std::pow((nth2 - it + 0.6) / nth2, 1.3));
        theta.push_back(kPiHalf + (kPiHalf - theta.back()));  // the mirrored row below the equator
        nu = log_grid(NFREQ, 1e11, 1e15);
        icomdiffusion.nphotdiff = 10;
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) {
                photcount.nvisit(it, ir) = 50;
                set_alpha(ir, it, 1.0);
                for (int ispec = 1; ispec <= 2; ++ispec) driver_arrays.tdust(1, ispec, it, ir) = t0;
            }
    }
    void undersample(int ir, int it) { photcount.nvisit(it, ir) = 3; }
    void set_alpha(int ir, int it, double alpha) {
        for (int inu = 1; inu <= NFREQ; ++inu) {
            mcarrays.alpha_a(inu, it, ir) = 0.8 * alpha;
            mcarrays.alpha_s(inu, it, ir) = 0.2 * alpha;
        }
    }
    double& T(int ir, int it, int ispec = 1) { return driver_arrays.tdust(1, ispec, it, ir); }

    // Runs the solver; returns its output lines.
    std::vector<std::string> run(double errtol, int& status) {
        testing::internal::CaptureStdout();
        diffusion(nr, nth2, nfreq, r.data(), theta.data(), nu.data(), mcarrays.alpha_a, mcarrays.alpha_s,
                  driver_arrays.tdust, errtol, status);
        return lines_of(testing::internal::GetCapturedStdout());
    }
};

bool has_line(const std::vector<std::string>& lines, const std::string& l) {
    for (const auto& x : lines)
        if (x == l) return true;
    return false;
}

TEST(Diffusion, NothingToDoPrintsNothing) {
    struct Case {
        const char* what;
        int nr, nphotdiff;
    };
    const Case cases[] = {{"nphotdiff = 0", 6, 0}, {"fewer than 3 radii", 2, 10}};
    // Every cell visited often enough: one line says that no fix-up is needed.
    {
        DiffModel m(6, 4, 250.0);
        int status = 7;
        const auto lines = m.run(1e-10, status);
        const std::vector<std::string> expected = {
            " No diffusion fix-up needed: every cell it can treat was visited by at least 10 photon packages"};
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(icomdiffusion.ndiff, 0);
    }
    for (const auto& c : cases) {
        DiffModel m(c.nr, 4, 250.0);
        for (int ir = 1; ir <= c.nr; ++ir)
            for (int it = 1; it <= 4; ++it) photcount.nvisit(it, ir) = 0;
        icomdiffusion.nphotdiff = c.nphotdiff;
        int status = 7;
        const auto lines = m.run(1e-10, status);
        EXPECT_TRUE(lines.empty()) << c.what;
        EXPECT_EQ(status, 0) << c.what;
        EXPECT_EQ(icomdiffusion.ndiff, 0) << c.what;
        EXPECT_EQ(m.T(2, 2), 250.0) << c.what;
    }
}

// A single under-sampled cell with grey neighbours of different extinction and temperature: the solution
// is the flux balance of its faces, x_k = sum W_j x_j / sum W_j with face coefficients from the mean D.
TEST(Diffusion, SingleCellBalancesTheFluxesOfItsNeighbours) {
    for (int it : {2, 4}) {  // above the equator, and in the equatorial row (nth2 = 4)
        DiffModel m(5, 4, 100.0);
        const int ir = 3;
        m.undersample(ir, it);
        struct Nb {
            int ir, it;
            double alpha, temp;
        };
        std::vector<Nb> nbs = {{ir - 1, it, 0.5, 400.0}, {ir + 1, it, 4.0, 150.0}, {ir, it - 1, 1.5, 250.0}};
        if (it < 4) nbs.push_back({ir, it + 1, 2.5, 320.0});
        m.set_alpha(ir, it, 2.0);
        for (const auto& nb : nbs) {
            m.set_alpha(nb.ir, nb.it, nb.alpha);
            m.T(nb.ir, nb.it) = nb.temp;
        }
        int status = -1;
        const auto lines = m.run(1e-10, status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(icomdiffusion.ndiff, it < 4 ? 5 : 4);
        EXPECT_EQ(icomdiffusion.diff_ir(1), ir);
        EXPECT_EQ(icomdiffusion.diff_it(1), it);
        EXPECT_EQ(icomdiffusion.diff_active(1), 1);
        for (int k = 2; k <= icomdiffusion.ndiff; ++k) {
            EXPECT_EQ(icomdiffusion.diff_active(k), 0);
            EXPECT_EQ(icomdiffusion.diff_ir(k), nbs[k - 2].ir);  // in, out, pole, equator
            EXPECT_EQ(icomdiffusion.diff_it(k), nbs[k - 2].it);
        }

        const auto& r = m.r;
        const auto& th = m.theta;
        auto R = [&](int i) { return r[i - 1]; };
        auto TH = [&](int i) { return th[i - 1]; };
        const double dk = 1 / 2.0;
        auto face = [&](double alpha_nb) { return 0.5 * (dk + 1 / alpha_nb); };
        double wsum = 0, xsum = 0;
        auto add = [&](double w, const Nb& nb) {
            wsum += w;
            xsum += w * std::pow(nb.temp, 4);
        };
        const double wr = 2 / (R(ir + 1) - R(ir - 1));
        add(wr * face(nbs[0].alpha) / (R(ir) - R(ir - 1)), nbs[0]);
        add(wr * face(nbs[1].alpha) / (R(ir + 1) - R(ir)), nbs[1]);
        const double tup = it < 4 ? TH(it + 1) : kPiHalf + (kPiHalf - TH(it));
        const double wt = 2 / (R(ir) * (tup - TH(it - 1)));
        add(wt * face(nbs[2].alpha) / (R(ir) * (TH(it) - TH(it - 1))), nbs[2]);
        if (it < 4) add(wt * face(nbs[3].alpha) / (R(ir) * (TH(it + 1) - TH(it))), nbs[3]);
        EXPECT_NEAR(m.T(ir, it), std::pow(xsum / wsum, 0.25), 1e-11 * m.T(ir, it)) << "it=" << it;
        EXPECT_EQ(m.T(ir, it, 2), m.T(ir, it)) << "every species gets the diffusion temperature";
        EXPECT_NEAR(m.T(ir - 1, it), 400.0, 1e-12);  // boundary temperatures are kept
    }
}

// Three under-sampled cells in an L: common neighbours are listed once, the order of the list and the
// links follow the scan (ir outer, it inner; neighbours in, out, pole, equator). Uniform boundary
// temperatures give the same interior temperature, converging in the second iteration; a second call
// starts from the carried-over solution and converges in the first.
TEST(Diffusion, AdjacentCellsShareBoundaryCellsAndUniformBoundaryIsKept) {
    DiffModel m(5, 3, 321.0);
    m.undersample(2, 2);
    m.undersample(2, 3);
    m.undersample(3, 2);
    for (int ir = 1; ir <= 5; ++ir)
        for (int it = 1; it <= 3; ++it) m.set_alpha(ir, it, 0.3 + ir + 2 * it);  // D differs per cell
    m.T(2, 2) = m.T(2, 3) = m.T(3, 2) = 17.0;  // Monte Carlo noise, to be replaced
    m.T(3, 2, 2) = 5.0;

    int status = -1;
    auto lines = m.run(1e-10, status);
    ASSERT_EQ(status, 0);
    const auto& ic = icomdiffusion;
    ASSERT_EQ(ic.ndiff, 9);
    const int ir_list[] = {2, 1, 3, 2, 2, 1, 3, 4, 3};
    const int it_list[] = {2, 2, 2, 1, 3, 3, 3, 2, 1};
    const int active[] = {1, 0, 1, 0, 1, 0, 0, 0, 0};
    for (int k = 1; k <= 9; ++k) {
        EXPECT_EQ(ic.diff_ir(k), ir_list[k - 1]) << k;
        EXPECT_EQ(ic.diff_it(k), it_list[k - 1]) << k;
        EXPECT_EQ(ic.diff_active(k), active[k - 1]) << k;
    }
    // Links of the interior cells, and the links back.
    EXPECT_EQ(ic.diff_nb_in(1), 2);
    EXPECT_EQ(ic.diff_nb_out(1), 3);
    EXPECT_EQ(ic.diff_nb_pole(1), 4);
    EXPECT_EQ(ic.diff_nb_eq(1), 5);
    EXPECT_EQ(ic.diff_nb_in(5), 6);
    EXPECT_EQ(ic.diff_nb_out(5), 7);
    EXPECT_EQ(ic.diff_nb_pole(5), 1);
    EXPECT_EQ(ic.diff_nb_in(3), 1);
    EXPECT_EQ(ic.diff_nb_out(3), 8);
    EXPECT_EQ(ic.diff_nb_pole(3), 9);
    EXPECT_EQ(ic.diff_nb_eq(3), 7);
    EXPECT_EQ(ic.diff_nb_pole(7), 3);
    EXPECT_EQ(ic.diff_nb_out(2), 1);
    EXPECT_EQ(ic.diff_nb_in(8), 3);
    EXPECT_EQ(ic.diff_nb_eq(9), 3);

    for (auto [ir, it] : {std::pair{2, 2}, {2, 3}, {3, 2}})
        for (int ispec = 1; ispec <= 2; ++ispec) EXPECT_NEAR(m.T(ir, it, ispec), 321.0, 1e-10);
    EXPECT_EQ(lines.front(), " Now fixing low-statistics cells near midplane with a diffusion method");
    EXPECT_TRUE(has_line(lines, " Diffusion iteration 2"));
    EXPECT_TRUE(has_line(lines, " Nr of cells = 9"));
    EXPECT_FALSE(has_line(lines, " Diffusion iteration 3"));
    EXPECT_EQ(lines.back(), " Convergence in diffusion reached in 2 iterations.");
    EXPECT_EQ(lines.size(), 1u + 2 * 3u + 1u);

    lines = m.run(1e-10, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines.back(), " Convergence in diffusion reached in 1 iterations.");
}

// The solution of a larger region is a known solution of the discrete equation with constant D:
// x = f(ir) + c (theta - pi/2)^2, where the theta part is mirror-symmetric about the equator and f is built
// so that the radial second difference cancels the theta one in every row.
TEST(Diffusion, LargeRegionReproducesAnExactDiscreteSolution) {
    const int nr = 12, nth2 = 8;
    DiffModel m(nr, nth2, 100.0);
    const auto& r = m.r;
    const double c = 6e9;
    std::vector<double> f(nr + 1);
    f[1] = 2.2e10;
    f[2] = 2.6e10;
    for (int i = 2; i < nr; ++i) {
        const double rp = r[i], r0 = r[i - 1], rm = r[i - 2];
        // D [(f+ - f)/(r+ - r) - (f - f-)/(r - r-)] * 2/(r+ - r-) + D 2c / r^2 = 0
        f[i + 1] = f[i] + (rp - r0) * ((f[i] - f[i - 1]) / (r0 - rm) - 0.5 * (rp - rm) * 2 * c / (r0 * r0));
    }
    auto exact = [&](int ir, int it) {
        const double dth = m.theta[it - 1] - kPiHalf;
        return f[ir] + c * dth * dth;
    };
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            ASSERT_GT(exact(ir, it), 0.0);
            m.T(ir, it) = std::pow(exact(ir, it), 0.25);
            if (ir > 1 && ir < nr && it > 1) {
                m.undersample(ir, it);
                m.T(ir, it) = 40.0;
            }
        }
    int status = -1;
    m.run(1e-10, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(icomdiffusion.ndiff, nr * nth2 - 2);  // everything but the two corner cells of the pole row
    for (int ir = 2; ir < nr; ++ir)
        for (int it = 2; it <= nth2; ++it)
            EXPECT_NEAR(std::pow(m.T(ir, it), 4) / exact(ir, it), 1.0, 1e-10) << ir << " " << it;
}

// A spherical shell of constant D between two radii of fixed x: the flux through every sphere is the same,
// so x = a + b / r. The finite-volume form follows it to the discretisation error of its walls (they lie
// halfway between the centres); the five-point form, which has no r^2 in its radial fluxes, gives a profile
// between the two radii that is too warm, much further from it. The pole row is a boundary row of the same
// profile and the equator a wall of zero flux, so the exact solution does not depend on theta.
TEST(Diffusion, VolumeFormFollowsTheProfileOfASphericalShell) {
    struct FormGuard {
        ~FormGuard() { set_diffusion_volume_form(false); }
    } guard;
    const int nr = 14, nth2 = 5;
    double worst[2] = {0.0, 0.0};
    double signed_sum[2] = {0.0, 0.0};
    for (int form = 0; form <= 1; ++form) {
        set_diffusion_volume_form(form == 1);
        DiffModel m(nr, nth2, 100.0);
        const double r1 = m.r[0];
        auto exact = [&](int ir) { return 1e9 * (0.2 + 3.0 * r1 / m.r[ir - 1]); };
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) {
                m.T(ir, it) = std::pow(exact(ir), 0.25);
                if (ir > 1 && ir < nr && it > 1) {
                    m.undersample(ir, it);
                    m.T(ir, it) = 40.0;
                }
            }
        int status = -1;
        m.run(1e-12, status);
        ASSERT_EQ(status, 0);
        for (int ir = 2; ir < nr; ++ir)
            for (int it = 2; it <= nth2; ++it) {
                const double dev = std::pow(m.T(ir, it), 4) / exact(ir) - 1.0;
                worst[form] = std::max(worst[form], std::fabs(dev));
                signed_sum[form] += dev;
            }
    }
    EXPECT_LT(worst[1], 1e-3);  // 1.1e-4 on this grid
    EXPECT_GT(worst[0], 0.05);  // 11 %
    EXPECT_GT(worst[0], 100.0 * worst[1]);
    EXPECT_GT(signed_sum[0], 0.0);  // the five-point form is warm
}

// The columns' boundary values (set_diffusion_boundary_depth). Column ir = 3 of a grey model whose rows have
// the optical depths dtau (per row, through its width between the walls halfway to the next centres): the
// value is the visit-weighted mean of T^4 over the listed rows, those whose centres lie at least
// min(tau, max(tau_mid / 2, tau of the cell)) deep.
TEST(Diffusion, ColumnBoundaryValueAveragesTheRowsBelowTheDepth) {
    const int nth2 = 8, ir = 3;
    const std::vector<double> thick = {0.0, 1e-3, 0.01, 0.1, 1.0, 10.0, 30.0, 30.0};  // centres 0 .. 56.1
    const std::vector<double> thin(nth2, 0.01);  // centres 0.005 .. 0.075, half the column 0.0375
    const std::vector<double> empty(nth2, 0.0);
    struct Case {
        const char* what;
        const std::vector<double>* dtau;
        double tau;
        int it;
        std::vector<int> rows;  // expected rows of the mean
        bool visited = true;
    };
    const Case cases[] = {
        {"thick column, a shallow cell: the rows from tau down", &thick, 3.0, 4, {6, 7, 8}},
        {"thick column, a cell deeper than tau: the rows from tau down, above the cell too", &thick, 3.0, 7, {6, 7, 8}},
        {"tau beyond half the column: its lower half", &thick, 100.0, 4, {8}},
        {"thin column: its lower half", &thin, 10.0, 2, {5, 6, 7, 8}},
        {"thin column, the cell in its lower half: the cell and below", &thin, 10.0, 6, {6, 7, 8}},
        {"no visit in those rows: the cell's own T^4", &thick, 3.0, 4, {4}, false},
        {"a column without extinction: the cell's own T^4", &empty, 3.0, 4, {4}},
    };
    for (const auto& c : cases) {
        DiffModel m(5, nth2, 100.0);
        std::vector<double> th = m.theta;
        for (int j = 1; j <= nth2; ++j) {
            const double lo = j == 1 ? 0.0 : 0.5 * (th[j - 2] + th[j - 1]);
            const double hi = j == nth2 ? kPiHalf : 0.5 * (th[j - 1] + th[j]);
            m.set_alpha(ir, j, (*c.dtau)[j - 1] / (m.r[ir - 1] * (hi - lo)));  // row 1: no extinction at all
            m.T(ir, j) = 300.0 - 20.0 * j;
            photcount.nvisit(j, ir) = c.visited ? 10 * j * j : (j <= 4 ? 50 : 0);
        }
        double sum = 0.0, weight = 0.0;
        for (int j : c.rows) {
            const double v = photcount.nvisit(j, ir);
            sum += v * std::pow(m.T(ir, j), 4);
            weight += v;
        }
        const double got = column_boundary_value(ir, c.it, nth2, c.tau, m.nfreq, m.r.data(), m.theta.data(),
                                                 m.nu.data(), mcarrays.alpha_a, mcarrays.alpha_s,
                                                 driver_arrays.tdust);
        EXPECT_NEAR(got / (sum / weight), 1.0, 1e-12) << c.what;
    }
}

// A column heated from above: the Monte Carlo temperature falls with Rosseland depth, T^4 = T_deep^4 (1 + 3
// exp(-tau)), and is isothermal (T_deep) below a few optical depths, where the cells are poorly sampled and
// their estimates scatter about T_deep^4 (rows 7..10, the rows at least tau = 3 deep: mean exactly T_deep^4).
// The region (rows 6..10 of columns 2..4) has the deep temperature T_deep on its radial sides. With the
// boundary cells' own values the region takes the warm value of the row above it (row 5, tau 0.8, 2.35 times
// T_deep^4) and is warm throughout; with the columns' boundary values from tau = 3 down it is T_deep
// everywhere, and the boundary cells keep their own temperatures.
TEST(Diffusion, ColumnBoundaryValuesRemoveTheWarmBiasOfAColumnHeatedFromAbove) {
    struct DepthGuard {
        ~DepthGuard() { set_diffusion_boundary_depth(0.0); }
    } guard;
    const int nr = 5, nth2 = 10;
    const double t_deep = 80.0;
    double warmest[2] = {0.0, 0.0}, coldest[2] = {1e300, 1e300};
    for (int mode = 0; mode <= 1; ++mode) {
        set_diffusion_boundary_depth(mode == 0 ? 0.0 : 3.0);
        DiffModel m(nr, nth2, t_deep);
        std::vector<double> th = m.theta;
        for (int ir = 1; ir <= nr; ++ir) {
            double above = 0.0;
            for (int j = 1; j <= nth2; ++j) {
                // Row optical depths: 0.1 for rows 1..4, then 0.8 (centre of row 5 at 0.8), then 2 per row.
                const double dtau = j <= 4 ? 0.1 : (j == 5 ? 0.8 : 2.0);
                const double lo = j == 1 ? 0.0 : 0.5 * (th[j - 2] + th[j - 1]);
                const double hi = j == nth2 ? kPiHalf : 0.5 * (th[j - 1] + th[j]);
                m.set_alpha(ir, j, dtau / (m.r[ir - 1] * (hi - lo)));
                const double tau = above + 0.5 * dtau;
                above += dtau;
                const double x = std::pow(t_deep, 4) * (1.0 + 3.0 * std::exp(-tau));
                photcount.nvisit(j, ir) = j <= 5 ? 2000 : 4;
                // Poorly sampled rows: alternately 1.5 and 0.5 times T_deep^4 (equal visits, mean T_deep^4).
                const double noisy = std::pow(t_deep, 4) * (j % 2 == 0 ? 1.5 : 0.5);
                m.T(ir, j) = std::pow(j <= 5 ? x : (ir == 1 || ir == nr ? std::pow(t_deep, 4) : noisy), 0.25);
                m.T(ir, j, 2) = m.T(ir, j);
            }
        }
        const double boundary_t = m.T(3, 5);
        int status = -1;
        m.run(1e-12, status);
        ASSERT_EQ(status, 0);
        for (int ir = 2; ir < nr; ++ir) {
            for (int it = 6; it <= nth2; ++it) {
                warmest[mode] = std::max(warmest[mode], m.T(ir, it) / t_deep - 1.0);
                coldest[mode] = std::min(coldest[mode], m.T(ir, it) / t_deep - 1.0);
                EXPECT_EQ(m.T(ir, it, 2), m.T(ir, it));
            }
        }
        EXPECT_NEAR(m.T(3, 5) / boundary_t, 1.0, 1e-14) << "the boundary cell keeps its temperature";
        EXPECT_NEAR(m.T(3, 5, 2) / boundary_t, 1.0, 1e-14);
    }
    EXPECT_GT(coldest[0], 0.02);  // the row above makes the whole region warm
    EXPECT_GT(warmest[0], 0.05);
    EXPECT_LT(std::max(warmest[1], -coldest[1]), 1e-10);  // the deep value, exactly
}

TEST(Diffusion, MoreThanCapacityStopsBeforeOverflowingTheList) {
    // A rectangle of (nr-2) x (nth2-1) interior cells needs (nr-2)(nth2-1) + 2(nth2-1) + (nr-2) = nr nth2 - 2
    // entries: 401 for nr = 31, nth2 = 13 in a build of DIFF_NMAX = 400. A build whose grid cannot hold a
    // region above DIFF_NMAX (the default: 130 x 50 cells, DIFF_NMAX = 20000) never meets this stop.
    int nr = 31, nth2 = 13;
    if (nr * nth2 - 2 != DIFF_NMAX + 1) {
        nr = 0;
        for (int t = 3; t <= FRSIZE_Y2 && nr == 0; ++t)
            for (int r = 3; r <= FRSIZE_X; ++r)
                if (r * t - 2 > DIFF_NMAX) {
                    nr = r;
                    nth2 = t;
                    break;
                }
    }
    if (nr == 0) GTEST_SKIP() << "the grid capacity holds no region of more than DIFF_NMAX = " << DIFF_NMAX << " cells";
    const int need = nr * nth2 - 2;
    DiffModel m(nr, nth2, 200.0);
    for (int ir = 2; ir <= nr - 1; ++ir)
        for (int it = 2; it <= nth2; ++it) m.undersample(ir, it);
    int status = 0;
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(diffusion(m.nr, m.nth2, NFREQ, m.r.data(), m.theta.data(), m.nu.data(), mcarrays.alpha_a,
                                mcarrays.alpha_s, driver_arrays.tdust, 1e-10, status));
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    const std::string cap = std::to_string(DIFF_NMAX);
    const std::vector<std::string> expected = {
        " ERROR: DIFFUSION ALGORITHM", "   CRASHED BECAUSE OF TOO FEW ", "   diffusion cell places.",
        " " + std::to_string(DIFF_NMAX + 1) + " " + cap,
        "   The diffusion region needs " + std::to_string(need) +
            " cells (interior and boundary); this build holds DIFF_NMAX = " + cap + ".",
        "   Rebuild with cmake -DDIFF_NMAX=" + std::to_string(need) + " (or more), or raise nphot, or lower nphotdiff."};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(icomdiffusion.ndiff, DIFF_NMAX);
    EXPECT_EQ(diffusion_cells_needed(m.nr, m.nth2), need);
}

TEST(Diffusion, ExactlyTheDenseRangeIsSolved) {
    // 65 x 5 interior cells and 75 boundary cells: 400 entries, the dense solver's whole range (and the
    // capacity of a build of DIFF_NMAX = 400).
    DiffModel m(67, 6, 200.0);
    for (int ir = 2; ir <= 66; ++ir)
        for (int it = 2; it <= 6; ++it) m.undersample(ir, it);
    int status = -1;
    const auto lines = m.run(1e-10, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(icomdiffusion.ndiff, 400);
    EXPECT_NEAR(m.T(30, 4), 200.0, 1e-9);
}

// An interior cell whose extinction is negative at its low frequency has a negative Rosseland mean at the
// starting 100 K, and, between neighbours of small and large D, a negative solution in the first
// iteration. It is corrected to 0.01 of the largest value; at the corrected temperature D is positive and
// the iteration converges.
struct NegativeDModel : DiffModel {
    NegativeDModel() : DiffModel(3, 2, 10.0) {
        nu = {1e12, 3e13};
        nfreq = 2;
        undersample(2, 2);
        mcarrays.alpha_a(1, 2, 2) = -1.0;
        mcarrays.alpha_a(2, 2, 2) = 1.0;
        mcarrays.alpha_s(1, 2, 2) = mcarrays.alpha_s(2, 2, 2) = 0.0;
        set_alpha(1, 2, 2.0);   // D = 0.5, inner neighbour, hot
        set_alpha(3, 2, 0.1);   // D = 10, outer neighbour, cold
        set_alpha(2, 1, 1.0);   // pole neighbour, cold
        T(1, 2) = 1000.0;
        for (int ir = 1; ir <= 3; ++ir)
            for (int it = 1; it <= 2; ++it) T(ir, it, 2) = 10.0;
    }
};

TEST(Diffusion, NegativeSolutionIsCorrectedWithStatusOne) {
    // The premise: a negative mean at 100 K, a positive one at the corrected temperature.
    const double aa[] = {-1.0, 1.0}, as[] = {0.0, 0.0}, nu[] = {1e12, 3e13};
    ASSERT_LT(rossmeanalp(100.0, 2, nu, aa, as), 0.0);
    ASSERT_GT(rossmeanalp(316.0, 2, nu, aa, as), 0.0);

    NegativeDModel m;
    int status = -1;
    const auto lines = m.run(1e-10, status);
    EXPECT_EQ(status, 1);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[4], " In diffusion:");
    EXPECT_EQ(lines[5], " Zero or negative temperature...");
    EXPECT_EQ(lines[6].rfind(" 1 2 2 -", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7], " Correcting...");
    EXPECT_EQ(lines.back().rfind(" Convergence in diffusion reached in ", 0), 0u) << lines.back();
    // All temperatures written, positive and between the boundary values.
    for (int ispec = 1; ispec <= 2; ++ispec) {
        EXPECT_GT(m.T(2, 2, ispec), 10.0);
        EXPECT_LT(m.T(2, 2, ispec), 1000.0);
    }
    EXPECT_EQ(m.T(2, 2, 1), m.T(2, 2, 2));
}

TEST(Diffusion, NoConvergenceReturnsStatusTwoAndTouchesOnlySpeciesOne) {
    DiffModel m(5, 3, 300.0);
    m.undersample(2, 2);
    m.undersample(3, 3);
    int status = -1;
    const auto lines = m.run(0.0, status);  // nothing is below a tolerance of 0
    EXPECT_EQ(status, 2);
    EXPECT_EQ(lines.back(), " ERROR: No convergence in diffusion");
    EXPECT_TRUE(has_line(lines, " Diffusion iteration 20"));
    EXPECT_FALSE(has_line(lines, " Diffusion iteration 21"));
    EXPECT_NEAR(m.T(2, 2, 1), 300.0, 1e-9);
    EXPECT_EQ(m.T(2, 2, 2), 300.0);
    EXPECT_EQ(m.T(3, 3, 2), 300.0);
}

TEST(Diffusion, TemperatureChecksStop) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {  // before: an unusable input temperature of any species
        DiffModel m(4, 3, 300.0);
        m.undersample(2, 2);
        m.T(3, 2, 2) = nan;
        int status = 0;
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(diffusion(m.nr, m.nth2, NFREQ, m.r.data(), m.theta.data(), m.nu.data(), mcarrays.alpha_a,
                                   mcarrays.alpha_s, driver_arrays.tdust, 1e-10, status),
                         5727);
        const auto lines = lines_of(testing::internal::GetCapturedStdout());
        const std::vector<std::string> expected = {" ERROR: Invalid temperature found", "     before diffusion",
                                                   " 3 2 2 nan"};
        EXPECT_EQ(lines, expected);
    }
    {  // after: a zero temperature outside the region (the input check does not look for zeros)
        DiffModel m(4, 3, 300.0);
        m.undersample(2, 2);
        m.T(4, 1, 2) = 0.0;
        int status = 0;
        testing::internal::CaptureStdout();
        const KivorStop s = KIVOR_EXPECT_STOP(diffusion(m.nr, m.nth2, NFREQ, m.r.data(), m.theta.data(), m.nu.data(),
                                                        mcarrays.alpha_a, mcarrays.alpha_s, driver_arrays.tdust,
                                                        1e-10, status));
        EXPECT_EQ(s.code, 5828);
        // Standard error names the cell and what to change, not an internal fault to report.
        const std::string why = stop_explanation(s);
        EXPECT_NE(why.find("the cell ir = 4, it = 1 has no temperature"), std::string::npos) << why;
        EXPECT_NE(why.find("raise nphot"), std::string::npos) << why;
        const auto lines = lines_of(testing::internal::GetCapturedStdout());
        ASSERT_GE(lines.size(), 3u);
        const std::vector<std::string> tail(lines.end() - 3, lines.end());
        const std::vector<std::string> expected = {" ERROR: Zero temperature found", "    after diffusion",
                                                   " 4 1 2 0"};
        EXPECT_EQ(tail, expected);
    }
    {  // after: a negative solution accepted at once by a huge tolerance has no fourth root. A first
       // iteration counts as converged only against the solution of a previous call on the same region:
       // the first call corrects the negative value, the second accepts it.
        NegativeDModel m;
        int status = 0;
        m.run(1e300, status);
        ASSERT_EQ(status, 1);
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(diffusion(m.nr, m.nth2, 2, m.r.data(), m.theta.data(), m.nu.data(), mcarrays.alpha_a,
                                   mcarrays.alpha_s, driver_arrays.tdust, 1e300, status),
                         5827);
        const auto lines = lines_of(testing::internal::GetCapturedStdout());
        ASSERT_GE(lines.size(), 3u);
        const std::vector<std::string> tail(lines.end() - 3, lines.end());
        const std::vector<std::string> expected = {" ERROR: Invalid temperature found", "     after diffusion",
                                                   " 2 2 1 nan"};
        EXPECT_EQ(tail, expected);
    }
}

// The error of the first iteration of a call without a previous solution is the relative change of x
// against the temperatures before the fix-up; a cell that had none (T = 0) is left out. With uniform
// boundary temperatures T0 the first solution is x = T0^4 for any D, so the error is (T0 / T)^4 - 1 of the
// coldest cell that had a temperature.
TEST(Diffusion, FirstIterationErrorIsTheChangeFromTheMonteCarloTemperatures) {
    DiffModel m(6, 3, 321.0);
    m.undersample(2, 2);
    m.undersample(3, 2);
    m.undersample(4, 3);
    m.T(2, 2) = 17.0;
    m.T(3, 2) = 0.0;  // no package absorbed anything there
    m.T(4, 3) = 40.0;
    int status = -1;
    const auto lines = m.run(1e-10, status);
    ASSERT_EQ(status, 0);
    ASSERT_GE(lines.size(), 4u);
    ASSERT_EQ(lines[3].rfind(" The error   = ", 0), 0u) << lines[3];
    const double err1 = std::stod(lines[3].substr(15));
    EXPECT_NEAR(err1 / (std::pow(321.0 / 17.0, 4) - 1.0), 1.0, 1e-9);
    EXPECT_EQ(lines.back(), " Convergence in diffusion reached in 2 iterations.");
}

// Corrections of non-positive solution values: every value <= 0 becomes 0.01 of the largest value, which
// is taken before any correction and is at least 0; positive values are kept.
TEST(Diffusion, NonPositiveSolutionValuesBecomeOnePercentOfTheLargest) {
    struct Case {
        const char* what;
        std::vector<double> x, expected;
        bool corrected;
    };
    const Case cases[] = {
        {"negative and zero", {-3.0, 0.0, 5.0, 2.0}, {0.05, 0.05, 5.0, 2.0}, true},
        {"largest last", {1.0, -1e-300, 400.0}, {1.0, 4.0, 400.0}, true},
        {"all positive", {3.0, 1e-300, 7.0}, {3.0, 1e-300, 7.0}, false},
        {"nothing positive", {-2.0, 0.0}, {0.0, 0.0}, true},
    };
    for (const auto& c : cases) {
        std::vector<double> x = c.x;
        const int n = int(x.size());
        std::vector<int> ir(n), it(n);
        for (int k = 0; k < n; ++k) {
            ir[k] = 10 + k;
            it[k] = 3;
        }
        testing::internal::CaptureStdout();
        const bool corrected = correct_nonpositive_solution(n, x.data(), ir.data(), it.data());
        const auto lines = lines_of(testing::internal::GetCapturedStdout());
        EXPECT_EQ(corrected, c.corrected) << c.what;
        for (int k = 0; k < n; ++k) EXPECT_DOUBLE_EQ(x[k], c.expected[k]) << c.what << " k=" << k;
        int nbad = 0;
        for (double v : c.x) nbad += v <= 0.0 ? 1 : 0;
        EXPECT_EQ(lines.size(), 4u * nbad) << c.what;
    }
    // The message names the list entry, its cell and the value.
    std::vector<double> x = {2.0, -0.5};
    const int ir[] = {7, 8}, it[] = {4, 5};
    testing::internal::CaptureStdout();
    correct_nonpositive_solution(2, x.data(), ir, it);
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    const std::vector<std::string> expected = {" In diffusion:", " Zero or negative temperature...", " 2 8 5 -0.5",
                                               " Correcting..."};
    EXPECT_EQ(lines, expected);
}

// ---------------------------------------------------------------------------------------------------
// The linear solvers of the diffusion system
// ---------------------------------------------------------------------------------------------------

// A system of the diffusion kind on an nx x ny block of interior cells and its ring of boundary cells (the
// four corners left out): every interior row couples a cell to its four neighbours with positive
// coefficients of random size over two decades and has minus their sum on the diagonal; boundary rows are
// identity rows. The right-hand side belongs to a known positive solution.
struct TestSystem {
    int n = 0;
    std::vector<DiffusionRow> rows;
    std::vector<double> rhs, x_exact;
};

TestSystem make_test_system(int nx, int ny, unsigned seed) {
    TestSystem s;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> logc(-1.0, 1.0), xval(1e8, 1e10);
    std::vector<int> index((nx + 2) * (ny + 2), 0);
    auto at = [&](int i, int j) -> int& { return index[i * (ny + 2) + j]; };
    // Interleaved numbering, as the cell list of the solver has it (boundary cells between interior ones).
    for (int i = 0; i <= nx + 1; ++i)
        for (int j = 0; j <= ny + 1; ++j) {
            const bool corner = (i == 0 || i == nx + 1) && (j == 0 || j == ny + 1);
            if (!corner) at(i, j) = ++s.n;
        }
    s.rows.resize(s.n);
    s.x_exact.resize(s.n);
    for (double& x : s.x_exact) x = xval(gen);
    s.rhs.assign(s.n, 0.0);
    for (int i = 0; i <= nx + 1; ++i)
        for (int j = 0; j <= ny + 1; ++j) {
            const int k = at(i, j);
            if (k == 0) continue;
            DiffusionRow& row = s.rows[k - 1];
            row.noff = 0;
            row.diag = 1.0;
            if (i == 0 || i == nx + 1 || j == 0 || j == ny + 1) {
                s.rhs[k - 1] = s.x_exact[k - 1];
                continue;
            }
            row.diag = 0.0;
            const int nbs[4] = {at(i - 1, j), at(i + 1, j), at(i, j - 1), at(i, j + 1)};
            double b = 0.0;
            for (int nb : nbs) {
                const double c = std::pow(10.0, logc(gen));
                row.col[row.noff] = nb;
                row.val[row.noff] = c;
                row.noff += 1;
                row.diag -= c;
                b += c * s.x_exact[nb - 1];
            }
            s.rhs[k - 1] = b + row.diag * s.x_exact[k - 1];
        }
    return s;
}

double largest_relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double e = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) e = std::max(e, std::fabs(a[k] / b[k] - 1.0));
    return e;
}

TEST(DiffusionSolvers, DenseAndSparseAgreeOnSystemsBothCanTake) {
    struct Case {
        int nx, ny;
        unsigned seed;
    };
    // 10 cells, a thin strip, and the dense solver's full range of 400 cells (18 x 18 and the ring of 72).
    const Case cases[] = {{2, 2, 1}, {60, 1, 2}, {18, 18, 3}};
    for (const auto& c : cases) {
        const TestSystem s = make_test_system(c.nx, c.ny, c.seed);
        ASSERT_LE(s.n, DIFF_DENSE_NMAX);
        std::vector<double> xd(s.n), xs(s.n), a(std::size_t(s.n) * s.n), lu(a.size());
        std::vector<int> indx(s.n);
        solve_diffusion_dense(s.n, s.rows.data(), s.rhs.data(), xd.data(), a.data(), lu.data(), s.n, indx.data());
        solve_diffusion_sparse(s.n, s.rows.data(), s.rhs.data(), xs.data());
        EXPECT_LT(largest_relative_difference(xs, xd), 1e-10) << c.nx << " x " << c.ny;
        EXPECT_LT(largest_relative_difference(xd, s.x_exact), 1e-10) << c.nx << " x " << c.ny;
        // The dense matrix holds exactly the rows.
        for (int k = 1; k <= s.n; ++k) EXPECT_EQ(a[(k - 1) + std::size_t(k - 1) * s.n], s.rows[k - 1].diag);
    }
}

TEST(DiffusionSolvers, SparseSolvesARegionOfTwentyThousandCells) {
    const TestSystem s = make_test_system(198, 99, 4);  // 19,602 interior and 594 boundary cells
    ASSERT_GE(s.n, 20000);
    std::vector<double> x(s.n);
    solve_diffusion_sparse(s.n, s.rows.data(), s.rhs.data(), x.data());
    EXPECT_LT(largest_relative_difference(x, s.x_exact), 1e-10);
}

TEST(DiffusionSolvers, SingularSparseSystemStops) {
    // Two cells coupled to each other only, with rows that sum to zero: singular.
    DiffusionRow rows[2] = {{-1.0, 1, {2, 0, 0, 0}, {1.0, 0, 0, 0}}, {-1.0, 1, {1, 0, 0, 0}, {1.0, 0, 0, 0}}};
    const double rhs[2] = {1.0, 1.0};
    double x[2];
    testing::internal::CaptureStdout();
    KivorStop st = KIVOR_EXPECT_STOP(solve_diffusion_sparse(2, rows, rhs, x));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.kind, KivorStop::Kind::text);
    EXPECT_EQ(st.text, "singular matrix in the sparse diffusion solver");
    EXPECT_NE(out.find("sparse LU decomposition of the diffusion system of 2 cells failed"), std::string::npos) << out;
}

}  // namespace
