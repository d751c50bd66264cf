// Result writers: exact file layouts, record orders, the small-spectrum rule and the removals.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "core/fingerprint.h"
#include "model/output.h"
#include "model/results_info.h"
#include "core/state.h"
#include "tests/testutil.h"

namespace kivor {
namespace {

using test::lines_of;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// A small model: nr = 3 radial columns, ntheta theta points, two species of one size, two frequencies.
// Every per-cell value encodes its indices, so that a wrong record order shows as a wrong number.
void fill_model(int ntheta) {
    // The reset comes first so that cells outside the small model, and values left by an earlier
    // test or case, cannot leak into the files.
    reset_model_state();
    irsi.nr = 3;
    irsi.ntheta = ntheta;
    ifrequencies.freq_nr = 2;
    frequencies.nu(1) = 3e14;
    frequencies.nu(2) = 1.5e12;
    idust.dust_nr_species = 2;
    idust.dust_nr_size(1) = 1;
    idust.dust_nr_size(2) = 1;
    // Cell walls sit 0.5 rad apart starting at 0; there is one more wall than there are theta
    // points, so index ntheta + 1 is set too.
    for (int k = 1; k <= ntheta + 1; ++k) rsi.thetai(k) = 0.5 * (k - 1);
    // Half the theta points, rounded up: 2 for ntheta = 4 and 3 for ntheta = 5.
    const int nth2 = (ntheta + 1) / 2;
    for (int ir = 1; ir <= 3; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            for (int ispec = 1; ispec <= 2; ++ispec) {
                // Species 2, column 3, row 1 becomes 2031, so the digits of a number in a file
                // name the cell it came from.
                driver_arrays.tdust(1, ispec, it, ir) = 1000 * ispec + 10 * ir + it;
                dustdenstemp.dustdens(1, ispec, it, ir) = 1e-20 * (1000 * ispec + 10 * ir + it);
            }
            // Here the row is the tens digit and the column the units digit, the reverse of the
            // temperatures: row 3, column 1 is 31.
            photcount.nvisit(it, ir) = 10 * it + ir;
            for (int inu = 1; inu <= 2; ++inu) {
                driver_arrays.scatsrc(inu, it, ir) = 100 * inu + 10 * it + ir;
                // Half the scattering source, so the two arrays cannot be mistaken for each other:
                // 55.5 where scatsrc holds 111.
                driver_arrays.miquant(inu, it, ir) = 0.5 * (100 * inu + 10 * it + ir);
            }
        }
}

// Passes the shared model arrays and leaves the three switches to the caller: mcstage 0 is the
// final stage and 1 the Monte-Carlo stage, and a 1 for iscatfile or ispectrum asks for that file.
void call_write_results(int mcstage, int iscatfile, int ispectrum) {
    write_results(mcstage, driver_arrays.spectrum, driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant,
                  iscatfile, ispectrum);
}

std::vector<double> numbers_of(const std::vector<std::string>& lines, std::size_t from) {
    std::vector<double> v;
    for (std::size_t i = from; i < lines.size(); ++i) {
        double x = 0;
        EXPECT_TRUE(parse_double_text(lines[i], x)) << lines[i];
        // A line that does not parse fails the check but still adds an entry, so later values keep
        // their index.
        v.push_back(x);
    }
    return v;
}

TEST(WriteResults, FinalStageWritesAllRequestedFilesAndRemovesStaleOnes) {
    fill_model(4);
    tempmode.iquantum = 0;
    // Indices are frequency, then inclination bin. The four values straddle the cutoff of 1e-97:
    // only 1.25e-3 and 2e-97 survive as nonzero numbers.
    driver_arrays.spectrum(1, 1) = 1.25e-3;
    driver_arrays.spectrum(2, 1) = 1e-97;  // at the limit: written as zero
    driver_arrays.spectrum(1, 2) = 2e-97;  // above it: written
    driver_arrays.spectrum(2, 2) = -4.0;   // below it: written as zero
    ScratchDir dir;
    // Leftovers of an earlier run; with iquantum = 0 the writer has to delete these three, as the
    // end of the test checks.
    write_file("quantsource.dat", "old");
    write_file("meanint_quantum.dat", "old");
    write_file("meanint_kivor.dat", "old");
    testing::internal::CaptureStdout();
    call_write_results(0, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ...Writing dust temperature(dusttemp_final.dat)\n"
              " ...Writing Monte-Carlo spectra at all inclinations (spectrum_all.dat)\n"
              " ...Writing isotropic scattering sources (scatsource.dat)\n");

    EXPECT_EQ(read_file("dusttemp.info"), "-2\n1\n1\n1\n1\n");
    // Species outer, then size, radial column, theta row innermost.
    EXPECT_EQ(read_file("dusttemp_final.dat"),
              "2 3 2 1\n\n"
              "1\n1011\n1012\n1021\n1022\n1031\n1032\n"
              "1\n2011\n2012\n2021\n2022\n2031\n2032\n");
    EXPECT_FALSE(file_exists("dusttemp_mc.dat"));

    // Each inclination bin has a line with its two walls in degrees followed by one line per
    // frequency; 0.5 rad times 57.2957795 gives 28.64788975.
    EXPECT_EQ(read_file("spectrum_all.dat"),
              "2 2\n"
              " \n"
              "0 28.64788975\n"
              "  0.3000000000000E+15   0.1250000000000E-02\n"
              "  0.1500000000000E+13   0.0000000000000E+00\n"
              "28.64788975 57.2957795\n"
              "  0.3000000000000E+15   0.2000000000000E-96\n"
              "  0.1500000000000E+13   0.0000000000000E+00\n");

    // Frequency outer, theta row, radial column inner; each value divided by 4 pi.
    const auto sc = lines_of(read_file("scatsource.dat"));
    // Two header lines, then 2 frequencies times 2 rows times 3 columns; a file of another length
    // ends the test here, before the lines are indexed.
    ASSERT_EQ(sc.size(), 2u + 2 * 2 * 3);
    EXPECT_EQ(sc[0], "2 3 2 1");
    EXPECT_EQ(sc[1], "");
    const std::vector<double> want_order = {111, 112, 113, 121, 122, 123, 211, 212, 213, 221, 222, 223};
    const auto got = numbers_of(sc, 2);
    // The factor must be this shortened 1 / (4 pi) and not a more exact one, because the
    // comparison is for exact equality.
    for (std::size_t i = 0; i < want_order.size(); ++i) EXPECT_EQ(got[i], want_order[i] * 0.0795774715457) << i;

    EXPECT_FALSE(file_exists("quantsource.dat"));
    EXPECT_FALSE(file_exists("meanint_quantum.dat"));
    EXPECT_FALSE(file_exists("meanint_kivor.dat"));
}

// A value that is not a finite number in what is about to be written stops the run before any file, naming
// the first such cell or frequency; values in files that are not written do not count.
TEST(WriteResults, ResultsThatAreNotFiniteNumbersAreNeverWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        // Plants the bad value; it has to run after fill_model, which would otherwise wipe it out.
        std::function<void()> spoil;
        // These switches decide which arrays get written and therefore checked: the same infinite
        // scatsrc stops the run with iscatfile = 1 and passes with 0.
        int iscatfile, ispectrum, iquantum;
        const char* line;  // the second message line, or nullptr when the files are written
        // A fragment looked up in the why text of the stop, while line has to match in full.
        const char* why;
    };
    const Case cases[] = {
        {"temperature", [&] { driver_arrays.tdust(1, 2, 2, 3) = nan; }, 1, 1, 0,
         "        dust temperature of species 2 in cell ir = 3, it = 2: nan",
         "the dust temperature of species 2 in cell ir = 3, it = 2 is nan: look at the density"},
        {"two temperatures",
         [&] {
             // Species 1 in column 2 is named before species 2 in column 1, which shows that
             // species comes before column in the scan; the second cell only adds to the count.
             driver_arrays.tdust(1, 1, 1, 2) = inf;
             driver_arrays.tdust(1, 2, 1, 1) = -inf;
         },
         0, 0, 0, "        dust temperature of species 1 in cell ir = 2, it = 1: inf (and 1 more cells)",
         "species 1 in cell ir = 2, it = 1 is inf"},
        {"spectrum", [&] { driver_arrays.spectrum(2, 1) = nan; }, 0, 1, 0,
         "        spectrum at frequency 2 (1.5e+12 Hz) in inclination bin 1: nan", "look at the sources"},
        {"spectrum not written", [&] { driver_arrays.spectrum(2, 1) = nan; }, 1, 0, 0, nullptr, nullptr},
        {"scattering source", [&] { driver_arrays.scatsrc(1, 2, 1) = inf; }, 1, 0, 0,
         "        scattering source at frequency 1 in cell ir = 1, it = 2: inf", "scattering opacities"},
        {"scattering source not written", [&] { driver_arrays.scatsrc(1, 2, 1) = inf; }, 0, 1, 0, nullptr, nullptr},
        {"mean intensity", [&] { driver_arrays.miquant(2, 1, 3) = nan; }, 0, 0, -3,
         "        mean intensity at frequency 2 in cell ir = 3, it = 1: nan", "the quantum source input"},
        {"mean intensity not written", [&] { driver_arrays.miquant(2, 1, 3) = nan; }, 0, 0, 0, nullptr, nullptr},
        // Sizes, species and rows beyond the model are not results.
        {"outside the model", [&] { driver_arrays.tdust(1, 1, 3, 1) = nan; }, 1, 1, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fill_model(4);
        tempmode.iquantum = c.iquantum;
        c.spoil();
        ScratchDir dir;
        testing::internal::CaptureStdout();
        if (c.line == nullptr) {
            call_write_results(0, c.iscatfile, c.ispectrum);
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(file_exists("dusttemp_final.dat"));
            continue;
        }
        const KivorStop s = KIVOR_EXPECT_STOP(call_write_results(0, c.iscatfile, c.ispectrum));
        const auto out = lines_of(testing::internal::GetCapturedStdout());
        EXPECT_EQ(s.code, 13);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], " ERROR: the results hold values that are not finite numbers; nothing is written:");
        EXPECT_EQ(out[1], c.line);
        EXPECT_NE(s.why.find(c.why), std::string::npos) << s.why;
        // Even the temperature files, which come first in the writing order, must be absent, so
        // the checks of the spectrum, the scattering source and the mean intensity have to come
        // before any writing.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a result file was written";
    }
}

TEST(WriteResults, MonteCarloStageWithQuantumGrains) {
    fill_model(4);
    // With -3 the mean intensities are written; the next test shows that 1 removes the old file
    // without writing one, and 0 removes quantsource.dat as well.
    tempmode.iquantum = -3;
    ScratchDir dir;
    write_file("scatsource.dat", "old");
    write_file("spectrum_all.dat", "old");
    write_file("quantsource.dat", "kept");
    write_file("dusttemp.info", "stale");
    testing::internal::CaptureStdout();
    // Stage 1 sends the temperatures to dusttemp_mc.dat in place of dusttemp_final.dat; with both
    // switches 0 the old scattering and spectrum files are left alone, not deleted.
    call_write_results(1, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ...Writing dust temperature(dusttemp_mc.dat)\n"
              " ...Writing meanint for quantum-heated grains (meanint_quantum.dat)\n");
    EXPECT_EQ(read_file("dusttemp.info"), "-2\n1\n1\n1\n1\n");
    EXPECT_EQ(lines_of(read_file("dusttemp_mc.dat"))[2], "1");
    EXPECT_EQ(lines_of(read_file("dusttemp_mc.dat"))[3], "1011");
    EXPECT_FALSE(file_exists("dusttemp_final.dat"));
    EXPECT_EQ(read_file("scatsource.dat"), "old");
    EXPECT_EQ(read_file("spectrum_all.dat"), "old");
    EXPECT_EQ(read_file("quantsource.dat"), "kept");  // only removed with iquantum = 0

    // Same layout as scatsource.dat, values unscaled.
    const auto mq = lines_of(read_file("meanint_quantum.dat"));
    ASSERT_EQ(mq.size(), 2u + 12);
    EXPECT_EQ(mq[0], "2 3 2 1");
    EXPECT_EQ(mq[1], "");
    EXPECT_EQ(mq[2], "55.5");
    EXPECT_EQ(mq[3], "56");
    EXPECT_EQ(mq[5], "60.5");
    EXPECT_EQ(mq[13], "111.5");
}

TEST(WriteResults, PositiveIquantumRemovesOldMeanintButKeepsQuantsource) {
    fill_model(4);
    // With 1 no new mean intensities are written, so an old file would pass for a result of this
    // run and has to go.
    tempmode.iquantum = 1;
    ScratchDir dir;
    write_file("meanint_quantum.dat", "old");
    write_file("quantsource.dat", "kept");
    testing::internal::CaptureStdout();
    call_write_results(0, 0, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(file_exists("meanint_quantum.dat"));
    EXPECT_TRUE(file_exists("quantsource.dat"));
}

TEST(Writers, OddThetaCountGivesDifferentRowCounts) {
    // ntheta = 5: the per-cell files carry (5+1)/2 = 3 rows, dustdens.inp and the photstat.info header 2.
    fill_model(5);
    // Narrowed to a single species, so the headers start with 1 and the 2000s stored by fill_model
    // must not appear.
    idust.dust_nr_species = 1;
    idust.dust_nr_size(2) = 0;
    ScratchDir dir;
    testing::internal::CaptureStdout();
    call_write_results(0, 1, 1);
    write_photstat();
    write_dustdens();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ...Writing dust temperature(dusttemp_final.dat)\n"
              " ...Writing Monte-Carlo spectra at all inclinations (spectrum_all.dat)\n"
              " ...Writing isotropic scattering sources (scatsource.dat)\n"
              " ...Writing dust density (dustdens.inp)\n");
    EXPECT_EQ(read_file("dusttemp.info"), "-2\n1\n1\n1\n1\n");
    EXPECT_EQ(read_file("dusttemp_final.dat"), "1 3 3 1\n\n1\n1011\n1012\n1013\n1021\n1022\n1023\n1031\n1032\n1033\n");
    const auto sp = lines_of(read_file("spectrum_all.dat"));
    EXPECT_EQ(sp[0], "2 3");
    EXPECT_EQ(sp.size(), 2u + 3 * 3);
    EXPECT_EQ(sp[8], "57.2957795 85.94366925");
    EXPECT_EQ(lines_of(read_file("scatsource.dat")).size(), 2u + 2 * 3 * 3);
    EXPECT_EQ(lines_of(read_file("scatsource.dat"))[0], "2 3 3 1");

    // photstat.info: theta row outer, radial column inner.
    EXPECT_EQ(read_file("photstat.info"), "1\n3 2\n11\n12\n13\n21\n22\n23\n31\n32\n33\n");
    // dustdens.inp: species outer, radial column, theta row 1..ntheta/2 inner.
    const auto dd = lines_of(read_file("dustdens.inp"));
    ASSERT_EQ(dd.size(), 1u + 3 * 2);
    EXPECT_EQ(dd[0], "1 3 2 1");
    // Row 3 of each column, such as 1013, is filled in the model but left out here.
    const std::vector<double> want = {1011, 1012, 1021, 1022, 1031, 1032};
    const auto got = numbers_of(dd, 1);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], 1e-20 * want[i]) << i;
}

TEST(Writers, DustdensRoundTripsWithBothSpecies) {
    fill_model(4);
    // Seventeen significant digits, so a writer that rounds the text would not give the same
    // double back.
    dustdenstemp.dustdens(1, 2, 2, 3) = 1.2345678901234567e-17;
    ScratchDir dir;
    testing::internal::CaptureStdout();
    write_dustdens();
    testing::internal::GetCapturedStdout();
    FFReader r("dustdens.inp");
    int nspec = 0, nr = 0, nrows = 0, one = 0;
    r.read(nspec, nr, nrows, one);
    EXPECT_EQ(nspec, 2);
    EXPECT_EQ(nr, 3);
    EXPECT_EQ(nrows, 2);
    EXPECT_EQ(one, 1);
    for (int ispec = 1; ispec <= 2; ++ispec)
        for (int ir = 1; ir <= 3; ++ir)
            for (int it = 1; it <= 2; ++it) {
                // The loops nest as in the file: species, radial column, theta row; another order
                // would pair values with the wrong cells.
                double v = 0;
                r.read(v);
                EXPECT_EQ(v, dustdenstemp.dustdens(1, ispec, it, ir)) << ispec << " " << ir << " " << it;
            }
    EXPECT_TRUE(r.at_end());
}

// kivor_results.info records the model input and every result file with its length and digest, and
// the check names each file that no longer matches; an incomplete or damaged record is told apart from
// an absent one.
TEST(ResultsInfo, RecordsInputsAndResultsAndNamesEveryFileThatNoLongerMatches) {
    using State = ResultsInfoCheck::State;
    struct Case {
        const char* what;
        std::function<void()> change;  // after the record is written
        State state;
        std::vector<std::string> differing;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, State::complete, {}},
        {"a result of another run", [] { write_file("dusttemp_final.dat", "1 1 1 1\n\n1\n11\n"); }, State::complete,
         {"dusttemp_final.dat"}},
        {"a result file removed", [] { std::filesystem::remove("spectrum_all.dat"); }, State::complete,
         {"spectrum_all.dat"}},
        {"an input changed since", [] { write_file("radius.inp", "3\n1\n2\n4\n"); }, State::complete,
         {"radius.inp"}},
        {"an input and a result changed",
         [] {
             write_file("radius.inp", "");
             write_file("spectrum_all.dat", "2 1\n");
         },
         State::complete, {"radius.inp", "spectrum_all.dat"}},
        // dustdens.inp rewritten after the results: its result line is what the directory must hold.
        {"the density as rewritten by the run", [] {}, State::complete, {}},
        {"written incompletely",
         [] {
             const std::string t = read_file("kivor_results.info");
             // Cuts the text at the last "end", so the closing line is gone and the rest is
             // intact.
             write_file("kivor_results.info", t.substr(0, t.rfind("end")));
         },
         State::damaged, {}},
        {"another first line", [] { write_file("kivor_results.info", "results 1\nrun x\nend\n"); }, State::damaged, {}},
        {"a damaged digest",
         [] {
             std::string t = read_file("kivor_results.info");
             // Skips the word input and the length after it; z is no hexadecimal digit, so the
             // digest cannot be read.
             t[t.find(' ', t.find("input ") + 6) + 1] = 'z';  // the first digit of the first digest
             write_file("kivor_results.info", t);
         },
         State::damaged, {}},
        {"a damaged packages line",
         [] {
             std::string t = read_file("kivor_results.info");
             t.replace(t.find("seed -17"), 4, "sead");
             write_file("kivor_results.info", t);
         },
         State::damaged, {}},
        {"a damaged iscat line",
         [] {
             std::string t = read_file("kivor_results.info");
             t.replace(t.find("iscat 2"), 7, "iscat 7");
             write_file("kivor_results.info", t);
         },
         State::damaged, {}},
        {"absent", [] { std::filesystem::remove("kivor_results.info"); }, State::absent, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        reset_model_state();
        write_file("radius.inp", "3\n1\n2\n3\n");
        write_file("dustdens.inp", "1 3 1 1\n1e-20\n2e-20\n3e-20\n");
        begin_input_fingerprint();
        note_input_file("radius.inp");
        note_input_file("dustdens.inp");
        end_input_fingerprint();
        // The prints are copied out once the noting has ended and before any result is written, so
        // they describe the density as it was at the start, not as rewritten below.
        const std::vector<InputFilePrint> inputs = input_fingerprint();
        {
            TextWriter t("dusttemp_final.dat");
            t.record(1, 3, 1, 1);
            t.close();
            TextWriter s("spectrum_all.dat");
            s.record(2, 1);
            s.line("");
            s.close();
        }
        // dustdens.inp now appears twice in the record: as an input with its old digest and as a
        // result with the new one. The input line no longer fits the directory, yet no difference
        // may be reported.
        if (std::string(c.what) == "the density as rewritten by the run") {
            TextWriter d("dustdens.inp", TextWriter::Replace::whole);
            d.line("1 3 1 1\n5e-20\n5e-20\n5e-20");
            d.close();
        }
        write_results_info(inputs, 20000, -17933201, 2);
        c.change();
        const ResultsInfoCheck got = check_results_info(dir.path().string());
        EXPECT_EQ(got.state, c.state) << got.problem;
        EXPECT_EQ(got.differing, c.differing);
        if (c.state == State::complete) {
            EXPECT_FALSE(got.run_id.empty());
            EXPECT_EQ(got.nphot, 20000);
            EXPECT_EQ(got.seed, -17933201);
            EXPECT_EQ(got.iscat, 2);
            ASSERT_EQ(got.inputs.size(), 2u);
            EXPECT_EQ(got.inputs[0].name, "radius.inp");
            EXPECT_EQ(got.inputs[0].size, 8u);
            // The file text is four digits and four newlines, 8 bytes, and its digest is the
            // FNV-1a hash of just those.
            EXPECT_EQ(got.inputs[0].hash, fnv1a64("3\n1\n2\n3\n", 8));
            std::vector<std::string> results;
            for (const auto& f : got.results) results.push_back(f.name);
            std::vector<std::string> want = {"dusttemp_final.dat", "spectrum_all.dat"};
            // The rewritten density is recorded after the other two, in the order in which the
            // files were written.
            if (std::string(c.what) == "the density as rewritten by the run") want.push_back("dustdens.inp");
            EXPECT_EQ(results, want);
        } else if (c.state == State::damaged) {
            EXPECT_FALSE(got.problem.empty());
        }
    }
    // The layout of a line: kind, length, 16 hexadecimal digits, name.
    ScratchDir dir;
    reset_model_state();
    {
        TextWriter t("photstat.info");
        t.record(1);
        t.close();
    }
    // No inputs and no iscat argument, so the record shrinks to five lines: title, run, packages,
    // one result and end.
    write_results_info({}, 5000, -3);
    const auto lines = lines_of(read_file("kivor_results.info"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "kivor_results 1");
    EXPECT_EQ(lines[1].rfind("run ", 0), 0u);
    EXPECT_EQ(lines[2], "packages 5000 seed -3");  // isotropic scattering (iscat 0) writes no iscat line
    char want[64];
    // record(1) wrote a 1 and a newline, hence length 2; %016llx pads the digest with leading
    // zeros to 16 digits.
    std::snprintf(want, sizeof want, "result 2 %016llx photstat.info",
                  static_cast<unsigned long long>(fnv1a64("1\n", 2)));
    EXPECT_EQ(lines[3], want);
    EXPECT_EQ(lines[4], "end");
}

}  // namespace
}  // namespace kivor
