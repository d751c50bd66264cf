// Start-up of the real kivor binary: banner, run parameters from kivor.inp in both layouts, the mode
// report, and every rejection of a parameter file or mode combination.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

// Compared line by line with the start of each run's output, so the leading blanks count, as do
// the first and last entries, which hold a single space.
const std::vector<std::string> kBanner = {
    " ",
    " ================================================================",
    "           WELCOME TO KIVOR: A 2-D CONTINUUM RT SOLVER",
    " ================================================================",
    " ",
};

// The phrase searched for is the one that also ends the report in startup_report; a test that
// finds it can skip the checks that need the model reader.
bool model_reader_missing(const RunResult& r) { return r.output.find("is not built yet") != std::string::npos; }

// The lines after the banner, up to (not including) the first line the model reader prints. The model
// reader's first output is either its scaffolding line or a message about radius.inp.
std::vector<std::string> startup_report(const RunResult& r) {
    // Only the lines between banner and model reader are kept, so the expected reports don't
    // depend on how the reader words its messages.
    const auto lines = lines_of(r.output);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The function goes on after a short output, hence the second bound in the loop below.
    EXPECT_GE(lines.size(), kBanner.size()) << r.output;
    for (std::size_t i = 0; i < kBanner.size() && i < lines.size(); ++i) EXPECT_EQ(lines[i], kBanner[i]) << i;
    std::vector<std::string> rep;
    for (std::size_t i = kBanner.size(); i < lines.size(); ++i) {
        // The line that matches is left out of the report. A start-up message that mentioned
        // radius.inp would cut the report short here.
        if (lines[i].find("is not built yet") != std::string::npos || lines[i].find("radius.inp") != std::string::npos)
            break;
        rep.push_back(lines[i]);
    }
    return rep;
}

// The whole output after the banner.
std::vector<std::string> after_banner(const RunResult& r) {
    auto lines = lines_of(r.output);
    EXPECT_GE(lines.size(), kBanner.size()) << r.output;
    for (std::size_t i = 0; i < kBanner.size() && i < lines.size(); ++i) EXPECT_EQ(lines[i], kBanner[i]) << i;
    // The size check keeps erase within the vector. An output shorter than the banner has already
    // failed above and comes back with nothing removed.
    if (lines.size() >= kBanner.size()) lines.erase(lines.begin(), lines.begin() + long(kBanner.size()));
    return lines;
}

// An empty directory shows the built-in defaults: 100000 packages, the smooth method and no
// vertical structure iteration.
TEST(Startup, DefaultsWithoutKivorInpThenMissingRadiusInp) {
    ScratchDir dir;
    const RunResult r = run_kivor(dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(startup_report(r), (std::vector<std::string>{
                                     " Could not find kivor.inp",
                                     " Taking default parameters",
                                     " Doing radiative transfer only (no vertical structure iteration)",
                                     " Nphot   = 100000",
                                     " Using smooth method",
                                 }));
    // The skip comes after the report has been compared, so the defaults are checked in either
    // case and only the radius.inp message depends on the model reader.
    if (model_reader_missing(r)) GTEST_SKIP() << "model input reader is not built in this tree";
    EXPECT_NE(r.output.find("radius.inp"), std::string::npos) << r.output;
}

TEST(Startup, ReportedParametersOfKeywordAndPositionalFiles) {
    // Shared by the rows that run with istarsurf = 0, whether the file sets it or a short
    // positional file leaves it at that default. The first keyword row leaves it out too and gets
    // no warning, so the two layouts have different defaults.
    const std::string kPointStar[] = {
        " WARNING: Still using old perfectly radially outward stellar photons.",
        "          This new version of KIVOR allows for treatment of finite",
        "          size of star.",
        "          Advice: switch this mode on in the kivor.inp file",
        "          (see code for details).",
        " ",
    };
    // The report is compared whole and in order: warnings first, then the vertical structure mode,
    // Nphot, the method and the notes on acceleration and diffusion.
    struct Case {
        const char* name;
        const char* kivor_inp;
        std::vector<std::string> report;
    };
    // In the first row nphot = 5000 gives "Nphot   = 5000", imethod = 3 the discrete method (2 is
    // the smooth one), ifast = 1 acceleration efficiency 1, and nphotdiff = 30 the diffusion note.
    // The seed and errtol, written 1d-8 with a Fortran exponent, print nothing; a rejected value
    // would still show up as a different report.
    const std::vector<Case> cases = {
        {"keyword layout",
         "; run settings\n"
         "nphot     = 5000     ; packages\n"
         "iseed=12345\n"
         "imethod   = 3\n"
         "ifast     = 1\n"
         "nphotdiff = 30\n"
         "\n"
         "errtol    = 1d-8\n",
         {" Doing radiative transfer only (no vertical structure iteration)", " Nphot   = 5000",
          " Using discrete method", " NOTE: Using acceleration efficiency 1", "       (=approximate method!)",
          " NOTE: Using diffusion algorithm for cells with ", "       less than 30 photons visited"}},
        {"keyword layout, PAH and point star warnings, vertical structure",
         "iquantum = -1\nistarsurf = 0\nnvstr = 2\nifast = 2\n",
         {" WARNING: PAH emission not included as ", "    heating source for thermal grains.",
          "    Energy is therefore not well conserved.", "    Put iquantum to -2 to include it,",
          "    and run KIVOR both before and after", "    the external PAH code...", kPointStar[0], kPointStar[1],
          kPointStar[2], kPointStar[3], kPointStar[4], kPointStar[5], " Will iterate on vertical density structure",
          " (note that this will change the input file dustdens.inp)", " Nphot   = 100000", " Using smooth method",
          " NOTE: Using acceleration efficiency 2", "       (=approximate method!)"}},
        // Version 1: no ifast/enthres; if they were read, cntdump = 1 would become ifast = 1.
        {"positional version 1",
         "1          version\n20000\n0.0\n12345\n2\n1\n0\n1\n0\n1\n25\n1e-10\n3000\n0.01\n1e5\n",
         {" Doing radiative transfer only (no vertical structure iteration)", " Nphot   = 20000",
          " Using smooth method", " NOTE: Using diffusion algorithm for cells with ",
          "       less than 25 photons visited"}},
        // Version 1 ending after imethod: istarsurf keeps its positional default 0.
        {"positional version 1, short",
         "1\n20000\n0.0\n12345\n3\n",
         {kPointStar[0], kPointStar[1], kPointStar[2], kPointStar[3], kPointStar[4], kPointStar[5],
          " Doing radiative transfer only (no vertical structure iteration)", " Nphot   = 20000",
          " Using discrete method"}},
        {"positional version 2",
         "2\n30000\n0.0\n-5\n2\n2\n0.05\n10000\n0\n1\n0\n1\n0\n1e-10\n",
         {" Doing radiative transfer only (no vertical structure iteration)", " Nphot   = 30000",
          " Using smooth method", " NOTE: Using acceleration efficiency 2", "       (=approximate method!)"}},
        {"positional version 3",
         "3\n40000\n0.0\n1\n2\n0\n0.01\n10000\n0\n1\n0\n1\n30\n1e-10\n2\n0.0\n1\n",
         {" Will iterate on vertical density structure", " (note that this will change the input file dustdens.inp)",
          " Nphot   = 40000", " Using smooth method", " NOTE: Using diffusion algorithm for cells with ",
          "       less than 30 photons visited"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so that no row sees the files of the one before.
        ScratchDir dir;
        write_file("kivor.inp", c.kivor_inp);
        const RunResult r = run_kivor(dir.path());
        EXPECT_NE(r.status, 0);  // no model in the directory
        EXPECT_EQ(startup_report(r), c.report) << r.output;
    }
}

TEST(Startup, RejectedParameterFilesAndModes) {
    // Comment lines set no parameter but count towards the line limit: 100 of them are enough for
    // the rejection.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "; comment\n";
    // The output is compared in full, so a row also fails if the run goes on to print its start-up
    // report after the rejection.
    struct Case {
        const char* name;
        std::string kivor_inp;  // empty: no kivor.inp
        std::vector<std::string> extra_files;
        std::vector<std::string> output;  // the whole output after the banner
    };
    // The first row shows that names are case-sensitive (NPHOT is unknown), that a line without an
    // equals sign counts as unknown, and that the reader collects all unknown lines before it
    // stops. A repeated keyword aborts even when both values are equal. The over-long name and
    // value have 81 characters each. A negative nvstr conflicts with slabtrim.inp just as a
    // positive one does.
    const std::vector<Case> cases = {
        {"unknown keywords, all reported",
         "nphot = 5\nnphotons = 5\nNPHOT = 5\nimethod 2\n",
         {},
         {" ERROR in input file: variable unknown:", " nphotons = 5", " ERROR in input file: variable unknown:",
          " NPHOT = 5", " ERROR in input file: variable unknown:", " imethod 2"}},
        {"duplicated keyword",
         "nphot = 5\nimethod = 2\nnphot=5\n",
         {},
         {" Found one parameter more than once", " in the input file: nphot", " *** ABORTING ***"}},
        {"100 lines", hundred, {}, {" Input file contains too many lines..."}},
        {"over-long name", std::string(81, 'n') + " = 1\n", {}, {" Variable name too long"}},
        {"over-long value", "nphot = " + std::string(81, '1') + "\n", {}, {" Value length too long"}},
        {"montecarlo.inp without kivor.inp",
         "",
         {"montecarlo.inp"},
         {" ERROR: The montecarlo.inp is not anymore", "        supported. Please use kivor.inp"}},
        {"slabtrim.inp with vertical structure",
         "nvstr = 2\nnphotdiff = 30\n",
         {"slabtrim.inp"},
         {" DANGER: The file slabtrim.inp is detected", "         (making me assume that the slabtrim",
          "         code has been employed)", "         while the vertical structure mode",
          "         of KIVOR is switched on. These", "         two things are strongly mutually",
          "         exclusive. Prove to me that no", "         chopping has been done by removing",
          "         the slabtrim.inp file. ", "   NOTE: Maybe in the future this is fixed."}},
        {"slabtrim.inp with negative nvstr",
         "nvstr = -1\n",
         {"slabtrim.inp"},
         {" DANGER: The file slabtrim.inp is detected", "         (making me assume that the slabtrim",
          "         code has been employed)", "         while the vertical structure mode",
          "         of KIVOR is switched on. These", "         two things are strongly mutually",
          "         exclusive. Prove to me that no", "         chopping has been done by removing",
          "         the slabtrim.inp file. ", "   NOTE: Maybe in the future this is fixed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // An empty string means no file here, so this table can't describe an empty kivor.inp; the
        // read error test below has that case.
        if (!c.kivor_inp.empty()) write_file("kivor.inp", c.kivor_inp);
        // The files hold just a newline: their presence alone triggers the rejection, whatever
        // they contain.
        for (const auto& f : c.extra_files) write_file(f, "\n");
        const RunResult r = run_kivor(dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r), c.output) << r.output;
    }
}

TEST(Startup, ReadErrorsNameTheFileAndStopWithCode13) {
    // These messages are matched by fragments, not in full: the file name, the bad value in
    // quotes, and the stop line at the end.
    struct Case {
        const char* name;
        const char* kivor_inp;
        const char* must_contain;
    };
    // The second row gives the version and the package count, then ends where the third item is
    // due. A decimal value for an integer keyword is an error and is not truncated to 1.
    const Case cases[] = {
        {"empty file", "", "kivor.inp"},
        {"positional file ending at item 3", "1\n20000\n", "kivor.inp"},
        {"integer keyword with a decimal value", "nphot = 1.5\n", "'1.5'"},
        {"double keyword with text", "errtol = tiny\n", "'tiny'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file("kivor.inp", c.kivor_inp);
        const RunResult r = run_kivor(dir.path());
        EXPECT_EQ(r.status, 1);
        const auto out = after_banner(r);
        // Must be an ASSERT: back() on an empty vector is undefined. Two lines are the least
        // possible, a message and the stop line.
        ASSERT_GE(out.size(), 2u) << r.output;
        EXPECT_EQ(out.back(), " STOP 13");
        EXPECT_NE(r.output.find("kivor.inp"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.must_contain), std::string::npos) << r.output;
        // No start-up report may follow a read error. The search is case-sensitive, so a message
        // quoting the keyword nphot doesn't match.
        EXPECT_EQ(r.output.find("Nphot"), std::string::npos) << r.output;
    }
}

TEST(Startup, MalformedBytesDoNotCrash) {
    ScratchDir dir;
    std::string junk = "nphot = 7\r\n";
    junk += std::string(5000, 'x') + "\n";
    // The explicit length is needed because the text starts with a zero byte, which would
    // otherwise end it at once. The 9 bytes include the newline.
    junk += std::string("\0\x01\xff\xfe = \x80\n", 9);
    junk += "imethod = 3";  // no newline at the end
    write_file("kivor.inp", junk);
    const RunResult r = run_kivor(dir.path());
    EXPECT_EQ(r.status, 1);
    const auto out = after_banner(r);
    // Exactly two rejected lines with two output lines each. The first line with its carriage
    // return and the last one without a newline must therefore be accepted silently.
    ASSERT_EQ(out.size(), 4u) << r.output;
    EXPECT_EQ(out[0], " ERROR in input file: variable unknown:");
    // The line of 5000 characters is reported once, cut to 158. Were the rest read as further
    // lines, more errors would follow and the count above would fail.
    EXPECT_EQ(out[1], " " + std::string(158, 'x'));
    EXPECT_EQ(out[2], " ERROR in input file: variable unknown:");
    // The 8 bytes before the newline come back unchanged, including the zero byte, so the output
    // has to be handled by length and not as a C string.
    EXPECT_EQ(out[3], " " + std::string("\0\x01\xff\xfe = \x80", 8));
}

}  // namespace
}  // namespace kivor::test
