// The modified random walk: the first-passage distribution of diffusion out of a sphere, its sampling,
// and the step against the exact walk of exponential flights in a homogeneous sphere.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "tests/genstate.h"
#include "tests/testutil.h"

using namespace kivor;

namespace {

// Trapezoidal integral of g(y) S(y) over 0..ymax on n intervals.
template <class G>
double integrate_survival(G g, double ymax, int n) {
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) {
        const double y = ymax * i / n;
        const double w = (i == 0 || i == n) ? 0.5 : 1.0;
        sum += w * g(y) * mrw_survival(y);
    }
    return sum * ymax / n;
}

// For diffusion out of a unit sphere from its centre (D = 1) the exit time has the Laplace transform
// sqrt(s) / sinh(sqrt(s)) = 1 - s/6 + 7 s^2/360 - ...: mean 1/6 and second moment 7/180, so that
// int S dy = 1/6 and int 2 y S dy = 7/180.
TEST(MrwFirstPassage, SurvivalHasTheMomentsOfDiffusionOutOfASphere) {
    EXPECT_EQ(mrw_survival(0.0), 1.0);
    EXPECT_NEAR(mrw_survival(1e-3), 1.0, 1e-15);
    EXPECT_NEAR(integrate_survival([](double) { return 1.0; }, 6.0, 60000), 1.0 / 6.0, 1e-9);
    EXPECT_NEAR(integrate_survival([](double y) { return 2.0 * y; }, 6.0, 60000), 7.0 / 180.0, 1e-8);
    // The two forms of the series meet without a step at y = 0.1, and S falls monotonically.
    EXPECT_NEAR(mrw_survival(0.1 - 1e-14), mrw_survival(0.1 + 1e-14), 2e-13);  // slope -5.9
    double prev = 1.0;
    for (double y = 0.005; y < 5.0; y *= 1.05) {
        const double s = mrw_survival(y);
        EXPECT_LE(s, prev) << y;
        prev = s;
    }
    // Late times: the slowest mode alone, 2 exp(-pi^2 y).
    EXPECT_NEAR(mrw_survival(2.0) / (2.0 * std::exp(-kPi * kPi * 2.0)), 1.0, 1e-12);
}

TEST(MrwFirstPassage, SampledPathInvertsTheSurvivalAndFollowsItsDistribution) {
    for (double u : {4.656613428188905e-10, 1e-6, 0.01, 0.3, 0.5, 0.9, 0.999, 0.9999998800000043})
        EXPECT_NEAR(mrw_survival(mrw_first_passage_y(u)), u, 1e-12 * std::max(u, 1e-3)) << u;

    // Kolmogorov-Smirnov distance of 20000 draws with ran2 from the distribution 1 - S; the mean is 1/6.
    int seed = -4711;
    const int n = 20000;
    std::vector<double> y(n);
    for (double& v : y) v = mrw_first_passage_y(ran2(seed));
    std::sort(y.begin(), y.end());
    double dmax = 0.0, mean = 0.0;
    for (int i = 0; i < n; ++i) {
        const double f = 1.0 - mrw_survival(y[i]);
        dmax = std::max({dmax, std::fabs(f - double(i) / n), std::fabs(f - double(i + 1) / n)});
        mean += y[i] / n;
    }
    EXPECT_LT(dmax, 1.36 / std::sqrt(double(n)));  // 95 % critical value
    const double sigma = std::sqrt(7.0 / 180.0 - 1.0 / 36.0) / std::sqrt(double(n));
    EXPECT_NEAR(mean, 1.0 / 6.0, 4.0 * sigma);
}

// ---------------------------------------------------------------------------------------------------
// The step in a cell of a model
// ---------------------------------------------------------------------------------------------------

constexpr int NFREQ = 5;
constexpr int IR = 1, IT = 2;  // the equatorial row of a grid of 1 x 2 cells
constexpr double R_START = 2e15, THETA_START = 1.2;
constexpr double D_WALL = 1e15;  // the nearest walls: the two spheres, 1e15 cm away

// One thick grey cell: walls 1e15 and 3e15 cm, theta rows 0..0.6 and 0.6..pi/2 (the package starts in
// the equatorial row, whose mirrored cone lies farther away than the spheres), extinction chi per cm with
// the given albedo at every frequency, a real emission database, the cell at 100 K.
void set_thick_cell(double chi, double albedo) {
    reset_model_state();
    irsi.nr = 1;
    ifrequencies.freq_nr = NFREQ;
    for (int i = 1; i <= NFREQ; ++i) {
        frequencies.nu(i) = 1e12 * std::pow(10.0, 0.5 * (i - 1));
        dustopac.dust_freq_wgt(i) = frequencies.nu(i);
    }
    idust.dust_nr_species = 1;
    idust.dust_nr_size(1) = 1;
    const double rho = 1e-16;
    dustdenstemp.dustdens(1, 1, IT, IR) = rho;
    for (int i = 1; i <= NFREQ; ++i) {
        mcarrays.kappa_a(i, 1, 1) = (1.0 - albedo) * chi / rho;
        mcarrays.kappa_s(i, 1, 1) = albedo * chi / rho;
        mcarrays.alpha_a(i, IT, IR) = (1.0 - albedo) * chi;
        mcarrays.alpha_s(i, IT, IR) = albedo * chi;
    }
    mcarrays.mc_ri(1) = 1e15;
    mcarrays.mc_ri(2) = 3e15;
    mcarrays.mc_thetai(1) = 0.0;
    mcarrays.mc_thetai(2) = 0.6;
    mcarrays.mc_thetai(3) = kPi / 2;
    mcarrays.cellvol(IT, IR) = 1e46;
    refresh_alpha_cell(1, 2);
    make_temperature_grid(200, 1.0, 3000.0);
    make_emiss_dbase();
    mrw_clear_cache();
    driver_arrays.tdust(1, 1, IT, IR) = 100.0;
}

struct StepResult {
    bool taken;
    PhotonState pkg;
    double enerabs, scatsrc_sum;
};

StepResult one_step(int& seed) {
    mcarrays.enerabs(1, 1, IT, IR) = 0.0;
    mcarrays.enerlast(1, 1, IT, IR) = 0.0;
    driver_arrays.tdust(1, 1, IT, IR) = 100.0;
    driver_arrays.scatsrc.fill(0.0);
    StepResult res{};
    res.pkg = PhotonState{R_START, THETA_START, 0.3, 1.0};
    int inucur = 3;
    res.taken = modified_random_walk_step(IR, IT, 2, res.pkg, inucur, driver_arrays.tdust, driver_arrays.scatsrc, 1.0,
                                          2, 0, 0.01, seed);
    res.enerabs = mcarrays.enerabs(1, 1, IT, IR);
    for (int i = 1; i <= NFREQ; ++i)
        res.scatsrc_sum += driver_arrays.scatsrc(i, IT, IR) * mcarrays.cellvol(IT, IR) * dustopac.dust_freq_wgt(i);
    return res;
}

// Path length of one exact walk of exponential flights (mean free path 1) with isotropic scattering from
// the centre of a sphere of optical radius tau until it crosses the surface.
double exact_walk_path(double tau, std::mt19937_64& gen) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double x = 0, y = 0, z = 0, s = 0;
    for (;;) {
        const double mu = 2 * u(gen) - 1, ph = 2 * kPi * u(gen), st = std::sqrt(1 - mu * mu);
        const double dx = st * std::cos(ph), dy = st * std::sin(ph), dz = mu;
        const double l = -std::log(1.0 - u(gen));
        const double b = x * dx + y * dy + z * dz, c = x * x + y * y + z * z - tau * tau;
        const double t = -b + std::sqrt(b * b - c);  // distance to the surface along the flight
        if (l >= t) return s + t;
        s += l;
        x += l * dx;
        y += l * dy;
        z += l * dz;
    }
}

// The energy a step deposits is that of the exact walk it replaces: on average enphot rho kappa_a times the
// path of a walk of exponential flights out of the sphere of radius R0 = 0.999 d (for a grey cell the path
// spectrum is irrelevant), and the scattering source receives the albedo's share. Compared with the exact
// walk simulated directly, at optical radii 8 and 20, with and without scattering.
TEST(MrwStep, DepositsTheEnergyOfTheExactWalkItReplaces) {
    struct Case {
        double tau, albedo;
    };
    const Case cases[] = {{8.0, 0.0}, {20.0, 0.5}};
    std::mt19937_64 gen(20240917);
    for (const auto& c : cases) {
        const double r0 = 0.999 * D_WALL;
        const double chi = c.tau / r0;
        set_thick_cell(chi, c.albedo);
        const int n = 3000;
        int seed = -99;
        double sum = 0, sum2 = 0, scat = 0;
        for (int k = 0; k < n; ++k) {
            const StepResult res = one_step(seed);
            ASSERT_TRUE(res.taken);
            const double tau_path = res.enerabs / (1.0 - c.albedo);  // enphot (1 - albedo) chi s, enphot = 1
            sum += tau_path;
            sum2 += tau_path * tau_path;
            scat += res.scatsrc_sum;
            // The sphere lies inside the cell, and so does the exit point.
            EXPECT_LE(std::fabs(res.pkg.r - R_START), r0 * (1 + 1e-12));
            EXPECT_GT(res.pkg.r, 1e15);
            EXPECT_LT(res.pkg.r, 3e15);
            EXPECT_GE(res.pkg.theta, 0.6);
            EXPECT_LE(res.pkg.theta, kPi / 2);
        }
        const double mean = sum / n;
        const double sd_mean = std::sqrt(sum2 / n - mean * mean) / std::sqrt(double(n));
        double esum = 0, esum2 = 0;
        for (int k = 0; k < n; ++k) {
            const double s = exact_walk_path(c.tau, gen);
            esum += s;
            esum2 += s * s;
        }
        const double emean = esum / n;
        const double esd_mean = std::sqrt(esum2 / n - emean * emean) / std::sqrt(double(n));
        EXPECT_NEAR(mean / emean, 1.0, 3.5 * std::hypot(sd_mean / mean, esd_mean / emean))
            << "tau " << c.tau << ": step " << mean << " exact walk " << emean;
        // Scattering source: enphot albedo chi s per step in total.
        EXPECT_NEAR(scat, c.albedo * sum, 1e-9 * sum) << "tau " << c.tau;
    }
}

// The step applies only deep inside a warm, thick cell; otherwise it changes nothing and draws nothing.
TEST(MrwStep, AppliesOnlyDeepInsideAWarmThickCell) {
    struct Case {
        const char* what;
        double chi_r0;      // optical distance to the nearest wall
        double r, theta;    // start
        double t_cell;      // cell temperature
        bool taken;
    };
    const double r0 = 0.999 * D_WALL;
    const Case cases[] = {
        {"deep inside", 50.0, R_START, THETA_START, 100.0, true},
        {"optical distance below 5 mean free paths", 4.0, R_START, THETA_START, 100.0, false},
        {"next to the inner sphere", 50.0, 1.05e15, THETA_START, 100.0, false},
        {"next to the cone", 50.0, R_START, 0.61, 100.0, false},
        {"a cell that emits nothing (T = 0)", 50.0, R_START, THETA_START, 0.0, false},
        // In the equatorial row the equator is no wall: right at it, the spheres are the nearest walls.
        {"on the equator", 50.0, R_START, kPi / 2, 100.0, true},
    };
    for (const auto& c : cases) {
        set_thick_cell(c.chi_r0 / r0, 0.2);
        driver_arrays.tdust(1, 1, IT, IR) = c.t_cell;
        int seed = -5;
        const double next = test::peek_ran2(seed);
        PhotonState pkg{c.r, c.theta, 0.3, 1.0};
        int inucur = 2;
        const bool taken = modified_random_walk_step(IR, IT, 2, pkg, inucur, driver_arrays.tdust,
                                                     driver_arrays.scatsrc, 1.0, 2, 0, 0.01, seed);
        EXPECT_EQ(taken, c.taken) << c.what;
        if (!c.taken) {
            EXPECT_EQ(test::peek_ran2(seed), next) << c.what << ": no random number drawn";
            EXPECT_EQ(pkg.r, c.r) << c.what;
            EXPECT_EQ(pkg.theta, c.theta) << c.what;
            EXPECT_EQ(inucur, 2) << c.what;
            EXPECT_EQ(mcarrays.enerabs(1, 1, IT, IR), 0.0) << c.what;
        } else {
            EXPECT_GT(mcarrays.enerabs(1, 1, IT, IR), 0.0) << c.what;
            EXPECT_GT(driver_arrays.tdust(1, 1, IT, IR), 0.0) << c.what;
        }
    }
}

}  // namespace
