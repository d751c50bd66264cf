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

// ---------------------------------------------------------------------------------------------------
// Where and in which direction the step leaves the sphere
// ---------------------------------------------------------------------------------------------------

namespace {

struct Vec {
    double x, y, z;
};
double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The cumulative distribution of the cosine c between the direction of a first crossing of a surface from
// inside a diffusing medium and the surface normal: intensity 1 + (3/2) c (Eddington), density c + (3/2) c^2.
double eddington_crossing_cdf(double c) { return 0.5 * (c * c + c * c * c); }

}  // namespace

// The step moves the package R0 = 0.999 d from its start in an isotropic direction n (its second and third
// random numbers: cos = 2u - 1 about the axis, azimuth 2 pi u from the meridional plane of the start toward
// the package's azimuthal direction); an exit point below the equator is folded back above it, with the
// direction. Read back from the package's new position and local direction (mu, phi), the direction k must
// point out of the sphere with cosine c = k.n' to the normal n' of the exit point (folded like it) distributed
// as for a first crossing of a surface of a diffusing medium, (c^2 + c^3) / 2, not as the cosine law c^2:
// Kolmogorov-Smirnov bound 1.63 / sqrt(n) (99 %). Starts off the equator of the equatorial row (a quarter of
// the exits are folded) and on it (half). A mirrored azimuth of the direction, or a direction not folded
// with its exit point, gives cosines that are not those of the crossing, many of them inward.
TEST(MrwStep, LeavesTheSphereOutwardWithTheEddingtonCrossingLaw) {
    struct Case {
        const char* what;
        double r, theta;
    };
    const Case cases[] = {{"off the equator", R_START, THETA_START}, {"on the equator", R_START, kPiHalf}};
    const double r0 = 0.999 * D_WALL;  // the spheres are the nearest walls for both starts
    std::vector<double> cosines;
    int folded = 0;
    for (const auto& c : cases) {
        set_thick_cell(30.0 / r0, 0.3);
        const Vec s{c.r * std::sin(c.theta), 0.0, c.r * std::cos(c.theta)};
        int seed = -2718;
        for (int k = 0; k < 4000; ++k) {
            const test::GenState g = test::save_gen(seed);
            ran2(seed);  // the path
            const double cos_a = 2.0 * ran2(seed) - 1.0;
            const double beta = 2.0 * kPi * ran2(seed);
            test::restore_gen(g, seed);
            const double sin_a = std::sqrt(1.0 - cos_a * cos_a);
            Vec n{sin_a * std::cos(beta), sin_a * std::sin(beta), cos_a};
            Vec p{s.x + r0 * n.x, s.y + r0 * n.y, s.z + r0 * n.z};
            if (p.z < 0.0) {
                p.z = -p.z;
                n.z = -n.z;
                ++folded;
            }
            driver_arrays.tdust(1, 1, IT, IR) = 100.0;
            mcarrays.enerabs(1, 1, IT, IR) = 0.0;
            mcarrays.enerlast(1, 1, IT, IR) = 0.0;
            PhotonState pkg{c.r, c.theta, 0.3, 1.0};
            int inucur = 3;
            ASSERT_TRUE(modified_random_walk_step(IR, IT, 2, pkg, inucur, driver_arrays.tdust, driver_arrays.scatsrc,
                                                  1.0, 2, 0, 0.01, seed));
            const double rp = std::sqrt(dot(p, p));
            ASSERT_NEAR(pkg.r, rp, 1e-12 * rp) << c.what << " step " << k;
            ASSERT_NEAR(pkg.theta, std::acos(p.z / rp), 1e-9) << c.what << " step " << k;
            // The local frame at the exit point; k = mu e_r + sqrt(1 - mu^2) (cos phi e_az - sin phi e_theta).
            const double rho = std::hypot(p.x, p.y), cps = p.x / rho, sps = p.y / rho;
            const double ct = p.z / rp, st = rho / rp;
            const Vec e_r{st * cps, st * sps, ct}, e_th{ct * cps, ct * sps, -st}, e_az{-sps, cps, 0.0};
            const double sm = std::sqrt(1.0 - pkg.mu * pkg.mu);
            const Vec kdir{pkg.mu * e_r.x + sm * (std::cos(pkg.phi) * e_az.x - std::sin(pkg.phi) * e_th.x),
                           pkg.mu * e_r.y + sm * (std::cos(pkg.phi) * e_az.y - std::sin(pkg.phi) * e_th.y),
                           pkg.mu * e_r.z + sm * (std::cos(pkg.phi) * e_az.z - std::sin(pkg.phi) * e_th.z)};
            cosines.push_back(dot(kdir, n));
        }
    }
    const int nc = int(cosines.size());
    EXPECT_GT(folded, nc / 6);
    int inward = 0;
    for (double v : cosines) inward += v < -1e-9;
    EXPECT_EQ(inward, 0) << "directions into the sphere";
    std::sort(cosines.begin(), cosines.end());
    double dmax = 0.0;
    for (int i = 0; i < nc; ++i) {
        const double f = eddington_crossing_cdf(std::min(1.0, std::max(0.0, cosines[i])));
        dmax = std::max({dmax, std::fabs(f - double(i) / nc), std::fabs(f - double(i + 1) / nc)});
    }
    EXPECT_LT(dmax, 1.63 / std::sqrt(double(nc)));
}

// ---------------------------------------------------------------------------------------------------
// At which frequencies the skipped walk travels and is absorbed
// ---------------------------------------------------------------------------------------------------

namespace {

constexpr int NF_ng = 8;
constexpr int Q_TEMP = 150;  // the cell's temperature: grid point 150 of 200 from 1 to 3000 K (408 K)

// The sphere's optical radius in absorption at the lowest frequency; the absorption rises as nu^0.7.
constexpr double TAU_ABS_MIN = 12.0;
// alpha_s / alpha_a per frequency: far from grey, so that what the walk does at each frequency shows.
constexpr double SCAT_RATIO[NF_ng] = {0.2, 3.0, 0.5, 2.0, 0.1, 1.5, 0.3, 1.0};

double dust_kappa(int i) { return std::pow(frequencies.nu(i) / 1e12, 0.7); }

// The thick cell of set_thick_cell with a non-grey dust: 8 frequencies from 1e12 to 1e15 Hz; species 1 with
// kappa_a ~ nu^0.7; with two species, species 2 of the same density absorbs 10 times as much as species 1
// at the odd frequencies and a tenth at the even ones. Scattering alpha_s = SCAT_RATIO alpha_a. The cell is
// at db_temp(Q_TEMP), a point of the temperature grid, in every population.
void set_nongrey_cell(int nspec) {
    reset_model_state();
    irsi.nr = 1;
    ifrequencies.freq_nr = NF_ng;
    for (int i = 1; i <= NF_ng; ++i) {
        frequencies.nu(i) = 1e12 * std::pow(10.0, 3.0 * (i - 1) / (NF_ng - 1));
        dustopac.dust_freq_wgt(i) = 0.3 * frequencies.nu(i);
    }
    idust.dust_nr_species = nspec;
    const double rho = 1e-16;
    const double scale = TAU_ABS_MIN / (0.999 * D_WALL) / rho;
    for (int s = 1; s <= nspec; ++s) {
        idust.dust_nr_size(s) = 1;
        dustdenstemp.dustdens(1, s, IT, IR) = rho;
        for (int i = 1; i <= NF_ng; ++i)
            mcarrays.kappa_a(i, 1, s) = scale * dust_kappa(i) * (s == 1 ? 1.0 : (i % 2 == 1 ? 10.0 : 0.1));
    }
    for (int i = 1; i <= NF_ng; ++i) {
        double aa = 0.0;
        for (int s = 1; s <= nspec; ++s) aa += rho * mcarrays.kappa_a(i, 1, s);
        mcarrays.alpha_a(i, IT, IR) = aa;
        mcarrays.alpha_s(i, IT, IR) = SCAT_RATIO[i - 1] * aa;
        for (int s = 1; s <= nspec; ++s) mcarrays.kappa_s(i, 1, s) = SCAT_RATIO[i - 1] * mcarrays.kappa_a(i, 1, s);
    }
    mcarrays.mc_ri(1) = 1e15;
    mcarrays.mc_ri(2) = 3e15;
    mcarrays.mc_thetai(1) = 0.0;
    mcarrays.mc_thetai(2) = 0.6;
    mcarrays.mc_thetai(3) = kPiHalf;
    mcarrays.cellvol(IT, IR) = 1e46;
    refresh_alpha_cell(1, 2);
    make_temperature_grid(200, 1.0, 3000.0);
    make_emiss_dbase();
    mrw_clear_cache();
    for (int s = 1; s <= nspec; ++s) driver_arrays.tdust(1, s, IT, IR) = mcdatabase.db_temp(Q_TEMP);
}

// dB_nu/dT at the cell's temperature, with the constants of the emission tables' Planck function (2h/c^2
// = 1.47455e-47, h/k = 4.7989e-11, cgs): (2h nu^3/c^2) x e^x / ((e^x - 1)^2 T), x = h nu / k T.
double planck_slope(int i) {
    const double t = mcdatabase.db_temp(Q_TEMP), nu = frequencies.nu(i);
    const double x = 4.7989e-11 * nu / t;
    const double em1 = std::expm1(x);
    return 1.47455e-47 * nu * nu * nu * x * (em1 + 1.0) / (em1 * em1 * t);
}

// The emission of the cell per frequency bin, sum_s rho_s kappa_a(s) dB_nu/dT w: immediate re-emission
// sends a package off at nu in proportion to it (the change of the emission with the temperature).
std::vector<double> reemission_weights() {
    std::vector<double> j(NF_ng);
    for (int i = 1; i <= NF_ng; ++i) {
        double e = 0.0;
        for (int s = 1; s <= idust.dust_nr_species; ++s)
            e += dustdenstemp.dustdens(1, s, IT, IR) * mcarrays.kappa_a(i, 1, s) * planck_slope(i);
        j[i - 1] = e * dustopac.dust_freq_wgt(i);
    }
    return j;
}

}  // namespace

// Along the walk a step replaces, the package is re-emitted at nu in proportion to j(nu) w(nu) (j the cell's
// rho kappa_a dB_nu/dT) and then travels 1 / alpha_a(nu) on average before its next absorption, so the share
// of its path at nu is f(nu) ~ j(nu) w(nu) / alpha_a(nu). The scattering source that the step tallies,
// enphot s f(nu) alpha_s(nu) / (V w(nu)), shows f frequency by frequency; its ratio to the absorbed energy is
// the number of scatterings per absorption, sum over nu of (j w / sum j w) alpha_s / alpha_a. A dust whose
// absorption and albedo change with frequency tells f apart from j w (no 1 / alpha_a), and from the Planck
// function B_nu in the place of its slope.
TEST(MrwStep, TalliesThePathSpectrumOfTheThermalWalk) {
    set_nongrey_cell(1);
    const std::vector<double> j = reemission_weights();
    double jsum = 0.0, fsum = 0.0, scat_per_abs = 0.0;
    std::vector<double> f(NF_ng);
    for (int i = 1; i <= NF_ng; ++i) {
        f[i - 1] = j[i - 1] / mcarrays.alpha_a(i, IT, IR);
        fsum += f[i - 1];
        jsum += j[i - 1];
    }
    for (int i = 1; i <= NF_ng; ++i) scat_per_abs += j[i - 1] / jsum * SCAT_RATIO[i - 1];
    int seed = -1234;
    for (int k = 0; k < 5; ++k) {
        mcarrays.enerabs(1, 1, IT, IR) = 0.0;
        mcarrays.enerlast(1, 1, IT, IR) = 0.0;
        driver_arrays.tdust(1, 1, IT, IR) = mcdatabase.db_temp(Q_TEMP);
        driver_arrays.scatsrc.fill(0.0);
        PhotonState pkg{R_START, THETA_START, 0.3, 1.0};
        int inucur = 4;
        ASSERT_TRUE(modified_random_walk_step(IR, IT, 2, pkg, inucur, driver_arrays.tdust, driver_arrays.scatsrc, 1.0,
                                              2, 0, 0.01, seed));
        // f(nu) as the scattering source shows it, and the scatterings per absorption.
        std::vector<double> fs(NF_ng);
        double fs_sum = 0.0, scat = 0.0;
        for (int i = 1; i <= NF_ng; ++i) {
            const double src = driver_arrays.scatsrc(i, IT, IR) * mcarrays.cellvol(IT, IR) * dustopac.dust_freq_wgt(i);
            fs[i - 1] = src / mcarrays.alpha_s(i, IT, IR);
            fs_sum += fs[i - 1];
            scat += src;
        }
        for (int i = 1; i <= NF_ng; ++i)
            EXPECT_NEAR(fs[i - 1] / fs_sum, f[i - 1] / fsum, 1e-9) << "step " << k << ", frequency " << i;
        EXPECT_NEAR(scat / mcarrays.enerabs(1, 1, IT, IR), scat_per_abs, 1e-9 * scat_per_abs) << "step " << k;
    }
}

// The step ends with an absorption at the frequency the walk was travelling at, i.e. in proportion to
// j(nu) w(nu), and the absorption event shares the package among the species by their absorption at that
// frequency: species 2 takes it with the probability sum over nu of (j w / sum j w) rho_2 kappa_2 / alpha_a.
// Species 2 absorbs 10 times as much as species 1 at every odd frequency and a tenth at the even ones, so
// an absorbed frequency one bin off changes that probability by far. The re-emission tables are replaced
// so that species 1 always re-emits in bin 1 and species 2 in the last bin: the new frequency tells which
// species took the package. The temperatures are kept (ifast = 1, an absorbed energy far above the
// step's), so every step sees the same cell. Binomial bound of 4 standard deviations, fixed seed.
TEST(MrwStep, EndsWithAnAbsorptionAtTheFrequencyOfTheWalk) {
    set_nongrey_cell(2);
    for (int itemp = 1; itemp <= imcdatabase.ntemp; ++itemp)
        for (int k = 1; k <= NF_ng + 1; ++k) {
            mcdatabase.db_cumul(k, itemp, 1, 1) = k >= 2 ? 1.0 : 0.0;
            mcdatabase.db_cumul(k, itemp, 1, 2) = k >= NF_ng + 1 ? 1.0 : 0.0;
        }
    const std::vector<double> j = reemission_weights();
    double jsum = 0.0, p2 = 0.0;
    for (double v : j) jsum += v;
    for (int i = 1; i <= NF_ng; ++i)
        p2 += j[i - 1] / jsum * dustdenstemp.dustdens(1, 2, IT, IR) * mcarrays.kappa_a(i, 1, 2) / mcarrays.alpha_a(i, IT, IR);
    const int n = 6000;
    int n2 = 0;
    int seed = -8080;
    for (int k = 0; k < n; ++k) {
        for (int s = 1; s <= 2; ++s) {
            mcarrays.enerabs(1, s, IT, IR) = mcarrays.enerlast(1, s, IT, IR) = 1e30;
            driver_arrays.tdust(1, s, IT, IR) = mcdatabase.db_temp(Q_TEMP);
        }
        PhotonState pkg{R_START, THETA_START, 0.3, 1.0};
        int inucur = 4;
        ASSERT_TRUE(modified_random_walk_step(IR, IT, 2, pkg, inucur, driver_arrays.tdust, driver_arrays.scatsrc, 1.0,
                                              2, 1, 0.5, seed));
        ASSERT_TRUE(inucur == 1 || inucur == NF_ng) << inucur;
        n2 += inucur == NF_ng;
    }
    const double sigma = std::sqrt(p2 * (1.0 - p2) / n);
    EXPECT_NEAR(double(n2) / n, p2, 4.0 * sigma) << "expected share of species 2: " << p2;
}
