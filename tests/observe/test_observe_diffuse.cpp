// The diffuse field of kivor-observe's Monte Carlo at the observed frequencies: the flights' geometry,
// where the packages' energy goes, optically thin shells against their analytic fields, reproducibility,
// and kivor's own scattering source on a disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "dust/dust.h"
#include "model/input.h"
#include "observe/diffuse.h"
#include "observe/observe.h"
#include "tests/testutil.h"

namespace kivor::observe {
namespace {

constexpr double kAu = 1.495978707e13;

// A spherical shell r_in..r_out on nr x nth2 cells (radial walls spaced in log r, theta walls evenly),
// uniform at every frequency: extinction alpha_a + alpha_s, thermal emissivity j_th, a star of radius
// r_star and surface intensity s_star. Nothing of the global model state is needed (iscat 0, one species).
struct Shell {
    int nr = 6;
    int nth2 = 5;
    double r_in = 1.0 * kAu;
    double r_out = 3.0 * kAu;
    double alpha_a = 0.0;
    double alpha_s = 0.0;
    double j_th = 0.0;
    double r_star = 7e10;
    double s_star = 1.0;
};

ObsModel shell_model(const Shell& s, int nf = 1) {
    ObsModel m;
    RayGrid& g = m.grid;
    g.nr = s.nr;
    g.nth2 = s.nth2;
    for (int k = 0; k <= s.nr; ++k) g.ri.push_back(s.r_in * std::pow(s.r_out / s.r_in, double(k) / s.nr));
    for (int k = 0; k <= s.nth2; ++k) g.thetai.push_back(0.5 * kPi * k / s.nth2);
    for (double t : g.thetai) g.costh.push_back(std::cos(t));
    g.costh.front() = 1.0;
    g.costh.back() = 0.0;
    m.nf = nf;
    m.nu.assign(std::size_t(nf), 1e14);
    const std::size_t n = std::size_t(g.ncell()) * std::size_t(nf);
    m.alpha.assign(n, s.alpha_a + s.alpha_s);
    m.alpha_scat.assign(n, s.alpha_s);
    m.emis.assign(n, s.j_th);
    m.jscat.assign(n, 0.0);
    m.star_int.assign(std::size_t(nf), s.s_star);
    m.background.assign(std::size_t(nf), 0.0);
    m.r_star = s.r_star;
    m.r_out = s.r_out;
    return m;
}

// The volume of cell (it, ir) and its mirror image.
double volume(const RayGrid& g, int cell) {
    const int ir = cell / g.nth2, it = cell % g.nth2;
    const double r1 = g.ri[std::size_t(ir)], r2 = g.ri[std::size_t(ir + 1)];
    return 4.0 * kPi / 3.0 * (r2 * r2 * r2 - r1 * r1 * r1) * (g.costh[std::size_t(it)] - g.costh[std::size_t(it + 1)]);
}

// The diffuse scattered luminosity sum 4 pi jdiff V at frequency k.
double diffuse_luminosity(const ObsModel& m, const DiffuseResult& r, int k) {
    double sum = 0.0;
    for (int c = 0; c < m.grid.ncell(); ++c)
        sum += kFourPi * r.jdiff[std::size_t(c) * std::size_t(m.nf) + std::size_t(k)] * volume(m.grid, c);
    return sum;
}

// The length inside the shell r1 < r < r2 of the ray from radius r (r1 <= r <= r2) in the direction at
// cosine mu to the radius vector: to the outer sphere, less the chord through the inner one.
double chord(double r, double mu, double r1, double r2) {
    const double b2 = r * r * (1.0 - mu * mu);
    double len = -r * mu + std::sqrt(std::max(0.0, r2 * r2 - b2));
    if (mu < 0.0 && b2 < r1 * r1) len -= 2.0 * std::sqrt(r1 * r1 - b2);
    return len;
}

// The mean over directions of that length, (1/2) int chord dmu (midpoint rule, fine enough for the
// square-root edges at the tangents to the inner sphere).
double mean_chord(double r, double r1, double r2) {
    const int n = 4000;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += chord(r, -1.0 + 2.0 * (i + 0.5) / n, r1, r2);
    return sum / n;
}

// ---- The flights' geometry: the ray tracer's pieces along a flight p0 + t d ----

// A flight from p0 along the unit vector d as the diffuse packages cut it: the ray of closest point
// p0 - (p0.d) d, pieces from s = p0.d on. Its pieces cover the path to the outer sphere except the hole,
// each in the cell its midpoint lies in, in order and without gaps outside the hole; cut at s_to, they
// are the same pieces up to there.
TEST(DiffuseFlights, ThePiecesOfAFlightCoverItsPathInTheRightCells) {
    Shell s;
    const ObsModel m = shell_model(s);
    const RayGrid& g = m.grid;
    const double r1 = g.ri.front(), r2 = g.ri.back();
    struct Case {
        const char* what;
        double p[3];
        double d[3];
    };
    const double inv3 = 1.0 / std::sqrt(3.0);
    const Case cases[] = {
        {"from inside a cell, oblique", {1.7 * kAu, 0.2 * kAu, 0.4 * kAu}, {0.6, -0.48, 0.64}},
        {"from inside a cell through the hole", {2.0 * kAu, 0.0, 0.3 * kAu}, {-0.98, 0.0, -0.19899748742132398}},
        {"radial from the centre (b = 0)", {0.0, 0.0, 0.0}, {inv3, inv3, inv3}},
        {"radial outward from a cell (b = 0)", {1.5 * inv3 * kAu, 1.5 * inv3 * kAu, 1.5 * inv3 * kAu}, {inv3, inv3, inv3}},
        {"radial inward through the centre", {2.5 * kAu, 0.0, 0.0}, {-1.0, 0.0, 0.0}},
        {"along the axis from the centre", {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}},
        {"down the axis through the hole", {0.0, 0.0, 2.2 * kAu}, {0.0, 0.0, -1.0}},
        {"parallel to the axis off it", {1.2 * kAu, 0.5 * kAu, -1.0 * kAu}, {0.0, 0.0, 1.0}},
        {"in the equatorial plane", {1.3 * kAu, 1.0 * kAu, 0.0}, {-0.8, 0.6, 0.0}},
    };
    std::vector<Segment> segs;
    std::vector<ConeRoot> roots;
    for (const Case& c : cases) {
        const double s0 = c.p[0] * c.d[0] + c.p[1] * c.d[1] + c.p[2] * c.d[2];
        double q[3];
        for (int i = 0; i < 3; ++i) q[i] = c.p[i] - s0 * c.d[i];
        const Ray ray{std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]), q[2], c.d[2]};
        ray_segments(g, ray, s0, segs, roots);
        ASSERT_FALSE(segs.empty()) << c.what;
        // The path to the outer sphere and its part inside the hole, from the distances along the flight.
        const double b2 = ray.b * ray.b;
        const double t_out = std::sqrt(r2 * r2 - b2) - s0;
        double hole = 0.0;
        if (b2 < r1 * r1) {
            const double h = std::sqrt(r1 * r1 - b2);
            hole = std::max(0.0, std::min(h, t_out + s0) - std::max(-h, s0));
        }
        double total = 0.0;
        double s_prev = s0;
        for (const Segment& seg : segs) {
            EXPECT_GT(seg.ds, 0.0) << c.what;
            EXPECT_GE(seg.s, s_prev - 1e-9 * r2) << c.what;  // in order
            const double sm = seg.s + 0.5 * seg.ds;
            double p[3];
            for (int i = 0; i < 3; ++i) p[i] = q[i] + sm * c.d[i];
            const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            EXPECT_EQ(seg.cell, find_cell(g, r, std::fabs(p[2]))) << c.what << " at s = " << sm;
            total += seg.ds;
            s_prev = seg.s + seg.ds;
        }
        EXPECT_NEAR(total, t_out - hole, 1e-9 * r2) << c.what;
        EXPECT_NEAR(s_prev, t_out + s0, 1e-9 * r2) << c.what;
        // Cut at s_to: the same pieces up to there, the last one ending at s_to on no wall.
        const std::vector<Segment> full = segs;
        for (std::size_t icut : {std::size_t(0), full.size() / 2, full.size() - 1}) {
            const double s_to = full[icut].s + 0.3 * full[icut].ds;  // inside piece icut
            ray_segments(g, ray, s0, s_to, segs, roots);
            ASSERT_EQ(segs.size(), icut + 1) << c.what << " cut in piece " << icut;
            ASSERT_LE(segs.size(), full.size()) << c.what;
            for (std::size_t i = 0; i < segs.size(); ++i) {
                EXPECT_EQ(segs[i].cell, full[i].cell) << c.what << " piece " << i;
                EXPECT_EQ(segs[i].s, full[i].s) << c.what << " piece " << i;
                if (i + 1 < segs.size()) {
                    EXPECT_EQ(segs[i].ds, full[i].ds) << c.what << " piece " << i;
                }
            }
            const Segment& last = segs.back();
            EXPECT_NEAR(last.s + last.ds, s_to, 1e-9 * r2) << c.what << " cut in piece " << icut;
            EXPECT_LE(last.ds, full[segs.size() - 1].ds * (1.0 + 1e-12)) << c.what;
            EXPECT_EQ(last.end_rinv, 0.0) << c.what;
            EXPECT_EQ(last.end_mu, -1.0) << c.what;
        }
    }
}

// ---- Energy ----

// Every package's weight ends as direct light of the star, escaping light or absorbed light; without
// absorption (albedo 1) all of it escapes, and the direct part of a uniform shell is L exp(-tau). The
// path-length estimate of the diffuse light's scattering (sum 4 pi jdiff V) equals the scattering events'
// own tally within the noise: a wrong volume, 4 pi or weight in the estimator shows here.
TEST(DiffuseEnergy, ThePackagesWeightEscapesOrIsAbsorbedAndBothEstimatesOfTheScatteringAgree) {
    struct Case {
        const char* what;
        double alpha_a, alpha_s, j_th;
    };
    const double dr = 2.0 * kAu;
    const Case cases[] = {
        {"pure scattering, tau 2, star", 0.0, 2.0 / dr, 0.0},
        {"pure scattering, tau 0.3, star and emission", 0.0, 0.3 / dr, 3e-20},
        {"albedo 0.3, tau 4, star and emission (Russian roulette)", 2.8 / dr, 1.2 / dr, 3e-20},
    };
    for (const Case& c : cases) {
        Shell s;
        s.alpha_a = c.alpha_a;
        s.alpha_s = c.alpha_s;
        s.j_th = c.j_th;
        const ObsModel m = shell_model(s);
        DiffuseOptions opt;
        opt.tol = 4e-3;
        opt.min_packages = 20000;
        DiffuseBudget b;
        const DiffuseResult r = diffuse_scattering(m, opt, &b);
        const double l = b.source[0];
        const double l_star = 4.0 * kPi * kPi * s.r_star * s.r_star * s.s_star;
        EXPECT_GT(r.packages[0], 0) << c.what;
        EXPECT_NEAR((b.direct[0] + b.escaped[0] + b.absorbed[0]) / (l + b.roulette[0]), 1.0, 1e-12) << c.what;
        if (c.alpha_a == 0.0) {
            EXPECT_EQ(b.absorbed[0], 0.0) << c.what;
            EXPECT_EQ(b.roulette[0], 0.0) << c.what;
            EXPECT_NEAR((b.direct[0] + b.escaped[0]) / l, 1.0, 1e-12) << c.what;
        } else {
            EXPECT_NE(b.roulette[0], 0.0) << c.what << ": the roulette was never played";
        }
        // The star's direct light: every radial ray has the optical depth of the shell.
        const double tau = (c.alpha_a + c.alpha_s) * dr;
        EXPECT_NEAR(b.direct[0] / (l_star * std::exp(-tau)), 1.0, 0.02) << c.what;  // the star's share of L drawn
        const double sd = diffuse_luminosity(m, r, 0);
        EXPECT_GT(sd, 0.0) << c.what;
        EXPECT_NEAR(sd / b.scattered[0], 1.0, 0.02) << c.what << " noise " << r.noise[0];
        EXPECT_LT(r.noise[0] * sd, opt.tol * l) << c.what;
        EXPECT_LT(r.packages[0], opt.max_packages) << c.what;
    }
}

// ---- Optically thin shells against their analytic fields ----

// A thin shell lit by the star: J_diff is the light scattered twice or more, of second order in the
// optical depth. The first scattering emits S1 = L (1 - exp(-tau)) albedo; of it the share alpha_s <l>
// scatters again, <l> the mean length inside the shell from a first-scattering point (uniform in r for a
// uniform shell, since the star's flux falls as 1/r^2) in an isotropic direction. And in every cell jdiff
// is small against the first-scattered emissivity alpha_s F*/(4 pi) at the cell's inner wall.
TEST(DiffuseThinShell, StarlightScatteredTwiceIsOfSecondOrderInTheOpticalDepth) {
    Shell s;
    const double dr = s.r_out - s.r_in;
    const double tau = 0.02;
    s.alpha_a = 0.5 * tau / dr;
    s.alpha_s = 0.5 * tau / dr;
    const ObsModel m = shell_model(s);
    DiffuseOptions opt;
    opt.tol = 2e-7;
    opt.min_packages = 20000;
    const DiffuseResult r = diffuse_scattering(m, opt);
    const double l_star = 4.0 * kPi * kPi * s.r_star * s.r_star * s.s_star;
    const double s1 = l_star * -std::expm1(-tau) * 0.5;
    double lbar = 0.0;
    const int nr = 200;
    for (int i = 0; i < nr; ++i) lbar += mean_chord(s.r_in + (i + 0.5) * dr / nr, s.r_in, s.r_out) / nr;
    const double expect = s1 * s.alpha_s * lbar;
    const double sd = diffuse_luminosity(m, r, 0);
    EXPECT_NEAR(sd / expect, 1.0, 0.04) << "noise " << r.noise[0] << " packages " << r.packages[0];
    EXPECT_LT(r.noise[0], 0.01);
    const RayGrid& g = m.grid;
    for (int c = 0; c < g.ncell(); ++c) {
        const double rin = g.ri[std::size_t(c / g.nth2)];
        const double first = s.alpha_s * kPi * s.s_star * s.r_star * s.r_star / (rin * rin) / kFourPi;
        EXPECT_GT(r.jdiff[std::size_t(c)], 0.0) << c;
        EXPECT_LT(r.jdiff[std::size_t(c)], 2.0 * tau * first) << c;
    }
}

// A thin shell of uniform thermal emissivity j without a star: inside it J(r) = (j / 2) int l(r, mu) dmu,
// l the length inside the shell along the direction; every cell's J_diff is the mean of J over its volume.
TEST(DiffuseThinShell, AnEmittingShellHasTheMeanIntensityOfItsEmissionAlongEveryDirection) {
    Shell s;
    s.nr = 5;
    s.nth2 = 3;
    s.r_in = 1.0 * kAu;
    s.r_out = 4.0 * kAu;
    s.alpha_a = 1e-6 / (s.r_out - s.r_in);
    s.alpha_s = 1e-6 / (s.r_out - s.r_in);
    s.j_th = 3e-20;
    s.s_star = 0.0;
    const ObsModel m = shell_model(s);
    DiffuseOptions opt;
    opt.tol = 1e-4;
    opt.min_packages = 100000;
    const DiffuseResult r = diffuse_scattering(m, opt);
    const RayGrid& g = m.grid;
    for (int ir = 0; ir < g.nr; ++ir) {
        const double r1 = g.ri[std::size_t(ir)], r2 = g.ri[std::size_t(ir + 1)];
        double num = 0.0, den = 0.0;
        const int n = 24;
        for (int i = 0; i < n; ++i) {
            const double rr = r1 + (i + 0.5) * (r2 - r1) / n;
            num += rr * rr * 0.5 * s.j_th * 2.0 * mean_chord(rr, s.r_in, s.r_out);
            den += rr * rr;
        }
        const double j_expect = num / den;
        for (int it = 0; it < g.nth2; ++it) {
            const double j = r.jdiff[std::size_t(ir * g.nth2 + it)] / s.alpha_s;
            EXPECT_NEAR(j / j_expect, 1.0, 0.03) << "ir " << ir << " it " << it << " packages " << r.packages[0];
        }
    }
}

// The same thin shell with anisotropic grains: the first scattering turns the star's radial light by the
// phase function, so the share scattered again is alpha_s int p(mu) l(r, mu) dmu (mu the cosine of the
// scattering angle, the direction's to the radius vector), mixed over the species by their shares
// rho_s kappa_scat,s of alpha_s. Henyey-Greenstein alone, and with two species (one Henyey-Greenstein of
// backward g, one with a forward table of Z11) under iscat 2.
TEST(DiffuseThinShell, AnisotropicGrainsScatterTheStarlightOnByTheirPhaseFunctionsAndShares) {
    Shell s;
    const double dr = s.r_out - s.r_in;
    const double tau = 0.02;
    s.alpha_a = 0.5 * tau / dr;
    s.alpha_s = 0.5 * tau / dr;
    ObsModel m = shell_model(s);
    const RayGrid& g = m.grid;
    // The mean of l over the first-scattering points (uniform in r) with the direction weight p(mu).
    auto mean_length = [&](const std::function<double(double)>& p) {
        double sum = 0.0, norm = 0.0;
        const int nr = 100, nmu = 4000;
        for (int j = 0; j < nmu; ++j) norm += p(-1.0 + 2.0 * (j + 0.5) / nmu);
        for (int i = 0; i < nr; ++i)
            for (int j = 0; j < nmu; ++j) {
                const double mu = -1.0 + 2.0 * (j + 0.5) / nmu;
                sum += p(mu) * chord(s.r_in + (i + 0.5) * dr / nr, mu, s.r_in, s.r_out);
            }
        return sum / (norm * nr);
    };
    auto hg = [](double gg) {
        return [gg](double mu) { return (1.0 - gg * gg) / std::pow(1.0 + gg * gg - 2.0 * gg * mu, 1.5); };
    };
    const double ztab[3] = {5.0, 1.0, 0.5};  // Z11 at 0, 90 and 180 degrees, linear in cos theta between
    auto table = [&](double mu) { return mu > 0.0 ? ztab[1] + (ztab[0] - ztab[1]) * mu : ztab[1] - (ztab[2] - ztab[1]) * mu; };
    struct Case {
        const char* what;
        int iscat;
        int nspec;
        double g1;
        double share1;  // species 1's share of alpha_s
    };
    const Case cases[] = {{"iscat 1, g = 0.7", 1, 1, 0.7, 1.0}, {"iscat 2, HG g = 0.5 and a table", 2, 2, 0.5, 0.3}};
    for (const Case& c : cases) {
        reset_model_state();
        ifrequencies.freq_nr = 2;
        // The observed 1e14 Hz between the model's 0.6e14 and 2e14 Hz, nearer the first in log nu (weight w
        // of the second): g and kappa_scat are given at both so that their interpolations (g linear, kappa
        // log-log in log nu) give the case's values; the table is the case's at the nearer frequency only.
        frequencies.nu(1) = 0.6e14;
        frequencies.nu(2) = 2e14;
        const double w = std::log(1e14 / 0.6e14) / std::log(2e14 / 0.6e14);
        idust.dust_nr_species = c.nspec;
        const double rho[2] = {1e-20, 2e-20};
        const double kappa_s[2] = {c.share1, (1.0 - c.share1) / 2.0};  // rho kappa_s in the ratio of the shares
        for (int ispec = 1; ispec <= c.nspec; ++ispec) {
            idust.dust_nr_size(ispec) = 1;
            dustopac.dust_kappa_scat(1, 1, 1, ispec) = kappa_s[ispec - 1] * std::pow(3.0, -w);
            dustopac.dust_kappa_scat(2, 1, 1, ispec) = kappa_s[ispec - 1] * std::pow(3.0, 1.0 - w);
            for (int ir = 1; ir <= g.nr; ++ir)
                for (int it = 1; it <= g.nth2; ++it) dustdenstemp.dustdens(1, ispec, it, ir) = rho[ispec - 1];
        }
        dustphase.iscat = c.iscat;
        dustphase.phase_form(1) = 1;
        dustphase.phase_g(1, 1) = c.g1 - 0.2 * w;
        dustphase.phase_g(2, 1) = c.g1 + 0.2 * (1.0 - w);
        if (c.nspec == 2) {
            dustphase.phase_form(2) = 2;
            dustphase.phase_nang(2) = 3;
            const double mu[3] = {1.0, 0.0, -1.0};
            const double angle[3] = {0.0, 90.0, 180.0};
            for (int k = 1; k <= 3; ++k) {
                dustphase.phase_mu(k, 2) = mu[k - 1];
                dustphase.phase_angle(k, 2) = angle[k - 1];
                dustphase.phase_z(1, k, 1, 2) = ztab[k - 1];
                dustphase.phase_z(1, k, 2, 2) = ztab[2 - (k - 1)];  // the mirror image: backward
            }
            for (int inu = 1; inu <= 2; ++inu) phase_table_integrals(2, inu);
        }
        DiffuseOptions opt;
        opt.tol = 2e-7;
        opt.min_packages = 20000;
        opt.iscat = c.iscat;
        const DiffuseResult r = diffuse_scattering(m, opt);
        double lbar = c.share1 * mean_length(hg(c.g1));
        if (c.nspec == 2) lbar += (1.0 - c.share1) * mean_length(table);
        const double l_star = 4.0 * kPi * kPi * s.r_star * s.r_star * s.s_star;
        const double expect = l_star * -std::expm1(-tau) * 0.5 * s.alpha_s * lbar;
        EXPECT_NEAR(diffuse_luminosity(m, r, 0) / expect, 1.0, 0.015) << c.what << ", noise " << r.noise[0];
        // against isotropic grains, whose <l> differs by far more than the tolerance
        const double iso = mean_length([](double) { return 1.0; });
        EXPECT_GT(std::fabs(lbar / iso - 1.0), 0.1) << c.what;
    }
    reset_model_state();
}

// ---- Reproducibility ----

// The same seed gives the same field whatever the number of threads, to the last bit; another seed a
// different field that agrees within the noise; a frequency at which nothing scatters takes no packages.
TEST(DiffuseReproducible, TheThreadCountChangesNothingAndTheSeedOnlyTheNoise) {
    Shell s;
    s.alpha_a = 1.0 / (s.r_out - s.r_in);
    s.alpha_s = 1.5 / (s.r_out - s.r_in);
    s.j_th = 2e-22;
    ObsModel m = shell_model(s, 3);
    for (int c = 0; c < m.grid.ncell(); ++c) {
        const std::size_t i = std::size_t(c) * 3 + 2;  // the third frequency: absorption only
        m.alpha[i] = s.alpha_a;
        m.alpha_scat[i] = 0.0;
        m.star_int[1] = 0.5;  // the second: another star brightness
    }
    DiffuseOptions opt;
    opt.tol = 3e-3;
    const DiffuseResult one = diffuse_scattering(m, opt);
    opt.threads = 3;
    const DiffuseResult three = diffuse_scattering(m, opt);
    EXPECT_EQ(one.jdiff, three.jdiff);
    EXPECT_EQ(one.packages, three.packages);
    EXPECT_EQ(one.noise, three.noise);
    EXPECT_EQ(one.packages[2], 0);
    EXPECT_EQ(one.noise[2], 0.0);
    for (int c = 0; c < m.grid.ncell(); ++c) EXPECT_EQ(one.jdiff[std::size_t(c) * 3 + 2], 0.0);
    opt.seed = 2;
    const DiffuseResult other = diffuse_scattering(m, opt);
    EXPECT_NE(one.jdiff, other.jdiff);
    for (int k = 0; k < 2; ++k) {
        const double a = diffuse_luminosity(m, one, k);
        const double b = diffuse_luminosity(m, other, k);
        const double sigma = std::hypot(one.noise[std::size_t(k)] * a, other.noise[std::size_t(k)] * b);
        EXPECT_GT(one.packages[std::size_t(k)], 0);
        EXPECT_LT(std::fabs(a - b), 4.0 * sigma) << k;
        EXPECT_GT(sigma, 0.0) << k;
    }
}

}  // namespace
}  // namespace kivor::observe

namespace kivor::observe {
namespace {

// ---- Against kivor's own scattering source ----

// The mean over cell (it, ir) of the star's direct light scattered once, alpha_s F*(r) / (4 pi), with
// F*(r) = pi S* R*^2 exp(-tau_r) / r^2 (tau_r along the cell's theta row from the inner wall): over the
// volume r^2 dr the 1/r^2 cancels, so the mean is alpha_s S* R*^2 / 4 int exp(-tau_r) dr / ((r2^3 - r1^3) / 3).
std::vector<double> first_scattered(const ObsModel& m, int k) {
    const RayGrid& g = m.grid;
    std::vector<double> out(std::size_t(g.ncell()), 0.0);
    for (int it = 0; it < g.nth2; ++it) {
        double tau = 0.0;
        for (int ir = 0; ir < g.nr; ++ir) {
            const int c = ir * g.nth2 + it;
            const std::size_t i = std::size_t(c) * std::size_t(m.nf) + std::size_t(k);
            const double r1 = g.ri[std::size_t(ir)], r2 = g.ri[std::size_t(ir + 1)];
            const double a = m.alpha[i];
            const double dtau = a * (r2 - r1);
            const double path = dtau > 0.0 ? std::exp(-tau) * -std::expm1(-dtau) / a : std::exp(-tau) * (r2 - r1);
            out[std::size_t(c)] = m.alpha_scat[i] * m.star_int[std::size_t(k)] * m.r_star * m.r_star / 4.0 * path /
                                  ((r2 * r2 * r2 - r1 * r1 * r1) / 3.0);
            tau += dtau;
        }
    }
    return out;
}

}  // namespace
}  // namespace kivor::observe

namespace kivor::observe {
namespace {

namespace fs = std::filesystem;

// The small example disk with grains that scatter four times as much as they absorb beyond 20 micron
// (like mm-sized grains at mm wavelengths: the scattered light there is the disk's own thermal emission,
// scattered), computed by kivor with nphot packages and the seed iseed in dir.
void run_kivor_on_disk(const fs::path& dir, int iseed, int nphot) {
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(KIVOR_EXAMPLE_DIR)) fs::copy_file(e.path(), dir / e.path().filename());
    std::vector<double> nu, ka;
    {
        std::istringstream f(test::read_file(dir / "frequency.inp"));
        int n = 0;
        f >> n;
        nu.resize(std::size_t(n));
        for (double& x : nu) f >> x;
        std::istringstream o(test::read_file(dir / "dustopac_1.inp"));
        int n1 = 0, nsize = 0;
        o >> n1 >> nsize;
        ka.resize(std::size_t(n));
        for (double& x : ka) o >> x;
        std::vector<double> ks(static_cast<std::size_t>(n));
        for (double& x : ks) o >> x;
        std::ostringstream out;
        out.precision(17);
        out << n << " 1\n";
        for (double x : ka) out << x << "\n";
        for (int i = 0; i < n; ++i) out << (kLightSpeed / nu[std::size_t(i)] > 20e-4 ? 4.0 * ka[std::size_t(i)] : ks[std::size_t(i)]) << "\n";
        test::write_file(dir / "dustopac_1.inp", out.str());
    }
    test::write_file(dir / "kivor.inp", "nphot = " + std::to_string(nphot) + "\niseed = " + std::to_string(iseed) +
                                            "\nimethod = 2\nistarsurf = 1\n");
    const std::string cmd = "cd '" + dir.string() + "' && '" + KIVOR_BINARY + "' > kivor.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << test::read_file(dir / "kivor.log");
}

// kivor's scattering source alpha_s J (all its packages' light, the star's direct light included) is the
// exact first-scattered starlight plus alpha_s J_diff, summed over the disk, wherever kivor's run is well
// sampled: from the stellar peak to the far infrared (two kivor runs of 1e6 packages give its noise). At
// 1.2 mm, where kivor's run sends no package at all, the diffuse field is converged all the same.
TEST(DiffuseAgainstKivor, KivorsScatteringSourceIsTheFirstScatteredStarlightPlusTheDiffuseField) {
    test::ScratchDir scratch;
    const fs::path a = scratch.path() / "a", b = scratch.path() / "b";
    run_kivor_on_disk(a, -17933201, 1000000);
    run_kivor_on_disk(b, -5511, 1000000);
    std::vector<double> lambda{1.13101, 10.6595, 28.89, 100.464, 349.36, 1214.89};
    std::vector<double> nu;
    for (double l : lambda) nu.push_back(kLightSpeed / (l * 1e-4));
    fs::current_path(b);
    reset_model_state();
    read_all();
    const ObsModel mb = make_obs_model(read_model_results(), nu, SourceForm::constant);
    fs::current_path(a);
    reset_model_state();
    read_all();
    const ObsModel m = make_obs_model(read_model_results(), nu, SourceForm::constant);
    DiffuseOptions opt;
    opt.tol = 1e-3;
    opt.min_packages = 100000;
    opt.threads = 2;
    const DiffuseResult r = diffuse_scattering(m, opt);
    const RayGrid& g = m.grid;
    for (int k = 0; k < m.nf; ++k) {
        const std::vector<double> j1 = first_scattered(m, k);
        double ka = 0.0, kb = 0.0, d = 0.0, s1 = 0.0;
        for (int c = 0; c < g.ncell(); ++c) {
            const std::size_t i = std::size_t(c) * std::size_t(m.nf) + std::size_t(k);
            const double v = volume(g, c);
            ka += m.jscat[i] * v;
            kb += mb.jscat[i] * v;
            d += (r.jdiff[i] + j1[std::size_t(c)]) * v;
            s1 += j1[std::size_t(c)] * v;
        }
        // kivor's noise from its two seeds (the error of their mean), ours from the batches; 2 % for what
        // the two treat differently (kivor's star has a surface and its re-emission follows the absorption
        // inside a cell, the field here starts uniform in the cell from the run's temperatures).
        const double kbar = 0.5 * (ka + kb);
        const double sigma = std::hypot(0.5 * (ka - kb), r.noise[std::size_t(k)] * (d - s1));
        EXPECT_GT(d - s1, 0.0) << lambda[std::size_t(k)];
        EXPECT_LT(r.noise[std::size_t(k)], 0.015) << lambda[std::size_t(k)];
        if (lambda[std::size_t(k)] < 1000.0) {
            EXPECT_LT(std::fabs(d - kbar), 3.0 * sigma + 0.02 * kbar)
                << lambda[std::size_t(k)] << " micron: kivor " << ka << ", " << kb << ", first-scattered " << s1
                << " plus diffuse " << d - s1 << " (noise " << r.noise[std::size_t(k)] << ")";
        }
    }
}

}  // namespace
}  // namespace kivor::observe
