// The diffuse radiation field at the observed frequencies by Monte Carlo (see diffuse.h for the method).
#include "observe/diffuse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/state.h"
#include "dust/dust.h"

namespace kivor::observe {

namespace {

// ---- Random numbers: one stream per (seed, frequency, batch) ----

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256**, its state filled by splitmix64 from a key made of the seed, the frequency and the batch.
struct Rng {
    std::uint64_t s[4];
    Rng(unsigned long long seed, int k, long batch) {
        std::uint64_t x = seed;
        std::uint64_t key = splitmix64(x);
        x = key ^ (std::uint64_t(k) * 0xd1b54a32d192ed03ULL);
        key = splitmix64(x);
        x = key ^ (std::uint64_t(batch) * 0x8cb92ba72f3d8dd7ULL);
        for (auto& w : s) w = splitmix64(x);
    }
    static std::uint64_t rotl(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }
    std::uint64_t next() {
        const std::uint64_t r = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
    // Uniform in (0, 1), never 0 or 1 (a logarithm of it is finite).
    double uniform() { return (double(next() >> 11) + 0.5) * 0x1.0p-53; }
};

struct Vec3 {
    double x, y, z;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator*(double t, Vec3 a) { return {t * a.x, t * a.y, t * a.z}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 isotropic_direction(Rng& rng) {
    const double mu = 2.0 * rng.uniform() - 1.0;
    const double phi = kTwoPi * rng.uniform();
    const double st = std::sqrt(std::max(0.0, 1.0 - mu * mu));
    return {st * std::cos(phi), st * std::sin(phi), mu};
}

// The direction d turned by the scattering angle of cosine cos_t at the azimuth psi about d: the frame
// across d is built from the axis z, or from x where d runs within 1e-5 along z.
Vec3 turn(Vec3 d, double cos_t, double psi) {
    const double sin_t = std::sqrt(std::max(0.0, 1.0 - cos_t * cos_t));
    const double cp = std::cos(psi);
    const double sp = std::sin(psi);
    Vec3 out;
    const double t2 = 1.0 - d.z * d.z;
    if (t2 > 1e-10) {
        const double t = std::sqrt(t2);
        out = {sin_t * (d.x * d.z * cp - d.y * sp) / t + d.x * cos_t,
               sin_t * (d.y * d.z * cp + d.x * sp) / t + d.y * cos_t, -sin_t * cp * t + d.z * cos_t};
    } else {
        // The same turn with the axes renamed cyclically (x, y, z) -> (y, z, x), the reference axis x.
        const double t = std::sqrt(1.0 - d.x * d.x);
        out = {-sin_t * cp * t + d.x * cos_t, sin_t * (d.y * d.x * cp - d.z * sp) / t + d.y * cos_t,
               sin_t * (d.z * d.x * cp + d.y * sp) / t + d.z * cos_t};
    }
    // Keep |d| = 1 against the rounding of many turns.
    const double n = std::sqrt(dot(out, out));
    return (1.0 / n) * out;
}

// ---- The model's frequency grid: where an observed frequency lies in it ----

struct GridPlace {
    int i0, i1;    // bracketing grid points, 1-based (equal at a grid point)
    double w;      // weight of i1 in log nu
    int nearest;   // the grid point nearest in log nu, 1-based
};

GridPlace place_in_grid(double nu) {
    const int nfr = ifrequencies.freq_nr;
    const auto& g = frequencies.nu;
    int nearest = 1;
    for (int i = 1; i <= nfr; ++i)
        if (std::fabs(std::log(g(i) / nu)) < std::fabs(std::log(g(nearest) / nu))) nearest = i;
    for (int i = 1; i <= nfr; ++i)
        if (std::fabs(g(i) - nu) <= 1e-10 * nu) return GridPlace{i, i, 0.0, i};
    for (int i = 1; i < nfr; ++i)
        if ((nu - g(i)) * (nu - g(i + 1)) < 0.0)
            return GridPlace{i, i + 1, std::log(nu / g(i)) / std::log(g(i + 1) / g(i)), nearest};
    return GridPlace{nearest, nearest, 0.0, nearest};
}

double interp_loglog(const GridPlace& p, double y0, double y1) {
    if (p.w == 0.0) return y0;
    if (y0 > 0.0 && y1 > 0.0) return std::exp(std::log(y0) + (std::log(y1) - std::log(y0)) * p.w);
    return y0 + (y1 - y0) * p.w;
}

// ---- One frequency: what the packages need ----

// How a species scatters at the frequency: isotropic, Henyey-Greenstein of g, or its table at inu.
struct SpeciesPhase {
    int kind = 0;  // 0 isotropic, 1 Henyey-Greenstein, 2 table
    double g = 0.0;
    int ispec = 1;
    int inu = 1;
};

struct FreqSetup {
    int k = 0;
    std::vector<double> alpha;    // extinction [1/cm] at [cell]
    std::vector<double> albedo;   // alpha_s / alpha at [cell]
    std::vector<double> cum;      // cumulative thermal luminosity over the cells, cum[ncell] = L_thermal
    std::vector<double> volume;   // both halves [cm^3] at [cell]
    double l_star = 0.0;
    double l_tot = 0.0;
    int nspec = 1;
    SpeciesPhase phase[DUST_SPECIES_MAX];
    std::vector<double> share1;   // with two species: species 1's share of alpha_s at [cell]
};

// Tallies of one batch, and the scratch of one thread: each on cache lines of its own, since the
// threads write them at every piece of a flight.
struct alignas(64) BatchTally {
    std::vector<double> path;  // sum of w ds [erg/s/Hz cm] at [cell]
    double direct = 0.0, escaped = 0.0, absorbed = 0.0, roulette = 0.0, scattered = 0.0;
};

struct alignas(64) Scratch {
    std::vector<Segment> segs;
    std::vector<ConeRoot> roots;
};

constexpr double kRouletteLow = 1e-3;   // below this fraction of its reference weight a package plays
constexpr double kRouletteKeep = 0.1;   // ... and survives with this probability

double cell_volume(const RayGrid& g, int cell) {
    const int ir = cell / g.nth2;
    const int it = cell % g.nth2;
    const double r1 = g.ri[std::size_t(ir)];
    const double r2 = g.ri[std::size_t(ir + 1)];
    return 2.0 * kTwoPiThird * (r2 * r2 * r2 - r1 * r1 * r1) * (g.costh[std::size_t(it)] - g.costh[std::size_t(it + 1)]);
}

FreqSetup setup_frequency(const ObsModel& m, int k, int iscat) {
    const RayGrid& g = m.grid;
    const int ncell = g.ncell();
    const int nf = m.nf;
    FreqSetup f;
    f.k = k;
    f.alpha.resize(std::size_t(ncell));
    f.albedo.resize(std::size_t(ncell));
    f.volume.resize(std::size_t(ncell));
    f.cum.assign(std::size_t(ncell) + 1, 0.0);
    for (int c = 0; c < ncell; ++c) {
        const std::size_t i = std::size_t(c) * std::size_t(nf) + std::size_t(k);
        const double a = m.alpha[i];
        const double as = m.alpha_scat[i];
        f.alpha[std::size_t(c)] = a;
        f.albedo[std::size_t(c)] = a > 0.0 ? std::min(1.0, as / a) : 0.0;
        f.volume[std::size_t(c)] = cell_volume(g, c);
        const double jth = std::max(0.0, m.emis[i] - (m.jscat.empty() ? 0.0 : m.jscat[i]));
        f.cum[std::size_t(c) + 1] = f.cum[std::size_t(c)] + kFourPi * jth * f.volume[std::size_t(c)];
    }
    f.l_star = 4.0 * kPi * kPi * m.r_star * m.r_star * m.star_int[std::size_t(k)];
    f.l_tot = f.l_star + f.cum[std::size_t(ncell)];

    f.nspec = 1;
    if (iscat == 0) return f;
    // The phase function of every species, and with two species their shares of alpha_s in every cell.
    const GridPlace p = place_in_grid(m.nu[std::size_t(k)]);
    f.nspec = idust.dust_nr_species;
    for (int ispec = 1; ispec <= f.nspec; ++ispec) {
        SpeciesPhase& ph = f.phase[ispec - 1];
        ph.ispec = ispec;
        const int form = dustphase.phase_form(ispec);
        if (iscat == 2 && form == 2) {
            ph.kind = 2;
            ph.inu = p.nearest;
        } else if (form != 0) {
            const double gg = dustphase.phase_g(p.i0, ispec) +
                              (dustphase.phase_g(p.i1, ispec) - dustphase.phase_g(p.i0, ispec)) * p.w;
            ph.kind = gg == 0.0 ? 0 : 1;
            ph.g = gg;
        }
    }
    if (f.nspec > 1) {
        f.share1.assign(std::size_t(ncell), 1.0);
        for (int ir = 1; ir <= g.nr; ++ir)
            for (int it = 1; it <= g.nth2; ++it) {
                double w[DUST_SPECIES_MAX] = {};
                double tot = 0.0;
                for (int ispec = 1; ispec <= f.nspec; ++ispec) {
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
                        w[ispec - 1] += dustdenstemp.dustdens(isize, ispec, it, ir) *
                                        interp_loglog(p, dustopac.dust_kappa_scat(p.i0, 1, isize, ispec),
                                                      dustopac.dust_kappa_scat(p.i1, 1, isize, ispec));
                    tot += w[ispec - 1];
                }
                f.share1[std::size_t(cell_index(g, it, ir))] = tot > 0.0 ? w[0] / tot : 1.0;
            }
    }
    return f;
}

// The new direction of a package scattered in cell `cell`.
Vec3 scatter_direction(const FreqSetup& f, int cell, Vec3 d, Rng& rng) {
    const SpeciesPhase* ph = &f.phase[0];
    if (f.nspec > 1 && rng.uniform() >= f.share1[std::size_t(cell)]) ph = &f.phase[1];
    if (ph->kind == 0) return isotropic_direction(rng);
    const double cos_t = ph->kind == 1 ? henyeygreenstein(ph->g, rng.uniform())
                                       : sample_table_cos(ph->ispec, ph->inu, rng.uniform());
    return turn(d, cos_t, kTwoPi * rng.uniform());
}

// The ray of the flight p0 + t d (|d| = 1) and the position s0 of p0 along it.
Ray flight_ray(Vec3 p0, Vec3 d, double& s0, Vec3& closest) {
    s0 = dot(p0, d);
    closest = p0 + (-s0) * d;
    return Ray{std::sqrt(dot(closest, closest)), closest.z, d.z};
}

// The life of one package from its first counting step on, starting in cell `cell`: flights,
// interactions, escape.
//
// A flight is cut into pieces in stretches: the first up to about twice the distance at which the start
// cell's extinction would use up the drawn optical depth, each further one four times as long as all
// before it, until the interaction or the outer sphere. In an optically thick disk most flights end in
// the first stretch, and the crossings of the rest of the ray are never computed: with whole flights
// ray_segments took 80 % of the time at 0.55 micron on the tau = 100 benchmark disk, and the stretches
// make that frequency 1.6-1.7 times faster (bench/RESULTS.md).
void follow(const FreqSetup& f, const RayGrid& g, Vec3 p, Vec3 d, int cell, double w, double w_ref, Rng& rng,
            Scratch& sc, BatchTally& t) {
    const double r_out = g.ri.back();
    for (;;) {
        double s0 = 0.0;
        Vec3 c{};
        const Ray ray = flight_ray(p, d, s0, c);
        const double s_out = std::sqrt(std::max(0.0, r_out * r_out - ray.b * ray.b));
        const double tau_event = -std::log(rng.uniform());
        const double a0 = f.alpha[std::size_t(cell)];
        // (every stretch at least 1e-9 of the outer radius, far above the rounding of s: it always advances)
        const double len_min = 1e-9 * r_out;
        double len = std::max(len_min, a0 > 0.0 ? 2.0 * tau_event / a0 : 2.0 * r_out);
        double s_from = s0;
        double tau = 0.0;
        cell = -1;
        double s_int = 0.0;
        for (;;) {
            const double s_to = s_from + len;
            ray_segments(g, ray, s_from, s_to, sc.segs, sc.roots);
            for (const Segment& seg : sc.segs) {
                const double a = f.alpha[std::size_t(seg.cell)];
                const double dtau = a * seg.ds;
                if (tau + dtau >= tau_event && a > 0.0) {
                    const double ds = std::min(seg.ds, (tau_event - tau) / a);
                    t.path[std::size_t(seg.cell)] += w * ds;
                    cell = seg.cell;
                    s_int = seg.s + ds;
                    break;
                }
                t.path[std::size_t(seg.cell)] += w * seg.ds;
                tau += dtau;
            }
            if (cell >= 0 || !(s_to < s_out)) break;
            s_from = s_to;
            len = std::max(len_min, 4.0 * (s_to - s0));
        }
        if (cell < 0) {
            t.escaped += w;
            return;
        }
        // Interaction: the albedo's share scatters, the rest is absorbed.
        const double alb = f.albedo[std::size_t(cell)];
        t.absorbed += w * (1.0 - alb);
        w *= alb;
        t.scattered += w;
        if (!(w > 0.0)) return;  // a cell that only absorbs
        if (w < kRouletteLow * w_ref) {
            if (rng.uniform() >= kRouletteKeep) {
                t.roulette -= w;
                return;
            }
            t.roulette += w * (1.0 / kRouletteKeep - 1.0);
            w /= kRouletteKeep;
        }
        p = c + s_int * d;
        d = scatter_direction(f, cell, d, rng);
    }
}

// A star package: isotropic from the centre, its first scattering forced on its radial ray.
void star_package(const FreqSetup& f, const RayGrid& g, double w, Rng& rng, Scratch& sc, BatchTally& t) {
    const Vec3 d = isotropic_direction(rng);
    ray_segments(g, Ray{0.0, 0.0, d.z}, 0.0, sc.segs, sc.roots);
    double tau_total = 0.0;
    for (const Segment& seg : sc.segs) tau_total += f.alpha[std::size_t(seg.cell)] * seg.ds;
    const double p_int = -std::expm1(-tau_total);  // 1 - exp(-tau_total)
    t.direct += w * (1.0 - p_int);
    if (!(p_int > 0.0)) return;
    w *= p_int;
    // tau of the scattering point from the exponential truncated at tau_total.
    const double tau_event = std::min(-std::log1p(-rng.uniform() * p_int), tau_total);
    double tau = 0.0;
    int cell = -1;
    double s_int = 0.0;
    for (const Segment& seg : sc.segs) {
        const double a = f.alpha[std::size_t(seg.cell)];
        const double dtau = a * seg.ds;
        cell = seg.cell;
        if (a > 0.0 && tau + dtau >= tau_event) {
            s_int = seg.s + std::min(seg.ds, (tau_event - tau) / a);
            break;
        }
        s_int = seg.s + seg.ds;  // rounding at the far end: the last piece's end
        tau += dtau;
    }
    const double alb = f.albedo[std::size_t(cell)];
    t.absorbed += w * (1.0 - alb);
    w *= alb;
    if (!(w > 0.0)) return;
    follow(f, g, s_int * d, scatter_direction(f, cell, d, rng), cell, w, w, rng, sc, t);
}

// A thermal package: a cell by its luminosity, a point uniform in its volume (upper half), isotropic.
void thermal_package(const FreqSetup& f, const RayGrid& g, double w, Rng& rng, Scratch& sc, BatchTally& t) {
    const int ncell = g.ncell();
    const double target = rng.uniform() * f.cum[std::size_t(ncell)];
    int cell = int(std::upper_bound(f.cum.begin() + 1, f.cum.end(), target) - (f.cum.begin() + 1));
    cell = std::min(cell, ncell - 1);
    while (cell > 0 && !(f.cum[std::size_t(cell) + 1] > f.cum[std::size_t(cell)])) --cell;  // rounding: an emitting cell
    const int ir = cell / g.nth2;
    const int it = cell % g.nth2;
    const double r1 = g.ri[std::size_t(ir)];
    const double r2 = g.ri[std::size_t(ir + 1)];
    const double r1c = r1 * r1 * r1;
    double r = std::cbrt(r1c + rng.uniform() * (r2 * r2 * r2 - r1c));
    r = std::min(std::max(r, r1), r2);
    const double mu_lo = g.costh[std::size_t(it + 1)];
    const double mu_hi = g.costh[std::size_t(it)];
    const double mu = mu_lo + rng.uniform() * (mu_hi - mu_lo);
    const Vec3 p{r * std::sqrt(std::max(0.0, 1.0 - mu * mu)), 0.0, r * mu};
    follow(f, g, p, isotropic_direction(rng), cell, w, w, rng, sc, t);
}

void run_batch(const FreqSetup& f, const RayGrid& g, unsigned long long seed, long batch, long npkg, Scratch& sc,
               BatchTally& t) {
    t.path.assign(std::size_t(g.ncell()), 0.0);
    t.direct = t.escaped = t.absorbed = t.roulette = t.scattered = 0.0;
    Rng rng(seed, f.k, batch);
    for (long i = 0; i < npkg; ++i) {
        if (rng.uniform() * f.l_tot < f.l_star)
            star_package(f, g, f.l_tot, rng, sc, t);
        else
            thermal_package(f, g, f.l_tot, rng, sc, t);
    }
}

}  // namespace

DiffuseResult diffuse_scattering(const ObsModel& m, const DiffuseOptions& opt) {
    return diffuse_scattering(m, opt, nullptr);
}

DiffuseResult diffuse_scattering(const ObsModel& m, const DiffuseOptions& opt, DiffuseBudget* budget) {
    const RayGrid& g = m.grid;
    const int ncell = g.ncell();
    const int nf = m.nf;
    const int threads = std::max(1, opt.threads);
    DiffuseResult res;
    res.jdiff.assign(std::size_t(ncell) * std::size_t(nf), 0.0);
    res.packages.assign(std::size_t(nf), 0);
    res.noise.assign(std::size_t(nf), 0.0);
    if (budget) {
        for (auto* v : {&budget->source, &budget->direct, &budget->escaped, &budget->absorbed, &budget->roulette,
                        &budget->scattered})
            v->assign(std::size_t(nf), 0.0);
    }
    // Equal batches, a tenth of the least package count each; batches are run and summed in chunks of
    // kChunk, which bounds the memory of the batch tallies.
    const long min_pk = std::max(1L, opt.min_packages);
    const long max_pk = std::max(min_pk, opt.max_packages);
    const long batch_size = std::max(1L, min_pk / 10);
    const long min_batches = (min_pk + batch_size - 1) / batch_size;
    const long max_batches = std::max(min_batches, max_pk / batch_size);
    constexpr long kChunk = 64;
    std::vector<BatchTally> chunk(static_cast<std::size_t>(kChunk));
    std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
    std::vector<double> path(static_cast<std::size_t>(ncell));

    for (int k = 0; k < nf; ++k) {
        const FreqSetup f = setup_frequency(m, k, opt.iscat);
        bool scatters = false;
        for (int c = 0; c < ncell; ++c)
            if (m.alpha_scat[std::size_t(c) * std::size_t(nf) + std::size_t(k)] > 0.0) scatters = true;
        if (budget) budget->source[std::size_t(k)] = f.l_tot;
        if (!scatters || !(f.l_tot > 0.0)) continue;

        std::fill(path.begin(), path.end(), 0.0);
        double direct = 0.0, escaped = 0.0, absorbed = 0.0, roulette = 0.0, scattered = 0.0;
        std::vector<double> xb;  // each batch's diffuse scattered luminosity [erg/s/Hz]
        long nb = 0;
        long target = min_batches;
        double sigma = 0.0, mean = 0.0;
        for (;;) {
            while (nb < target) {
                const long n = std::min(kChunk, target - nb);
                const long b0 = nb;
                parallel_for(n, threads, [&](long i, int th) {
                    run_batch(f, g, opt.seed, b0 + i, batch_size, scratch[std::size_t(th)], chunk[std::size_t(i)]);
                });
                for (long i = 0; i < n; ++i) {
                    const BatchTally& t = chunk[std::size_t(i)];
                    double x = 0.0;
                    for (int c = 0; c < ncell; ++c) {
                        path[std::size_t(c)] += t.path[std::size_t(c)];
                        x += m.alpha_scat[std::size_t(c) * std::size_t(nf) + std::size_t(k)] * t.path[std::size_t(c)];
                    }
                    xb.push_back(x / double(batch_size));
                    direct += t.direct;
                    escaped += t.escaped;
                    absorbed += t.absorbed;
                    roulette += t.roulette;
                    scattered += t.scattered;
                }
                nb += n;
            }
            mean = 0.0;
            for (double x : xb) mean += x;
            mean /= double(nb);
            double var = 0.0;
            for (double x : xb) var += (x - mean) * (x - mean);
            sigma = nb > 1 ? std::sqrt(var / (double(nb) * double(nb - 1))) : std::numeric_limits<double>::infinity();
            const double goal = opt.tol * f.l_tot;
            if (sigma <= goal || nb >= max_batches) break;
            // The batches the noise needs (it falls as 1/sqrt(n)), 10 % more, at most four times as many
            // as so far.
            const double need = double(nb) * (sigma / goal) * (sigma / goal) * 1.1;
            target = std::min(max_batches, std::max(nb + 1, long(std::min(need, 4.0 * double(nb)))));
        }
        const long npkg = nb * batch_size;
        res.packages[std::size_t(k)] = npkg;
        res.noise[std::size_t(k)] = mean > 0.0 ? sigma / mean : (sigma > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
        for (int c = 0; c < ncell; ++c) {
            const std::size_t i = std::size_t(c) * std::size_t(nf) + std::size_t(k);
            res.jdiff[i] = m.alpha_scat[i] * path[std::size_t(c)] / (double(npkg) * kFourPi * f.volume[std::size_t(c)]);
        }
        if (budget) {
            const double n = double(npkg);
            budget->direct[std::size_t(k)] = direct / n;
            budget->escaped[std::size_t(k)] = escaped / n;
            budget->absorbed[std::size_t(k)] = absorbed / n;
            budget->roulette[std::size_t(k)] = roulette / n;
            budget->scattered[std::size_t(k)] = scattered / n;
        }
    }
    return res;
}

}  // namespace kivor::observe
