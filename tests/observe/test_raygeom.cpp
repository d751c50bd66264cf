// The pieces of a ray in the cells of the mirrored spherical-polar grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "observe/observe.h"

namespace kivor::observe {
namespace {

// A grid with radial walls from 1 to 100 (uneven, log spaced) and theta walls of the upper half with a
// fine row at the equator, as the disk models have.
RayGrid test_grid() {
    RayGrid g;
    g.nr = 12;
    for (int k = 0; k <= g.nr; ++k) g.ri.push_back(std::pow(100.0, double(k) / g.nr) * (1.0 + 0.03 * (k % 3)));
    g.thetai = {0.0, 0.3, 0.7, 1.0, 1.2, 1.35, 1.45, 1.52, 1.555, kPi / 2};
    g.nth2 = int(g.thetai.size()) - 1;
    for (double t : g.thetai) g.costh.push_back(std::cos(t));
    g.costh.front() = 1.0;
    g.costh.back() = 0.0;
    return g;
}

// Length of the chord of a ray with impact parameter b inside the sphere of radius r.
double chord(double b, double r) { return b < r ? 2.0 * std::sqrt(r * r - b * b) : 0.0; }

struct RandomRay {
    Ray ray;
    double u, v, incl;
};

RandomRay random_ray(std::mt19937_64& gen, double r_max) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    RandomRay r;
    // Impact parameters over three decades, inside the hole as well as beyond the outer wall.
    const double b = r_max * std::pow(10.0, -3.0 * uni(gen)) * 1.1;
    const double phi = 2.0 * kPi * uni(gen);
    r.u = b * std::cos(phi);
    r.v = b * std::sin(phi);
    r.incl = kPi * uni(gen);
    r.ray = ray_at(r.u, r.v, r.incl);
    return r;
}

TEST(RayGeometry, SegmentsAddUpToTheChordThroughEveryShell) {
    const RayGrid g = test_grid();
    const unsigned seed = 20261220;
    std::mt19937_64 gen(seed);
    std::vector<Segment> segs;
    std::vector<ConeRoot> roots;
    for (int n = 0; n < 3000; ++n) {
        const RandomRay rr = random_ray(gen, g.ri.back());
        ray_segments(g, rr.ray, -1e300, segs, roots);
        std::vector<double> shell(std::size_t(g.nr), 0.0);
        for (const Segment& s : segs) {
            ASSERT_GE(s.cell, 0);
            ASSERT_LT(s.cell, g.ncell());
            ASSERT_GT(s.ds, 0.0);
            shell[std::size_t(s.cell / g.nth2)] += s.ds;
        }
        // The pieces begin where the ray enters the outer sphere and follow each other, apart from the one
        // gap of the central hole.
        if (!segs.empty()) {
            const double eps = 1e-12 * g.ri.back();
            const double b2 = rr.ray.b * rr.ray.b;
            EXPECT_NEAR(segs.front().s, -std::sqrt(g.ri.back() * g.ri.back() - b2), eps) << "ray " << n;
            EXPECT_NEAR(segs.back().s + segs.back().ds, std::sqrt(g.ri.back() * g.ri.back() - b2), eps) << "ray " << n;
            double gaps = 0.0;
            for (std::size_t i = 1; i < segs.size(); ++i) {
                const double gap = segs[i].s - (segs[i - 1].s + segs[i - 1].ds);
                EXPECT_GT(gap, -eps) << "ray " << n << " piece " << i;
                gaps += gap;
            }
            EXPECT_NEAR(gaps, chord(rr.ray.b, g.ri.front()), 2.0 * eps) << "ray " << n;
        }
        // Every piece ends on the wall it names: a sphere (1/r there) or a cone (|cos theta| there, 0 at
        // the equator).
        for (const Segment& s : segs) {
            const double se = s.s + s.ds;
            const double r = std::sqrt(rr.ray.b * rr.ray.b + se * se);
            const double mu = std::fabs(rr.ray.z0 + se * rr.ray.dz) / r;
            ASSERT_TRUE((s.end_rinv > 0.0) != (s.end_mu >= 0.0)) << "ray " << n;
            if (s.end_rinv > 0.0) {
                EXPECT_NEAR(s.end_rinv * r, 1.0, 1e-9) << "ray " << n;
            } else {
                EXPECT_NEAR(s.end_mu, mu, 1e-9) << "ray " << n;
                EXPECT_NE(std::find(g.costh.begin() + 1, g.costh.end(), s.end_mu), g.costh.end()) << "ray " << n;
            }
        }
        for (int ir = 0; ir < g.nr; ++ir) {
            const double expect = chord(rr.ray.b, g.ri[std::size_t(ir + 1)]) - chord(rr.ray.b, g.ri[std::size_t(ir)]);
            EXPECT_NEAR(shell[std::size_t(ir)], expect, 1e-9 * g.ri.back())
                << "seed " << seed << " ray " << n << " b " << rr.ray.b << " shell " << ir;
        }
    }
}

// The cell of every piece, compared with a fine walk along the ray that asks find_cell at every step.
TEST(RayGeometry, PiecesLieInTheCellsAFineWalkFinds) {
    const RayGrid g = test_grid();
    const unsigned seed = 77;
    std::mt19937_64 gen(seed);
    std::vector<Segment> segs;
    std::vector<ConeRoot> roots;
    for (int n = 0; n < 60; ++n) {
        const RandomRay rr = random_ray(gen, g.ri.back());
        const Ray& ray = rr.ray;
        ray_segments(g, ray, -1e300, segs, roots);
        std::map<int, double> exact;
        for (const Segment& s : segs) exact[s.cell] += s.ds;
        std::map<int, double> walk;
        const double r_out = g.ri.back();
        if (ray.b >= r_out) {
            EXPECT_TRUE(segs.empty());
            continue;
        }
        const double s_out = std::sqrt(r_out * r_out - ray.b * ray.b);
        const int nstep = 400000;
        const double ds = 2.0 * s_out / nstep;
        for (int i = 0; i < nstep; ++i) {
            const double s = -s_out + (i + 0.5) * ds;
            const int c = find_cell(g, std::sqrt(ray.b * ray.b + s * s), std::fabs(ray.z0 + s * ray.dz));
            if (c >= 0) walk[c] += ds;
        }
        for (const auto& [cell, len] : walk)
            EXPECT_NEAR(exact[cell], len, 4.0 * ds) << "seed " << seed << " ray " << n << " cell " << cell;
        for (const auto& [cell, len] : exact)
            EXPECT_NEAR(walk[cell], len, 4.0 * ds) << "seed " << seed << " ray " << n << " cell " << cell;
    }
}

// The mirror image of a ray in the equator meets the same cells in the same order; the ray reversed
// meets them in the reverse order.
TEST(RayGeometry, MirroredHemispheresAndReversedRays) {
    const RayGrid g = test_grid();
    std::mt19937_64 gen(5);
    std::vector<Segment> a, m, rev;
    std::vector<ConeRoot> roots;
    for (int n = 0; n < 500; ++n) {
        const Ray ray = random_ray(gen, g.ri.back()).ray;
        ray_segments(g, ray, -1e300, a, roots);
        ray_segments(g, Ray{ray.b, -ray.z0, -ray.dz}, -1e300, m, roots);
        ray_segments(g, Ray{ray.b, ray.z0, -ray.dz}, -1e300, rev, roots);
        ASSERT_EQ(a.size(), m.size()) << "ray " << n;
        ASSERT_EQ(a.size(), rev.size()) << "ray " << n;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].cell, m[i].cell);
            EXPECT_NEAR(a[i].ds, m[i].ds, 1e-12 * g.ri.back());
            EXPECT_EQ(a[i].cell, rev[a.size() - 1 - i].cell);
            EXPECT_NEAR(a[i].ds, rev[a.size() - 1 - i].ds, 1e-12 * g.ri.back());
        }
    }
}

TEST(RayGeometry, DeterministicRays) {
    const RayGrid g = test_grid();
    std::vector<Segment> segs;
    std::vector<ConeRoot> roots;
    const double dr0 = g.ri[1] - g.ri[0];

    // Along the axis (face-on, through the centre): the polar row of every shell, twice.
    ray_segments(g, ray_at(0.0, 0.0, 0.0), -1e300, segs, roots);
    ASSERT_EQ(segs.size(), std::size_t(2 * g.nr));
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const int ir = (i < std::size_t(g.nr)) ? g.nr - 1 - int(i) : int(i) - g.nr;
        EXPECT_EQ(segs[i].cell, ir * g.nth2) << i;
        EXPECT_NEAR(segs[i].ds, g.ri[std::size_t(ir + 1)] - g.ri[std::size_t(ir)], 1e-12 * g.ri.back());
    }
    // In the equatorial plane (edge-on, v = 0): the row next to the equator only.
    ray_segments(g, ray_at(0.5 * (g.ri[0] + g.ri[1]), 0.0, kPi / 2), -1e300, segs, roots);
    double len = 0.0;
    for (const Segment& s : segs) {
        EXPECT_EQ(s.cell % g.nth2, g.nth2 - 1);
        len += s.ds;
    }
    EXPECT_NEAR(len, chord(0.5 * (g.ri[0] + g.ri[1]), g.ri.back()), 1e-9 * g.ri.back());
    // Beyond the outer wall: nothing.
    ray_segments(g, ray_at(1.0001 * g.ri.back(), 0.0, 1.0), -1e300, segs, roots);
    EXPECT_TRUE(segs.empty());
    // Starting on a star of radius ri(1)/2 at the centre, face-on: the near half of the axis only.
    ray_segments(g, ray_at(0.0, 0.0, 0.0), 0.5 * g.ri[0], segs, roots);
    ASSERT_EQ(segs.size(), std::size_t(g.nr));
    EXPECT_EQ(segs.front().cell, 0);
    EXPECT_NEAR(segs.front().ds, dr0, 1e-12 * g.ri.back());
    EXPECT_NEAR(segs.front().s, g.ri[0], 1e-12 * g.ri.back());  // beyond the hole
}

}  // namespace
}  // namespace kivor::observe
