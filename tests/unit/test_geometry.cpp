// Cell-crossing geometry: find_next_crossing, its form with pending angles (cross_cell), period,
// find_position_in_cell.
#include <bit>
#include <cmath>
#include <cstdint>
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

// The ray quantities recomputed from a local state; along one straight line b, d_z and z0 are constants
// and s_now is the position on the line.
RayQuantities ray_of(const PhotonState& p) {
    const double sd = std::sqrt(1 - p.mu * p.mu);
    RayQuantities q{};
    q.s_now = p.r * p.mu;
    q.b = sd * p.r;
    q.d_z = p.mu * std::cos(p.theta) + sd * std::sin(p.theta) * std::sin(p.phi);
    q.z0 = p.r * ((1 - p.mu * p.mu) * std::cos(p.theta) - p.mu * sd * std::sin(p.theta) * std::sin(p.phi));
    return q;
}

struct Cell {
    double r_lo, r_hi, th_lo, th_hi;
};

struct Crossing {
    PhotonState out;
    RayQuantities ray;
};

Crossing cross(const PhotonState& p, const Cell& c) {
    Crossing x{};
    find_next_crossing(p.r, c.r_lo, c.r_hi, p.theta, c.th_lo, c.th_hi, p.mu, p.phi, x.out, x.ray);
    return x;
}

const Cell kWorkedCell{1.0, 2.0, 1.0, kPiHalf};

// The root ahead of s_now of the cone of half-opening angle acos(g) for a ray, solved independently of
// the walker: (z0 + s d_z)^2 = g^2 (b^2 + s^2) on the upper nappe
// (z0 + s d_z > 0), in long double; 1e300 when there is none.
struct ConeRootsForTest {
    double ahead;
};
ConeRootsForTest cone_roots(double g, const RayQuantities& q) {
    // (g^2 - d_z^2) s^2 - 2 z0 d_z s + (g^2 b^2 - z0^2) = 0, in long double.
    const long double A = (long double)g * g - (long double)q.d_z * q.d_z;
    const long double B = -2.0L * q.z0 * q.d_z;
    const long double C = (long double)g * g * q.b * q.b - (long double)q.z0 * q.z0;
    const long double D = B * B - 4 * A * C;
    ConeRootsForTest r{1e300};
    if (D < 0) return r;
    const long double sq = std::sqrt(D);
    for (long double s : {(-B - sq) / (2 * A), (-B + sq) / (2 * A)})
        if (s > q.s_now && q.z0 + s * q.d_z > 0 && double(s) < r.ahead) r.ahead = double(s);
    return r;
}

}  // namespace

TEST(FindNextCrossing, WorkedCasesFromOneCell) {
    struct Case {
        const char* what;
        PhotonState in;
        int kind, step;
        double r_new, theta_new, s_cross, s_now;  // NaN: not checked
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"straight toward the equator", {1.5, 1.2, 0.0, 3 * kPi / 2}, 2, +1, 1.609374566565, kPiHalf, 0.583169354052,
         0.0},
        {"outward to the outer sphere", {1.5, 1.2, 0.5, 0.0}, 1, +1, 2.0, 1.222193775791, 1.520690632575, 0.75},
        {"inward onto the inner sphere", {1.5, 1.2, -0.999, 1.0}, 1, -1, 1.0, nan, nan, -1.4985},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Crossing x = cross(c.in, kWorkedCell);
        EXPECT_EQ(x.ray.kind, c.kind);
        EXPECT_EQ(x.ray.step, c.step);
        EXPECT_NEAR(x.out.r, c.r_new, 5e-13);
        if (!std::isnan(c.theta_new)) {
            EXPECT_NEAR(x.out.theta, c.theta_new, 5e-13);
        }
        if (!std::isnan(c.s_cross)) {
            EXPECT_NEAR(x.ray.s_cross, c.s_cross, 5e-13);
        }
        EXPECT_NEAR(x.ray.s_now, c.s_now, 1e-15);
    }
    // The equator crossing lands exactly on pi/2, the sphere crossings exactly on the wall radius.
    EXPECT_EQ(cross({1.5, 1.2, 0.0, 3 * kPi / 2}, kWorkedCell).out.theta, kPiHalf);
    EXPECT_EQ(cross({1.5, 1.2, 0.5, 0.0}, kWorkedCell).out.r, 2.0);
    // b = 1.5 sqrt(1 - 0.999^2) = 0.067 <= r_lo: the inner sphere is hit, moving inward.
    const Crossing in = cross({1.5, 1.2, -0.999, 1.0}, kWorkedCell);
    EXPECT_NEAR(in.ray.b, 0.067, 1e-3);
    EXPECT_LT(in.out.mu, 0.0);
}

TEST(FindNextCrossing, InwardRayPassingOutsideTheInnerSphereLeavesOutward) {
    // r = 1.5, mu = -0.5: b = 1.299 > r_lo = 1, so the ray turns round before the inner sphere.
    const Crossing x = cross({1.5, 1.2, -0.5, 0.3}, {1.0, 2.0, 0.5, kPiHalf});
    EXPECT_GT(x.ray.b, 1.0);
    EXPECT_EQ(x.ray.kind, 1);
    EXPECT_EQ(x.ray.step, +1);
    EXPECT_EQ(x.out.r, 2.0);
    EXPECT_GT(x.out.mu, 0.0);
    EXPECT_NEAR(x.ray.s_cross, std::sqrt(4.0 - x.ray.b * x.ray.b), 1e-14);
}

TEST(FindNextCrossing, TieBetweenSphereAndEquatorGoesToTheThetaWall) {
    // Look for a start angle and an outer radius at which the sphere crossing and the equator crossing
    // are the same double: R sqrt(1 - (b/R)^2) == -z0 / d_z.
    for (int j = 0; j < 200; ++j) {
        const PhotonState p{1.5, 1.2 + 1e-4 * j, 0.0, 3 * kPi / 2};
        const Crossing far = cross(p, {1.0, 100.0, 1.0, kPiHalf});
        ASSERT_EQ(far.ray.kind, 2);
        const double s_eq = far.ray.s_cross;
        const double b = far.ray.b;
        double R = std::sqrt(s_eq * s_eq + b * b);
        for (int k = 0; k < 8; ++k) R = std::nextafter(R, 0.0);
        for (int k = 0; k < 16; ++k, R = std::nextafter(R, 10.0)) {
            if (R * std::sqrt(1.0 - (b / R) * (b / R)) != s_eq) continue;
            const Crossing x = cross(p, {1.0, R, 1.0, kPiHalf});
            EXPECT_EQ(x.ray.kind, 2);
            EXPECT_EQ(x.ray.step, +1);
            EXPECT_EQ(x.ray.s_cross, s_eq);
            EXPECT_EQ(x.out.theta, kPiHalf);
            return;
        }
    }
    FAIL() << "no exact tie found";
}

TEST(FindNextCrossing, ConsistencyStops) {
    struct Case {
        const char* what;
        PhotonState p;
        Cell c;
        int code;
    };
    const Case cases[] = {
        {"theta beyond the equator", {1.5, 1.6, 0.1, 1.0}, {1, 2, 1.0, kPiHalf}, 92341},
        {"upper theta wall beyond the equator", {1.5, 1.2, 0.1, 1.0}, {1, 2, 1.0, 1.6}, 92342},
        {"radial walls reversed", {1.5, 1.2, 0.1, 1.0}, {2, 1, 1.0, kPiHalf}, 92343},
        {"theta walls reversed", {1.5, 1.2, 0.1, 1.0}, {1, 2, 1.3, 1.1}, 92344},
        {"r outside the cell", {2.5, 1.2, 0.1, 1.0}, {1, 2, 1.0, kPiHalf}, 92345},
        {"theta outside the cell", {1.5, 0.9, 0.1, 1.0}, {1, 2, 1.0, kPiHalf}, 92346},
        {"on the inner sphere, moving in", {1.0, 1.2, -0.1, 1.0}, {1, 2, 1.0, kPiHalf}, 77211},
        {"on the outer sphere, moving out", {2.0, 1.2, 0.1, 1.0}, {1, 2, 1.0, kPiHalf}, 77212},
        {"on the axis-side cone, moving axisward", {1.5, 1.0, 0.1, 1.0}, {1, 2, 1.0, kPiHalf}, 77213},
        {"on the equator-side cone, moving equatorward", {1.5, 1.3, 0.1, 4.0}, {1, 2, 1.0, 1.3}, 77214},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PhotonState out{};
        RayQuantities ray{};
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(find_next_crossing(c.p.r, c.c.r_lo, c.c.r_hi, c.p.theta, c.c.th_lo, c.c.th_hi, c.p.mu,
                                            c.p.phi, out, ray),
                         c.code);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (c.code == 92346) {
            EXPECT_EQ(printed, " 1 1.5707963267948966 0.9\n");
        } else if (c.code == 77213) {
            EXPECT_EQ(printed, " =====1.5 1 2 1 1 1.5707963267948966 0.1 1\n");
        }
    }
}

TEST(FindNextCrossing, CrossingTooCloseToTheStartFailsButKeepsTheOtherOutputs) {
    // Just inside the outer sphere, moving out almost radially: the sphere is met within a relative 1e-12.
    const double r = 2.0 * (1.0 - 2e-16);
    const PhotonState p{r, 1.2, 0.8, 5.0};
    const Crossing x = cross(p, kWorkedCell);
    EXPECT_EQ(x.out.r, -1e30);
    EXPECT_EQ(x.ray.kind, 1);
    EXPECT_EQ(x.ray.step, +1);
    EXPECT_GE(x.ray.s_cross, x.ray.s_now);
    EXPECT_LT(std::fabs(x.ray.s_cross / x.ray.s_now - 1), 1e-12);
    // theta, mu and phi are those of the sphere crossing, i.e. practically the start values.
    EXPECT_NEAR(x.out.theta, p.theta, 1e-12);
    EXPECT_NEAR(x.out.mu, p.mu, 1e-12);
    EXPECT_NEAR(std::sin(x.out.phi), std::sin(p.phi), 1e-9);
}

TEST(FindNextCrossing, RandomRaysLeaveTheirCellOnTheRightWallAlongTheSameLine) {
    const unsigned seed = kivor::test::test_seed(20240601u);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int n_radial = 0, n_theta = 0, n_failed = 0;
    for (int n = 0; n < 20000; ++n) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " ray " << n);
        const double r_lo = std::pow(10.0, -3 + 6 * u(gen));
        const double r_hi = r_lo * (1 + std::pow(10.0, -3 + 3 * u(gen)));
        double th_lo = 1.5 * u(gen);
        double th_hi = n % 3 == 0 ? kPiHalf : th_lo + (kPiHalf - th_lo) * (0.001 + 0.999 * u(gen));
        if (n % 7 == 0) th_lo = 0.0;
        const Cell c{r_lo, r_hi, th_lo, th_hi};
        // Every fifth ray lies in a meridional plane (sin(phi) = +-1), where the azimuth at the crossing
        // sits at the edge of asin's domain; toward the axis only if the cell does not touch it (such a
        // ray would hit the axis itself).
        double phi = kTwoPi * u(gen);
        if (n % 5 == 0) phi = th_lo > 0 && n % 2 ? kPi / 2 : 3 * kPi / 2;
        const PhotonState p{r_lo + (r_hi - r_lo) * (0.001 + 0.998 * u(gen)),
                            th_lo + (th_hi - th_lo) * (0.001 + 0.998 * u(gen)), 2 * u(gen) - 1, phi};
        const Crossing x = cross(p, c);
        if (x.out.r < 0) {
            ++n_failed;
            continue;
        }
        ASSERT_GT(x.ray.s_cross, x.ray.s_now);
        // The crossing lies on the wall it reports, with the step that leads out through that wall.
        if (x.ray.kind == 1) {
            ++n_radial;
            EXPECT_EQ(x.out.r, x.ray.step > 0 ? r_hi : r_lo);
            EXPECT_GE(x.out.theta, th_lo);
            EXPECT_LE(x.out.theta, th_hi);
        } else {
            ASSERT_EQ(x.ray.kind, 2);
            ++n_theta;
            EXPECT_EQ(x.out.theta, x.ray.step > 0 ? th_hi : th_lo);
            EXPECT_GE(x.out.r, r_lo);
            EXPECT_LE(x.out.r, r_hi);
        }
        // The local state at the crossing describes the same straight line, at position s_cross.
        const RayQuantities q = ray_of(x.out);
        const double scale = p.r;
        EXPECT_NEAR(q.s_now, x.ray.s_cross, 1e-9 * scale);
        EXPECT_NEAR(q.b, x.ray.b, 1e-9 * scale);
        EXPECT_NEAR(q.z0, x.ray.z0, 1e-9 * scale);
        EXPECT_NEAR(q.d_z, x.ray.d_z, 1e-9);
        EXPECT_GE(x.out.phi, 0.0);
        EXPECT_LT(x.out.phi, kTwoPi);
        // It is the first wall: the open segment between start and crossing stays inside the cell.
        for (int k = 1; k < 8; ++k) {
            const double s = x.ray.s_now + (x.ray.s_cross - x.ray.s_now) * k / 8.0;
            const double rr = std::sqrt(s * s + x.ray.b * x.ray.b);
            const double th = std::acos(std::fabs(s * x.ray.d_z + x.ray.z0) / rr);
            EXPECT_GE(rr, r_lo * (1 - 1e-12));
            EXPECT_LE(rr, r_hi * (1 + 1e-12));
            EXPECT_GE(th, th_lo - 1e-9);
            EXPECT_LE(th, th_hi + 1e-9);
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(n_radial, 1000);
    EXPECT_GT(n_theta, 1000);
    EXPECT_LT(n_failed, 20);
}

// The walker's next call finds the package where the previous crossing left it (or its mirror image after
// the reflection at the equator) and goes on along that crossing's ray: b, d_z and z0 are kept (negated
// for the mirror image) and s_now is the previous s_cross. The crossing so found is the one computed
// afresh from the package's local state, to rounding; a package that has been moved does not go on.
TEST(FindNextCrossing, APackageAtItsLastCrossingGoesOnAlongTheSameRay) {
    const unsigned seed = kivor::test::test_seed(20270103u);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int n_mirrored = 0, n_continued = 0, n_other_wall = 0;
    for (int n = 0; n < 20000; ++n) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " ray " << n);
        const double r_lo = std::pow(10.0, -3 + 6 * u(gen));
        const double r_hi = r_lo * (1 + std::pow(10.0, -3 + 3 * u(gen)));
        const double th_lo = n % 7 == 0 ? 0.0 : 1.5 * u(gen);
        const double th_hi = n % 3 == 0 ? kPiHalf : th_lo + (kPiHalf - th_lo) * (0.001 + 0.999 * u(gen));
        const Cell c{r_lo, r_hi, th_lo, th_hi};
        const PhotonState p{r_lo + (r_hi - r_lo) * (0.001 + 0.998 * u(gen)),
                            th_lo + (th_hi - th_lo) * (0.001 + 0.998 * u(gen)), 2 * u(gen) - 1, kTwoPi * u(gen)};
        RayQuantities ray{};
        PhotonState at{};
        find_next_crossing(p.r, c.r_lo, c.r_hi, p.theta, c.th_lo, c.th_hi, p.mu, p.phi, at, ray);
        if (at.r < 0) continue;
        // The neighbouring cell across the wall crossed, as the walker takes it; at the equator the
        // mirror image goes on in the same cell.
        Cell next = c;
        const double f = 0.5 * u(gen);
        bool mirrored = false;
        if (ray.kind == 1 && ray.step > 0) next = {r_hi, r_hi * (1 + f), th_lo, th_hi};
        if (ray.kind == 1 && ray.step < 0) next = {r_lo * (1 - f), r_lo, th_lo, th_hi};
        if (ray.kind == 2 && ray.step < 0) next = {r_lo, r_hi, th_lo * (1 - f), th_lo};
        if (ray.kind == 2 && ray.step > 0 && th_hi < kPiHalf)
            next = {r_lo, r_hi, th_hi, th_hi + (kPiHalf - th_hi) * (0.01 + 0.99 * f)};
        if (ray.kind == 2 && ray.step > 0 && th_hi == kPiHalf) {
            at.phi = kTwoPi - at.phi;
            mirrored = true;
        }
        if (ray.kind == 1 && (at.theta == th_lo || at.theta == th_hi)) continue;  // the walker repairs these
        const RayQuantities first = ray;
        PhotonState on{};
        find_next_crossing(at.r, next.r_lo, next.r_hi, at.theta, next.th_lo, next.th_hi, at.mu, at.phi, on, ray);
        ASSERT_EQ(ray.s_now, first.s_cross);
        ASSERT_EQ(ray.b, first.b);
        ASSERT_EQ(ray.d_z, mirrored ? -first.d_z : first.d_z);
        ASSERT_EQ(ray.z0, mirrored ? -first.z0 : first.z0);
        ++n_continued;
        n_mirrored += mirrored;
        // Against the crossing from the local state (a fresh RayQuantities starts no line).
        RayQuantities fresh{};
        PhotonState on_fresh{};
        find_next_crossing(at.r, next.r_lo, next.r_hi, at.theta, next.th_lo, next.th_hi, at.mu, at.phi, on_fresh, fresh);
        ASSERT_EQ(fresh.s_now, at.r * at.mu);
        if ((on.r < 0) != (on_fresh.r < 0) || ray.kind != fresh.kind || ray.step != fresh.step) {
            ++n_other_wall;  // a near tie of two walls, decided either way by rounding
            continue;
        }
        if (on.r < 0) continue;
        const double scale = at.r;
        EXPECT_NEAR(ray.s_cross - ray.s_now, fresh.s_cross - fresh.s_now, 1e-9 * scale);
        EXPECT_NEAR(on.r, on_fresh.r, 1e-9 * scale);
        EXPECT_NEAR(on.theta, on_fresh.theta, 1e-7);
        EXPECT_NEAR(on.mu, on_fresh.mu, 1e-7);
        EXPECT_NEAR(std::sin(on.phi), std::sin(on_fresh.phi), 1e-7);
        // A package turned at the crossing (by 1e-15 in mu) gets the ray of its own local state.
        PhotonState turned = at;
        turned.mu = at.mu * (1 - 1e-15);
        if (turned.mu == at.mu) continue;
        RayQuantities after_first = first;
        find_next_crossing(turned.r, next.r_lo, next.r_hi, turned.theta, next.th_lo, next.th_hi, turned.mu,
                           turned.phi, on_fresh, after_first);
        EXPECT_EQ(after_first.s_now, turned.r * turned.mu);
        if (HasFailure()) return;
    }
    EXPECT_GT(n_continued, 15000) << n_continued;
    EXPECT_GT(n_mirrored, 200) << n_mirrored;
    EXPECT_LT(n_other_wall, 20) << n_other_wall;
}

// The walk decides phi < pi, phi > pi, phi >= pi and phi > 0 of a pending azimuth from the sign of its
// sine where that is clearly away from 0. Every decision must be the one the value gives, also where asin
// and the fold into [0, 2 pi) decide: sines of +-0, sines so small that asin(x) + 2 pi rounds to 2 pi
// (phi = 0), the branch pi - asin(x) of an incoming azimuth 0, mirror images, NaN, sines beyond 1, and
// rays of very different scales (the clear-sine test compares squares of the ray's lengths).
TEST(PendingAngles, AzimuthComparisonsAreThoseOfTheValue) {
    const double sines[] = {1.0,   0.5,    1.01,    1e-11,   2e-12, 5e-13, 1e-17, 1e-300, 0.0,
                            -0.0,  -1e-300, -1e-17, -5e-13,  -2e-12, -1e-11, -0.5,  -1.0,  -1.01,
                            std::nan("")};
    const double scales[] = {1.0, 1e-9, 3e17};
    int n_cases = 0;
    for (double x : sines)
        for (double L : scales)
            for (bool pos : {true, false})
                for (bool mirror : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "sine " << x << " scale " << L << " branch " << pos
                                                    << " mirrored " << mirror);
                    PendingAngles a;
                    a.phi_pending = true;
                    a.az_pos = pos;
                    a.az_b = 0.7 * L;
                    a.az_w2 = (0.4 * L) * (0.4 * L);
                    a.az_num = x * (std::sqrt(a.az_w2) * a.az_b);
                    PhotonState p{1.0, 0.5, 0.2, -77.0};
                    double value = azimuth_from_sine(a.az_num, a.az_w2, a.az_b, pos);
                    if (mirror) {
                        mirror_phi(p, a);
                        value = kTwoPi - value;
                    }
                    // The settled value is the one evaluated at once.
                    PhotonState v = p;
                    PendingAngles va = a;
                    settle_phi(v, va);
                    EXPECT_FALSE(va.phi_pending);
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(v.phi), std::bit_cast<std::uint64_t>(value));
                    // Each comparison, on its own copy of the pending state.
                    auto decide = [&](bool (*f)(PhotonState&, PendingAngles&)) {
                        PhotonState q = p;
                        PendingAngles qa = a;
                        return f(q, qa);
                    };
                    EXPECT_EQ(decide(phi_below_pi), value < kPi);
                    EXPECT_EQ(decide(phi_above_pi), value > kPi);
                    EXPECT_EQ(decide(phi_at_least_pi), value >= kPi);
                    EXPECT_EQ(decide(phi_above_zero), value > 0.0);
                    ++n_cases;
                }
    // A mirror image of a mirror image, and of a known azimuth.
    PendingAngles a;
    a.phi_pending = true;
    a.az_b = 1.0;
    a.az_w2 = 1.0;
    a.az_num = -0.25;
    PhotonState p{1.0, 0.5, 0.2, 0.0};
    mirror_phi(p, a);
    mirror_phi(p, a);
    settle_phi(p, a);
    EXPECT_EQ(p.phi, kTwoPi - (kTwoPi - azimuth_from_sine(-0.25, 1.0, 1.0, true)));
    PendingAngles known;
    p.phi = 0.3;
    mirror_phi(p, known);
    EXPECT_EQ(p.phi, kTwoPi - 0.3);
    EXPECT_EQ(n_cases, 19 * 3 * 2 * 2);
}

// A pending theta is inside a cell's walls without its value only where its cosine is clear of both
// walls, and then strictly inside (the walk takes the row without a search); at and near a wall (to the
// last bit), above 1 and for NaN the value decides. The walls 1.3311458011830777 and 1.563955250412144 are
// angles of which the acos of the next double below (above) their cosine is the wall itself.
TEST(PendingAngles, ThetaInsideTheWallsIsThatOfTheValue) {
    const double walls[][2] = {
        {0.0, 0.3}, {1.3311458011830777, 1.5}, {1.5, kPiHalf}, {0.4, 0.4 + 1e-11}, {1.2, 1.563955250412144}};
    for (const auto& w : walls) {
        const WallTrig lo = wall_trig_of(w[0]);
        const WallTrig hi = wall_trig_of(w[1]);
        std::vector<double> cosines = {0.5 * (lo.cos_t + hi.cos_t), 1.0, std::nextafter(1.0, 2.0), -1e-300,
                                       std::nan("")};
        for (double c0 : {lo.cos_t, hi.cos_t, std::cos(w[0]), std::cos(w[1])}) {
            double up = c0;
            double down = c0;
            for (int k = 0; k < 4; ++k) {
                cosines.push_back(up);
                cosines.push_back(down);
                up = std::nextafter(up, 2.0);
                down = std::nextafter(down, -2.0);
            }
            for (double d : {1e-13, 9e-13, 1e-12, 1.1e-12, 1e-9}) {
                cosines.push_back(c0 + d);
                cosines.push_back(c0 - d);
            }
        }
        for (double c : cosines) {
            SCOPED_TRACE(testing::Message() << "walls " << w[0] << " " << w[1] << " cosine " << c);
            PendingAngles a;
            a.theta_pending = true;
            a.cos_theta = c;
            PhotonState p{1.0, -5.0, 0.2, 0.3};
            const double theta = std::acos(clamp_unit(c));
            PhotonState v = p;
            PendingAngles va = a;
            settle_theta(v, va);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(v.theta), std::bit_cast<std::uint64_t>(theta));
            EXPECT_EQ(theta_outside(p, a, w[0], w[1], lo, hi), theta < w[0] || theta > w[1]);
            if (a.theta_pending) {
                EXPECT_GT(theta, w[0]);
                EXPECT_LT(theta, w[1]);
            }
        }
    }
}

// The walker's form of the crossing geometry, with theta and phi pending between crossings, must give
// bit for bit what the geometry gives with the angles evaluated at every crossing: the same walls, ray
// quantities, stops and local states (settled), along rays of many crossings on a small grid with a thin
// row at the equator (mirror images), a polar row (rays near the axis), radial rays (b = 0), rays in the
// equatorial plane (a sine of the azimuth of 0) and incoming azimuths of exactly 0.
TEST(PendingAngles, CrossingsWithPendingAnglesAreThoseWithTheValues) {
    const unsigned seed = kivor::test::test_seed(20270104u);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::vector<double> ri = {1.0, 1.3, 2.0, 2.1, 3.5, 6.0, 10.0};
    const std::vector<double> thi = {0.0, 0.02, 0.5, 0.9, 1.3, 1.55, 1.5707, kPiHalf};
    const int nrr = int(ri.size()) - 1;
    const int ntt = int(thi.size()) - 1;
    long n_cross = 0, n_mirror = 0, n_stop = 0, n_failed = 0, n_near_axis = 0, n_pending_theta = 0;
    for (int n = 0; n < 6000; ++n) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " ray " << n);
        int ir = int(u(gen) * nrr);
        int it = int(u(gen) * ntt);
        PhotonState e{ri[ir] + (ri[ir + 1] - ri[ir]) * (0.001 + 0.998 * u(gen)),
                      thi[it] + (thi[it + 1] - thi[it]) * (0.001 + 0.998 * u(gen)), 2 * u(gen) - 1, kTwoPi * u(gen)};
        switch (n % 10) {
            case 1:  // toward and past the axis
                it = 0;
                e.theta = thi[1] * (0.001 + 0.5 * u(gen));
                e.phi = kPi / 2 + 1e-7 * (u(gen) - 0.5);
                break;
            case 5:  // along the axis, within 1e-4 of the radius from it
                it = 0;
                e.theta = 1e-5 * (0.1 + u(gen));
                e.mu = (n % 20 == 5 ? 1.0 : -1.0) * (1.0 - 1e-10 * u(gen));
                break;
            case 2:  // radial
                e.mu = n % 20 == 2 ? 1.0 : -1.0;
                break;
            case 3:  // in the equatorial plane, an azimuth sine of 0
                it = ntt - 1;
                e.theta = kPiHalf;
                e.phi = n % 20 == 3 ? 0.0 : kPi;
                break;
            case 4:  // an incoming azimuth of exactly 0
                e.phi = 0.0;
                break;
            default:
                break;
        }
        PhotonState l = e;
        PendingAngles la;
        RayQuantities re{};
        RayQuantities rl{};
        RayStart start = RayStart::local_state;
        for (int step = 0; step < 60; ++step) {
            const WallTrig lo = wall_trig_of(thi[it]);
            const WallTrig hi = wall_trig_of(thi[it + 1]);
            const CellTrig trig_e{std::cos(e.theta), std::sin(e.theta), lo.cos_t, lo.sin_t,
                                  hi.cos_t,          hi.sin_t,          hi.cos_wide};
            // The walker's: the package's cosine and sine only after a theta-wall crossing.
            CellTrig trig_l = trig_e;
            trig_l.cos_th = rl.cos_theta;
            trig_l.sin_th = rl.sin_theta;
            trig_l.theta_known = step == 0 || rl.kind == 2;
            if (step == 0) trig_l = trig_e;
            int stop_e = 0, stop_l = 0;
            try {
                find_next_crossing_trig(e.r, ri[ir], ri[ir + 1], e.theta, thi[it], thi[it + 1], e.mu, e.phi, trig_e, e,
                                        re);
            } catch (const KivorStop& s) {
                stop_e = s.code;
            }
            try {
                cross_cell(l, la, ri[ir], ri[ir + 1], thi[it], thi[it + 1], trig_l, start, l, la, rl);
            } catch (const KivorStop& s) {
                stop_l = s.code;
            }
            ASSERT_EQ(stop_l, stop_e) << "step " << step;
            if (stop_e != 0) {
                ++n_stop;
                break;
            }
            ++n_cross;
            n_pending_theta += la.theta_pending;
            PhotonState v = l;
            PendingAngles va = la;
            settle_angles(v, va);
            auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
            ASSERT_EQ(bits(v.r), bits(e.r)) << "step " << step;
            ASSERT_EQ(bits(v.theta), bits(e.theta)) << "step " << step;
            ASSERT_EQ(bits(v.mu), bits(e.mu)) << "step " << step;
            ASSERT_EQ(bits(v.phi), bits(e.phi)) << "step " << step;
            ASSERT_EQ(bits(rl.s_now), bits(re.s_now));
            ASSERT_EQ(bits(rl.s_cross), bits(re.s_cross));
            ASSERT_EQ(bits(rl.b), bits(re.b));
            ASSERT_EQ(bits(rl.d_z), bits(re.d_z));
            ASSERT_EQ(bits(rl.z0), bits(re.z0));
            ASSERT_EQ(rl.kind, re.kind);
            ASSERT_EQ(rl.step, re.step);
            ASSERT_EQ(rl.on_line, re.on_line);
            if (e.r < 0) {
                ++n_failed;
                break;
            }
            const double w2 = e.r * e.r - std::pow(e.r * std::cos(e.theta), 2);
            n_near_axis += w2 < NEAR_AXIS_W2 * e.r * e.r;
            // The next cell, as the walker takes it; a sphere crossing on a theta wall ends the ray (the
            // walker repairs or re-searches it).
            start = RayStart::same_ray;
            if (re.kind == 1) {
                if (e.theta == thi[it] || e.theta == thi[it + 1]) break;
                ir += re.step;
                if (ir < 0 || ir >= nrr) break;
            } else if (re.step == 1 && it == ntt - 1) {
                e.phi = kTwoPi - e.phi;
                start = mirror_phi(l, la);
                ++n_mirror;
            } else {
                it += re.step;
                if (it < 0) break;
            }
        }
        if (HasFailure()) return;
    }
    // The rays exercised what they are for.
    EXPECT_GT(n_cross, 30000) << n_cross;
    EXPECT_GT(n_pending_theta, 15000) << n_pending_theta;
    EXPECT_GT(n_mirror, 500) << n_mirror;
    EXPECT_GT(n_near_axis, 50) << n_near_axis;
    EXPECT_LT(n_stop + n_failed, 600) << n_stop << " " << n_failed;
}

TEST(Period, FoldsIntoZeroToTwoPi) {
    struct Case {
        double in, out;
    };
    const Case cases[] = {{-0.5, 5.783185307179586}, {7.0, 0.7168146928204138}, {kTwoPi, 0.0},
                          {0.0, 0.0},                {3.0, 3.0},                {-13.0, -13.0 + 3 * kTwoPi}};
    for (const auto& c : cases) {
        double a = c.in;
        period(a);
        EXPECT_EQ(a, c.out) << "period(" << c.in << ")";
    }
    double a = std::nan("");
    period(a);
    EXPECT_TRUE(std::isnan(a));
    a = -INFINITY;  // must come back, not loop forever
    period(a);
    EXPECT_EQ(a, -INFINITY);
}

TEST(FindPositionInCell, DrawsThetaFirstThenRadiusFromTwoNumbers) {
    reset_model_state();
    for (int k = 1; k <= 4; ++k) mcarrays.mc_ri(k) = k * k;        // 1 4 9 16
    for (int k = 1; k <= 3; ++k) mcarrays.mc_thetai(k) = 0.5 * (k - 1);  // 0 0.5 1
    int seed = -4242;
    double u[3];
    for (double& x : u) x = ran2(seed);
    ran2_reset();
    seed = -4242;
    double r = 0, theta = 0;
    find_position_in_cell(2, 3, r, theta, seed);
    EXPECT_EQ(theta, 0.5 + (1.0 - 0.5) * u[0]);
    EXPECT_EQ(r, 9.0 + (16.0 - 9.0) * u[1]);
    EXPECT_EQ(ran2(seed), u[2]);  // exactly two numbers consumed
}

// Rays in a polar cell (theta 0 .. theta_hi) passing the axis at 1e-12 .. 1e-6 of the radius: the distance
// from the axis there is far below what a difference of squares of the radius and the height resolves.
// Every ray must be traced: no stop, no failed crossing, the first wall ahead, and the local state at the
// crossing on the same line as the ray, with position and direction as exact as away from the axis. A third
// of the rays cross the outer sphere, a third the inner sphere, exactly at their closest approach to the
// axis. The long test (ctest label long) runs 1e8 rays.
TEST(FindNextCrossing, RaysPassingTheAxisWithinRoundingStayOnTheirLine) {
    using kivor::test::Vec3;
    const unsigned seed = kivor::test::test_seed(20240603u);
    const long nrays = kivor::test::near_axis_rays(1000000);
    std::mt19937_64 gen(seed);
    long n_stop = 0, n_failed = 0, n_wall = 0, n_line = 0, n_point = 0, n_first = 0, n_at_q = 0;
    double worst_line = 0, worst_pos = 0, worst_dir = 0, worst_az = 0;
    int reported = 0;
    auto report = [&](const char* what, const kivor::test::NearAxisRay& a, const std::string& extra) {
        if (reported++ < 5) ADD_FAILURE() << what << ": " << describe(a) << " " << extra;
    };
    for (long n = 0; n < nrays; ++n) {
        const kivor::test::NearAxisRay a = kivor::test::draw_near_axis_ray(gen, int(n % 3));
        const PhotonState p = kivor::test::local_state_of(a.p0, a.d);
        const Cell c{a.r_lo, a.r_hi, 0.0, a.theta_hi};
        Crossing x{};
        try {
            x = cross(p, c);
        } catch (const KivorStop& s) {
            ++n_stop;
            report("stop", a, "code " + std::to_string(s.code));
            continue;
        }
        if (x.out.r == -1e30) {
            ++n_failed;
            report("failed crossing", a, "");
            continue;
        }
        // On the wall it reports, with a step out through that wall (in a polar cell there is no wall
        // toward the axis).
        const bool on_wall = x.ray.kind == 1 ? x.out.r == (x.ray.step > 0 ? a.r_hi : a.r_lo) &&
                                                   x.out.theta >= 0.0 && x.out.theta <= a.theta_hi
                                             : x.ray.kind == 2 && x.ray.step == 1 && x.out.theta == a.theta_hi;
        if (!on_wall || x.ray.s_cross <= x.ray.s_now) {
            ++n_wall;
            report("wrong wall", a, "kind " + std::to_string(x.ray.kind) + " step " + std::to_string(x.ray.step));
            continue;
        }
        // The state at the crossing lies on the same straight line, at s_cross (the quantities of the line
        // in the plane of the axis and the point, as the walker takes them from it).
        const RayQuantities q = ray_of(x.out);
        const double line_err = std::fmax(std::fmax(std::fabs(q.s_now - x.ray.s_cross), std::fabs(q.b - x.ray.b)),
                                          std::fabs(q.z0 - x.ray.z0)) / p.r +
                                std::fabs(q.d_z - x.ray.d_z);
        worst_line = std::fmax(worst_line, line_err);
        if (!(line_err <= 1e-10)) {
            ++n_line;
            char buf[64];
            std::snprintf(buf, sizeof buf, "by %.3g", line_err);
            report("off the line", a, buf);
        }
        // Within 1e-4 r of the axis (where the ordinary formulas resolve the distance from the axis to only
        // ~1e-8 r): the position to rounding, and the direction as far as the local frame defines it there.
        // That frame turns by (position error) / w about the axis, so the direction is compared through its
        // moments about the axis, w d_rho and w d_az (the latter, sqrt(1 - mu^2) cos(phi) times w, is held
        // only to ~1e-8 w where phi is near pi/2 or 3 pi/2), and the axial component d_z.
        if (x.out.theta < 1e-4) {
            const Vec3 pe = kivor::test::along(a.p0, a.d, x.ray.s_cross - x.ray.s_now);
            const kivor::test::AxisView got = kivor::test::axis_view(x.out), want = kivor::test::axis_view(pe, a.d);
            const double scale = p.r + std::fabs(x.ray.s_cross - x.ray.s_now);
            const double pos = std::fmax(std::fabs(got.w - want.w), std::fabs(got.z - want.z)) / scale;
            const double mom = std::fabs(got.w * got.d_rho - want.w * want.d_rho) / scale;
            const double dir = std::fabs(got.d_z - want.d_z);
            const double ang = std::fabs(got.w * got.d_az_abs - want.w * want.d_az_abs) / (1e-13 * scale + 2e-8 * want.w);
            worst_pos = std::fmax(worst_pos, std::fmax(pos, mom));
            worst_dir = std::fmax(worst_dir, dir);
            worst_az = std::fmax(worst_az, ang);
            if (!(pos <= 1e-13 && mom <= 1e-13 && dir <= 1e-12 && ang <= 1)) {
                ++n_point;
                char buf[160];
                std::snprintf(buf, sizeof buf, "position %.3g, w d_rho %.3g, d_z %.3g, w d_az %.3g of the bound", pos,
                              mom, dir, ang);
                report("not the ray's point near the axis", a, buf);
            }
        }
        // The crossing toward a sphere through q is at q itself.
        if (a.where != 0) {
            const bool at_q = x.ray.kind == 1 && x.ray.step == (a.where == 1 ? 1 : -1) &&
                              std::fabs(x.out.r * std::sin(x.out.theta) - a.w_q) <= 1e-13 * p.r;
            if (!at_q) {
                ++n_at_q;
                report("not at the closest approach", a, "");
            }
        }
        // The first wall: the open segment up to the crossing lies inside the cell.
        for (int k = 1; k < 4; ++k) {
            const Vec3 pk = kivor::test::along(a.p0, a.d, (x.ray.s_cross - x.ray.s_now) * k / 4.0);
            const double rk = std::hypot(std::hypot(pk.x, pk.y), pk.z);
            if (rk < a.r_lo * (1 - 1e-12) || rk > a.r_hi * (1 + 1e-12) ||
                kivor::test::polar_angle(pk) > a.theta_hi + 1e-12) {
                ++n_first;
                report("not the first wall", a, "");
                break;
            }
        }
    }
    std::printf("%ld rays: largest deviations: from the line %.3g; near the axis position and w d_rho %.3g r, "
                "d_z %.3g, w d_az %.3g of its bound\n",
                nrays, worst_line, worst_pos, worst_dir, worst_az);
    EXPECT_EQ(n_stop, 0);
    EXPECT_EQ(n_failed, 0);
    EXPECT_EQ(n_wall, 0);
    EXPECT_EQ(n_line, 0);
    EXPECT_EQ(n_point, 0);
    EXPECT_EQ(n_at_q, 0);
    EXPECT_EQ(n_first, 0);
}

// A ray that moves toward the axis, misses the cone theta_lo and turns back toward theta_hi, with its
// direction's polar angle (its limit far ahead) just beyond theta_hi: it meets theta_hi some thousand radii
// ahead (in this cell of seven decades, before the sphere). Whether it gets there is decided on the cone
// widened by 1e-6: within 1e-6 beyond theta_hi the cone is not taken at all, the sphere is chosen, and since
// the ray lies beyond theta_hi there the crossing fails; farther beyond, the cone is crossed. The pair pins
// the widening between 0.5e-6 and 2e-6.
TEST(FindNextCrossing, GrazingConeIsWidenedByOneMicroradian) {
    using kivor::test::Vec3;
    struct Case {
        double beyond;  // direction's polar angle minus theta_hi
        int kind;
    };
    const double th_hi = 1.0;
    const Cell c{1.0, 1e7, 0.5, th_hi};
    const Vec3 p{std::sin(0.999) * 1.5, 0.0, std::cos(0.999) * 1.5};
    for (const Case k : {Case{0.5e-6, 1}, Case{2e-6, 2}}) {
        SCOPED_TRACE(k.beyond);
        const double alpha = th_hi + k.beyond;
        const Vec3 d{0.0, std::sin(alpha), std::cos(alpha)};  // sideways: theta falls first, then rises
        const PhotonState s = kivor::test::local_state_of(p, d);
        ASSERT_LT(s.phi, kPi);
        const Crossing x = cross(s, c);
        EXPECT_EQ(x.ray.kind, k.kind);
        EXPECT_EQ(x.ray.step, +1);
        // The exact cone is met ahead, before the sphere.
        const ConeRootsForTest exact = cone_roots(std::cos(th_hi), x.ray);
        ASSERT_GT(exact.ahead, x.ray.s_now);
        ASSERT_LT(exact.ahead, std::sqrt(c.r_hi * c.r_hi - x.ray.b * x.ray.b));
        if (k.kind == 2) {
            EXPECT_EQ(x.out.theta, th_hi);
            EXPECT_NEAR(x.ray.s_cross, exact.ahead, 1e-9 * exact.ahead);
            EXPECT_NE(x.out.r, -1e30);
        } else {
            EXPECT_GT(x.out.theta, th_hi);
            EXPECT_EQ(x.out.r, -1e30);
        }
    }
}

// Rays nearly parallel to a generator of the cone theta_hi, direction between the exact and the widened
// cone (as met in long runs): the widened cone is met ahead, but the exact cone's root of the same name
// has run off far behind. The wall is the sphere ahead, or the exact cone's other root where that one
// lies ahead (the last case: a ray through the central hole, whose far side lies beyond the cone). These
// crossings used to fail (the package was skipped).
TEST(FindNextCrossing, RayParallelToAConeGeneratorLeavesThroughTheNearerWall) {
    struct Case {
        PhotonState p;
        Cell c;
        int kind, step;
    };
    const Case cases[] = {
        {{30177366891926.816, 1.0549693810716367, -0.86803419246187308, 3.0777273333869339},
         {29919574140000.004, 30971012801402.867, 1.0462315383368765, 1.1586281054484933}, 1, -1},
        {{39210035163597.352, 1.1445423119317191, -0.99006974671867465, 0.068500526950317317},
         {38102669849996.453, 39441680224793.039, 1.0462315383368765, 1.1586281054484933}, 1, -1},
        {{30628113758883.32, 0.34066835266503137, -0.99418807984895474, 1.0218040708329958},
         {29919574140000.004, 30971012801402.867, 0.0, 0.43618573113579645}, 1, -1},
        {{29919574140000.004, 1.0546612785708924, -0.86557321440681623, 0.061071266046260918},
         {2991.9574140000004, 29919574140000.004, 1.0462315383368765, 1.1586281054484933}, 2, +1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.p.theta);
        const Crossing x = cross(k.p, k.c);
        EXPECT_NE(x.out.r, -1e30);
        EXPECT_EQ(x.ray.kind, k.kind);
        EXPECT_EQ(x.ray.step, k.step);
        if (k.kind == 1) {
            EXPECT_EQ(x.out.r, k.step > 0 ? k.c.r_hi : k.c.r_lo);
        } else {
            EXPECT_EQ(x.out.theta, k.c.th_hi);
            // On the exact cone, ahead, before the far side of the hole.
            EXPECT_NEAR(x.ray.s_cross, cone_roots(std::cos(k.c.th_hi), x.ray).ahead, 1e-6 * std::fabs(x.ray.s_cross));
        }
        EXPECT_GE(x.out.theta, k.c.th_lo);
        EXPECT_LE(x.out.theta, k.c.th_hi);
        // The direction lies between the exact and the widened cone.
        EXPECT_LT(std::fabs(x.ray.d_z), std::cos(k.c.th_hi));
        EXPECT_GT(std::fabs(x.ray.d_z), std::cos(k.c.th_hi + 1e-6));
    }
}
