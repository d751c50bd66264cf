// Cell walker: flights through a small mirrored grid, their tallies and visit counts.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "tests/nearaxis.h"
#include "tests/testutil.h"

using namespace kivor;

namespace {

struct Species {
    double rho, kappa_a, kappa_s;
    int quantum;
};

// A model with one frequency (weight w) and uniform species densities, prepared as for a run.
void make_model(const std::vector<double>& ri, const std::vector<double>& thetai, const std::vector<Species>& sp,
                double w = 2.0) {
    reset_model_state();
    irsi.nr = int(ri.size()) - 1;
    const int nth2 = int(thetai.size()) - 1;
    irsi.ntheta = 2 * nth2;
    for (int k = 1; k <= irsi.nr + 1; ++k) rsi.ri(k) = ri[k - 1];
    for (int k = 1; k <= nth2 + 1; ++k) rsi.thetai(k) = thetai[k - 1];
    ifrequencies.freq_nr = 1;
    dustopac.dust_freq_wgt(1) = w;
    idust.dust_nr_species = int(sp.size());
    for (int s = 1; s <= int(sp.size()); ++s) {
        idust.dust_nr_size(s) = 1;
        idust.dust_quantum(s) = sp[s - 1].quantum;
        mcarrays.kappa_a(1, 1, s) = sp[s - 1].kappa_a;
        mcarrays.kappa_s(1, 1, s) = sp[s - 1].kappa_s;
        for (int ir = 1; ir <= irsi.nr; ++ir)
            for (int it = 1; it <= nth2; ++it) dustdenstemp.dustdens(1, s, it, ir) = sp[s - 1].rho;
    }
    int nr = 0, n2 = 0, imirt = 0;
    prep_monte_carlo_arrays(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, nr, n2, imirt);
    photcount.iphot = 1;
}

int model_nr() { return irsi.nr; }
int model_nth2() { return irsi.ntheta / 2; }

PhotonState walk(PhotonState p, double taupath, int ishortcut = 0, int iqstate = 0, double enphot = 1.0) {
    walk_cells_twodee(1, p, model_nr(), model_nth2(), 1, taupath, driver_arrays.scatsrc, driver_arrays.miquant,
                      enphot, ishortcut, iqstate);
    return p;
}

// Cell (it, ir) holding a position, 0 in an index outside the grid.
void locate(double r, double theta, int& it, int& ir) {
    ir = 0;
    it = 0;
    huntalt(&mcarrays.mc_ri(1), model_nr() + 1, r, ir);
    huntalt(&mcarrays.mc_thetai(1), model_nth2() + 1, theta, it);
}

struct Line {
    double s_now, b, d_z, z0;
};
Line line_of(const PhotonState& p) {
    const double sd = std::sqrt(1 - p.mu * p.mu);
    return {p.r * p.mu, sd * p.r, p.mu * std::cos(p.theta) + sd * std::sin(p.theta) * std::sin(p.phi),
            p.r * ((1 - p.mu * p.mu) * std::cos(p.theta) - p.mu * sd * std::sin(p.theta) * std::sin(p.phi))};
}

// Path length per cell of the straight line from p to the outer sphere, the lower half folded onto the
// upper one, by fine sampling (independent of the walker's cell logic).
std::vector<double> sampled_path_per_cell(const PhotonState& p, int nsample = 200000) {
    const Line l = line_of(p);
    const double R = mcarrays.mc_ri(model_nr() + 1);
    const double s_end = std::sqrt(R * R - l.b * l.b);
    std::vector<double> path(size_t(model_nth2() + 1) * size_t(model_nr() + 1), 0.0);
    const double ds = (s_end - l.s_now) / nsample;
    for (int k = 0; k < nsample; ++k) {
        const double s = l.s_now + (k + 0.5) * ds;
        const double r = std::sqrt(s * s + l.b * l.b);
        const double th = std::acos(std::fabs(s * l.d_z + l.z0) / r);
        int it, ir;
        locate(r, th, it, ir);
        if (ir < 1 || ir > model_nr() || it < 1 || it > model_nth2()) continue;
        path[size_t(it) + size_t(model_nth2() + 1) * size_t(ir)] += ds;
    }
    return path;
}

double total_enerabs(int ispec_only = 0) {
    double sum = 0;
    for (int ir = 1; ir <= model_nr(); ++ir)
        for (int it = 1; it <= model_nth2(); ++it)
            for (int s = 1; s <= idust.dust_nr_species; ++s)
                if (ispec_only == 0 || s == ispec_only) sum += mcarrays.enerabs(1, s, it, ir);
    return sum;
}

// Total of a per-cell tally multiplied back by the cell volume and the frequency weight.
double total_volume_weighted(const CellFreqArray& a) {
    double sum = 0;
    for (int ir = 1; ir <= model_nr(); ++ir)
        for (int it = 1; it <= model_nth2(); ++it)
            sum += a(1, it, ir) * mcarrays.cellvol(it, ir) * dustopac.dust_freq_wgt(1);
    return sum;
}

int total_visits() {
    int n = 0;
    for (int ir = 1; ir <= model_nr(); ++ir)
        for (int it = 1; it <= model_nth2(); ++it) n += photcount.nvisit(it, ir);
    return n;
}

// The small standard model: radii 1..5 cm, theta rows 0-0.6-1.2-pi/2, one species.
const std::vector<double> kRi{1, 2, 3, 4, 5};
const std::vector<double> kThetai{0, 0.6, 1.2, kPiHalf};
const Species kDust{0.01, 1.0, 0.5, 0};  // alpha_a = 0.01, alpha_s = 0.005 per cm

// Path lengths in every cell, from enerabs of a single species = enphot alpha_a ds.
void expect_path_matches_sampling(const PhotonState& start, double enphot) {
    const std::vector<double> expected = sampled_path_per_cell(start);
    double chord = 0;
    for (int ir = 1; ir <= model_nr(); ++ir) {
        for (int it = 1; it <= model_nth2(); ++it) {
            const double e = expected[size_t(it) + size_t(model_nth2() + 1) * size_t(ir)];
            const double got = mcarrays.enerabs(1, 1, it, ir) / (enphot * mcarrays.alpha_a(1, it, ir));
            EXPECT_NEAR(got, e, 1e-3) << "cell it=" << it << " ir=" << ir;
            EXPECT_EQ(photcount.nvisit(it, ir), got > 0 ? 1 : 0) << "cell it=" << it << " ir=" << ir;
            chord += e;
        }
    }
    EXPECT_NEAR(total_enerabs() / (enphot * kDust.rho * kDust.kappa_a), chord, 1e-4 * chord);
}

}  // namespace

TEST(WalkCells, PackageOnAWallStartsInTheCellOnTheInnerOrAxisSide) {
    struct Case {
        const char* what;
        PhotonState p;
        int it, ir;       // expected start cell
        bool ends_there;  // the short flight ends in the start cell
    };
    // Each direction points out of the cell on the other side of the wall, where find_next_crossing
    // would stop the run (77211 / 77213 / 77214) had the package not been moved.
    const Case cases[] = {
        {"on sphere 3 moving inward", {3.0, 0.9, -0.5, 1.0}, 2, 2, true},
        {"on cone 2 moving axisward", {2.5, 0.6, 0.1, 1.0}, 1, 2, true},
        // Nudged outward by a relative 1e-12, it enters the hole at once and comes back into cell 1.
        {"on the innermost sphere moving inward", {1.0, 0.9, -0.3, 1.0}, 2, 1, false},
        {"on the axis moving equatorward", {2.5, 0.0, 0.1, 4.0}, 1, 2, true},
        {"on the equator moving equatorward", {2.5, kPiHalf, 0.1, 4.0}, 3, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_model(kRi, kThetai, {kDust});
        const PhotonState q = walk(c.p, 1e-9);
        int it, ir;
        locate(q.r, q.theta, it, ir);
        EXPECT_GT(q.r, 0.0);
        EXPECT_EQ(photcount.nvisit(c.it, c.ir), 1);
        if (c.ends_there) {
            EXPECT_EQ(it, c.it);
            EXPECT_EQ(ir, c.ir);
            EXPECT_EQ(total_visits(), 1);
        }
    }
}

TEST(WalkCells, EquatorReflectsIntoTheMirrorImage) {
    make_model(kRi, kThetai, {kDust});
    // Straight down from theta = 1.4: the package reaches the equator at r = 2.54 in cell (3, 2).
    const PhotonState start{2.5, 1.4, 0.0, 3 * kPi / 2};
    const Line l = line_of(start);
    const PhotonState q = walk(start, 1e3, 0, 0, 3.0);
    EXPECT_EQ(q.r, 1e30);
    EXPECT_NEAR(q.theta, std::acos(std::fabs(l.d_z)), 1e-12);
    EXPECT_EQ(q.mu, 1.0);
    EXPECT_EQ(q.phi, 0.0);
    // Before and after the mirror the package is in cell (3, 2); it counts once there.
    EXPECT_EQ(photcount.nvisit(3, 2), 1);
    expect_path_matches_sampling(start, 3.0);
}

TEST(WalkCells, CentralHoleIsCrossedFreely) {
    make_model(kRi, kThetai, {kDust});
    // b = 1.5 sqrt(1 - 0.99^2) = 0.21 < 1: the ray passes through the hole and comes back into cell 1.
    const PhotonState start{1.5, 0.9, -0.99, 1.0};
    const PhotonState q = walk(start, 1e3);
    ASSERT_EQ(q.r, 1e30);
    const Line l = line_of(start);
    const double chord = std::sqrt(25 - l.b * l.b) - l.s_now - 2 * std::sqrt(1 - l.b * l.b);
    EXPECT_NEAR(total_enerabs() / kDust.rho / kDust.kappa_a, chord, 1e-12 * chord);
    expect_path_matches_sampling(start, 1.0);
}

TEST(WalkCells, PurelyRadialPackageCrossesEveryShellAtItsLaunchAngle) {
    // mu = 1 exactly (b = 0): a finite star far inside the inner rim launches radially. The azimuth of a
    // radial ray is undefined; it must not turn into NaN at the crossings.
    make_model({1e13, 2e13, 3e13, 4e13}, {0.0, 0.5, kPiHalf}, {{1e-30, 1.0, 1.0, 0}});
    const PhotonState q = walk({1.001e13, 0.3, 1.0, 0.0}, 1.0);
    EXPECT_EQ(q.r, 1e30);
    EXPECT_DOUBLE_EQ(q.theta, 0.3);
    for (int ir = 1; ir <= 3; ++ir) EXPECT_EQ(photcount.nvisit(1, ir), 1) << ir;
    // Interaction on a radial ray: the package stops on the same radial line.
    make_model({1e13, 2e13, 3e13, 4e13}, {0.0, 0.5, kPiHalf}, {{1e-13, 1.0, 0.0, 0}});
    const PhotonState p = walk({1.001e13, 0.3, 1.0, 4.0}, 1.5);
    ASSERT_GT(p.r, 1e13);
    ASSERT_LT(p.r, 4e13);
    EXPECT_NEAR(p.theta, 0.3, 1e-12);
    EXPECT_EQ(p.mu, 1.0);
    EXPECT_EQ(p.phi, 4.0);
}

TEST(WalkCells, RadialPackagesPassStraightThroughTheCentre) {
    // mu = -1 exactly (a package scattered straight back on a radial path, b = 0): the ray runs through
    // the centre point, across the central hole, and leaves on the far side radially outward at the
    // mirror-image polar angle pi - theta, i.e. at theta again. Starting at r = 2.5, it travels 1.5 cm
    // inward and 4 cm outward through the dust. mu = +1 exactly travels 2.5 cm outward.
    struct Case {
        const char* what;
        double theta, mu;
        double path;  // length through the dust to the outer sphere
        int it;       // the theta row it crosses
    };
    const Case cases[] = {
        {"inward, mid-latitude", 0.9, -1.0, 5.5, 2},
        {"inward, polar row", 0.3, -1.0, 5.5, 1},
        {"inward, near the equator", 1.5, -1.0, 5.5, 3},
        {"inward, on the axis (nudged off it)", 0.0, -1.0, 5.5, 1},
        {"inward, in the equatorial plane (nudged above it)", kPiHalf, -1.0, 5.5, 3},
        {"outward, mid-latitude", 0.9, 1.0, 2.5, 2},
        {"outward, in the equatorial plane", kPiHalf, 1.0, 2.5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const double phi : {1.0, 4.0}) {
            SCOPED_TRACE(phi);
            make_model(kRi, kThetai, {kDust});
            const PhotonState q = walk({2.5, c.theta, c.mu, phi}, 1e3);
            ASSERT_EQ(q.r, 1e30);
            EXPECT_NEAR(q.theta, std::fmin(c.theta, kPiHalf - 1e-12), 1e-11);
            EXPECT_NEAR(total_enerabs() / (kDust.rho * kDust.kappa_a), c.path, 1e-12 * c.path);
            for (int ir = 1; ir <= model_nr(); ++ir)
                EXPECT_EQ(photcount.nvisit(c.it, ir), c.mu < 0 || ir >= 2 ? 1 : 0) << ir;
            EXPECT_EQ(total_visits(), c.mu < 0 ? 4 : 3);
            // An interaction on the far side: 1.5 cm in, 2.5 cm out, at r = 3.5 moving outward.
            if (c.mu < 0) {
                make_model(kRi, kThetai, {kDust});
                const double alpha_ext = kDust.rho * (kDust.kappa_a + kDust.kappa_s);
                const PhotonState p = walk({2.5, c.theta, c.mu, phi}, 4.0 * alpha_ext);
                EXPECT_NEAR(p.r, 3.5, 1e-12);
                EXPECT_NEAR(p.theta, std::fmin(std::fmax(c.theta, 1e-12), kPiHalf - 1e-12), 1e-11);
                EXPECT_EQ(p.mu, 1.0);
            }
        }
    }
}

TEST(WalkCells, DirectionsExactlyAlongTheAxisOrTheEquatorialPlaneOrTheRadius) {
    // Exact directions where the crossing geometry meets zeros: d_z = +-1 (parallel to the axis), d_z = 0
    // (parallel to the equatorial plane: the plane is never met), b = 0 (radial). Each flight must leave
    // through the outer sphere with the path per cell of the straight line.
    struct Case {
        const char* what;
        PhotonState p;
    };
    const Case cases[] = {
        {"parallel to the axis, upward", {2.5, 0.9, std::cos(0.9), kPiHalf}},
        {"parallel to the axis, downward", {2.5, 0.9, -std::cos(0.9), 3 * kPiHalf}},
        {"parallel to the equatorial plane, phi = 0", {2.5, 0.9, 0.0, 0.0}},
        {"parallel to the equatorial plane, phi = pi", {2.5, 0.9, 0.0, kPi}},
        {"in the equatorial plane, horizontal", {2.5, kPiHalf - 1e-12, 0.0, 0.0}},
        {"radially inward", {2.5, 0.9, -1.0, 1.0}},
        {"radially inward near the axis", {2.5, 1e-3, -1.0, 4.0}},
        {"radially outward", {2.5, 0.9, 1.0, 4.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_model(kRi, kThetai, {kDust});
        const PhotonState q = walk(c.p, 1e3);
        ASSERT_EQ(q.r, 1e30);
        expect_path_matches_sampling(c.p, 1.0);
    }
}

TEST(WalkCells, EscapeBelowTheEquatorIsFoldedIntoTheUpperHemisphere) {
    make_model(kRi, kThetai, {kDust});
    // Heading down, it leaves through the outer sphere before it reaches the equator.
    const PhotonState start{4.9, 1.3, 0.9, 3 * kPi / 2};
    const double d_z = line_of(start).d_z;
    ASSERT_LT(d_z, 0.0);
    const PhotonState q = walk(start, 1e3);
    EXPECT_EQ(q.r, 1e30);
    EXPECT_NEAR(q.theta, kPi - std::acos(d_z), 1e-12);
    EXPECT_LE(q.theta, kPiHalf);
}

TEST(WalkCells, ShortcutMovesToFirstOrderAndTalliesOnlyTheMeanIntensity) {
    const Species thick{1000.0, 1.0, 0.5, 0};  // alpha_a + alpha_s = 1500 per cm
    const PhotonState start{2.5, 0.9, 0.3, 2.0};
    const double ds = 1.0 / 1500.0;
    for (int iqstate : {0, 1}) {
        SCOPED_TRACE(iqstate);
        make_model(kRi, kThetai, {thick});
        const PhotonState q = walk(start, 1.0, 1, iqstate, 7.0);
        EXPECT_EQ(q.r, 2.5 + ds * 0.3);
        EXPECT_EQ(q.theta, 0.9 - ds * std::sqrt(1 - 0.09) * std::sin(2.0) / 2.5);
        EXPECT_EQ(q.mu, 0.3);
        EXPECT_EQ(q.phi, 2.0);
        EXPECT_EQ(total_enerabs(), 0.0);
        EXPECT_EQ(total_volume_weighted(driver_arrays.scatsrc), 0.0);
        // 12.566371, not the exact 4 pi: the tally keeps its historical constant.
        const double mi = iqstate ? 7.0 * 1.0 / (mcarrays.cellvol(2, 2) * 2.0 * 1500.0 * 12.566371) : 0.0;
        EXPECT_EQ(driver_arrays.miquant(1, 2, 2), mi);
        EXPECT_EQ(photcount.nvisit(2, 2), 1);
    }
    // Without the shortcut the exact interaction point is within O(ds^2 / r) of the first-order one.
    make_model(kRi, kThetai, {thick});
    const PhotonState exact = walk(start, 1.0, 0, 0, 7.0);
    EXPECT_NEAR(exact.r, 2.5 + ds * 0.3, 1e-6);
    EXPECT_NEAR(exact.theta, 0.9 - ds * std::sqrt(1 - 0.09) * std::sin(2.0) / 2.5, 1e-6);
    EXPECT_GT(total_enerabs(), 0.0);
}

TEST(WalkCells, TalliesConserveTheEnergyOfEveryStretch) {
    // Two species; the second is quantum-heated. alpha_a = 0.01 + 0.006, alpha_s = 0.005 + 0.002.
    const std::vector<Species> sp{{0.01, 1.0, 0.5, 0}, {0.002, 3.0, 1.0, 1}};
    const double a_abs = 0.016, a_sca = 0.007, a_ext = a_abs + a_sca;
    const PhotonState start{2.2, 0.7, 0.4, 0.5};
    const Line l = line_of(start);
    const double chord = std::sqrt(25 - l.b * l.b) - l.s_now;  // the ray does not reach the hole
    const double enphot = 5.0;
    struct Case {
        int iqstate;
        double taupath;
    };
    for (const Case c : {Case{0, 1e3}, Case{1, 1e3}, Case{0, 0.05}, Case{-1, 0.05}}) {
        SCOPED_TRACE(testing::Message() << "iqstate " << c.iqstate << " taupath " << c.taupath);
        make_model(kRi, kThetai, sp);
        const PhotonState q = walk(start, c.taupath, 0, c.iqstate, enphot);
        const bool escaped = c.taupath > a_ext * chord;
        const double tau = escaped ? a_ext * chord : c.taupath;  // optical depth travelled
        const double len = tau / a_ext;
        if (escaped) {
            EXPECT_EQ(q.r, 1e30);
        } else {
            // The interaction lies taupath / alpha_ext along the ray.
            const double s = l.s_now + len;
            EXPECT_NEAR(q.r, std::sqrt(s * s + l.b * l.b), 1e-12);
            EXPECT_NEAR(q.r * std::cos(q.theta), s * l.d_z + l.z0, 1e-12);
            EXPECT_NEAR(line_of(q).d_z, l.d_z, 1e-12);
        }
        // Summed over species: (1 - albedo) dtau enphot, shared as rho kappa_a / alpha_a.
        const double e1 = enphot * (1 - a_sca / a_ext) * tau * 0.01 / a_abs;
        const double e2 = c.iqstate > 0 ? 0.0 : enphot * (1 - a_sca / a_ext) * tau * 0.006 / a_abs;
        EXPECT_NEAR(total_enerabs(1), e1, 1e-12 * e1);
        EXPECT_NEAR(total_enerabs(2), e2, 1e-12 * e1);
        EXPECT_NEAR(total_volume_weighted(driver_arrays.scatsrc), enphot * a_sca / a_ext * tau, 1e-12);
        const double mi = c.iqstate != 0 ? enphot * len / 12.566371 : 0.0;
        EXPECT_NEAR(total_volume_weighted(driver_arrays.miquant), mi, 1e-12 * (mi + 1));
    }
}

TEST(WalkCells, TransparentCellsAddNothingButTheMeanIntensity) {
    // No absorption at all, and (second case) no extinction: the tallies must stay finite.
    for (const Species s : {Species{0.01, 0.0, 0.5, 0}, Species{0.01, 0.0, 0.0, 0}}) {
        make_model(kRi, kThetai, {s});
        const PhotonState start{2.2, 0.7, 0.4, 0.5};
        const Line l = line_of(start);
        const PhotonState q = walk(start, 1e3, 0, 1);
        EXPECT_EQ(q.r, 1e30);
        EXPECT_EQ(total_enerabs(), 0.0);
        const double len = std::sqrt(25 - l.b * l.b) - l.s_now;
        EXPECT_NEAR(total_volume_weighted(driver_arrays.scatsrc), s.kappa_s * s.rho * len, 1e-12);
        EXPECT_NEAR(total_volume_weighted(driver_arrays.miquant), len / 12.566371, 1e-12);
    }
}

TEST(WalkCells, VisitCountsOncePerPackage) {
    make_model(kRi, kThetai, {kDust});
    const PhotonState start{2.5, 1.4, 0.0, 3 * kPi / 2};  // passes cell (3, 2) twice, around the mirror
    walk(start, 1e3);
    const int first = total_visits();
    EXPECT_GT(first, 2);
    EXPECT_EQ(photcount.ilast(3, 2), 1);
    walk(start, 1e3);  // the same package number again: nothing new
    EXPECT_EQ(total_visits(), first);
    photcount.iphot = 2;
    walk(start, 1e3);
    EXPECT_EQ(total_visits(), 2 * first);
    EXPECT_EQ(photcount.nvisit(3, 2), 2);
    EXPECT_EQ(photcount.ilast(3, 2), 2);
}

TEST(WalkCells, EntryChecks) {
    struct Case {
        const char* what;
        PhotonState p;
        int imirt, code;
        const char* first_line;
    };
    const Case cases[] = {
        {"negative azimuth", {2.5, 0.9, 0.1, -0.1}, 1, 77732, ""},
        {"azimuth beyond 2 pi", {2.5, 0.9, 0.1, 6.3}, 1, 77732, ""},
        {"outside the outer sphere", {5.5, 0.9, 0.1, 1.0}, 1, 49201, " R out of bounds\n"},
        {"below the equator", {2.5, 1.6, 0.1, 1.0}, 1, 49202, " Theta out of bounds\n"},
        {"unmirrored grid", {2.5, 0.9, 0.1, 1.0}, 0, 13, " PROBLEM: Monte Carlo still only for Mirror Theta\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_model(kRi, kThetai, {kDust});
        PhotonState p = c.p;
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(walk_cells_twodee(1, p, 4, 3, c.imirt, 1.0, driver_arrays.scatsrc, driver_arrays.miquant,
                                           1.0, 0, 0),
                         c.code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, std::string(c.first_line).size()), c.first_line);
    }
    // A package in the central hole or on the outer sphere is not in a cell: the flight fails quietly.
    for (double r : {0.5, 5.0}) {
        make_model(kRi, kThetai, {kDust});
        testing::internal::CaptureStdout();
        EXPECT_EQ(walk({r, 0.9, 0.1, 1.0}, 1.0).r, -1e30);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(total_visits(), 0);
    }
}

TEST(WalkCells, RandomRaysThroughRandomGridsEscapeOrInteractInsideACell) {
    const unsigned seed = kivor::test::test_seed(20240602u);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int n_escape = 0, n_inter = 0, n_fail = 0, n_flights = 0;
    for (int grid = 0; grid < 40; ++grid) {
        // Geometric radii over up to 4 decades, theta rows of random widths ending at the equator.
        const int nr = 2 + int(u(gen) * 40);
        const int nth2 = 2 + int(u(gen) * 20);
        std::vector<double> ri(size_t(nr) + 1), thi(size_t(nth2) + 1);
        const double r0 = std::pow(10.0, 12 * u(gen)), span = std::pow(10.0, 0.5 + 3.5 * u(gen));
        for (int k = 0; k <= nr; ++k) ri[size_t(k)] = r0 * std::pow(span, double(k) / nr);
        std::vector<double> widths(static_cast<size_t>(nth2));
        double wsum = 0;
        for (auto& x : widths) wsum += (x = 0.05 + u(gen));
        thi[0] = 0;
        for (int k = 1; k < nth2; ++k) thi[size_t(k)] = thi[size_t(k) - 1] + kPiHalf * widths[size_t(k) - 1] / wsum;
        thi[size_t(nth2)] = kPiHalf;
        const double alpha = 1.0 / (r0 * span);  // a few optical depths across the grid
        make_model(ri, thi, {{alpha, 1.0, u(gen), 0}});
        for (int ray = 0; ray < 50; ++ray, ++n_flights) {
            const int ir = 1 + int(u(gen) * nr), it = 1 + int(u(gen) * nth2);
            const PhotonState start{ri[size_t(ir) - 1] + (ri[size_t(ir)] - ri[size_t(ir) - 1]) * u(gen),
                                    thi[size_t(it) - 1] + (thi[size_t(it)] - thi[size_t(it) - 1]) * u(gen),
                                    2 * u(gen) - 1, kTwoPi * u(gen)};
            const double taupath = ray % 2 ? 1e30 : -std::log(1 - u(gen));
            SCOPED_TRACE(testing::Message() << "seed " << seed << " grid " << grid << " ray " << ray << " r "
                                            << start.r << " theta " << start.theta << " mu " << start.mu << " phi "
                                            << start.phi);
            mcarrays.enerabs.fill(0.0);
            photcount.iphot += 1;
            PhotonState q{};
            try {
                q = walk(start, taupath);
            } catch (const KivorStop& s) {
                FAIL() << "the flight stopped the run with code " << s.code;
            }
            if (q.r == 1e30) {
                ++n_escape;
                EXPECT_GE(q.theta, 0.0);
                EXPECT_LE(q.theta, kPiHalf);
                // Path lengths (enerabs / (enphot alpha_a)) add up to the chord outside the hole.
                const Line l = line_of(start);
                const double R = ri.back(), r1 = ri.front();
                double chord = std::sqrt(R * R - l.b * l.b) - l.s_now;
                if (l.b < r1 && l.s_now < 0) chord -= 2 * std::sqrt(r1 * r1 - l.b * l.b);
                EXPECT_NEAR(total_enerabs() / alpha, chord, 1e-9 * chord);
            } else if (q.r > 0) {
                ++n_inter;
                int jt, jr;
                locate(q.r, q.theta, jt, jr);
                EXPECT_TRUE(jr >= 1 && jr <= nr && jt >= 1 && jt <= nth2) << "ends outside a cell: r=" << q.r;
                // The optical depth used up is the one asked for.
                const double albedo = mcarrays.alpha_s(1, 1, 1) / (mcarrays.alpha_a(1, 1, 1) + mcarrays.alpha_s(1, 1, 1));
                EXPECT_NEAR(total_enerabs() / (1 - albedo), taupath, 1e-9 * taupath);
            } else {
                ++n_fail;
            }
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
    std::printf("flights %d: escaped %d, interacted %d, failed %d\n", n_flights, n_escape, n_inter, n_fail);
    EXPECT_EQ(n_fail, 0);
    EXPECT_GT(n_escape, 200);
    EXPECT_GT(n_inter, 200);
}

// Flights that pass the axis within 1e-12 .. 1e-6 of the radius, through grids whose polar row is 0.05 rad
// to the whole hemisphere wide: no stop and no failure. Half of them end with an interaction exactly at the
// closest approach to the axis, which must lie there (to rounding, not to the ~1e-8 r of r^2 - z^2), and
// continue from it along the same line; every flight that escapes has travelled exactly its chord outside
// the central hole. The long test (ctest label long) runs 50 times more.
TEST(WalkCells, FlightsPassingTheAxisWithinRoundingGoOnAlongTheirLine) {
    using kivor::test::Vec3;
    const unsigned seed = kivor::test::test_seed(20240604u);
    const long nflights = kivor::test::near_axis_rays(1000000) / 50;
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    long n_stop = 0, n_fail = 0, n_wrong = 0, n_inter = 0, n_strict = 0, n_escape = 0;
    int reported = 0;
    std::vector<double> ri, thi;
    double alpha = 0;
    // Chord of the line through p along d from p to the outer sphere, less the central hole.
    auto chord_from = [&](const Vec3& p, const Vec3& d) {
        const double s = p.x * d.x + p.y * d.y + p.z * d.z;
        const double b2 = p.x * p.x + p.y * p.y + p.z * p.z - s * s;
        const double R = ri.back(), r1 = ri.front();
        double c = std::sqrt(R * R - b2) - s;
        if (b2 < r1 * r1 && s < 0) c -= 2 * std::sqrt(r1 * r1 - b2);
        return c;
    };
    for (long n = 0; n < nflights; ++n) {
        if (n % 100 == 0) {
            const int nr = 3 + int(u(gen) * 20), nth2 = 1 + int(u(gen) * 8);
            const double r0 = std::pow(10.0, -3 + 6 * u(gen)), span = std::pow(10.0, 0.5 + 2.5 * u(gen));
            ri.assign(size_t(nr) + 1, 0.0);
            for (int k = 0; k <= nr; ++k) ri[size_t(k)] = r0 * std::pow(span, double(k) / nr);
            thi.assign(size_t(nth2) + 1, 0.0);
            const double polar = nth2 == 1 ? kPiHalf : 0.05 + 1.2 * u(gen);
            for (int k = 1; k < nth2; ++k) thi[size_t(k)] = polar + (kPiHalf - polar) * (k - 1) / (nth2 - 1);
            thi[size_t(nth2)] = kPiHalf;
            alpha = 1.0 / (r0 * span);
            make_model(ri, thi, {{alpha, 1.0, u(gen), 0}});
        }
        // The closest approach q to the axis, inside the grid, and a start p0 behind it (not in the hole).
        const double rq = ri.front() * std::pow(ri.back() / ri.front(), 0.05 + 0.9 * u(gen));
        const double w_q = rq * std::pow(10.0, -12 + 6 * u(gen));
        const Vec3 q{w_q, 0.0, std::sqrt(rq * rq - w_q * w_q)};
        const double ca = 2 * u(gen) - 1;
        const Vec3 d{0.0, std::sqrt(1 - ca * ca) * (u(gen) < 0.5 ? 1 : -1), ca};
        const double t0 = rq * std::pow(10.0, -8 + 8 * u(gen));
        const Vec3 p0 = kivor::test::along(q, d, -t0);
        const double r_p0 = std::hypot(std::hypot(p0.x, p0.y), p0.z);
        const double s_c = -(p0.x * d.x + p0.y * d.y + p0.z * d.z);  // closest approach to the centre
        const double r_min = s_c > 0 && s_c < t0 ? std::hypot(std::hypot(p0.x + s_c * d.x, p0.y + s_c * d.y),
                                                              p0.z + s_c * d.z)
                                                 : std::fmin(r_p0, rq);
        if (!(p0.z > 0 && r_p0 < ri.back() && r_min > ri.front())) continue;
        const bool to_q = n % 2 == 0;
        const double alpha_ext = mcarrays.alpha_a(1, 1, 1) + mcarrays.alpha_s(1, 1, 1);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " flight " << n);
        photcount.iphot += 1;
        mcarrays.enerabs.fill(0.0);
        PhotonState end{};
        try {
            end = walk(kivor::test::local_state_of(p0, d), to_q ? alpha_ext * t0 : 1e30);
            if (to_q && end.r > 0 && end.r < 1e29) {
                // At q: on the line, at its closest approach to the axis; then on from there. Where the
                // flight started within 1e-4 r of the axis, every wall before q is crossed there too, and
                // the line is kept to rounding. A line that crossed a wall farther out is its own only to
                // ~1e-8 r sideways (the direction's component around the axis, sqrt(1 - mu^2) cos(phi),
                // comes from the sine of phi and the difference of squares r^2 - z^2 there, and is held to
                // ~1e-8 r / w where phi is near pi/2 or 3 pi/2, a direction near the plane of the axis):
                // there only the height and the direction along the axis are compared, the latter to
                // 1e-9 (it comes from the same sine of phi).
                ++n_inter;
                const kivor::test::AxisView got = kivor::test::axis_view(end), want = kivor::test::axis_view(q, d);
                const double scale = rq + t0;
                const bool near_all_along = std::hypot(p0.x, p0.y) < 1e-4 * std::fmin(r_min, rq);
                const double tol = 1e-12 * scale;
                n_strict += near_all_along;
                const bool at_q = near_all_along ? std::fabs(got.w - want.w) <= tol &&
                                                       std::fabs(got.z - want.z) <= tol &&
                                                       std::fabs(got.d_z - want.d_z) <= 1e-12
                                                 : std::fabs(got.z - want.z) <= tol && std::fabs(got.d_z - want.d_z) <= 1e-9;
                if (!at_q) {
                    ++n_wrong;
                    if (reported++ < 5)
                        ADD_FAILURE() << "interaction not at the closest approach (all along near the axis: "
                                      << near_all_along << "): w " << got.w << " (" << want.w
                                      << "), z " << got.z << " (" << want.z << "), d_z " << got.d_z << " ("
                                      << want.d_z << ")";
                }
                mcarrays.enerabs.fill(0.0);
                end = walk(end, 1e30);
                const double chord = chord_from(q, d);
                if (!(end.r == 1e30 && std::fabs(total_enerabs() / alpha - chord) <= 1e-9 * chord)) {
                    ++n_wrong;
                    if (reported++ < 5) ADD_FAILURE() << "flight on from q: r " << end.r << ", path " << total_enerabs() / alpha << " of " << chord;
                }
            } else if (end.r == 1e30) {
                ++n_escape;
                const double chord = chord_from(p0, d);
                if (!(std::fabs(total_enerabs() / alpha - chord) <= 1e-9 * chord)) {
                    ++n_wrong;
                    if (reported++ < 5) ADD_FAILURE() << "path " << total_enerabs() / alpha << " of " << chord;
                }
            }
            if (end.r < 0) {
                ++n_fail;
                if (reported++ < 5) ADD_FAILURE() << "failed flight";
            }
        } catch (const KivorStop& s) {
            ++n_stop;
            if (reported++ < 5) ADD_FAILURE() << "stop " << s.code;
        }
    }
    std::printf("%ld flights: %ld interactions at the closest approach (%ld all along within 1e-4 r of the axis), "
                "%ld escapes\n",
                nflights, n_inter, n_strict, n_escape);
    EXPECT_EQ(n_stop, 0);
    EXPECT_EQ(n_fail, 0);
    EXPECT_EQ(n_wrong, 0);
    EXPECT_GT(n_inter, nflights / 4);
    EXPECT_GT(n_strict, nflights / 10);
    EXPECT_GT(n_escape, nflights / 8);
}

// The shortcut is taken when the optical depth to the nearest wall times 0.1 (at single precision,
// 0.10000000149011612) exceeds tau target: just below, only miquant is tallied and the package moves to
// first order; just above, the ray is traced and enerabs receives the stretch. The exact decimal 0.1 lies
// on the shortcut's side, so the table also tells the single-precision value from 0.1.
TEST(WalkCells, ShortcutThresholdIsATenthOfTheOpticalDepthToTheNearestWall) {
    const Species thick{1000.0, 1.0, 0.5, 0};  // alpha_a + alpha_s = 1500 per cm
    // In cell (2, 2): r 2..3, theta 0.6..1.2. The nearest wall is the cone 0.6, at 0.05 r.
    const PhotonState start{2.5, 0.62, 0.3, 2.0};
    const double d = (0.62 - 0.6) * 2.5;
    ASSERT_LT(d, 0.5);
    struct Case {
        double taupath;
        bool shortcut;
    };
    const double t = d * 1500.0 * 0.10000000149011612;
    const Case cases[] = {{t * (1 - 1e-12), true}, {d * 1500.0 * 0.1, true}, {t * (1 + 1e-12), false},
                          {d * 1500.0 * 0.11, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taupath / (d * 1500.0));
        make_model(kRi, kThetai, {thick});
        const PhotonState q = walk(start, c.taupath, 1, 1, 7.0);
        EXPECT_EQ(total_enerabs() == 0.0, c.shortcut);
        EXPECT_GT(total_volume_weighted(driver_arrays.miquant), 0.0);
        if (c.shortcut) {
            EXPECT_EQ(q.r, 2.5 + c.taupath / 1500.0 * 0.3);
            EXPECT_EQ(q.mu, 0.3);
        } else {
            EXPECT_NE(q.mu, 0.3);  // the traced interaction point has its own local direction
        }
    }
}

// A sphere crossing that lands exactly on the equator (theta rounds to pi/2) is put back just above it, at
// theta = pi/2 - 1e-12 = 1.5707963267938965, in the last row; the flight goes on from there (it used to
// stop the run, 64328, the equator being taken for a mirror crossing). An interaction right after the
// crossing shows the height it was put at.
TEST(WalkCells, SphereCrossingOnTheEquatorIsPutJustAboveIt) {
    make_model(kRi, kThetai, {kDust});
    // From r = 2.5, 2.5e-3 above the equator, moving outward (across the meridional plane) and down, so
    // that the height has fallen to 1e-16 at the sphere r = 3: theta there rounds to pi/2, and the equator
    // would be met only just beyond the sphere.
    using kivor::test::Vec3;
    const Vec3 p{2.5 * std::sin(kPiHalf - 1e-3), 0.0, 2.5 * std::cos(kPiHalf - 1e-3)};
    Vec3 d{0.6, 0.8, 0.0};
    for (int k = 0; k < 20; ++k) {  // d_z such that z(t_sphere) = 1e-16, with d kept a unit vector
        const double h = std::sqrt(1 - d.z * d.z) / std::hypot(0.6, 0.8);
        d = {0.6 * h, 0.8 * h, d.z};
        const double pd = p.x * d.x + p.z * d.z;
        const double t_sphere = -pd + std::sqrt(pd * pd - (p.x * p.x + p.z * p.z) + 9.0);
        d.z = (1e-16 - p.z) / t_sphere;
    }
    const PhotonState s = kivor::test::local_state_of(p, d);
    // The geometry alone: the sphere is met first, exactly at theta = pi/2.
    PhotonState out{};
    RayQuantities ray{};
    find_next_crossing(s.r, 2.0, 3.0, s.theta, 1.2, kPiHalf, s.mu, s.phi, out, ray);
    ASSERT_EQ(ray.kind, 1);
    ASSERT_EQ(ray.step, 1);
    ASSERT_EQ(out.theta, kPiHalf);
    // The flight: an interaction 1e-10 cm beyond the sphere, in cell (3, 3), at the height of the repair
    // (still above the plane, which the ray meets 6e-10 cm beyond).
    const double tau_sphere = (mcarrays.alpha_a(1, 3, 2) + mcarrays.alpha_s(1, 3, 2)) * (ray.s_cross - ray.s_now);
    const double step = 1e-10;
    const PhotonState q = walk(s, tau_sphere + (mcarrays.alpha_a(1, 3, 3) + mcarrays.alpha_s(1, 3, 3)) * step);
    ASSERT_GT(q.r, 3.0);
    ASSERT_LT(q.r, 3.0 + 2 * step);
    EXPECT_EQ(photcount.nvisit(3, 3), 1);
    // Put at 3 cos(1.5707963267938965) = 3.0e-12 above the plane, then down by d_z times the step.
    const double z_repair = 3.0 * std::cos(1.5707963267938965);
    EXPECT_NEAR(q.r * std::cos(q.theta), z_repair + d.z * step, 1e-3 * z_repair);
}
