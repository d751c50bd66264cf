// The flux of the model toward a distant observer: rays concentric on the star, refined where the flux
// still changes.
//
// The flux times d^2 is the integral of the intensity over the image plane, in polar coordinates (b, phi)
// about the star. The image is symmetric under u -> -u (the model is axially symmetric), so only the half
// plane phi in [-pi/2, pi/2] is traced and counted twice.
//
// Radius. The image plane is cut into intervals of b at the stellar limb and at every radial wall of the
// grid: [0, R_star] (rays that start on the star), [R_star, ri(1)], [ri(1), ri(2)], ..., [ri(nr), ri(nr+1)]
// (walls inside the star are dropped). Across a wall the intensity has a kink or, where a ray grazes a
// shell, a square-root edge; inside an interval [a, c] the nodes b = a + (c - a)(1 - cos(pi t)) / 2 at
// t = j/M, j = 1..M-1, crowd toward both walls so that such edges are integrated to second order, and the
// walls themselves, where the ray grazes a shell, carry no weight. The weights of the rule in t are
// scaled so that they add up to (c^2 - a^2)/2 exactly: a constant intensity (the star behind a uniform
// screen) is integrated without error.
//
// Azimuth. Each ring of an interval is traced at phi_m = -pi/2 + m pi/N, m = 0..N, and integrated with
// the trapezoidal rule, exact for a constant and fast converging for a smooth periodic function (the
// intensity continues symmetrically beyond +-pi/2).
//
// Refinement. Every interval keeps its own M and N. The change of its contribution when M is halved, with
// the rays already traced, estimates its radial error; its azimuthal error is estimated by the larger of
// the changes at the last two halvings of N (N to N/2 and N/2 to N/4): near edge-on the intensity of a
// ring has features far narrower than its azimuthal step (the disk seen as a thin band), and the rules
// with N and N/2 azimuths can agree while both miss them (on a disk at 89 degrees the single change gave
// 0.74 % where the flux was 2.3 % off); a change that has not yet shrunk from one halving to the next
// shows that. The first rule (N = 4) has only the single change: its N/4 rule would be the two rays at
// the ends of the half ring, which say nothing of the ring between them.
//
// The error of the flux at a frequency is estimated from the signed changes of all intervals: the
// magnitude of their sum in radius plus that in azimuth (the change of the flux itself were every rule
// halved), plus the root of the sum of their squares. The first part holds the changes that add up, as
// those of a rule too coarse over a whole region of the disk do; the second the changes that do not, the
// rings that cross the cell-to-cell Monte Carlo noise of the temperatures and of the scattering source,
// whose changes are as often positive as negative from one interval to the next: as independent errors
// they add up as the root of the sum of their squares. (Their magnitudes summed, as an earlier estimate
// did, grow with their number: the refinement chased the noise, to twice the rays at 77.5 degrees for
// some seeds of a benchmark disk, the flux no nearer to its converged value.) The estimate is never below
// the largest change of one interval, nor below the magnitude of the summed change. While it exceeds the
// tolerance somewhere, intervals have M or N doubled (new rings or new azimuths, the old rays kept), those
// whose change is largest for the rays the doubling adds first, until they make up half of the sum of the
// changes' magnitudes. An interval that already holds many rays (the central hole of a thick disk, whose
// rays see the rim's edge cross the rings, at 512 rings of 2048 azimuths) is doubled only when the cheaper
// ones do not make up the half: on the Pinte et al. tau = 1e6 grid at 35 degrees 98,914 rays instead of
// 1,058,106 when the largest changes went first.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "observe/observe.h"

namespace kivor::observe {

namespace {

constexpr int kStartM = 8;  // first radial rule of an interval: seven rings
constexpr int kStartN = 4;  // first azimuthal rule of a ring: five rays over the half plane

struct Ring {
    double b = 0.0;
    std::vector<double> acc;     // trapezoidal sum of the intensity over the ring's N + 1 azimuths (no pi/N)
    std::vector<double> t_cur;   // the ring's azimuthal integral with N intervals
    std::vector<double> t_half;  // the same with N/2 intervals
    std::vector<double> t_quarter;  // the same with N/4 intervals
    std::vector<double> parts;      // with the parts: their trapezoidal sums as acc's, [part * nf + f]
    std::vector<double> stokes;     // with Stokes Q: its trapezoidal sum as acc's, [f]
};

struct Interval {
    double a = 0.0;
    double c = 0.0;
    bool star = false;
    int m = kStartM;
    int n = kStartN;
    std::vector<Ring> rings;  // at t = j/M, j = 1..M-1
};

// The radial rule of an interval with M subintervals (nodes j = 1..M-1), scaled to (c^2 - a^2)/2.
std::vector<double> radial_weights(const Interval& iv, int m) {
    std::vector<double> w(std::size_t(m - 1));
    double sum = 0.0;
    for (int j = 1; j < m; ++j) {
        const double t = double(j) / m;
        const double b = iv.a + (iv.c - iv.a) * 0.5 * (1.0 - std::cos(kPi * t));
        w[std::size_t(j - 1)] = b * std::sin(kPi * t);
        sum += w[std::size_t(j - 1)];
    }
    const double scale = 0.5 * (iv.c * iv.c - iv.a * iv.a) / sum;
    for (double& x : w) x *= scale;
    return w;
}

double ring_radius(const Interval& iv, int j, int m) {
    return iv.a + (iv.c - iv.a) * 0.5 * (1.0 - std::cos(kPi * double(j) / m));
}

// One piece of tracing work: azimuths m0, m0 + step, ... (count of them) of a ring with N azimuthal
// intervals. With `fresh` the ring is new: all N + 1 azimuths, and its half rule from the even ones.
struct Job {
    Interval* iv;
    Ring* ring;
    bool fresh;
};

struct Tracer {
    const ObsModel& m;
    double incl;
    bool subtract_background;
    bool with_parts;
    bool with_stokes;
    // Each thread's ray scratch, the intensity of its last ray, the parts of it and its polarised
    // intensity, then Stokes Q.
    struct Work {
        TraceScratch scratch;
        PaddedBuffer ibuf;
        PaddedBuffer pbuf;
        PaddedBuffer qbuf;
    };
    std::vector<PerThread<Work>> work;

    Tracer(const ObsModel& model, double inclination, bool subtract, bool parts, bool stokes, int threads)
        : m(model), incl(inclination), subtract_background(subtract), with_parts(parts), with_stokes(stokes),
          work(std::size_t(threads)) {
        for (PerThread<Work>& w : work) {
            w.value.ibuf = PaddedBuffer(std::size_t(model.nf));
            w.value.pbuf = PaddedBuffer(parts ? std::size_t(kRayParts * model.nf) : 0);
            w.value.qbuf = PaddedBuffer(stokes ? std::size_t(model.nf) : 0);
        }
    }

    // The intensity at azimuth index k of nphi intervals on a ring, into the thread's buffer.
    const double* trace(const Interval& iv, const Ring& ring, int k, int nphi, int thread) {
        const double phi = -0.5 * kPi + kPi * double(k) / nphi;
        const double u = ring.b * std::cos(phi);
        const double v = ring.b * std::sin(phi);
        const Ray ray = ray_at(u, v, incl);
        Work& w = work[std::size_t(thread)].value;
        double* out = w.ibuf.data();
        double* q = with_stokes ? w.qbuf.data() : nullptr;
        trace_ray(m, ray, iv.star, subtract_background, out, w.scratch, with_parts ? w.pbuf.data() : nullptr, q);
        // Stokes Q of the ray, north the projected axis (v), west u.
        double u_stokes = 0.0;
        if (q)
            for (int f = 0; f < m.nf; ++f) stokes_qu(q[f], u, v, q[f], u_stokes);
        return out;
    }

    // The parts (and Stokes Q) of the last ray traced on a thread, weighted wt, added into a ring's sums.
    void add_parts(Ring& ring, double wt, int thread) const {
        const Work& w = work[std::size_t(thread)].value;
        if (with_parts)
            for (std::size_t i = 0; i < w.pbuf.size(); ++i) ring.parts[i] += wt * w.pbuf.data()[i];
        if (with_stokes)
            for (std::size_t i = 0; i < w.qbuf.size(); ++i) ring.stokes[i] += wt * w.qbuf.data()[i];
    }

    void run(const Job& job, int thread) {
        const int nf = m.nf;
        Ring& ring = *job.ring;
        const int n = job.iv->n;
        if (job.fresh) {
            ring.acc.assign(std::size_t(nf), 0.0);
            if (with_parts) ring.parts.assign(std::size_t(kRayParts * nf), 0.0);
            if (with_stokes) ring.stokes.assign(std::size_t(nf), 0.0);
            std::vector<double> even(std::size_t(nf), 0.0);
            std::vector<double> fourth(std::size_t(nf), 0.0);
            for (int k = 0; k <= n; ++k) {
                const double* in = trace(*job.iv, ring, k, n, thread);
                const double wt = (k == 0 || k == n) ? 0.5 : 1.0;
                add_parts(ring, wt, thread);
                for (int f = 0; f < nf; ++f) {
                    ring.acc[std::size_t(f)] += wt * in[f];
                    if (k % 2 == 0) even[std::size_t(f)] += wt * in[f];
                    if (k % 4 == 0) fourth[std::size_t(f)] += wt * in[f];
                }
            }
            ring.t_cur.resize(std::size_t(nf));
            ring.t_half.resize(std::size_t(nf));
            ring.t_quarter.resize(std::size_t(nf));
            for (int f = 0; f < nf; ++f) {
                ring.t_cur[std::size_t(f)] = kPi / n * ring.acc[std::size_t(f)];
                ring.t_half[std::size_t(f)] = kPi / (n / 2) * even[std::size_t(f)];
                ring.t_quarter[std::size_t(f)] = kPi / (n / 4) * fourth[std::size_t(f)];
            }
        } else {
            // The interval's N has just been doubled: the new azimuths are the odd ones.
            for (int k = 1; k < n; k += 2) {
                const double* in = trace(*job.iv, ring, k, n, thread);
                for (int f = 0; f < nf; ++f) ring.acc[std::size_t(f)] += in[f];
                add_parts(ring, 1.0, thread);
            }
            ring.t_quarter = std::move(ring.t_half);
            ring.t_half = ring.t_cur;
            for (int f = 0; f < nf; ++f) ring.t_cur[std::size_t(f)] = kPi / n * ring.acc[std::size_t(f)];
        }
    }
};

// The azimuthal integrals of a ring with N, N/2 or N/4 intervals.
enum class Azimuths { all, half, quarter };

// Contribution of an interval (its radial rule with M, or M/2 if half_m) with the rings' azimuthal
// integrals of the given rule, added into out.
void add_interval(const Interval& iv, bool half_m, Azimuths az, std::vector<double>& out) {
    const int mm = half_m ? iv.m / 2 : iv.m;
    const int stride = half_m ? 2 : 1;
    const std::vector<double> w = radial_weights(iv, mm);
    for (int j = 1; j < mm; ++j) {
        const Ring& ring = iv.rings[std::size_t(j * stride - 1)];
        const std::vector<double>& t = az == Azimuths::all    ? ring.t_cur
                                       : az == Azimuths::half ? ring.t_half
                                                              : ring.t_quarter;
        for (std::size_t f = 0; f < out.size(); ++f) out[f] += w[std::size_t(j - 1)] * t[f];
    }
}

// The parts of an interval's contribution (the rule with M and N), added into out [part * nf + f]; or, with
// `stokes`, its Stokes Q into out [f].
void add_interval_parts(const Interval& iv, std::vector<double>& out, bool stokes = false) {
    const std::vector<double> w = radial_weights(iv, iv.m);
    const double dphi = kPi / iv.n;
    for (int j = 1; j < iv.m; ++j) {
        const Ring& ring = iv.rings[std::size_t(j - 1)];
        const std::vector<double>& sums = stokes ? ring.stokes : ring.parts;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += w[std::size_t(j - 1)] * (dphi * sums[i]);
    }
}

}  // namespace

SedResult observe_sed(const ObsModel& m, double incl, const SedOptions& opt) {
    const int nf = m.nf;
    const int threads = std::max(1, opt.threads);

    // The intervals of b: the star, the hole, every radial cell, cut once more at every aperture's radius
    // inside the model.
    std::vector<double> edges{0.0};
    if (m.r_star > 0.0) edges.push_back(std::min(m.r_star, m.r_out));
    for (double w : m.grid.ri)
        if (w > edges.back()) edges.push_back(w);
    for (double ap : opt.apertures)
        if (ap > 0.0 && ap < edges.back() && std::find(edges.begin(), edges.end(), ap) == edges.end())
            edges.insert(std::upper_bound(edges.begin(), edges.end(), ap), ap);
    const double star_edge = m.r_star > 0.0 ? std::min(m.r_star, m.r_out) : 0.0;
    std::vector<Interval> ivs(edges.size() - 1);
    for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
        ivs[k].a = edges[k];
        ivs[k].c = edges[k + 1];
        ivs[k].star = edges[k + 1] <= star_edge;
    }
    // The intervals inside each aperture: those up to its radius (all of them for one beyond the model).
    const std::size_t nap = opt.apertures.size();
    std::vector<std::size_t> ap_end(nap);
    for (std::size_t a = 0; a < nap; ++a) {
        std::size_t k = 0;
        while (k < ivs.size() && ivs[k].c <= opt.apertures[a]) ++k;
        ap_end[a] = k;
    }

    Tracer tracer(m, incl, opt.subtract_background, opt.parts, opt.stokes, threads);
    std::vector<Job> jobs;
    for (Interval& iv : ivs) {
        iv.rings.resize(std::size_t(iv.m - 1));
        for (int j = 1; j < iv.m; ++j) {
            iv.rings[std::size_t(j - 1)].b = ring_radius(iv, j, iv.m);
            jobs.push_back(Job{&iv, &iv.rings[std::size_t(j - 1)], true});
        }
    }

    SedResult res;
    auto count_rays = [&]() {
        long n = 0;
        for (const Interval& iv : ivs) n += long(iv.rings.size()) * long(iv.n + 1);
        return n;
    };
    const std::size_t niv = ivs.size();
    std::vector<double> fk(static_cast<std::size_t>(nf));
    std::vector<double> fr(static_cast<std::size_t>(nf));
    std::vector<double> fp(static_cast<std::size_t>(nf));
    std::vector<double> fq(static_cast<std::size_t>(nf));
    std::vector<std::vector<double>> dr(niv, std::vector<double>(std::size_t(nf)));
    std::vector<std::vector<double>> dp(niv, std::vector<double>(std::size_t(nf)));
    std::vector<std::vector<double>> contrib(nap > 0 ? niv : 0, std::vector<double>(std::size_t(nf)));
    for (;;) {
        // The largest jobs first (a new ring traces N + 1 rays, new azimuths N/2): the threads take them
        // from the front, so that the last jobs, which finish while other threads have nothing left, are
        // the short ones. Each job writes only its own ring: the order changes no result.
        if (threads > 1)
            std::stable_sort(jobs.begin(), jobs.end(), [](const Job& x, const Job& y) {
                auto cost = [](const Job& j) { return j.fresh ? j.iv->n + 1 : j.iv->n / 2; };
                return cost(x) > cost(y);
            });
        parallel_for(long(jobs.size()), threads, [&](long i, int t) { tracer.run(jobs[std::size_t(i)], t); });
        jobs.clear();

        // The flux and, per interval, the change of its contribution at halved M and the larger of its
        // changes at the last two halvings of N.
        std::vector<double> total(std::size_t(nf), 0.0);
        for (std::size_t k = 0; k < niv; ++k) {
            const Interval& iv = ivs[k];
            std::fill(fk.begin(), fk.end(), 0.0);
            std::fill(fr.begin(), fr.end(), 0.0);
            std::fill(fp.begin(), fp.end(), 0.0);
            std::fill(fq.begin(), fq.end(), 0.0);
            add_interval(iv, false, Azimuths::all, fk);
            add_interval(iv, true, Azimuths::all, fr);
            add_interval(iv, false, Azimuths::half, fp);
            add_interval(iv, false, Azimuths::quarter, fq);
            for (int f = 0; f < nf; ++f) {
                const std::size_t i = std::size_t(f);
                total[i] += fk[i];
                if (nap > 0) contrib[k][i] = fk[i];
                dr[k][i] = fk[i] - fr[i];
                const double p1 = fk[i] - fp[i];
                const double p2 = iv.n > kStartN ? fp[i] - fq[i] : 0.0;
                dp[k][i] = std::fabs(p1) >= std::fabs(p2) ? p1 : p2;
            }
        }
        auto estimate = [&](std::size_t k0, std::size_t k1, std::size_t f) {
            double sr = 0.0, sp = 0.0, sq = 0.0;
            for (std::size_t k = k0; k < k1; ++k) {
                sr += dr[k][f];
                sp += dp[k][f];
                sq += dr[k][f] * dr[k][f] + dp[k][f] * dp[k][f];
            }
            return std::fabs(sr) + std::fabs(sp) + std::sqrt(sq);
        };
        // The estimated relative error at every frequency, and each interval's share of it.
        double change = 0.0;
        bool finite = true;
        std::vector<double> inv_total(std::size_t(nf), 0.0);
        for (int f = 0; f < nf; ++f) {
            const double t = std::fabs(total[std::size_t(f)]);
            if (!std::isfinite(t)) finite = false;
            if (!(t > 0.0) || !finite) continue;
            inv_total[std::size_t(f)] = 1.0 / t;
            change = std::max(change, estimate(0, niv, std::size_t(f)) / t);
        }
        res.flux.resize(std::size_t(nf));
        for (int f = 0; f < nf; ++f) res.flux[std::size_t(f)] = 2.0 * total[std::size_t(f)];
        // The flux within each aperture and its own error: an interval's share is the larger of its share
        // of the total's error and of that of the smallest aperture holding it.
        std::vector<std::vector<double>> inv_share(niv, inv_total);
        res.aperture_flux.assign(nap * std::size_t(nf), 0.0);
        for (std::size_t a = 0; a < nap; ++a) {
            for (int f = 0; f < nf; ++f) {
                double ap = 0.0;
                for (std::size_t k = 0; k < ap_end[a]; ++k) ap += contrib[k][std::size_t(f)];
                const double e = estimate(0, ap_end[a], std::size_t(f));
                res.aperture_flux[a * std::size_t(nf) + std::size_t(f)] = 2.0 * ap;
                const double t = std::fabs(ap);
                if (!(t > 0.0) || !std::isfinite(t)) continue;
                change = std::max(change, e / t);
                for (std::size_t k = 0; k < ap_end[a]; ++k)
                    inv_share[k][std::size_t(f)] = std::max(inv_share[k][std::size_t(f)], 1.0 / t);
            }
        }
        if (opt.parts) {
            res.parts.assign(std::size_t(kRayParts * nf), 0.0);
            for (const Interval& iv : ivs) add_interval_parts(iv, res.parts);
            for (double& x : res.parts) x *= 2.0;
        }
        if (opt.stokes) {
            // Q over the half plane, doubled for its mirror image; U cancels with the mirror image's.
            std::vector<double> q(std::size_t(nf), 0.0);
            for (const Interval& iv : ivs) add_interval_parts(iv, q, true);
            res.stokes.assign(std::size_t(2 * nf), 0.0);
            for (int f = 0; f < nf; ++f) res.stokes[std::size_t(f)] = 2.0 * q[std::size_t(f)];
        }
        res.change = change;
        res.nrays = count_rays();
        if (!finite) {
            // A flux that is not a finite number has no error to estimate and is never converged.
            res.change = std::numeric_limits<double>::infinity();
            return res;
        }
        if (change <= opt.tol) {
            res.converged = true;
            return res;
        }

        // Candidates: (score, interval, radial or azimuthal), the score the interval's largest share.
        struct Cand {
            double score;
            double per_ray;  // score per ray the doubling adds
            std::size_t k;
            bool radial;
            long extra;
        };
        std::vector<Cand> cands;
        double score_sum = 0.0;
        for (std::size_t k = 0; k < niv; ++k) {
            const Interval& iv = ivs[k];
            double sr = 0.0;
            double sp = 0.0;
            for (int f = 0; f < nf; ++f) {
                sr = std::max(sr, std::fabs(dr[k][std::size_t(f)]) * inv_share[k][std::size_t(f)]);
                sp = std::max(sp, std::fabs(dp[k][std::size_t(f)]) * inv_share[k][std::size_t(f)]);
            }
            // Rays that the doubling adds: new rings at the (new) N, or new azimuths on every ring.
            const long er = long(iv.m) * long(iv.n + 1);
            const long ep = long(iv.m - 1) * long(iv.n);
            if (sr > 0.0) cands.push_back(Cand{sr, sr / double(er), k, true, er});
            if (sp > 0.0) cands.push_back(Cand{sp, sp / double(ep), k, false, ep});
            score_sum += sr + sp;
        }
        // The doublings that remove the most of the change per ray first.
        std::sort(cands.begin(), cands.end(), [](const Cand& x, const Cand& y) {
            if (x.per_ray != y.per_ray) return x.per_ray > y.per_ray;
            if (x.k != y.k) return x.k < y.k;
            return x.radial < y.radial;
        });
        std::vector<char> grow_m(niv, 0);
        std::vector<char> grow_n(niv, 0);
        long added = 0;
        double covered = 0.0;
        for (const Cand& c : cands) {
            if (covered >= 0.5 * score_sum && added > 0) break;
            (c.radial ? grow_m : grow_n)[c.k] = 1;
            added += c.extra;
            covered += c.score;
        }
        if (res.nrays + added > opt.max_rays) return res;  // not converged within the ray budget

        for (std::size_t k = 0; k < niv; ++k) {
            Interval& iv = ivs[k];
            if (grow_n[k]) iv.n *= 2;
            if (grow_m[k]) {
                // Old rings move to the even positions of the doubled rule; new rings between them.
                std::vector<Ring> rings(std::size_t(2 * iv.m - 1));
                for (int j = 1; j < iv.m; ++j) rings[std::size_t(2 * j - 1)] = std::move(iv.rings[std::size_t(j - 1)]);
                iv.m *= 2;
                iv.rings = std::move(rings);
                for (int j = 1; j < iv.m; j += 2) iv.rings[std::size_t(j - 1)].b = ring_radius(iv, j, iv.m);
            }
        }
        // Jobs hold pointers into the ring vectors: collected after every vector has its final size.
        for (std::size_t k = 0; k < niv; ++k) {
            Interval& iv = ivs[k];
            if (grow_n[k])
                for (int j = 1; j < iv.m; ++j)
                    if (!grow_m[k] || j % 2 == 0) jobs.push_back(Job{&iv, &iv.rings[std::size_t(j - 1)], false});
            if (grow_m[k])
                for (int j = 1; j < iv.m; j += 2) jobs.push_back(Job{&iv, &iv.rings[std::size_t(j - 1)], true});
        }
    }
}

}  // namespace kivor::observe
