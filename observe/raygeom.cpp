// The pieces of a straight ray inside the cells of the mirrored spherical-polar grid (see observe.h).
#include <algorithm>
#include <cmath>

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
// the textbook formula.
void push_quadratic_roots(double a, double b, double c, std::vector<double>& out) {
    if (a == 0.0) {
        if (b != 0.0) out.push_back(-c / b);
        return;
    }
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) return;
    const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
    if (q == 0.0) {  // b = 0 and c = 0: a double root at 0
        out.push_back(0.0);
        return;
    }
    out.push_back(q / a);
    out.push_back(c / q);
}

}  // namespace

void ray_segments(const RayGrid& g, const Ray& ray, double s_from, std::vector<Segment>& out,
                  std::vector<double>& roots) {
    out.clear();
    roots.clear();
    const double b = ray.b;
    const double b2 = b * b;
    const double r_out = g.ri[std::size_t(g.nr)];
    if (b >= r_out) return;
    const double s_out = std::sqrt(r_out * r_out - b2);
    const double s_lo = std::max(s_from, -s_out);
    const double s_hi = s_out;
    if (!(s_lo < s_hi)) return;

    // Spheres r = ri(k), k = 1..nr (the outer wall ends the ray): s = +-sqrt(ri^2 - b^2).
    for (int k = 0; k < g.nr; ++k) {
        const double rk = g.ri[std::size_t(k)];
        if (rk <= b) continue;
        const double h = std::sqrt(rk * rk - b2);
        roots.push_back(-h);
        roots.push_back(h);
    }
    // Double cones |z| = r cos(theta_k) of the walls between the theta rows: (z0 + s dz)^2 = g^2 (b^2 + s^2),
    // whose roots lie on the upper cone or its mirror image, both walls of the mirrored grid.
    const double z0 = ray.z0;
    const double dz = ray.dz;
    for (int k = 1; k < g.nth2; ++k) {
        const double gk = g.costh[std::size_t(k)];
        const double g2 = gk * gk;
        push_quadratic_roots(dz * dz - g2, 2.0 * z0 * dz, z0 * z0 - g2 * b2, roots);
    }
    // The equatorial plane z = 0, the wall between a row next to the equator and its mirror image.
    if (dz != 0.0) roots.push_back(-z0 / dz);

    // Only the crossings strictly between the ends matter; between two neighbouring ones the ray stays in
    // one cell, which the midpoint names.
    auto inside = [&](double s) { return s > s_lo && s < s_hi; };
    auto keep_end = std::partition(roots.begin(), roots.end(), inside);
    roots.erase(keep_end, roots.end());
    std::sort(roots.begin(), roots.end());
    roots.push_back(s_hi);
    double s_prev = s_lo;
    for (double s : roots) {
        const double ds = s - s_prev;
        if (ds > 0.0) {
            const double sm = 0.5 * (s + s_prev);
            const double r = std::sqrt(b2 + sm * sm);
            const int cell = find_cell(g, r, std::fabs(z0 + sm * dz));
            if (cell >= 0) {
                if (!out.empty() && out.back().cell == cell)
                    out.back().ds += ds;
                else
                    out.push_back(Segment{cell, ds});
            }
        }
        s_prev = s;
    }
}

}  // namespace kivor::observe
