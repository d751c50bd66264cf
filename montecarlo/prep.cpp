// Monte Carlo preparation: the working arrays of the transport and the photon sources.
//
// prep_monte_carlo turns the model (grid, densities, opacities) into what the photon walk reads: the
// opacity tables at the reference temperature of 100 K, the walls of the upper hemisphere, the cell
// volumes, the absorption and scattering coefficients of every cell at every frequency, and cleared
// tallies. setup_sources computes the luminosities of the photon sources, the cumulative tables from which
// the distributed sources pick the cell (and frequency) of a new package, and the energy of a package.
#include <cmath>

#include "dust/dust.h"
#include "core/ffio.h"
#include "core/physics.h"
#include "core/stop.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"

namespace kivor {

namespace {

// Reference temperature at which the (temperature-independent) opacities are tabulated [K].
constexpr double KAPPA_TEMP = 100.0;

// L = sum_nu pi I_nu(inu) 4 pi radius^2 w(inu): the luminosity of a sphere of the given radius whose
// surface radiates the intensity I_nu [erg/s].
double sphere_luminosity(const FArray<double, FRSIZE_FREQ>& intensity, double radius, int nfreq) {
    const auto& w = dustopac.dust_freq_wgt;
    double lum = 0.0;
    for (int inu = 1; inu <= nfreq; ++inu) {
        const double l_nu = kPi * intensity(inu) * kFourPi * (radius * radius);
        lum = lum + l_nu * w(inu);
    }
    return lum;
}

}  // namespace

void prep_monte_carlo(TdustArray& tdust, CellFreqArray& scatsrc, CellFreqArray& miquant, int& nr, int& nth2,
                      int& imirt) {
    if (idustopac.dust_opac_tempdep != 0) {
        say("PROBLEM: Temperature dependent opacities");
        say("  not yet allowd in Monte Carlo module...");
        stop_code(13, "the dust opacities depend on temperature (temperature ranges in an opacity file, or limits "
                      "of style -2 or -3 in dustopac.inp), which the Monte Carlo run cannot use: give plain "
                      "opacity tables (style -1).");
    }
    const int nfreq = ifrequencies.freq_nr;
    for (int inu = 1; inu <= nfreq; ++inu) {
        for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec) {
            for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
                mcarrays.kappa_a(inu, isize, ispec) = find_dust_kappa(inu, isize, ispec, KAPPA_TEMP, 1, 0);
                mcarrays.kappa_s(inu, isize, ispec) = find_dust_kappa(inu, isize, ispec, KAPPA_TEMP, 0, 1);
            }
        }
    }
    prep_monte_carlo_arrays(tdust, scatsrc, miquant, nr, nth2, imirt);
}

void prep_monte_carlo_arrays(TdustArray& tdust, CellFreqArray& scatsrc, CellFreqArray& miquant, int& nr,
                             int& nth2, int& imirt) {
    const int nfreq = ifrequencies.freq_nr;
    const int nspec = idust.dust_nr_species;
    nr = irsi.nr;
    nth2 = (irsi.ntheta + 1) / 2;
    imirt = 1;
    mrw_clear_cache();

    // ---- Walls of the upper hemisphere.
    auto& ri = mcarrays.mc_ri;
    auto& thi = mcarrays.mc_thetai;
    for (int k = 1; k <= nr + 1; ++k) ri(k) = rsi.ri(k);
    for (int k = 1; k <= nth2 + 1; ++k) thi(k) = rsi.thetai(k);

    // The last wall must be the equator: far off is an input error, slightly off a consistency error, and
    // within 1e-6 relative it is set to pi/2 exactly so that the walker can recognise the mirror plane.
    const double t_eq = thi(nth2 + 1);
    if (std::fabs(t_eq - kPiHalf) > 0.001) {
        say("Monte Carlo: ERROR in interface grid!!");
        stop_code(13, "the theta grid does not end at the equator: list the upper half in theta.inp with the "
                      "mirror flag set (or a whole grid whose middle wall is pi/2).");
    }
    if (std::fabs(t_eq / kPiHalf - 1.0) > 1e-6) {
        say(t_eq, kPiHalf);
        stop_code(91478, "the theta grid's wall at the equator is " + format_double(t_eq) +
                             ", not pi/2 within 1e-6: list the upper half in theta.inp with the mirror flag set.");
    }
    thi(nth2 + 1) = kPiHalf;
    if (std::fabs(thi(1)) > 1e-6)
        stop_code(91477, "the theta grid's first wall is " + format_double(thi(1)) +
                             ", not the pole: theta.inp must start at the pole.");
    thi(1) = 0.0;

    // ---- Cell volumes (one hemisphere) and extinction coefficients.
    for (int ir = 1; ir <= nr; ++ir) {
        const double r3_lo = ri(ir) * ri(ir) * ri(ir);
        const double r3_hi = ri(ir + 1) * ri(ir + 1) * ri(ir + 1);
        for (int it = 1; it <= nth2; ++it) {
            const double cos_lo = it == 1 ? 1.0 : std::cos(thi(it));
            const double cos_hi = std::cos(thi(it + 1));
            mcarrays.cellvol(it, ir) = kTwoPiThird * (r3_hi - r3_lo) * std::fabs(cos_lo - cos_hi);
        }
    }
    for (int ir = 1; ir <= nr; ++ir) {
        for (int it = 1; it <= nth2; ++it) {
            for (int inu = 1; inu <= nfreq; ++inu) {
                double a_abs = 0.0;
                double a_sca = 0.0;
                for (int ispec = 1; ispec <= nspec; ++ispec) {
                    const double rho = dustdenstemp.dustdens(1, ispec, it, ir);
                    double k_abs = 0.0;
                    double k_sca = 0.0;
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
                        k_abs = k_abs + mcarrays.kappa_a(inu, isize, ispec);
                        k_sca = k_sca + mcarrays.kappa_s(inu, isize, ispec);
                    }
                    a_abs = a_abs + rho * k_abs;
                    a_sca = a_sca + rho * k_sca;
                }
                mcarrays.alpha_a(inu, it, ir) = a_abs;
                mcarrays.alpha_s(inu, it, ir) = a_sca;
            }
        }
    }

    refresh_alpha_cell(nr, nth2);

    // Strictly rising walls let the walker take the index of a wall it crosses without a search.
    bool rising = true;
    for (int k = 1; k <= nr; ++k) rising = rising && ri(k) < ri(k + 1);
    for (int k = 1; k <= nth2; ++k) rising = rising && thi(k) < thi(k + 1);
    mcarrays.walls_rising = rising ? 1 : 0;

    // ---- Cleared tallies.
    for (int ir = 1; ir <= nr; ++ir) {
        for (int it = 1; it <= nth2; ++it) {
            for (int inu = 1; inu <= nfreq; ++inu) {
                scatsrc(inu, it, ir) = 0.0;
                miquant(inu, it, ir) = 0.0;
                mcarrays.enerspare(inu, it, ir) = 0.0;
            }
            for (int ispec = 1; ispec <= nspec; ++ispec) {
                for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
                    tdust(isize, ispec, it, ir) = 0.0;
                    mcarrays.enerabs(isize, ispec, it, ir) = 0.0;
                    mcarrays.enerlast(isize, ispec, it, ir) = 0.0;
                }
            }
            photcount.ilast(it, ir) = 0;
            photcount.nvisit(it, ir) = 0;
        }
    }
    for (int it = 1; it <= nth2; ++it)
        for (int inu = 1; inu <= nfreq; ++inu) mcescape.escount(inu, it) = 0;
    photcount.iphot = 0;
}

void refresh_alpha_cell(int nr, int nth2) {
    const int nfreq = ifrequencies.freq_nr;
    for (int inu = 1; inu <= nfreq; ++inu) {
        for (int ir = 1; ir <= nr; ++ir) {
            for (int it = 1; it <= nth2; ++it) {
                const double a_abs = mcarrays.alpha_a(inu, it, ir);
                const double a_sca = mcarrays.alpha_s(inu, it, ir);
                const double a_ext = a_abs + a_sca;
                mcarrays.alpha_cell(1, it, ir, inu) = a_abs;
                mcarrays.alpha_cell(2, it, ir, inu) = a_sca;
                mcarrays.alpha_cell(3, it, ir, inu) = a_ext;
                mcarrays.alpha_cell(4, it, ir, inu) = a_sca / a_ext;
            }
        }
    }
    mcarrays.alpha_cell_ready = 1;
}

void setup_sources(int nphot, double& enphot) {
    const int nfreq = ifrequencies.freq_nr;
    const int nr = irsi.nr;
    const int nth2 = (irsi.ntheta + 1) / 2;
    const auto& w = dustopac.dust_freq_wgt;

    // Star and external radiation field entering through the outer sphere.
    radbound.L_star = sphere_luminosity(radbound.S_star, radbound.R_star, nfreq);
    radbound.L_ext = sphere_luminosity(radbound.J_ext, mcarrays.mc_ri(nr + 1), nfreq);

    // Internal heating, with its cumulative table over the cells k = it + nth2 (ir - 1).
    double l_qplus = 0.0;
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) l_qplus = l_qplus + qpl.qplus(it, ir) * mcarrays.cellvol(it, ir);
    qpl.L_qplus = l_qplus;
    if (l_qplus > 0.0) {
        auto& cum = qpl.qplus_cum;
        cum(1) = 0.0;
        for (int ir = 1; ir <= nr; ++ir) {
            for (int it = 1; it <= nth2; ++it) {
                const int k = it + nth2 * (ir - 1);
                cum(k + 1) = cum(k) + qpl.qplus(it, ir) * mcarrays.cellvol(it, ir) / l_qplus;
            }
        }
        if (std::fabs(cum(nr * nth2 + 1) - 1.0) > 1e-6) {
            say("INTERNAL ERROR: qplus somehow doesnt add up");
            stop_plain();
        }
    }

    emslc.L_emisloc = 0.0;
    emsqt.L_emisquant = 0.0;

    // Emission of quantum-heated grains, with its cumulative table over the elements
    // k = it + nth2 (ir - 1) + nr nth2 (inu - 1).
    const int iquantum = tempmode.iquantum;
    if (iquantum >= -9 && iquantum <= -1) {
        double l_quant = 0.0;
        for (int inu = 1; inu <= nfreq; ++inu)
            for (int ir = 1; ir <= nr; ++ir)
                for (int it = 1; it <= nth2; ++it)
                    l_quant = l_quant + kFourPi * emsqt.emisquant(inu, it, ir) * mcarrays.cellvol(it, ir) * w(inu);
        emsqt.L_emisquant = l_quant;
        if (l_quant > 0.0) {
            auto& cum = emsqt.emisquant_cum;
            cum(1) = 0.0;
            for (int inu = 1; inu <= nfreq; ++inu) {
                for (int ir = 1; ir <= nr; ++ir) {
                    for (int it = 1; it <= nth2; ++it) {
                        const int k = it + nth2 * (ir - 1) + nr * nth2 * (inu - 1);
                        cum(k + 1) = cum(k) + kFourPi * emsqt.emisquant(inu, it, ir) * mcarrays.cellvol(it, ir) *
                                                  w(inu) / l_quant;
                    }
                }
            }
            if (std::fabs(cum(nfreq * nr * nth2 + 1) - 1.0) > 1e-6) {
                say("INTERNAL ERROR: emisquant somehow doesnt add up");
                stop_plain();
            }
        }
        say("L_emisquant/L_star = ", emsqt.L_emisquant / radbound.L_star);
    }

    enphot = package_energy(nphot);
}

double package_energy(int nphot) {
    return 0.5 * (radbound.L_star + radbound.L_ext + qpl.L_qplus + emslc.L_emisloc + emsqt.L_emisquant) / double(nphot);
}

}  // namespace kivor
