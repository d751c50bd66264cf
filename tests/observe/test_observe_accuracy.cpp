// The ray tracer's numerics against known answers: the formal solution of a piece of a ray against its
// exact exponential form, the limited slopes of the source function, a ray whose cos theta turns inside a
// cell against a fine walk, the scattering source between grid frequencies, the SED's error estimate
// against the true error, and pixel integrals of a smooth known brightness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.h"
#include "model/input.h"
#include "observe/observe.h"
#include "tests/testutil.h"

namespace kivor::observe {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A model built in memory on the walls ri [cm] and thetai (upper half, 0 .. pi/2), at nf frequencies,
// without star or background and with no matter: the tests fill in what they need.
ObsModel bare_model(const std::vector<double>& ri, const std::vector<double>& thetai, int nf) {
    ObsModel m;
    RayGrid& g = m.grid;
    g.nr = int(ri.size()) - 1;
    g.nth2 = int(thetai.size()) - 1;
    g.ri = ri;
    g.thetai = thetai;
    for (double t : thetai) g.costh.push_back(std::cos(t));
    g.costh.front() = 1.0;
    g.costh.back() = 0.0;
    const std::size_t n = std::size_t(g.ncell()) * std::size_t(nf);
    m.nf = nf;
    m.nu.assign(std::size_t(nf), 1e13);
    m.alpha.assign(n, 0.0);
    m.emis.assign(n, 0.0);
    m.jscat.assign(n, 0.0);
    m.star_int.assign(std::size_t(nf), 0.0);
    m.background.assign(std::size_t(nf), 0.0);
    m.r_out = ri.back();
    m.heating.assign(std::size_t(g.ncell()), 0.0);
    m.heating_alpha.assign(std::size_t(g.ncell()), 0.0);
    m.source = SourceForm::constant;
    return m;
}

// The weights of the formal solution of a part of optical depth x with S linear in tau, from their
// exponential form: w_in = (1 - e^-x)/x - e^-x = sum_n>=1 (-1)^(n+1) n x^n / (n+1)!, w_out = 1 - (1 - e^-x)/x
// = sum_n>=1 (-1)^(n+1) x^n / (n+1)!, in long double, summed to convergence below x = 1.
struct ExactWeights {
    long double att, w_in, w_out;
};
ExactWeights exact_weights(long double x) {
    if (x >= 1.0L) {
        const long double e = std::exp(-x);
        const long double frac = (1.0L - e) / x;
        return ExactWeights{e, frac - e, 1.0L - frac};
    }
    long double w_in = 0.0L;
    long double w_out = 0.0L;
    long double term = 1.0L;  // (-1)^(n+1) x^n / (n+1)!
    for (int n = 1; n < 40; ++n) {
        term *= (n == 1 ? x : -x) / (n + 1);
        w_in += n * term;
        w_out += term;
    }
    return ExactWeights{std::exp(-x), w_in, w_out};
}

// One piece of a ray in a single cell with S linear in 1/r: pole-on at b = 2 through the shell between
// r = 1 and 3, the ray parallel to the axis. It is cut where r turns (s = 0), so its two parts run from
// 1/r = 1/3 to 1/2 and back, each of optical depth x = alpha sqrt(5), and S is linear in tau between the
// ends of each part. Every frequency is one case: the part's optical depth from the thin end of the
// series to thick, S rising or falling toward the closest approach, a background behind.
TEST(ObserveFormalSolution, APieceOfARayAgainstTheExactExponentialForm) {
    struct Case {
        double x;      // optical depth of each half
        double s_r;    // S at the outer wall, 1/r = 1/3
        double s_b;    // S at the closest approach, 1/r = 1/2
        double i_in;   // the intensity behind the model
        double tol;    // relative: rounding of the closed form loses 2e-16 / x of w_out near x = 1e-3
    };
    const Case cases[] = {
        {1e-7, 1.0, 3.0, 0.0, 1e-14},   {2e-5, 2.0, 0.5, 0.0, 1e-14},  {3e-4, 1.0, 4.0, 2e-4, 1e-14},
        {9e-4, 5.0, 1.0, 0.0, 1e-14},   {9.9e-4, 1.0, 6.0, 0.0, 1e-14}, {1.01e-3, 1.0, 6.0, 0.0, 1e-12},
        {0.05, 1.0, 2.0, 0.7, 1e-13},   {0.8, 3.0, 1.0, 0.0, 1e-13},   {6.0, 1.0, 5.0, 4.0, 1e-13},
        {60.0, 2.0, 1.0, 0.0, 1e-13},
    };
    const int nf = int(std::size(cases));
    ObsModel lin = bare_model({1.0, 3.0}, {0.0, 0.5 * kPi}, nf);
    ObsModel con = lin;
    const double half = std::sqrt(5.0);
    const double rinv_bar = 0.4;
    lin.source = SourceForm::linear;
    lin.coef.resize(std::size_t(nf));
    lin.frame.assign(1, CellFrame{rinv_bar, 0.5, kInf, kInf});  // no bends: the two parts as they are
    for (int k = 0; k < nf; ++k) {
        const Case& c = cases[k];
        const double g = (c.s_b - c.s_r) / (0.5 - 1.0 / 3.0);
        lin.coef[std::size_t(k)] = SourceCoef{c.x / half, c.s_r + g * (rinv_bar - 1.0 / 3.0), g, 0.0};
        lin.alpha[std::size_t(k)] = con.alpha[std::size_t(k)] = c.x / half;
        con.emis[std::size_t(k)] = c.s_r * c.x / half;  // S = j / alpha = s_r
        lin.background[std::size_t(k)] = con.background[std::size_t(k)] = c.i_in;
    }
    const Ray ray = ray_at(2.0, 0.0, 0.0);
    TraceScratch sc;
    std::vector<double> in(static_cast<std::size_t>(nf));
    trace_ray(lin, ray, false, false, in.data(), sc);
    for (int k = 0; k < nf; ++k) {
        const Case& c = cases[k];
        const ExactWeights w = exact_weights(c.x);
        const long double first = c.i_in * w.att + c.s_r * w.w_in + c.s_b * w.w_out;
        const long double expect = first * w.att + c.s_b * w.w_in + c.s_r * w.w_out;
        EXPECT_NEAR(in[std::size_t(k)] / double(expect), 1.0, c.tol) << "linear, x " << c.x;
    }
    // One value per cell: the whole chord at once, I = I_in e^-X + S (1 - e^-X), X = 2 x; above X = 1e-5
    // its closed form (1 - e^-X) / X loses 1e-16 / X.
    trace_ray(con, ray, false, false, in.data(), sc);
    for (int k = 0; k < nf; ++k) {
        const Case& c = cases[k];
        const ExactWeights w = exact_weights(2.0L * c.x);
        const long double expect = c.i_in * w.att + c.s_r * (w.w_in + w.w_out);
        EXPECT_NEAR(in[std::size_t(k)] / double(expect), 1.0, c.tol + 2e-16 / c.x) << "constant, X " << 2.0 * c.x;
    }
}

// The limited slopes of the source function in 1/r, on a scattering source (S = alpha_s J / alpha, one
// value per cell) that varies along the rows of shells r = 1 .. 128 doubling outward:
// - row 1 linear in 1/r, v = 20 - 12/r at the cells' means of 1/r: every cell takes the slope -12, the
//   inner and outer one from their one neighbour, so the profile is the linear source itself;
// - row 2 the same with a step up by 6 between cells 4 and 5: the centred slopes of cells 4 and 5 are
//   limited, each reaching on its wall toward the smooth side exactly the value of the neighbour there;
// - row 3 the same with cell 4 raised by 5, a maximum (flat), and cell 5 then a minimum (flat); cell 3,
//   below the maximum, is limited by its inner neighbour.
// In every cell with neighbours on both sides, S on each wall lies between the cell's value and the
// neighbour's across that wall.
TEST(ObserveSource, SlopesFollowALinearSourceAndAreLimitedAtStepsAndExtrema) {
    std::vector<double> ri;
    for (int k = 0; k <= 7; ++k) ri.push_back(std::ldexp(1.0, k));
    ObsModel m = bare_model(ri, {0.0, 0.5, 1.0, 0.5 * kPi}, 1);
    const RayGrid& g = m.grid;
    auto xbar = [&](int ir) {
        const double r1 = g.ri[std::size_t(ir - 1)];
        const double r2 = g.ri[std::size_t(ir)];
        return 1.5 * (r2 * r2 - r1 * r1) / (r2 * r2 * r2 - r1 * r1 * r1);
    };
    auto value = [&](int it, int ir) {
        const double v = 20.0 - 12.0 * xbar(ir);
        if (it == 2 && ir >= 5) return v + 6.0;
        if (it == 3 && ir == 4) return v + 5.0;
        return v;
    };
    for (int ir = 1; ir <= g.nr; ++ir)
        for (int it = 1; it <= g.nth2; ++it) {
            const std::size_t c = std::size_t(cell_index(g, it, ir));
            m.alpha[c] = 0.3 / ri[std::size_t(ir)];
            m.jscat[c] = m.emis[c] = value(it, ir) * m.alpha[c];
        }
    add_source_slopes(m);
    ASSERT_EQ(m.source, SourceForm::linear);
    auto coef = [&](int it, int ir) { return m.coef[std::size_t(cell_index(g, it, ir))]; };
    // S of cell (it, ir) on its wall toward the centre (inner) or away from it.
    auto on_wall = [&](int it, int ir, bool inner) {
        const SourceCoef c = coef(it, ir);
        const double x = 1.0 / g.ri[std::size_t(inner ? ir - 1 : ir)];
        return c.src + c.grad_rinv * (x - m.frame[std::size_t(cell_index(g, it, ir))].rinv_bar);
    };
    for (int ir = 1; ir <= g.nr; ++ir) {
        EXPECT_NEAR(m.frame[std::size_t(cell_index(g, 1, ir))].rinv_bar, xbar(ir), 1e-15 * xbar(ir));
        EXPECT_NEAR(coef(1, ir).src, value(1, ir), 1e-14 * value(1, ir));
        EXPECT_NEAR(coef(1, ir).grad_rinv, -12.0, 1e-12) << "linear row, cell " << ir;
    }
    EXPECT_NEAR(on_wall(2, 4, true), value(2, 3), 1e-12);
    EXPECT_NEAR(on_wall(2, 5, false), value(2, 6), 1e-12);
    EXPECT_NEAR(on_wall(3, 3, true), value(3, 2), 1e-12);
    EXPECT_EQ(coef(3, 4).grad_rinv, 0.0);
    EXPECT_EQ(coef(3, 5).grad_rinv, 0.0);
    for (int it = 1; it <= g.nth2; ++it)
        for (int ir = 2; ir < g.nr; ++ir)
            for (bool inner : {true, false}) {
                const double c = value(it, ir);
                const double nb = value(it, inner ? ir - 1 : ir + 1);
                const double w = on_wall(it, ir, inner);
                EXPECT_GE(w, std::min(c, nb) - 1e-12) << "row " << it << " cell " << ir << " inner " << inner;
                EXPECT_LE(w, std::max(c, nb) + 1e-12) << "row " << it << " cell " << ir << " inner " << inner;
            }
}

// The intensity along a ray through one cell (the shell r = 1 .. 3, one row from the pole to the
// equator, optically thin) whose source function is linear in |cos theta|, S = 1 + 1.6 (|mu| - 1/2), with
// the bends that 1 % of S allows, against a fine walk along the ray with the exact S. Random rays stay
// within 2 %. On the rays of the table cos theta turns at s = 0.21 .. 0.26 between the closest approach
// (s = 0) and the exit, and the midpoint of that stretch lies on the chord of |mu| between its ends
// (within 1e-3, below the bends), so no halving would see the bump of |mu| that the chord misses, by up
// to 0.08: only the cut where cos theta turns keeps these rays to 0.25 % (without it, 0.8 to 1 %).
TEST(ObserveFormalSolution, ARayWhoseCosThetaTurnsInACellFollowsAFineWalk) {
    ObsModel m = bare_model({1.0, 3.0}, {0.0, 0.5 * kPi}, 1);
    const double alpha = 0.05;
    const double src = 1.0;
    const double gm = 1.6;
    const double mubar = 0.5;
    m.source = SourceForm::linear;
    m.alpha[0] = alpha;
    m.coef.assign(1, SourceCoef{alpha, src, 0.0, gm});
    m.frame.assign(1, CellFrame{0.5, mubar, kInf, 0.01 * src / gm});
    auto fine_walk = [&](const Ray& ray) {
        auto s_of = [&](double s) {
            return src + gm * (std::fabs(ray.z0 + s * ray.dz) / std::sqrt(ray.b * ray.b + s * s) - mubar);
        };
        const double s_out = std::sqrt(9.0 - ray.b * ray.b);
        const int nstep = 4000;
        const double h = 2.0 * s_out / nstep;
        const ExactWeights w = exact_weights(alpha * h);
        long double in = 0.0L;
        double sa = s_of(-s_out);
        for (int i = 1; i <= nstep; ++i) {
            const double sb = s_of(-s_out + i * h);
            in = in * w.att + sa * w.w_in + sb * w.w_out;
            sa = sb;
        }
        return double(in);
    };
    TraceScratch sc;
    struct Turning {
        double u, v, incl;
    };
    const Turning turning[] = {{0.2, 1.0, 1.3303358701651666},
                               {0.15, 1.1, 1.3815493049717733},
                               {0.2, -1.0, 1.3303358701651666},
                               {0.2, 1.0, kPi - 1.3303358701651666}};
    for (const Turning& t : turning) {
        const Ray ray = ray_at(t.u, t.v, t.incl);
        const double s_turn = ray.dz * ray.b * ray.b / ray.z0;
        ASSERT_GT(std::fabs(s_turn), 0.2);
        ASSERT_LT(std::fabs(s_turn), 0.3);
        double in = 0.0;
        trace_ray(m, ray, false, false, &in, sc);
        EXPECT_NEAR(in / fine_walk(ray), 1.0, 0.005) << t.u << " " << t.v << " " << t.incl;
    }
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    for (int n = 0; n < 200; ++n) {
        const double b = 1.0 + 2.0 * uni(gen);
        const double phi = 2.0 * kPi * uni(gen);
        const Ray ray = ray_at(b * std::cos(phi), b * std::sin(phi), kPi * uni(gen));
        double in = 0.0;
        trace_ray(m, ray, false, false, &in, sc);
        EXPECT_NEAR(in / fine_walk(ray), 1.0, 0.02) << "random ray " << n;
    }
}

std::string lines_of_values(const std::vector<double>& v) {
    std::ostringstream s;
    s.precision(17);
    for (double x : v) s << x << "\n";
    return s.str();
}

// The scattering source between the model's grid frequencies. A model of four cells (two shells about
// 12 and 24 AU, two rows) of one species without thermal emission (T = 0): kappa_scat differs at every grid frequency,
// and so does the mean intensity J that kivor's scattering source alpha_s J stands for, one cell with J = 0
// at one grid frequency. At an observed frequency between grid points nu0 < nu < nu1, w = log(nu/nu0) /
// log(nu1/nu0), the opacity and J are interpolated in log-log, alpha_s = alpha_s0^(1-w) alpha_s1^w and
// J = J0^(1-w) J1^w (linearly in log nu where one of them is zero), and the source is alpha_s J; at a grid
// frequency it is kivor's value.
TEST(ObserveModel, TheScatteringSourceBetweenGridFrequencies) {
    test::ScratchDir dir;
    const std::vector<double> grid_nu{1e12, 1e13, 1e14, 1e15};
    const std::vector<double> ka{0.01, 0.02, 0.05, 0.1};
    const std::vector<double> ks{1.0, 2.0, 8.0, 20.0};
    const double rho = 1e-18;
    // J [erg/s/cm^2/Hz/sr] of the cells (it, ir) = (1,1), (2,1), (1,2), (2,2) at the grid frequencies.
    const std::vector<std::vector<double>> jmean{{1e-10, 3e-10, 5e-11, 1e-12},
                                                 {2e-10, 4e-10, 0.0, 3e-12},
                                                 {5e-11, 6e-11, 2e-10, 1e-11},
                                                 {0.0, 1e-10, 1e-10, 1e-12}};
    const double au = 1.495978707e13;
    test::write_file("radius.inp", "2\n" + lines_of_values({12.0 * au, 24.0 * au}));
    test::write_file("theta.inp", "2 1\n" + lines_of_values({0.125 * kPi, 0.375 * kPi}));
    test::write_file("frequency.inp", "4\n" + lines_of_values(grid_nu));
    test::write_file("dustopac.inp", "1\n1\n----\n-1\n1\n----\n");
    test::write_file("dustopac_1.inp", "4 1\n" + lines_of_values(ka) + lines_of_values(ks));
    test::write_file("dustdens.inp", "1 2 2 1\n" + lines_of_values({rho, rho, rho, rho}));
    test::write_file("starinfo.inp", "1\n7e10\n2e33\n");
    test::write_file("starspectrum.inp", "4\n1e12 1e-20\n1e13 1e-20\n1e14 1e-20\n1e15 1e-20\n");
    test::write_file("dusttemp_final.dat", "1 2 2 1\n\n1\n0\n0\n0\n0\n");
    std::vector<double> js;
    for (int k = 0; k < 4; ++k)
        for (int it = 1; it <= 2; ++it)
            for (int ir = 1; ir <= 2; ++ir)
                js.push_back(rho * ks[std::size_t(k)] * jmean[std::size_t((ir - 1) * 2 + (it - 1))][std::size_t(k)]);
    test::write_file("scatsource.dat", "4 2 2 1\n\n" + lines_of_values(js));
    reset_model_state();
    read_all();
    // Between 1e13 and 1e14 at w = 0.3, between 1e12 and 1e13 at w = 0.75, and on a grid frequency.
    struct Obs {
        double nu;
        int i0;
        double w;
    };
    const Obs obs[] = {{1e13 * std::pow(10.0, 0.3), 1, 0.3}, {1e12 * std::pow(10.0, 0.75), 0, 0.75}, {1e14, 2, 0.0}};
    std::vector<double> nu_obs;
    for (const Obs& o : obs) nu_obs.push_back(o.nu);
    const ObsModel m = make_obs_model(read_model_results(), nu_obs, SourceForm::constant);
    const RayGrid& g = m.grid;
    const int nf = int(nu_obs.size());
    auto loglog = [](double y0, double y1, double w) {
        if (w == 0.0) return y0;
        if (y0 > 0.0 && y1 > 0.0) return std::pow(y0, 1.0 - w) * std::pow(y1, w);
        return y0 + (y1 - y0) * w;
    };
    for (int ir = 1; ir <= 2; ++ir)
        for (int it = 1; it <= 2; ++it) {
            const std::vector<double>& jc = jmean[std::size_t((ir - 1) * 2 + (it - 1))];
            for (int k = 0; k < nf; ++k) {
                const Obs& o = obs[k];
                const std::size_t i0 = std::size_t(o.i0);
                const double alpha_s = rho * loglog(ks[i0], ks[i0 + 1], o.w);
                const double alpha_a = rho * loglog(ka[i0], ka[i0 + 1], o.w);
                const double expect = alpha_s * loglog(jc[i0], jc[i0 + 1], o.w);
                const std::size_t i = std::size_t(cell_index(g, it, ir)) * std::size_t(nf) + std::size_t(k);
                EXPECT_NEAR(m.jscat[i], expect, 1e-12 * expect) << "cell " << it << " " << ir << " nu " << o.nu;
                EXPECT_EQ(m.emis[i], m.jscat[i]);
                EXPECT_NEAR(m.alpha[i], alpha_a + alpha_s, 1e-12 * (alpha_a + alpha_s));
            }
        }
}

// The SED's error estimate against the true error. An optically thin disk-like model (the shell r = 1 .. 5
// with three rows, the equatorial row 10 times as bright as the polar one) has the flux sum j V exactly,
// whatever the inclination, and its image varies in azimuth more and more toward edge-on: at every
// inclination from face-on to edge-on and at two tolerances, the estimated error is reached and bounds
// the true one. A star alone (a constant intensity over its disk) is integrated exactly by the first rules
// in radius and in azimuth, and the estimate says so: the flux is pi R^2 S to rounding, and the tightest
// tolerance costs no more rays than the loosest.
TEST(ObserveSed, TheErrorEstimateBoundsTheTrueErrorAndSeesAnExactRule) {
    ObsModel m = bare_model({1.0, 5.0}, {0.0, 1.0, 1.35, 0.5 * kPi}, 1);
    const RayGrid& g = m.grid;
    double exact = 0.0;
    for (int it = 1; it <= g.nth2; ++it) {
        const std::size_t c = std::size_t(cell_index(g, it, 1));
        m.alpha[c] = 1e-12;
        m.emis[c] = it == 3 ? 1.0 : it == 2 ? 0.3 : 0.1;
        exact += m.emis[c] * 4.0 * kPi / 3.0 * (125.0 - 1.0) * (g.costh[std::size_t(it - 1)] - g.costh[std::size_t(it)]);
    }
    for (double tol : {0.01, 0.001})
        for (double incl_deg : {0.0, 20.0, 40.0, 55.0, 70.0, 80.0, 85.0, 90.0}) {
            SedOptions o;
            o.tol = tol;
            const SedResult r = observe_sed(m, incl_deg * kPi / 180.0, o);
            EXPECT_TRUE(r.converged) << "tol " << tol << " incl " << incl_deg;
            EXPECT_LE(r.change, tol) << "tol " << tol << " incl " << incl_deg;
            EXPECT_LE(std::fabs(r.flux[0] / exact - 1.0), r.change) << "tol " << tol << " incl " << incl_deg;
        }

    ObsModel star = bare_model({1.0, 5.0}, {0.0, 1.0, 1.35, 0.5 * kPi}, 1);
    star.r_star = 0.5;
    star.star_int[0] = 3.0;
    for (double incl : {0.0, 1.2}) {
        SedOptions tight;
        tight.tol = 1e-12;
        SedOptions loose;
        loose.tol = 0.9;
        const SedResult t = observe_sed(star, incl, tight);
        const SedResult l = observe_sed(star, incl, loose);
        EXPECT_TRUE(t.converged);
        EXPECT_LE(t.change, 1e-14);
        EXPECT_NEAR(t.flux[0] / (kPi * 0.25 * 3.0), 1.0, 1e-14);
        EXPECT_EQ(t.nrays, l.nrays) << "incl " << incl;
    }
}

// A thin disk whose cells carry Monte Carlo noise: an optically thin model (24 radial cells from 1 to 100,
// 8 theta rows crowded to the equator, the emission falling as r^-2 and in a Gaussian layer) whose every
// cell's emissivity is that of a few packages (Poisson with a mean of 4, as the scattered light of the
// outer disk in the ultraviolet), at three frequencies with independent draws, has the flux sum j V
// exactly at every inclination. Its estimated error, and that of the same disk without the noise, bounds
// the true one at every inclination and both tolerances: the changes of alternating sign are combined as
// independent errors, those of one sign in full (the magnitude of the summed changes alone, or the root of
// the sum of their squares alone, or half of their sum, each falls below the true error here).
TEST(ObserveSed, TheErrorEstimateBoundsTheTrueErrorOfANoisyDisk) {
    std::vector<double> ri;
    for (int i = 0; i <= 24; ++i) ri.push_back(std::pow(100.0, i / 24.0));
    std::vector<double> thetai{0.0};
    for (double c : {0.8, 0.5, 0.3, 0.2, 0.12, 0.07, 0.03}) thetai.push_back(std::acos(c));
    thetai.push_back(0.5 * kPi);
    const int nf = 3;
    ObsModel smooth = bare_model(ri, thetai, nf);
    const RayGrid& g = smooth.grid;
    ObsModel noisy = smooth;
    std::mt19937_64 rng(20240611);
    std::poisson_distribution<int> packages(4.0);
    auto scatter = [&](std::mt19937_64& g) { return (packages(g) + 0.25) / 4.25; };
    std::vector<double> exact_smooth(nf, 0.0);
    std::vector<double> exact_noisy(nf, 0.0);
    for (int ir = 1; ir <= g.nr; ++ir)
        for (int it = 1; it <= g.nth2; ++it) {
            const double r1 = ri[std::size_t(ir - 1)];
            const double r2 = ri[std::size_t(ir)];
            const double mu = 0.5 * (g.costh[std::size_t(it - 1)] + g.costh[std::size_t(it)]);
            const double vol = 4.0 * kPi / 3.0 * (r2 * r2 * r2 - r1 * r1 * r1) * (g.costh[std::size_t(it - 1)] - g.costh[std::size_t(it)]);
            const double rm = 0.5 * (r1 + r2);
            const double j = std::exp(-mu * mu / (2.0 * 0.1 * 0.1)) / (rm * rm);
            for (int k = 0; k < nf; ++k) {
                const std::size_t i = std::size_t(cell_index(g, it, ir)) * std::size_t(nf) + std::size_t(k);
                smooth.alpha[i] = noisy.alpha[i] = 1e-12;
                smooth.emis[i] = j;
                noisy.emis[i] = j * scatter(rng);
                exact_smooth[std::size_t(k)] += smooth.emis[i] * vol;
                exact_noisy[std::size_t(k)] += noisy.emis[i] * vol;
            }
        }
    for (double tol : {0.01, 0.003})
        for (double incl_deg : {20.0, 50.0, 70.0, 80.0, 85.0}) {
            SedOptions o;
            o.tol = tol;
            const SedResult s = observe_sed(smooth, incl_deg * kPi / 180.0, o);
            const SedResult n = observe_sed(noisy, incl_deg * kPi / 180.0, o);
            ASSERT_TRUE(s.converged && n.converged) << "tol " << tol << " incl " << incl_deg;
            EXPECT_LE(n.change, tol);
            for (int k = 0; k < nf; ++k) {
                EXPECT_LE(std::fabs(s.flux[std::size_t(k)] / exact_smooth[std::size_t(k)] - 1.0), s.change)
                    << "smooth, tol " << tol << " incl " << incl_deg << " frequency " << k;
                EXPECT_LE(std::fabs(n.flux[std::size_t(k)] / exact_noisy[std::size_t(k)] - 1.0), n.change)
                    << "noisy, tol " << tol << " incl " << incl_deg << " frequency " << k;
            }
        }
}

// The integral of 2 sqrt(a^2 - x^2 - y^2) (the chord of a sphere of radius a) over the rectangle
// [x0, x1] x [y0, y1]: the integral over y in closed form, over x by Simpson's rule on n steps.
double sphere_chord_integral(double a, double x0, double x1, double y0, double y1, int n) {
    auto in_y = [&](double x) {
        const double c2 = a * a - x * x;
        if (c2 <= 0.0) return 0.0;
        const double c = std::sqrt(c2);
        auto prim = [&](double y) {
            const double t = std::clamp(y, -c, c);
            return 0.5 * (t * std::sqrt(std::max(0.0, c2 - t * t)) + c2 * std::asin(t / c));
        };
        return 2.0 * (prim(y1) - prim(y0));
    };
    const double h = (x1 - x0) / n;
    double sum = in_y(x0) + in_y(x1);
    for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0 : 2.0) * in_y(x0 + i * h);
    return sum * h / 3.0;
}

// The image of an optically thin sphere of uniform emissivity j = 1 (radius 1, a hole of radius 1e-3):
// its brightness is the chord 2 sqrt(1 - x^2 - y^2), whose integral over every pixel is known. At a pixel
// budget of 0.3 %, the pixels inside the disk take Simpson's combination of the corners and the centre,
// exact to the fourth order, and are within 2e-4 of their integrals; those on the limb, where the
// brightness has a square-root edge, within 2 %; the whole image holds the sphere's emission 4 pi / 3
// to 2e-4.
TEST(ObserveImage, PixelsOfASmoothBrightnessAreItsIntegralsOverThem) {
    const double r_hole = 1e-3;
    ObsModel m = bare_model({r_hole, 1.0}, {0.0, 0.5 * kPi}, 1);
    m.alpha[0] = 1e-12;
    m.emis[0] = 1.0;
    ImageOptions o;
    o.npix = 8;
    o.size = 2.2;
    o.incl = 0.7;
    o.pa = 0.3;
    o.tol = 0.003;
    const ImageResult img = observe_image(m, o);
    ASSERT_EQ(img.pix.size(), std::size_t(o.npix * o.npix));
    const double h = o.size / o.npix;
    double sum = 0.0;
    int inside = 0;
    for (int iy = 0; iy < o.npix; ++iy)
        for (int ix = 0; ix < o.npix; ++ix) {
            const double x0 = -0.5 * o.size + ix * h;
            const double y0 = -0.5 * o.size + iy * h;
            const double exact = sphere_chord_integral(1.0, x0, x0 + h, y0, y0 + h, 2000) -
                                 sphere_chord_integral(r_hole, x0, x0 + h, y0, y0 + h, 2000);
            const double v = img.pix[std::size_t(iy * o.npix + ix)];
            sum += v;
            const double far = std::hypot(std::max(std::fabs(x0), std::fabs(x0 + h)),
                                          std::max(std::fabs(y0), std::fabs(y0 + h)));
            if (far < 1.0) {
                ++inside;
                EXPECT_NEAR(v / exact, 1.0, 2e-4) << "pixel " << ix << " " << iy;
            } else if (exact > 0.0) {
                EXPECT_NEAR(v / exact, 1.0, 0.02) << "limb pixel " << ix << " " << iy;
            } else {
                EXPECT_EQ(v, 0.0) << "pixel " << ix << " " << iy;
            }
        }
    EXPECT_EQ(inside, 32);
    EXPECT_NEAR(sum / (4.0 / 3.0 * kPi * (1.0 - r_hole * r_hole * r_hole)), 1.0, 2e-4);
}

}  // namespace
}  // namespace kivor::observe
