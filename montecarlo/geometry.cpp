// Cell-crossing geometry of the photon walk on the mirrored, axially symmetric spherical-polar grid.
//
// A cell is bounded by two spheres (r_lo < r_hi) and two cones (theta_lo < theta_hi, polar angle from the
// axis); when theta_hi is exactly pi/2 its lower wall is the equatorial plane. A package is described in
// the local frame of its position (PhotonState): the direction is
//     mu e_r + sqrt(1 - mu^2) (cos(phi) e_az - sin(phi) e_theta),
// so 0 < phi < pi moves toward the axis and pi < phi < 2 pi toward the equator. Along the straight ray
// the position is measured by s (0 at the point of closest approach to the centre); the distance from the
// centre at s is sqrt(b^2 + s^2) and the height above the equator z0 + s d_z (RayQuantities).
#include <cmath>

#include "core/ffio.h"
#include "core/physics.h"
#include "core/stop.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

// Marks "the ray meets no theta wall": larger than any radial crossing position.
constexpr double NO_THETA_CROSSING = 1e30;
// Returned as r_new for a crossing that is rejected by the final validation.
constexpr double FAILED_CROSSING = -1e30;

// Roots of the cone equation (z0 + s d_z)^2 = g^2 (b^2 + s^2) for g = cos(cone half-opening angle):
// o = g^2 - d_z^2, S = -2 z0 d_z / o, K = (g^2 b^2 - z0^2) / o, D = S^2 - 4 K,
// s_plus = (sqrt(D) - S) / 2, s_minus = (-S - sqrt(D)) / 2 (only meaningful when D >= 0).
// The squared equation also holds on the mirror cone pi - theta_c. o = 0 (the ray parallel to a cone
// generator) has no finite solution and stops the run (83218).
struct ConeRoots {
    double S;
    double K;
    double D;
    double s_plus;
    double s_minus;
};

ConeRoots solve_cone(double g, double b, double d_z, double z0) {
    const double o = g * g - d_z * d_z;
    if (o == 0.0) stop_flight_check(83218);
    ConeRoots c;
    c.S = -2.0 * z0 * d_z / o;
    c.K = (g * g * (b * b) - z0 * z0) / o;
    c.D = c.S * c.S - 4.0 * c.K;
    const double sq = std::sqrt(c.D);  // NaN for D < 0; the roots are then never used
    c.s_plus = (sq - c.S) * 0.5;
    c.s_minus = (-c.S - sq) * 0.5;
    return c;
}

// The root ahead of s_now that the ray meets first (s_plus is always the larger one).
double first_root_ahead(const ConeRoots& c, double s_now) { return c.s_minus < s_now ? c.s_plus : c.s_minus; }

// Squared distance from the axis of the ray point at s as the difference of squares s^2 + b^2 - (s d_z + z0)^2.
// Its rounding error is a few 1e-16 of the squared radius, so below NEAR_AXIS_W2 (relative to that) it only
// tells that the point is near the axis, and the local state there comes from near_axis_angles.
double axis_distance_squared(double s, double b, double d_z, double z0) {
    const double z = s * d_z + z0;
    return s * s + b * b - z * z;
}

// cos(phi) for the frame of a crossing near the axis, the one place that needs it. Kept out of line: the
// compiler would otherwise join it with the sin(phi) of every crossing into one sincos, which costs more
// than the sine alone (the values are the same either way).
[[gnu::noinline]] double cos_of_azimuth(double phi) { return std::cos(phi); }

// The trigonometry of a package's local state that its ray and its axis frame are built from: cos and sin
// of theta (those given, or computed when the caller did not give them), sqrt(1 - mu^2) and sin(phi).
struct InputFrame {
    double cos_th;
    double sin_th;
    double sin_dir;
    double sin_phi;
};

InputFrame input_frame(double theta, double mu, double phi, const CellTrig& trig) {
    InputFrame in;
    in.cos_th = trig.theta_known ? trig.cos_th : std::cos(theta);
    in.sin_th = trig.theta_known ? trig.sin_th : std::sin(theta);
    in.sin_dir = std::sqrt(1.0 - mu * mu);  // sine of the angle to e_r
    in.sin_phi = std::sin(phi);
    return in;
}

// The axis frame of the package's own position (near_axis_angles), for a crossing near the axis.
[[gnu::noinline]] AxisFrame axis_frame_at(double r, double theta, double mu, double phi, const CellTrig& trig,
                                          double s_now);

}  // namespace

AxisFrame axis_frame_of(double r, double cos_th, double sin_th, double mu, double sin_dir, double sin_phi,
                        double cos_phi, double s) {
    return AxisFrame{r * sin_th, mu * sin_th - sin_dir * sin_phi * cos_th, sin_dir * cos_phi, s};
}

namespace {
AxisFrame axis_frame_at(double r, double theta, double mu, double phi, const CellTrig& trig, double s_now) {
    const InputFrame in = input_frame(theta, mu, phi, trig);
    return axis_frame_of(r, in.cos_th, in.sin_th, mu, in.sin_dir, in.sin_phi, cos_of_azimuth(phi), s_now);
}
}  // namespace

bool near_axis_angles(const AxisFrame& f, double s, double b, double d_z, double z0, double phi_in, double& theta,
                      double& phi) {
    // The point at s in the frame: X along the frame's cylindrical radius, Y around the axis. Its distance
    // from the axis is hypot(X, Y), without the cancellation of r^2 - z^2.
    const double t = s - f.s;
    const double X = f.x + t * f.d_x;
    const double Y = t * f.d_y;
    const double w = std::hypot(X, Y);
    if (w == 0.0) return false;  // on the axis itself: no polar direction, no azimuth
    const double z = s * d_z + z0;
    theta = std::atan2(w, z);
    if (b == 0.0) {
        phi = phi_in;  // a radial ray: the azimuth is undefined and nothing depends on it (local_azimuth)
        return true;
    }
    // sin(azimuth) = (d_z w - z d_rho) / b, d_rho = (X d_x + Y d_y) / w being the direction's component
    // along the cylindrical radius at the point: the same quantity as (d_z b^2 - z0 s) / (w b) of
    // local_azimuth, without its near-cancellation at the axis. The branch of asin is local_azimuth's.
    const double x = clamp_unit((d_z * w - z * ((X * f.d_x + Y * f.d_y) / w)) / b);
    phi = phi_in > 0.0 ? std::asin(x) : kPi - std::asin(x);
    period(phi);
    return true;
}

double azimuth_from_sine(double num, double w2, double b, bool phi_in_pos) {
    const double x = clamp_unit(num / (std::sqrt(w2) * b));
    double phi = phi_in_pos ? std::asin(x) : kPi - std::asin(x);
    period(phi);
    return phi;
}

double local_azimuth(double s, double w2, double b, double d_z, double z0, double phi_in) {
    // x = sin(azimuth) at the ray point s; only sin(phi) shapes the track in (r, theta), so the branch of
    // asin is chosen by the sign of the incoming azimuth alone.
    // A purely radial ray (b = 0, mu = +-1) has no direction across the radial vector: its azimuth is
    // undefined and nothing depends on it, so it keeps the incoming value (the formula would give 0/0).
    if (b == 0.0) return phi_in;
    return azimuth_from_sine(d_z * (b * b) - z0 * s, w2, b, phi_in > 0.0);
}

void settle_theta(PhotonState& p, PendingAngles& a) {
    if (!a.theta_pending) return;
    p.theta = std::acos(clamp_unit(a.cos_theta));
    a.theta_pending = false;
}

void settle_phi(PhotonState& p, PendingAngles& a) {
    if (!a.phi_pending) return;
    const double phi = azimuth_from_sine(a.az_num, a.az_w2, a.az_b, a.az_pos);
    p.phi = a.az_mirrored ? kTwoPi - phi : phi;
    a.phi_pending = false;
    a.az_mirrored = false;
}

RayStart mirror_phi(PhotonState& p, PendingAngles& a) {
    if (a.phi_pending && !a.az_mirrored) {
        const AzimuthRange k = azimuth_range(a);
        if (k != AzimuthRange::unknown) {
            a.az_mirrored = true;  // phi is not pi
            return RayStart::mirrored_ray;
        }
    }
    settle_phi(p, a);
    const double phi = p.phi;
    p.phi = kTwoPi - phi;
    return p.phi == phi ? RayStart::same_ray : RayStart::mirrored_ray;
}


void period(double& angle) {
    // NaN (and the infinities, for which the loops below would never end) come back unchanged.
    if (!std::isfinite(angle)) return;
    while (angle < 0.0) angle += kTwoPi;
    while (angle >= kTwoPi) angle -= kTwoPi;
}

void find_position_in_cell(int it, int ir, double& r, double& theta, int& iseed) {
    const auto& thi = mcarrays.mc_thetai;
    const auto& ri = mcarrays.mc_ri;
    const double u1 = ran2(iseed);
    theta = thi(it) + (thi(it + 1) - thi(it)) * u1;
    const double u2 = ran2(iseed);
    r = ri(ir) + (ri(ir + 1) - ri(ir)) * u2;
}

void find_next_crossing(double r, double r_lo, double r_hi, double theta, double theta_lo, double theta_hi,
                        double mu, double phi, PhotonState& out, RayQuantities& ray) {
    const WallTrig lo = wall_trig_of(theta_lo);
    const WallTrig hi = wall_trig_of(theta_hi);
    const CellTrig trig{std::cos(theta), std::sin(theta), lo.cos_t, lo.sin_t, hi.cos_t, hi.sin_t, hi.cos_wide};
    find_next_crossing_trig(r, r_lo, r_hi, theta, theta_lo, theta_hi, mu, phi, trig, out, ray);
}

WallTrig wall_trig_of(double theta) { return WallTrig{std::cos(theta), std::sin(theta), std::cos(theta + 1e-6)}; }

void find_next_crossing_trig(double r, double r_lo, double r_hi, double theta, double theta_lo, double theta_hi,
                             double mu, double phi, const CellTrig& trig, PhotonState& out, RayQuantities& ray) {
    // A package that sits where the previous crossing left it (unchanged, or mirrored at the equator:
    // phi replaced by 2 pi - phi) goes on along that crossing's ray; any other gets the ray of its local
    // state. The angles are evaluated at once.
    const bool at_last_crossing =
        ray.on_line && r == ray.at_cross.r && mu == ray.at_cross.mu && theta == ray.at_cross.theta;
    const bool same_ray = at_last_crossing && phi == ray.at_cross.phi;
    const bool mirrored_ray = at_last_crossing && !same_ray && theta == kPiHalf && phi == kTwoPi - ray.at_cross.phi;
    const RayStart start =
        same_ray ? RayStart::same_ray : (mirrored_ray ? RayStart::mirrored_ray : RayStart::local_state);
    PendingAngles out_a{};
    cross_cell(PhotonState{r, theta, mu, phi}, PendingAngles{}, r_lo, r_hi, theta_lo, theta_hi, trig, start, out,
               out_a, ray);
    settle_angles(out, out_a);
    if (ray.on_line) ray.at_cross = out;
}

void cross_cell(const PhotonState& p, const PendingAngles& a, double r_lo, double r_hi, double theta_lo,
                double theta_hi, const CellTrig& trig, RayStart start, PhotonState& out, PendingAngles& out_a,
                RayQuantities& ray) {
    // The package, copied: out may be the same object, and evaluating a pending angle here changes the copy.
    PhotonState in = p;
    PendingAngles in_a = a;
    const double r = in.r;
    const double mu = in.mu;

    // ---- Consistency of the cell and of the package inside it. A pending theta clear of this cell's
    // walls is strictly between them and below pi/2: every check of theta passes without its value.
    const bool theta_clear =
        in_a.theta_pending && theta_hi <= kPiHalf && cos_clear_inside(in_a.cos_theta, trig.cos_lo, trig.cos_hi);
    if (!theta_clear) settle_theta(in, in_a);
    if (!theta_clear && in.theta > kPiHalf) stop_flight_check(92341);
    if (theta_hi > kPiHalf) stop_flight_check(92342);
    if (r_lo > r_hi) stop_flight_check(92343);
    if (theta_lo > theta_hi) stop_flight_check(92344);
    if (r < r_lo || r > r_hi) stop_flight_check(92345);
    if (!theta_clear && (in.theta < theta_lo || in.theta > theta_hi)) {
        say(theta_lo, theta_hi, in.theta);
        stop_flight_check(92346);
    }
    // A package on a wall and heading out through it belongs to the neighbouring cell.
    if (r == r_lo && mu < 0.0) stop_flight_check(77211);
    if (r == r_hi && mu > 0.0) stop_flight_check(77212);
    if (!theta_clear && in.theta == theta_lo && phi_below_pi(in, in_a)) {
        settle_phi(in, in_a);
        say("=====", r, r_lo, r_hi, in.theta, theta_lo, theta_hi, mu, in.phi);
        stop_flight_check(77213);
    }
    if (!theta_clear && in.theta == theta_hi && phi_above_pi(in, in_a)) stop_flight_check(77214);

    // ---- The straight ray through the package. A package that sits where the previous crossing left it
    // (the walker's next call) goes on along that crossing's ray, mirrored if it was reflected at the
    // equator; any other package (the first call of a flight, a package put back into the grid) gets the
    // ray of its local state. Along one ray b, d_z and z0 are constants, and keeping them spares the sines
    // and cosines of theta and phi and the rounding of recomputing them at every wall.
    double s_now;
    double b;
    double d_z;
    double z0;
    if (start != RayStart::local_state) {
        const bool mirrored = start == RayStart::mirrored_ray;
        s_now = ray.s_cross;
        b = ray.b;
        d_z = mirrored ? -ray.d_z : ray.d_z;
        z0 = mirrored ? -ray.z0 : ray.z0;
    } else {
        settle_angles(in, in_a);
        const InputFrame f = input_frame(in.theta, mu, in.phi, trig);
        s_now = r * mu;
        b = f.sin_dir * r;
        d_z = mu * f.cos_th + f.sin_dir * f.sin_th * f.sin_phi;
        z0 = r * ((1.0 - mu * mu) * f.cos_th - mu * f.sin_dir * f.sin_th * f.sin_phi);
    }
    ray.on_line = false;
    ray.s_now = s_now;
    ray.b = b;
    ray.d_z = d_z;
    ray.z0 = z0;

    // ---- Radial candidate. Moving inward with impact parameter b <= r_lo the ray meets the inner sphere;
    // otherwise (moving outward, or passing outside the inner sphere) the outer one.
    // The crossing lies at s_R = -+sqrt(R^2 - b^2), the difference of squares taken as (R - b) (R + b):
    // no division before the square root, which begins the longest chain of the crossing (the cosine of
    // theta there, the cell, the next crossing). 1 / R, computed alongside, gives that cosine; mu_R =
    // s_R / R, off that chain, stays within [-1, 1] (R - b <= R).
    const bool inner = mu < 0.0 && b <= r_lo;
    const double R = inner ? r_lo : r_hi;
    const int step_R = inner ? -1 : +1;
    const double inv_R = 1.0 / R;
    const double root_R = std::sqrt((R - b) * (R + b));
    const double s_R = inner ? -root_R : root_R;
    const double mu_R = s_R / R;
    const double w2_R = axis_distance_squared(s_R, b, d_z, z0);
    const bool near_axis_R = w2_R < NEAR_AXIS_W2 * (R * R);

    // ---- Theta candidate: the cone (or the equatorial plane) the ray meets first, if any.
    double s_T = NO_THETA_CROSSING;
    double theta_T = 0.0;
    int step_T = 0;
    if (phi_below_pi(in, in_a)) {
        // Moving toward the axis side: the first candidate is the cone theta_lo. In the polar row the lower
        // wall is the axis itself, which a ray never crosses: its polar angle falls to the smallest value
        // at the closest approach to the axis and rises again, as when it misses theta_lo (D < 0). (The
        // cone equation for theta_lo = 0 holds only on the axis; its discriminant, -4 w_min^2 / (1 - d_z^2)
        // with w_min the ray's distance from the axis, comes out >= 0 by rounding for rays passing within
        // about 1e-8 r of it.)
        const bool lo_is_cone = theta_lo != 0.0;
        ConeRoots lo{};
        if (lo_is_cone) lo = solve_cone(trig.cos_lo, b, d_z, z0);
        if (lo_is_cone && lo.D >= 0.0 && lo.s_plus > s_now) {
            // The ray reaches theta_lo ahead.
            s_T = first_root_ahead(lo, s_now);
            theta_T = theta_lo;
            step_T = -1;
        } else if (lo_is_cone && lo.D >= 0.0) {
            // Both meetings with theta_lo lie behind: theta decreases toward its limit acos(|d_z|), which
            // must then lie inside the cell; no theta wall is crossed.
            const double adz = std::fabs(d_z);
            if (!(trig.cos_hi <= adz && adz <= trig.cos_lo)) {
                say("Monte Carlo: Internal consistency failure");
                stop_flight_check(44333);
            }
        } else if (theta_hi == kPiHalf) {
            // The ray never reaches theta_lo and turns toward the equatorial plane, met at s_eq unless
            // that point is behind or (relatively) too close to be a new crossing.
            const double s_eq = -z0 / d_z;
            if (std::fabs((s_eq - s_now) / s_now) > 1e-8 && s_eq > s_now) {
                s_T = s_eq;
                theta_T = kPiHalf;
                step_T = +1;
            }
        } else {
            // The ray never reaches theta_lo and turns toward the cone theta_hi. The roots of a cone
            // widened by 1e-6 decide whether (and on which root) it gets there, so that a ray that just
            // grazes theta_hi is still counted as crossing it; the crossing itself is on the exact cone.
            const double g_wide = trig.cos_hi_wide;
            const ConeRoots wide = solve_cone(g_wide, b, d_z, z0);
            if (wide.D < 0.0) stop_flight_check(61321);
            const ConeRoots hi = solve_cone(trig.cos_hi, b, d_z, z0);
            if (hi.D < 0.0) stop_flight_check(61322);
            if (wide.s_minus > s_now || wide.s_plus > s_now) {
                // On the exact cone, the root that corresponds to the widened cone's first root ahead. For a
                // ray almost parallel to a generator of the cone (|d_z| between cos(theta_hi + 1e-6) and
                // cos(theta_hi)) the two cones' o = g^2 - d_z^2 differ in sign, so their roots swap names and
                // the far one runs off to infinity on the other side: the root so chosen on the exact cone
                // may lie far behind. The crossing is then the exact cone's other root if that one lies ahead,
                // and else there is none (the cone is met only beyond the cell, and the sphere is the wall).
                const double s_hi = wide.s_minus > s_now ? hi.s_minus : hi.s_plus;
                const double s_other = wide.s_minus > s_now ? hi.s_plus : hi.s_minus;
                const double s_ahead = s_hi > s_now ? s_hi : (s_other > s_now ? s_other : NO_THETA_CROSSING);
                if (s_ahead != NO_THETA_CROSSING) {
                    s_T = s_ahead;
                    theta_T = theta_hi;
                    step_T = +1;
                }
            } else {
                const double adz = std::fabs(d_z);
                const double g_lo = trig.cos_lo;
                if (!(g_wide <= adz && adz <= g_lo)) {
                    say("Monte Carlo: Internal consistency failure");
                    say(g_lo, g_wide, d_z);
                    stop_flight_check(44332);
                }
            }
        }
    } else if (theta_hi == kPiHalf) {
        // Moving toward the equator in the last theta row: the equatorial plane, if it lies ahead.
        const double s_eq = -z0 / d_z;
        if (s_eq > s_now) {
            s_T = s_eq;
            theta_T = kPiHalf;
            step_T = +1;
        }
    } else {
        // Moving toward the equator: the cone theta_hi, which such a ray must meet.
        const double g_hi = trig.cos_hi;
        const ConeRoots hi = solve_cone(g_hi, b, d_z, z0);
        if (hi.D < 0.0) {
            settle_angles(in, in_a);
            say(r, in.theta, mu, in.phi);
            say(z0, g_hi, d_z);
            say(hi.S * hi.S, 4.0 * hi.K, hi.D);
            stop_flight_check(99538);
        }
        if (hi.s_plus > s_now) {
            s_T = first_root_ahead(hi, s_now);
            theta_T = theta_hi;
            step_T = +1;
        } else {
            // The cone lies behind: theta increases toward its limit acos(|d_z|) inside the cell.
            const double adz = std::fabs(d_z);
            if (!(g_hi <= adz && adz <= trig.cos_lo)) {
                say("Monte Carlo: Internal consistency failure");
                stop_flight_check(44331);
            }
        }
    }
    // ---- The nearer crossing wins; a tie goes to the theta wall. Only the chosen crossing's local state
    // is evaluated: the discarded one would cost an asin (and an acos) that cannot change any output.
    // Away from the axis the polar angle at a sphere crossing and the azimuth are left pending (their
    // cosine and the parts of the sine; the walker rarely needs the values). Within 1e-4 r of the axis
    // they come from the point's own distance from the axis (near_axis_angles); a crossing exactly on the
    // axis has neither and fails, keeping the angles `out` held.
    // The local state at the crossing is assembled in scalars and stored once into `out` and the ray
    // (copying `out` just after its fields were written would stall on the stores).
    bool on_axis = false;
    double s;
    double o_r;
    double o_mu;
    double o_theta = 0.0;
    double o_phi = 0.0;
    PendingAngles o_a{};
    // The angles `out` holds now (the package's own where out is the package), for a point on the axis.
    auto angles_of_out = [&out, &out_a, &o_theta, &o_phi]() {
        PhotonState held = out;
        PendingAngles held_a = out_a;
        settle_angles(held, held_a);
        o_theta = held.theta;
        o_phi = held.phi;
    };
    // The azimuth at the ray point s_x (squared distance from the axis w2_x): pending, or for a radial ray
    // the incoming one (local_azimuth).
    auto azimuth_at = [&](double s_x, double w2_x) {
        if (b == 0.0) {
            o_phi = in.phi;
            o_a.phi_pending = in_a.phi_pending;
            o_a.az_pos = in_a.az_pos;
            o_a.az_mirrored = in_a.az_mirrored;
            o_a.az_num = in_a.az_num;
            o_a.az_w2 = in_a.az_w2;
            o_a.az_b = in_a.az_b;
            return;
        }
        o_a.az_pos = phi_above_zero(in, in_a);
        o_a.phi_pending = true;
        o_a.az_num = d_z * (b * b) - z0 * s_x;
        o_a.az_w2 = w2_x;
        o_a.az_b = b;
    };
    if (s_T > s_R) {
        s = s_R;
        o_r = R;
        o_mu = mu_R;
        if (near_axis_R) {
            angles_of_out();
            settle_angles(in, in_a);
            const AxisFrame f = axis_frame_at(r, in.theta, mu, in.phi, trig, s_now);
            on_axis = !near_axis_angles(f, s_R, b, d_z, z0, in.phi, o_theta, o_phi);
        } else {
            o_a.theta_pending = true;
            o_a.cos_theta = (s_R * d_z + z0) * inv_R;
            azimuth_at(s_R, w2_R);
        }
        ray.kind = 1;
        ray.step = step_R;
    } else {
        s = s_T;
        const double r_T = std::sqrt(s_T * s_T + b * b);
        const double w2_T = axis_distance_squared(s_T, b, d_z, z0);
        if (w2_T < NEAR_AXIS_W2 * (r_T * r_T)) {
            // A cone this close to the axis: its angle is the wall's; the azimuth from the frame.
            angles_of_out();
            settle_angles(in, in_a);
            const AxisFrame f = axis_frame_at(r, in.theta, mu, in.phi, trig, s_now);
            double theta_unused = 0.0;
            on_axis = !near_axis_angles(f, s_T, b, d_z, z0, in.phi, theta_unused, o_phi);
        } else {
            azimuth_at(s_T, w2_T);
        }
        o_mu = s_T / r_T;
        o_r = r_T;
        o_theta = theta_T;
        ray.kind = 2;
        ray.step = step_T;
        // The package now sits on the wall theta_T: its cosine and sine are the wall's.
        ray.cos_theta = step_T == -1 ? trig.cos_lo : trig.cos_hi;
        ray.sin_theta = step_T == -1 ? trig.sin_lo : trig.sin_hi;
    }
    ray.s_cross = s;

    // ---- A crossing that does not move the package forward, or lands outside the cell, is a failure;
    // the other outputs keep the values of the chosen crossing. With s_now = 0 the relative distance is
    // infinite or NaN and does not fail. A pending theta clear of the walls is inside; one that is not
    // is evaluated and compared.
    PhotonState o{o_r, o_theta, o_mu, o_phi};
    bool theta_out = false;
    if (!(o_a.theta_pending && cos_clear_inside(o_a.cos_theta, trig.cos_lo, trig.cos_hi))) {
        settle_theta(o, o_a);
        theta_out = o.theta < theta_lo || o.theta > theta_hi;
    }
    if (on_axis || std::fabs((s - s_now) / s_now) < 1e-12 || s < s_now || o_r < r_lo || o_r > r_hi || theta_out) {
        settle_angles(o, o_a);
        out = PhotonState{FAILED_CROSSING, o.theta, o.mu, o.phi};
        out_a = PendingAngles{};
        return;
    }
    out = o;
    out_a = o_a;
    ray.on_line = true;
}

}  // namespace kivor
