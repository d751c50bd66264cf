// The pieces of a straight ray inside the cells of the mirrored spherical-polar grid (see observe.h).
#include <algorithm>
#include <cmath>
#include <limits>

#include "observe/observe.h"

namespace kivor::observe {

Ray ray_at(double u, double v, double incl) {
    return Ray{std::sqrt(u * u + v * v), v * std::sin(incl), std::cos(incl)};
}

int find_cell(const RayGrid& g, double r, double absz) {
    const auto& ri = g.ri;
    if (r < ri[0]) return -1;
    // ir: the last wall at or below r, among ri(1..nr) (beyond the outer wall: the outermost cell).
    const int ir = int(std::upper_bound(ri.begin(), ri.begin() + g.nr, r) - ri.begin());
    // it: cos(theta) falls from 1 at the pole to 0 at the equator; the row is the number of walls
    // thetai(2..nth2) whose cosine is still above cos(theta) of the point, plus one.
    const double c = (r > 0.0) ? std::min(absz / r, 1.0) : 1.0;
    const auto& ct = g.costh;
    const int it = int(std::upper_bound(ct.begin() + 1, ct.begin() + g.nth2, c, std::greater<double>()) -
                       (ct.begin() + 1)) + 1;
    return cell_index(g, it, ir);
}

namespace {

// The real roots of a s^2 + b s + c = 0 (a linear equation where a is 0), without the cancellation of
// the textbook formula, as crossings of the cone with |cos theta| = mu.
void push_quadratic_roots(double a, double b, double c, double mu, std::vector<ConeRoot>& out) {
    if (a == 0.0) {
        if (b != 0.0) out.push_back(ConeRoot{-c / b, mu});
        return;
    }
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) return;
    const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
    if (q == 0.0) {  // b = 0 and c = 0: a double root at 0
        out.push_back(ConeRoot{0.0, mu});
        return;
    }
    out.push_back(ConeRoot{q / a, mu});
    out.push_back(ConeRoot{c / q, mu});
}

}  // namespace

void ray_segments(const RayGrid& g, const Ray& ray, double s_from, std::vector<Segment>& out,
                  std::vector<ConeRoot>& roots) {
    ray_segments(g, ray, s_from, std::numeric_limits<double>::infinity(), out, roots);
}

void ray_segments(const RayGrid& g, const Ray& ray, double s_from, double s_to, std::vector<Segment>& out,
                  std::vector<ConeRoot>& roots) {
    out.clear();
    roots.clear();
    const double b = ray.b;
    const double b2 = b * b;
    const int nr = g.nr;
    const double r_out = g.ri[std::size_t(nr)];
    if (b >= r_out) return;
    const double s_out = std::sqrt(r_out * r_out - b2);
    const double s_lo = std::max(s_from, -s_out);
    const double s_hi = std::min(s_out, s_to);
    const bool cut = s_to < s_out;  // the last piece ends at s_to, on no wall
    if (!(s_lo < s_hi)) return;
    auto inside = [&](const ConeRoot& r) { return r.s > s_lo && r.s < s_hi; };

    // Double cones |z| = r cos(theta_k) of the walls between the theta rows: (z0 + s dz)^2 = g^2 (b^2 + s^2),
    // whose roots lie on the upper cone or its mirror image, both walls of the mirrored grid; and the
    // equatorial plane z = 0, the wall between a row next to the equator and its mirror image.
    const double z0 = ray.z0;
    const double dz = ray.dz;
    for (int k = 1; k < g.nth2; ++k) {
        const double gk = g.costh[std::size_t(k)];
        const double g2 = gk * gk;
        push_quadratic_roots(dz * dz - g2, 2.0 * z0 * dz, z0 * z0 - g2 * b2, gk, roots);
    }
    if (dz != 0.0) roots.push_back(ConeRoot{-z0 / dz, 0.0});
    roots.erase(std::partition(roots.begin(), roots.end(), inside), roots.end());
    std::sort(roots.begin(), roots.end(), [](const ConeRoot& x, const ConeRoot& y) { return x.s < y.s; });
    roots.push_back(ConeRoot{s_hi, -1.0});  // the way out through the outer sphere (or the cut at s_to)

    // Spheres r = ri(k), k = 1..nr: the ray meets those beyond b at s = -h (inward, into cell k-1) and
    // s = +h (outward, into cell k), h = sqrt(ri^2 - b^2). Walked in the order of s, they say the radial
    // cell of every piece, so only the theta row is looked up.
    int kmin = int(std::upper_bound(g.ri.begin(), g.ri.begin() + nr, b) - g.ri.begin());  // first wall beyond b
    // The radial cell at the start: ri(k) <= r(s_lo) < ri(k+1), 0-based, -1 in the hole.
    const double r_lo = std::sqrt(b2 + s_lo * s_lo);
    int ir = int(std::upper_bound(g.ri.begin(), g.ri.begin() + nr, r_lo) - g.ri.begin()) - 1;
    // Next sphere crossing: on the way in (s < 0) the walls from ir down to kmin, then out from kmin up.
    int next_k = ir;          // wall index of the next crossing
    bool going_in = s_lo < 0.0;
    auto sphere_s = [&](int k, bool in) {
        const double rk = g.ri[std::size_t(k)];
        const double h = std::sqrt(rk * rk - b2);
        return in ? -h : h;
    };
    if (going_in && (next_k < kmin)) going_in = false;
    if (!going_in) next_k = ir + 1;
    double s_next_sphere = (next_k >= kmin && next_k < nr) ? sphere_s(next_k, going_in) : s_hi;
    if (!(s_next_sphere > s_lo)) s_next_sphere = s_hi;

    double s_prev = s_lo;
    std::size_t ic = 0;
    int last = -1;  // cell of the piece just stored, -1 after the hole
    for (;;) {
        const double s_cone = roots[ic].s;
        const bool sphere_first = s_next_sphere < s_cone;
        const double s = sphere_first ? s_next_sphere : s_cone;
        const double ds = s - s_prev;
        // The wall where the piece ends: sphere next_k, the cone of the root, or the outer sphere.
        double end_rinv = 0.0;
        double end_mu = -1.0;
        if (sphere_first)
            end_rinv = 1.0 / g.ri[std::size_t(next_k)];
        else if (ic + 1 == roots.size())
            end_rinv = cut ? 0.0 : 1.0 / r_out;
        else
            end_mu = roots[ic].mu;
        if (ds > 0.0 && ir >= 0) {
            const double sm = 0.5 * (s + s_prev);
            const double rm = std::sqrt(b2 + sm * sm);
            const double c = std::min(std::fabs(z0 + sm * dz) / rm, 1.0);
            const auto& ct = g.costh;
            const int it = int(std::upper_bound(ct.begin() + 1, ct.begin() + g.nth2, c, std::greater<double>()) -
                               (ct.begin() + 1));
            const int cell = ir * g.nth2 + it;
            if (cell == last) {
                out.back().ds += ds;
                out.back().end_rinv = end_rinv;
                out.back().end_mu = end_mu;
            } else {
                out.push_back(Segment{cell, ds, s_prev, end_rinv, end_mu});
            }
            last = cell;
        } else if (ds > 0.0) {
            last = -1;  // the hole: the pieces on either side stay apart
        }
        s_prev = s;
        if (sphere_first) {
            // Crossing sphere next_k: inward into cell next_k - 1, outward into cell next_k.
            if (going_in) {
                ir = next_k - 1;
                if (next_k > kmin) {
                    --next_k;
                } else {
                    going_in = false;  // the innermost wall met: the next crossing is the way out
                }
                s_next_sphere = going_in ? sphere_s(next_k, true) : sphere_s(next_k, false);
            } else {
                ir = next_k;
                ++next_k;
                s_next_sphere = (next_k < nr) ? sphere_s(next_k, false) : s_hi;
            }
            if (!(s_next_sphere < s_hi)) s_next_sphere = s_hi;
        } else {
            if (s_cone >= s_hi) break;
            ++ic;
        }
    }
}

}  // namespace kivor::observe
