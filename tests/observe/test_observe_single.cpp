// The single scattering of the star's light in the ray tracer against the line-of-sight integral of
// alpha_s F*(r) p(Theta) by quadrature, for the isotropic, Henyey-Greenstein and tabulated phase functions;
// the polarisation of Rayleigh grains at 90 degrees and its direction in the IAU convention.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "dust/dust.h"
#include "model/input.h"
#include "observe/observe.h"
#include "tests/testutil.h"

namespace kivor::observe {
namespace {

using test::ScratchDir;
using test::write_file;

constexpr double kAu = 1.495978707e13;

// A model of one dust species (two with a positive rho2_ratio) in the current directory: nr x nth2 cells
// between r_in and r_out, the density rho(it, ir) (the second species rho2_ratio times it, with its own
// scattering opacity and phase-function file), cold dust (no thermal emission at the frequencies used), no
// isotropic scattering source, and the phase-function file `phase` (none where empty).
struct SingleSetup {
    int nr = 10;
    int nth2 = 8;
    double r_in = 10.0 * kAu;
    double r_out = 30.0 * kAu;
    double r_star = 7e10;
    double t_star = 5000.0;
    double kappa_abs = 1.0;
    double kappa_scat = 2.0;
    std::vector<double> nu{3e13, 1e14, 3e14, 1e15, 3e15, 1e16};
    std::function<double(int, int)> rho = [](int, int) { return 1e-21; };
    std::string phase;
    double rho2_ratio = 0.0;
    double kappa_scat2 = 0.0;
    std::string phase2;
    double jmean = 0.0;  // the mean intensity behind kivor's isotropic scattering source (first species)
};

std::string lines(const std::vector<double>& v) {
    std::ostringstream s;
    s.precision(17);
    for (double x : v) s << x << "\n";
    return s.str();
}

void write_single_model(const SingleSetup& m) {
    std::ostringstream s;
    s.precision(17);
    s << m.nr << "\n";
    for (int i = 0; i < m.nr; ++i) s << m.r_in * std::pow(m.r_out / m.r_in, (i + 0.5) / m.nr) << "\n";
    write_file("radius.inp", s.str());
    s.str("");
    s << m.nth2 << " 1\n";
    for (int i = 0; i < m.nth2; ++i) s << (i + 0.5) * (kPi / 2) / m.nth2 << "\n";
    write_file("theta.inp", s.str());
    write_file("frequency.inp", std::to_string(m.nu.size()) + "\n" + lines(m.nu));
    const int nspec = m.rho2_ratio > 0.0 ? 2 : 1;
    write_file("dustopac.inp", nspec == 1 ? "1\n1\n----\n-1\n1\n----\n" : "1\n2\n----\n-1\n1\n----\n-1\n2\n----\n");
    for (int i = 1; i <= nspec; ++i)
        write_file("dustopac_" + std::to_string(i) + ".inp",
                   std::to_string(m.nu.size()) + " 1\n" + lines(std::vector<double>(m.nu.size(), m.kappa_abs)) +
                       lines(std::vector<double>(m.nu.size(), i == 1 ? m.kappa_scat : m.kappa_scat2)));
    s.str("");
    s << nspec << " " << m.nr << " " << m.nth2 << " 1\n";
    for (int i = 1; i <= nspec; ++i)
        for (int ir = 1; ir <= m.nr; ++ir)
            for (int it = 1; it <= m.nth2; ++it) s << m.rho(it, ir) * (i == 1 ? 1.0 : m.rho2_ratio) << "\n";
    write_file("dustdens.inp", s.str());
    write_file("starinfo.inp", "1\n" + std::to_string(m.r_star) + "\n2e33\n");
    s.str("");
    s << m.nu.size() << "\n";
    for (double nu : m.nu) s << nu << " " << bplanck3(m.t_star, nu) * m.r_star * m.r_star / 3.030841e36 << "\n";
    write_file("starspectrum.inp", s.str());
    s.str("");
    s << nspec << " " << m.nr << " " << m.nth2 << " 1\n\n";
    for (int i = 1; i <= nspec; ++i) {
        s << "1\n";
        for (int c = 0; c < m.nr * m.nth2; ++c) s << "1\n";  // 1 K: no thermal emission at these frequencies
    }
    write_file("dusttemp_final.dat", s.str());
    s.str("");
    s << m.nu.size() << " " << m.nr << " " << m.nth2 << " 1\n\n";
    for (std::size_t k = 0; k < m.nu.size(); ++k)
        for (int it = 1; it <= m.nth2; ++it)
            for (int ir = 1; ir <= m.nr; ++ir) s << m.rho(it, ir) * m.kappa_scat * m.jmean << "\n";
    write_file("scatsource.dat", s.str());
    if (!m.phase.empty()) write_file("dustphase_1.inp", m.phase);
    if (!m.phase2.empty()) write_file("dustphase_2.inp", m.phase2);
}

// The observation model of the single scattering alone (the isotropic emissivity set to 0).
ObsModel load_single(const SingleSetup& setup, int iscat, SourceForm form = SourceForm::linear) {
    write_single_model(setup);
    reset_model_state();
    read_all();
    read_dust_phase(iscat);
    ObsModel m = make_obs_model(read_model_results(), setup.nu, form);
    set_isotropic_scattering(m, std::vector<double>(m.jscat.size(), 0.0));
    add_single_scattering(m, iscat);
    return m;
}

// A phase-function file of form 1 with one g at every frequency.
std::string hg_file(double g, std::size_t nf) {
    return "1\n" + std::to_string(nf) + "\n" + lines(std::vector<double>(nf, g));
}

// A phase-function file of form 2 on the given angles [deg], with Z11(mu) and Z12(mu) at every frequency.
std::string matrix_file(const std::vector<double>& angles, std::size_t nf, const std::function<double(double)>& z11,
                        const std::function<double(double)>& z12) {
    std::ostringstream s;
    s.precision(17);
    s << "2\n" << nf << "\n" << angles.size() << "\n";
    for (double a : angles) s << a << "\n";
    for (std::size_t k = 0; k < nf; ++k)
        for (double a : angles) {
            const double mu = a == 180.0 ? -1.0 : std::cos(a * kPi / 180.0);
            s << z11(mu) << " " << z12(mu) << " " << z11(mu) << " 0 0 0\n";
        }
    return s.str();
}

double hg(double g, double mu) { return (1.0 - g * g) / (4.0 * kPi * std::pow(1.0 + g * g - 2.0 * g * mu, 1.5)); }

// The single-scattered intensity along the ray by the midpoint rule over fine steps: alpha_s F*(r) p(s/r)
// with the optical depths toward the star and the observer through the model's own cells.
double quadrature(const ObsModel& m, const Ray& ray, int k, const std::function<double(double)>& phase) {
    const RayGrid& g = m.grid;
    const double r_out = g.ri.back();
    if (ray.b >= r_out) return 0.0;
    const double s_out = std::sqrt(r_out * r_out - ray.b * ray.b);
    const int n = 200000;
    const double ds = 2.0 * s_out / n;
    double sum = 0.0;
    double tau_obs = 0.0;  // from the observer inward
    for (int i = n - 1; i >= 0; --i) {
        const double s = -s_out + (i + 0.5) * ds;
        const double r = std::sqrt(ray.b * ray.b + s * s);
        const int cell = find_cell(g, r, std::fabs(ray.z0 + s * ray.dz));
        if (cell < 0) continue;
        const std::size_t c = std::size_t(cell) * std::size_t(m.nf) + std::size_t(k);
        const double ir_in = g.ri[std::size_t(cell / g.nth2)];
        const double tau_r = m.tau_star[c] + m.alpha[c] * (r - ir_in);
        const double j1 = m.alpha_scat[c] * m.star_lum[std::size_t(k)] / (r * r) * std::exp(-tau_r) * phase(s / r);
        sum += j1 * std::exp(-(tau_obs + 0.5 * m.alpha[c] * ds)) * ds;
        tau_obs += m.alpha[c] * ds;
    }
    return sum;
}

// Image points and inclinations of a disk-like model (denser toward the equator): the ray tracer's
// single-scattered intensity against the quadrature, for each phase function; the radial optical depth
// in the midplane at the highest frequency is 0.3 (the attenuation toward the star and the observer
// matters) or 45, where the cells near the midplane are 5 optical depths wide and the light comes from the
// layer of each cell that the star still reaches.
TEST(SingleScattering, SurfaceBrightnessEqualsTheLineOfSightIntegral) {
    ScratchDir dir;
    for (double rho0 : {4e-16, 6e-14}) {
        SCOPED_TRACE(rho0);
        SingleSetup setup;
        const std::size_t nf = setup.nu.size();
        std::vector<double> angles;
        for (int a = 0; a <= 180; a += 2) angles.push_back(a);
        struct Case {
            const char* what;
            int iscat;
            std::string phase;
            std::function<double(double)> p;
            double rho2_ratio = 0.0;  // a second species: its density over the first's
            std::string phase2 = "";
        };
        const Case cases[] = {
            {"isotropic", 0, "", [](double) { return 1.0 / (4.0 * kPi); }},
            {"Henyey-Greenstein g = 0.5", 1, hg_file(0.5, nf), [](double mu) { return hg(0.5, mu); }},
            // A table of HG g = 0.5 in an arbitrary unit: normalised by the program, linear in mu between angles.
            {"tabulated", 2,
             matrix_file(
                 angles, nf, [](double mu) { return 7.0 * hg(0.5, mu); },
                 [](double mu) { return -0.3 * (1.0 - mu * mu); }),
             [](double mu) { return hg(0.5, mu); }},
            // Two species, 3 times as much of the second with half the scattering opacity: their shares of
            // alpha_s are 0.4 and 0.6.
            {"two species", 1, hg_file(0.5, nf), [](double mu) { return 0.4 * hg(0.5, mu) + 0.6 * hg(-0.3, mu); }, 3.0,
             hg_file(-0.3, nf)},
        };
        const double incls[] = {0.0, 45.0, 80.0};
        const double points[][2] = {{12.0, 0.0}, {0.0, 15.0}, {-8.0, -20.0}, {25.0, 5.0}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            setup.phase = c.phase;
            // The density of all species together is the same in every case.
            const double rho1 = rho0 / (1.0 + c.rho2_ratio);
            setup.rho = [rho1](int it, int) { return rho1 * std::exp(-0.5 * (8 - it)); };
            setup.rho2_ratio = c.rho2_ratio;
            setup.kappa_scat2 = 0.5 * setup.kappa_scat;
            setup.phase2 = c.phase2;
            const ObsModel m = load_single(setup, c.iscat);
            const int k = int(nf) - 1;
            // The midplane's radial optical depth at the highest frequency (the attenuation is tested).
            const double tau_mid = m.tau_star[std::size_t(cell_index(m.grid, 8, 10)) * nf + std::size_t(k)];
            EXPECT_GT(tau_mid, 0.1);
            TraceScratch sc;
            std::vector<double> in(nf);
            for (double inc : incls)
                for (const auto& p : points) {
                    const Ray ray = ray_at(p[0] * kAu, p[1] * kAu, inc * kPi / 180.0);
                    trace_ray(m, ray, false, false, in.data(), sc);
                    const double want = quadrature(m, ray, k, c.p);
                    EXPECT_GT(want, 0.0);
                    EXPECT_NEAR(in[std::size_t(k)], want, 2e-3 * want)
                        << "incl " << inc << " at " << p[0] << ", " << p[1];
                }
        }
    }
}

// g = 0 is the isotropic phase function: Henyey-Greenstein with g = 0 gives the intensity of iscat 0, and
// either the single-scattering integral of a thin shell, alpha_s F* / (4 pi) along the line of sight (to
// the integration's accuracy: the two sub-divide the pieces differently).
TEST(SingleScattering, ZeroAsymmetryIsIsotropic) {
    ScratchDir dir;
    SingleSetup setup;
    setup.rho = [](int, int) { return 1e-24; };  // optical depth 1e-5: no attenuation to speak of
    const std::size_t nf = setup.nu.size();
    const ObsModel iso = load_single(setup, 0);
    setup.phase = hg_file(0.0, nf);
    const ObsModel hg0 = load_single(setup, 1);
    TraceScratch sc;
    std::vector<double> a(nf), b(nf);
    for (double u : {5.0, 15.0, 29.0}) {
        const Ray ray = ray_at(u * kAu, 3.0 * kAu, 0.7);
        trace_ray(iso, ray, false, false, a.data(), sc);
        trace_ray(hg0, ray, false, false, b.data(), sc);
        // The thin shell's integral: alpha_s star_lum / (4 pi) int ds / r^2 over the shell's chords, with
        // int ds / (b^2 + s^2) = (atan(s2 / b) - atan(s1 / b)) / b.
        const double bb = ray.b;
        auto chord = [&](double r) { return r > bb ? std::atan(std::sqrt(r * r - bb * bb) / bb) : 0.0; };
        const double path = 2.0 * (chord(iso.grid.ri.back()) - chord(iso.grid.ri.front())) / bb;
        for (std::size_t k = 0; k < nf; ++k) {
            EXPECT_NEAR(b[k], a[k], 1e-6 * a[k]);  // the same integral, sub-divided for either phase function
            const double want = iso.alpha_scat[k] * iso.star_lum[k] / (4.0 * kPi) * path;
            EXPECT_NEAR(a[k], want, 1e-5 * want) << "u " << u << " k " << k;
        }
    }
}

// The phase functions at the observed frequencies, on and between the model's: normalised to 1 over all
// directions and with the mean cosine g interpolated linearly in log nu (for a table written in another
// unit at every frequency, normalised by the program); White's polarisation for Henyey-Greenstein.
TEST(SingleScattering, PhaseFunctionsAreNormalisedAndInterpolatedInLogNu) {
    ScratchDir dir;
    SingleSetup setup;
    const std::size_t nf = setup.nu.size();
    // g rises from 0.1 to 0.6 over the frequencies; the table is Henyey-Greenstein's, scaled by 10^k.
    std::vector<double> g(nf);
    for (std::size_t k = 0; k < nf; ++k) g[k] = 0.1 + 0.1 * double(k);
    std::vector<double> angles;
    for (int a = 0; a <= 10; ++a) angles.push_back(0.1 * a);
    for (int a = 2; a <= 180; ++a) angles.push_back(a);
    std::ostringstream table;
    table.precision(17);
    table << "2\n" << nf << "\n" << angles.size() << "\n";
    for (double a : angles) table << a << "\n";
    for (std::size_t k = 0; k < nf; ++k)
        for (double a : angles) {
            const double mu = a == 180.0 ? -1.0 : std::cos(a * kPi / 180.0);
            table << std::pow(10.0, double(k)) * hg(g[k], mu) << " 0 0 0 0 0\n";
        }
    // Observed: every model frequency and the geometric midpoints between neighbours.
    std::vector<double> nu_obs;
    std::vector<double> g_want;
    for (std::size_t k = 0; k < nf; ++k) {
        nu_obs.push_back(setup.nu[k]);
        g_want.push_back(g[k]);
        if (k + 1 < nf) {
            nu_obs.push_back(std::sqrt(setup.nu[k] * setup.nu[k + 1]));
            g_want.push_back(0.5 * (g[k] + g[k + 1]));
        }
    }
    for (int iscat : {1, 2}) {
        SCOPED_TRACE(iscat);
        setup.phase = iscat == 1 ? "1\n" + std::to_string(nf) + "\n" + lines(g) : table.str();
        write_single_model(setup);
        reset_model_state();
        read_all();
        read_dust_phase(iscat);
        ObsModel m = make_obs_model(read_model_results(), nu_obs, SourceForm::constant);
        add_single_scattering(m, iscat);
        for (std::size_t k = 0; k < nu_obs.size(); ++k) {
            // 2 pi int p dmu and 2 pi int p mu dmu by the midpoint rule in Theta.
            const int n = 200000;
            double norm = 0.0;
            double mean = 0.0;
            double pol90 = 0.0;
            for (int i = 0; i < n; ++i) {
                const double th = (i + 0.5) * kPi / n;
                double p, q;
                phase_of(m.phase, 0, int(k), std::cos(th), p, q);
                norm += 2.0 * kPi * p * std::sin(th) * kPi / n;
                mean += 2.0 * kPi * p * std::cos(th) * std::sin(th) * kPi / n;
                if (i == n / 2) pol90 = q / p;
            }
            EXPECT_NEAR(norm, 1.0, 1e-3) << "nu " << nu_obs[k];
            EXPECT_NEAR(mean, g_want[k], 3e-3) << "nu " << nu_obs[k];
            EXPECT_NEAR(pol90, iscat == 1 ? kHgPolarisationMax : 0.0, 1e-6);
        }
    }
}

// The frequencies of a ray share its sub-pieces: every frequency of a model of many gets the intensity and
// polarised intensity that a model of that frequency alone gives, on the thick disk where the frequencies'
// optical depths differ by a factor 160 and the cells near the midplane are hidden at the higher ones, with
// two species of different phase functions mixed in every cell (tabulated and Henyey-Greenstein).
TEST(SingleScattering, EachFrequencyOfAManyFrequencyModelIsThatOfItsOwnModel) {
    ScratchDir dir;
    SingleSetup setup;
    const std::size_t nf = setup.nu.size();
    // The first species' scattering opacity differs by factors of 3 between the frequencies, not in their
    // order (the pieces take them by rising alpha).
    const int power[] = {0, 3, 1, 5, 2, 4};
    setup.rho = [](int it, int) { return 6e-14 * std::exp(-0.5 * (8 - it)); };
    setup.rho2_ratio = 0.02;  // 17 % of alpha_s at the lowest frequency, 0.1 % at the highest
    setup.kappa_scat2 = 1.0;
    std::vector<double> angles;
    for (int a = 0; a <= 180; a += 2) angles.push_back(a);
    std::ostringstream opac1;
    opac1 << nf << " 1\n" << lines(std::vector<double>(nf, 0.01));
    for (std::size_t k = 0; k < nf; ++k) opac1 << 0.1 * std::pow(3.0, double(power[k])) << "\n";
    struct Case {
        const char* what;
        int iscat;
        std::string phase;
        std::string phase2;
    };
    const Case cases[] = {
        {"Henyey-Greenstein", 1, hg_file(0.6, nf), hg_file(-0.2, nf)},
        {"tabulated", 2,
         matrix_file(
             angles, nf, [](double mu) { return hg(0.5, mu); }, [](double mu) { return -0.3 * (1.0 - mu * mu); }),
         matrix_file(
             angles, nf, [](double mu) { return 1.0 + mu * mu; }, [](double mu) { return mu * mu - 1.0; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setup.phase = c.phase;
        setup.phase2 = c.phase2;
        write_single_model(setup);
        write_file("dustopac_1.inp", opac1.str());
        reset_model_state();
        read_all();
        read_dust_phase(c.iscat);
        auto model_at = [&](const std::vector<double>& nu) {
            ObsModel m = make_obs_model(read_model_results(), nu);
            set_isotropic_scattering(m, std::vector<double>(m.jscat.size(), 0.0));
            add_single_scattering(m, c.iscat);
            return m;
        };
        const ObsModel all = model_at(setup.nu);
        // The midplane's radial optical depth spans thin to opaque over the frequencies.
        const std::size_t mid = std::size_t(cell_index(all.grid, 8, 10)) * nf;
        EXPECT_LT(all.tau_star[mid], 3.0);
        EXPECT_GT(all.tau_star[mid + 3], 80.0);
        TraceScratch sc;
        std::vector<double> in(nf), pol(nf);
        for (std::size_t k = 0; k < nf; ++k) {
            const ObsModel one = model_at({setup.nu[k]});
            double in1 = 0.0;
            double pol1 = 0.0;
            for (double inc : {20.0, 60.0, 85.0})
                for (const auto& p : {std::pair{12.0, 2.0}, std::pair{-5.0, 18.0}, std::pair{22.0, -6.0}}) {
                    const Ray ray = ray_at(p.first * kAu, p.second * kAu, inc * kPi / 180.0);
                    trace_ray(all, ray, false, false, in.data(), sc, nullptr, pol.data());
                    trace_ray(one, ray, false, false, &in1, sc, nullptr, &pol1);
                    EXPECT_GT(in1, 0.0);
                    EXPECT_NEAR(in[k], in1, 2e-4 * in1) << "k " << k << " incl " << inc << " at " << p.first;
                    EXPECT_NEAR(pol[k], pol1, 2e-4 * in1) << "k " << k << " incl " << inc << " at " << p.first;
                }
        }
    }
}

// The isotropic emissivity set anew gives the model that kivor's scattering source of that emissivity
// gives, the varying source function's slopes with it: the same intensity on every ray, for both forms of
// the source function.
TEST(SingleScattering, SetIsotropicScatteringGivesTheModelOfThatSource) {
    ScratchDir dir;
    SingleSetup setup;
    setup.rho = [](int it, int ir) { return 1e-16 * (1.0 + it) / (1.0 + 0.3 * ir); };
    auto temp_model = [&](double jmean, SourceForm form) {
        setup.jmean = jmean;
        write_single_model(setup);
        reset_model_state();
        read_all();
        return make_obs_model(read_model_results(), setup.nu, form);
    };
    for (SourceForm form : {SourceForm::linear, SourceForm::constant}) {
        const ObsModel a = temp_model(3e-5, form);
        ObsModel b = temp_model(0.0, form);
        set_isotropic_scattering(b, a.jscat);
        EXPECT_EQ(b.emis, a.emis);
        TraceScratch sc;
        std::vector<double> ia(setup.nu.size()), ib(setup.nu.size());
        for (double u : {11.0, 18.0, 26.0}) {
            const Ray ray = ray_at(u * kAu, 4.0 * kAu, 1.1);
            trace_ray(a, ray, false, false, ia.data(), sc);
            trace_ray(b, ray, false, false, ib.data(), sc);
            for (std::size_t k = 0; k < ia.size(); ++k) {
                EXPECT_GT(ia[k], 0.0);
                EXPECT_NEAR(ib[k], ia[k], 1e-12 * ia[k]) << "u " << u << " k " << k;
            }
        }
    }
}

// A model of Rayleigh grains (Z11 = 1 + mu^2, -Z12 = 1 - mu^2) in a thin ring: one radial cell of the
// rows within 3 degrees of the equator.
SingleSetup rayleigh_ring() {
    SingleSetup setup;
    setup.nth2 = 30;
    setup.rho = [](int it, int ir) { return it == 30 && ir == 5 ? 1e-20 : 0.0; };
    std::vector<double> angles;
    for (int a = 0; a <= 180; ++a) angles.push_back(a);
    setup.phase = matrix_file(
        angles, setup.nu.size(), [](double mu) { return 1.0 + mu * mu; }, [](double mu) { return mu * mu - 1.0; });
    return setup;
}

// The ring seen face-on at its own radius scatters through 90 degrees: polarised 100 %, perpendicular to
// the radius vector, so (IAU, x to the west, y to the north) Q > 0 east and west of the star, Q < 0
// north and south, U < 0 to the north-east and south-west; the angle chi = atan2(U, Q) / 2 is the radius
// vector's position angle plus 90 degrees on every pixel of the ring.
TEST(SingleScattering, RayleighGrainsPolariseFullyAt90DegreesPerpendicularToTheRadius) {
    ScratchDir dir;
    const SingleSetup setup = rayleigh_ring();
    const ObsModel m = load_single(setup, 2);
    ASSERT_TRUE(m.polarised());
    ImageOptions io;
    io.npix = 41;
    io.size = 2.0 * setup.r_out;
    io.stokes = true;
    io.threads = 2;
    const ImageResult img = observe_image(m, io);
    ASSERT_EQ(img.nstokes, 3);
    const int n = io.npix;
    const int k = 2;
    const std::size_t nf = setup.nu.size();
    auto at = [&](int stokes, int ix, int iy) {
        return img
            .pix[((std::size_t(stokes) * nf + std::size_t(k)) * std::size_t(n) + std::size_t(iy)) * std::size_t(n) +
                 std::size_t(ix)];
    };
    double peak = 0.0;
    for (int iy = 0; iy < n; ++iy)
        for (int ix = 0; ix < n; ++ix)
            if (ix != n / 2 || iy != n / 2) peak = std::max(peak, at(0, ix, iy));  // not the star's pixel
    int ring = 0;
    const double h = io.size / n;
    for (int iy = 0; iy < n; ++iy)
        for (int ix = 0; ix < n; ++ix) {
            const double i = at(0, ix, iy);
            if (i < 0.3 * peak || (ix == n / 2 && iy == n / 2)) continue;
            ++ring;
            const double q = at(1, ix, iy);
            const double u = at(2, ix, iy);
            EXPECT_GT(std::hypot(q, u) / i, 0.99) << ix << " " << iy;
            const double x = (ix + 0.5) * h - 0.5 * io.size;  // to the west
            const double y = (iy + 0.5) * h - 0.5 * io.size;  // to the north
            const double phi = std::atan2(-x, y);
            const double chi = 0.5 * std::atan2(u, q);
            const double d = std::remainder(chi - phi - 0.5 * kPi, kPi);
            EXPECT_LT(std::fabs(d), 0.02) << ix << " " << iy;
        }
    EXPECT_GT(ring, 40);
    // Due east (low ix) and west of the star, north (high iy) and south; north-east and south-west.
    const int c = n / 2;
    const int off = 11;  // 11 pixels of 1.46 AU: 16.1 AU, on the ring (15.5 to 17.3 AU)
    EXPECT_GT(at(1, c - off, c), 0.99 * at(0, c - off, c));
    EXPECT_GT(at(1, c + off, c), 0.99 * at(0, c + off, c));
    EXPECT_LT(at(1, c, c + off), -0.99 * at(0, c, c + off));
    EXPECT_LT(at(1, c, c - off), -0.99 * at(0, c, c - off));
    const int diag = 8;  // 16.6 AU
    EXPECT_LT(at(2, c - diag, c + diag), -0.99 * at(0, c - diag, c + diag));
    EXPECT_LT(at(2, c + diag, c - diag), -0.99 * at(0, c + diag, c - diag));
    EXPECT_GT(at(2, c + diag, c + diag), 0.99 * at(0, c + diag, c + diag));
}

// The position angle turns the polarisation with the image: summed over the pixels, Q + iU of the ring at
// 60 degrees turns by twice the position angle (chi grows with it from north through east), and at
// --pa 0 U vanishes by the mirror symmetry about the projected axis. The SED's U is 0 for that reason,
// and face-on its Q too (the ring's polarisation cancels over the azimuths). (The SED's rays converge the
// total flux, which the star dominates here: its Q of this faint ring is not converged, and is not
// compared with the image's.)
TEST(SingleScattering, PositionAngleTurnsQAndUAndMirrorSymmetryCancelsU) {
    ScratchDir dir;
    const SingleSetup setup = rayleigh_ring();
    const ObsModel m = load_single(setup, 2, SourceForm::constant);
    const std::size_t nf = setup.nu.size();
    const int k = 2;
    auto sums = [&](double pa_deg) {
        ImageOptions io;
        io.npix = 64;
        io.size = 2.0 * setup.r_out;
        io.incl = 60.0 * kPi / 180.0;
        io.pa = pa_deg * kPi / 180.0;
        io.stokes = true;
        io.threads = 2;
        const ImageResult img = observe_image(m, io);
        std::vector<double> sum(3, 0.0);
        const std::size_t plane = std::size_t(io.npix) * std::size_t(io.npix);
        for (int st = 0; st < 3; ++st)
            for (std::size_t p = 0; p < plane; ++p)
                sum[std::size_t(st)] += img.pix[(std::size_t(st) * nf + k) * plane + p];
        return sum;
    };
    const std::vector<double> s0 = sums(0.0);
    const std::vector<double> s30 = sums(30.0);
    const double star = m.star_lum[k];
    const double ring = s0[0] - star;
    ASSERT_GT(std::fabs(s0[1]), 0.05 * ring);  // inclined: a net polarisation
    EXPECT_LT(std::fabs(s0[2]), 1e-3 * std::fabs(s0[1]));
    EXPECT_NEAR(s30[0] - star, ring, 0.01 * ring);
    const double c2 = std::cos(kPi / 3.0);
    const double s2 = std::sin(kPi / 3.0);
    EXPECT_NEAR(s30[1], s0[1] * c2 - s0[2] * s2, 0.02 * std::fabs(s0[1]));
    EXPECT_NEAR(s30[2], s0[1] * s2 + s0[2] * c2, 0.02 * std::fabs(s0[1]));
    SedOptions so;
    so.stokes = true;
    so.threads = 2;
    const SedResult sed = observe_sed(m, 60.0 * kPi / 180.0, so);
    EXPECT_GT(sed.stokes[k], 0.0);
    EXPECT_EQ(sed.stokes[nf + k], 0.0);
    // Face-on the polarisation of the ring cancels in the flux.
    const SedResult face = observe_sed(m, 0.0, so);
    EXPECT_LT(std::fabs(face.stokes[k]), 1e-12 * face.flux[k]);
}

}  // namespace
}  // namespace kivor::observe
