// Monte Carlo preparation: working arrays (walls, volumes, coefficients, cleared tallies) and sources.
#include <cmath>
#include <string>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "tests/testutil.h"

using namespace kivor;

namespace {

// Grid walls (upper-half theta walls only), one frequency of weight 1 and the given species densities.
void make_grid(const std::vector<double>& ri, const std::vector<double>& thetai, int nspec = 1, int nfreq = 1) {
    // All tests work on the same global state, so whatever an earlier test wrote has to go before
    // the new grid is set. Tests write their own densities, opacities and sources after this call
    // for the same reason.
    reset_model_state();
    irsi.nr = int(ri.size()) - 1;
    // ntheta counts the rows of both hemispheres while thetai lists walls down to the equator
    // only: the walls {0, pi/2} bound one row and give ntheta = 2.
    irsi.ntheta = 2 * (int(thetai.size()) - 1);
    for (int k = 1; k <= irsi.nr + 1; ++k) rsi.ri(k) = ri[k - 1];
    for (int k = 1; k < int(thetai.size()) + 1; ++k) rsi.thetai(k) = thetai[k - 1];
    ifrequencies.freq_nr = nfreq;
    for (int inu = 1; inu <= nfreq; ++inu) dustopac.dust_freq_wgt(inu) = 1.0;
    idust.dust_nr_species = nspec;
    for (int s = 1; s <= nspec; ++s) idust.dust_nr_size(s) = 1;
}

// The sizes start at -1, which no valid grid gives, so an output that the preparation leaves unset
// fails the comparison.
struct Prepared {
    int nr = -1, nth2 = -1, imirt = -1;
};

// Runs the preparation on the global driver arrays. The volumes, coefficients and walls are left
// in mcarrays, so tests that only look there drop the returned sizes.
Prepared prep() {
    Prepared p;
    prep_monte_carlo_arrays(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, p.nr, p.nth2,
                            p.imirt);
    return p;
}

}  // namespace

TEST(PrepMonteCarlo, SingleCellVolumeAndSizes) {
    make_grid({1.0, 2.0}, {0.0, kPiHalf});
    const Prepared p = prep();
    EXPECT_EQ(p.nr, 1);
    EXPECT_EQ(p.nth2, 1);
    EXPECT_EQ(p.imirt, 1);
    // (2 pi / 3) * (2^3 - 1^3) = 14.660765716752367; the double result is one unit in the last place
    // lower because |cos(0) - cos(pi/2)| = 1 - 6.1e-17 rounds to 0.9999999999999999.
    EXPECT_DOUBLE_EQ(mcarrays.cellvol(1, 1), 14.660765716752367);
    // EXPECT_DOUBLE_EQ allows a few units in the last place; this exact comparison pins the result
    // to the bit, with the factors 2 pi / 3, 2^3 - 1^3 and the rounded cosine difference
    // multiplied in this order.
    EXPECT_EQ(mcarrays.cellvol(1, 1), 2.0943951023931953 * 7.0 * 0.9999999999999999);
}

TEST(PrepMonteCarlo, VolumesFillTheHemisphere) {
    // Odd ntheta: nth2 = (ntheta + 1) / 2 rows.
    make_grid({0.5, 1.0, 3.0, 4.0}, {0.0, 0.3, 1.0, kPiHalf});
    // Replaces the 6 that make_grid derived from four walls. (5 + 1) / 2 = 3 still matches the
    // three rows between those walls.
    irsi.ntheta = 5;
    const Prepared p = prep();
    ASSERT_EQ(p.nth2, 3);
    double sum = 0;
    for (int ir = 1; ir <= 3; ++ir)
        for (int it = 1; it <= 3; ++it) sum += mcarrays.cellvol(it, ir);
    // Neighbouring cells share walls, so the cosine differences add up to cos(0) - cos(pi/2) = 1
    // and the cubes to 4^3 - 0.5^3 = 64 - 0.125. A gap or an overlap between cells would change
    // the sum.
    EXPECT_NEAR(sum, 2.0943951023931953 * (64.0 - 0.125), 1e-12 * sum);
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(mcarrays.mc_ri(k), rsi.ri(k));
    EXPECT_EQ(mcarrays.mc_thetai(2), 0.3);
    EXPECT_EQ(mcarrays.mc_thetai(3), 1.0);
}

TEST(PrepMonteCarlo, ExtinctionSumsOverSpecies) {
    make_grid({1.0, 2.0}, {0.0, kPiHalf}, 2, 2);
    dustdenstemp.dustdens(1, 1, 1, 1) = 1e-18;
    dustdenstemp.dustdens(1, 2, 1, 1) = 2e-18;
    // Opacities are indexed (frequency, size, species) and must be set before prep(), which
    // multiplies them by the densities. At frequency 2 the absorption is 1e-18 * 10 + 2e-18 * 100
    // = 2.1e-16 and the scattering 1e-18 * 1 + 2e-18 * 3 = 7e-18.
    mcarrays.kappa_a(2, 1, 1) = 10.0;
    mcarrays.kappa_a(2, 1, 2) = 100.0;
    mcarrays.kappa_s(2, 1, 1) = 1.0;
    mcarrays.kappa_s(2, 1, 2) = 3.0;
    mcarrays.kappa_a(1, 1, 1) = 5.0;
    prep();
    EXPECT_DOUBLE_EQ(mcarrays.alpha_a(2, 1, 1), 2.1e-16);
    EXPECT_DOUBLE_EQ(mcarrays.alpha_s(2, 1, 1), 7e-18);
    EXPECT_DOUBLE_EQ(mcarrays.alpha_a(1, 1, 1), 5e-18);
    EXPECT_EQ(mcarrays.alpha_s(1, 1, 1), 0.0);
}

TEST(PrepMonteCarlo, EquatorAndPoleChecks) {
    // The equator wall has two ways to fail: 1.57 is off by 8e-4 and stops with 91478, while 1.56
    // and 1.58 are off by about 1e-2 and stop with 13. At the pole 5e-7 passes and 2e-6 does not.
    struct Case {
        double first, last;
        int code;  // 0: accepted
        const char* printed;
    };
    const Case cases[] = {
        {0.0, 1.5707963, 0, ""},
        {5e-7, kPiHalf, 0, ""},
        {0.0, 1.5700, 91478, " 1.57 1.5707963267948966\n"},
        {0.0, 1.56, 13, " Monte Carlo: ERROR in interface grid!!\n"},
        {0.0, 1.58, 13, " Monte Carlo: ERROR in interface grid!!\n"},
        {2e-6, kPiHalf, 91477, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "walls " << c.first << " .. " << c.last);
        make_grid({1.0, 2.0}, {c.first, 0.8, c.last});
        testing::internal::CaptureStdout();
        if (c.code == 0) {
            prep();
            // Accepted walls are snapped, not copied: 1.5707963 becomes exactly pi/2 and 5e-7
            // becomes exactly 0, hence the exact comparisons.
            EXPECT_EQ(mcarrays.mc_thetai(3), kPiHalf);
            EXPECT_EQ(mcarrays.mc_thetai(1), 0.0);
        } else {
            EXPECT_STOP_CODE(prep(), c.code);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

TEST(PrepMonteCarlo, TemperatureDependentOpacitiesAreRefused) {
    make_grid({1.0, 2.0}, {0.0, kPiHalf});
    idustopac.dust_opac_tempdep = 1;
    // No start values are needed, since the call is expected to stop and nothing reads these
    // afterwards.
    int nr, nth2, imirt;
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(prep_monte_carlo(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, nr, nth2,
                                      imirt),
                     13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " PROBLEM: Temperature dependent opacities\n   not yet allowd in Monte Carlo module...\n");
}

TEST(PrepMonteCarlo, ClearsEveryTally) {
    make_grid({1.0, 2.0, 3.0}, {0.0, 0.7, kPiHalf}, 2, 3);
    for (int ir = 1; ir <= 2; ++ir) {
        for (int it = 1; it <= 2; ++it) {
            for (int inu = 1; inu <= 3; ++inu) {
                // Each array gets its own nonzero value, so the value printed by a failing check
                // tells which array kept its old contents. The loops cover every cell, frequency
                // and species of the grid.
                driver_arrays.scatsrc(inu, it, ir) = 1;
                driver_arrays.miquant(inu, it, ir) = 2;
                mcarrays.enerspare(inu, it, ir) = 3;
                // The escape counts have no radial index, so both passes over ir write the same
                // elements.
                mcescape.escount(inu, it) = 4;
            }
            for (int s = 1; s <= 2; ++s) {
                driver_arrays.tdust(1, s, it, ir) = 5;
                mcarrays.enerabs(1, s, it, ir) = 6;
                mcarrays.enerlast(1, s, it, ir) = 7;
            }
            photcount.ilast(it, ir) = 8;
            photcount.nvisit(it, ir) = 9;
        }
    }
    photcount.iphot = 10;
    prep();
    for (int ir = 1; ir <= 2; ++ir) {
        for (int it = 1; it <= 2; ++it) {
            for (int inu = 1; inu <= 3; ++inu) {
                EXPECT_EQ(driver_arrays.scatsrc(inu, it, ir), 0);
                EXPECT_EQ(driver_arrays.miquant(inu, it, ir), 0);
                EXPECT_EQ(mcarrays.enerspare(inu, it, ir), 0);
                EXPECT_EQ(mcescape.escount(inu, it), 0);
            }
            for (int s = 1; s <= 2; ++s) {
                EXPECT_EQ(driver_arrays.tdust(1, s, it, ir), 0);
                EXPECT_EQ(mcarrays.enerabs(1, s, it, ir), 0);
                EXPECT_EQ(mcarrays.enerlast(1, s, it, ir), 0);
            }
            EXPECT_EQ(photcount.ilast(it, ir), 0);
            EXPECT_EQ(photcount.nvisit(it, ir), 0);
        }
    }
    EXPECT_EQ(photcount.iphot, 0);
}

// ---------------------------------------------------------------- sources

namespace {
// Two shells of two rows with two frequencies. prep() has to run here because the heating and
// emission tests weigh their cells with mcarrays.cellvol, which it fills.
void make_source_grid(int iquantum) {
    make_grid({1.0, 2.0, 3.0}, {0.0, 0.7, kPiHalf}, 1, 2);
    prep();
    tempmode.iquantum = iquantum;
}
}  // namespace

TEST(SetupSources, StarAloneGivesHalfItsLuminosityPerPackage) {
    make_source_grid(0);
    // L_star = pi S 4 pi R^2 w summed over two frequencies: 1e33 + 3e33.
    radbound.R_star = 1e11;
    // pi * 4 pi R^2 with R^2 = 1e22. Dividing by it makes the two frequencies, each of weight 1,
    // contribute exactly the luminosities wanted.
    const double per_unit = 3.141592653589793 * 12.566370614359172 * 1e22;
    radbound.S_star(1) = 1e33 / per_unit;
    radbound.S_star(2) = 3e33 / per_unit;
    double enphot = 0;
    testing::internal::CaptureStdout();
    setup_sources(1000, enphot);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_DOUBLE_EQ(radbound.L_star, 4e33);
    EXPECT_EQ(radbound.L_ext, 0.0);
    EXPECT_EQ(qpl.L_qplus, 0.0);
    // 0.5 * 4e33 / 1000 packages = 2e30.
    EXPECT_DOUBLE_EQ(enphot, 2e30);
}

TEST(SetupSources, ExternalFieldEntersThroughTheOuterSphere) {
    make_source_grid(0);
    // make_grid sets all weights to 1, which would hide a missing weight; 4 makes it show in
    // L_ext.
    dustopac.dust_freq_wgt(2) = 4.0;
    radbound.J_ext(2) = 1e-5;
    double enphot = 0;
    setup_sources(10, enphot);
    const double l_ext = 3.141592653589793 * 1e-5 * 12.566370614359172 * 9.0 * 4.0;  // outer radius 3 cm
    EXPECT_DOUBLE_EQ(radbound.L_ext, l_ext);
    EXPECT_DOUBLE_EQ(enphot, 0.5 * l_ext / 10);
}

TEST(SetupSources, QplusTableRunsOverTheCellsThetaFastest) {
    make_source_grid(0);
    // No heating: no table, no check.
    qpl.qplus_cum.fill(-7.0);
    double enphot = 0;
    setup_sources(100, enphot);
    EXPECT_EQ(qpl.L_qplus, 0.0);
    // -7 cannot be a cumulative share, so finding it at both ends shows that the table was not
    // written.
    EXPECT_EQ(qpl.qplus_cum(1), -7.0);
    EXPECT_EQ(qpl.qplus_cum(5), -7.0);
    // Heating in cells (it, ir) = (2, 1) and (1, 2), i.e. k = 2 and k = 3.
    qpl.qplus(2, 1) = 1.0;
    qpl.qplus(1, 2) = 3.0;
    setup_sources(100, enphot);
    // The star and the external field are zero here, so these two cells make up the whole
    // luminosity, each with heating rate times volume.
    const double e21 = mcarrays.cellvol(2, 1), e12 = 3.0 * mcarrays.cellvol(1, 2);
    EXPECT_DOUBLE_EQ(qpl.L_qplus, e21 + e12);
    // Entry k holds the shares of the cells before cell k, so four cells need five entries. Cell 2
    // first shows in entry 3, and cell 3 completes the sum in entry 4; the unheated cell 4 leaves
    // entry 5 at 1.
    EXPECT_EQ(qpl.qplus_cum(1), 0.0);
    EXPECT_EQ(qpl.qplus_cum(2), 0.0);
    EXPECT_DOUBLE_EQ(qpl.qplus_cum(3), e21 / (e21 + e12));
    EXPECT_DOUBLE_EQ(qpl.qplus_cum(4), 1.0);
    EXPECT_DOUBLE_EQ(qpl.qplus_cum(5), 1.0);
    EXPECT_DOUBLE_EQ(enphot, 0.5 * (e21 + e12) / 100);
}

TEST(SetupSources, QplusTableThatDoesNotAddUpStops) {
    make_source_grid(0);
    // Heating and cooling that cancel almost exactly: L_qplus = (11 + 1e16) - 1e16 = 12 after rounding,
    // and the running sum of the shares ends at 0.875.
    for (int ir = 1; ir <= 2; ++ir)
        for (int it = 1; it <= 2; ++it) mcarrays.cellvol(it, ir) = 1.0;
    // With unit volumes the luminosities equal these rates. Doubles near 1e16 are 2 apart, so 11 +
    // 1e16 becomes 1e16 + 12. The shares near 8.3e14 are 0.125 apart: 11/12 plus 1e16/12 is
    // rounded to a fraction of .25, and subtracting the share ending in .375 leaves 0.875 instead
    // of 1.
    qpl.qplus(1, 1) = 11.0;
    qpl.qplus(2, 1) = 1e16;
    qpl.qplus(1, 2) = -1e16;
    double enphot = 0;
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(setup_sources(100, enphot));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " INTERNAL ERROR: qplus somehow doesnt add up\n");
}

TEST(SetupSources, QuantumEmissionOnlyForIquantumMinusNineToMinusOne) {
    struct Case {
        int iquantum;
        bool emission;
        const char* printed;
    };
    const Case cases[] = {
        {0, false, ""}, {-10, false, ""}, {-11, false, ""}, {1, false, ""},
        {-1, false, " L_emisquant/L_star = 0\n"},  // printed even when there is no emission
        {-9, true, " L_emisquant/L_star = "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iquantum);
        make_source_grid(c.iquantum);
        radbound.R_star = 1.0;
        radbound.S_star(1) = 1.0;  // L_star = 4 pi^2
        const double l_star = 3.141592653589793 * 1.0 * 12.566370614359172 * 1.0;
        // Emission of element (inu, it, ir) = (2, 1, 2) only, worth half the star.
        emsqt.emisquant(2, 1, 2) = 0.5 * l_star / (12.566370614359172 * mcarrays.cellvol(1, 2));
        // With iquantum = -1 there is no emission at all; for the values outside -9..-1 it is ignored.
        if (c.iquantum == -1) emsqt.emisquant(2, 1, 2) = 0.0;
        // Refilled for each case, so that a table written by an earlier case cannot pass for one
        // left alone.
        emsqt.emisquant_cum.fill(-7.0);
        double enphot = 0;
        testing::internal::CaptureStdout();
        // With a single package, enphot is simply half the total luminosity.
        setup_sources(1, enphot);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.emission) {
            // This has to be an ASSERT: the next line cuts the text at the length of the prefix,
            // and substr throws if the output is shorter than that.
            ASSERT_EQ(out.substr(0, std::string(c.printed).size()), c.printed);
            // The ratio is parsed rather than compared as text, because rounding in the volume may
            // change its last digits.
            EXPECT_DOUBLE_EQ(std::stod(out.substr(std::string(c.printed).size())), 0.5);
        } else {
            EXPECT_EQ(out, c.printed);
        }
        if (c.emission) {
            EXPECT_DOUBLE_EQ(emsqt.L_emisquant, 0.5 * l_star);
            // Element k = it + nth2 (ir - 1) + nr nth2 (inu - 1) = 1 + 2 + 4 = 7 carries everything.
            EXPECT_EQ(emsqt.emisquant_cum(7), 0.0);
            // The grid has 2 * 2 * 2 = 8 elements and the table 9 entries. Element 7 is counted
            // from entry 8 on, and element 8 adds nothing to entry 9.
            EXPECT_DOUBLE_EQ(emsqt.emisquant_cum(8), 1.0);
            EXPECT_DOUBLE_EQ(emsqt.emisquant_cum(9), 1.0);
            // The star counts 1 and the emission 0.5, so the package carries half of 1.5 l_star.
            EXPECT_DOUBLE_EQ(enphot, 0.5 * 1.5 * l_star);
        } else {
            EXPECT_EQ(emsqt.L_emisquant, 0.0);
            // This holds for iquantum = -1 too: the ratio is printed, but with zero emission no
            // table is built.
            EXPECT_EQ(emsqt.emisquant_cum(1), -7.0);
            EXPECT_DOUBLE_EQ(enphot, 0.5 * l_star);
        }
        EXPECT_EQ(emslc.L_emisloc, 0.0);
    }
}
