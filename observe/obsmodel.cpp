// The observation model: extinction and emissivity of every cell at the frequencies of the observation.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/physics.h"
#include "core/state.h"
#include "observe/observe.h"

namespace kivor::observe {

// Copies the wall positions from the model's 1-based arrays into 0-based vectors and keeps just
// the upper half in theta, the lower half being its mirror image. With ntheta = 60 the integer
// division gives nth2 = 30, and 31 theta walls are read, since n cells have n + 1 walls.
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
    // The cosine of the rounded pi/2 is about 6e-17 and not 0, so the end values are set by hand
    // to keep the equator wall exactly on the plane.
    g.costh.front() = 1.0;
    g.costh.back() = 0.0;
    return g;
}

// Returns 0-based indices i0 and i1 and a weight w between them, linear in log frequency. A grid
// of 1e12 and 1e14 Hz asked for 1e13 Hz gives w = ln 10 / ln 100 = 0.5. A match to a relative
// 1e-10 is looked for first and gives i0 = i1 and w = 0, so a request at either end of the grid
// passes despite rounding. Anything further outside throws.
FrequencyBracket frequency_bracket(double nu) {
    const int nfr = ifrequencies.freq_nr;
    const auto& grid = frequencies.nu;
    for (int i = 1; i <= nfr; ++i)
        if (std::fabs(grid(i) - nu) <= 1e-10 * nu) return FrequencyBracket{i - 1, i - 1, 0.0};
    for (int i = 1; i < nfr; ++i) {
        const double a = grid(i);
        const double c = grid(i + 1);
        // The product is negative when nu lies strictly between the two neighbours, whichever is
        // larger, so the grid may run upwards or downwards in frequency.
        if ((nu - a) * (nu - c) < 0.0) return FrequencyBracket{i - 1, i, std::log(nu / a) / std::log(c / a)};
    }
    throw std::invalid_argument("frequency outside the model's frequency grid");
}

double interpolate_log(const FrequencyBracket& br, double y0, double y1) {
    if (br.w == 0.0) return y0;
    if (y0 > 0.0 && y1 > 0.0) return std::exp(std::log(y0) + (std::log(y1) - std::log(y0)) * br.w);
    return y0 + (y1 - y0) * br.w;
}

namespace {

using Bracket = FrequencyBracket;
double interp(const Bracket& br, double y0, double y1) { return interpolate_log(br, y0, y1); }
Bracket bracket_of(double nu) { return frequency_bracket(nu); }

// Every value of the observation model is a finite number, or the model is refused naming the first cell
// where it is not with that cell's temperatures and densities: a temperature far beyond any dust's (the
// Planck function overflows) or an opacity or a density that overflows in a product would otherwise
// become a NaN flux.
void check_finite_model(const ObsModel& m, const ModelResults& res) {
    const RayGrid& g = m.grid;
    const int nf = m.nf;
    for (int k = 0; k < nf; ++k)
        if (!std::isfinite(m.star_int[std::size_t(k)]) || !std::isfinite(m.background[std::size_t(k)]))
            throw std::runtime_error("the stellar or external intensity at " + std::to_string(m.nu[std::size_t(k)]) +
                                     " Hz is not a finite number (starspectrum.inp, external_meanint.inp)");
    const int ncell = g.ncell();
    for (int ir = 1; ir <= g.nr; ++ir)
        for (int it = 1; it <= g.nth2; ++it) {
            const int cell = cell_index(g, it, ir);
            // The heating arrays stay empty unless the source form is linear, and an empty array
            // counts as passed.
            bool ok = m.heating.empty() || (std::isfinite(m.heating[std::size_t(cell)]) &&
                                            std::isfinite(m.heating_alpha[std::size_t(cell)]));
            for (int k = 0; k < nf && ok; ++k) {
                const std::size_t i = std::size_t(cell) * std::size_t(nf) + std::size_t(k);
                // alpha_scat and jscat need no test of their own: they are summands of alpha and
                // emis, and a sum with an infinity or a NaN in it is never finite.
                ok = std::isfinite(m.alpha[i]) && std::isfinite(m.emis[i]);
                if (ok && !m.coef.empty())
                    ok = std::isfinite(m.coef[i].src) && std::isfinite(m.coef[i].grad_rinv) &&
                         std::isfinite(m.coef[i].grad_mu);
            }
            if (ok) continue;
            std::string temps;
            for (int pop = 0; pop < res.npop; ++pop) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.6g",
                              res.tdust[std::size_t(pop) * std::size_t(ncell) + std::size_t(cell)]);
                temps += (pop ? ", " : "") + std::string(buf);
            }
            std::string dens;
            for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.6g", dustdenstemp.dustdens(1, ispec, it, ir));
                dens += (ispec > 1 ? ", " : "") + std::string(buf);
            }
            throw std::runtime_error(
                "the emission or extinction of cell ir = " + std::to_string(ir) + ", it = " + std::to_string(it) +
                " is not a finite number: its temperatures [K] " + temps +
                " (dusttemp_final.dat), its densities [g/cm^3] " + dens +
                " (dustdens.inp); correct the file that holds the wrong value and run kivor again");
        }
}

}  // namespace

// Works in the order of dependence: grid, frequency brackets, star and background, extinction and
// emission of the cells, then heating and slopes for the linear form. The finite check comes last
// so that it covers the slopes too. The arrays per cell and frequency are indexed cell * nf + k.
// An observed frequency outside the model's grid throws from frequency_bracket.
ObsModel make_obs_model(const ModelResults& res, const std::vector<double>& nu_obs, SourceForm form,
                        ObsModelFlags flags) {
    ObsModel m;
    m.parts = flags.parts;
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
    m.alpha_scat.assign(std::size_t(ncell) * std::size_t(nf), 0.0);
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
    // The whole model grid is searched, not just the observed frequencies, so the flag can be set
    // while background is zero at each of those.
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
                // pop runs through the sizes of one species after another and selects the block of
                // ncell temperatures in tdust, so it must advance with every isize.
                int pop = 0;
                for (int ispec = 1; ispec <= nspec; ++ispec) {
                    const double rho = dustdenstemp.dustdens(1, ispec, it, ir);
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize, ++pop) {
                        // The thermal part takes the opacity interpolated to nu but the Planck
                        // function at nu itself, so the curve of B between grid points adds no
                        // interpolation error.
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
                if (!flags.scattering) {
                    // Leaving scattering out removes the emission term alone; alpha below still
                    // includes alpha_s, so light scattered out of the ray is still lost.
                    jscat = 0.0;
                } else if (b.w != 0.0) {
                    // The stored jscat is alpha_s J, so dividing by alpha_s at each bracket point
                    // recovers J, and the interpolated J is multiplied by alpha_s at nu. With as =
                    // 1 and 4, js = 3 and 12 and w = 0.5, J is 3 at both ends, alpha_s is 2 and
                    // jscat is 6. Where nothing scatters J is taken as 0, which avoids 0 / 0.
                    const double j0 = (as[0] > 0.0) ? js[b.i0] / as[0] : 0.0;
                    const double j1 = (as[1] > 0.0) ? js[b.i1] / as[1] : 0.0;
                    jscat = alpha_s * interp(b, j0, j1);
                }
                m.alpha[std::size_t(cell) * std::size_t(nf) + std::size_t(k)] = alpha_a + alpha_s;
                m.alpha_scat[std::size_t(cell) * std::size_t(nf) + std::size_t(k)] = alpha_s;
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
                // extinct / planck is the Planck-weighted mean extinction per gram, and the factor
                // mass turns it into a coefficient per length. One population with x / p = 3
                // cm^2/g and rho = 1e-14 g/cm^3 gives 3e-14 per cm. A cell without dust gets 0
                // here and above instead of 0 / 0.
                m.heating_alpha[std::size_t(cell)] = planck > 0.0 ? extinct * mass / planck : 0.0;
            }
        }
        add_source_slopes(m);
    }
    check_finite_model(m, res);
    return m;
}

// Replaces the scattering part of the emission and keeps the thermal part: emis = 5 with jscat = 2
// and a new value of 3 gives 6. The argument must be laid out as cell * nf + k; the test covers
// just its length. m.jscat follows emis, so the function can be called again with a further
// estimate. The slopes of the linear form are rebuilt because emis has changed.
void set_isotropic_scattering(ObsModel& m, const std::vector<double>& jscat) {
    if (jscat.size() != m.jscat.size())
        throw std::logic_error("set_isotropic_scattering: one value per cell and frequency of the model");
    for (std::size_t i = 0; i < jscat.size(); ++i) {
        // The old jscat has to be subtracted before the next line overwrites it.
        m.emis[i] = (m.emis[i] - m.jscat[i]) + jscat[i];
        m.jscat[i] = jscat[i];
    }
    if (m.source == SourceForm::linear) add_source_slopes(m);
}

}  // namespace kivor::observe
