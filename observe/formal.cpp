// The formal solution along one ray: the pieces of the ray in the cells (raygeom.cpp), then the
// intensity carried through them with the source function of the observation model, constant or linear
// in a cell.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "observe/observe.h"

namespace kivor::observe {

namespace {

// Attenuation and source weights of a part of optical depth x = alpha ds over which S is linear in tau,
// from S_in where the ray enters to S_out where it leaves: I_out = I_in att + S_in w_in + S_out w_out with
// att = exp(-x), frac = (1 - exp(-x)) / x, w_in = frac - exp(-x), w_out = 1 - frac (so w_in + w_out =
// 1 - exp(-x); a thick part, x >> 1, gives S_out + (S_in - S_out) / x, the source an optical depth of one
// inside).
struct PieceWeights {
    double att;
    double w_in;
    double w_out;
};

inline PieceWeights linear_weights(double x) {
    // Below 1e-3 the series to the fourth order, where the closed form would lose digits (w_out = 1 - frac
    // to 2e-16 / x of itself): its first neglected terms are below 3e-15 of the weights, and
    // att = 1 - (w_in + w_out) is exact to rounding. Most parts of a disk are optically thin at most
    // frequencies and take this branch (88 % of them for the SEDs of the tau_V = 1 benchmark disk).
    if (x < 1e-3) {
        constexpr double c3 = 1.0 / 3.0, c6 = 1.0 / 6.0, c24 = 1.0 / 24.0, c30 = 1.0 / 30.0, c120 = 1.0 / 120.0;
        const double w_in = x * (0.5 - x * (c3 - x * (0.125 - x * c30)));
        const double w_out = x * (0.5 - x * (c6 - x * (c24 - x * c120)));
        return PieceWeights{1.0 - (w_in + w_out), w_in, w_out};
    }
    const double em = std::expm1(-x);  // exp(-x) - 1, exact where exp(-x) is near 1
    const double frac = -em / x;
    return PieceWeights{1.0 + em, frac - (1.0 + em), 1.0 - frac};
}

// The parts of the intensity (RayPart) through a piece of attenuation att, the scattering and thermal
// source terms added. Of the light that the ray starts with only the part `direct` (the star's or the
// external field's) is not zero, and none where direct < 0: the others stay zero without being carried.
inline void carry_parts(double* parts, int direct, int nf, int k, double att, double scat, double thermal) {
    if (direct >= 0) parts[direct * nf + k] *= att;
    parts[kPartScattered * nf + k] = parts[kPartScattered * nf + k] * att + scat;
    parts[kPartThermal * nf + k] = parts[kPartThermal * nf + k] * att + thermal;
}

// The constant source of one value per cell along the pieces.
void solve_constant(const ObsModel& m, const std::vector<Segment>& segs, double* intensity, double* parts,
                    int direct) {
    const int nf = m.nf;
    for (const Segment& seg : segs) {
        const double* a = &m.alpha[std::size_t(seg.cell) * std::size_t(nf)];
        const double* j = &m.emis[std::size_t(seg.cell) * std::size_t(nf)];
        const double* js = &m.jscat[std::size_t(seg.cell) * std::size_t(nf)];
        const double ds = seg.ds;
        for (int k = 0; k < nf; ++k) {
            const double dtau = a[k] * ds;
            double att;   // exp(-dtau)
            double frac;  // (1 - exp(-dtau)) / dtau
            if (dtau > 1e-5) {
                att = std::exp(-dtau);
                frac = (1.0 - att) / dtau;
            } else {
                // Series to the third order: exact to below 1e-16 here, and no exponential for the many thin
                // cells.
                att = 1.0 - dtau * (1.0 - 0.5 * dtau);
                frac = 1.0 - dtau * (0.5 - dtau / 6.0);
            }
            intensity[k] = intensity[k] * att + j[k] * ds * frac;
            if (parts) carry_parts(parts, direct, nf, k, att, js[k] * ds * frac, (j[k] - js[k]) * ds * frac);
        }
    }
}

// One part of a ray in a cell from point p to point q, S linear in tau between its values there.
inline void add_part(const SourceCoef* cf, const CellFrame& fr, int nf, const RayPoint& p, const RayPoint& q,
                     double* intensity) {
    const double ds = q.s - p.s;
    if (!(ds > 0.0)) return;
    const double dx_p = p.rinv - fr.rinv_bar;
    const double dm_p = p.mu - fr.mubar;
    const double dx_q = q.rinv - fr.rinv_bar;
    const double dm_q = q.mu - fr.mubar;
    for (int k = 0; k < nf; ++k) {
        const SourceCoef& c = cf[k];
        const PieceWeights w = linear_weights(c.alpha * ds);
        const double s_in = c.src + c.grad_rinv * dx_p + c.grad_mu * dm_p;
        const double s_out = c.src + c.grad_rinv * dx_q + c.grad_mu * dm_q;
        intensity[k] = intensity[k] * w.att + s_in * w.w_in + s_out * w.w_out;
    }
}

// The same with the parts of the intensity: cs the scattering part of the source function.
inline void add_part_parts(const SourceCoef* cf, const SourceCoef* cs, const CellFrame& fr, int nf, const RayPoint& p,
                           const RayPoint& q, double* __restrict intensity, double* __restrict parts, int direct) {
    const double ds = q.s - p.s;
    if (!(ds > 0.0)) return;
    const double dx_p = p.rinv - fr.rinv_bar;
    const double dm_p = p.mu - fr.mubar;
    const double dx_q = q.rinv - fr.rinv_bar;
    const double dm_q = q.mu - fr.mubar;
    double* __restrict scat = parts + kPartScattered * nf;
    double* __restrict thermal = parts + kPartThermal * nf;
    double* __restrict first = parts + (direct >= 0 ? direct : kPartStar) * nf;
    for (int k = 0; k < nf; ++k) {
        const SourceCoef& c = cf[k];
        const PieceWeights w = linear_weights(c.alpha * ds);
        const double s_in = c.src + c.grad_rinv * dx_p + c.grad_mu * dm_p;
        const double s_out = c.src + c.grad_rinv * dx_q + c.grad_mu * dm_q;
        intensity[k] = intensity[k] * w.att + s_in * w.w_in + s_out * w.w_out;
        const SourceCoef& e = cs[k];
        const double sc_in = e.src + e.grad_rinv * dx_p + e.grad_mu * dm_p;
        const double sc_out = e.src + e.grad_rinv * dx_q + e.grad_mu * dm_q;
        // The light the ray started with (zero, and left as it is, where direct < 0), then the sources.
        if (direct >= 0) first[k] *= w.att;
        scat[k] = scat[k] * w.att + (sc_in * w.w_in + sc_out * w.w_out);
        thermal[k] = thermal[k] * w.att + ((s_in - sc_in) * w.w_in + (s_out - sc_out) * w.w_out);
    }
}

// The linear source. Every piece is cut where the ray passes its closest approach to the centre (s = 0,
// where r turns), where cos theta turns (s = dz b^2 / z0, from d/ds [(z0 + s dz) / r] = 0) and at the
// equator (z = 0, where |cos theta| turns), so that 1/r and |mu| change monotonically along each part. A
// part is halved (up to kMaxHalvings times) while 1/r or |mu| at its midpoint depart from the mean of
// their values at its ends by more than the cell's bends (a ray that grazes a shell bends in 1/r).
constexpr int kMaxHalvings = 8;

void solve_linear(const ObsModel& m, const Ray& ray, const std::vector<Segment>& segs, std::vector<RayPoint>& seg_ends,
                  double* intensity, double* parts, int direct) {
    const int nf = m.nf;
    const std::size_t nseg = segs.size();
    if (nseg == 0) return;
    const double b2 = ray.b * ray.b;
    const double z0 = ray.z0;
    const double dz = ray.dz;
    auto point = [&](double s) {
        const double rinv = 1.0 / std::sqrt(b2 + s * s);
        return RayPoint{s, rinv, std::min(std::fabs(z0 + s * dz) * rinv, 1.0)};
    };
    // The ends of all pieces first, from the walls they end on: 1/r of a sphere with |mu| = |z| / r, |mu|
    // of a cone with 1/r = |mu| / |z|; only at the equator a square root (a tenth of the time of an image
    // went to the square roots of every end).
    seg_ends.resize(nseg);
    for (std::size_t i = 0; i < nseg; ++i) {
        const Segment& seg = segs[i];
        const double s = seg.s + seg.ds;
        const double z = std::fabs(z0 + s * dz);
        if (seg.end_rinv > 0.0)
            seg_ends[i] = RayPoint{s, seg.end_rinv, std::min(z * seg.end_rinv, 1.0)};
        else if (seg.end_mu > 0.0 && z > 0.0)
            seg_ends[i] = RayPoint{s, seg.end_mu / z, seg.end_mu};
        else
            seg_ends[i] = point(s);
    }
    // The cuts of the ray, in the order of s.
    double cuts[3];
    int ncuts = 0;
    auto add_cut = [&](double s) {
        int i = ncuts++;
        for (; i > 0 && cuts[i - 1] > s; --i) cuts[i] = cuts[i - 1];
        cuts[i] = s;
    };
    add_cut(0.0);
    if (z0 != 0.0) add_cut(dz * b2 / z0);
    if (dz != 0.0) add_cut(-z0 / dz);
    int next_cut = 0;

    // The part from p to q, halved where it bends: `ends` holds the ends still ahead, the nearest on top.
    const SourceCoef* cs = nullptr;  // the scattering part of the source of the present piece (with parts)
    auto part = [&](const SourceCoef* cf, const CellFrame& fr, const RayPoint& p, const RayPoint& q) {
        if (parts)
            add_part_parts(cf, cs, fr, nf, p, q, intensity, parts, direct);
        else
            add_part(cf, fr, nf, p, q, intensity);
    };
    auto bent_part = [&](const SourceCoef* cf, const CellFrame& fr, RayPoint p, const RayPoint& q) {
        RayPoint ends[kMaxHalvings + 1];
        int nend = 0;
        ends[nend++] = q;
        while (nend > 0) {
            const RayPoint& e = ends[nend - 1];
            // How far 1/r and |mu| can depart from linear over the part at most, from bounds of their
            // second derivatives, f = 1/r: |f''| = |2 s^2 - b^2| f^5 <= 2 f^3 and
            // |mu''| = |2 dz f' + z f''| <= 4 f^2, times L^2 / 8; within the bends no midpoint is needed.
            const double len = e.s - p.s;
            const double f = std::max(p.rinv, e.rinv);
            if (nend <= kMaxHalvings &&
                (0.25 * len * len * f * f * f > fr.bend_rinv || 0.5 * len * len * f * f > fr.bend_mu)) {
                const RayPoint mid = point(0.5 * (p.s + e.s));
                if (std::fabs(mid.rinv - 0.5 * (p.rinv + e.rinv)) > fr.bend_rinv ||
                    std::fabs(mid.mu - 0.5 * (p.mu + e.mu)) > fr.bend_mu) {
                    ends[nend++] = mid;
                    continue;
                }
            }
            part(cf, fr, p, e);
            p = e;
            --nend;
        }
    };

    RayPoint p = point(segs[0].s);
    for (std::size_t iseg = 0; iseg < nseg; ++iseg) {
        const Segment& seg = segs[iseg];
        const SourceCoef* cf = &m.coef[std::size_t(seg.cell) * std::size_t(nf)];
        const CellFrame& fr = m.frame[std::size_t(seg.cell)];
        if (parts) cs = &m.coef_scat[std::size_t(seg.cell) * std::size_t(nf)];
        const bool bends = fr.bend_rinv < std::numeric_limits<double>::infinity() ||
                           fr.bend_mu < std::numeric_limits<double>::infinity();
        if (!(p.s == seg.s)) p = point(seg.s);  // after the hole, or where s + ds rounds off the next start
        const RayPoint& end = seg_ends[iseg];
        while (next_cut < ncuts && !(cuts[next_cut] > p.s)) ++next_cut;
        for (;;) {
            const bool at_cut = next_cut < ncuts && cuts[next_cut] < end.s;
            const RayPoint q = at_cut ? point(cuts[next_cut++]) : end;
            if (bends)
                bent_part(cf, fr, p, q);
            else
                part(cf, fr, p, q);
            p = q;
            if (!at_cut) break;
        }
    }
}

// ---- The single scattering of the star's direct light ----
//
// At a point s of the ray (r = sqrt(b^2 + s^2), the incident direction radial, the outgoing one the ray's,
// so cos Theta = s / r exactly) the star's light scattered toward the observer has the emissivity
//   j1(s) = alpha_s F*(r) p(Theta),   F*(r) = star_lum exp(-tau_r(r)) / r^2,
// p the cell's mixture of the species' phase functions (their shares of alpha_s as weights), and its
// polarised part j1 q / p. Inside a piece of the ray in one cell, from s0 to s1, the light leaving the
// piece is the integral of j1(s) exp(-alpha (s1 - s)) ds. Both exponents together are
//   E(s) = tau_star + alpha (r - ri) + alpha (s1 - s) = E(s1) + alpha (h(s) - h(s1)),   h = r - s,
// which falls along the ray (dh/ds = cos Theta - 1 <= 0): the light of a piece comes from its end, and
// where alpha (h(s) - h(s1)) exceeds kSingleCut its part is left out (h(s) = H at s = (b^2 - H^2) / (2 H)).
// The rest is cut at s = 0 (where r turns) and into sub-pieces over which the scattering angle changes by
// at most kSingleMaxAngle (0.1 rad with an isotropic phase function), ln r by kSingleMaxLnR and E by
// kSingleMaxTau, which are halved (up to kSingleMaxDepth times) while the logarithm of the integrand at
// the midpoint departs from the mean of its ends by more than kSingleLogTol (or the polarisation fraction
// by kSinglePolTol). Over a sub-piece the integrand is taken exponential between its ends (exact for the
// exponents, and for 1/r^2 to first order), the polarisation fraction linear; the two halves of a
// sub-piece and the whole give Richardson's extrapolation. All frequencies of a piece share its
// sub-pieces (SingleShared). The pieces are taken from the observer backward: the light of a piece reaches
// the observer with exp(-(E(s1) + tau_obs)), tau_obs the optical depth from s1 to the observer. A piece
// is left out, before any of its points is computed, where that exponent exceeds kSingleSkip, or where
// the most it can add at the observer (alpha_s star_lum max(p) exp(-(E(s1) + tau_obs)) / r_min^2 times
// its length), with that of the pieces already left out, stays below kSingleNegligible of what reaches
// the observer from the rest of the ray and from the pieces in front of it (at a frequency where the
// thermal emission outshines the scattered starlight, or behind thick matter); a subtracted background
// does not count as the ray's light there.
constexpr double kSingleCut = 50.0;             // exp(-50) = 2e-22 of the light at the piece's end
constexpr double kSingleSkip = 80.0;            // E(s1) + tau_obs beyond which a piece adds nothing (2e-35)
constexpr double kSingleMaxAngle = 0.035;       // [rad], two degrees
constexpr double kSingleIsotropicAngle = 0.35;  // the share of the angle's change that counts when isotropic
constexpr double kSingleMaxLnR = 0.1;
constexpr double kSingleMaxTau = 1.0;
constexpr double kSingleLogTol = 0.005;
constexpr double kSinglePolTol = 0.005;
constexpr double kSingleNegligible = 1e-10;
constexpr int kSingleMaxDepth = 8;
constexpr int kSingleMaxPieces = 512;

// r - s along the ray at s, without the cancellation of r - s for s >> b.
inline double behind(double b2, double s, double r) { return s > 0.0 ? b2 / (r + s) : r - s; }

// For f exponential in x on [0, 1] between its ends, given by f and ln f there (linear where f is 0 at
// an end, ln f = -infinity): j0 = int f dx and j1 = int x f dx. From the logarithms no end underflows
// into the linear rule, and exp(-|ln fc - ln fa|) is the ratio of the two ends.
inline void exp_moments(double fa, double la, double fc, double lc, double& j0, double& j1) {
    constexpr double kNoLog = -std::numeric_limits<double>::infinity();
    if (!(la > kNoLog) || !(lc > kNoLog)) {
        j0 = 0.5 * (fa + fc);
        j1 = fa / 6.0 + fc / 3.0;
        return;
    }
    const double lambda = lc - la;
    // In the direction in which f falls: f = A exp(-mu y), frac = int exp(-mu y) dy, m1 = int y exp(-mu y) dy.
    const double a = lambda <= 0.0 ? fa : fc;
    if (!(a > 0.0)) {
        j0 = 0.0;
        j1 = 0.0;
        return;
    }
    const double mu = std::fabs(lambda);
    double frac;
    double m1;
    if (mu < 1e-3) {
        frac = 1.0 - mu * (0.5 - mu * (1.0 / 6.0 - mu / 24.0));
        m1 = 0.5 - mu * (1.0 / 3.0 - mu * (0.125 - mu / 30.0));
    } else {
        const double em = (lambda <= 0.0 ? fc : fa) / a;  // exp(-mu)
        frac = (1.0 - em) / mu;
        m1 = (frac - em) / mu;
    }
    j0 = a * frac;
    j1 = lambda <= 0.0 ? a * m1 : j0 - a * m1;
}

// The single scattering of one piece of a ray at all frequencies at which it adds light. The sub-pieces
// are shared between the frequencies: the geometry of a point (r, cos Theta, h, the place of cos Theta in
// the phase tables) is computed once, and per frequency only the phase function, its polarisation and the
// exponent. A sub-piece is halved while any frequency that it concerns fails the midpoint test, so every
// frequency is integrated at least as finely as it asks for. Frequency n concerns a sub-piece [a, c] where
// alpha_n (h(c) - h(s1)) <= kSingleCut (the part behind the cut adds nothing to it): the frequencies are
// sorted by alpha, so those of a sub-piece are the first np, and fewer toward the piece's beginning. A
// point holds s, h and per frequency ln f, f and the polarisation fraction.
struct SingleShared {
    const ScatteringPhase& ph;
    int nspec;
    double b2;
    double h_end;          // h(s1)
    int nact;              // the frequencies of the piece, by rising alpha
    const int* freq;       // their k
    const double* alpha;   // [n]
    const double* lnpre;   // ln(alpha_s star_lum) [n]
    const double* h_cut;   // h beyond which frequency n adds nothing [n]
    const double* const* weight;  // the species' shares of alpha_s [n][nspec]
    double* i_sum;         // [n]
    double* p_sum;         // [n]
    double* slots;         // kSlots points of kPointHead + 3 nact values
    int* bracket;          // iscat 2: the angle of every species' table below cos Theta [nspec]
    double* frac_t;        // and the weight of the next one [nspec]
    // The wall at the piece's end, s1, where the piece after it along the ray began (its last point): the
    // geometry and, with one species, ln(p / r^2) and the polarisation fraction at every frequency k
    // marked with `mark` are the same there (only the exponent and alpha_s differ between the cells).
    double wall_s;
    const int* wall_mark;     // [k]
    const double* wall_lpr;   // [k]
    const double* wall_pol;   // [k]
    int mark;
    double point_end;  // s1

    static constexpr int kPointHead = 2;  // s, h
    std::size_t stride() const { return std::size_t(kPointHead + 4 * nact); }
    double* point(int slot) const { return slots + std::size_t(slot) * stride(); }
    double* lnf(double* p) const { return p + kPointHead; }
    double* fv(double* p) const { return p + kPointHead + nact; }
    double* pol(double* p) const { return p + kPointHead + 2 * nact; }
    double* lpr(double* p) const { return p + kPointHead + 3 * nact; }  // ln(p / r^2)

    // The point at the piece's end s1 from the wall's values, where they serve all of the first np
    // frequencies (the exponent is 0 there).
    bool at_wall(int slot, double s, int np) const {
        if (nspec != 1 || !(std::fabs(s - wall_s) <= 1e-14 * (std::fabs(s) + std::sqrt(b2)))) return false;
        for (int n = 0; n < np; ++n)
            if (wall_mark[freq[n]] != mark) return false;
        double* pt = point(slot);
        pt[0] = s;
        pt[1] = h_end;
        double* lf = lnf(pt);
        double* f = fv(pt);
        double* q = pol(pt);
        double* l = lpr(pt);
        for (int n = 0; n < np; ++n) {
            const int k = freq[n];
            l[n] = wall_lpr[k];
            lf[n] = lnpre[n] + l[n];
            f[n] = l[n] > -std::numeric_limits<double>::infinity() ? std::exp(lf[n]) : 0.0;
            q[n] = wall_pol[k];
        }
        return true;
    }

    // The frequencies that a sub-piece ending at h concerns.
    int concerned(double h, int np) const {
        while (np > 0 && h_cut[np - 1] < h) --np;
        return np;
    }

    // The point at s for the first np frequencies, into slot.
    void at(int slot, double s, int np) const {
        double* pt = point(slot);
        const double r2 = b2 + s * s;
        const double r = std::sqrt(r2);
        const double mu = std::min(1.0, std::max(-1.0, s / r));
        const double h = behind(b2, s, r);
        pt[0] = s;
        pt[1] = h;
        double* lf = lnf(pt);
        double* f = fv(pt);
        double* q = pol(pt);
        double* l = lpr(pt);
        if (ph.iscat == 0) {
            static const double lnp = std::log(1.0 / (4.0 * kPi));
            const double lnr2 = std::log(r2);
            for (int n = 0; n < np; ++n) {
                const double e = std::max(0.0, alpha[n] * (h - h_end));
                l[n] = lnp - lnr2;
                lf[n] = lnpre[n] + l[n] - e;
                f[n] = std::exp(lf[n]);
                q[n] = 0.0;
            }
            return;
        }
        if (ph.iscat == 1) {
            // Henyey-Greenstein: every species polarises by the same fraction of p.
            const double polf = kHgPolarisationMax * (1.0 - mu * mu) / (1.0 + mu * mu);
            for (int n = 0; n < np; ++n) {
                const int k = freq[n];
                const double* w = weight[n];
                double p = 0.0;
                for (int sp = 0; sp < nspec; ++sp) {
                    if (!(w[sp] > 0.0)) continue;
                    const double g = ph.g[std::size_t(sp) * std::size_t(ph.nf) + std::size_t(k)];
                    const double d = 1.0 + g * g - 2.0 * g * mu;
                    p += w[sp] * ((1.0 - g * g) / (4.0 * kPi) / (d * std::sqrt(d)));
                }
                const double e = std::max(0.0, alpha[n] * (h - h_end));
                l[n] = std::log(p / r2);  // (one logarithm: p / r^2 does not underflow)
                lf[n] = lnpre[n] + l[n] - e;
                f[n] = std::exp(lf[n]);
                q[n] = p > 0.0 ? polf : 0.0;
            }
            return;
        }
        // Tabulated: the place of cos Theta in each species' angles is the same at every frequency.
        for (int sp = 0; sp < nspec; ++sp) {
            const std::vector<double>& grid = ph.mu[std::size_t(sp)];
            const std::size_t nang = grid.size();
            if (nang < 2) {
                bracket[sp] = -1;
                continue;
            }
            std::size_t j =
                std::size_t(std::upper_bound(grid.begin(), grid.end(), mu, std::greater<double>()) - grid.begin());
            j = std::min(std::max(j, std::size_t(1)), nang - 1) - 1;
            bracket[sp] = int(j);
            frac_t[sp] = (grid[j] - mu) / (grid[j] - grid[j + 1]);
        }
        for (int n = 0; n < np; ++n) {
            const std::size_t k = std::size_t(freq[n]);
            const double* w = weight[n];
            double p = 0.0;
            double qq = 0.0;
            for (int sp = 0; sp < nspec; ++sp) {
                if (!(w[sp] > 0.0)) continue;
                double ps = 1.0 / (4.0 * kPi);
                double qs = 0.0;
                if (bracket[sp] >= 0) {
                    const std::size_t nang = ph.mu[std::size_t(sp)].size();
                    const std::size_t j = std::size_t(bracket[sp]);
                    const double t = frac_t[sp];
                    const double* p11 = &ph.p11[std::size_t(sp)][k * nang];
                    const double* q12 = &ph.q12[std::size_t(sp)][k * nang];
                    ps = p11[j] + (p11[j + 1] - p11[j]) * t;
                    qs = q12[j] + (q12[j + 1] - q12[j]) * t;
                }
                p += w[sp] * ps;
                qq += w[sp] * qs;
            }
            const double e = std::max(0.0, alpha[n] * (h - h_end));
            l[n] = p > 0.0 ? std::log(p / r2) : -std::numeric_limits<double>::infinity();
            lf[n] = p > 0.0 ? lnpre[n] + l[n] - e : -std::numeric_limits<double>::infinity();
            f[n] = p > 0.0 ? std::exp(lf[n]) : 0.0;
            q[n] = p > 0.0 ? qq / p : 0.0;
        }
    }

    // The integrals of f and of f times the polarisation fraction over [a, c] by the exponential rule.
    void rule_of(double* a, double* c, int n, double& i, double& p) const {
        const double len = c[0] - a[0];
        double j0;
        double j1;
        exp_moments(fv(a)[n], lnf(a)[n], fv(c)[n], lnf(c)[n], j0, j1);
        i = len * j0;
        p = len * (pol(a)[n] * (j0 - j1) + pol(c)[n] * j1);
    }

    // Whether ln f at the midpoint lies within kSingleLogTol of the mean of its ends', and the polarisation
    // fraction likewise, for frequency n.
    bool smooth(double* a, double* m, double* c, int n) const {
        if (std::fabs(pol(m)[n] - 0.5 * (pol(a)[n] + pol(c)[n])) > kSinglePolTol) return false;
        const double fa = fv(a)[n], fm = fv(m)[n], fc = fv(c)[n];
        const double la = lnf(a)[n], lm = lnf(m)[n], lc = lnf(c)[n];
        constexpr double kNoLog = -std::numeric_limits<double>::infinity();
        if (la > kNoLog && lm > kNoLog && lc > kNoLog) return std::fabs(2.0 * lm - la - lc) <= 2.0 * kSingleLogTol;
        return std::fabs(fm - 0.5 * (fa + fc)) <= kSingleLogTol * std::max(std::max(fa, fc), fm);
    }

    // The sub-piece between the points in slots ia and ic for its first np frequencies; its midpoint
    // takes slot 2 + depth.
    void part(int ia, int ic, int np, int depth) {
        const int im = 2 + depth;
        double* a = point(ia);
        double* c = point(ic);
        at(im, 0.5 * (a[0] + c[0]), np);
        double* m = point(im);
        if (depth < kSingleMaxDepth) {
            bool ok = true;
            for (int n = 0; n < np && ok; ++n) ok = smooth(a, m, c, n);
            if (!ok) {
                part(im, ic, np, depth + 1);
                const int na = concerned(m[1], np);
                if (na > 0) part(ia, im, na, depth + 1);
                return;
            }
        }
        // The rule over both halves, extrapolated with the rule over the whole (its error falls as the
        // square of the length: Richardson's step).
        for (int n = 0; n < np; ++n) {
            double i1, p1, ia_, pa, ic_, pc;
            rule_of(a, c, n, i1, p1);
            rule_of(a, m, n, ia_, pa);
            rule_of(m, c, n, ic_, pc);
            const double i2 = ia_ + ic_;
            const double p2 = pa + pc;
            i_sum[n] += i2 + (i2 - i1) / 3.0;
            p_sum[n] += p2 + (p2 - p1) / 3.0;
        }
    }

    // [sa, sc], on one side of s = 0: cut into sub-pieces of limited change, each integrated, from the end
    // backward (toward the beginning fewer frequencies are concerned). Returns the slot of the point at sa
    // and its frequencies (-1 where there is none).
    std::pair<int, int> run(double sa, double sc) {
        if (!(sc > sa)) return {-1, 0};
        const double ra = std::sqrt(b2 + sa * sa);
        const double rc = std::sqrt(b2 + sc * sc);
        const double hc = behind(b2, sc, rc);
        int np = concerned(hc, nact);
        if (np == 0) return {-1, 0};
        // Bounds of the changes of Theta (dTheta/ds = -b / r^2) and of ln r (ln(1 + x) <= x) over the part,
        // on which r is monotonic; the change of the exponent of each frequency over its own stretch.
        const double r_lo = std::min(ra, rc);
        // (With an isotropic phase function the angle enters only through 1/r^2, whose logarithm departs
        // from linear by at most dTheta^2 / 4 over the part.)
        const double dangle =
            std::sqrt(b2) * (sc - sa) / (r_lo * r_lo) * (ph.iscat == 0 ? kSingleIsotropicAngle : 1.0);
        const double dlnr = std::fabs(rc - ra) / r_lo;
        const double ha = behind(b2, sa, ra);
        double de = 0.0;
        for (int n = 0; n < np; ++n) de = std::max(de, alpha[n] * (std::min(ha, h_cut[n]) - h_end));
        const double npieces = std::max({dangle / kSingleMaxAngle, dlnr / kSingleMaxLnR, de / kSingleMaxTau, 1.0});
        const int pieces = int(std::min(std::ceil(npieces), double(kSingleMaxPieces)));
        // Slots 0 and 1 hold the ends of the present sub-piece, in turn.
        int ic = 0;
        if (!(sc == point_end && at_wall(ic, sc, np))) at(ic, sc, np);
        for (int i = pieces - 1; i >= 0 && np > 0; --i) {
            const int ia = 1 - ic;
            at(ia, i == 0 ? sa : sa + (sc - sa) * double(i) / pieces, np);
            part(ia, ic, np, 0);
            if (i == 0) return {ia, np};
            np = concerned(point(ia)[1], np);
            ic = ia;
        }
        return {-1, 0};
    }
};

// The single-scattered intensity and polarised intensity of the ray through its pieces, into
// buf[0..nf-1] and buf[nf..2nf-1]; `other` the intensity that the ray brings otherwise (less the background
// with subtract_background). The pieces are taken from the observer backward, with the optical depth
// between each and the observer: the light of a piece reaches the observer with exp(-(E(s1) + tau_obs)),
// one exponential, and a piece hidden behind thick matter, or whose light at the observer cannot exceed
// kSingleNegligible of what reaches the observer from the rest of the ray and the pieces in front of it,
// is left out before any of its points is computed.
void single_scattering(const ObsModel& m, const Ray& ray, const std::vector<Segment>& segs, const double* other,
                       bool subtract_background, TraceScratch& scratch) {
    const int nf = m.nf;
    const int nspec = m.phase.nspec;
    const std::size_t nfs = std::size_t(nf);
    // Work space: per frequency the optical depth to the observer; per frequency of a piece alpha, ln pre,
    // h_cut, start, scale, i_sum, p_sum; the points; the tables' places.
    constexpr int kSlots = 3 + kSingleMaxDepth;
    constexpr int kPerFreq = 9;
    std::vector<double>& work = scratch.single_work;
    work.assign(nfs * kPerFreq + std::size_t(kSlots) * (2 + 4 * nfs) + 2 * nfs + std::size_t(nspec) + 1, 0.0);
    double* tau_obs = work.data();
    double* skipped = tau_obs + nfs;  // the bounds of the pieces left out so far
    double* alpha = skipped + nfs;
    double* lnpre = alpha + nfs;
    double* h_cut = lnpre + nfs;
    double* start = h_cut + nfs;
    double* scale = start + nfs;
    double* i_sum = scale + nfs;
    double* p_sum = i_sum + nfs;
    double* slots = p_sum + nfs;
    double* wall_lpr = slots + std::size_t(kSlots) * (2 + 4 * nfs);
    double* wall_pol = wall_lpr + nfs;
    double* frac_t = wall_pol + nfs;
    std::vector<int>& freq_v = scratch.single_freq;
    freq_v.assign(2 * nfs + std::size_t(nspec) + 1, -1);
    int* freq = freq_v.data();
    int* wall_mark = freq + nfs;  // the segment whose beginning left its values at the wall
    int* bracket = wall_mark + nfs;
    double wall_s = std::numeric_limits<double>::quiet_NaN();
    std::vector<const double*>& weight_v = scratch.single_weight;
    weight_v.resize(nfs);
    const double* const* weight = weight_v.data();
    std::vector<double>& buf = scratch.single;
    buf.assign(2 * nfs, 0.0);
    double* is = buf.data();
    double* ps = is + nf;
    // The light that reaches the observer otherwise, against which a piece is negligible.
    std::vector<double>& rest = scratch.single_rest;
    rest.resize(nfs);
    for (int k = 0; k < nf; ++k)
        rest[std::size_t(k)] =
            std::max(0.0, other[k] - (subtract_background ? m.background[std::size_t(k)] : 0.0));
    const double b2 = ray.b * ray.b;
    for (std::size_t iseg = segs.size(); iseg-- > 0;) {
        const Segment& seg = segs[iseg];
        const std::size_t cell = std::size_t(seg.cell);
        const double ri_in = m.grid.ri[cell / std::size_t(m.grid.nth2)];
        const double s0 = seg.s;
        const double s1 = seg.s + seg.ds;
        const double r1 = std::sqrt(b2 + s1 * s1);
        const double h1 = behind(b2, s1, r1);
        const double r_min = std::max(ray.b, ri_in);
        const double dr1 = std::max(0.0, r1 - ri_in);
        int nact = 0;
        // The frequencies in the order in which alpha mostly rises (the grid's may run either way), so
        // that the list by rising alpha grows mostly at its end.
        const bool down = m.alpha[cell * nfs] > m.alpha[cell * nfs + nfs - 1];
        for (int kk = 0; kk < nf; ++kk) {
            const int k = down ? nf - 1 - kk : kk;
            const std::size_t i = cell * nfs + std::size_t(k);
            const double a = m.alpha[i];
            const double to_obs = tau_obs[k];
            tau_obs[k] += a * seg.ds;
            const double lp = m.ln_scat_lum[i];
            if (!(lp > -std::numeric_limits<double>::infinity())) continue;
            const double x = m.tau_star[i] + a * dr1 + to_obs;
            if (x > kSingleSkip) continue;
            // Where the light of the piece's beginning is negligible against its end's.
            double st = s0;
            double hc = std::numeric_limits<double>::infinity();
            if (a > 0.0) {
                hc = h1 + kSingleCut / a;
                st = std::max(st, (b2 - hc * hc) / (2.0 * hc));
            }
            // The most the piece can add at the observer, against the rest of the light there.
            const double sc = std::exp(-x);
            const double bound =
                m.alpha_scat[i] * m.star_lum[std::size_t(k)] * m.phase.pmax[std::size_t(k)] / (r_min * r_min) * sc *
                (s1 - st);
            if (skipped[k] + bound < kSingleNegligible * (rest[std::size_t(k)] + is[k])) {
                skipped[k] += bound;
                continue;
            }
            // Into the list by rising alpha.
            int n = nact++;
            for (; n > 0 && alpha[n - 1] > a; --n) {
                alpha[n] = alpha[n - 1];
                lnpre[n] = lnpre[n - 1];
                h_cut[n] = h_cut[n - 1];
                start[n] = start[n - 1];
                scale[n] = scale[n - 1];
                freq[n] = freq[n - 1];
                weight_v[std::size_t(n)] = weight_v[std::size_t(n - 1)];
            }
            alpha[n] = a;
            lnpre[n] = lp;
            h_cut[n] = hc;
            start[n] = st;
            scale[n] = sc;
            freq[n] = k;
            weight_v[std::size_t(n)] = &m.scat_weight[i * std::size_t(nspec)];
        }
        if (nact == 0) continue;
        std::fill(i_sum, i_sum + nact, 0.0);
        std::fill(p_sum, p_sum + nact, 0.0);
        const double from = *std::min_element(start, start + nact);
        SingleShared piece{m.phase, nspec,  b2,       h1,       nact,     freq,          alpha,    lnpre,
                           h_cut,   weight, i_sum,    p_sum,    slots,    bracket,       frac_t,   wall_s,
                           wall_mark, wall_lpr, wall_pol, int(iseg) + 1, s1};
        std::pair<int, int> last;
        if (from < 0.0 && s1 > 0.0) {
            piece.run(0.0, s1);
            last = piece.run(from, 0.0);
        } else {
            last = piece.run(from, s1);
        }
        // The values at the piece's beginning, for the piece before it along the ray.
        wall_s = std::numeric_limits<double>::quiet_NaN();
        if (from == s0 && last.first >= 0) {
            double* pt = piece.point(last.first);
            wall_s = s0;
            for (int n = 0; n < last.second; ++n) {
                wall_mark[freq[n]] = int(iseg);
                wall_lpr[freq[n]] = piece.lpr(pt)[n];
                wall_pol[freq[n]] = piece.pol(pt)[n];
            }
        }
        for (int n = 0; n < nact; ++n) {
            is[freq[n]] += scale[n] * i_sum[n];
            ps[freq[n]] += scale[n] * p_sum[n];
        }
    }
}

}  // namespace

void trace_ray(const ObsModel& m, const Ray& ray, bool with_star, bool subtract_background, double* intensity,
               TraceScratch& scratch, double* parts, double* pol) {
    const int nf = m.nf;
    const bool inside = ray.b < m.r_out;
    if (parts && m.source == SourceForm::linear && !m.parts)
        throw std::logic_error("trace_ray: the parts of a ray need a model made with them");
    if (parts) std::fill(parts, parts + std::size_t(kRayParts) * std::size_t(nf), 0.0);
    double s_from = -std::numeric_limits<double>::infinity();
    int direct = -1;  // the part of the light the ray starts with, if any
    if (with_star && ray.b < m.r_star) {
        direct = kPartStar;
        s_from = std::sqrt(m.r_star * m.r_star - ray.b * ray.b);
        std::copy(m.star_int.begin(), m.star_int.end(), intensity);
        if (parts) std::copy(m.star_int.begin(), m.star_int.end(), parts + kPartStar * nf);
    } else if (inside) {
        if (m.has_background) direct = kPartBackground;
        std::copy(m.background.begin(), m.background.end(), intensity);
        if (parts) std::copy(m.background.begin(), m.background.end(), parts + kPartBackground * nf);
    } else {
        std::fill(intensity, intensity + nf, 0.0);
        if (pol) std::fill(pol, pol + nf, 0.0);
        return;
    }
    ray_segments(m.grid, ray, s_from, scratch.segs, scratch.roots);
    if (m.source == SourceForm::linear)
        solve_linear(m, ray, scratch.segs, scratch.ends, intensity, parts, direct);
    else
        solve_constant(m, scratch.segs, intensity, parts, direct);
    // The single scattering of the star's light: attenuated as the rest, so added after it.
    if (m.single) {
        single_scattering(m, ray, scratch.segs, intensity, subtract_background, scratch);
        const double* is = scratch.single.data();
        for (int k = 0; k < nf; ++k) intensity[k] += is[k];
        if (parts)
            for (int k = 0; k < nf; ++k) parts[kPartScattered * nf + k] += is[k];
        if (pol) std::copy(is + nf, is + 2 * nf, pol);
    } else if (pol) {
        std::fill(pol, pol + nf, 0.0);
    }
    if (subtract_background) {
        for (int k = 0; k < nf; ++k) intensity[k] -= m.background[std::size_t(k)];
        if (parts)
            for (int k = 0; k < nf; ++k) parts[kPartBackground * nf + k] -= m.background[std::size_t(k)];
    }
}

}  // namespace kivor::observe
