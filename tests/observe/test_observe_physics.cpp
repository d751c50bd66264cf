// The ray tracer against analytic answers: an optically thin grey shell, with and without gradients, a
// pure absorber in front of the star, the surface of an optically thick shell, the isothermal furnace;
// the varying source function's profile; and results that do not depend on the number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "model/input.h"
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
    std::vector<double> kappa_abs_nu;  // the absorption opacity at every frequency where it varies
    double kappa_scat = 0.0;
    double jmean = 0.0;  // mean intensity behind the scattering source [erg/s/cm^2/Hz/sr]
    std::vector<double> nu{1e12, 3e12, 1e13, 3e13, 1e14, 3e14, 1e15};
    std::function<double(int, int)> rho = [](int, int) { return 1e-20; };
    std::function<double(int, int)> temp = [](int, int) { return 100.0; };
    // The mean intensity behind the scattering source where it varies (row, radial column), else jmean.
    std::function<double(int, int)> jcell;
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
    std::vector<double> ka = m.kappa_abs_nu.empty() ? std::vector<double>(m.nu.size(), m.kappa_abs) : m.kappa_abs_nu;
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
            for (int ir = 1; ir <= m.nr; ++ir)
                s << m.rho(it, ir) * m.kappa_scat * (m.jcell ? m.jcell(it, ir) : m.jmean) << "\n";
    write_file("scatsource.dat", s.str());
}

ObsModel load(const ModelSpec& spec, SourceForm form = SourceForm::linear, ObsModelFlags flags = {}) {
    write_model(spec);
    reset_model_state();
    read_all();
    const ModelResults res = read_model_results();
    return make_obs_model(res, spec.nu, form, flags);
}

constexpr SourceForm kForms[] = {SourceForm::linear, SourceForm::constant};
const char* name_of(SourceForm f) { return f == SourceForm::linear ? "linear" : "constant"; }

// The volume of cell (it, ir) and its mirror image.
double cell_volume(const RayGrid& g, int it, int ir) {
    const double r1 = g.ri[std::size_t(ir - 1)];
    const double r2 = g.ri[std::size_t(ir)];
    return 4.0 * kPi / 3.0 * (r2 * r2 * r2 - r1 * r1 * r1) * (g.costh[std::size_t(it - 1)] - g.costh[std::size_t(it)]);
}

// Optically thin (tau ~ 1e-6): the flux is the star's plus the whole shell's emission, j V, at every
// inclination: d^2 F_nu = pi R_star^2 S_star + (rho kappa_abs B_nu(T) + rho kappa_scat J) V.
TEST(ObserveSed, ThinGreyShellEqualsItsEmissionPlusTheStar) {
    ScratchDir dir;
    ModelSpec spec;
    spec.kappa_scat = 0.5;
    spec.jmean = 2e-11;  // scattering emissivity comparable with the thermal one at the lowest frequencies
    spec.temp = [](int, int) { return 150.0; };
    for (SourceForm form : kForms) {
        const ObsModel m = load(spec, form);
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
                    << name_of(form) << " incl " << incl_deg << " nu " << nu << " star/shell " << star / shell;
            }
        }
    }
}

// Optically thin with steep gradients of temperature, density and scattering source in both directions:
// the linear source function moves every cell's emission about inside it, but its mean over the cell is
// the cell's, so the flux is still the star's plus the sum over the cells of j V.
TEST(ObserveSed, ThinShellWithGradientsEmitsEveryCellsEmission) {
    ScratchDir dir;
    ModelSpec spec;
    spec.kappa_scat = 0.5;
    spec.temp = [](int it, int ir) { return 400.0 / std::sqrt(double(ir)) * (1.0 + 0.15 * it); };
    spec.rho = [](int it, int ir) { return 1e-20 * std::exp(0.4 * it) / (ir * ir); };
    spec.jcell = [](int it, int ir) { return 3e-11 * (1.0 + it) / ir; };
    const ObsModel m = load(spec);
    const RayGrid& g = m.grid;
    // The profile has slopes in r and mu (else this would be the uniform shell again).
    double steepest_r = 0.0;
    double steepest_mu = 0.0;
    for (const SourceCoef& c : m.coef) {
        if (c.src <= 0.0) continue;
        steepest_r = std::max(steepest_r, std::fabs(c.grad_rinv) / c.src);
        steepest_mu = std::max(steepest_mu, std::fabs(c.grad_mu) / c.src);
    }
    EXPECT_GT(steepest_r * (1.0 / g.ri[0] - 1.0 / g.ri[1]), 0.1);
    EXPECT_GT(steepest_mu * (g.costh[2] - g.costh[3]), 0.1);
    std::vector<double> shell(std::size_t(m.nf), 0.0);
    for (int ir = 1; ir <= g.nr; ++ir)
        for (int it = 1; it <= g.nth2; ++it)
            for (int k = 0; k < m.nf; ++k)
                shell[std::size_t(k)] +=
                    m.emis[std::size_t(cell_index(g, it, ir)) * std::size_t(m.nf) + std::size_t(k)] *
                    cell_volume(g, it, ir);
    SedOptions opt;
    opt.tol = 1e-3;
    for (double incl_deg : {0.0, 35.0, 72.0, 90.0, 125.0}) {
        const SedResult r = observe_sed(m, incl_deg * kPi / 180.0, opt);
        ASSERT_TRUE(r.converged);
        for (int k = 0; k < m.nf; ++k) {
            const double star = kPi * spec.r_star * spec.r_star * m.star_int[std::size_t(k)];
            EXPECT_NEAR(r.flux[std::size_t(k)] / (star + shell[std::size_t(k)]), 1.0, 0.003)
                << "incl " << incl_deg << " nu " << spec.nu[std::size_t(k)] << " star/shell "
                << star / shell[std::size_t(k)];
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
    for (SourceForm form : kForms) {
        const ObsModel m = load(spec, form, ObsModelFlags{true, true});
        const RayGrid& g = m.grid;
        SedOptions opt;
        opt.parts = true;
        // Inclinations inside the rows (walls at multiples of 15 degrees), both hemispheres.
        for (double incl_deg : {4.0, 22.0, 51.0, 80.0, 97.0, 160.0}) {
            const double theta = incl_deg <= 90.0 ? incl_deg : 180.0 - incl_deg;
            const int it = int(theta / 15.0) + 1;
            double column = 0.0;
            for (int ir = 1; ir <= g.nr; ++ir)
                column += spec.rho(it, ir) * (g.ri[std::size_t(ir)] - g.ri[std::size_t(ir - 1)]);
            const double tau = column * spec.kappa_abs;
            ASSERT_GT(tau, 0.5);
            const SedResult r = observe_sed(m, incl_deg * kPi / 180.0, opt);
            for (int k = 0; k < m.nf; ++k) {
                const double star = kPi * spec.r_star * spec.r_star * m.star_int[std::size_t(k)];
                EXPECT_NEAR(r.flux[std::size_t(k)] / (star * std::exp(-tau)), 1.0, 1e-6)
                    << name_of(form) << " incl " << incl_deg;
                // All of it is the star seen directly.
                EXPECT_NEAR(r.parts[std::size_t(kPartStar * m.nf + k)] / (star * std::exp(-tau)), 1.0, 1e-6)
                    << name_of(form) << " incl " << incl_deg;
                for (int p : {kPartBackground, kPartScattered, kPartThermal})
                    EXPECT_EQ(r.parts[std::size_t(p * m.nf + k)], 0.0) << name_of(form) << " part " << p;
            }
        }
    }
}

// The outermost shell optically thick (radial optical depth 2000, nearly all scattering) with a scattering
// source that rises outward linearly in 1/r from the shell below: the profile continues the line to the
// surface, and the intensity that leaves the shell toward a pole-on observer is the integral of
// S exp(-tau) from the surface inward, nearly the source function at the surface, far above the shell's
// mean.
TEST(ObserveSed, AThickShellShowsTheSourceFunctionAtItsSurface) {
    ScratchDir dir;
    ModelSpec spec;
    spec.nr = 4;
    spec.kappa_abs = 1e-6;
    spec.kappa_scat = 1.0;
    spec.temp = [](int, int) { return 0.0; };
    const double r_in = spec.r_in;
    spec.rho = [](int, int ir) { return ir == 4 ? 4e-10 : 1e-18; };
    // J = a - b / rbar with the volume means of 1/r of the cells, as the profile sees them.
    std::vector<double> xbar;
    {
        ModelSpec probe = spec;
        probe.jmean = 1.0;
        const ObsModel pm = load(probe);
        for (int ir = 1; ir <= spec.nr; ++ir)
            xbar.push_back(pm.frame[std::size_t(cell_index(pm.grid, 1, ir))].rinv_bar);
    }
    // J = b (x0 - 1/r) in the two outer shells, J falling to a tenth of the outermost shell's in the one
    // below; the inner two as the third.
    const double b = 1e-9 * r_in;
    const double x0 = xbar[2] + 0.1 * (xbar[2] - xbar[3]) / 0.9;
    spec.jcell = [&](int, int ir) { return b * (x0 - xbar[std::size_t(std::max(ir, 3) - 1)]); };
    const double a = b * x0;
    const ObsModel lin = load(spec);
    const ObsModel con = load(spec, SourceForm::constant);
    const RayGrid& g = lin.grid;
    const double albedo = spec.kappa_scat / (spec.kappa_abs + spec.kappa_scat);
    for (int it = 1; it <= g.nth2; ++it) {
        for (int k = 0; k < lin.nf; ++k) {
            const SourceCoef& c = lin.coef[std::size_t(cell_index(g, it, 4)) * std::size_t(lin.nf) + std::size_t(k)];
            EXPECT_NEAR(c.grad_rinv, -albedo * b, 1e-9 * albedo * b);
            EXPECT_EQ(c.grad_mu, 0.0);
        }
    }
    // Face-on through the polar row, beside the axis; the far side of the shell is hidden behind its
    // near side, and the intensity is the integral over the optical depth t below the surface R along
    // the ray (which runs radially here): S(1/r) at r = R - t / alpha.
    const double big_r = g.ri.back();
    const double alpha = 4e-10 * (spec.kappa_abs + spec.kappa_scat);
    ASSERT_GT(alpha * (big_r - g.ri[3]), 1e3);
    double expect = 0.0;
    const int nstep = 200000;
    const double t_max = 60.0;
    for (int i = 0; i < nstep; ++i) {
        const double t = (i + 0.5) * t_max / nstep;
        expect += albedo * (a - b / (big_r - t / alpha)) * std::exp(-t) * t_max / nstep;
    }
    const double surface = albedo * (a - b / big_r);
    const double mean = lin.coef[std::size_t(cell_index(g, 1, 4)) * std::size_t(lin.nf)].src;
    ASSERT_GT(surface / mean, 1.3);
    TraceScratch sc;
    std::vector<double> in(std::size_t(lin.nf));
    const Ray ray = ray_at(1e-6 * r_in, 0.0, 0.0);
    trace_ray(lin, ray, false, false, in.data(), sc);
    for (int k = 0; k < lin.nf; ++k)
        EXPECT_NEAR(in[std::size_t(k)] / expect, 1.0, 1e-4) << "nu " << spec.nu[std::size_t(k)];
    trace_ray(con, ray, false, false, in.data(), sc);
    for (int k = 0; k < con.nf; ++k) EXPECT_NEAR(in[std::size_t(k)] / mean, 1.0, 1e-6);
}

// The profile of a model with noise (a hot and a cold cell, a spiky scattering source) and optical depths
// from thin to thick: nowhere negative, flat in a cell that is a maximum or minimum of its neighbours,
// and with its slopes taken away it traces exactly as one value per cell, on rays in every direction.
TEST(ObserveSource, TheProfileIsNeverNegativeMakesNoNewExtremaAndReducesToTheConstantForm) {
    ScratchDir dir;
    ModelSpec spec;
    spec.kappa_scat = 0.7;
    spec.rho = [](int it, int ir) { return 3e-13 * std::exp(double(it)) / (ir * ir); };
    spec.temp = [](int it, int ir) {
        if (it == 3 && ir == 4) return 900.0;  // a hot cell
        if (it == 5 && ir == 6) return 20.0;   // a cold cell
        return 300.0 / std::sqrt(double(ir)) + 10.0 * it;
    };
    spec.jcell = [](int it, int ir) { return 1e-10 * (1.0 + ((it * 7 + ir * 3) % 5)) / ir; };
    const ObsModel lin = load(spec);
    const ObsModel con = load(spec, SourceForm::constant);
    const RayGrid& g = lin.grid;
    const int nf = lin.nf;
    for (int ir = 1; ir <= g.nr; ++ir) {
        for (int it = 1; it <= g.nth2; ++it) {
            const int cell = cell_index(g, it, ir);
            const CellFrame& f = lin.frame[std::size_t(cell)];
            for (int k = 0; k < nf; ++k) {
                const SourceCoef& c = lin.coef[std::size_t(cell) * std::size_t(nf) + std::size_t(k)];
                for (double x : {1.0 / g.ri[std::size_t(ir - 1)], 1.0 / g.ri[std::size_t(ir)]})
                    for (double mu : {g.costh[std::size_t(it - 1)], g.costh[std::size_t(it)]})
                        EXPECT_GE(c.src + c.grad_rinv * (x - f.rinv_bar) + c.grad_mu * (mu - f.mubar), -1e-12 * c.src)
                            << "cell " << it << " " << ir << " nu " << spec.nu[std::size_t(k)];
            }
        }
    }
    // The hot cell is a maximum of its neighbours in the heating and in the scattering source, in r and in
    // mu: flat.
    for (int k = 0; k < nf; ++k) {
        const SourceCoef& hot = lin.coef[std::size_t(cell_index(g, 3, 4)) * std::size_t(nf) + std::size_t(k)];
        EXPECT_EQ(hot.grad_rinv, 0.0) << k;
        EXPECT_EQ(hot.grad_mu, 0.0) << k;
    }

    ObsModel flat = lin;
    for (SourceCoef& c : flat.coef) c.grad_rinv = c.grad_mu = 0.0;
    for (CellFrame& f : flat.frame) f.bend_rinv = f.bend_mu = std::numeric_limits<double>::infinity();
    std::mt19937_64 gen(4242);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    TraceScratch sc;
    std::vector<double> a(static_cast<std::size_t>(nf));
    std::vector<double> b(static_cast<std::size_t>(nf));
    const double r_max = g.ri.back();
    for (int n = 0; n < 400; ++n) {
        // Through the star, the hole and the shell, in both hemispheres.
        const double rho = r_max * 1.05 * std::pow(uni(gen), 2.0);
        const double phi = 2.0 * kPi * uni(gen);
        const Ray ray = ray_at(rho * std::cos(phi), rho * std::sin(phi), kPi * uni(gen));
        const bool star = n % 2 == 0;
        trace_ray(flat, ray, star, false, a.data(), sc);
        trace_ray(con, ray, star, false, b.data(), sc);
        for (int k = 0; k < nf; ++k) EXPECT_NEAR(a[std::size_t(k)], b[std::size_t(k)], 1e-12 * b[std::size_t(k)]) << n;
    }
}

// The furnace: an isothermal model without scattering has the source function S = B_nu(T) everywhere,
// whatever its density, so every ray leaves it with I = B_nu(T) (1 - exp(-tau)), tau = sum of alpha ds
// over the pieces of the ray. The density changes from cell to cell in r and theta, the opacity over six
// decades from frequency to frequency (optical depths of a ray from 1e-5 to 1e2, through the thin series
// and the closed forms of both source forms), at grid frequencies and between them; rays through the
// hole, the shell, both hemispheres and past the model, at pole-on to edge-on and beyond.
TEST(ObserveFormalSolution, AnIsothermalModelGivesThePlanckFunctionTimesOneMinusExpMinusTau) {
    ScratchDir dir;
    ModelSpec spec;
    const double temp = 300.0;
    spec.temp = [=](int, int) { return temp; };
    spec.rho = [](int it, int ir) { return 1e-18 * (1.0 + 0.7 * ir) * (1.0 + 0.5 * ((it * 5 + ir * 3) % 4)); };
    spec.kappa_abs_nu = {3e-2, 3e-1, 3.0, 30.0, 3e2, 3e3, 3e4};
    write_model(spec);
    reset_model_state();
    read_all();
    const ModelResults res = read_model_results();
    // The grid frequencies and one between every two of them.
    std::vector<double> nu_obs;
    for (std::size_t k = 0; k < spec.nu.size(); ++k) {
        nu_obs.push_back(spec.nu[k]);
        if (k + 1 < spec.nu.size()) nu_obs.push_back(std::sqrt(spec.nu[k] * spec.nu[k + 1]) * 1.1);
    }
    const int nf = int(nu_obs.size());
    const double r_out = spec.r_out;
    std::vector<Segment> segs;
    std::vector<ConeRoot> roots;
    TraceScratch sc;
    std::vector<double> in(static_cast<std::size_t>(nf));
    for (SourceForm form : kForms) {
        const ObsModel m = make_obs_model(res, nu_obs, form);
        // The linear form's weights are exact to rounding (3e-14 of I seen); the constant form's
        // (1 - exp(-dtau)) / dtau loses digits just above its series, 1e-16 / dtau at dtau = 1e-5 (5e-12 seen).
        const double tol = form == SourceForm::linear ? 1e-12 : 1e-10;
        double tau_lo = std::numeric_limits<double>::infinity();
        double tau_hi = 0.0;
        for (double incl_deg : {0.0, 20.0, 45.0, 70.0, 89.0, 90.0, 125.0}) {
            for (double fu : {0.0, 0.2, 0.45, 0.55, 0.8, 0.999, 1.2})
                for (double fv : {-0.9, -0.5, -0.1, 0.0, 0.3, 0.7}) {
                    const Ray ray = ray_at(fu * r_out, fv * r_out, incl_deg * kPi / 180.0);
                    trace_ray(m, ray, false, false, in.data(), sc);
                    ray_segments(m.grid, ray, -std::numeric_limits<double>::infinity(), segs, roots);
                    for (int k = 0; k < nf; ++k) {
                        double tau = 0.0;
                        for (const Segment& seg : segs)
                            tau += m.alpha[std::size_t(seg.cell) * std::size_t(nf) + std::size_t(k)] * seg.ds;
                        const double expect = -bplanck3(temp, nu_obs[std::size_t(k)]) * std::expm1(-tau);
                        if (tau > 0.0) {
                            tau_lo = std::min(tau_lo, tau);
                            tau_hi = std::max(tau_hi, tau);
                        }
                        EXPECT_NEAR(in[std::size_t(k)], expect, tol * expect)
                            << name_of(form) << " incl " << incl_deg << " u " << fu << " v " << fv << " nu "
                            << nu_obs[std::size_t(k)] << " tau " << tau;
                    }
                }
        }
        // The rays span thin and thick.
        EXPECT_LT(tau_lo, 1e-4) << name_of(form);
        EXPECT_GT(tau_hi, 30.0) << name_of(form);
    }
}

// A flux that is not a finite number is never reported as converged, whatever its estimated error.
TEST(ObserveSed, ANonFiniteFluxIsNeverConverged) {
    ScratchDir dir;
    ModelSpec spec;
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        ObsModel m = load(spec, SourceForm::constant);
        m.emis[std::size_t(cell_index(m.grid, 3, 4)) * std::size_t(m.nf) + 2] = bad;
        const SedResult r = observe_sed(m, 0.5, SedOptions{});
        EXPECT_FALSE(r.converged) << bad;
        EXPECT_FALSE(std::isfinite(r.change)) << bad;
        EXPECT_FALSE(std::isfinite(r.flux[2])) << bad;
        EXPECT_TRUE(std::isfinite(r.flux[1])) << bad;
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

// The parts of the light: a model that scatters, emits and hides part of the star (optical depths up to a
// few), with the scattering source varying from cell to cell.
ModelSpec parts_model() {
    ModelSpec spec;
    spec.kappa_scat = 3.0;
    spec.rho = [](int it, int ir) { return 4e-15 * std::exp(-0.4 * double(6 - it)) / ir; };
    spec.temp = [](int it, int ir) { return 400.0 / std::sqrt(double(ir)) + 10.0 * it; };
    spec.jcell = [](int it, int ir) { return 1e-6 / (ir * ir) * (1.0 + 0.3 * it); };
    return spec;
}

// Along every ray the parts add up to the intensity, and the thermal part is what arrives when the
// scattering source term is left out (the same extinction): ray by ray, to rounding, with the star, an
// external field included or subtracted, both source forms.
TEST(ObserveSedParts, AlongEveryRayThePartsAddUpAndTheThermalPartIsTheRayWithoutScattering) {
    ScratchDir dir;
    const ModelSpec spec = parts_model();
    for (SourceForm form : kForms) {
        ObsModel m = load(spec, form, ObsModelFlags{true, true});
        ObsModel dry = load(spec, form, ObsModelFlags{false, false});
        // The same pieces of the rays: the cells' bends, which follow the slopes of the whole source
        // function, as with scattering (they set where a ray is cut, within 1 % of a linear source).
        dry.frame = m.frame;
        for (ObsModel* x : {&m, &dry})
            for (int k = 0; k < x->nf; ++k) x->background[std::size_t(k)] = 1e-9 * (k + 1);
        m.has_background = dry.has_background = true;
        const int nf = m.nf;
        TraceScratch scratch;
        std::vector<double> total(static_cast<std::size_t>(nf));
        std::vector<double> parts(std::size_t(kRayParts * nf));
        std::vector<double> bare(static_cast<std::size_t>(nf));
        double scattered = 0.0;
        for (bool subtract : {false, true})
            for (const double b_star : {0.3, 2.0, 9.0, 16.0, 25.0}) {  // in the star, the hole, the shell, beyond
                const double b = b_star * (b_star < 1.0 ? spec.r_star : kAu);
                const Ray ray = ray_at(0.6 * b, 0.8 * b, 1.1);
                trace_ray(m, ray, true, subtract, total.data(), scratch, parts.data());
                trace_ray(dry, ray, true, subtract, bare.data(), scratch);
                for (int k = 0; k < nf; ++k) {
                    const auto part = [&](int p) { return parts[std::size_t(p * nf + k)]; };
                    const double sum = part(kPartStar) + part(kPartBackground) + part(kPartScattered) + part(kPartThermal);
                    const double scale = std::fabs(total[std::size_t(k)]) + 1e-300;
                    EXPECT_NEAR(sum / scale, total[std::size_t(k)] / scale, 1e-12)
                        << name_of(form) << " b " << b_star << " k " << k;
                    // Without the scattering source the ray carries the star, the field and the thermal part.
                    const double dry_sum = part(kPartStar) + part(kPartBackground) + part(kPartThermal);
                    EXPECT_NEAR(dry_sum / scale, bare[std::size_t(k)] / scale, 1e-12)
                        << name_of(form) << " b " << b_star << " k " << k;
                    if (b_star >= 1.0) {
                        EXPECT_EQ(part(kPartStar), 0.0);
                    } else {
                        EXPECT_EQ(part(kPartBackground), subtract ? -m.background[std::size_t(k)] : 0.0);
                    }
                    scattered = std::max(scattered, part(kPartScattered) / scale);
                }
            }
        EXPECT_GT(scattered, 0.1) << name_of(form);  // the scattered part is not negligible somewhere
    }
}

// Over the whole SED: the parts ride on the rays of the total, add up to it to 1e-6, leave it as it is
// without them, and the thermal part (plus the star) is the SED of the model without the scattering
// source term, to the accuracy of the two refinements.
TEST(ObserveSedParts, ThePartsOfTheSedAddUpToItAndLeaveItUnchanged) {
    ScratchDir dir;
    const ModelSpec spec = parts_model();
    for (SourceForm form : kForms) {
        const ObsModel m = load(spec, form, ObsModelFlags{true, true});
        const ObsModel plain = load(spec, form);
        const ObsModel dry = load(spec, form, ObsModelFlags{false, false});
        SedOptions opt;
        opt.tol = 1e-3;
        SedOptions with = opt;
        with.parts = true;
        for (double incl_deg : {20.0, 75.0, 88.0}) {
            const double incl = incl_deg * kPi / 180.0;
            const SedResult r = observe_sed(m, incl, with);
            const SedResult p = observe_sed(plain, incl, opt);
            const SedResult d = observe_sed(dry, incl, opt);
            ASSERT_TRUE(r.converged && d.converged);
            EXPECT_EQ(r.flux, p.flux) << name_of(form);
            EXPECT_EQ(r.nrays, p.nrays) << name_of(form);
            ASSERT_EQ(r.parts.size(), std::size_t(kRayParts * m.nf));
            for (int k = 0; k < m.nf; ++k) {
                const auto part = [&](int q) { return r.parts[std::size_t(q * m.nf + k)]; };
                const double total = r.flux[std::size_t(k)];
                EXPECT_NEAR((part(kPartStar) + part(kPartScattered) + part(kPartThermal)) / total, 1.0, 1e-6)
                    << name_of(form) << " incl " << incl_deg << " k " << k;
                EXPECT_EQ(part(kPartBackground), 0.0);
                // The estimated errors of both SEDs are below 1e-3 of their totals.
                EXPECT_NEAR(part(kPartStar) + part(kPartThermal), d.flux[std::size_t(k)], 3e-3 * total)
                    << name_of(form) << " incl " << incl_deg << " k " << k;
            }
        }
    }
}

// The flux within an aperture about the star: of an optically thin uniform shell it is the star's disk
// inside the aperture plus the emission of the shell inside the cylinder of the aperture's radius along
// the line of sight, at any inclination (the shell is spherical): j V(p), V(p) = (4 pi / 3) [(r_out^3 -
// (r_out^2 - p^2)^(3/2)) - (r_in^3 - (r_in^2 - min(p, r_in)^2)^(3/2))]. Apertures in the star, in the hole,
// in the shell between two walls, and beyond the model (the whole flux).
TEST(ObserveSed, TheFluxWithinAnApertureIsTheStarsDiskAndTheShellsEmissionInsideIt) {
    ScratchDir dir;
    ModelSpec spec;
    spec.r_star = 2.0 * kAu;  // a large star, so that an aperture can cut it
    spec.kappa_scat = 0.5;
    spec.jmean = 2e-11;
    spec.temp = [](int, int) { return 150.0; };
    const double apertures[] = {0.6 * spec.r_star, 6.0 * kAu, 13.7 * kAu, 19.0 * kAu, 50.0 * kAu};
    for (SourceForm form : kForms) {
        const ObsModel m = load(spec, form);
        const double r_in = m.grid.ri.front();
        const double r_out = m.grid.ri.back();
        for (double ap : apertures)  // no aperture on a wall: the test shows the partial ring is exact
            for (double w : m.grid.ri) ASSERT_GT(std::fabs(ap / w - 1.0), 0.01);
        auto inside = [](double r, double p) { return r * r * r - std::pow(r * r - std::min(p, r) * std::min(p, r), 1.5); };
        SedOptions opt;
        opt.tol = 1e-4;
        opt.apertures.assign(std::begin(apertures), std::end(apertures));
        for (double incl_deg : {0.0, 50.0, 90.0}) {
            const SedResult r = observe_sed(m, incl_deg * kPi / 180.0, opt);
            ASSERT_TRUE(r.converged);
            ASSERT_EQ(r.aperture_flux.size(), opt.apertures.size() * std::size_t(m.nf));
            for (std::size_t a = 0; a < opt.apertures.size(); ++a) {
                const double p = opt.apertures[a];
                const double vol = 4.0 / 3.0 * kPi * (inside(r_out, p) - inside(r_in, p));
                const double disk = kPi * std::min(p, spec.r_star) * std::min(p, spec.r_star);
                for (int k = 0; k < m.nf; ++k) {
                    const double nu = spec.nu[std::size_t(k)];
                    const double j = 1e-20 * spec.kappa_abs * bplanck3(150.0, nu) + 1e-20 * 0.5 * spec.jmean;
                    const double expect = disk * m.star_int[std::size_t(k)] + j * vol;
                    EXPECT_NEAR(r.aperture_flux[a * std::size_t(m.nf) + std::size_t(k)] / expect, 1.0, 1e-3)
                        << name_of(form) << " incl " << incl_deg << " aperture " << p / kAu << " AU nu " << nu;
                }
            }
            // Beyond the model the aperture holds the whole flux, bit for bit.
            for (int k = 0; k < m.nf; ++k)
                EXPECT_EQ(r.aperture_flux[4 * std::size_t(m.nf) + std::size_t(k)], r.flux[std::size_t(k)]);
        }
    }
}

}  // namespace
}  // namespace kivor::observe
