// Absorption events and the dust temperature solvers.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/state.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "tests/genstate.h"
#include "tests/testutil.h"

using namespace kivor;
using namespace kivor::test;
using kivor::test::lines_of;

namespace {

constexpr int IT = 2, IR = 3;  // the cell of the events

double rho_of(int ispec) { return dustdenstemp.dustdens(1, ispec, IT, IR); }

// Two species with different grey-ish opacities in one cell, frequency weights, and a real emission
// database on 100 temperatures from 1 to 3000 K.
void set_model_with_database() {
    reset_model_state();
    const int nfreq = 30;
    ifrequencies.freq_nr = nfreq;
    for (int i = 1; i <= nfreq; ++i) frequencies.nu(i) = 1e11 * std::pow(1e4, double(i - 1) / (nfreq - 1));
    for (int i = 1; i <= nfreq; ++i) {
        const double lo = frequencies.nu(i > 1 ? i - 1 : i), hi = frequencies.nu(i < nfreq ? i + 1 : i);
        dustopac.dust_freq_wgt(i) = 0.5 * (hi - lo);
    }
    idust.dust_nr_species = 2;
    idust.dust_nr_size(1) = idust.dust_nr_size(2) = 1;
    for (int i = 1; i <= nfreq; ++i) {
        mcarrays.kappa_a(i, 1, 1) = 50.0;
        mcarrays.kappa_a(i, 1, 2) = 1e-11 * frequencies.nu(i);
    }
    dustdenstemp.dustdens(1, 1, IT, IR) = 1e-18;
    dustdenstemp.dustdens(1, 2, IT, IR) = 3e-18;
    for (int i = 1; i <= nfreq; ++i)
        mcarrays.alpha_a(i, IT, IR) = rho_of(1) * mcarrays.kappa_a(i, 1, 1) + rho_of(2) * mcarrays.kappa_a(i, 1, 2);
    mcarrays.cellvol(IT, IR) = 2.5e30;
    make_temperature_grid(100, 1.0, 3000.0);
    make_emiss_dbase();
}

// A hand-made database: three frequencies of weight 1, temperatures 10, 20, 40 K with emission
// db_enertot(k, s) = s * (1, 16, 256), and re-emission tables in which grid point i of species s always
// gives the bin bins[s-1][i-1].
void set_handmade_model(int nspec, const int bins[2][3]) {
    reset_model_state();
    ifrequencies.freq_nr = 3;
    for (int i = 1; i <= 3; ++i) {
        frequencies.nu(i) = 1e12 * i;
        dustopac.dust_freq_wgt(i) = 1.0;
    }
    idust.dust_nr_species = nspec;
    imcdatabase.ntemp = 3;
    const double t[3] = {10, 20, 40}, e[3] = {1, 16, 256};
    for (int k = 1; k <= 3; ++k) mcdatabase.db_temp(k) = t[k - 1];
    for (int s = 1; s <= nspec; ++s) {
        idust.dust_nr_size(s) = 1;
        for (int k = 1; k <= 3; ++k) {
            mcdatabase.db_enertot(k, 1, s) = s * e[k - 1];
            for (int j = 1; j <= 4; ++j) mcdatabase.db_cumul(j, k, 1, s) = j > bins[s - 1][k - 1] ? 1.0 : 0.0;
        }
        dustdenstemp.dustdens(1, s, IT, IR) = 1.0;
        for (int i = 1; i <= 3; ++i) mcarrays.kappa_a(i, 1, s) = 1.0;
    }
    for (int i = 1; i <= 3; ++i) mcarrays.alpha_a(i, IT, IR) = nspec;
    mcarrays.cellvol(IT, IR) = 1.0;
}

double cell_table(const double* rho, int k) {
    double s = 0;
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
        s += rho[ispec - 1] * mcdatabase.db_enertot(k, 1, ispec);
    return s;
}

}  // namespace

TEST(DustTemperature, SingleSpeciesInvertsTheEmissionTable) {
    set_model_with_database();
    const int n = imcdatabase.ntemp;
    for (int s = 1; s <= 2; ++s) {
        const auto& y = [s](int k) { return mcdatabase.db_enertot(k, 1, s); };
        const auto& t = mcdatabase.db_temp;
        EXPECT_EQ(compute_dusttemp_energy_bd(0.5 * y(1), s, 1), 0.5 * t(1));
        EXPECT_EQ(compute_dusttemp_energy_bd(0.0, s, 1), 0.0);
        EXPECT_EQ(compute_dusttemp_energy_bd(y(1), s, 1), t(1));
        for (int k : {2, 37, n - 1}) EXPECT_DOUBLE_EQ(compute_dusttemp_energy_bd(y(k), s, 1), t(k)) << k;
        // Linear interpolation between grid points.
        const double e = 0.25 * y(40) + 0.75 * y(41);
        const double f = (e - y(40)) / (y(41) - y(40));
        EXPECT_DOUBLE_EQ(compute_dusttemp_energy_bd(e, s, 1), (1 - f) * t(40) + f * t(41));
        EXPECT_DOUBLE_EQ(compute_dusttemp_energy_bd(std::nextafter(y(n), 0.0), s, 1), t(n));

        for (double etop : {y(n), 1.5 * y(n)}) {
            testing::internal::CaptureStdout();
            EXPECT_STOP_CODE(compute_dusttemp_energy_bd(etop, s, 1), 76823);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), " ERROR: Too high temperature discovered\n");
        }
    }
}

TEST(DustTemperature, HuntTempIsHuntOnTheCellTable) {
    set_model_with_database();
    const int n = imcdatabase.ntemp;
    std::mt19937 gen(1234);
    std::printf("seed 1234\n");
    std::uniform_real_distribution<double> u(0, 1);
    const double rho[2] = {2e-18, 5e-19};
    // The ascending table of the model, a mixed one with a descending part, and a flat one.
    for (int variant = 0; variant < 3; ++variant) {
        if (variant == 1)
            for (int k = 1; k <= n; ++k) mcdatabase.db_enertot(k, 1, 2) = 1e10 * (n + 1 - k);
        if (variant == 2)
            for (int k = 1; k <= n; ++k) mcdatabase.db_enertot(k, 1, 1) = mcdatabase.db_enertot(k, 1, 2) = 7.0;
        std::vector<double> s(n);
        for (int k = 1; k <= n; ++k) s[k - 1] = cell_table(rho, k);
        const double lo = std::min(s.front(), s.back()), hi = std::max(s.front(), s.back());
        for (int rep = 0; rep < 3000; ++rep) {
            double e;
            if (rep % 3 == 0)
                e = s[int(u(gen) * n)];  // exact nodes
            else
                e = lo - 0.1 * (hi - lo) + 1.2 * (hi - lo) * u(gen);
            const int guess = int(u(gen) * (n + 6)) - 3;
            int j1 = guess, j2 = guess;
            hunt(s.data(), n, e, j1);
            hunt_temp(rho, e, j2);
            ASSERT_EQ(j2, j1) << "variant " << variant << " e=" << e << " guess=" << guess;
        }
    }
}

TEST(DustTemperature, CoupledSolverUsesTheDensityWeightedTable) {
    set_model_with_database();
    const int n = imcdatabase.ntemp;
    const double rho[2] = {1e-18, 3e-18};
    const double vol = 4.0;
    const auto& t = mcdatabase.db_temp;
    // The absorbed energies are summed over the populations and divided by the volume.
    auto solve = [&](double e_per_vol) {
        double ecell[DUST_SIZE_MAX * DUST_SPECIES_MAX] = {};
        ecell[0] = 0.25 * e_per_vol * vol;
        ecell[DUST_SIZE_MAX] = 0.75 * e_per_vol * vol;
        return compute_dusttemp_coupled_bd(ecell, rho, vol);
    };
    EXPECT_DOUBLE_EQ(solve(0.5 * cell_table(rho, 1)), 0.5 * t(1));
    for (int k : {2, 50, n - 1}) EXPECT_DOUBLE_EQ(solve(cell_table(rho, k)), t(k)) << k;
    const double e = 0.5 * (cell_table(rho, 70) + cell_table(rho, 71));
    const double f = (e - cell_table(rho, 70)) / (cell_table(rho, 71) - cell_table(rho, 70));
    EXPECT_NEAR(solve(e), (1 - f) * t(70) + f * t(71), 1e-12 * t(71));
    for (double etop : {cell_table(rho, n), 2 * cell_table(rho, n)}) {
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(solve(etop), 76823);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " ERROR: Too high temperature discovered\n");
    }
}

TEST(AbsorptionEvent, CoupledAndDecoupledTemperaturesOfTwoSpecies) {
    for (int mode : {0, 1}) {
        set_model_with_database();
        tempmode.itempdecoup = mode;
        // Species 1 absorbed far more energy per gram than species 2 (enough to outweigh its higher
        // emissivity).
        mcarrays.enerabs(1, 1, IT, IR) = 1e4 * rho_of(1) * mcarrays.cellvol(IT, IR);
        mcarrays.enerabs(1, 2, IT, IR) = 1e2 * rho_of(2) * mcarrays.cellvol(IT, IR);
        auto& tdust = driver_arrays.tdust;
        int seed = -5, inucur = 7, iqstate = 0, iqdone = -1;
        do_absorption_event(tdust, 0.1, 1e25, IR, IT, inucur, 2, 0, seed, iqstate, iqdone);
        EXPECT_EQ(iqdone, 0);
        EXPECT_GE(inucur, 1);
        EXPECT_LE(inucur, ifrequencies.freq_nr);
        const double t1 = tdust(1, 1, IT, IR), t2 = tdust(1, 2, IT, IR);
        if (mode == 1) {
            EXPECT_GT(t1, t2);
            const double vol = mcarrays.cellvol(IT, IR);
            EXPECT_EQ(t1, compute_dusttemp_energy_bd(mcarrays.enerabs(1, 1, IT, IR) / (rho_of(1) * vol), 1, 1));
            EXPECT_EQ(t2, compute_dusttemp_energy_bd(mcarrays.enerabs(1, 2, IT, IR) / (rho_of(2) * vol), 2, 1));
            EXPECT_NEAR(t2, compute_dusttemp_energy_bd(1e2, 2, 1), 1e-12 * t2);
        } else {
            EXPECT_EQ(t1, t2);
            double rho[2] = {rho_of(1), rho_of(2)};
            EXPECT_EQ(t1,
                      compute_dusttemp_coupled_bd(mcarrays.enerabs.at(1, 1, IT, IR), rho, mcarrays.cellvol(IT, IR)));
            EXPECT_GT(t1, 0.0);
        }
        for (int s = 1; s <= 2; ++s) EXPECT_EQ(mcarrays.enerlast(1, s, IT, IR), mcarrays.enerabs(1, s, IT, IR));
        // The temperature follows enerabs, not this event's energy: enerabs itself is left alone.
        EXPECT_EQ(mcarrays.enerabs(1, 1, IT, IR), 1e4 * rho_of(1) * mcarrays.cellvol(IT, IR));
    }
}

TEST(AbsorptionEvent, EnergySharesByOpacityAndByMass) {
    // Re-emission tables that tell the species: species s always re-emits in bin s. The first random
    // number u then picks species 1 exactly when u * (dE1 + dE2) < dE1.
    const int bins[2][3] = {{1, 1, 1}, {2, 2, 2}};
    struct Case {
        const char* what;
        int inucur;
        double rho1, rho2, kappa1, kappa2, share1;
    };
    const Case cases[] = {
        {"opacity: species 1 has twice the contribution", 2, 1.0, 1.0, 2.0, 1.0, 2.0 / 3.0},
        {"opacity: through density", 1, 1e-18, 2e-18, 10.0, 2.5, 2.0 / 3.0},
        {"qplus: densities 1e-18 and 3e-18", -1, 1e-18, 3e-18, 1.0, 1.0, 0.25},
    };
    for (const auto& c : cases) {
        set_handmade_model(2, bins);
        tempmode.itempdecoup = 1;
        dustdenstemp.dustdens(1, 1, IT, IR) = c.rho1;
        dustdenstemp.dustdens(1, 2, IT, IR) = c.rho2;
        for (int i = 1; i <= 3; ++i) {
            mcarrays.kappa_a(i, 1, 1) = c.kappa1;
            mcarrays.kappa_a(i, 1, 2) = c.kappa2;
            mcarrays.alpha_a(i, IT, IR) = c.rho1 * c.kappa1 + c.rho2 * c.kappa2;
        }
        int seed = -31;
        int n1 = 0;
        const int n = 3000;
        for (int rep = 0; rep < n; ++rep) {
            const double u = peek_ran2(seed);
            int inucur = c.inucur, iqstate = 0, iqdone = 0;
            do_absorption_event(driver_arrays.tdust, 0.1, 1.0, IR, IT, inucur, 2, 0, seed, iqstate, iqdone);
            ASSERT_EQ(inucur, u < c.share1 ? 1 : 2) << c.what << " u=" << u;
            n1 += inucur == 1;
        }
        EXPECT_NEAR(double(n1) / n, c.share1, 0.03) << c.what;
    }
}

TEST(AbsorptionEvent, FastModeUpdatesOnlyBeyondTheThreshold) {
    // One species; grid point i re-emits in bin i, so the bin shows which temperature was used.
    const int bins[2][3] = {{1, 2, 3}, {1, 2, 3}};
    struct Case {
        int mode;
        double rise;
        bool update;
    };
    const Case cases[] = {{0, 1.05, false}, {0, 1.20, true}, {1, 1.05, false}, {1, 1.20, true}, {1, 0.85, true}};
    for (const auto& c : cases) {
        set_handmade_model(1, bins);
        tempmode.itempdecoup = c.mode;
        auto& tdust = driver_arrays.tdust;
        tdust(1, 1, IT, IR) = 20.0;  // temperature of the last update: grid point 2
        // Energies below the first grid point: an update moves the temperature below 10 K (bin 1).
        const double enphot = 0.1, elast = 0.5;
        mcarrays.enerlast(1, 1, IT, IR) = elast;
        mcarrays.enerabs(1, 1, IT, IR) = c.rise * elast - enphot;  // enerabs + dE = rise * enerlast
        int seed = -8, inucur = 1, iqstate = 0, iqdone = 0;
        do_absorption_event(tdust, 0.1, enphot, IR, IT, inucur, 2, 1, seed, iqstate, iqdone);
        const double eabs = mcarrays.enerabs(1, 1, IT, IR);
        if (c.update) {
            EXPECT_EQ(tdust(1, 1, IT, IR), compute_dusttemp_energy_bd(eabs, 1, 1));
            EXPECT_EQ(mcarrays.enerlast(1, 1, IT, IR), eabs);
            EXPECT_NE(inucur, 2);  // drawn with the new temperature (not on grid point 2)
        } else {
            EXPECT_EQ(tdust(1, 1, IT, IR), 20.0);
            EXPECT_EQ(mcarrays.enerlast(1, 1, IT, IR), elast);
            EXPECT_EQ(inucur, 2);  // drawn with the old temperature
        }
    }

    // A cell that was never updated (enerlast = 0) is always updated.
    set_handmade_model(1, bins);
    mcarrays.enerabs(1, 1, IT, IR) = 5.0;
    int seed = -8, inucur = 1, iqstate = 0, iqdone = 0;
    do_absorption_event(driver_arrays.tdust, 1e30, 1.0, IR, IT, inucur, 2, 1, seed, iqstate, iqdone);
    EXPECT_EQ(mcarrays.enerlast(1, 1, IT, IR), 5.0);
    EXPECT_EQ(driver_arrays.tdust(1, 1, IT, IR), compute_dusttemp_energy_bd(5.0, 1, 1));
}

// In coupled mode with ifast the update test compares the cell's sums of absorbed energy; a package that
// is not a quantum-grain candidate any more (iqstate >= 1) leaves the quantum-heated species out of those
// sums. Here species 1 is quantum-heated: once its energy decides the test, once species 2's does.
TEST(AbsorptionEvent, CoupledFastTestLeavesQuantumSpeciesOutOfTheSums) {
    const int bins[2][3] = {{1, 2, 3}, {1, 2, 3}};
    struct Case {
        const char* what;
        double abs1, last1, abs2, last2;  // enerabs and enerlast of species 1 (quantum) and 2
        int iqstate;
        bool update;
    };
    // dE = 0.05 for each species (enphot 0.1 shared by equal opacities); enthres 0.1.
    const Case cases[] = {
        {"thermal species grew by half, quantum one steady: counted alone", 100.0, 100.0, 1.45, 1.0, 2, true},
        {"the same with the quantum species counted", 100.0, 100.0, 1.45, 1.0, 0, false},
        {"quantum species grew by half, thermal one steady: left out", 1.45, 1.0, 100.0, 100.0, 2, false},
        {"the same with the quantum species counted", 1.45, 1.0, 0.95, 1.0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_handmade_model(2, bins);
        tempmode.itempdecoup = 0;
        idust.dust_quantum(1) = 1;
        auto& ma = mcarrays;
        ma.enerabs(1, 1, IT, IR) = c.abs1;
        ma.enerlast(1, 1, IT, IR) = c.last1;
        ma.enerabs(1, 2, IT, IR) = c.abs2;
        ma.enerlast(1, 2, IT, IR) = c.last2;
        auto& tdust = driver_arrays.tdust;
        tdust(1, 1, IT, IR) = tdust(1, 2, IT, IR) = 20.0;  // the last update's temperature
        int seed = -8, inucur = 1, iqstate = c.iqstate, iqdone = 0;
        do_absorption_event(tdust, 0.1, 0.1, IR, IT, inucur, 2, 1, seed, iqstate, iqdone);
        ASSERT_EQ(iqdone, 0);
        if (c.update) {
            double rho[2] = {1.0, 1.0};
            const double t = compute_dusttemp_coupled_bd(ma.enerabs.at(1, 1, IT, IR), rho, ma.cellvol(IT, IR));
            EXPECT_EQ(tdust(1, 1, IT, IR), t);
            EXPECT_EQ(tdust(1, 2, IT, IR), t);
            EXPECT_EQ(ma.enerlast(1, 1, IT, IR), c.abs1);
            EXPECT_EQ(ma.enerlast(1, 2, IT, IR), c.abs2);
        } else {
            EXPECT_EQ(tdust(1, 1, IT, IR), 20.0);
            EXPECT_EQ(tdust(1, 2, IT, IR), 20.0);
            EXPECT_EQ(ma.enerlast(1, 1, IT, IR), c.last1);
            EXPECT_EQ(ma.enerlast(1, 2, IT, IR), c.last2);
        }
    }
}

TEST(AbsorptionEvent, QuantumGrainHandOver) {
    const int bins[2][3] = {{1, 1, 1}, {2, 2, 2}};
    // All species quantum-heated: q = 1, always handed over, nothing changed, one random number used.
    set_handmade_model(2, bins);
    idust.dust_quantum(1) = idust.dust_quantum(2) = 1;
    mcarrays.enerabs(1, 1, IT, IR) = 3.0;
    int seed = -4;
    for (int rep = 0; rep < 200; ++rep) {
        const GenState g = save_gen(seed);
        int inucur = 2, iqstate = 1, iqdone = 0;
        do_absorption_event(driver_arrays.tdust, 0.1, 1.0, IR, IT, inucur, 2, 0, seed, iqstate, iqdone);
        ASSERT_EQ(iqdone, 1);
        ASSERT_EQ(inucur, 2);
        ASSERT_EQ(iqstate, 1);
        ASSERT_EQ(driver_arrays.tdust(1, 1, IT, IR), 0.0);
        ASSERT_EQ(mcarrays.enerlast(1, 1, IT, IR), 0.0);
        const double next = ran2(seed);
        restore_gen(g, seed);
        ran2(seed);
        ASSERT_EQ(ran2(seed), next);
    }

    // Species 1 quantum-heated with share 1/2: handed over exactly when the draw is <= 1/2. A thermal
    // re-emission resets iqstate 1 to 0; the quantum species keeps its temperature in decoupled mode.
    set_handmade_model(2, bins);
    tempmode.itempdecoup = 1;
    idust.dust_quantum(1) = 1;
    mcarrays.enerabs(1, 1, IT, IR) = 3.0;
    mcarrays.enerabs(1, 2, IT, IR) = 3.0;
    for (int rep = 0; rep < 400; ++rep) {
        const double u = peek_ran2(seed);
        int inucur = 3, iqstate = 1, iqdone = 0;
        do_absorption_event(driver_arrays.tdust, 0.1, 1.0, IR, IT, inucur, 2, 0, seed, iqstate, iqdone);
        ASSERT_EQ(iqdone, u <= 0.5 ? 1 : 0) << u;
        ASSERT_EQ(iqstate, iqdone ? 1 : 0);
        ASSERT_EQ(driver_arrays.tdust(1, 1, IT, IR), 0.0);
        if (!iqdone) {
            ASSERT_EQ(driver_arrays.tdust(1, 2, IT, IR), compute_dusttemp_energy_bd(3.0, 2, 1));
        }
    }

    // iqstate 2 (a special quantum mode): no hand-over test, iqstate kept, quantum species left out.
    driver_arrays.tdust(1, 1, IT, IR) = 0.0;
    int inucur = 3, iqstate = 2, iqdone = 0;
    do_absorption_event(driver_arrays.tdust, 0.1, 1.0, IR, IT, inucur, 2, 0, seed, iqstate, iqdone);
    EXPECT_EQ(iqdone, 0);
    EXPECT_EQ(iqstate, 2);
    EXPECT_EQ(driver_arrays.tdust(1, 1, IT, IR), 0.0);
}

TEST(AbsorptionEvent, Stops) {
    const int bins[2][3] = {{1, 1, 1}, {2, 2, 2}};
    auto event = [](int inucur, int imethod, int iqstate = 0) {
        int seed = -1, iqdone = 0;
        do_absorption_event(driver_arrays.tdust, 0.1, 1.0, IR, IT, inucur, imethod, 0, seed, iqstate, iqdone);
    };

    set_handmade_model(2, bins);
    dustopac.dust_freq_wgt(1) = 0.0;
    EXPECT_STOP_CODE(event(1, 2), 32222);

    struct Msg {
        int inucur, imethod;
        const char* text;
    };
    const Msg plain[] = {{1, 0, " ERROR: imethod=0 and imethod=1 are obsolete\n"},
                         {1, 1, " ERROR: imethod=0 and imethod=1 are obsolete\n"},
                         {0, 2, " INTERNAL ERROR: Dont know what to do with inucur = 0\n"},
                         {-2, 2, " INTERNAL ERROR: Dont know what to do with inucur = -2\n"}};
    for (const auto& m : plain) {
        set_handmade_model(2, bins);
        testing::internal::CaptureStdout();
        EXPECT_STOP_PLAIN(event(m.inucur, m.imethod));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), m.text);
    }

    set_handmade_model(2, bins);
    idust.dust_nr_size(1) = 2;
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(event(-1, 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ERROR: This qplus mode only possible\n        with dust_nr_size.eq.1\n");

    // alpha_a that does not match the opacities: shares that do not add up, quantum share above 1.
    set_handmade_model(2, bins);
    for (int i = 1; i <= 3; ++i) mcarrays.alpha_a(i, IT, IR) = 1.0;  // shares add up to 2
    EXPECT_STOP_CODE(event(1, 2), 34123);
    idust.dust_quantum(1) = idust.dust_quantum(2) = 1;
    EXPECT_STOP_CODE(event(1, 2, 1), 92091);
    for (int i = 1; i <= 3; ++i) mcarrays.alpha_a(i, IT, IR) = 2.0 / (1.0 + 1e-7);  // off by 1e-7: accepted
    event(1, 2);
}
