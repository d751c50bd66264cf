// Images: the intensity integrated over every pixel, pixels sub-divided where they see structure.
//
// Every pixel is first sampled at its four corners (shared with its neighbours) and its centre. Their
// mean A (the trapezoidal rule) and the centre B (the midpoint rule) bracket the pixel integral; (A + 2B)/3
// is used, as Simpson's rule combines the two, and h^2 |A - B| estimates its error. A pixel is split into
// four, recursively up to max_depth, when that error exceeds, at some wavelength, the pixel's budget: tol
// times (the pixel's value plus the image's mean intensity times its area, so that faint outskirts need no
// rays), halved at every level of splitting. Along a jump of the intensity (the cells' emission jumps
// at their walls), 2^d sub-pixels of level d hold the jump, so their budgets add up to the
// pixel's: jumps are resolved as far as they matter to the pixel, not to the last level. A pixel is also
// split while it is larger than the radial cell nearest to the centre that it covers (a 0.1 AU rim in a
// 3 AU pixel would fall between all five samples).
//
// The star is far smaller than a pixel: the samples leave it out (their rays pass through where it
// stands), and it is added on its own with rays over its disk, each carrying the difference that the
// star makes along its ray (its attenuated light instead of what lies behind it) into the pixel where it
// falls.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "observe/observe.h"

namespace kivor::observe {

namespace {

constexpr int kStarRings = 4;
constexpr int kStarAzimuths = 16;

struct Sampler {
    const ObsModel& m;
    const ImageOptions& opt;
    double cpa;
    double spa;
    int nv;  // values of a sample: I at every wavelength, then Q and U with opt.stokes
    // Each thread's ray scratch, its count of rays, the polarised intensity of its last ray and the
    // samples of the squares it is splitting, five blocks of nv values for every level of the recursion.
    struct Work {
        TraceScratch scratch;
        long nrays = 0;
        PaddedBuffer pol;
        PaddedBuffer samples;
    };
    std::vector<PerThread<Work>> work;
    std::vector<double> floor;  // tol times the image's mean intensity, per wavelength

    Sampler(const ObsModel& model, const ImageOptions& o, int threads)
        : m(model), opt(o), cpa(std::cos(o.pa)), spa(std::sin(o.pa)), nv(model.nf * (o.stokes ? 3 : 1)),
          work(std::size_t(threads)), floor(std::size_t(model.nf), 0.0) {
        for (PerThread<Work>& w : work) {
            w.value.pol = PaddedBuffer(std::size_t(model.nf));
            w.value.samples =
                PaddedBuffer(std::size_t(5) * std::size_t(nv) * std::size_t(std::max(0, o.max_depth) + 1));
        }
    }

    // Image position (x to the west, y to the north) to the image-plane coordinates of the model: v along
    // the projected symmetry axis, which points at the position angle (from north through east).
    Ray ray_of(double x, double y) const {
        const double u = x * cpa + y * spa;
        const double v = -x * spa + y * cpa;
        return ray_at(u, v, opt.incl);
    }

    void sample(double x, double y, int thread, double* out) {
        trace(x, y, false, thread, out);
        ++work[std::size_t(thread)].value.nrays;
    }

    // The nv values of the ray through image position (x, y): I, and with opt.stokes Q and U.
    void trace(double x, double y, bool with_star, int thread, double* out) {
        trace(ray_of(x, y), x, y, with_star, thread, out);
    }
    void trace(const Ray& ray, double x, double y, bool with_star, int thread, double* out) {
        const int nf = m.nf;
        Work& w = work[std::size_t(thread)].value;
        double* p = opt.stokes ? w.pol.data() : nullptr;
        trace_ray(m, ray, with_star, opt.subtract_background, out, w.scratch, nullptr, p);
        if (p)
            for (int k = 0; k < nf; ++k) stokes_qu(p[k], x, y, out[nf + k], out[2 * nf + k]);
    }

    // Width of the radial cell at the smallest distance from the centre that a square of side h about
    // (x0, y0) covers; infinite when the square lies outside the model (no structure to resolve).
    double structure_scale(double x0, double y0, double h) const {
        const double dx = std::max(0.0, std::fabs(x0) - 0.5 * h);
        const double dy = std::max(0.0, std::fabs(y0) - 0.5 * h);
        const double rho = std::max(std::hypot(dx, dy), m.grid.ri.front());
        if (rho >= m.r_out) return std::numeric_limits<double>::infinity();
        const auto& ri = m.grid.ri;
        const std::size_t ir = std::size_t(std::upper_bound(ri.begin(), ri.end(), rho) - ri.begin());
        return ri[ir] - ri[ir - 1];
    }

    // Add the integral over the square of side h about (x0, y0), whose corners (lower left, lower right,
    // upper left, upper right) have been sampled, to acc. budget: the pixel's error budget per wavelength
    // (set at depth 0), of which this square may use the share 2^-depth.
    void integrate(double x0, double y0, double h, const double* ll, const double* lr, const double* ul,
                   const double* ur, int depth, int thread, double* acc, std::vector<double>& budget) {
        const int nf = m.nf;
        double* mid = work[std::size_t(thread)].value.samples.data() + std::size_t(depth) * std::size_t(5 * nv);
        sample(x0, y0, thread, mid);
        if (depth == 0) {
            budget.resize(std::size_t(nf));
            for (int k = 0; k < nf; ++k) {
                const double a = 0.25 * (ll[k] + lr[k] + ul[k] + ur[k]);
                budget[std::size_t(k)] =
                    opt.tol * h * h * (std::max(std::fabs(a), std::fabs(mid[k])) + floor[std::size_t(k)]);
            }
        }
        bool split = false;
        if (depth < opt.max_depth) {
            split = h > structure_scale(x0, y0, h);
            const double share = std::ldexp(1.0, -depth);
            // Q and U (after the nf values of I) are held to the budget of I at their wavelength.
            for (int v = 0; v < nv && !split; ++v) {
                const double a = 0.25 * (ll[v] + lr[v] + ul[v] + ur[v]);
                split = h * h * std::fabs(a - mid[v]) > share * budget[std::size_t(v % nf)];
            }
        }
        if (!split) {
            for (int v = 0; v < nv; ++v)
                acc[v] += h * h * (0.25 * (ll[v] + lr[v] + ul[v] + ur[v]) + 2.0 * mid[v]) / 3.0;
            return;
        }
        double* bot = mid + nv;
        double* top = bot + nv;
        double* left = top + nv;
        double* right = left + nv;
        const double q = 0.25 * h;
        sample(x0, y0 - 0.5 * h, thread, bot);
        sample(x0, y0 + 0.5 * h, thread, top);
        sample(x0 - 0.5 * h, y0, thread, left);
        sample(x0 + 0.5 * h, y0, thread, right);
        integrate(x0 - q, y0 - q, 0.5 * h, ll, bot, left, mid, depth + 1, thread, acc, budget);
        integrate(x0 + q, y0 - q, 0.5 * h, bot, lr, mid, right, depth + 1, thread, acc, budget);
        integrate(x0 - q, y0 + q, 0.5 * h, left, mid, ul, top, depth + 1, thread, acc, budget);
        integrate(x0 + q, y0 + q, 0.5 * h, mid, right, top, ur, depth + 1, thread, acc, budget);
    }
};

}  // namespace

ImageResult observe_image(const ObsModel& m, const ImageOptions& opt) {
    const int nf = m.nf;
    const int npix = opt.npix;
    const int threads = std::max(1, opt.threads);
    const double h = opt.size / npix;
    const double x_lo = -0.5 * opt.size;
    Sampler smp(m, opt, threads);
    const int nv = smp.nv;

    // The corner lattice, (npix + 1)^2 samples.
    const int nc = npix + 1;
    std::vector<double> corners(std::size_t(nc) * std::size_t(nc) * std::size_t(nv));
    auto corner = [&](int ix, int iy) {
        return &corners[(std::size_t(iy) * std::size_t(nc) + std::size_t(ix)) * std::size_t(nv)];
    };
    parallel_for(long(nc) * nc, threads, [&](long i, int t) {
        const int ix = int(i % nc);
        const int iy = int(i / nc);
        smp.sample(x_lo + ix * h, x_lo + iy * h, t, corner(ix, iy));
    });
    for (int k = 0; k < nf; ++k) {
        double sum = 0.0;
        for (long i = 0; i < long(nc) * nc; ++i)
            sum += std::fabs(corners[std::size_t(i) * std::size_t(nv) + std::size_t(k)]);
        smp.floor[std::size_t(k)] = opt.tol * sum / (double(nc) * nc);
    }

    ImageResult res;
    res.npix = npix;
    res.nf = nf;
    res.nstokes = nv / nf;
    res.pix.assign(std::size_t(npix) * std::size_t(npix) * std::size_t(nv), 0.0);
    std::vector<double> acc_all(std::size_t(npix) * std::size_t(npix) * std::size_t(nv), 0.0);
    parallel_for(long(npix) * npix, threads, [&](long i, int t) {
        const int ix = int(i % npix);
        const int iy = int(i / npix);
        double* acc = &acc_all[std::size_t(i) * std::size_t(nv)];
        std::vector<double> budget;
        smp.integrate(x_lo + (ix + 0.5) * h, x_lo + (iy + 0.5) * h, h, corner(ix, iy), corner(ix + 1, iy),
                      corner(ix, iy + 1), corner(ix + 1, iy + 1), 0, t, acc, budget);
    });
    for (int iy = 0; iy < npix; ++iy)
        for (int ix = 0; ix < npix; ++ix)
            for (int v = 0; v < nv; ++v)
                res.pix[(std::size_t(v) * std::size_t(npix) + std::size_t(iy)) * std::size_t(npix) + std::size_t(ix)] =
                    acc_all[(std::size_t(iy) * std::size_t(npix) + std::size_t(ix)) * std::size_t(nv) + std::size_t(v)];

    // The star: rings over its disk (weights scaled to its area), each ray's difference with and without
    // the star into the pixel of its position.
    if (m.r_star > 0.0) {
        std::vector<double> with(static_cast<std::size_t>(nv));
        std::vector<double> without(static_cast<std::size_t>(nv));
        double wsum = 0.0;
        std::vector<double> wring(kStarRings);
        for (int j = 0; j < kStarRings; ++j) {
            const double rho = m.r_star * (j + 0.5) / kStarRings;
            wring[std::size_t(j)] = rho;
            wsum += rho * kStarAzimuths;
        }
        const double area = kPi * m.r_star * m.r_star;
        for (int j = 0; j < kStarRings; ++j) {
            const double rho = m.r_star * (j + 0.5) / kStarRings;
            for (int a = 0; a < kStarAzimuths; ++a) {
                const double psi = 2.0 * kPi * (a + 0.5) / kStarAzimuths;
                const double u = rho * std::cos(psi);
                const double v = rho * std::sin(psi);
                // Back from (u, v) to the image position.
                const double x = u * smp.cpa - v * smp.spa;
                const double y = u * smp.spa + v * smp.cpa;
                const Ray ray = ray_at(u, v, opt.incl);
                smp.trace(ray, x, y, true, 0, with.data());
                smp.trace(ray, x, y, false, 0, without.data());
                res.nrays += 2;
                const int ix = int(std::floor((x - x_lo) / h));
                const int iy = int(std::floor((y - x_lo) / h));
                if (ix < 0 || ix >= npix || iy < 0 || iy >= npix) continue;
                const double w = area * wring[std::size_t(j)] / wsum;
                for (int k = 0; k < nv; ++k)
                    res.pix[(std::size_t(k) * std::size_t(npix) + std::size_t(iy)) * std::size_t(npix) + std::size_t(ix)] +=
                        w * (with[std::size_t(k)] - without[std::size_t(k)]);
            }
        }
    }
    for (const PerThread<Sampler::Work>& w : smp.work) res.nrays += w.value.nrays;
    return res;
}

}  // namespace kivor::observe
