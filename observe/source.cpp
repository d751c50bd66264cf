// The source function inside a cell, linear in 1/r and |mu| = |cos theta|, from the values of the cell
// and of its neighbours.
//
// kivor's temperatures and scattering source are one value per cell. In an optically thick cell the
// radiation that kivor's packages deposit, and that its dust re-emits on the spot, is absorbed mostly in
// the layer facing the radiation; the light that leaves the cell comes from its outer layer, an optical
// depth of about one deep. Spread evenly over the cell, its emission leaves it as if the whole cell shone
// with its mean, too bright (8 % too much flux from a shell of radial optical depth 7 in 20 cells, 3.8
// times at 70). Here, in cell (it, ir), at every frequency, with x = 1/r,
//
//   S = S_th (1 + a_x (x - xbar) + a_mu (|mu| - mubar)) + S_sc + g_x (x - xbar) + g_mu (|mu| - mubar),
//
// - S_th = rho kappa_abs B_nu(T) / alpha, the cell's thermal source function, spread like the energy that
//   the dust absorbs: the heating H (thermal emission per gram of dust over all frequencies, equal to the
//   energy it absorbs) taken linear in the cell, H_c (1 + a_x (x - xbar) + a_mu (|mu| - mubar)), with the
//   cell's spectrum at every point, as kivor re-emits an absorbed package where it was absorbed with the
//   spectrum of the cell's temperature;
// - S_sc = alpha_s J_nu / alpha, the scattering source, linear in the cell at every frequency on its own
//   (the mean intensity that it scatters falls into a thick cell from its lit side at a rate of its own
//   at every frequency);
// - xbar = (3/2) (r2^2 - r1^2) / (r2^3 - r1^3) is the mean of 1/r over the cell's volume and mubar =
//   (mu1 + mu2) / 2 that of |mu|; the volume element r^2 dr dmu dphi separates in r and mu, so the mean
//   of S over the cell is the cell's S_th + S_sc whatever the slopes: every cell emits what kivor's cell
//   emits, and an optically thin model gives the same flux as with a constant source.
// 1/r rather than r: where radiation diffuses through a spherical shell of constant extinction, J
// (and with it the heating) is linear in 1/r.
//
// The slopes of a value v (H, or S_sc at one frequency), in x and in mu along the rows:
// - between two neighbours, the centred difference (v_next - v_prev) / (xbar_next - xbar_prev), limited
//   so that v on each wall stays between the cell's value and the neighbour's across that wall, and zero
//   where the cell's value is a maximum or minimum of the three: the profile makes no new extrema, and the
//   noise of the Monte Carlo values, which shows as such extrema, leaves those cells constant;
// - at a free surface outside (the grid's outer wall, or a neighbour without a value) where v falls
//   toward it, the profile of a grey atmosphere below the surface of a spherical shell, v proportional
//   to (1/r - 1/R) + beta / (alpha R^2) below the outer wall R, which is tau + beta in the optical depth
//   tau = alpha R^2 (1/r - 1/R) below it, with alpha the extinction (the Planck mean at the dust's
//   temperatures for the heating) and beta from surface_depth: a thick outermost cell shows its cool
//   surface, a thin one stays nearly constant. (The difference with the neighbour inside, continued to
//   the wall, gave 1.024 of the luminosity for the shell of optical depth 70, this profile 1.005.)
// - with a neighbour on one side only otherwise (the grid's inner wall, the pole), the one-sided
//   difference with it, continued to the last wall: the hotter inner rim of a disk;
// - at the equator the neighbour beyond is the row's own mirror image, v is even in mu, and the row
//   has no slope in mu;
// - a neighbour whose value is zero (no dust, or no package absorbed there) counts as no neighbour.
// Finally both slopes shrink together where v would become negative in a corner of the cell.
#include <algorithm>
#include <cmath>
#include <limits>

#include "observe/observe.h"

namespace kivor::observe {

namespace {

constexpr double kBendTolerance = 0.01;

// beta(tau_c) of the profile v proportional to tau + beta in a cell of optical depth tau_c below a free
// surface (tau the optical depth below it): the linear profile with the cell's mean whose emergent flux,
// 2 pi int v E2(tau) dtau over the cell, is that of the exact grey atmosphere, v proportional to
// tau + q(tau) with Hopf's function q (0.5774 at the surface, 0.7104 deep inside). A thick cell takes
// Eddington's 2/3 (its value for tau_c >> 1); a thin one a smaller value, as q is smaller near the
// surface (the Eddington profile there overestimates the flux of the shell of optical depth 7 in 20 cells
// by 1 %, this one by 0.3 %). Tabulated at tau_c = 10^(-2 + k/2), k = 0..10, by
// validation/surface-depth; interpolated in log tau_c, constant beyond the table.
double surface_depth(double tau_c) {
    static constexpr double kBeta[11] = {0.2825, 0.3327, 0.3980, 0.4788, 0.5643, 0.6280,
                                         0.6548, 0.6629, 0.6655, 0.6663, 0.6665};
    if (!(tau_c > 1e-2)) return kBeta[0];
    const double u = 2.0 * (std::log10(tau_c) + 2.0);
    if (u >= 10.0) return kBeta[10];
    const int k = int(u);
    return kBeta[k] + (kBeta[k + 1] - kBeta[k]) * (u - k);
}

// The slope of a cell with value c at xbar between walls x_lo < xbar < x_hi, from the neighbour below
// (value lo at xlo_bar) and above (value hi at xhi_bar); has_lo, has_hi: whether the neighbour exists.
double limited_slope(double c, double xbar, double x_lo, double x_hi, bool has_lo, double lo, double xlo_bar,
                     bool has_hi, double hi, double xhi_bar) {
    if (has_lo && has_hi) {
        const double d_lo = c - lo;
        const double d_hi = hi - c;
        if (d_lo * d_hi <= 0.0) return 0.0;  // c is an extremum (or equals a neighbour)
        const double g = (hi - lo) / (xhi_bar - xlo_bar);
        // v on the lower wall, c - g (xbar - x_lo), within [lo, c]; on the upper wall within [c, hi].
        const double gmax = std::min(std::fabs(d_lo) / (xbar - x_lo), std::fabs(d_hi) / (x_hi - xbar));
        return std::copysign(std::min(std::fabs(g), gmax), g);
    }
    if (has_lo) return (c - lo) / (xbar - xlo_bar);
    if (has_hi) return (hi - c) / (xhi_bar - xbar);
    return 0.0;
}

// The slopes in r and mu of a value v of every cell, v(cell), as above, into gr[cell * stride] and
// gm[cell * stride]; ext(cell) is the extinction [1/cm] that the value sees at a free surface.
template <class Value, class Extinction>
void slopes_of(const ObsModel& m, Value v, Extinction ext, double* gr, double* gm, std::size_t stride) {
    const RayGrid& g = m.grid;
    for (int ir = 1; ir <= g.nr; ++ir) {
        for (int it = 1; it <= g.nth2; ++it) {
            const int cell = cell_index(g, it, ir);
            const double c = v(cell);
            double sr = 0.0;
            double sm = 0.0;
            if (c > 0.0) {
                // In x = 1/r the outer wall is the lower one.
                const double xb = m.frame[std::size_t(cell)].rinv_bar;
                const double mb = m.frame[std::size_t(cell)].mubar;
                const double x_lo = 1.0 / g.ri[std::size_t(ir)];
                const double x_hi = 1.0 / g.ri[std::size_t(ir - 1)];
                const double mu_lo = g.costh[std::size_t(it)];
                const double mu_hi = g.costh[std::size_t(it - 1)];
                const int in = ir > 1 ? cell_index(g, it, ir - 1) : -1;       // toward the centre
                const int out = ir < g.nr ? cell_index(g, it, ir + 1) : -1;   // outward
                const int eq = it < g.nth2 ? cell_index(g, it + 1, ir) : -1;  // toward the equator (smaller mu)
                const int pole = it > 1 ? cell_index(g, it - 1, ir) : -1;     // toward the pole (larger mu)
                auto val = [&](int n) { return n >= 0 ? v(n) : 0.0; };
                auto rb_of = [&](int n) { return n >= 0 ? m.frame[std::size_t(n)].rinv_bar : 0.0; };
                auto mb_of = [&](int n) { return n >= 0 ? m.frame[std::size_t(n)].mubar : 0.0; };
                const bool has_in = val(in) > 0.0;
                const bool has_out = val(out) > 0.0;
                if (!has_out && has_in && val(in) > c) {
                    // A free surface outside, the value falling toward it: v proportional to
                    // (1/r - 1/R) + beta / (alpha R^2) below the outer wall R.
                    const double a = ext(cell);
                    const double beta = surface_depth(a * (1.0 / x_lo - 1.0 / x_hi));
                    sr = c / ((xb - x_lo) + x_lo * x_lo * beta / a);
                } else {
                    sr = limited_slope(c, xb, x_lo, x_hi, has_out, val(out), rb_of(out), has_in, val(in), rb_of(in));
                }
                // The row at the equator: its mirror image is the neighbour beyond, with the same value, and
                // v is even in mu.
                if (it < g.nth2)
                    sm = limited_slope(c, mb, mu_lo, mu_hi, val(eq) > 0.0, val(eq), mb_of(eq), val(pole) > 0.0,
                                       val(pole), mb_of(pole));
                // The lowest corner of the cell: c minus both slopes times the half-widths on their falling
                // sides; where it would be negative both slopes shrink until it is zero.
                const double drop = std::fabs(sr) * (sr > 0.0 ? xb - x_lo : x_hi - xb) +
                                    std::fabs(sm) * (sm > 0.0 ? mb - mu_lo : mu_hi - mb);
                if (drop > c) {
                    sr *= c / drop;
                    sm *= c / drop;
                }
            }
            gr[std::size_t(cell) * stride] = sr;
            gm[std::size_t(cell) * stride] = sm;
        }
    }
}

}  // namespace

void add_source_slopes(ObsModel& m) {
    const RayGrid& g = m.grid;
    const int nf = m.nf;
    const std::size_t ncell = std::size_t(g.ncell());
    const std::size_t n = ncell * std::size_t(nf);
    m.frame.assign(ncell, CellFrame{});
    for (int ir = 1; ir <= g.nr; ++ir) {
        const double r1 = g.ri[std::size_t(ir - 1)];
        const double r2 = g.ri[std::size_t(ir)];
        // The mean of 1/r, (3/2)(r2^2 - r1^2)/(r2^3 - r1^3), without the cancellation of thin shells.
        const double xb = 1.5 * (r1 + r2) / (r1 * r1 + r1 * r2 + r2 * r2);
        // Row it (1-based) lies between mu = costh[it] (toward the equator) and costh[it - 1].
        for (int it = 1; it <= g.nth2; ++it) {
            CellFrame& f = m.frame[std::size_t(cell_index(g, it, ir))];
            f.rinv_bar = xb;
            f.mubar = 0.5 * (g.costh[std::size_t(it - 1)] + g.costh[std::size_t(it)]);
        }
    }
    // The thermal and scattering parts of S, and the relative slopes of the heating.
    std::vector<double> s_th(n, 0.0);
    std::vector<double> s_sc(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(m.alpha[i] > 0.0)) continue;
        s_sc[i] = m.jscat[i] / m.alpha[i];
        s_th[i] = (m.emis[i] - m.jscat[i]) / m.alpha[i];
    }
    std::vector<double> shape_x(ncell, 0.0);
    std::vector<double> shape_mu(ncell, 0.0);
    slopes_of(
        m, [&](int c) { return m.heating[std::size_t(c)]; }, [&](int c) { return m.heating_alpha[std::size_t(c)]; },
        shape_x.data(), shape_mu.data(), 1);
    for (std::size_t c = 0; c < ncell; ++c) {
        if (m.heating[c] > 0.0) {
            shape_x[c] /= m.heating[c];
            shape_mu[c] /= m.heating[c];
        }
    }
    // The slopes of the scattering part at every frequency, then of the whole S: since the heating's
    // profile is linear too, S_th (1 + a_x dx + a_mu dmu) + S_sc + g_x dx + g_mu dmu is
    // S + (S_th a_x + g_x) dx + (S_th a_mu + g_mu) dmu.
    std::vector<double> g_x(n, 0.0);
    std::vector<double> g_mu(n, 0.0);
    for (int k = 0; k < nf; ++k)
        slopes_of(
            m, [&](int c) { return s_sc[std::size_t(c) * std::size_t(nf) + std::size_t(k)]; },
            [&](int c) { return m.alpha[std::size_t(c) * std::size_t(nf) + std::size_t(k)]; }, g_x.data() + k,
            g_mu.data() + k, std::size_t(nf));
    m.coef.assign(n, SourceCoef{});
    if (m.parts) m.coef_scat.assign(n, SourceCoef{});
    for (std::size_t c = 0; c < ncell; ++c) {
        // The bends that a part of a ray may have: from the largest relative slopes over the frequencies.
        double rel_x = 0.0;
        double rel_mu = 0.0;
        for (int k = 0; k < nf; ++k) {
            const std::size_t i = c * std::size_t(nf) + std::size_t(k);
            SourceCoef& e = m.coef[i];
            e.alpha = m.alpha[i];
            e.src = s_th[i] + s_sc[i];
            e.grad_rinv = s_th[i] * shape_x[c] + g_x[i];
            e.grad_mu = s_th[i] * shape_mu[c] + g_mu[i];
            if (m.parts) m.coef_scat[i] = SourceCoef{e.alpha, s_sc[i], g_x[i], g_mu[i]};
            if (!(e.src > 0.0)) continue;
            rel_x = std::max(rel_x, std::fabs(e.grad_rinv) / e.src);
            rel_mu = std::max(rel_mu, std::fabs(e.grad_mu) / e.src);
        }
        m.frame[c].bend_rinv = rel_x > 0.0 ? kBendTolerance / rel_x : std::numeric_limits<double>::infinity();
        m.frame[c].bend_mu = rel_mu > 0.0 ? kBendTolerance / rel_mu : std::numeric_limits<double>::infinity();
    }
    m.source = SourceForm::linear;
}

}  // namespace kivor::observe
