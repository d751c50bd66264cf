// The ray tracer against analytic answers: an optically thin grey shell, a pure absorber in front of
// the star; and results that do not depend on the number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.h"
#include "model/input.h"
#include "montecarlo/montecarlo.h"
#include "observe/observe.h"
#include "tests/testutil.h"

namespace kivor::observe {
namespace {

using test::ScratchDir;
using test::write_file;

constexpr double kAu = 1.495978707e13;

// A model of one grey dust species written to the current directory, with the temperatures and the
// scattering emissivity that kivor would have written: rho(it, ir) and T(it, ir) are functions of the row
// (1 = pole) and radial column, the scattering emissivity alpha_s * jmean.
struct ModelSpec {
    int nr = 8;
    int nth2 = 6;
    double r_in = 10.0 * kAu;
    double r_out = 20.0 * kAu;
    double r_star = 7e10;
    double t_star = 5000.0;
    double kappa_abs = 1.0;
    double kappa_scat = 0.0;
    double jmean = 0.0;  // mean intensity behind the scattering source [erg/s/cm^2/Hz/sr]
    std::vector<double> nu{1e12, 3e12, 1e13, 3e13, 1e14, 3e14, 1e15};
    std::function<double(int, int)> rho = [](int, int) { return 1e-20; };
    std::function<double(int, int)> temp = [](int, int) { return 100.0; };
};

std::string lines(const std::vector<double>& v) {
    std::ostringstream s;
    s.precision(17);
    for (double x : v) s << x << "\n";
    return s.str();
}

void write_model(const ModelSpec& m) {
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
    write_file("dustopac.inp", "1\n1\n----\n-1\n1\n----\n");
    std::vector<double> ka(m.nu.size(), m.kappa_abs);
    std::vector<double> ks(m.nu.size(), m.kappa_scat);
    write_file("dustopac_1.inp", std::to_string(m.nu.size()) + " 1\n" + lines(ka) + lines(ks));
    s.str("");
    s << "1 " << m.nr << " " << m.nth2 << " 1\n";
    for (int ir = 1; ir <= m.nr; ++ir)
        for (int it = 1; it <= m.nth2; ++it) s << m.rho(it, ir) << "\n";
    write_file("dustdens.inp", s.str());
    write_file("starinfo.inp", "1\n" + std::to_string(m.r_star) + "\n2e33\n");
    s.str("");
    s << m.nu.size() << "\n";
    // Flux at 1 pc of a black body of radius r_star: pi B R^2 / pc^2 (the reader turns it back).
    for (double nu : m.nu) s << nu << " " << bplanck3(m.t_star, nu) * m.r_star * m.r_star / 3.030841e36 << "\n";
    write_file("starspectrum.inp", s.str());
    s.str("");
    s << "1 " << m.nr << " " << m.nth2 << " 1\n\n1\n";
    for (int ir = 1; ir <= m.nr; ++ir)
        for (int it = 1; it <= m.nth2; ++it) s << m.temp(it, ir) << "\n";
    write_file("dusttemp_final.dat", s.str());
    s.str("");
    s << m.nu.size() << " " << m.nr << " " << m.nth2 << " 1\n\n";
    for (std::size_t k = 0; k < m.nu.size(); ++k)
        for (int it = 1; it <= m.nth2; ++it)
            for (int ir = 1; ir <= m.nr; ++ir) s << m.rho(it, ir) * m.kappa_scat * m.jmean << "\n";
    write_file("scatsource.dat", s.str());
}

ObsModel load(const ModelSpec& spec) {
    write_model(spec);
    reset_model_state();
    read_all();
    const ModelResults res = read_model_results();
    return make_obs_model(res, spec.nu);
}

// Optically thin (tau ~ 1e-6): the flux is the star's plus the whole shell's emission, j V, at every
// inclination: d^2 F_nu = pi R_star^2 S_star + (rho kappa_abs B_nu(T) + rho kappa_scat J) V.
TEST(ObserveSed, ThinGreyShellEqualsItsEmissionPlusTheStar) {
    ScratchDir dir;
    ModelSpec spec;
    spec.kappa_scat = 0.5;
    spec.jmean = 2e-11;  // scattering emissivity comparable with the thermal one at the lowest frequencies
    spec.temp = [](int, int) { return 150.0; };
    const ObsModel m = load(spec);
    const double ri0 = m.grid.ri.front();
    const double ri1 = m.grid.ri.back();
    const double vol = 4.0 / 3.0 * kPi * (ri1 * ri1 * ri1 - ri0 * ri0 * ri0);
    ASSERT_LT(1e-20 * 1.5 * (ri1 - ri0), 1e-5);  // optically thin
    SedOptions opt;
    for (double incl_deg : {0.0, 30.0, 63.0, 90.0, 140.0}) {
        const SedResult r = observe_sed(m, incl_deg * kPi / 180.0, opt);
        ASSERT_TRUE(r.converged);
        for (int k = 0; k < m.nf; ++k) {
            const double nu = spec.nu[std::size_t(k)];
            const double star = kPi * spec.r_star * spec.r_star * m.star_int[std::size_t(k)];
            const double shell = (1e-20 * spec.kappa_abs * bplanck3(150.0, nu) + 1e-20 * 0.5 * spec.jmean) * vol;
            EXPECT_NEAR(r.flux[std::size_t(k)] / (star + shell), 1.0, 0.003)
                << "incl " << incl_deg << " nu " << nu << " star/shell " << star / shell;
        }
    }
}

// Cold dust without scattering in front of the star: the flux is the star's times exp(-tau), tau along the
// radial line of sight through the row that the inclination looks along (rows of different density).
TEST(ObserveSed, PureAbsorberDimsTheStarByExpMinusTau) {
    ScratchDir dir;
    ModelSpec spec;
    spec.r_star = 1e-3 * spec.r_in;
    spec.temp = [](int, int) { return 0.0; };
    spec.rho = [](int it, int ir) { return 1e-14 * (1.0 + 0.7 * it) / (1.0 + 0.1 * ir); };
    const ObsModel m = load(spec);
    const RayGrid& g = m.grid;
    SedOptions opt;
    // Inclinations inside the rows (walls at multiples of 15 degrees), both hemispheres.
    for (double incl_deg : {4.0, 22.0, 51.0, 80.0, 97.0, 160.0}) {
        const double theta = incl_deg <= 90.0 ? incl_deg : 180.0 - incl_deg;
        const int it = int(theta / 15.0) + 1;
        double column = 0.0;
        for (int ir = 1; ir <= g.nr; ++ir) column += spec.rho(it, ir) * (g.ri[std::size_t(ir)] - g.ri[std::size_t(ir - 1)]);
        const double tau = column * spec.kappa_abs;
        ASSERT_GT(tau, 0.5);
        const SedResult r = observe_sed(m, incl_deg * kPi / 180.0, opt);
        for (int k = 0; k < m.nf; ++k) {
            const double star = kPi * spec.r_star * spec.r_star * m.star_int[std::size_t(k)];
            EXPECT_NEAR(r.flux[std::size_t(k)] / (star * std::exp(-tau)), 1.0, 1e-6) << "incl " << incl_deg;
        }
    }
}

// Rays are handed out to threads as they come; every result is the same bit for bit.
TEST(ObserveThreads, SedsAndImagesDoNotDependOnTheThreadCount) {
    ScratchDir dir;
    ModelSpec spec;
    spec.kappa_scat = 2.0;
    spec.jmean = 1e-9;
    spec.rho = [](int it, int ir) { return 1e-17 * std::exp(-double(6 - it)) / ir; };
    spec.temp = [](int it, int ir) { return 300.0 / std::sqrt(double(ir)) + 5.0 * it; };
    const ObsModel m = load(spec);
    SedOptions s1;
    SedOptions s4;
    s4.threads = 4;
    const SedResult a = observe_sed(m, 1.1, s1);
    const SedResult b = observe_sed(m, 1.1, s4);
    EXPECT_EQ(a.nrays, b.nrays);
    EXPECT_EQ(a.flux, b.flux);
    ImageOptions i1;
    i1.npix = 24;
    i1.size = 45.0 * kAu;
    i1.incl = 1.2;
    i1.pa = 0.4;
    ImageOptions i3 = i1;
    i3.threads = 3;
    const ImageResult p = observe_image(m, i1);
    const ImageResult q = observe_image(m, i3);
    EXPECT_EQ(p.nrays, q.nrays);
    EXPECT_EQ(p.pix, q.pix);
}

}  // namespace
}  // namespace kivor::observe
