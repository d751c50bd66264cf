// The observation model: extinction and emissivity of every cell at the frequencies of the observation,
// and the formal solution along one ray.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/physics.h"
#include "core/state.h"
#include "observe/observe.h"

namespace kivor::observe {

RayGrid grid_from_state() {
    RayGrid g;
    g.nr = irsi.nr;
    g.nth2 = (irsi.ntheta + 1) / 2;
    g.ri.resize(std::size_t(g.nr + 1));
    for (int k = 1; k <= g.nr + 1; ++k) g.ri[std::size_t(k - 1)] = rsi.ri(k);
    g.thetai.resize(std::size_t(g.nth2 + 1));
    for (int k = 1; k <= g.nth2 + 1; ++k) g.thetai[std::size_t(k - 1)] = rsi.thetai(k);
    // The walls at the pole and the equator are 0 and pi/2 exactly, as in the transport (the mirrored grid
    // gives the equator only to 1e-12).
    g.thetai.front() = 0.0;
    g.thetai.back() = 0.5 * kPi;
    g.costh.resize(g.thetai.size());
    for (std::size_t k = 0; k < g.thetai.size(); ++k) g.costh[k] = std::cos(g.thetai[k]);
    g.costh.front() = 1.0;
    g.costh.back() = 0.0;
    return g;
}

namespace {

// Where a frequency lies in the model's grid: the two grid points (0-based) and the weight of the second,
// in log nu. A frequency within 1e-10 relative of a grid point takes that point alone.
struct Bracket {
    int i0;
    int i1;
    double w;
};

Bracket bracket_of(double nu) {
    const int nfr = ifrequencies.freq_nr;
    const auto& grid = frequencies.nu;
    for (int i = 1; i <= nfr; ++i)
        if (std::fabs(grid(i) - nu) <= 1e-10 * nu) return Bracket{i - 1, i - 1, 0.0};
    for (int i = 1; i < nfr; ++i) {
        const double a = grid(i);
        const double c = grid(i + 1);
        if ((nu - a) * (nu - c) < 0.0) return Bracket{i - 1, i, std::log(nu / a) / std::log(c / a)};
    }
    throw std::invalid_argument("frequency outside the model's frequency grid");
}

// Interpolation in log-log between two positive values, linear in log nu otherwise.
double interp(const Bracket& br, double y0, double y1) {
    if (br.w == 0.0) return y0;
    if (y0 > 0.0 && y1 > 0.0) return std::exp(std::log(y0) + (std::log(y1) - std::log(y0)) * br.w);
    return y0 + (y1 - y0) * br.w;
}

}  // namespace

ObsModel make_obs_model(const ModelResults& res, const std::vector<double>& nu_obs, SourceForm form) {
    ObsModel m;
    m.grid = grid_from_state();
    const RayGrid& g = m.grid;
    const int nf = int(nu_obs.size());
    const int ncell = g.ncell();
    const int nspec = idust.dust_nr_species;
    const int nfr = ifrequencies.freq_nr;
    m.nf = nf;
    m.nu = nu_obs;
    m.r_star = radbound.R_star;
    m.r_out = g.ri.back();
    m.alpha.assign(std::size_t(ncell) * std::size_t(nf), 0.0);
    m.emis.assign(std::size_t(ncell) * std::size_t(nf), 0.0);
    m.jscat.assign(std::size_t(ncell) * std::size_t(nf), 0.0);
    m.star_int.resize(std::size_t(nf));
    m.background.resize(std::size_t(nf));

    std::vector<Bracket> br;
    for (double nu : nu_obs) br.push_back(bracket_of(nu));

    for (int k = 0; k < nf; ++k) {
        const Bracket& b = br[std::size_t(k)];
        m.star_int[std::size_t(k)] = interp(b, radbound.S_star(b.i0 + 1), radbound.S_star(b.i1 + 1));
        m.background[std::size_t(k)] = interp(b, radbound.J_ext(b.i0 + 1), radbound.J_ext(b.i1 + 1));
    }
    for (int inu = 1; inu <= nfr; ++inu)
        if (radbound.J_ext(inu) != 0.0) m.has_background = true;

    for (int ir = 1; ir <= g.nr; ++ir) {
        for (int it = 1; it <= g.nth2; ++it) {
            const int cell = cell_index(g, it, ir);
            for (int k = 0; k < nf; ++k) {
                const Bracket& b = br[std::size_t(k)];
                const double nu = nu_obs[std::size_t(k)];
                // Grid values at both bracket points: absorption and scattering coefficients.
                double aa[2] = {0.0, 0.0};
                double as[2] = {0.0, 0.0};
                double thermal = 0.0;
                int pop = 0;
                for (int ispec = 1; ispec <= nspec; ++ispec) {
                    const double rho = dustdenstemp.dustdens(1, ispec, it, ir);
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize, ++pop) {
                        const double ka = interp(b, dustopac.dust_kappa_abs(b.i0 + 1, 1, isize, ispec),
                                                 dustopac.dust_kappa_abs(b.i1 + 1, 1, isize, ispec));
                        for (int e = 0; e < 2; ++e) {
                            const int inu = (e == 0 ? b.i0 : b.i1) + 1;
                            aa[e] += rho * dustopac.dust_kappa_abs(inu, 1, isize, ispec);
                            as[e] += rho * dustopac.dust_kappa_scat(inu, 1, isize, ispec);
                        }
                        const double t = res.tdust[std::size_t(pop) * std::size_t(ncell) + std::size_t(cell)];
                        thermal += rho * ka * bplanck3(t, nu);
                    }
                }
                const double alpha_a = interp(b, aa[0], aa[1]);
                const double alpha_s = interp(b, as[0], as[1]);
                // The scattering emissivity alpha_s J_nu: J_nu interpolated, since alpha_s varies on its own.
                const double* js = &res.jscat[std::size_t(cell) * std::size_t(nfr)];
                double jscat = js[b.i0];
                if (b.w != 0.0) {
                    const double j0 = (as[0] > 0.0) ? js[b.i0] / as[0] : 0.0;
                    const double j1 = (as[1] > 0.0) ? js[b.i1] / as[1] : 0.0;
                    jscat = alpha_s * interp(b, j0, j1);
                }
                m.alpha[std::size_t(cell) * std::size_t(nf) + std::size_t(k)] = alpha_a + alpha_s;
                m.emis[std::size_t(cell) * std::size_t(nf) + std::size_t(k)] = thermal + jscat;
                m.jscat[std::size_t(cell) * std::size_t(nf) + std::size_t(k)] = jscat;
            }
        }
    }
    if (form == SourceForm::linear) {
        // The heating of every cell: its thermal emission over the whole frequency grid per gram of dust,
        // which is the energy its dust absorbs per gram.
        m.heating.assign(std::size_t(ncell), 0.0);
        m.heating_alpha.assign(std::size_t(ncell), 0.0);
        for (int ir = 1; ir <= g.nr; ++ir) {
            for (int it = 1; it <= g.nth2; ++it) {
                const int cell = cell_index(g, it, ir);
                double emitted = 0.0;  // sum rho int kappa_abs B dnu
                double extinct = 0.0;  // sum rho int kappa_ext B dnu
                double planck = 0.0;   // sum rho int B dnu
                double mass = 0.0;
                int pop = 0;
                for (int ispec = 1; ispec <= nspec; ++ispec) {
                    const double rho = dustdenstemp.dustdens(1, ispec, it, ir);
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize, ++pop) {
                        const double t = res.tdust[std::size_t(pop) * std::size_t(ncell) + std::size_t(cell)];
                        double e = 0.0;
                        double x = 0.0;
                        double p = 0.0;
                        for (int inu = 1; inu <= nfr; ++inu) {
                            const double wb = dustopac.dust_freq_wgt(inu) * bplanck3(t, frequencies.nu(inu));
                            const double ka = dustopac.dust_kappa_abs(inu, 1, isize, ispec);
                            e += wb * ka;
                            x += wb * (ka + dustopac.dust_kappa_scat(inu, 1, isize, ispec));
                            p += wb;
                        }
                        emitted += rho * e;
                        extinct += rho * x;
                        planck += rho * p;
                        mass += rho;
                    }
                }
                m.heating[std::size_t(cell)] = mass > 0.0 ? emitted / mass : 0.0;
                m.heating_alpha[std::size_t(cell)] = planck > 0.0 ? extinct * mass / planck : 0.0;
            }
        }
        add_source_slopes(m);
    }
    return m;
}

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

// The constant source of one value per cell along the pieces.
void solve_constant(const ObsModel& m, const std::vector<Segment>& segs, double* intensity) {
    const int nf = m.nf;
    for (const Segment& seg : segs) {
        const double* a = &m.alpha[std::size_t(seg.cell) * std::size_t(nf)];
        const double* j = &m.emis[std::size_t(seg.cell) * std::size_t(nf)];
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

// The linear source. Every piece is cut where the ray passes its closest approach to the centre (s = 0,
// where r turns), where cos theta turns (s = dz b^2 / z0, from d/ds [(z0 + s dz) / r] = 0) and at the
// equator (z = 0, where |cos theta| turns), so that 1/r and |mu| change monotonically along each part. A
// part is halved (up to kMaxHalvings times) while 1/r or |mu| at its midpoint depart from the mean of
// their values at its ends by more than the cell's bends (a ray that grazes a shell bends in 1/r).
constexpr int kMaxHalvings = 8;

void solve_linear(const ObsModel& m, const Ray& ray, const std::vector<Segment>& segs, std::vector<RayPoint>& seg_ends,
                  double* intensity) {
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
            add_part(cf, fr, nf, p, e, intensity);
            p = e;
            --nend;
        }
    };

    RayPoint p = point(segs[0].s);
    for (std::size_t iseg = 0; iseg < nseg; ++iseg) {
        const Segment& seg = segs[iseg];
        const SourceCoef* cf = &m.coef[std::size_t(seg.cell) * std::size_t(nf)];
        const CellFrame& fr = m.frame[std::size_t(seg.cell)];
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
                add_part(cf, fr, nf, p, q, intensity);
            p = q;
            if (!at_cut) break;
        }
    }
}

}  // namespace

void trace_ray(const ObsModel& m, const Ray& ray, bool with_star, bool subtract_background, double* intensity,
               TraceScratch& scratch) {
    const int nf = m.nf;
    const bool inside = ray.b < m.r_out;
    double s_from = -std::numeric_limits<double>::infinity();
    if (with_star && ray.b < m.r_star) {
        s_from = std::sqrt(m.r_star * m.r_star - ray.b * ray.b);
        std::copy(m.star_int.begin(), m.star_int.end(), intensity);
    } else if (inside) {
        std::copy(m.background.begin(), m.background.end(), intensity);
    } else {
        std::fill(intensity, intensity + nf, 0.0);
        return;
    }
    ray_segments(m.grid, ray, s_from, scratch.segs, scratch.roots);
    if (m.source == SourceForm::linear)
        solve_linear(m, ray, scratch.segs, scratch.ends, intensity);
    else
        solve_constant(m, scratch.segs, intensity);
    if (subtract_background)
        for (int k = 0; k < nf; ++k) intensity[k] -= m.background[std::size_t(k)];
}

}  // namespace kivor::observe
