// Emission database and frequency picking.
//
// Immediate re-emission needs, for every absorption event, a frequency drawn from the change of the
// emission spectrum of the absorbing grain population. Evaluating Planck functions during the photon walk
// would cost far too much, so once per Monte Carlo run the emission of every population (species, size)
// is tabulated on a logarithmic temperature grid:
//   db_emiss(inu, itemp, s)  = kappa_a(inu, s) B_nu(db_temp(itemp))           [erg/s/g/Hz/sr]
//   db_enertot(itemp, s)     = 4 pi sum_inu db_emiss(inu, itemp, s) w(inu)      [erg/s/g]
//   db_cumul(k, itemp, s)    = normalised cumulative of the difference spectrum
//                              db_emiss(., itemp) - db_emiss(., itemp-1) (the full spectrum at itemp = 1)
// A re-emission then costs two bisection searches (temperature, frequency) on one row of db_cumul.
//
// Which row. The temperature solvers interpolate the emitted energy linearly in T between grid points,
// so between db_temp(i-1) and db_temp(i) the cell's emission grows along the one difference spectrum
// db_emiss(., i) - db_emiss(., i-1): every temperature rise inside that interval adds emission of that
// shape, and a package re-emitted there takes its frequency from row i alone. Summed over the rises from
// T0 to T, the re-emitted spectra then add up to the tabulated emission at T minus that at T0, exactly (at
// a grid temperature that is kappa_nu B_nu(T) itself): the escaping spectrum is the emission of the final
// temperatures. A blend of rows i and i+1 by the position of T in the interval would draw, on average,
// from the difference spectrum half a grid step below T, and the escaping spectrum would come out as
// that of grains half a step cooler than the cell (in the 1-5 micron band of a tau_V = 10 shell -0.6 %
// with the default 3000 grid points, -6 % with 300; validation/reemission-bias).
#include <cmath>

#include "core/ffio.h"
#include "core/physics.h"
#include "core/state.h"
#include "core/stop.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

// Bin k (1..n) of the cumulative table c(1..n+1) (non-decreasing, c(1) = 0) whose interval c(k)..c(k+1)
// holds r, found with hunt on the n lower edges c(1..n) starting from the guess k.
//
// hunt counts a table whose end values are equal as descending. For a non-decreasing table that only
// happens when all n lower edges are equal, i.e. when everything lies in the last bin (for example a
// population pick where every population but the last has zero share, or a single frequency bin). Every
// r above the edges then belongs to bin n; hunt on such a table would answer 0, which is not a bin.
// For a rising table the answer is exactly hunt's.
// With no bins at all (n < 1) the answer is 0, which every caller refuses.
//
// C(j) gives c(j) (1-based); it is evaluated only at the entries the search looks at.
template <class Table>
void find_bin_by(const Table& C, int n, double r, int& k) {
    if (n < 1) {
        k = 0;
    } else if (C(n) > C(1)) {
        hunt_by(C, n, r, k);
    } else {
        k = n;
    }
}

void find_bin(const double* c, int n, double r, int& k) {
    find_bin_by([c](int j) { return c[j - 1]; }, n, r, k);
}

}  // namespace

// Temperature grid, evenly spaced in log T: db_temp(i) = temp0 (temp1/temp0)^((i-1)/(ntemp-1)).
//
// ntemp above the capacity DB_NTEMP_MAX stops with code 13 after the two-line message. The grid needs at
// least two points (ntemp - 1 is the divisor of the exponent, and the emission tables are differences of
// neighbouring points): ntemp < 2 is refused with a message and stop code 13.
void make_temperature_grid(int ntemp, double temp0, double temp1) {
    if (ntemp > DB_NTEMP_MAX) {
        say("ERROR: The temperatere grid could not be");
        say("   made: too many ntemp.");
        stop_code(13, "ntemp = " + std::to_string(ntemp) + " in kivor.inp is more than this build holds (DB_NTEMP_MAX = " +
                          std::to_string(DB_NTEMP_MAX) + "): give a smaller ntemp or rebuild with a larger DB_NTEMP_MAX.");
    }
    if (ntemp < 2) {
        say("ERROR: The temperature grid needs at least 2 points (ntemp = ", ntemp, ")");
        stop_code(13, "ntemp = " + std::to_string(ntemp) + " in kivor.inp: the temperature grid needs at least 2 points.");
    }
    imcdatabase.ntemp = ntemp;
    auto& db_temp = mcdatabase.db_temp;
    for (int i = 1; i <= ntemp; ++i) {
        db_temp(i) = temp0 * std::pow(temp1 / temp0, double(i - 1) / double(ntemp - 1));
    }
}

// Emission integral on the scratch block abshandle:
//   ab_spec(inu) = ab_kappa(inu) B_nu(temp) - ab_sub(inu)
//   result       = ab_factor * 4 pi * sum_inu ab_spec(inu) w(inu) - ab_offset
// With no frequencies the sum is 0.
double absevfunc(double temp) {
    const int nfreq = ifrequencies.freq_nr;
    auto& ab = abshandle;
    double sum = 0.0;
    for (int inu = 1; inu <= nfreq; ++inu) {
        ab.ab_spec(inu) = ab.ab_kappa(inu) * bplanck3(temp, frequencies.nu(inu)) - ab.ab_sub(inu);
        sum += ab.ab_spec(inu) * dustopac.dust_freq_wgt(inu);
    }
    return ab.ab_factor * kFourPi * sum - ab.ab_offset;
}

// The emission database of every population s = (isize, ispec) on the temperature grid: db_emiss,
// db_enertot and db_cumul (see the top of this file).
//
// The cumulative table at grid point itemp is F(1) = 0, F(k+1) = F(k) + d(k) w(k), divided by F(nfreq+1),
// with d the difference spectrum (the full spectrum at itemp = 1). A difference spectrum whose integral
// is not positive (identical emission at two neighbouring grid temperatures, e.g. where both are below
// the 1e-290 floor everywhere, or a population of zero opacity) cannot be normalised. Its table is then
// the cumulative of the full emission at that grid point, and if that integral is not positive either,
// the cumulative of the frequency weights w alone, or (weights not positive) uniform over the bins, so
// that every table is a proper distribution ending at 1 and a draw from it is always defined.
void make_emiss_dbase() {
    const int nfreq = ifrequencies.freq_nr;
    const int ntemp = imcdatabase.ntemp;
    const int nspec = idust.dust_nr_species;
    auto& db = mcdatabase;
    auto& ab = abshandle;
    const auto& w = dustopac.dust_freq_wgt;

    for (int ispec = 1; ispec <= nspec; ++ispec) {
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
            ab.ab_offset = 0.0;
            ab.ab_factor = 1.0;
            for (int inu = 1; inu <= nfreq; ++inu) {
                ab.ab_kappa(inu) = mcarrays.kappa_a(inu, isize, ispec);
                ab.ab_sub(inu) = 0.0;
            }
            for (int itemp = 1; itemp <= ntemp; ++itemp) {
                db.db_enertot(itemp, isize, ispec) = absevfunc(db.db_temp(itemp));
                for (int inu = 1; inu <= nfreq; ++inu) db.db_emiss(inu, itemp, isize, ispec) = ab.ab_spec(inu);
            }

            for (int itemp = 1; itemp <= ntemp; ++itemp) {
                double* cum = db.db_cumul.at(1, itemp, isize, ispec);
                const double* e_now = db.db_emiss.at(1, itemp, isize, ispec);
                // Difference to the next lower grid point; the full spectrum at the first point.
                cum[0] = 0.0;
                if (itemp == 1) {
                    for (int k = 1; k <= nfreq; ++k) cum[k] = cum[k - 1] + e_now[k - 1] * w(k);
                } else {
                    const double* e_low = db.db_emiss.at(1, itemp - 1, isize, ispec);
                    for (int k = 1; k <= nfreq; ++k) cum[k] = cum[k - 1] + (e_now[k - 1] - e_low[k - 1]) * w(k);
                }
                if (!(cum[nfreq] > 0.0) && itemp > 1) {
                    for (int k = 1; k <= nfreq; ++k) cum[k] = cum[k - 1] + e_now[k - 1] * w(k);
                }
                if (!(cum[nfreq] > 0.0)) {
                    for (int k = 1; k <= nfreq; ++k) cum[k] = cum[k - 1] + w(k);
                }
                if (!(cum[nfreq] > 0.0)) {
                    for (int k = 1; k <= nfreq; ++k) cum[k] = double(k);
                }
                const double total = cum[nfreq];
                if (total > 0.0) {
                    for (int k = 0; k <= nfreq; ++k) cum[k] = cum[k] / total;
                }
            }
        }
    }
}

// The row of db_cumul from which population (isize, ispec) at temperature t re-emits: the upper end i of
// the grid interval db_temp(i-1) < t <= db_temp(i) that holds it (see the top of this file), so that a
// temperature exactly on grid point i > 1 draws from the difference spectrum between points i-1 and i;
// 1 (the full emission at db_temp(1)) for t <= db_temp(1). The temperature search starts without a
// guess, so t = db_temp(ntemp) is still in the grid; above it the run stops with code 77823 (with
// message).
int reemission_row(double t) {
    const int ntemp = imcdatabase.ntemp;
    const auto& db_temp = mcdatabase.db_temp;
    int itemp = 0;
    hunt(db_temp.at(1), ntemp, t, itemp);  // db_temp(itemp) <= t < db_temp(itemp + 1)
    if (itemp >= ntemp) stop_too_hot(77823);
    if (itemp <= 0) return 1;
    return t == db_temp(itemp) ? itemp : itemp + 1;
}

// Frequency of a package re-emitted by the populations of one cell with temperatures temp(isize, ispec)
// and energy shares weight(isize, ispec) (isize fastest, DUST_SIZE_MAX x DUST_SPECIES_MAX values).
//
// Draws, in this order: the species (only when there are several) with probability proportional to its
// total share, the size within it (only when it has several), and the frequency from the row
// db_cumul(., reemission_row(T), s) of the chosen population. inu is the guess of the frequency search and
// the result.
//
// Stops: species 50209 / size 50210 out of range, temperature above the grid 77823 (with message), table
// not ending at 1 within 1e-11 43465, frequency out of range 8189.
void pick_randomfreq_db(const double* temp, const double* weight, int& inu, int& iseed) {
    const int nfreq = ifrequencies.freq_nr;
    const int nspec = idust.dust_nr_species;
    auto pop = [](int isize, int ispec) { return (isize - 1) + DUST_SIZE_MAX * (ispec - 1); };

    // Cumulative shares: z(0..nsize, ispec) per species, F(0..nspec) over the species.
    double z[DUST_SPECIES_MAX][DUST_SIZE_MAX + 1];
    double fspec[DUST_SPECIES_MAX + 1];
    fspec[0] = 0.0;
    for (int ispec = 1; ispec <= nspec; ++ispec) {
        double* zs = z[ispec - 1];
        zs[0] = 0.0;
        const int nsize = idust.dust_nr_size(ispec);
        for (int isize = 1; isize <= nsize; ++isize) zs[isize] = zs[isize - 1] + weight[pop(isize, ispec)];
        fspec[ispec] = fspec[ispec - 1] + zs[nsize];
    }

    int ispec = 1;
    if (nspec > 1) {
        const double r = ran2(iseed) * fspec[nspec];
        ispec = nspec + 1;
        find_bin(fspec, nspec, r, ispec);
        if (ispec < 1 || ispec > nspec) stop_code(50209);
    }
    const int nsize = idust.dust_nr_size(ispec);
    int isize = 1;
    if (nsize > 1) {
        const double* zs = z[ispec - 1];
        const double r = ran2(iseed) * zs[nsize];
        isize = nsize + 1;
        find_bin(zs, nsize, r, isize);
        if (isize < 1 || isize > nsize) stop_code(50210);
    }

    const double* c = mcdatabase.db_cumul.at(1, reemission_row(temp[pop(isize, ispec)]), isize, ispec);
    auto P = [c](int k) { return c[k - 1]; };
    if (std::fabs(P(nfreq + 1) - 1.0) > 1e-11) stop_code(43465);

    const double r = ran2(iseed);
    find_bin_by(P, nfreq, r, inu);
    if (inu < 1 || inu > nfreq) stop_code(8189);
}

// Frequency index drawn from the spectrum spec(1..nfreq) (any units, non-negative) weighted with the
// frequency integration weights: F(1) = 0, F(k+1) = F(k) + w(k) spec(k), normalised; one ran2 call picks
// the bin whose interval F(k)..F(k+1) holds it. A bin of zero weight or zero spectrum has an empty
// interval and is never drawn. inu is the search guess and the result. Weights not set up (w(1) = 0)
// stop with code 8331. The callers only draw from spectra of positive luminosity (a source of zero
// luminosity is never chosen), so the total is not tested here.
void randomfreq(const double* spec, int& inu, int& iseed) {
    const auto& w = dustopac.dust_freq_wgt;
    if (w(1) == 0.0) stop_code(8331, kNoWeightsSentence);
    const int nfreq = ifrequencies.freq_nr;
    double cum[FRSIZE_FREQ + 1];
    cum[0] = 0.0;
    for (int k = 1; k <= nfreq; ++k) cum[k] = cum[k - 1] + w(k) * spec[k - 1];
    const double total = cum[nfreq];
    // Normalised only where the search looks: the same division gives the same values.
    auto C = [&cum, total](int k) { return cum[k - 1] / total; };
    const double r = ran2(iseed);
    find_bin_by(C, nfreq, r, inu);
}

}  // namespace kivor
