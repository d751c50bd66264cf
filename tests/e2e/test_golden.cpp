// Golden runs: kivor with a fixed seed on small models, every result compared byte for byte with the
// reference files committed under tests/golden/<case>/expected/.
//
// A case directory holds input/ (the model, copied into a scratch directory before the run) and, for a
// resumed run, second_run/ (files copied over the finished first run before kivor runs a second time).
// The results are every file the run(s) created or changed, and the standard output of each run
// (stdout.txt, stdout_2.txt). The set of result files must equal the set of expected files, and each must
// be identical to its reference.
//
// These runs guard changes that must not alter what the program computes (speed-ups, memory layout):
// for a given seed the order of random draws and of the floating-point operations is fixed, so any
// difference is a change of results. Regenerating the references (tests/golden/bless) is allowed only for
// a change whose numerical effect is understood and stated in its commit message.
//
// With the environment variable KIVOR_GOLDEN_BLESS set to the source directory tests/golden, the test
// writes the references of every case instead of comparing (this is what tests/golden/bless does).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

namespace fs = std::filesystem;

const fs::path kGoldenDir = KIVOR_GOLDEN_DIR;

std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> m;
    if (!fs::is_directory(dir)) return m;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) m[e.path().filename().string()] = read_file(e.path());
    return m;
}

void copy_all(const fs::path& from, const fs::path& to) {
    for (const auto& [name, text] : files_in(from)) write_file(to / name, text);
}

// Line number (from 1) and both texts of the first line in which a and b differ.
std::string first_difference(const std::string& a, const std::string& b) {
    const auto la = lines_of(a), lb = lines_of(b);
    for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
        const std::string x = i < la.size() ? la[i] : "<end of file>";
        const std::string y = i < lb.size() ? lb[i] : "<end of file>";
        if (x != y) return "line " + std::to_string(i + 1) + ":\n  expected: " + x + "\n  got:      " + y;
    }
    return "same lines, different bytes (line ends or a binary file)";
}

// Runs the case in a scratch directory; returns the result files by name.
std::map<std::string, std::string> run_case(const fs::path& case_dir) {
    ScratchDir dir;
    const auto inputs = files_in(case_dir / "input");
    EXPECT_FALSE(inputs.empty()) << "no input files in " << case_dir;
    copy_all(case_dir / "input", dir.path());
    std::map<std::string, std::string> results;
    RunResult r = run_kivor(dir.path(), 120);
    EXPECT_EQ(r.status, 0) << r.output;
    results["stdout.txt"] = r.output;
    if (fs::is_directory(case_dir / "second_run")) {
        copy_all(case_dir / "second_run", dir.path());
        r = run_kivor(dir.path(), 120);
        EXPECT_EQ(r.status, 0) << r.output;
        results["stdout_2.txt"] = r.output;
    }
    // kivor_results.info names its run (a time, a process), so it differs from run to run; what it
    // records of the files is checked against them here, and the files themselves below.
    EXPECT_EQ(results_info_problem(dir.path()), "");
    for (const auto& [name, text] : files_in(dir.path())) {
        if (name == "kivor_results.info") continue;
        const auto in = inputs.find(name);
        if (in == inputs.end() || in->second != text) results[name] = text;
    }
    return results;
}

void check_case(const std::string& name) {
    const fs::path case_dir = kGoldenDir / name;
    ASSERT_TRUE(fs::is_directory(case_dir / "input")) << case_dir;
    const auto got = run_case(case_dir);

    if (const char* bless = std::getenv("KIVOR_GOLDEN_BLESS")) {
        const fs::path out = fs::path(bless) / name / "expected";
        fs::remove_all(out);
        fs::create_directories(out);
        for (const auto& [file, text] : got) write_file(out / file, text);
        return;
    }

    const auto expected = files_in(case_dir / "expected");
    ASSERT_FALSE(expected.empty()) << "no reference files in " << case_dir / "expected"
                                   << " (run tests/golden/bless)";
    std::set<std::string> names;
    for (const auto& [file, _] : expected) names.insert(file);
    for (const auto& [file, _] : got) names.insert(file);
    for (const std::string& file : names) {
        const auto e = expected.find(file);
        const auto g = got.find(file);
        if (e == expected.end()) {
            ADD_FAILURE() << name << ": unexpected result file " << file;
        } else if (g == got.end()) {
            ADD_FAILURE() << name << ": result file " << file << " was not written";
        } else if (e->second != g->second) {
            ADD_FAILURE() << name << ": " << file << " differs from its reference, first at "
                          << first_difference(e->second, g->second);
        }
    }
}

// Finite star, scattering, smooth method, diffusion fix-up of the midplane, two safety backups.
TEST(GoldenRun, DiskFiniteStarWithDiffusion) { check_case("disk_finite"); }
// Point star (radial march of the first flight), ifast = 2: shortcut and thresholded temperature updates.
TEST(GoldenRun, DiskPointStarFast) { check_case("disk_point_fast"); }
// Two dust species, each with its own temperature.
TEST(GoldenRun, TwoSpeciesDecoupled) { check_case("two_species_decoupled"); }
// Two dust species sharing one temperature per cell.
TEST(GoldenRun, TwoSpeciesCoupled) { check_case("two_species_coupled"); }
// A run resumed from its second backup with the generator re-seeded from the saved seed.
TEST(GoldenRun, RestartFromBackup) { check_case("restart"); }

}  // namespace
}  // namespace kivor::test
