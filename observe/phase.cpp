// The single scattering of the star's direct light as the ray tracer needs it: the phase functions of the
// dust species at the observed frequencies (see ScatteringPhase in observe.h), each species' share of the
// scattering coefficient in every cell, the radial optical depth from the star to every cell, and the
// star's luminosity per steradian.
//
// The star is taken as a point for this term: its light reaches a point at distance r from the centre
// radially, with the flux F*(r) = pi S_star R_star^2 / r^2 exp(-tau_r), where tau_r is the extinction
// optical depth along the radius from the grid's inner wall (the hole r < ri(1) is empty) in the point's
// theta row: sum over ir' < ir of alpha(it, ir') (ri(ir'+1) - ri(ir')) plus alpha(it, ir) (r - ri(ir)).
// A finite star lights a point close to it from a cone of directions, and part of its disk is hidden from
// points near the equator; the point-star flux differs from that where r is within a few stellar radii.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "core/state.h"
#include "dust/dust.h"
#include "observe/observe.h"

namespace kivor::observe {

void phase_of(const ScatteringPhase& ph, int species, int k, double mu, double& p, double& q) {
    constexpr double kInv4Pi = 1.0 / (4.0 * kPi);
    if (ph.iscat == 1) {
        const double g = ph.g[std::size_t(species) * std::size_t(ph.nf) + std::size_t(k)];
        const double d = 1.0 + g * g - 2.0 * g * mu;
        p = (1.0 - g * g) * kInv4Pi / (d * std::sqrt(d));
        q = p * kHgPolarisationMax * (1.0 - mu * mu) / (1.0 + mu * mu);
        return;
    }
    if (ph.iscat == 2) {
        const std::vector<double>& grid = ph.mu[std::size_t(species)];
        const std::size_t nang = grid.size();
        if (nang >= 2) {
            // The grid angle j below the scattering angle: grid[j] >= mu >= grid[j + 1] (cosines fall).
            std::size_t j =
                std::size_t(std::upper_bound(grid.begin(), grid.end(), mu, std::greater<double>()) - grid.begin());
            j = std::min(std::max(j, std::size_t(1)), nang - 1) - 1;
            const double t = (grid[j] - mu) / (grid[j] - grid[j + 1]);
            const double* p11 = &ph.p11[std::size_t(species)][std::size_t(k) * nang];
            const double* q12 = &ph.q12[std::size_t(species)][std::size_t(k) * nang];
            p = p11[j] + (p11[j + 1] - p11[j]) * t;
            q = q12[j] + (q12[j + 1] - q12[j]) * t;
            return;
        }
    }
    p = kInv4Pi;
    q = 0.0;
}

namespace {

// The phase functions of every species at the observed frequencies nu (see ScatteringPhase).
ScatteringPhase make_phase(int iscat, const std::vector<double>& nu) {
    ScatteringPhase ph;
    ph.iscat = iscat;
    ph.nspec = idust.dust_nr_species;
    ph.nf = int(nu.size());
    const std::size_t nf = nu.size();
    if (iscat == 1) {
        ph.g.assign(std::size_t(ph.nspec) * nf, 0.0);
        for (int ispec = 1; ispec <= ph.nspec; ++ispec) {
            if (dustphase.phase_form(ispec) == 0) continue;  // never scatters: isotropic
            for (std::size_t k = 0; k < nf; ++k) {
                const FrequencyBracket b = frequency_bracket(nu[k]);
                const double g0 = dustphase.phase_g(b.i0 + 1, ispec);
                const double g1 = dustphase.phase_g(b.i1 + 1, ispec);
                ph.g[std::size_t(ispec - 1) * nf + k] = g0 + (g1 - g0) * b.w;
            }
        }
    } else if (iscat == 2) {
        ph.mu.resize(std::size_t(ph.nspec));
        ph.p11.resize(std::size_t(ph.nspec));
        ph.q12.resize(std::size_t(ph.nspec));
        for (int ispec = 1; ispec <= ph.nspec; ++ispec) {
            if (dustphase.phase_form(ispec) != 2) continue;  // never scatters: isotropic
            const int nang = dustphase.phase_nang(ispec);
            std::vector<double>& grid = ph.mu[std::size_t(ispec - 1)];
            for (int j = 1; j <= nang; ++j) grid.push_back(dustphase.phase_mu(j, ispec));
            // Z11 and -Z12 of a model frequency, normalised by 2 pi int Z11 dmu (exact for Z11 linear in mu);
            // isotropic where the species does not scatter there.
            std::vector<double> total(std::size_t(ifrequencies.freq_nr) + 1, 0.0);
            for (int inu = 1; inu <= ifrequencies.freq_nr; ++inu)
                total[std::size_t(inu)] = phase_table_integrals(ispec, inu);
            auto normalised = [&](int inu, int j, double& p, double& q) {
                const double tot = total[std::size_t(inu)];
                if (!(tot > 0.0)) {
                    p = 1.0 / (4.0 * kPi);
                    q = 0.0;
                    return;
                }
                p = dustphase.phase_z(1, j, inu, ispec) / (2.0 * kPi * tot);
                q = -dustphase.phase_z(2, j, inu, ispec) / (2.0 * kPi * tot);
            };
            std::vector<double>& p11 = ph.p11[std::size_t(ispec - 1)];
            std::vector<double>& q12 = ph.q12[std::size_t(ispec - 1)];
            p11.assign(nf * std::size_t(nang), 0.0);
            q12.assign(nf * std::size_t(nang), 0.0);
            for (std::size_t k = 0; k < nf; ++k) {
                const FrequencyBracket b = frequency_bracket(nu[k]);
                for (int j = 1; j <= nang; ++j) {
                    double p0 = 0.0, q0 = 0.0, p1 = 0.0, q1 = 0.0;
                    normalised(b.i0 + 1, j, p0, q0);
                    normalised(b.i1 + 1, j, p1, q1);
                    p11[k * std::size_t(nang) + std::size_t(j - 1)] = p0 + (p1 - p0) * b.w;
                    q12[k * std::size_t(nang) + std::size_t(j - 1)] = q0 + (q1 - q0) * b.w;
                }
            }
        }
    }
    // The largest p of any species at each frequency: Henyey-Greenstein's in the direction of g,
    // (1 + |g|) / (4 pi (1 - |g|)^2), a table's largest value (it is linear between its angles).
    ph.pmax.assign(nf, 1.0 / (4.0 * kPi));
    for (std::size_t k = 0; k < nf; ++k)
        for (int s = 0; s < ph.nspec; ++s) {
            double p = 1.0 / (4.0 * kPi);
            if (iscat == 1) {
                const double g = std::fabs(ph.g[std::size_t(s) * nf + k]);
                p = (1.0 + g) / (4.0 * kPi * (1.0 - g) * (1.0 - g));
            } else if (iscat == 2 && ph.mu[std::size_t(s)].size() >= 2) {
                const std::size_t nang = ph.mu[std::size_t(s)].size();
                const double* row = &ph.p11[std::size_t(s)][k * nang];
                p = *std::max_element(row, row + nang);
            }
            ph.pmax[k] = std::max(ph.pmax[k], p);
        }
    return ph;
}

}  // namespace

void add_single_scattering(ObsModel& m, int iscat) {
    if (iscat < 0 || iscat > 2) throw std::invalid_argument("add_single_scattering: iscat is 0, 1 or 2");
    const RayGrid& g = m.grid;
    const int nf = m.nf;
    const int nspec = idust.dust_nr_species;
    const std::size_t ncell = std::size_t(g.ncell());
    m.phase = make_phase(iscat, m.nu);

    // Each species' share of the scattering coefficient, rho_s kappa_scat,s over their sum, with
    // kappa_scat,s interpolated as make_obs_model interpolates the opacities.
    std::vector<FrequencyBracket> br;
    for (double nu : m.nu) br.push_back(frequency_bracket(nu));
    m.scat_weight.assign(ncell * std::size_t(nf) * std::size_t(nspec), 0.0);
    for (int ir = 1; ir <= g.nr; ++ir)
        for (int it = 1; it <= g.nth2; ++it) {
            const std::size_t cell = std::size_t(cell_index(g, it, ir));
            for (int k = 0; k < nf; ++k) {
                const FrequencyBracket& b = br[std::size_t(k)];
                double* w = &m.scat_weight[(cell * std::size_t(nf) + std::size_t(k)) * std::size_t(nspec)];
                double sum = 0.0;
                for (int ispec = 1; ispec <= nspec; ++ispec) {
                    const double rho = dustdenstemp.dustdens(1, ispec, it, ir);
                    double ks = 0.0;
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
                        ks += interpolate_log(b, dustopac.dust_kappa_scat(b.i0 + 1, 1, isize, ispec),
                                              dustopac.dust_kappa_scat(b.i1 + 1, 1, isize, ispec));
                    w[ispec - 1] = rho * ks;
                    sum += w[ispec - 1];
                }
                for (int s = 0; s < nspec; ++s) w[s] = sum > 0.0 ? w[s] / sum : 0.0;
            }
        }

    // The radial optical depth from the star to the inner wall of every cell, outward along its row.
    m.tau_star.assign(ncell * std::size_t(nf), 0.0);
    for (int it = 1; it <= g.nth2; ++it)
        for (int ir = 2; ir <= g.nr; ++ir) {
            const std::size_t in = std::size_t(cell_index(g, it, ir - 1)) * std::size_t(nf);
            const std::size_t here = std::size_t(cell_index(g, it, ir)) * std::size_t(nf);
            const double dr = g.ri[std::size_t(ir - 1)] - g.ri[std::size_t(ir - 2)];
            for (int k = 0; k < nf; ++k)
                m.tau_star[here + std::size_t(k)] = m.tau_star[in + std::size_t(k)] + m.alpha[in + std::size_t(k)] * dr;
        }
    m.star_lum.resize(std::size_t(nf));
    for (int k = 0; k < nf; ++k) m.star_lum[std::size_t(k)] = kPi * m.star_int[std::size_t(k)] * m.r_star * m.r_star;
    // Its logarithm with alpha_s in every cell: the integrand of the single scattering is taken from it.
    m.ln_scat_lum.assign(ncell * std::size_t(nf), -std::numeric_limits<double>::infinity());
    for (std::size_t c = 0; c < ncell; ++c)
        for (int k = 0; k < nf; ++k) {
            const double pre = m.alpha_scat[c * std::size_t(nf) + std::size_t(k)] * m.star_lum[std::size_t(k)];
            if (pre > 0.0) m.ln_scat_lum[c * std::size_t(nf) + std::size_t(k)] = std::log(pre);
        }
    m.single = true;
}

}  // namespace kivor::observe
