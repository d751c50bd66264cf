// Anisotropic scattering: the phase-function files (dust/phase.cpp), the samplers of the scattering angle
// and the rotation of the direction (montecarlo/scatter.cpp), and whole Monte Carlo runs with iscat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "core/stop.h"
#include "dust/dust.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "tests/testutil.h"

namespace kivor {
namespace {

using test::ScratchDir;
using test::write_file;

// Kolmogorov-Smirnov statistic of the sample against the distribution function cdf.
template <class Cdf>
double ks_statistic(std::vector<double> x, Cdf cdf) {
    std::sort(x.begin(), x.end());
    const double n = double(x.size());
    double d = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double f = cdf(x[i]);
        d = std::max({d, std::fabs(f - double(i) / n), std::fabs(double(i + 1) / n - f)});
    }
    return d;
}

// The KS bound at a false-alarm probability of about 1e-4 (1.95 / sqrt(n) for 1e-3; 2.15 for 1e-4).
double ks_bound(std::size_t n) { return 2.15 / std::sqrt(double(n)); }

// Henyey-Greenstein distribution of mu = cos(theta): P(cos theta <= mu).
double hg_cdf(double g, double mu) {
    if (g == 0.0) return 0.5 * (mu + 1.0);
    return (1.0 - g * g) / (2.0 * g) * (1.0 / std::sqrt(1.0 + g * g - 2.0 * g * mu) - 1.0 / (1.0 + g));
}

double hg_phase(double g, double mu) { return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * mu, 1.5); }

TEST(PhaseSampling, HenyeyGreensteinAgainstItsDistribution) {
    int seed = -int(test::test_seed(4711));
    const int n = 40000;
    for (double g : {0.0, 0.3, 0.9, -0.5, 0.99, 1e-7}) {
        std::vector<double> mu(n);
        for (double& m : mu) m = henyeygreenstein(g, ran2(seed));
        const double d = ks_statistic(mu, [g](double m) { return hg_cdf(g, m); });
        EXPECT_LT(d, ks_bound(mu.size())) << "g = " << g;
        double mean = 0.0;
        for (double m : mu) mean += m;
        mean /= n;
        // <cos theta> = g, within 5 standard deviations of the mean of n samples (variance <= 1).
        EXPECT_NEAR(mean, g, 5.0 / std::sqrt(double(n))) << "g = " << g;
    }
    // The ends of the distribution for every g, and the limit g -> 0 without lost digits.
    for (double g : {0.0, 1e-12, 0.5, -0.9, 0.999}) {
        EXPECT_EQ(henyeygreenstein(g, 1.0), 1.0) << g;
        EXPECT_EQ(henyeygreenstein(g, 0.0), -1.0) << g;
        // Near the forward end the sampler keeps its digits: 1 - cos theta = (1 - u) / p(1) to first order,
        // with the density p(1) = (1 + g) / (2 (1 - g)^2) of cos theta there.
        const double w = 1e-10;
        const double expect = 1.0 - 2.0 * w * (1.0 - g) * (1.0 - g) / (1.0 + g);
        EXPECT_NEAR(henyeygreenstein(g, 1.0 - w), expect, 1e-4 * (1.0 - expect) + 2.3e-16) << g;
    }
    for (double u : {1e-6, 0.25, 0.5, 0.9}) {
        EXPECT_NEAR(henyeygreenstein(0.0, u), 2.0 * u - 1.0, 2.3e-16);
        // d mu / d g = (v^2 + 3) / 2 <= 2 at g = 0: a g of 1e-10 moves mu by 2e-10 at most.
        EXPECT_NEAR(henyeygreenstein(1e-10, u), 2.0 * u - 1.0, 1e-9) << u;
    }
}

// A table of one species on the given angle grid with Z11(mu) = f(mu) at every frequency, the other
// matrix elements plausible numbers; read through the file reader.
template <class F>
void write_table_file(const std::string& name, int nfreq, const std::vector<double>& angles, F f) {
    std::string s = "2\n" + std::to_string(nfreq) + "\n" + std::to_string(angles.size()) + "\n";
    char buf[256];
    for (double a : angles) {
        std::snprintf(buf, sizeof buf, "%.17g\n", a);
        s += buf;
    }
    for (int inu = 1; inu <= nfreq; ++inu)
        for (double a : angles) {
            const double mu = std::cos(a * kPi / 180.0);
            const double z = f(mu);
            std::snprintf(buf, sizeof buf, "%.17g %.17g %.17g %.17g %.17g %.17g\n", z, -0.1 * z, z, 0.9 * z, 0.05 * z,
                          0.9 * z);
            s += buf;
        }
    write_file(name, s);
}

class PhaseFiles : public ::testing::Test {
protected:
    void SetUp() override {
        reset_model_state();
        ifrequencies.freq_nr = 3;
        for (int i = 1; i <= 3; ++i) frequencies.nu(i) = 1e13 * i;
        idust.dust_nr_species = 1;
        idust.dust_nr_size(1) = 1;
        idust.dust_nr_trange(1) = 1;
        idust.dust_file_index(1) = 7;
        for (int i = 1; i <= 3; ++i) dustopac.dust_kappa_scat(i, 1, 1, 1) = 5.0;
    }
    ScratchDir dir;
};

std::vector<double> fine_forward_grid() {
    std::vector<double> a;
    for (int k = 0; k < 10; ++k) a.push_back(0.1 * k);      // 0 .. 0.9 degrees in steps of 0.1
    for (int k = 1; k <= 180; ++k) a.push_back(double(k));  // 1 .. 180 degrees
    return a;
}

TEST_F(PhaseFiles, TabulatedSamplerFollowsTheTable) {
    int seed = -int(test::test_seed(2027));
    const int n = 40000;
    std::vector<double> coarse;
    for (int k = 0; k <= 90; ++k) coarse.push_back(2.0 * k);
    struct Case {
        const char* what;
        std::vector<double> angles;
        double (*z11)(double);
        double (*cdf)(double);  // P(cos theta <= mu) of the continuous phase function
        double g;
    };
    const Case cases[] = {
        {"Rayleigh-like 1 + cos^2, every 2 degrees", coarse, [](double mu) { return 1.0 + mu * mu; },
         [](double mu) { return (mu + 1.0 + (mu * mu * mu + 1.0) / 3.0) / (8.0 / 3.0); }, 0.0},
        {"forward peak (Henyey-Greenstein g = 0.9), 0.1 degrees near 0", fine_forward_grid(),
         [](double mu) { return hg_phase(0.9, mu); }, [](double mu) { return hg_cdf(0.9, mu); }, 0.9},
    };
    for (const Case& c : cases) {
        write_table_file("dustphase_7.inp", 3, c.angles, c.z11);
        read_dustphase_file(1, "dustphase_7.inp", 2);
        ASSERT_EQ(dustphase.phase_form(1), 2);
        // g from the table: exact integrals of the interpolation, close to the function's own.
        EXPECT_NEAR(dustphase.phase_g(2, 1), c.g, 2e-3) << c.what;
        EXPECT_EQ(dustphase.phase_cum(1, 2, 1), 0.0);
        EXPECT_EQ(dustphase.phase_cum(int(c.angles.size()), 2, 1), 1.0);
        std::vector<double> mu(n);
        for (double& m : mu) {
            m = sample_table_cos(1, 2, ran2(seed));
            ASSERT_TRUE(m >= -1.0 && m <= 1.0);
        }
        EXPECT_LT(ks_statistic(mu, c.cdf), ks_bound(mu.size())) << c.what;
    }
    // Z11 linear in cos(theta) across one interval is sampled exactly, also where it vanishes at one end:
    // 1 + mu gives the share u of the scatterings at angles below theta for mu = 2 sqrt(1 - u) - 1, and 1 - mu
    // for mu = 1 - 2 sqrt(u).
    for (int sign : {1, -1}) {
        write_table_file("dustphase_7.inp", 3, {0.0, 180.0}, [sign](double mu) { return 1.0 + sign * mu; });
        read_dustphase_file(1, "dustphase_7.inp", 2);
        for (double u : {1e-9, 0.01, 0.3, 0.5, 0.77, 1.0 - 1e-9}) {
            const double expect = sign > 0 ? 2.0 * std::sqrt(1.0 - u) - 1.0 : 1.0 - 2.0 * std::sqrt(u);
            EXPECT_NEAR(sample_table_cos(1, 1, u), expect, 1e-14) << "Z11 = 1 + " << sign << " mu, u = " << u;
        }
    }
    write_table_file("dustphase_7.inp", 3, fine_forward_grid(), [](double mu) { return hg_phase(0.9, mu); });
    read_dustphase_file(1, "dustphase_7.inp", 2);
    // The table's own distribution exactly at the grid angles: u = phase_cum(k) gives cos of angle k.
    for (int k : {1, 5, 11, 60, 190}) {
        const double u = dustphase.phase_cum(k, 2, 1);
        EXPECT_NEAR(sample_table_cos(1, 2, u), dustphase.phase_mu(k, 1), 1e-12) << k;
    }
}

// The direction as a Cartesian vector of the local frame (e_r and two unit vectors across it).
struct Vec {
    double x, y, z;
};
Vec cartesian(double mu, double phi) {
    const double s = std::sqrt(std::fmax(0.0, 1.0 - mu * mu));
    return {mu, s * std::cos(phi), s * std::sin(phi)};
}
double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

TEST(PhaseRotation, TurnsByTheScatteringAngleAlsoAlongTheAxis) {
    int seed = -int(test::test_seed(99));
    const double mus[] = {1.0, -1.0, 1.0 - 1e-15, -1.0 + 1e-13, 1.0 - 1e-9, 0.0, 0.3, -0.8};
    for (double mu0 : mus) {
        for (int k = 0; k < 2000; ++k) {
            const double phi0 = 2.0 * kPi * ran2(seed);
            const double cos_t = 2.0 * ran2(seed) - 1.0;
            const double psi = 2.0 * kPi * ran2(seed);
            double mu = mu0, phi = phi0;
            rotate(mu, phi, cos_t, psi);
            ASSERT_TRUE(mu >= -1.0 && mu <= 1.0) << mu0;
            ASSERT_TRUE(phi >= 0.0 && phi < 2.0 * kPi) << mu0;
            const Vec d0 = cartesian(mu0, phi0), d1 = cartesian(mu, phi);
            EXPECT_NEAR(dot(d1, d1), 1.0, 1e-12);
            EXPECT_NEAR(dot(d0, d1), cos_t, 1e-7) << "mu0 = " << mu0 << ", cos_t = " << cos_t;
        }
    }
    // Along the radial vector the new direction's cosine is the scattering angle's and its azimuth turns
    // by psi: the azimuth is uniform when psi is.
    for (double psi : {0.1, 1.0, 3.0, 5.5}) {
        double mu = 1.0, phi = 0.7;
        rotate(mu, phi, 0.25, psi);
        EXPECT_NEAR(mu, 0.25, 1e-15);
        EXPECT_NEAR(phi, std::fmod(0.7 + psi, 2.0 * kPi), 1e-12);
    }
    // The azimuth about the old direction: psi and psi + pi give directions mirrored about the old one.
    double mu_a = 0.4, phi_a = 2.0, mu_b = 0.4, phi_b = 2.0;
    rotate(mu_a, phi_a, 0.6, 0.9);
    rotate(mu_b, phi_b, 0.6, 0.9 + kPi);
    const Vec a = cartesian(mu_a, phi_a), b = cartesian(mu_b, phi_b), d0 = cartesian(0.4, 2.0);
    EXPECT_NEAR(a.x + b.x, 2.0 * 0.6 * d0.x, 1e-12);
    EXPECT_NEAR(a.y + b.y, 2.0 * 0.6 * d0.y, 1e-12);
    EXPECT_NEAR(a.z + b.z, 2.0 * 0.6 * d0.z, 1e-12);
}

TEST_F(PhaseFiles, ReadsBothFormsAndRefusesBadFiles) {
    // Form 1: g per frequency as given.
    write_file("dustphase_7.inp", "1\n3\n0.5\n-0.25  ; a comment\n0\n");
    read_dustphase_file(1, "dustphase_7.inp", 1);
    EXPECT_EQ(dustphase.phase_form(1), 1);
    EXPECT_EQ(dustphase.phase_g(1, 1), 0.5);
    EXPECT_EQ(dustphase.phase_g(2, 1), -0.25);
    // A form 2 file serves iscat = 1 too: its g.
    write_table_file("dustphase_7.inp", 3, {0.0, 90.0, 180.0}, [](double mu) { return 1.0 + mu; });
    read_dustphase_file(1, "dustphase_7.inp", 1);
    EXPECT_NEAR(dustphase.phase_g(3, 1), 1.0 / 3.0, 1e-15);  // <mu> of 1 + mu, exact for a linear Z11
    EXPECT_DOUBLE_EQ(dustphase.phase_z(5, 2, 3, 1), 0.05);   // Z34 of angle 90 degrees at the third frequency

    const std::string z = "1 0 1 1 0 1\n";
    struct Case {
        const char* what;
        std::string text;
        int iscat;
        const char* message;
    };
    const Case cases[] = {
        {"unknown form", "3\n3\n", 1, "the form is 3"},
        {"form 1 for iscat = 2", "1\n3\n0\n0\n0\n", 2, "iscat = 2 needs the tabulated scattering matrix"},
        {"another frequency grid", "1\n4\n0\n0\n0\n0\n", 1, "the number of frequencies 4 is not that of"},
        {"g = 1", "1\n3\n0\n1\n0\n", 1, "g = 1 of frequency 2 is not between -1 and 1"},
        {"g = -1.5", "1\n3\n-1.5\n0\n0\n", 1, "g = -1.5 of frequency 1"},
        {"g not a number", "1\n3\n0\nnan\n0\n", 1, "expected a finite number"},
        {"one angle", "2\n3\n1\n0\n", 2, "the number of angles 1 is not in 2 .. "},
        {"beyond the capacity", "2\n3\n" + std::to_string(DUST_PHASE_ANGLES_MAX + 1) + "\n", 2,
         "(DUST_PHASE_ANGLES_MAX)"},
        {"first angle not 0", "2\n3\n2\n1\n180\n", 2, "the angle 1 (number 1) breaks the grid"},
        {"last angle not 180", "2\n3\n2\n0\n179\n", 2, "the angle 179 (number 2) breaks the grid"},
        {"angles not rising", "2\n3\n4\n0\n90\n90\n180\n", 2, "the angle 90 (number 3) breaks the grid"},
        {"negative Z11", "2\n3\n2\n0\n180\n" + z + z + z + "-1 0 1 1 0 1\n", 2, "Z11 = -1 is negative"},
        {"Z11 zero where the species scatters", "2\n3\n2\n0\n180\n" + z + z + "0 0 0 0 0 0\n0 0 0 0 0 0\n", 2,
         "Z11 is 0 at every angle of frequency 2"},
        {"file ends early", "2\n3\n2\n0\n180\n" + z + z + z, 2, "the file ends before all values were read"},
    };
    for (const Case& c : cases) {
        write_file("dustphase_7.inp", c.text);
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(read_dustphase_file(1, "dustphase_7.inp", c.iscat), 13);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ERROR while reading file dustphase_7.inp"), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
    }
}

TEST_F(PhaseFiles, MissingFilesAndIscatZero) {
    // iscat = 0 reads nothing, even a broken file.
    write_file("dustphase_7.inp", "9\n");
    read_dust_phase(0);
    EXPECT_EQ(dustphase.iscat, 0);
    EXPECT_EQ(dustphase.phase_form(1), 0);
    std::filesystem::remove("dustphase_7.inp");
    // A scattering species without its file stops, naming the file.
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_dust_phase(1), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "ERROR: iscat = 1 in kivor.inp, but there is no file dustphase_7.inp"),
              std::string::npos);
    // A species that never scatters needs none.
    for (int i = 1; i <= 3; ++i) dustopac.dust_kappa_scat(i, 1, 1, 1) = 0.0;
    read_dust_phase(2);
    EXPECT_EQ(dustphase.iscat, 2);
    EXPECT_EQ(dustphase.phase_form(1), 0);
}

// A spherical shell of 1..5 AU (nr = 4 columns, 3 theta rows) around a point star, 20 frequencies from
// 1e12 to 1e16 Hz, grey species of absorption opacity 1 cm^2/g and scattering opacity 99 cm^2/g (albedo
// 0.99), radial optical depth tau at every frequency.
void make_scattering_shell(int nspec, double tau) {
    reset_model_state();
    const double au = 1.496e13;
    const int nr = 4, nth2 = 3, nfreq = 20;
    irsi.nr = nr;
    irsi.ntheta = 2 * nth2;
    for (int i = 1; i <= nr + 1; ++i) rsi.ri(i) = au * i;
    for (int i = 1; i <= nth2 + 1; ++i) rsi.thetai(i) = (i - 1) * 0.5 * kPi / nth2;
    ifrequencies.freq_nr = nfreq;
    for (int i = 1; i <= nfreq; ++i) frequencies.nu(i) = 1e12 * std::pow(1e4, (i - 1) / double(nfreq - 1));
    make_dust_freq_weights();
    idust.dust_freqwgt_ready = 1;
    idust.dust_nr_species = nspec;
    const double rho = tau / (100.0 * 4.0 * au) / nspec;
    for (int s = 1; s <= nspec; ++s) {
        idust.dust_nr_size(s) = 1;
        idust.dust_nr_trange(s) = 1;
        idust.dust_file_index(s) = s;
        dustopac.dust_trange_tmax(1, s) = 1e33;
        for (int i = 1; i <= nfreq; ++i) {
            dustopac.dust_kappa_abs(i, 1, 1, s) = 1.0;
            dustopac.dust_kappa_scat(i, 1, 1, s) = 99.0;
        }
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) dustdenstemp.dustdens(1, s, it, ir) = rho;
    }
    idustopac.dust_opac_loaded = 1;
    radbound.R_star = 7e10;
    for (int i = 1; i <= nfreq; ++i) radbound.S_star(i) = bplanck3(5800.0, frequencies.nu(i));
    starsurf.istarsurf = 0;
    tempmode.itempdecoup = 1;
}

// Henyey-Greenstein of g at every frequency for every species (as a form 1 file gives it).
void set_hg(double g) {
    dustphase.iscat = 1;
    for (int s = 1; s <= idust.dust_nr_species; ++s) {
        dustphase.phase_form(s) = 1;
        for (int i = 1; i <= ifrequencies.freq_nr; ++i) dustphase.phase_g(i, s) = g;
    }
}

// The results of a run (some 14 MB: kept on the heap).
struct RunResult {
    TdustArray tdust;
    CellFreqArray scatsrc;
    SpectrumArray spectrum;
    long long escaped;
    double absorbed;  // sum of enerabs over the cells [erg/s]
};

void run_shell(int nphot, int iseed, RunResult& r) {
    int nph = nphot, imethod = 2;
    testing::internal::CaptureStdout();
    do_monte_carlo(nph, driver_arrays.spectrum, driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant,
                   imethod, 0, 0.01, iseed, 10000000, 0, 300, 0.009999999776482582, 100000.0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(photcount.nskip, 0);
    r.tdust = driver_arrays.tdust;
    r.scatsrc = driver_arrays.scatsrc;
    r.spectrum = driver_arrays.spectrum;
    r.escaped = 0;
    for (int inu = 1; inu <= ifrequencies.freq_nr; ++inu)
        for (int it = 1; it <= 3; ++it) r.escaped += mcescape.escount(inu, it);
    r.absorbed = 0.0;
    for (int ir = 1; ir <= irsi.nr; ++ir)
        for (int it = 1; it <= 3; ++it)
            for (int s = 1; s <= idust.dust_nr_species; ++s) r.absorbed += mcarrays.enerabs(1, s, it, ir);
}

// The rotation can return directions along the radial vector (a radial package scattered straight on or
// straight back), which isotropic draws never give: the walker carries them like any other, straight
// back inward through the central hole and out on the far side (a direction exactly toward the centre,
// a ray with no impact parameter, through the centre point itself).
TEST(PhaseMonteCarlo, RadialDirectionsAreWalked) {
    make_scattering_shell(1, 1e-3);
    int nr = 0, nth2 = 0, imirt = 0;
    prep_monte_carlo(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, nr, nth2, imirt);
    photcount.iphot = 1;
    for (double cos_t : {1.0, -1.0})
        for (double theta : {1e-9, 0.3, 1.2, 1.5707963267948966 - 1e-9})
            for (double phi : {0.0, 1.0, 4.0}) {
                double mu = 1.0, ph = phi;
                rotate(mu, ph, cos_t, 0.5);
                EXPECT_EQ(mu, cos_t);
                PhotonState pkg{2.5 * 1.496e13, theta, mu, ph};
                walk_cells_twodee(1, pkg, nr, nth2, imirt, 50.0, driver_arrays.scatsrc, driver_arrays.miquant, 1.0, 0,
                                  0);
                EXPECT_EQ(pkg.r, 1e30) << "cos_t " << cos_t << " theta " << theta << " phi " << phi;
                // Radially out, on the same side or (folded by the mirror symmetry) on the far side.
                EXPECT_NEAR(pkg.theta, theta, 1e-6) << "cos_t " << cos_t << " theta " << theta;
            }
}

// Nearly conservative scattering (albedo 0.99; absorption opacities must be positive) in a shell of
// optical depth 5: every package escapes with any phase function, and the absorbed energy falls with
// forward scattering (packages leave after fewer interactions) and rises with backward scattering.
TEST(PhaseMonteCarlo, EveryPackageEscapesWithAnyPhaseFunction) {
    ScratchDir dir;
    const int nphot = 3000;
    struct Case {
        const char* what;
        int iscat;
        double g;
    };
    const Case cases[] = {{"isotropic", 0, 0.0},
                          {"Henyey-Greenstein g = 0.9", 1, 0.9},
                          {"Henyey-Greenstein g = -0.5", 1, -0.5},
                          {"tabulated forward peak", 2, 0.9}};
    double absorbed[4] = {};
    int k = 0;
    for (const Case& c : cases) {
        make_scattering_shell(1, 5.0);
        if (c.iscat == 1) set_hg(c.g);
        if (c.iscat == 2) {
            write_table_file("dustphase_1.inp", ifrequencies.freq_nr, fine_forward_grid(),
                             [](double mu) { return hg_phase(0.9, mu); });
            read_dust_phase(2);
        }
        auto r = std::make_unique<RunResult>();
        run_shell(nphot, -4242, *r);
        EXPECT_EQ(r->escaped, nphot) << c.what;
        absorbed[k++] = r->absorbed;
    }
    std::printf("absorbed energy relative to isotropic: g = 0.9 %g, g = -0.5 %g, tabulated g = 0.9 %g\n",
                absorbed[1] / absorbed[0], absorbed[2] / absorbed[0], absorbed[3] / absorbed[0]);
    EXPECT_LT(absorbed[1], 0.7 * absorbed[0]);
    EXPECT_GT(absorbed[2], 1.1 * absorbed[0]);
    // The table of HG g = 0.9 and the analytic HG g = 0.9 are the same physics: within the noise
    // (a few per cent at 3000 packages).
    EXPECT_NEAR(absorbed[3] / absorbed[1], 1.0, 0.08);
}

// g = 0 is isotropic scattering: with one species the run is that of iscat = 0 exactly (same numbers
// drawn); with two species the choice of the scattering species draws one more number per event, and the
// temperatures agree with the isotropic ones within the noise, measured as the difference of two
// isotropic runs of other seeds.
TEST(PhaseMonteCarlo, GZeroIsIsotropicScattering) {
    ScratchDir dir;
    auto iso_p = std::make_unique<RunResult>(), hg0_p = std::make_unique<RunResult>();
    RunResult &iso = *iso_p, &hg0 = *hg0_p;
    make_scattering_shell(1, 5.0);
    run_shell(1000, -777, iso);
    make_scattering_shell(1, 5.0);
    set_hg(0.0);
    run_shell(1000, -777, hg0);
    EXPECT_EQ(std::memcmp(&iso.tdust, &hg0.tdust, sizeof iso.tdust), 0);
    EXPECT_EQ(std::memcmp(&iso.scatsrc, &hg0.scatsrc, sizeof iso.scatsrc), 0);
    EXPECT_EQ(std::memcmp(&iso.spectrum, &hg0.spectrum, sizeof iso.spectrum), 0);

    auto a_p = std::make_unique<RunResult>(), b_p = std::make_unique<RunResult>(),
         two_p = std::make_unique<RunResult>();
    RunResult &a = *a_p, &b = *b_p, &two = *two_p;
    make_scattering_shell(2, 5.0);
    run_shell(4000, -101, a);
    make_scattering_shell(2, 5.0);
    run_shell(4000, -202, b);
    make_scattering_shell(2, 5.0);
    set_hg(0.0);
    run_shell(4000, -101, two);
    double noise = 0.0, diff = 0.0;
    int n = 0;
    for (int ir = 1; ir <= 4; ++ir)
        for (int it = 1; it <= 3; ++it)
            for (int s = 1; s <= 2; ++s) {
                const double t0 = a.tdust(1, s, it, ir);
                ASSERT_GT(t0, 0.0);
                noise += std::pow((b.tdust(1, s, it, ir) - t0) / t0, 2);
                diff += std::pow((two.tdust(1, s, it, ir) - t0) / t0, 2);
                ++n;
            }
    noise = std::sqrt(noise / n);
    diff = std::sqrt(diff / n);
    std::printf("rms relative temperature difference: g = 0 vs isotropic %g, two isotropic seeds %g\n", diff, noise);
    EXPECT_GT(diff, 0.0);  // other numbers drawn: not the same run
    EXPECT_LT(diff, 3.0 * noise);
}

}  // namespace
}  // namespace kivor
