// Dust opacity files, opacity lookup and frequency weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dust/dust.h"
#include "core/state.h"
#include "tests/testutil.h"

namespace kivor {
namespace {

using test::ScratchDir;
using test::write_file;

// A frequency grid of n points 1, 2, 4, ... Hz in the model state.
void set_freq_grid(int n) {
    // The readers compare a file's frequency count with freq_nr, so count and points are set
    // together here; nu is indexed from 1.
    ifrequencies.freq_nr = n;
    // For n = 6 this gives 1, 2, 4, 8, 16, 32. Powers of two are exact in a double, which lets the
    // weight tests compare with EXPECT_EQ instead of a tolerance.
    for (int i = 1; i <= n; ++i) frequencies.nu(i) = std::ldexp(1.0, i - 1);
}

// A plain opacity file with nfreq frequencies: absorption 100*i, scattering 10*i.
std::string plain_opacity(int nfreq, int nsize = 1) {
    // The header holds the frequency count and the size count; all absorption values follow, then
    // all scattering values. nsize changes only the header and adds no second block, so a value
    // above 1 suits only tests that stop at the header.
    std::string s = std::to_string(nfreq) + " " + std::to_string(nsize) + "\n";
    for (int i = 1; i <= nfreq; ++i) s += std::to_string(100 * i) + ".0\n";
    for (int i = 1; i <= nfreq; ++i) s += std::to_string(10 * i) + ".0\n";
    return s;
}

// A ranged opacity file with one range tmin..tmax.
std::string ranged_opacity(int nfreq, const std::string& trange, int nrange = 1) {
    // The leading -1 stands where a plain file has its frequency count and selects the ranged
    // layout. nrange changes only the announced number of ranges: the body always holds one range,
    // so other values suit only tests that stop at the header.
    std::string s = "-1 " + std::to_string(nfreq) + "\n1 0 " + std::to_string(nrange) + "\n" + trange + "\n";
    for (int i = 1; i <= nfreq; ++i) s += std::to_string(100 * i) + ".0\n";
    for (int i = 1; i <= nfreq; ++i) s += std::to_string(10 * i) + ".0\n";
    return s;
}

// dustopac.inp of format 1 with one species: style, index and the style's extra lines.
std::string master_format1(int style, int index, const std::string& extra = "") {
    // In format 1 the index directly follows the style, and the extra lines come after the index.
    // Format 2 puts a mode line and its values before the index, so those tests build their text
    // by hand.
    return "1\n1\n-----\n" + std::to_string(style) + "\n" + std::to_string(index) + "\n" + extra + "-----\n";
}

// Shared set-up for the tests that read files. The tables live in global model state, so each test
// begins with a reset and a six-point grid, matching files made with nfreq = 6.
class DustRead : public ::testing::Test {
protected:
    void SetUp() override {
        reset_model_state();
        set_freq_grid(6);
    }
    // Constructed before SetUp and destroyed after the test body. Tests write and read files by
    // bare name, and MissingFilesStop13 depends on finding no dustopac.inp at its start.
    ScratchDir dir;
};

TEST(DustFilename, BuildsIndexedNames) {
    struct Case {
        std::string base;
        int index;
        std::string ext;
        std::string expected;
    };
    const Case cases[] = {
        {"dustopac_", 7, ".inp", "dustopac_7.inp"},      {"dustopac_", 0, ".inp", "dustopac_0.inp"},
        {"dustopac_", 12, ".inp", "dustopac_12.inp"},    {"dustopac_", 999, ".inp", "dustopac_999.inp"},
        {"dustopac_   ", 3, ".inp  ", "dustopac_3.inp"},
    };
    // The index is written without leading zeros, and 0 and 999 are the accepted ends. Trailing
    // blanks of both base and extension are dropped before joining, as the last case shows.
    for (const auto& c : cases) EXPECT_EQ(make_indexed_filename(c.base, c.index, c.ext), c.expected);
    // Names are cut to 80 characters. With a base of 85 the cut falls inside the base, so neither
    // index nor extension survives.
    EXPECT_EQ(make_indexed_filename(std::string(85, 'a'), 5, ".inp"), std::string(80, 'a'));
}

TEST(DustFilename, IndexOutsideRangeStops729) {
    // The two values just outside the accepted range of 0 to 999.
    for (int index : {-1, 1000}) {
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(make_indexed_filename("dustopac_", index, ".inp"), 729);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR in make_indexed_filename()"), std::string::npos);
    }
}

TEST_F(DustRead, PlainFileFormat1) {
    // Extra numbers on a value line are ignored: only the first counts.
    std::string opac = "6 1\n100.0 999.0 999.0\n200\n300\n400\n500\n600\n0.0\n20\n30\n40\n50\n60\n";
    // Index 7 in the master file leads to dustopac_7.inp, so the number selects the file while the
    // species itself is stored as number 1.
    write_file("dustopac.inp", master_format1(-1, 7));
    write_file("dustopac_7.inp", opac);
    read_dustdata();
    EXPECT_EQ(idust.dust_nr_species, 1);
    EXPECT_EQ(idust.dust_nr_size(1), 1);
    // A plain file carries no temperature range, yet counts as having one: it spans 0 to 1e33, and
    // such a range leaves dust_opac_tempdep at 0.
    EXPECT_EQ(idust.dust_nr_trange(1), 1);
    EXPECT_EQ(idust.dust_quantum(1), 0);
    EXPECT_EQ(dustopac.dust_kappa_abs(1, 1, 1, 1), 100.0);
    EXPECT_EQ(dustopac.dust_kappa_abs(6, 1, 1, 1), 600.0);
    EXPECT_EQ(dustopac.dust_kappa_scat(1, 1, 1, 1), 0.0);  // zero scattering is allowed
    EXPECT_EQ(dustopac.dust_kappa_scat(6, 1, 1, 1), 60.0);
    EXPECT_EQ(dustopac.dust_trange_tmin(1, 1), 0.0);
    EXPECT_EQ(dustopac.dust_trange_tmax(1, 1), 1e33);
    EXPECT_EQ(idustopac.dust_opac_tempdep, 0);
    EXPECT_EQ(idustopac.dust_opac_loaded, 1);
    // With no dustopac_fwgt.inp present, read_dustdata computes the weights itself. The end
    // weights are half the distance to the neighbour: (2 - 1) / 2 = 0.5 and (32 - 16) / 2 = 8.
    EXPECT_EQ(idust.dust_freqwgt_ready, 1);
    EXPECT_EQ(dustopac.dust_freq_wgt(1), 0.5);  // computed trapezoidal weights
    EXPECT_EQ(dustopac.dust_freq_wgt(6), 8.0);
}

TEST_F(DustRead, Format2QuantumModes) {
    struct Case {
        int mode;
        std::string lines;  // value lines that follow the mode line
        int quantum;
        double param;
    };
    // Modes 2, 4 and 5 are followed by one, two and three value lines, and only the first value is
    // kept as the parameter. The stored quantum is a flag: 1 for every nonzero mode listed, not
    // the mode number.
    const Case cases[] = {
        {0, "", 0, 0.0}, {1, "", 1, 0.0}, {2, "7.5\n", 1, 7.5}, {4, "7.5\n99\n", 1, 7.5}, {5, "7.5\n99\n98\n", 1, 7.5},
        {6, "", 1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        reset_model_state();
        set_freq_grid(6);
        // Preset to a value no case expects. Modes 1 and 6 must therefore store 0.0 themselves; a
        // parameter left untouched would show as -1.
        dustopac.dust_quantum_param(1) = -1.0;
        // The index line after the mode's value lines must still be read as the index.
        write_file("dustopac.inp", "2\n1\n-----\n-1\n" + std::to_string(c.mode) + "\n" + c.lines + "4\n-----\n");
        // Only index 4 has a file. If mode 5 consumed one line too few, 98 would be taken as the
        // index and the open would fail.
        write_file("dustopac_4.inp", plain_opacity(6));
        read_dustdata();
        EXPECT_EQ(idust.dust_quantum(1), c.quantum);
        // For mode 0 the parameter is left unchecked, since the quantum flag is 0.
        if (c.mode != 0) {
            EXPECT_EQ(dustopac.dust_quantum_param(1), c.param);
        }
        EXPECT_EQ(dustopac.dust_kappa_abs(3, 1, 1, 1), 300.0);
    }
    // Mode 3 stops with its own code and prints nothing, unlike the unsupported styles, which
    // print a message.
    write_file("dustopac.inp", "2\n1\n-----\n-1\n3\n4\n-----\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_dustdata(), 18099);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DustRead, TwoSpeciesFormat2) {
    // Species are numbered by the order of their blocks. The first block has mode 0 and index 1,
    // the second mode 1 and index 2; the separator line may be of = or - characters.
    write_file("dustopac.inp", "2\n2\n=====\n-1\n0\n1\n-----\n-1\n1\n2\n-----\n");
    write_file("dustopac_1.inp", plain_opacity(6));
    write_file("dustopac_2.inp", "6 1\n1\n2\n3\n4\n5\n6\n0\n0\n0\n0\n0\n0\n");
    read_dustdata();
    EXPECT_EQ(idust.dust_nr_species, 2);
    EXPECT_EQ(idust.dust_quantum(1), 0);
    EXPECT_EQ(idust.dust_quantum(2), 1);
    // The same frequency is read for both species. The files differ by a factor of 100 there, so
    // swapped or overwritten tables would show.
    EXPECT_EQ(dustopac.dust_kappa_abs(2, 1, 1, 1), 200.0);
    EXPECT_EQ(dustopac.dust_kappa_abs(2, 1, 1, 2), 2.0);
}

TEST_F(DustRead, TemperatureLimitStyles) {
    struct Case {
        int style;
        std::string lines;
        double tmin, tmax, soft_lo, soft_hi;
        int tempdep;
    };
    // Style -2 takes the low limit, then the high limit. Style -3 puts a softness after each
    // limit: 20 with softness 5, then 1500 with softness 100.
    const Case cases[] = {
        {-2, "0\n0\n", 0.0, 1e33, 0.0, 0.0, 0},     // no limit takes effect
        {-2, "0\n0.01\n", 0.0, 1e33, 0.0, 0.0, 0},  // a high limit of 0.01 or less is ignored
        {-2, "20\n1500\n", 20.0, 1500.0, 0.0, 0.0, 1},
        {-3, "20\n-5\n1500\n-100\n", 20.0, 1500.0, 5.0, 100.0, 1},  // softness stored as absolute values
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // Without a reset, limits, softness or the dependence flag from the previous case could
        // pass for results of this one.
        reset_model_state();
        set_freq_grid(6);
        write_file("dustopac.inp", master_format1(c.style, 1, c.lines));
        write_file("dustopac_1.inp", plain_opacity(6));
        read_dustdata();
        EXPECT_EQ(dustopac.dust_trange_tmin(1, 1), c.tmin);
        EXPECT_EQ(dustopac.dust_trange_tmax(1, 1), c.tmax);
        EXPECT_EQ(dustopac.dust_temp_low_soft(1), c.soft_lo);
        EXPECT_EQ(dustopac.dust_temp_high_soft(1), c.soft_hi);
        EXPECT_EQ(idustopac.dust_opac_tempdep, c.tempdep);
    }
}

TEST_F(DustRead, UnsupportedStylesStop) {
    // The opacity file exists, so a stop with code 13 below cannot come from a missing file, which
    // uses the same code.
    write_file("dustopac_1.inp", plain_opacity(6));
    write_file("dustopac.inp", master_format1(-4, 1));
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_dustdata(), 55);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Sorry, dust input type -4 not yetfinished."),
              std::string::npos);
    // Style -4 has a separate code and message; the values here fall outside -1 to -4 and share
    // the general stop.
    for (int style : {-5, 0, 1}) {
        write_file("dustopac.inp", master_format1(style, 1));
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(read_dustdata(), 13);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("other input modes than -1 not yet implemented"),
                  std::string::npos);
    }
}

TEST_F(DustRead, ThreeSpeciesStopBeforeAnyOpacityFile) {
    // The count of 3 exceeds the limit, while TwoSpeciesFormat2 shows that 2 is accepted. Only one
    // species block follows, so the stop must come from the count alone.
    write_file("dustopac.inp", "1\n3\n-----\n-1\n1\n-----\n");  // no dustopac_1.inp exists
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(read_dustdata());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR in file dustopac.inp: Too many species specified."), std::string::npos);
    EXPECT_EQ(out.find("Could not open"), std::string::npos);
    // The rejected count is not stored; the value from the reset remains.
    EXPECT_EQ(idust.dust_nr_species, 0);
}

TEST_F(DustRead, MissingFilesStop13) {
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_dustdata(), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Could not open file dustopac.inp"), std::string::npos);

    // The master file now exists and names index 7, which moves the failure on to the opacity
    // file.
    write_file("dustopac.inp", master_format1(-1, 7));
    testing::internal::CaptureStdout();
    // The name dustopac_7.inp has 14 characters, so 66 blanks must follow it in the message.
    EXPECT_STOP_CODE(read_dustdata(), 13);
    // The name is reported blank-padded to 80 characters.
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("Could not open file dustopac_7.inp" + std::string(80 - 14, ' ')),
        std::string::npos);
}

TEST_F(DustRead, HeaderChecksStop13BeforeStoring) {
    struct Case {
        int ispec;
        std::string file;
        std::string message;
    };
    // Each case breaks one header rule: frequency count 5 against a grid of 6, two sizes, species
    // number 3, two ranges, and no range at all.
    const Case cases[] = {
        {1, plain_opacity(5), "not equal to the number in frequency.inp"},
        {1, plain_opacity(6, 2), "exceeds maximum as specified in Makefile"},
        {3, plain_opacity(6), "maximum as specified in Makefile"},
        {1, ranged_opacity(6, "0 1500", 2), "points is larger than DUST_TRANGE_MAX"},
        {1, ranged_opacity(6, "0 1500", 0), "at least one opacity temperature range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        reset_model_state();
        set_freq_grid(6);
        write_file("dustopac_1.inp", c.file);
        testing::internal::CaptureStdout();
        // Called directly, without a master file. Through read_dustdata a third species would
        // already stop at the species count and never reach this check.
        EXPECT_STOP_CODE(read_dustopac_file(c.ispec, "dustopac_1.inp"), 13);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
        // Both counts must still be 0 from the reset, which shows that the header is checked
        // before anything is stored for the species.
        EXPECT_EQ(idust.dust_nr_size(1), 0);
        EXPECT_EQ(idust.dust_nr_trange(1), 0);
    }
}

TEST_F(DustRead, RangedFile) {
    write_file("dustopac_1.inp", ranged_opacity(6, "0 1500"));
    read_dustopac_file(1, "dustopac_1.inp");
    // The upper limit of 1500 K makes the opacity temperature dependent, unlike the 0 to 1e33
    // range of a plain file.
    EXPECT_EQ(idustopac.dust_opac_tempdep, 1);
    EXPECT_EQ(dustopac.dust_trange_tmin(1, 1), 0.0);
    EXPECT_EQ(dustopac.dust_trange_tmax(1, 1), 1500.0);
    EXPECT_EQ(dustopac.dust_kappa_abs(6, 1, 1, 1), 600.0);
    EXPECT_EQ(dustopac.dust_kappa_scat(6, 1, 1, 1), 60.0);

    // A range that does not start at 0 K leaves a gap below it.
    write_file("dustopac_1.inp", ranged_opacity(6, "100 1500"));
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_dustopac_file(1, "dustopac_1.inp"), 13);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tables with gaps in temperature."), std::string::npos);
    EXPECT_NE(out.find("    file dustopac_1.inp"), std::string::npos);

    // A negative upper end of the range.
    write_file("dustopac_1.inp", ranged_opacity(6, "0 -5"));
    // The range starts at 0, so it gives the gap check no cause to stop and the negative upper end
    // is what gets reported.
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_dustopac_file(1, "dustopac_1.inp"), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("found negative maximum temperature"), std::string::npos);
}

TEST_F(DustRead, BadOpacityValues) {
    struct Case {
        std::string file;
        std::string message;
    };
    // The bad value is the third one of its block. Zero is refused for absorption but allowed for
    // scattering, as PlainFileFormat1 shows; negative values are refused in both.
    const Case cases[] = {
        {"6 1\n1\n2\n-3\n4\n5\n6\n1\n1\n1\n1\n1\n1\n", "ERROR: Found negative opacity"},
        {"6 1\n1\n2\n0\n4\n5\n6\n1\n1\n1\n1\n1\n1\n", "    Zero absorption opacity"},
        {"6 1\n1\n2\n3\n4\n5\n6\n1\n1\n-1\n1\n1\n1\n", "ERROR: Found negative opacity"},
    };
    for (const auto& c : cases) {
        write_file("dustopac_1.inp", c.file);
        testing::internal::CaptureStdout();
        // Bad values end in a plain stop, whereas the header checks stop with code 13.
        EXPECT_STOP_PLAIN(read_dustopac_file(1, "dustopac_1.inp"));
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
    }
}

TEST_F(DustRead, WeightFile) {
    write_file("dustopac.inp", master_format1(-1, 1));
    write_file("dustopac_1.inp", plain_opacity(6));
    // Used as it stands, although it differs from the computed weights.
    write_file("dustopac_fwgt.inp", "6\n1\n1\n1\n1\n1\n2.5\n");
    read_dustdata();
    EXPECT_EQ(dustopac.dust_freq_wgt(1), 1.0);
    EXPECT_EQ(dustopac.dust_freq_wgt(6), 2.5);
    EXPECT_EQ(idust.dust_freqwgt_ready, 1);

    // The master and opacity files written above are still present, so the second read gets as far
    // as the weight file, whose count of 5 does not match the six grid points.
    reset_model_state();
    set_freq_grid(6);
    write_file("dustopac_fwgt.inp", "5\n1\n1\n1\n1\n1\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_dustdata(), 13);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("ERROR: file dustopac_fwgt.inp is incompatible with frequency.dat"),
        std::string::npos);
}

TEST(DustWeights, TrapezoidalWeights) {
    reset_model_state();
    set_freq_grid(6);
    make_dust_freq_weights();
    // An inner weight is half the distance between its two neighbours, an end weight half the
    // distance to its only neighbour. Point 2 gives (4 - 1) / 2 = 1.5, point 5 gives (32 - 8) / 2
    // = 12 and point 6 gives (32 - 16) / 2 = 8.
    const double expected[] = {0.5, 1.5, 3, 6, 12, 8};
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(dustopac.dust_freq_wgt(i), expected[i - 1]) << i;
    EXPECT_EQ(idust.dust_freqwgt_ready, 1);

    // A grid running down in frequency gets the same weights, mirrored.
    for (int i = 1; i <= 6; ++i) frequencies.nu(i) = std::ldexp(1.0, 6 - i);
    make_dust_freq_weights();
    // The first point is now 32 Hz and has weight 8, the last is 1 Hz with 0.5. The weights stay
    // positive although the frequency differences are negative.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(dustopac.dust_freq_wgt(i), expected[6 - i]) << i;
}

TEST(DustWeights, FewFrequencies) {
    reset_model_state();
    // Three points are too few for the temperature solver: the call warns, sets the warned flag
    // and returns normally instead of stopping.
    set_freq_grid(3);
    testing::internal::CaptureStdout();
    make_dust_freq_weights();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" WARNING for dust temperature solver: \n"), std::string::npos);
    EXPECT_NE(out.find("  dust temperatures! Continuuing while hoping "), std::string::npos);
    EXPECT_EQ(idust.dust_few_freq_warned, 1);
    // The weights are all zero here, not the 0.5, 1.5 and 1 that the trapezoidal rule would give
    // for 1, 2 and 4 Hz.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(dustopac.dust_freq_wgt(i), 0.0);

    // A single frequency has no neighbour to measure a distance to, so it gets the fixed weight 1.
    set_freq_grid(1);
    make_dust_freq_weights();
    EXPECT_EQ(dustopac.dust_freq_wgt(1), 1.0);

    ifrequencies.freq_nr = 0;
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(make_dust_freq_weights(), 99);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Zero or negative Number of freqs impossible"),
              std::string::npos);
}

// One species, one range, absorption 2 and scattering 3 at frequency 1, with the given table limits.
void set_kappa_table(double tlo, double thi, double wlo, double whi) {
    reset_model_state();
    idust.dust_nr_species = 1;
    idust.dust_nr_size(1) = 1;
    idust.dust_nr_trange(1) = 1;
    // With 2 and 3 the possible results 0, 2, 3 and 5 are all different, so a result tells which
    // parts were added.
    dustopac.dust_kappa_abs(1, 1, 1, 1) = 2.0;
    dustopac.dust_kappa_scat(1, 1, 1, 1) = 3.0;
    dustopac.dust_trange_tmin(1, 1) = tlo;
    dustopac.dust_trange_tmax(1, 1) = thi;
    dustopac.dust_temp_low_soft(1) = wlo;
    dustopac.dust_temp_high_soft(1) = whi;
}

TEST(DustKappa, LookupTable) {
    struct Case {
        const char* what;
        double tlo, thi, wlo, whi, temp;
        int iabs, iscat;
        double expected;
    };
    // Taken from the soft upper case: 0.5 is 1000 / 2000, the limit over the temperature, and 1.1
    // is (1000 + 100) / 1000, the limit plus its softness over the limit.
    const double soft_hi = std::pow(0.5, std::log(1.1));  // about 0.936
    // Taken from the soft lower case: 2 is 100 / 50, the limit over the temperature, and 0.5 is
    // (100 - 50) / 100. A softness equal to the limit would need the logarithm of 0, hence the
    // sharp cut-off in that case.
    const double soft_lo = std::pow(2.0, std::log(0.5));  // about 0.618
    // A -1 in either iabs or iscat switches the temperature factor off but still selects that
    // part, so 1 and -1 give 2 + 3 = 5. At the upper limit itself a sharp cut-off already gives 0,
    // while a soft one still gives the full value.
    const Case cases[] = {
        {"no limits, 0 K", 0, 1e33, 0, 0, 0.0, 1, 0, 2.0},
        {"no limits, 1e6 K", 0, 1e33, 0, 0, 1e6, 1, 0, 2.0},
        {"absorption plus scattering", 0, 1e33, 0, 0, 100.0, 1, 1, 5.0},
        {"scattering only", 0, 1e33, 0, 0, 100.0, 0, 1, 3.0},
        {"neither", 0, 1e33, 0, 0, 100.0, 0, 0, 0.0},
        {"sharp upper, just below", 0, 1500, 0, 0, 1499.9, 1, 0, 2.0},
        {"sharp upper, at the limit", 0, 1500, 0, 0, 1500.0, 1, 0, 0.0},
        {"sharp upper, raw value", 0, 1500, 0, 0, 1500.0, -1, 0, 2.0},
        {"sharp upper, raw via iscat", 0, 1500, 0, 0, 1500.0, 1, -1, 5.0},
        {"soft upper", 0, 1000, 0, 100, 2000.0, 1, 0, 2.0 * soft_hi},
        {"soft upper, at the limit", 0, 1000, 0, 100, 1000.0, 1, 0, 2.0},
        {"sharp lower", 100, 1e33, 0, 0, 50.0, 1, 0, 0.0},
        {"soft lower", 100, 1e33, 50, 0, 50.0, 1, 0, 2.0 * soft_lo},
        {"soft lower, raw value", 100, 1e33, 50, 0, 50.0, -1, 0, 2.0},
        {"soft lower, at the limit", 100, 1e33, 50, 0, 100.0, 1, 0, 2.0},
        // A lower softness at or above Tlo acts as a sharp cut-off.
        {"softness equal to Tlo", 100, 1e33, 100, 0, 50.0, 1, 0, 0.0},
        {"softness above Tlo", 100, 1e33, 150, 0, 50.0, 1, 0, 0.0},
        {"softness above Tlo, inside", 100, 1e33, 150, 0, 150.0, 1, 0, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_kappa_table(c.tlo, c.thi, c.wlo, c.whi);
        const double k = find_dust_kappa(1, 1, 1, c.temp, c.iabs, c.iscat);
        // The comparison is exact, so the soft cases depend on find_dust_kappa reaching the same
        // rounding as the expressions above; rearranging its formula can break them.
        EXPECT_EQ(k, c.expected);
    }
    // Checks the two expected factors against independent numbers, since they are themselves
    // computed above.
    EXPECT_NEAR(soft_hi, 0.936, 1e-3);
    EXPECT_NEAR(soft_lo, 0.618, 1e-3);
}

TEST(DustKappa, FactorAboveOneStops9932) {
    // A negative softness (only possible when the tables are set directly) makes the factor exceed 1.
    set_kappa_table(0, 1000, 0, -100);
    testing::internal::CaptureStdout();
    // With softness -100 the factor becomes 0.5 to the power ln(0.9), about 1.076.
    EXPECT_STOP_CODE(find_dust_kappa(1, 1, 1, 2000.0, 1, 0), 9932);
    set_kappa_table(100, 1e33, -50, 0);
    // With softness -50 the factor becomes 2 to the power ln(1.5), about 1.32. One capture spans
    // both calls, so the check below shows that neither stop prints anything.
    EXPECT_STOP_CODE(find_dust_kappa(1, 1, 1, 50.0, 1, 0), 9932);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace kivor
