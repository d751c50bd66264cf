// The model input reader, the optional source inputs, the grid wall files and the dust masses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>

#include "core/ffio.h"
#include "model/input.h"
#include "model/output.h"
#include "core/state.h"
#include "tests/testutil.h"
#include "vstruct/vstruct.h"

namespace kivor {
namespace {

using test::copy_fixture;
using test::lines_of;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// Numbers go into the input files and into the expected messages through this one formatter, so a
// message that quotes a value can be compared as exact text.
std::string fmt(double v) { return format_double(v); }

// dustdens.inp for nspec species on an nr x nrows grid, every density equal to rho.
std::string dustdens_text(int nspec, int nr, int nrows, double rho = 1e-18) {
    // The header has to agree with the grid files: nrows counts the theta rows of the upper half,
    // not the full ntheta. With a uniform rho the order of the cells in the body does not matter
    // here.
    std::string s = std::to_string(nspec) + " " + std::to_string(nr) + " " + std::to_string(nrows) + " 1\n";
    for (int i = 0; i < nspec * nr * nrows; ++i) s += fmt(rho) + "\n";
    return s;
}

// radius.inp with n points, geometric from 1 AU.
std::string radius_text(int n) {
    std::string s = std::to_string(n) + "\n";
    // The factor 1.05 keeps the radii positive and strictly increasing up to the largest grid used
    // here; point 131 is still below 1e16 cm, so a refusal of that grid can come from its count
    // alone.
    for (int i = 0; i < n; ++i) s += fmt(1.496e13 * std::pow(1.05, i)) + "\n";
    return s;
}

// theta.inp with n increasing points in (0, top) and the given mirror flag.
std::string theta_text(int n, int mirror, double top) {
    std::string s = std::to_string(n) + " " + std::to_string(mirror) + "\n";
    // Dividing by n + 1 keeps the last point below top. With n = 50 and top = 1.5 it is 1.5 * 50 /
    // 51 = 1.47, short of the equator, as a mirrored grid needs.
    for (int i = 1; i <= n; ++i) s += fmt(top * i / (n + 1)) + "\n";
    return s;
}

// Replace line k (0-based) of a text file.
void replace_line(const std::string& file, int k, const std::string& text) {
    auto lines = lines_of(read_file(file));
    // The bounds-checked at() throws if the file has fewer than k + 1 lines, so a changed fixture
    // shows up as a failure here rather than as a write past the end.
    lines.at(k) = text;
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    write_file(file, s);
}

// A working directory holding a copy of a fixture model, with the model state reset.
class ModelInput : public ::testing::Test {
protected:
    // The model state is global and outlives a test, so it is cleared before each one. The fixture
    // name is asked for here and not in a constructor, because a virtual call made during
    // construction would not reach the override in a derived class.
    void SetUp() override {
        reset_model_state();
        copy_fixture(fixture(), dir.path());
    }
    virtual std::string fixture() const { return "tiny1"; }
    // read_all with stdout captured; returns the output.
    std::string read_all_captured() {
        // Meant for reads that are expected to finish. Tests that expect a stop open and close the
        // capture themselves, so that the stop macro wraps read_all alone and the output can still
        // be collected afterwards.
        testing::internal::CaptureStdout();
        read_all();
        return testing::internal::GetCapturedStdout();
    }
    // gtest builds a new fixture object for each test, so each gets its own directory. The tests
    // then write and read input files by bare name, which works because this directory is the
    // current one.
    ScratchDir dir;
};

// The same set-up on a model with two dust species, for tests that need to tell species apart,
// such as the quantum-heated sources and the masses per species.
class ModelInput2 : public ModelInput {
    std::string fixture() const override { return "tiny2"; }
};

// What read_all prints for a model without external field and heat source files.
const std::string kNoSourceNotes =
    " NOTE: No file external_meanint.inp found.\n"
    "       Assuming that extradfield=0.0...\n"
    " NOTE: No file qplus.inp found.\n"
    "       Assuming that qplus=0.0...\n";

TEST_F(ModelInput, FixtureGridsAndStar) {
    // The entire output is compared, so any additional line printed during an ordinary read makes
    // this fail.
    EXPECT_EQ(read_all_captured(), kNoSourceNotes);

    ASSERT_EQ(irsi.nr, 6);
    const auto& r = rsi.r;
    EXPECT_EQ(r(1), 1.496e13);
    EXPECT_EQ(r(6), 1.496e15);
    // Two ghost radii on each side continue the grid geometrically: r(0) = r(1)^2 / r(2), and
    // r(-1) is then built from r(0). The inner ghost point must therefore be set before the outer
    // one. The comparison is exact, so a differently rounded formula would be noticed.
    EXPECT_EQ(r(0), r(1) * r(1) / r(2));
    EXPECT_EQ(r(-1), r(0) * r(0) / r(1));
    EXPECT_EQ(r(7), r(6) * r(6) / r(5));
    EXPECT_EQ(r(8), r(7) * r(7) / r(6));
    // Each wall ri(k) lies strictly between the centres r(k-1) and r(k). Walls 0 and 8 lie among
    // the ghost points, so this also needs r(-1) and r(8) to be filled.
    for (int k = 0; k <= 8; ++k) {
        EXPECT_GT(rsi.ri(k), r(k - 1)) << k;
        EXPECT_LT(rsi.ri(k), r(k)) << k;
    }

    ASSERT_EQ(irsi.ntheta, 8);
    const auto& th = rsi.theta;
    // The file holds the upper half and the reader mirrors it: row 5 is pi minus row 4 and row 8
    // is pi minus row 1, with pi taken as 3.14159265359.
    EXPECT_EQ(th(4), 1.54);
    EXPECT_EQ(th(5), 3.14159265359 - 1.54);
    EXPECT_EQ(th(8), 3.14159265359 - 0.6);
    // The ghost angles are reflections about the poles. Above the north pole they are -theta(1) =
    // -0.6 and -theta(2) = -1.2; past the south pole they are a full turn minus rows 8 and 7. That
    // full turn is a different rounding from the pi used for mirroring.
    EXPECT_EQ(th(0), -0.6);
    EXPECT_EQ(th(-1), -1.2);
    EXPECT_EQ(th(9), 6.283185005187988 - th(8));
    EXPECT_EQ(th(10), 6.283185005187988 - th(7));
    // Walls are midpoints of neighbouring centres, and the reflected ghosts put the outer ones on
    // the poles: (-0.6 + 0.6) / 2 = 0 for the first, and half of 6.283185005187988 for wall 9,
    // whatever theta(8) is.
    EXPECT_EQ(rsi.thetai(1), 0.0);
    EXPECT_EQ(rsi.thetai(2), (0.6 + 1.2) / 2);
    EXPECT_EQ(rsi.thetai(9), 3.1415925025939941);
    // The equatorial wall is (1.54 + 1.60159265359) / 2, about 1e-13 away from pi / 2. Code that
    // looks for the equator must not compare this wall with pi / 2 for equality.
    EXPECT_NEAR(rsi.thetai(5), 1.5707963267948966, 1.5707963267948966 * 1e-6);
    EXPECT_NE(rsi.thetai(5), 1.5707963267948966);  // mirrored with the 11-decimal pi

    ASSERT_EQ(ifrequencies.freq_nr, 8);
    EXPECT_EQ(frequencies.nu(1), 2.997925e11);
    EXPECT_EQ(idust.dust_nr_species, 1);
    EXPECT_EQ(dustopac.dust_kappa_abs(8, 1, 1, 1), 1e4);
    EXPECT_EQ(dustdenstemp.dustdens(1, 1, 4, 1), 9.5370e-18);  // ir = 1, equatorial row
    EXPECT_EQ(dustdenstemp.dustdens(1, 1, 1, 6), 1e-19);

    EXPECT_EQ(radbound.R_star, 6.96e10);
    EXPECT_EQ(radbound.M_star, 1.99e33);
    // The intensity is the value in the file times a fixed factor, divided by the stellar radius
    // squared. The product is written in the order that gives the identical double, since the
    // comparison is exact.
    EXPECT_EQ(radbound.S_star(1), 3.030841e36 * 2.556605e-25 / (6.96e10 * 6.96e10));
    // The surface intensity of the fixture is that of a 5800 K blackbody (a few 1e-5 at 1 micron).
    const double nu = frequencies.nu(6);
    const double bnu = 1.47455e-47 * nu * nu * nu / (std::exp(4.7989e-11 * nu / 5800.0) - 1.0);
    EXPECT_NEAR(radbound.S_star(6) / bnu, 1.0, 1e-3);
    for (int inu = 1; inu <= 8; ++inu) EXPECT_EQ(radbound.J_ext(inu), 0.0);
}

TEST_F(ModelInput, RadialGridLimits) {
    struct Case {
        int nr;
        bool ok;
        const char* message;
    };
    // 130 is the largest radial grid accepted and 131 the first one refused, so this table has to
    // change together with FRSIZE_X. The short grids are refused because the ghost points are
    // extrapolated from two neighbours.
    const Case cases[] = {
        {130, true, ""},
        {131, false,
         "ERROR: radius.inp has more radial gridpoints\n        than FRSIZE_X. \n"
         "        Recompile with larger FRSIZE_X\n"},
        {1, false, "at least 2 radial gridpoints"},
        {0, false, "at least 2 radial gridpoints"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nr);
        reset_model_state();
        write_file("radius.inp", radius_text(c.nr));
        // The density header must carry the new number of radii; otherwise the accepted case would
        // stop on the mismatch instead of reaching the checks below.
        write_file("dustdens.inp", dustdens_text(1, c.nr, 4));
        if (c.ok) {
            read_all_captured();
            EXPECT_EQ(irsi.nr, c.nr);
            // At the full size of 130 the second ghost radius is r(132), so the storage needs room
            // for the ghosts beyond FRSIZE_X itself.
            EXPECT_EQ(rsi.r(c.nr + 2), rsi.r(c.nr + 1) * rsi.r(c.nr + 1) / rsi.r(c.nr));
        } else {
            testing::internal::CaptureStdout();
            EXPECT_STOP_CODE(read_all(), 13);
            EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
            EXPECT_EQ(irsi.nr, 0);  // nothing stored
        }
    }
}

TEST_F(ModelInput, NonPositiveRadiusStops13) {
    // The zero stands between two valid radii, so a check of the first or last value alone would
    // miss it.
    write_file("radius.inp", "3\n1e13\n0\n3e13\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_all(), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("radius that is not positive"), std::string::npos);
}

TEST_F(ModelInput, ThetaGridLimits) {
    struct Case {
        int n, mirror;
        double top;
        bool ok;
        int ntheta;
    };
    // The limit applies to the mirrored grid: 50 points become 100 and fit, 51 become 102 and are
    // refused, while 51 points without mirroring are accepted as they are. The top angle is kept
    // below pi / 2 for mirrored grids and below pi for the others.
    const Case cases[] = {
        {50, 1, 1.5, true, 100},
        {51, 1, 1.5, false, 0},
        {51, 0, 3.1, true, 51},
        {1, 0, 3.1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " mirror " + std::to_string(c.mirror));
        reset_model_state();
        write_file("theta.inp", theta_text(c.n, c.mirror, c.top));
        // Density is given for half of the rows, 50 for ntheta = 100 and, by integer division, 25
        // for ntheta = 51. The refused cases get zero rows, which has no effect as the stop
        // expected there is the one about theta.inp.
        write_file("dustdens.inp", dustdens_text(1, 6, c.ntheta / 2));
        if (c.ok) {
            read_all_captured();
            EXPECT_EQ(irsi.ntheta, c.ntheta);
            EXPECT_EQ(rsi.thetai(1), 0.0);
            EXPECT_EQ(rsi.theta(c.ntheta + 1), 6.283185005187988 - rsi.theta(c.ntheta));
        } else {
            testing::internal::CaptureStdout();
            EXPECT_STOP_CODE(read_all(), 13);
            const std::string out = testing::internal::GetCapturedStdout();
            if (c.n == 51)
                EXPECT_NE(out.find(" ERROR: theta.inp has more Theta gridpoints\n        than FRSIZE_Y. \n"
                                   "        Recompile with larger FRSIZE_Y\n"),
                          std::string::npos);
            else
                EXPECT_NE(out.find("at least 2 theta gridpoints"), std::string::npos);
            EXPECT_EQ(irsi.ntheta, 0);
        }
    }
}

TEST_F(ModelInput, NegativeThetaStops13) {
    // The negative angle is the second one, between two positive values. It also breaks the
    // increasing order, yet the message expected is the one about negative values.
    write_file("theta.inp", "3 1\n0.5\n-0.1\n1.5\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_all(), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" ERROR: theta.inp has negative values.\n"),
              std::string::npos);
}

TEST_F(ModelInput, TooManyFrequenciesStop13) {
    std::string s = "131\n";
    // The frequencies are positive and increasing, so their number, one above the limit, is the
    // one thing wrong with the file.
    for (int i = 1; i <= 131; ++i) s += fmt(1e12 * i) + "\n";
    write_file("frequency.inp", s);
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_all(), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" ERROR: frequency.inp has more gridpoints\n"
                                                          "        than FRSIZE_FREQ. \n"
                                                          "        Recompile with larger FRSIZE_FREQ\n"),
              std::string::npos);
    EXPECT_EQ(ifrequencies.freq_nr, 0);
}

TEST_F(ModelInput, DensityFloor) {
    // Theta runs fastest in dustdens.inp, so the first four values fill rows 1 to 4 at ir = 1.
    // They cover zero, a negative, a NaN and a positive value under the floor of 1e-90. A NaN
    // compares false with everything, so a bare "less than the floor" test would let it through.
    std::string s = "1 6 4 1\n0\n-1e-18\nnan\n1e-95\n";
    for (int i = 4; i < 24; ++i) s += "2.5e-18\n";
    write_file("dustdens.inp", s);
    read_all_captured();
    const auto& d = dustdenstemp.dustdens;
    EXPECT_EQ(d(1, 1, 1, 1), 1e-90);
    EXPECT_EQ(d(1, 1, 2, 1), 1e-90);
    EXPECT_EQ(d(1, 1, 3, 1), 1e-90);
    EXPECT_EQ(d(1, 1, 4, 1), 1e-90);
    // The neighbouring radius and the last cell show that ordinary densities pass through
    // unchanged.
    EXPECT_EQ(d(1, 1, 1, 2), 2.5e-18);
    EXPECT_EQ(d(1, 1, 4, 6), 2.5e-18);
}

TEST_F(ModelInput, DensityHeaderChecks) {
    // One radius too few, one row too few, and the full ntheta of 8 where the half, 4, is
    // required. All of them stop with 721, so a reader of the exit code has nothing else to go by.
    for (const auto& header : {std::string("1 5 4 1"), std::string("1 6 3 1"), std::string("1 6 8 1")}) {
        SCOPED_TRACE(header);
        replace_line("dustdens.inp", 0, header);
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(read_all(), 721);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no message
    }
    // The grid sizes agree again, which lets the read get past the 721 check and reach the
    // comparison of species numbers.
    replace_line("dustdens.inp", 0, "2 6 4 1");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_all(), 13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ERROR: In the dustopac.inp file the number\n"
              "   of dust species is different from that \n"
              "   specified in dustdens.inp\n");
}

TEST_F(ModelInput, StellarSpectrumChecks) {
    // The count alone is changed to 7; the lines after it still hold the original spectrum.
    replace_line("starspectrum.inp", 0, "7");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_all(), 13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Sorry, stellar spectrum in starspectrum.inp\n"
              " does not have the same number of freqs as other input files.\n");

    // The third frequency of the grid is 9.993082e12.
    struct Case {
        double factor;
        bool ok;
    };
    // A shift of 0.05 % in either direction is tolerated and 0.3 % is not, so the tolerance lies
    // between the two and works on both sides.
    for (const Case c : {Case{1.0005, true}, Case{0.9995, true}, Case{1.003, false}}) {
        SCOPED_TRACE(c.factor);
        // Copying the fixture again undoes the edit of the previous round, and in the first round
        // the wrong count written above.
        copy_fixture("tiny1", dir.path());
        const double f = 9.993082e12 * c.factor;
        replace_line("starspectrum.inp", 3, fmt(f) + " 2.728227e-22");
        if (c.ok) {
            read_all_captured();
            EXPECT_EQ(radbound.S_star(3), 3.030841e36 * 2.728227e-22 / (6.96e10 * 6.96e10));
        } else {
            testing::internal::CaptureStdout();
            EXPECT_STOP_CODE(read_all(), 13);
            // The message gives the frequency from the spectrum first and the one of the grid
            // second.
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      " PROBLEM: Frequency grid of stellar spectrum unequal to frequency.inp\n " + fmt(f) + " " +
                          fmt(9.993082e12) + "\n");
        }
    }
}

TEST_F(ModelInput, SingleFrequencyIsNotCompared) {
    // The opacity and spectrum files are rewritten as well, because their counts must follow the
    // single frequency. The integration weight of a lone frequency is then 1.
    write_file("frequency.inp", "1\n3e14\n");
    write_file("dustopac_1.inp", "1 1\n500\n50\n");
    write_file("starspectrum.inp", "1\n1e10 2e-20\n");  // far from the grid frequency
    read_all_captured();
    EXPECT_EQ(radbound.S_star(1), 3.030841e36 * 2e-20 / (6.96e10 * 6.96e10));
    EXPECT_EQ(dustopac.dust_freq_wgt(1), 1.0);
}

// external_meanint.inp on the fixture's frequency grid, frequency k (1-based) scaled by factor.
std::string external_text(int k, double factor) {
    // Element 0 is the count line, so element i is frequency i without any shift. The field values
    // 1e-20 * i differ from each other, which exposes an offset by one in the reader.
    auto lines = lines_of(read_file("frequency.inp"));
    std::string s = "8\n";
    for (int i = 1; i <= 8; ++i) {
        double nu = 0.0;
        parse_double_text(lines[i], nu);
        s += fmt(i == k ? nu * factor : nu) + " " + fmt(1e-20 * i) + "\n";
    }
    return s;
}

TEST_F(ModelInput, ExternalField) {
    // A factor of 1.0002 on one frequency is accepted and 1.0005 below is refused, a tighter match
    // than the stellar spectrum needs.
    write_file("external_meanint.inp", external_text(5, 1.0002));  // 0.01 % apart
    std::string out = read_all_captured();
    EXPECT_EQ(lines_of(out).at(0), " Found external_meanint.inp. Reading...");
    for (int inu = 1; inu <= 8; ++inu) EXPECT_EQ(radbound.J_ext(inu), 1e-20 * inu);

    // 0.05 % apart: passes for the stellar spectrum, but not for the external field.
    write_file("external_meanint.inp", external_text(5, 1.0005));
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(read_all());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" ERROR while reading external_meanint.inp.\n"
                                                          "       Frequency grid not consistent with\n"
                                                          "       that of frequency.inp.\n"),
              std::string::npos);

    // The body is far shorter than the count promises; the message expected is still the one about
    // the count, so that check has to come before the values are used.
    write_file("external_meanint.inp", "7\n1 1\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(read_all());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" ERROR reading external_meanint.inp.\n"
                                                          "       Nr of freq not equal to that of frequency.inp\n"),
              std::string::npos);
}

TEST_F(ModelInput, InternalHeating) {
    std::string s = "6 4\n";
    // Here radius is the outer loop and theta the inner one, while the array is indexed (it, ir).
    // Each value encodes its cell: ir = 2, it = 3 gives 23e-10, and swapped indices would give
    // 32e-10.
    for (int ir = 1; ir <= 6; ++ir)
        for (int it = 1; it <= 4; ++it) s += std::to_string(10 * ir + it) + "e-10\n";
    write_file("qplus.inp", s);
    const std::string out = read_all_captured();
    EXPECT_NE(out.find(" Found qplus.inp. Reading...\n"), std::string::npos);
    EXPECT_EQ(qpl.qplus(1, 1), 11e-10);
    EXPECT_EQ(qpl.qplus(3, 2), 23e-10);
    EXPECT_EQ(qpl.qplus(4, 6), 64e-10);

    write_file("qplus.inp", "6 3\n1\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(read_all());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" ERROR: qplus.inp has different R and/or \n"
                                                          "        theta grid size as the rest.\n"),
              std::string::npos);
}

TEST_F(ModelInput, QuantumModes) {
    struct Case {
        int iquantum;
        int code;  // -1: continues
        const char* message;
    };
    // The code -1 marks modes that carry on, since 0 is itself a stop code, used for iquantum = 1.
    // A missing source file is tolerated in mode -5, with the source taken as zero, but ends the
    // run in mode -11.
    const Case cases[] = {
        {0, -1, ""},
        {1, 0, " Mode iquantum.gt.0 not yet ready...\n"},
        {-1, -1,
         " NOTE: The PAH emission is not included\n       as heating source for thermal\n"
         "       grains (because iquantum.eq.-1)...\n"},
        {-5, -1, " NOTE: No file quantsource.dat found.\n       Assuming that quantsource=0.0...\n"},
        {-10, -1, ""},
        {-12, -1, ""},
        {-11, 87376, " NOTE: No file quantsrc.dat found.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iquantum);
        reset_model_state();
        // The mode is set between the reset and the read, because read_all decides from it which
        // source file to look for.
        tempmode.iquantum = c.iquantum;
        testing::internal::CaptureStdout();
        if (c.code < 0) {
            read_all();
        } else {
            EXPECT_STOP_CODE(read_all(), c.code);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // This has to be an ASSERT: substr throws when its start lies past the end, so the next
        // line may run only once the prefix is known to be there. What remains is exactly what the
        // mode itself printed.
        ASSERT_EQ(out.substr(0, kNoSourceNotes.size()), kNoSourceNotes);
        EXPECT_EQ(out.substr(kNoSourceNotes.size()), c.message);
    }
}

TEST_F(ModelInput, QuantSource) {
    tempmode.iquantum = -5;
    std::string s = "8 6 4 1\n";
    // The order is frequency, theta, then radius running fastest, unlike qplus.inp. The digits of
    // each value are its indices, so 835 belongs to emisquant(8, 3, 5).
    for (int inu = 1; inu <= 8; ++inu)
        for (int it = 1; it <= 4; ++it)
            for (int ir = 1; ir <= 6; ++ir) s += std::to_string(100 * inu + 10 * it + ir) + "\n";
    write_file("quantsource.dat", s);
    const std::string out = read_all_captured();
    EXPECT_NE(out.find(" Found quantsource.dat. Reading...\n"), std::string::npos);
    EXPECT_EQ(emsqt.emisquant(1, 1, 1), 111.0);
    EXPECT_EQ(emsqt.emisquant(8, 3, 5), 835.0);
    EXPECT_EQ(emsqt.emisquant(2, 4, 6), 246.0);

    write_file("quantsource.dat", "8 6 3 1\n1\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(read_all());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" ERROR: quantsource.dat has different R\n"
                                                          " and/or theta and/or freq grid size\n as the rest.\n"),
              std::string::npos);
}

// quantsrc.dat for the tiny2 grid (8 frequencies, 6 x 4 cells), value(ispec, inu, it, ir).
std::string quantsrc_text(int nspec, const std::function<double(int, int, int, int)>& value, int nsize = 1) {
    std::ostringstream s;
    // The species number stands second in this header, and each species block opens with its own
    // nsize line before its 8 * 4 * 6 values.
    s << "8 " << nspec << " 6 4 1\n";
    for (int ispec = 1; ispec <= nspec; ++ispec) {
        s << nsize << "\n";
        for (int inu = 1; inu <= 8; ++inu)
            for (int it = 1; it <= 4; ++it)
                for (int ir = 1; ir <= 6; ++ir) s << fmt(value(ispec, inu, it, ir)) << "\n";
    }
    return s.str();
}

TEST_F(ModelInput2, QuantSrcNormalisation) {
    // Species 2 is quantum-heated; species 1 stays as read.
    std::string opac = read_file("dustopac.inp");
    // The last line that begins with "0 " is the flag of species 2, as the two ASSERTs below
    // confirm. If the fixture had no such line, replace would throw on the npos position.
    opac.replace(opac.rfind("\n0 "), 3, "\n1 ");
    write_file("dustopac.inp", opac);
    tempmode.iquantum = -11;
    write_file("quantsrc.dat",
               quantsrc_text(2, [](int ispec, int inu, int it, int ir) { return double(ispec * inu + it + ir); }));
    const std::string out = read_all_captured();
    EXPECT_NE(out.find(" Reading quantsrc.dat...\n"), std::string::npos);
    ASSERT_EQ(idust.dust_quantum(1), 0);
    ASSERT_EQ(idust.dust_quantum(2), 1);
    const auto& q = qauntsnew.quantsrc;
    // Species 1 is not flagged, so its value stays 1 * 3 + 2 + 4 = 9 as written in the file.
    EXPECT_EQ(q(1, 1, 3, 2, 4), 1.0 * 3 + 2 + 4);
    for (int ir : {1, 6})
        for (int it : {1, 4}) {
            double integral = 0.0;
            // For a quantum-heated species the spectrum of each cell is scaled to a weighted sum
            // of 1 over frequency. The four corner cells are looked at because each needs a
            // different factor.
            for (int inu = 1; inu <= 8; ++inu) integral += q(1, 2, inu, it, ir) * dustopac.dust_freq_wgt(inu);
            EXPECT_NEAR(integral, 1.0, 1e-14);
            // The shape of the spectrum is kept.
            EXPECT_NEAR(q(1, 2, 5, it, ir) / q(1, 2, 1, it, ir), (10.0 + it + ir) / (2.0 + it + ir), 1e-13);
        }
}

TEST_F(ModelInput2, QuantSrcStops) {
    std::string opac = read_file("dustopac.inp");
    opac.replace(opac.rfind("\n0 "), 3, "\n1 ");
    write_file("dustopac.inp", opac);
    tempmode.iquantum = -11;
    auto one = [](int, int, int, int) { return 1.0; };
    struct Case {
        std::string file;
        int code;  // -1 plain stop
        const char* message;
    };
    // The negative value sits in the last cell and frequency of species 1, which is not
    // quantum-heated, so the sign check covers such species too. The zero spectrum belongs to
    // species 2, where the normalisation would divide by zero; the message names radius before
    // theta.
    const Case cases[] = {
        {quantsrc_text(1, one), -1,
         " ERROR: quantsrc.dat has different R\n and/or theta and/or freq grid size\n and/or nspec as the rest.\n"},
        {quantsrc_text(2, one, 2), 64664, " ERROR: quantsrc.dat has different\n nsize than the rest.\n"},
        {quantsrc_text(
             2, [](int s, int inu, int it, int ir) { return (s == 1 && inu == 8 && it == 4 && ir == 6) ? -1.0 : 1.0; }),
         29443, " ERROR: negative quantsrc.\n"},
        {quantsrc_text(2, [](int s, int, int it, int ir) { return (s == 2 && it == 2 && ir == 3) ? 0.0 : 1.0; }), 29445,
         " ERROR: found zero quantsrc... This \n has never been visited by a photon...\n ir,it = 3 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        reset_model_state();
        tempmode.iquantum = -11;
        write_file("quantsrc.dat", c.file);
        testing::internal::CaptureStdout();
        // Here -1 stands for a plain stop, not for a run that continues as in QuantumModes.
        if (c.code < 0) {
            EXPECT_STOP_PLAIN(read_all());
        } else {
            EXPECT_STOP_CODE(read_all(), c.code);
        }
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
    }
    // A zero cell of a species that is not quantum-heated is not checked.
    reset_model_state();
    tempmode.iquantum = -11;
    // The same empty cell as in the last case, moved to species 1: without normalisation there is
    // no division, and the zeros are stored as read.
    write_file("quantsrc.dat",
               quantsrc_text(2, [](int s, int, int it, int ir) { return (s == 1 && it == 2 && ir == 3) ? 0.0 : 1.0; }));
    read_all_captured();
    EXPECT_EQ(qauntsnew.quantsrc(1, 1, 1, 2, 3), 0.0);
}

TEST_F(ModelInput, StellarSourceStops83441) {
    write_file("stellarsource.inp", "1\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(read_all(), 83441);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" NOTE: File stellarsource.inp found,\n"
                                                          "       but INCLUDE_EMISLOC not defined...\n"
                                                          "       Must abort...\n"),
              std::string::npos);
}

// A cell whose optical depth across it exceeds what the packages can walk is refused, at the frequency
// and with the species that make it so; just below the limit the model passes.
TEST_F(ModelInput, CellOpticalDepthLimit) {
    // The real input is read first because the check needs walls, opacities and weights of a
    // complete model. Densities are then changed in memory and the check is called directly, as
    // another read_all would load them again.
    read_all_captured();
    // The thinnest extent of cell (ir = 2, it = 3) and the largest extinction opacity of species 1.
    const int ir = 2, it = 3;
    // The shorter of the radial width and the arc length r * dtheta counts as the size of the
    // cell.
    const double size = std::min(rsi.ri(ir + 1) - rsi.ri(ir), rsi.r(ir) * (rsi.thetai(it + 1) - rsi.thetai(it)));
    int inu = 1;
    double kappa = 0.0;
    for (int i = 1; i <= ifrequencies.freq_nr; ++i) {
        const double k = dustopac.dust_kappa_abs(i, 1, 1, 1) + dustopac.dust_kappa_scat(i, 1, 1, 1);
        // The strict comparison keeps the first frequency when several share the largest opacity,
        // and the frequency is compared with the message below. Absorption and scattering are
        // added, since both take part in the extinction.
        if (k > kappa) {
            kappa = k;
            inu = i;
        }
    }
    const double kmax = kappa;
    // All other cells are thinned out so that the chosen one alone can go over the limit. Rows run
    // to ntheta / 2 because the density is held for the upper half.
    for (int jr = 1; jr <= irsi.nr; ++jr)
        for (int jt = 1; jt <= irsi.ntheta / 2; ++jt) dustdenstemp.dustdens(1, 1, jt, jr) = 1e-20;
    for (double factor : {0.99, 1.01}) {
        SCOPED_TRACE(factor);
        // Solving density * kappa * size = factor * limit for the density puts the cell 1 % under
        // the limit, then 1 % over it.
        dustdenstemp.dustdens(1, 1, it, ir) = factor * kMaxCellOpticalDepth / (kappa * size);
        // Even the whole radial range at the background density stays below an optical depth of 1,
        // so no other cell can be the one reported.
        ASSERT_LT(1e-20 * kmax * (rsi.ri(irsi.nr + 1) - rsi.ri(1)), 1.0);
        if (factor < 1.0) {
            check_cell_optical_depths();
            continue;
        }
        testing::internal::CaptureStdout();
        // This macro hands back the stop itself, so its code and its reason can be checked along
        // with the printed lines.
        const KivorStop s = KIVOR_EXPECT_STOP(check_cell_optical_depths());
        const auto out = lines_of(testing::internal::GetCapturedStdout());
        EXPECT_EQ(s.code, 13);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], " ERROR: cell ir = 2, it = 3 is too optically thick for the photon packages:");
        EXPECT_NE(out[1].find(" at " + fmt(frequencies.nu(inu)) + " Hz (at most 1e+12)"), std::string::npos)
            << out[1];
        EXPECT_NE(out[2].find("of species 1 (dustdens.inp), opacity " + fmt(kappa) + " cm^2/g"), std::string::npos)
            << out[2];
        EXPECT_NE(s.why.find("cell ir = 2, it = 3 has an optical depth of"), std::string::npos) << s.why;
    }
}

TEST_F(ModelInput, WriteIgrid) {
    read_all_captured();
    write_igrid();
    // The file is a count followed by the walls, so line k holds wall k. Six cells have seven
    // walls, which makes eight lines.
    const auto rl = lines_of(read_file("radius_i.dat"));
    ASSERT_EQ(rl.size(), 8u);
    EXPECT_EQ(rl[0], "7");
    for (int k = 1; k <= 7; ++k) {
        double v = 0.0;
        ASSERT_TRUE(parse_double_text(rl[k], v)) << rl[k];
        // Exact equality after reading the text back requires the file to be written with enough
        // digits to restore each double.
        EXPECT_EQ(v, rsi.ri(k));
    }
    const auto tl = lines_of(read_file("theta_i.dat"));
    ASSERT_EQ(tl.size(), 10u);
    EXPECT_EQ(tl[0], "9");
    EXPECT_EQ(tl[1], "0");
    double last = 0.0;
    ASSERT_TRUE(parse_double_text(tl[9], last));
    EXPECT_EQ(last, 3.1415925025939941);
    double mid = 0.0;
    ASSERT_TRUE(parse_double_text(tl[5], mid));
    EXPECT_EQ(mid, rsi.thetai(5));
}

TEST(DustMass, HandWorkedGrid) {
    reset_model_state();
    // The state is filled by hand with just what the sum needs, and no files are read. The two
    // theta rows have widths 1 and 0.5, and the radial walls differ from the centres, so mixing up
    // ri and r would change the result.
    irsi.nr = 2;
    irsi.ntheta = 4;  // two rows in the upper half
    idust.dust_nr_species = 1;
    rsi.r(1) = 1.0;
    rsi.r(2) = 2.0;
    rsi.ri(1) = 1.0;
    rsi.ri(2) = 3.0;
    rsi.ri(3) = 5.0;
    rsi.thetai(1) = 0.0;
    rsi.thetai(2) = 1.0;
    rsi.thetai(3) = 1.5;
    auto& d = dustdenstemp.dustdens;
    d(1, 1, 1, 1) = 2.0;
    d(1, 1, 2, 1) = 4.0;
    d(1, 1, 1, 2) = 1.0;
    d(1, 1, 2, 2) = 1.0;
    // The surface density sums r * dtheta * density over the upper rows and doubles it for the
    // lower half; the mass multiplies it by the ring area between the radial walls.
    calc_sigmadust();
    // sigma(1) = 2 * 1 * (1 * 2 + 0.5 * 4) = 8;  sigma(2) = 2 * 2 * (1 * 1 + 0.5 * 1) = 6
    EXPECT_EQ(vstr.sigmadust(1, 1), 8.0);
    EXPECT_EQ(vstr.sigmadust(2, 1), 6.0);
    // mass = pi (9 - 1) 8 + pi (25 - 9) 6 = 160 pi
    EXPECT_DOUBLE_EQ(vstr.dustmass(1), 160.0 * 3.141592653589793);
    EXPECT_EQ(vstr.dustmass_total, vstr.dustmass(1));

    // With no species the total must go back to zero instead of keeping the 160 pi of the call
    // before.
    idust.dust_nr_species = 0;
    calc_sigmadust();
    EXPECT_EQ(vstr.dustmass_total, 0.0);
}

TEST_F(ModelInput2, DustMassPerSpecies) {
    read_all_captured();
    calc_sigmadust();
    // Species 2 of the fixture has 0.3 times the density of species 1.
    EXPECT_GT(vstr.dustmass(1), 0.0);
    // Both species share the grid, so the geometry cancels and the mass ratio equals the density
    // ratio.
    EXPECT_NEAR(vstr.dustmass(2) / vstr.dustmass(1), 0.3, 1e-4);
    EXPECT_EQ(vstr.dustmass_total, vstr.dustmass(1) + vstr.dustmass(2));
    // A thin disk of 1..100 AU at these densities: of order 1e-5 solar masses of dust.
    EXPECT_GT(vstr.dustmass_total / 1.99e33, 1e-6);
    EXPECT_LT(vstr.dustmass_total / 1.99e33, 1e-4);
}

TEST(VstructInp, SpeciesSelection) {
    // The new directory holds no vstruct.inp, which gives the first call its missing-file case.
    // The species number is set by hand because read_all is not run.
    ScratchDir dir;
    reset_model_state();
    idust.dust_nr_species = 2;
    testing::internal::CaptureStdout();
    read_vstructinp();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Could not find file vstruct.inp. Therefore doing vertical structure for all dust species.\n");
    EXPECT_EQ(ivstr.vstruct_flag(1), 1);
    EXPECT_EQ(ivstr.vstruct_flag(2), 1);

    // Two header lines, the format and the species number, come before one flag per species. Words
    // after the number on a line are ignored. Species 1 must drop from the 1 set by the previous
    // call to 0.
    write_file("vstruct.inp", "1  format\n2  species\n0\n1\n");
    testing::internal::CaptureStdout();
    read_vstructinp();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ...For dust species 2 I will do vertical structure iteration.\n");
    EXPECT_EQ(ivstr.vstruct_flag(1), 0);
    EXPECT_EQ(ivstr.vstruct_flag(2), 1);

    // The file is consistent in itself, with one species and one flag, but the model has two
    // species.
    write_file("vstruct.inp", "1\n1\n1\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(read_vstructinp());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ERROR: The nr of dust species specified in\n"
              "        vstruct.inp is not equal to that in\n"
              "        dustopac.inp\n");
}

}  // namespace
}  // namespace kivor
