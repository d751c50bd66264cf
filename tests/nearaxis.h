// Rays that pass the symmetry axis within 1e-12 .. 1e-6 of their distance from the centre, for the
// property tests of the crossing geometry and the cell walker near the axis.
//
// The rays are built in Cartesian coordinates (z along the axis), where the distance from the axis of
// every point is computed without cancellation, and converted to the local state (r, theta, mu, phi) of a
// package; the results of the transport are converted back and compared there.
#pragma once

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "montecarlo/montecarlo.h"

namespace kivor::test {

struct Vec3 {
    double x, y, z;
};
inline Vec3 along(const Vec3& p, const Vec3& d, double t) { return {p.x + t * d.x, p.y + t * d.y, p.z + t * d.z}; }

// Local state of a package at p (p.z >= 0) moving along the unit vector d.
inline PhotonState local_state_of(const Vec3& p, const Vec3& d) {
    const double w = std::hypot(p.x, p.y);
    const double r = std::hypot(w, p.z);
    const double d_rho = (d.x * p.x + d.y * p.y) / w;  // along the outward cylindrical radius
    const double d_az = (d.y * p.x - d.x * p.y) / w;   // around the axis
    const double d_theta = (d_rho * p.z - d.z * w) / r;
    double phi = std::atan2(-d_theta, d_az);  // sqrt(1 - mu^2) (cos phi, sin phi) = (d_az, -d_theta)
    if (phi < 0) phi += 6.283185307179586;
    return {r, std::atan2(w, p.z), (d_rho * w + d.z * p.z) / r, phi};
}

// What a local state says about the position and the direction, independent of the azimuth of the
// meridional plane: distance from the axis w, height z, and the direction's components along the
// cylindrical radius, along the axis and (in magnitude) around the axis.
struct AxisView {
    double w, z, d_rho, d_z, d_az_abs;
};
inline AxisView axis_view(const PhotonState& s) {
    const double sd = std::sqrt(1 - s.mu * s.mu);
    const double ct = std::cos(s.theta), st = std::sin(s.theta), sp = std::sin(s.phi);
    return {s.r * st, s.r * ct, s.mu * st - sd * sp * ct, s.mu * ct + sd * sp * st, std::fabs(sd * std::cos(s.phi))};
}
inline AxisView axis_view(const Vec3& p, const Vec3& d) {
    const double w = std::hypot(p.x, p.y);
    return {w, p.z, (d.x * p.x + d.y * p.y) / w, d.z, std::fabs(d.y * p.x - d.x * p.y) / w};
}

// Largest differences between two views: positions relative to the scale r, directions absolute.
struct ViewError {
    double pos, dir;
};
inline ViewError view_error(const AxisView& a, const AxisView& b, double r) {
    const double pos = std::fmax(std::fabs(a.w - b.w), std::fabs(a.z - b.z)) / r;
    const double dir =
        std::fmax(std::fabs(a.d_rho - b.d_rho), std::fmax(std::fabs(a.d_z - b.d_z), std::fabs(a.d_az_abs - b.d_az_abs)));
    return {pos, dir};
}

// A ray in a polar cell (theta from 0 to theta_hi) that passes the point q at distance w_q from the
// axis, where its direction d is perpendicular to the cylindrical radius (its closest approach to the
// axis). It starts at p0 = q - t0 d inside the cell. where: 0 q lies inside the cell, 1 q lies on the
// outer sphere (r_hi = |q|, moving outward there), 2 on the inner sphere (r_lo = |q|, moving inward).
struct NearAxisRay {
    double r_lo, r_hi, theta_hi;
    Vec3 q, d, p0;
    double t0, w_q;
    int where;
};

inline std::string describe(const NearAxisRay& a) {
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "cell r %.17g..%.17g theta 0..%.17g; q (%.17g, 0, %.17g), d (0, %.17g, %.17g), t0 %.17g, where %d",
                  a.r_lo, a.r_hi, a.theta_hi, a.q.x, a.q.z, a.d.y, a.d.z, a.t0, a.where);
    return buf;
}

// Polar angle of a position.
inline double polar_angle(const Vec3& p) { return std::atan2(std::hypot(p.x, p.y), p.z); }

// Draw a near-axis ray: the scale over six decades, w_q / |q| log-uniform in 1e-12 .. 1e-6, the polar
// row's width from 0.05 rad to the equator (every eighth cell reaches it), the direction uniform in the
// cosine of its angle to the axis.
template <class Gen>
NearAxisRay draw_near_axis_ray(Gen& gen, int where) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (;;) {
        NearAxisRay a{};
        a.where = where;
        const double rq = std::pow(10.0, -3 + 6 * u(gen));
        a.w_q = rq * std::pow(10.0, -12 + 6 * u(gen));
        a.q = {a.w_q, 0.0, std::sqrt(rq * rq - a.w_q * a.w_q)};
        const double rq_exact = std::hypot(a.q.x, a.q.z);
        double ca = 2 * u(gen) - 1;
        if (where == 1) ca = std::fabs(ca);   // outward at q
        if (where == 2) ca = -std::fabs(ca);  // inward at q
        // Toward a sphere through q, not within 1e-3 of a tangent: a grazing crossing is placed only to
        // ~sqrt(1e-16) of the radius along the ray, whatever the axis.
        if (where != 0 && std::fabs(ca) < 1e-3) continue;
        const double sa = std::sqrt(1 - ca * ca) * (u(gen) < 0.5 ? 1 : -1);
        a.d = {0.0, sa, ca};
        a.theta_hi = u(gen) < 0.125 ? 1.5707963267948966 : 0.05 + 1.3 * u(gen);
        const double f_in = std::pow(10.0, -3 + 2.7 * u(gen)), f_out = std::pow(10.0, -3 + 2.7 * u(gen));
        a.r_lo = where == 2 ? rq_exact : rq * (1 - f_in);
        a.r_hi = where == 1 ? rq_exact : rq * (1 + f_out);
        // Start back along the ray, inside the cell and not within rounding of q. Toward q on the outer
        // sphere the ray must rise all the way (t0 < z_q cos(angle to the axis)); toward the inner sphere it
        // falls all the way anyway. Then the segment from p0 to q lies inside the cell, and q is the crossing.
        a.t0 = rq * std::pow(10.0, -8 + 7 * u(gen));
        if (where == 1) a.t0 = std::fmin(a.t0, 0.9 * a.q.z * ca);
        for (; a.t0 > 1e-9 * rq; a.t0 *= 0.5) {
            a.p0 = along(a.q, a.d, -a.t0);
            const double r0 = std::hypot(std::hypot(a.p0.x, a.p0.y), a.p0.z);
            if (r0 > a.r_lo && r0 < a.r_hi && polar_angle(a.p0) < a.theta_hi && a.p0.z > 0) return a;
        }
    }
}

// Number of rays of a property test: the default, or KIVOR_NEAR_AXIS_RAYS when set (the long variant).
inline long near_axis_rays(long fallback) {
    if (const char* s = std::getenv("KIVOR_NEAR_AXIS_RAYS")) return long(std::strtod(s, nullptr));
    return fallback;
}

}  // namespace kivor::test
