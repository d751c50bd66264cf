// Emission database and frequency picking: temperature grid, Planck function, emission integral,
// database tables, re-emission and spectrum draws.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/state.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "tests/genstate.h"
#include "tests/testutil.h"

using namespace kivor;
using namespace kivor::test;
using kivor::test::lines_of;

namespace {

// Log-spaced frequency grid with trapezoid weights (dnu/2 on the ends, centred differences inside).
void set_frequencies(int nfreq, double nu0, double nu1) {
    ifrequencies.freq_nr = nfreq;
    for (int i = 1; i <= nfreq; ++i)
        frequencies.nu(i) = nfreq == 1 ? nu0 : nu0 * std::pow(nu1 / nu0, double(i - 1) / double(nfreq - 1));
    for (int i = 1; i <= nfreq; ++i) {
        const double lo = frequencies.nu(i > 1 ? i - 1 : i);
        const double hi = frequencies.nu(i < nfreq ? i + 1 : i);
        dustopac.dust_freq_wgt(i) = nfreq == 1 ? 1.0 : 0.5 * (hi - lo);
    }
}

void set_species(int nspec) {
    idust.dust_nr_species = nspec;
    for (int s = 1; s <= nspec; ++s) idust.dust_nr_size(s) = 1;
}

// A hand-made database for one population (isize 1, ispec s) on the grid 10, 20, 40 K with three
// frequency bins: grid point i draws bin i (row 1 = (0,1,1,1), row 2 = (0,0,1,1), row 3 = (0,0,0,1)).
void set_staircase_db(int ispec) {
    imcdatabase.ntemp = 3;
    mcdatabase.db_temp(1) = 10;
    mcdatabase.db_temp(2) = 20;
    mcdatabase.db_temp(3) = 40;
    for (int itemp = 1; itemp <= 3; ++itemp)
        for (int k = 1; k <= 4; ++k) mcdatabase.db_cumul(k, itemp, 1, ispec) = k > itemp ? 1.0 : 0.0;
}

}  // namespace

TEST(TemperatureGrid, LogarithmicPointsAndLimits) {
    reset_model_state();
    make_temperature_grid(3, 10.0, 1000.0);
    EXPECT_EQ(imcdatabase.ntemp, 3);
    EXPECT_EQ(mcdatabase.db_temp(1), 10.0);
    EXPECT_EQ(mcdatabase.db_temp(2), 100.0);
    EXPECT_EQ(mcdatabase.db_temp(3), 1000.0);

    make_temperature_grid(DB_NTEMP_MAX, 0.1, 3000.0);
    EXPECT_EQ(imcdatabase.ntemp, DB_NTEMP_MAX);
    EXPECT_EQ(mcdatabase.db_temp(1), 0.1);
    EXPECT_DOUBLE_EQ(mcdatabase.db_temp(DB_NTEMP_MAX), 3000.0);
    for (int i = 2; i <= DB_NTEMP_MAX; ++i) ASSERT_GT(mcdatabase.db_temp(i), mcdatabase.db_temp(i - 1));
}

TEST(TemperatureGrid, RefusesTooManyAndTooFewPoints) {
    reset_model_state();
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(make_temperature_grid(DB_NTEMP_MAX + 1, 10.0, 1000.0), 13);
    const auto out = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], " ERROR: The temperatere grid could not be");
    EXPECT_EQ(out[1], "    made: too many ntemp.");

    for (int n : {1, 0, -5}) {
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(make_temperature_grid(n, 10.0, 1000.0), 13);
        const std::string msg = testing::internal::GetCapturedStdout();
        EXPECT_NE(msg.find("ntemp = " + std::to_string(n)), std::string::npos) << msg;
    }
}

TEST(Planck, ValuesAndLimits) {
    EXPECT_EQ(bplanck3(0.0, 5e14), 0.0);
    EXPECT_NEAR(bplanck3(5800.0, 5e14), 2.99e-5, 0.01e-5);
    EXPECT_EQ(bplanck3(10.0, 1e16), 1e-290);  // exp overflows: only the floor is left
    // Rayleigh-Jeans limit h nu << k T: B = 2 nu^2 k T / c^2 = (2h/c^2) nu^3 / (h nu / k T).
    const double nu = 1e9, t = 300.0;
    EXPECT_NEAR(bplanck3(t, nu) / (1.47455e-47 * nu * nu * nu / (4.7989e-11 * nu / t)), 1.0, 1e-4);
}

TEST(EmissionIntegral, GreyDustEmitsFourSigmaTToTheFourth) {
    reset_model_state();
    set_frequencies(FRSIZE_FREQ, 1e9, 1e16);
    for (int i = 1; i <= FRSIZE_FREQ; ++i) abshandle.ab_kappa(i) = 1.0;
    abshandle.ab_factor = 1.0;
    // 4 pi int B_nu dnu = 4 sigma T^4 with sigma = 2 pi^5 k^4 / (15 h^3 c^2) from the two constants used.
    const double c1 = 1.47455e-47, c2 = 4.7989e-11, pi = 3.141592653589793;
    const double sigma = 2.0 * std::pow(pi, 5) / 15.0 * (c1 / 2.0) / std::pow(c2, 4);
    // The trapezoid weights of 130 points over seven decades integrate to within 0.3%.
    for (double t : {30.0, 300.0, 3000.0})
        EXPECT_NEAR(absevfunc(t) / (4.0 * sigma * std::pow(t, 4)), 1.0, 5e-3) << "T = " << t;

    // ab_sub is subtracted per frequency, ab_offset from the result, ab_factor scales the integral.
    const double full = absevfunc(300.0);
    for (int i = 1; i <= FRSIZE_FREQ; ++i) abshandle.ab_sub(i) = abshandle.ab_spec(i);
    abshandle.ab_offset = 7.0;
    abshandle.ab_factor = 2.0;
    EXPECT_EQ(absevfunc(300.0), -7.0);
    for (int i = 1; i <= FRSIZE_FREQ; ++i) ASSERT_EQ(abshandle.ab_spec(i), 0.0);
    for (int i = 1; i <= FRSIZE_FREQ; ++i) abshandle.ab_sub(i) = 0.0;
    EXPECT_DOUBLE_EQ(absevfunc(300.0), 2.0 * full - 7.0);

    ifrequencies.freq_nr = 0;
    EXPECT_EQ(absevfunc(300.0), -7.0);
}

TEST(EmissionDatabase, TablesOfTwoSpecies) {
    reset_model_state();
    const int nfreq = 40;
    set_frequencies(nfreq, 1e11, 1e15);
    set_species(2);
    for (int i = 1; i <= nfreq; ++i) {
        mcarrays.kappa_a(i, 1, 1) = 100.0;
        mcarrays.kappa_a(i, 1, 2) = 1e-10 * frequencies.nu(i);
    }
    make_temperature_grid(50, 5.0, 2000.0);
    make_emiss_dbase();
    for (int s = 1; s <= 2; ++s) {
        for (int itemp = 1; itemp <= 50; ++itemp) {
            const double t = mcdatabase.db_temp(itemp);
            double sum = 0;
            for (int i = 1; i <= nfreq; ++i) {
                const double e = mcarrays.kappa_a(i, 1, s) * bplanck3(t, frequencies.nu(i));
                ASSERT_EQ(mcdatabase.db_emiss(i, itemp, 1, s), e);
                sum += e * dustopac.dust_freq_wgt(i);
            }
            EXPECT_DOUBLE_EQ(mcdatabase.db_enertot(itemp, 1, s), 12.566370614359172 * sum);
            if (itemp > 1) {
                EXPECT_GT(mcdatabase.db_enertot(itemp, 1, s), mcdatabase.db_enertot(itemp - 1, 1, s));
            }
            // Normalised cumulative of the difference to the grid point below (the full emission at 1).
            EXPECT_EQ(mcdatabase.db_cumul(1, itemp, 1, s), 0.0);
            EXPECT_EQ(mcdatabase.db_cumul(nfreq + 1, itemp, 1, s), 1.0);
            double run = 0, total = 0;
            for (int i = 1; i <= nfreq; ++i) {
                const double lo = itemp > 1 ? mcdatabase.db_emiss(i, itemp - 1, 1, s) : 0.0;
                total += (mcdatabase.db_emiss(i, itemp, 1, s) - lo) * dustopac.dust_freq_wgt(i);
            }
            for (int k = 1; k <= nfreq; ++k) {
                const double lo = itemp > 1 ? mcdatabase.db_emiss(k, itemp - 1, 1, s) : 0.0;
                run += (mcdatabase.db_emiss(k, itemp, 1, s) - lo) * dustopac.dust_freq_wgt(k);
                ASSERT_NEAR(mcdatabase.db_cumul(k + 1, itemp, 1, s), run / total, 1e-12);
                ASSERT_GE(mcdatabase.db_cumul(k + 1, itemp, 1, s), mcdatabase.db_cumul(k, itemp, 1, s));
            }
        }
    }
}

TEST(EmissionDatabase, SpectraThatSumToZeroGiveDefinedTables) {
    reset_model_state();
    const int nfreq = 5;
    set_frequencies(nfreq, 1e16, 2e16);
    set_species(2);
    for (int i = 1; i <= nfreq; ++i) {
        mcarrays.kappa_a(i, 1, 1) = double(i);  // species 1 emits only the 1e-290 floor at 1 and 2 K
        mcarrays.kappa_a(i, 1, 2) = 0.0;        // species 2 does not emit at all
    }
    make_temperature_grid(2, 1.0, 2.0);
    make_emiss_dbase();
    double wsum = 0, kwsum = 0;
    for (int i = 1; i <= nfreq; ++i) {
        wsum += dustopac.dust_freq_wgt(i);
        kwsum += double(i) * dustopac.dust_freq_wgt(i);
    }
    double w_run = 0, kw_run = 0;
    for (int k = 1; k <= nfreq + 1; ++k) {
        // Identical emission at both grid points: the table at point 2 is that of the full emission there.
        EXPECT_NEAR(mcdatabase.db_cumul(k, 2, 1, 1), kw_run / kwsum, 1e-15) << k;
        EXPECT_EQ(mcdatabase.db_cumul(k, 2, 1, 1), mcdatabase.db_cumul(k, 1, 1, 1)) << k;
        // No emission at all: the table follows the frequency weights.
        for (int itemp = 1; itemp <= 2; ++itemp) EXPECT_NEAR(mcdatabase.db_cumul(k, itemp, 1, 2), w_run / wsum, 1e-15);
        if (k <= nfreq) {
            w_run += dustopac.dust_freq_wgt(k);
            kw_run += double(k) * dustopac.dust_freq_wgt(k);
        }
    }

    // A single frequency: every table is (0, 1) and a re-emission lands in that bin.
    reset_model_state();
    set_frequencies(1, 1e12, 1e12);
    set_species(1);
    mcarrays.kappa_a(1, 1, 1) = 10.0;
    make_temperature_grid(4, 10.0, 100.0);
    make_emiss_dbase();
    for (int itemp = 1; itemp <= 4; ++itemp) {
        EXPECT_EQ(mcdatabase.db_cumul(1, itemp, 1, 1), 0.0);
        EXPECT_EQ(mcdatabase.db_cumul(2, itemp, 1, 1), 1.0);
    }
    double temp[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {50.0};
    double wgt[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {1.0};
    int seed = -3, inu = 1;
    pick_randomfreq_db(temp, wgt, inu, seed);
    EXPECT_EQ(inu, 1);
}

TEST(EmissionDatabase, FullSizeDatabaseIsFilledWithoutNonFiniteValues) {
    reset_model_state();
    set_frequencies(FRSIZE_FREQ, 1e9, 1e16);
    set_species(DUST_SPECIES_MAX);
    for (int s = 1; s <= DUST_SPECIES_MAX; ++s)
        for (int i = 1; i <= FRSIZE_FREQ; ++i) mcarrays.kappa_a(i, 1, s) = s * 1e-12 * frequencies.nu(i);
    make_temperature_grid(DB_NTEMP_MAX, 0.01, 1e5);
    make_emiss_dbase();
    for (int s = 1; s <= DUST_SPECIES_MAX; ++s)
        for (int itemp = 1; itemp <= DB_NTEMP_MAX; ++itemp) {
            ASSERT_TRUE(std::isfinite(mcdatabase.db_enertot(itemp, 1, s)));
            for (int k = 1; k <= FRSIZE_FREQ + 1; ++k) ASSERT_TRUE(std::isfinite(mcdatabase.db_cumul(k, itemp, 1, s)));
            ASSERT_EQ(mcdatabase.db_cumul(FRSIZE_FREQ + 1, itemp, 1, s), 1.0);
        }
}

TEST(PickRandomFreq, TemperatureSelectsTheDifferenceSpectrum) {
    reset_model_state();
    set_frequencies(3, 1e12, 1e13);
    set_species(1);
    set_staircase_db(1);
    struct Case {
        double t;
        int bin;
    };
    // Below the grid and on point 1: full emission at point 1; on point 2 or anywhere above point 1 up to
    // it: the difference between 1 and 2; above point 2 up to the last point: the difference between 2
    // and 3 (the last point still inside the grid).
    const Case cases[] = {{3.0, 1}, {10.0, 1}, {10.000001, 2}, {15.0, 2}, {20.0, 2}, {20.000001, 3}, {30.0, 3}, {40.0, 3}};
    int seed = -11;
    for (const auto& c : cases) {
        double temp[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {c.t};
        double wgt[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {1.0};
        for (int rep = 0; rep < 50; ++rep) {
            int inu = (rep % 5) - 1;  // guesses inside and outside the table
            pick_randomfreq_db(temp, wgt, inu, seed);
            ASSERT_EQ(inu, c.bin) << "T = " << c.t;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Immediate re-emission: what the re-emitted packages add up to
// ---------------------------------------------------------------------------------------------------

namespace {

constexpr int NF_DUST = 40;

// One species with an opacity that is not grey (kappa ~ nu^1.5 with a bump at 3e13 Hz, a silicate-like
// feature), 40 frequencies from 1e11 to 1e15 Hz, and the database on the temperature grid given.
void set_dust_with_database(int ntemp, double temp0, double temp1) {
    reset_model_state();
    set_frequencies(NF_DUST, 1e11, 1e15);
    set_species(1);
    for (int i = 1; i <= NF_DUST; ++i) {
        const double x = std::log(frequencies.nu(i) / 3e13);
        mcarrays.kappa_a(i, 1, 1) = 1e3 * std::pow(frequencies.nu(i) / 1e14, 1.5) * (1.0 + 2.0 * std::exp(-x * x / 0.1));
    }
    make_temperature_grid(ntemp, temp0, temp1);
    make_emiss_dbase();
}

// The energy per gram the grains emit in bin k at the grid temperature itemp: 4 pi db_emiss w.
double bin_emission(int k, int itemp) {
    return 12.566370614359172 * mcdatabase.db_emiss(k, itemp, 1, 1) * dustopac.dust_freq_wgt(k);
}

// The row lookups compared in the next test: the one kivor uses (reemission_row), and two blends of the
// rows i and i+1 around T by its fraction f in db_temp(i) .. db_temp(i+1): at T itself (the form used up to
// now) and at T shifted up by half a grid step, T sqrt(db_temp(2)/db_temp(1)). p(k) gets the probability of
// bin k.
enum class Lookup { Row, BlendAtT, BlendHalfStepUp };

void reemission_probabilities(Lookup form, double t, double* p) {
    const int ntemp = imcdatabase.ntemp;
    const auto& db_temp = mcdatabase.db_temp;
    int i0 = reemission_row(t), i1 = i0;
    double f = 0.0;
    if (form != Lookup::Row) {
        const double tl = form == Lookup::BlendAtT ? t : t * std::sqrt(db_temp(2) / db_temp(1));
        int i = 0;
        hunt(db_temp.at(1), ntemp, tl, i);
        if (i <= 0) {
            i0 = i1 = 1;
        } else {
            i0 = i;
            i1 = std::min(i + 1, ntemp);
            f = std::min(1.0, (tl - db_temp(i)) / (db_temp(i1) - db_temp(i) + 1e-300));
        }
    }
    for (int k = 1; k <= NF_DUST; ++k) {
        auto c = [&](int row, int j) { return mcdatabase.db_cumul(j, row, 1, 1); };
        p[k - 1] = (1 - f) * (c(i0, k + 1) - c(i0, k)) + f * (c(i1, k + 1) - c(i1, k));
    }
}

// Largest deviation, relative to the total, of the re-emitted spectrum summed over a heating from 0 K to
// the temperature at which one gram emits e_final, in nsteps equal rises of the absorbed energy (the
// temperature of each rise is the solver's at its middle), from the spectrum expect(k).
double heating_deviation(Lookup form, double e_final, int nsteps, const std::vector<double>& expect) {
    std::vector<double> sum(NF_DUST, 0.0);
    double p[NF_DUST];
    const double de = e_final / nsteps;
    for (int n = 0; n < nsteps; ++n) {
        const double t = compute_dusttemp_energy_bd((n + 0.5) * de, 1, 1);
        reemission_probabilities(form, t, p);
        for (int k = 0; k < NF_DUST; ++k) sum[k] += de * p[k];
    }
    double dev = 0.0;
    for (int k = 0; k < NF_DUST; ++k) dev = std::max(dev, std::fabs(sum[k] - expect[k]) / e_final);
    return dev;
}

}  // namespace

// A cell heated from 0 K re-emits, in total, the emission of its final temperature: the re-emitted
// difference spectra telescope. To a grid temperature the sum is kappa_nu B_nu(T) itself; to a temperature
// between grid points it is the tabulated emission interpolated as the temperature solver interpolates the
// energy. kivor's lookup (one difference-spectrum row per grid interval) does this to the resolution of the
// energy steps, on a coarse grid (factor 1.13 per step) and on the default one (0.5 %); the blend of two
// rows at T misses by half a grid step (its spectrum is that of grains half a step cooler), the blend at T
// shifted by half a step by what the shift does not correct at second order. Each case states how far each
// form gets (coarse grid: row 1.4e-6, the resolution of the energy steps, blend at T 1.9e-2, blend half a
// step up 1.4e-3 of the total in the worst bin; default grid: 4e-7, 8.8e-4, 3.4e-6); the lookup kivor uses
// must be the best and within 2e-5.
TEST(Reemission, SpectraOfTheTemperatureRisesAddUpToTheEmissionOfTheFinalTemperature) {
    struct Case {
        const char* what;
        int ntemp;
        double temp0, temp1;
        double t_final;          // the final temperature: a grid point, or between two
        double blend_at_t_min;   // the blends miss by at least these (fractions of the total)
        double blend_half_min;
    };
    const Case cases[] = {
        {"coarse grid, final temperature on a grid point", 40, 10.0, 1000.0, 0.0, 0.01, 5e-4},
        {"coarse grid, final temperature between grid points", 40, 10.0, 1000.0, 431.0, 0.01, 5e-4},
        {"default grid, on a grid point", 3000, 0.01, 1e5, 0.0, 5e-4, 0.0},
    };
    for (const auto& c : cases) {
        set_dust_with_database(c.ntemp, c.temp0, c.temp1);
        const auto& db_temp = mcdatabase.db_temp;
        std::vector<double> expect(NF_DUST);
        double e_final;
        if (c.t_final == 0.0) {
            int kf = 1;
            while (db_temp(kf) < 400.0) ++kf;  // the first grid point at or above 400 K
            e_final = mcdatabase.db_enertot(kf, 1, 1);
            for (int k = 1; k <= NF_DUST; ++k) expect[k - 1] = bin_emission(k, kf);
            // ... which is 4 pi kappa_nu B_nu(T) w itself.
            for (int k = 1; k <= NF_DUST; ++k)
                ASSERT_NEAR(expect[k - 1],
                            12.566370614359172 * mcarrays.kappa_a(k, 1, 1) * bplanck3(db_temp(kf), frequencies.nu(k)) *
                                dustopac.dust_freq_wgt(k),
                            1e-12 * e_final);
        } else {
            int i = 0;
            hunt(db_temp.at(1), c.ntemp, c.t_final, i);
            const double f = (c.t_final - db_temp(i)) / (db_temp(i + 1) - db_temp(i));
            e_final = (1 - f) * mcdatabase.db_enertot(i, 1, 1) + f * mcdatabase.db_enertot(i + 1, 1, 1);
            ASSERT_NEAR(compute_dusttemp_energy_bd(e_final, 1, 1), c.t_final, 1e-9 * c.t_final);
            for (int k = 1; k <= NF_DUST; ++k) expect[k - 1] = (1 - f) * bin_emission(k, i) + f * bin_emission(k, i + 1);
        }
        const int nsteps = 50000;
        const double row = heating_deviation(Lookup::Row, e_final, nsteps, expect);
        const double at_t = heating_deviation(Lookup::BlendAtT, e_final, nsteps, expect);
        const double half = heating_deviation(Lookup::BlendHalfStepUp, e_final, nsteps, expect);
        std::printf("%s: largest deviation per bin / total: row %.2e, blend at T %.2e, blend half a step up %.2e\n",
                    c.what, row, at_t, half);
        EXPECT_LT(row, 2e-5) << c.what;
        EXPECT_GT(at_t, c.blend_at_t_min) << c.what;
        EXPECT_GT(half, c.blend_half_min) << c.what;
        EXPECT_LT(row, half) << c.what;
    }
}

// The same through the absorption events of a cell: N packages absorbed one after the other, each adding
// its energy to the cell's enerabs as the walker's tally does before the event, heat the cell from 0 K to
// a grid temperature; the frequencies they are re-emitted at follow the emission spectrum of that
// temperature (chi-square over the bins, fixed seed; the bound is the 99.9 % point). With the blend of two
// rows at T, the same events fail it by far (chi-square in the thousands).
TEST(Reemission, AbsorptionEventsHeatingACellReemitItsFinalEmissionSpectrum) {
    set_dust_with_database(40, 10.0, 1000.0);
    const int it = 1, ir = 1;
    dustdenstemp.dustdens(1, 1, it, ir) = 1e-18;
    for (int k = 1; k <= NF_DUST; ++k) mcarrays.alpha_a(k, it, ir) = 1e-18 * mcarrays.kappa_a(k, 1, 1);
    mcarrays.cellvol(it, ir) = 1e40;
    tempmode.itempdecoup = 1;
    int kf = 1;
    while (mcdatabase.db_temp(kf) < 300.0) ++kf;
    const int n = 200000;
    const double mass = 1e-18 * 1e40;
    const double enphot = mcdatabase.db_enertot(kf, 1, 1) * mass / n;
    auto& tdust = driver_arrays.tdust;
    std::vector<double> count(NF_DUST + 1, 0.0);
    int seed = -3141;
    for (int e = 0; e < n; ++e) {
        mcarrays.enerabs(1, 1, it, ir) += enphot;
        int inucur = 1 + e % NF_DUST, iqstate = 0, iqdone = 0;
        do_absorption_event(tdust, 0.0, enphot, ir, it, inucur, 2, 0, seed, iqstate, iqdone);
        ASSERT_GE(inucur, 1);
        ASSERT_LE(inucur, NF_DUST);
        count[inucur] += 1;
    }
    EXPECT_NEAR(tdust(1, 1, it, ir), mcdatabase.db_temp(kf), 1e-9 * mcdatabase.db_temp(kf));
    double chi2 = 0.0;
    int dof = -1;
    for (int k = 1; k <= NF_DUST; ++k) {
        const double expect = n * bin_emission(k, kf) / mcdatabase.db_enertot(kf, 1, 1);
        if (expect < 10.0) {
            EXPECT_LT(count[k], expect + 6.0 * std::sqrt(expect) + 10.0) << "bin " << k;
            continue;
        }
        chi2 += (count[k] - expect) * (count[k] - expect) / expect;
        ++dof;
    }
    ASSERT_GT(dof, 10);
    // 99.9 % point of chi-square with dof degrees of freedom (Wilson-Hilferty), about dof + 3.1 sqrt(2 dof).
    const double z = 3.09, a = 2.0 / (9.0 * dof);
    const double bound = dof * std::pow(1.0 - a + z * std::sqrt(a), 3.0);
    EXPECT_LT(chi2, bound) << "dof " << dof;
}

TEST(PickRandomFreq, StopsOnTemperatureAboveGridAndBadTable) {
    reset_model_state();
    set_frequencies(3, 1e12, 1e13);
    set_species(1);
    set_staircase_db(1);
    double temp[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {40.000001};
    double wgt[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {1.0};
    int seed = -1, inu = 1;
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(pick_randomfreq_db(temp, wgt, inu, seed), 77823);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " ERROR: Too high temperature discovered\n");

    temp[0] = 20.0;
    mcdatabase.db_cumul(4, 2, 1, 1) = 1.0 + 1e-10;
    EXPECT_STOP_CODE(pick_randomfreq_db(temp, wgt, inu, seed), 43465);
    mcdatabase.db_cumul(4, 2, 1, 1) = 1.0 + 1e-12;  // within 1e-11: accepted
    pick_randomfreq_db(temp, wgt, inu, seed);
    EXPECT_EQ(inu, 2);
}

TEST(PickRandomFreq, OnePopulationCostsExactlyOneRandomNumber) {
    reset_model_state();
    set_frequencies(3, 1e12, 1e13);
    set_species(1);
    set_staircase_db(1);
    double temp[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {30.0};
    double wgt[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {0.7};
    int seed = -77;
    ran2(seed);  // seed the generator
    const GenState g = save_gen(seed);
    int inu = 1;
    pick_randomfreq_db(temp, wgt, inu, seed);
    const double after_pick = ran2(seed);
    restore_gen(g, seed);
    ran2(seed);
    EXPECT_EQ(ran2(seed), after_pick);
}

TEST(PickRandomFreq, SpeciesArePickedByTheirShares) {
    reset_model_state();
    set_frequencies(3, 1e12, 1e13);
    set_species(2);
    set_staircase_db(1);
    set_staircase_db(2);
    // Species 1 is cold (draws bin 1), species 2 warm (draws bin 2): the bin tells the species.
    double temp[DUST_SIZE_MAX * DUST_SPECIES_MAX];
    temp[0] = 5.0;
    temp[DUST_SIZE_MAX] = 20.0;
    struct Case {
        double w1, w2, frac2, tol;
    };
    const Case cases[] = {{0.0, 2.0, 1.0, 0.0}, {3.0, 0.0, 0.0, 0.0}, {1.0, 3.0, 0.75, 0.02}};
    int seed = -2024;
    std::printf("seed %d\n", seed);
    for (const auto& c : cases) {
        double wgt[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {};
        wgt[0] = c.w1;
        wgt[DUST_SIZE_MAX] = c.w2;
        const int n = 5000;
        int n2 = 0;
        for (int rep = 0; rep < n; ++rep) {
            int inu = 1;
            pick_randomfreq_db(temp, wgt, inu, seed);
            ASSERT_TRUE(inu == 1 || inu == 2);
            n2 += inu == 2;
        }
        EXPECT_NEAR(double(n2) / n, c.frac2, c.tol) << "weights " << c.w1 << " " << c.w2;
    }
}

TEST(RandomFreq, DrawsFollowWeightTimesSpectrumAndSkipEmptyBins) {
    reset_model_state();
    const int nfreq = 6;
    set_frequencies(nfreq, 1e12, 1e14);
    dustopac.dust_freq_wgt(4) = 0.0;                            // zero weight
    const double spec[nfreq] = {1.0, 0.0, 3.0, 5.0, 2.0, 0.0};  // zero spectrum in bins 2 and 6
    double total = 0;
    for (int i = 1; i <= nfreq; ++i) total += spec[i - 1] * dustopac.dust_freq_wgt(i);
    int seed = -99;
    std::printf("seed %d\n", seed);
    int count[nfreq + 1] = {};
    const int n = 40000;
    int inu = 3;
    for (int rep = 0; rep < n; ++rep) {
        randomfreq(spec, inu, seed);
        ASSERT_GE(inu, 1);
        ASSERT_LE(inu, nfreq);
        ++count[inu];
    }
    EXPECT_EQ(count[2], 0);
    EXPECT_EQ(count[4], 0);
    EXPECT_EQ(count[6], 0);
    for (int i : {1, 3, 5})
        EXPECT_NEAR(double(count[i]) / n, spec[i - 1] * dustopac.dust_freq_wgt(i) / total, 0.01) << "bin " << i;

    // All emission in the last bin, and a single-bin grid: the draw is that bin.
    const double last_only[nfreq] = {0, 0, 0, 0, 0, 4.0};
    for (int rep = 0; rep < 20; ++rep) {
        randomfreq(last_only, inu, seed);
        ASSERT_EQ(inu, nfreq);
    }
    ifrequencies.freq_nr = 1;
    randomfreq(spec, inu, seed);
    EXPECT_EQ(inu, 1);
}

TEST(RandomFreq, StopsWhenWeightsAreNotSetUp) {
    reset_model_state();
    ifrequencies.freq_nr = 3;
    const double spec[3] = {1, 1, 1};
    int seed = -1, inu = 1;
    EXPECT_STOP_CODE(randomfreq(spec, inu, seed), 8331);
}
