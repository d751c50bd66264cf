// Absorption events and the dust temperature solvers.
//
// Immediate re-emission: an absorbed package is not destroyed. Its energy is shared among the grain
// populations of the cell, the cell's dust temperature is brought up to date with the energy absorbed
// there so far (enerabs, accumulated by the cell walker), and the package leaves with the same energy at a
// frequency drawn from the change of the emission spectrum (pick_randomfreq_db).
//
// Two temperature modes (tempmode.itempdecoup): 1 = decoupled, every species and size has its own
// temperature from its own energy balance; any other value = coupled, the populations of a cell share
// one temperature from the energy balance of the cell as a whole.
//
// The solvers invert the tabulated emission db_enertot (erg/s/g, rising with the grid temperature) by a
// table search and linear interpolation. The search starts from the guess ntemp: an energy at or above
// the last table value then lands on ntemp (hunting upward from the last node counts a node equal to the
// value as lying below it) and is reported as too high, while every energy below it gives the same
// temperature as a search without a guess.
#include <cmath>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"
#include "montecarlo/counters.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

// Emission of the dust of one cm^3 of a cell at grid temperature db_temp(k):
// S(k) = sum_ispec sum_isize rhocell(ispec) db_enertot(k, isize, ispec) [erg/s/cm^3].
double cell_emission(const double* rhocell, int k) {
    double s = 0.0;
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec) {
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
            s += rhocell[ispec - 1] * mcdatabase.db_enertot(k, isize, ispec);
        }
    }
    return s;
}

}  // namespace

void stop_too_hot(int code) {
    say("ERROR: Too high temperature discovered");
    const double top = imcdatabase.ntemp >= 1 ? mcdatabase.db_temp(imcdatabase.ntemp) : 0.0;
    stop_code(code, "a cell needs a dust temperature above temp1 = " + format_double(top) +
                        " K, the top of the temperature grid: raise temp1 in kivor.inp (and ntemp with it), or "
                        "check the sources and the densities of the model.");
}

// Temperature [K] at which one gram of species ispec, size isize emits e [erg/s/g]: linear interpolation
// of db_temp in the table y(k) = db_enertot(k, isize, ispec). Below the first table value the temperature
// is proportional to the energy, f db_temp(1) with f = e / y(1), down to 0 K.
// Stops: e >= y(ntemp) 76823 (with message); fraction above 1 below the grid 9911; fraction outside 0..1
// inside the grid 9912.
double compute_dusttemp_energy_bd(double e, int ispec, int isize) {
    const int n = imcdatabase.ntemp;
    const double* y = mcdatabase.db_enertot.at(1, isize, ispec);
    const auto& db_temp = mcdatabase.db_temp;
    int itemp = n;
    hunt(y, n, e, itemp);
    if (itemp >= n) stop_too_hot(76823);
    if (itemp <= 0) {
        const double f = e / y[0];
        if (f > 1.0) stop_code(9911);
        return f * db_temp(1);
    }
    const double f = (e - y[itemp - 1]) / (y[itemp] - y[itemp - 1]);
    if (f > 1.0 || f < 0.0) stop_code(9912);
    return (1.0 - f) * db_temp(itemp) + f * db_temp(itemp + 1);
}

// hunt on the table S(1..ntemp) of cell_emission, with each entry computed from the densities and
// db_enertot only when the search visits it.
void hunt_temp(const double* rhocell, double e, int& itemp) {
    hunt_by([rhocell](int k) { return cell_emission(rhocell, k); }, imcdatabase.ntemp, e, itemp);
}

// Common temperature [K] of a cell whose populations absorbed ecell(isize, ispec) (isize fastest,
// DUST_SIZE_MAX per species) in the volume vol, with densities rhocell(ispec): the temperature at which
// the dust of one cm^3 emits e = sum(ecell) / vol, by linear interpolation in S(k) (see cell_emission).
// Stops: e >= S(ntemp) 76823 (with message); fraction above 1 below the grid 59911; fraction outside
// 0..1 inside the grid 99124.
double compute_dusttemp_coupled_bd(const double* ecell, const double* rhocell, double vol) {
    const int n = imcdatabase.ntemp;
    const auto& db_temp = mcdatabase.db_temp;
    double esum = 0.0;
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec) {
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
            esum += ecell[(isize - 1) + DUST_SIZE_MAX * (ispec - 1)];
        }
    }
    const double e = esum / vol;
    int itemp = n;
    hunt_temp(rhocell, e, itemp);
    if (itemp >= n) stop_too_hot(76823);
    if (itemp <= 0) {
        const double f = e / cell_emission(rhocell, 1);
        if (f > 1.0) stop_code(59911);
        return f * db_temp(1);
    }
    const double s_lo = cell_emission(rhocell, itemp);
    const double s_hi = cell_emission(rhocell, itemp + 1);
    const double f = (e - s_lo) / (s_hi - s_lo);
    if (f > 1.0 || f < 0.0) stop_code(99124);
    return (1.0 - f) * db_temp(itemp) + f * db_temp(itemp + 1);
}

// Absorption of a package of energy enphot in cell (it, ir), with immediate re-emission.
//
// 1. Shares dE(isize, ispec) of the package energy: by absorption coefficient for a package of
//    frequency inucur >= 1, dE = rho enphot kappa_a(inucur) / alpha_a(inucur, it, ir); by mass for a
//    package born from the internal heating of the cell (inucur = -1, one size per species only),
//    dE = enphot rho / sum(rho).
// 2. iqstate = 1 (not for inucur = -1): with probability q = (share of the quantum-heated species), one
//    ran2 draw hands the package to the quantum-heated grains: iqdone = 1, nothing else changes.
// 3. The temperature of the cell is recomputed from enerabs when ifast = 0, or when the absorbed energy
//    (enerabs + dE) differs from enerlast by more than the fraction enthres (cell sums in coupled mode,
//    any population in decoupled mode); with iqstate >= 1 the quantum-heated species are left out of
//    these tests and of the decoupled update. enerlast is set to enerabs after an update.
// 4. The new frequency inucur is drawn by pick_randomfreq_db with the shares dE and the cell's
//    temperatures. A value iqstate = 1 is reset to 0.
//
// rho(ispec) is dustdens(1, ispec, it, ir). Stops: weights not set up 32222; imethod 0 or 1 (plain,
// with message); a qplus package with several sizes (plain, with message); inucur neither >= 1 nor -1
// (plain, with message); quantum share above 1.000000000001 92091; shares not adding up to enphot within
// 1e-6 34123; and the stops of the solvers and of pick_randomfreq_db.
void do_absorption_event(TdustArray& tdust, double enthres, double enphot, int ir, int it, int& inucur, int imethod,
                         int ifast, int& iseed, int& iqstate, int& iqdone) {
    if (dustopac.dust_freq_wgt(1) == 0.0) stop_code(32222, kNoWeightsSentence);
    if (imethod == 0 || imethod == 1) {
        say("ERROR: imethod=0 and imethod=1 are obsolete");
        stop_plain(kObsoleteMethodSentence);
    }
    iqdone = 0;
    KIVOR_COUNT(absorptions);

    const int nspec = idust.dust_nr_species;
    const auto& nsize = idust.dust_nr_size;
    auto& ma = mcarrays;
    double rho[DUST_SPECIES_MAX];
    for (int ispec = 1; ispec <= nspec; ++ispec) rho[ispec - 1] = dustdenstemp.dustdens(1, ispec, it, ir);

    // Shares, laid out like one cell of tdust (isize fastest), for pick_randomfreq_db.
    double de[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {};
    auto dE = [&de](int isize, int ispec) -> double& { return de[(isize - 1) + DUST_SIZE_MAX * (ispec - 1)]; };

    if (inucur >= 1) {
        for (int ispec = 1; ispec <= nspec; ++ispec) {
            for (int isize = 1; isize <= nsize(ispec); ++isize) {
                dE(isize, ispec) =
                    rho[ispec - 1] * enphot * ma.kappa_a(inucur, isize, ispec) / ma.alpha_a(inucur, it, ir);
            }
        }
        if (iqstate == 1) {
            double qsum = 0.0;
            for (int ispec = 1; ispec <= nspec; ++ispec) {
                if (idust.dust_quantum(ispec) == 0) continue;
                for (int isize = 1; isize <= nsize(ispec); ++isize) qsum += dE(isize, ispec);
            }
            const double q = qsum / enphot;
            if (q > 1.000000000001) stop_code(92091);
            const double r = ran2(iseed);
            if (q >= r) {
                iqdone = 1;
                return;
            }
        }
    } else if (inucur == -1) {
        double rhotot = 0.0;
        for (int ispec = 1; ispec <= nspec; ++ispec) rhotot += rho[ispec - 1];
        for (int ispec = 1; ispec <= nspec; ++ispec) {
            if (nsize(ispec) > 1) {
                say("ERROR: This qplus mode only possible");
                say("       with dust_nr_size.eq.1");
                stop_plain();
            }
            dE(1, ispec) = enphot * rho[ispec - 1] / rhotot;
        }
    } else {
        say("INTERNAL ERROR: Dont know what to do with inucur = ", inucur);
        stop_plain();
    }

    double desum = 0.0;
    for (int ispec = 1; ispec <= nspec; ++ispec)
        for (int isize = 1; isize <= nsize(ispec); ++isize) desum += dE(isize, ispec);
    if (std::fabs(desum / enphot - 1.0) > 1e-6) stop_code(34123);

    // Populations taking part in the update test and in the decoupled update.
    auto included = [&](int ispec) { return !(iqstate >= 1 && idust.dust_quantum(ispec) != 0); };
    const bool decoupled = tempmode.itempdecoup == 1;

    bool update;
    if (ifast == 0) {
        update = true;
    } else if (!decoupled) {
        double sabs = 0.0, sde = 0.0, slast = 0.0;
        for (int ispec = 1; ispec <= nspec; ++ispec) {
            if (!included(ispec)) continue;
            for (int isize = 1; isize <= nsize(ispec); ++isize) {
                sabs += ma.enerabs(isize, ispec, it, ir);
                sde += dE(isize, ispec);
                slast += ma.enerlast(isize, ispec, it, ir);
            }
        }
        // enerlast still 0 gives an infinite ratio: always updated.
        update = std::fabs((sabs + sde) / slast - 1.0) > enthres;
    } else {
        update = false;
        for (int ispec = 1; ispec <= nspec; ++ispec) {
            if (!included(ispec)) continue;
            for (int isize = 1; isize <= nsize(ispec); ++isize) {
                const double ratio =
                    (ma.enerabs(isize, ispec, it, ir) + dE(isize, ispec)) / ma.enerlast(isize, ispec, it, ir);
                if (std::fabs(ratio - 1.0) > enthres) update = true;
            }
        }
    }

    if (update) {
        if (!decoupled) {
            const double t = compute_dusttemp_coupled_bd(ma.enerabs.at(1, 1, it, ir), rho, ma.cellvol(it, ir));
            for (int ispec = 1; ispec <= nspec; ++ispec)
                for (int isize = 1; isize <= nsize(ispec); ++isize) tdust(isize, ispec, it, ir) = t;
        } else {
            for (int ispec = 1; ispec <= nspec; ++ispec) {
                if (!included(ispec)) continue;
                for (int isize = 1; isize <= nsize(ispec); ++isize) {
                    tdust(isize, ispec, it, ir) = compute_dusttemp_energy_bd(
                        ma.enerabs(isize, ispec, it, ir) / (rho[ispec - 1] * ma.cellvol(it, ir)), ispec, isize);
                }
            }
        }
    }

    pick_randomfreq_db(tdust.at(1, 1, it, ir), de, inucur, iseed);

    if (update) {
        for (int ispec = 1; ispec <= nspec; ++ispec)
            for (int isize = 1; isize <= nsize(ispec); ++isize)
                ma.enerlast(isize, ispec, it, ir) = ma.enerabs(isize, ispec, it, ir);
    }
    if (iqstate == 1) iqstate = 0;
}

}  // namespace kivor
