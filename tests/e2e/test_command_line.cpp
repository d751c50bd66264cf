// The command line of the kivor binary: --help and --version answer without touching a file, any other
// argument is refused with status 2, and no argument runs the model.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/state.h"
#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

namespace fs = std::filesystem;

// Every file of dir with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keying by file name makes two snapshots comparable with ==, whatever order the directory
    // iterator returns the entries in.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_file(e.path());
    return files;
}

// The expected --version output: the version line, one NAME=value line per array limit in the
// order of the table, then the MPI line. The numbers come from the constants this test is compiled
// with, so the test and the binary must be built with the same limits.
std::string version_text() {
    std::string s = std::string("kivor ") + KIVOR_VERSION + "\n";
    const std::pair<const char*, int> caps[] = {
        {"FRSIZE_X", FRSIZE_X},           {"FRSIZE_Y", FRSIZE_Y},
        {"FRSIZE_FREQ", FRSIZE_FREQ},     {"DUST_SPECIES_MAX", DUST_SPECIES_MAX},
        {"DUST_SIZE_MAX", DUST_SIZE_MAX}, {"DUST_TRANGE_MAX", DUST_TRANGE_MAX},
        {"DB_NTEMP_MAX", DB_NTEMP_MAX},   {"DIFF_NMAX", DIFF_NMAX},
        {"DUST_PHASE_ANGLES_MAX", DUST_PHASE_ANGLES_MAX},
    };
    for (const auto& [name, value] : caps) s += std::string(name) + "=" + std::to_string(value) + "\n";
#ifdef KIVOR_TEST_MPI_BUILD
    s += "MPI=1\n";
#else
    s += "MPI=0\n";
#endif
    return s;
}

TEST(CommandLine, OptionsAnswerAndOtherArgumentsAreRefusedWithoutTouchingAFile) {
    // args is pasted unquoted after the quoted binary path, so "--help --version" arrives as two
    // arguments and "''" as a single empty one. The two-argument rows show that a valid first
    // option does not excuse what follows it.
    struct Case {
        const char* args;
        int status;
        bool usage_on_stdout;
        const char* refused;  // the argument named by "kivor: unknown argument", or nullptr
    };
    const Case cases[] = {
        {"--help", 0, true, nullptr},          {"-h", 0, true, nullptr},
        {"--version", 0, false, nullptr},      {"--frobnicate", 2, false, "--frobnicate"},
        {"model", 2, false, "model"},          {"''", 2, false, ""},
        {"--help --version", 2, false, "--version"}, {"-h extra", 2, false, "extra"},
        {"--Help", 2, false, "--Help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ScratchDir dir;
        // A complete model is laid out so that a binary that ignored the argument and ran would
        // leave changed files behind. The snapshot has to come after kivor.inp is written, or that
        // file would count as a change.
        copy_fixture("startup_model", dir.path());
        write_file(dir.path() / "kivor.inp", "nphot = 100\n");
        const auto before = snapshot(dir.path());
        const RunResult r = run_command(dir.path(), "'" + std::string(KIVOR_BINARY) + "' " + c.args, 30);
        EXPECT_EQ(r.status, c.status) << r.output << r.errors;
        EXPECT_EQ(snapshot(dir.path()), before) << "a file was written, changed or removed";
        // The rows fall into three kinds: usage, refusal, version. The refusal test is on the
        // pointer, so the empty argument, with refused = "", still lands there and expects
        // "unknown argument ''".
        if (c.usage_on_stdout) {
            const auto l = lines_of(r.output);
            ASSERT_FALSE(l.empty());
            EXPECT_EQ(l[0], " Usage: kivor [--help | --version]");
            // rfind with position 0 matches only at the start of the line; an empty line gives
            // npos and fails too.
            for (const auto& line : l) EXPECT_EQ(line.rfind(' ', 0), 0u) << "'" << line << "'";
            EXPECT_NE(r.output.find("README.md"), std::string::npos);
            EXPECT_NE(r.output.find("dustdens.inp"), std::string::npos);
            EXPECT_NE(r.output.find("dusttemp_final.dat"), std::string::npos);
            EXPECT_EQ(r.errors, "");
        } else if (c.refused) {
            EXPECT_EQ(r.output, "");
            const auto l = lines_of(r.errors);
            // Both l[0] and l[1] are read below, so a shorter message must end the test here.
            ASSERT_GE(l.size(), 2u) << r.errors;
            EXPECT_EQ(l[0], std::string("kivor: unknown argument '") + c.refused + "'");
            EXPECT_EQ(l[1], " Usage: kivor [--help | --version]");
        } else {
            EXPECT_EQ(r.output, version_text());
            EXPECT_EQ(r.errors, "");
        }
    }
}

// The same fixture and input as in the refusal cases, so the unchanged directories there are due
// to the arguments and not to a model that cannot run.
TEST(CommandLine, WithoutArgumentsTheModelRuns) {
    ScratchDir dir;
    copy_fixture("startup_model", dir.path());
    write_file(dir.path() / "kivor.inp", "nphot = 100\n");
    const RunResult r = run_command(dir.path(), "'" + std::string(KIVOR_BINARY) + "'", 60);
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(lines_of(r.output).back(), " DONE...");
    EXPECT_TRUE(fs::exists(dir.path() / "dusttemp_final.dat"));
}

}  // namespace
}  // namespace kivor::test
