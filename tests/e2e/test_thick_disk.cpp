// End-to-end checks on the optically thick disk tests/fixtures/thick_disk_wide (60 radii, 20 theta rows;
// with 10000 packages and nphotdiff = 300 its diffusion region needs some 600 cells):
//   - cells that no package visited are reported, with where they lie and what to do;
//   - a build whose DIFF_NMAX is below that (KIVOR_SMALLDIFF_BINARY, built by run-tests with DIFF_NMAX =
//     400, or the tested build itself where its capacity is that small) stops after the Monte Carlo run,
//     having written every Monte Carlo result and a backup after the last package, and says how many
//     cells the region needs;
//   - a build that holds the region (the default one, DIFF_NMAX = 20000, or KIVOR_BIGDIFF_BINARY where the
//     tested build is a small one) solves it with the sparse solver, and resumes the stopped run from its
//     backup with the Monte Carlo results unchanged and the fix-up of a run of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

constexpr int kNr = 60;
constexpr int kNth2 = 20;
constexpr int kNphotdiff = 300;
const std::string kFixture = "thick_disk_wide";

#ifndef KIVOR_BIGDIFF_BINARY
#define KIVOR_BIGDIFF_BINARY ""
#endif
#ifndef KIVOR_SMALLDIFF_BINARY
#define KIVOR_SMALLDIFF_BINARY ""
#endif
// The region of the fixture needs some 600 cells: a build of DIFF_NMAX >= 1000 holds it, one of 400 does not.
constexpr int kHolds = 1000;
constexpr int kSmall = 400;
// The build that solves the region, and the one that stops on it ("" where there is none).
const std::string kBigBinary = KIVOR_DIFF_NMAX >= kHolds ? KIVOR_BINARY : KIVOR_BIGDIFF_BINARY;
const std::string kSmallBinary = KIVOR_DIFF_NMAX <= kSmall ? KIVOR_BINARY : KIVOR_SMALLDIFF_BINARY;

bool has_line(const std::vector<std::string>& lines, const std::string& l) {
    for (const auto& x : lines)
        if (x == l) return true;
    return false;
}

// photstat.info or diffusion.info: "1", "nr nth2", [""], then nth2 x nr values, theta row outer.
std::vector<int> read_cells(const std::string& name, bool empty_third_line) {
    const auto lines = lines_of(read_file(name));
    const std::size_t first = empty_third_line ? 3 : 2;
    std::vector<int> v;
    for (std::size_t i = first; i < lines.size(); ++i) v.push_back(std::stoi(lines[i]));
    EXPECT_EQ(v.size(), std::size_t(kNr * kNth2)) << name;
    v.resize(kNr * kNth2);
    return v;
}

// The map of the region the visit counts call for (0 not listed, 1 boundary, 2 interior), indexed
// (it - 1) * nr + (ir - 1) as the files are.
std::vector<int> region_map(const std::vector<int>& visits) {
    auto idx = [](int ir, int it) { return (it - 1) * kNr + (ir - 1); };
    std::vector<int> map(kNr * kNth2, 0);
    for (int ir = 2; ir <= kNr - 1; ++ir)
        for (int it = 2; it <= kNth2; ++it)
            if (visits[idx(ir, it)] < kNphotdiff) map[idx(ir, it)] = 2;
    std::vector<int> out = map;
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it) {
            if (map[idx(ir, it)] != 2) continue;
            const int nb[4][2] = {{ir - 1, it}, {ir + 1, it}, {ir, it - 1}, {ir, it + 1}};
            for (const auto& n : nb)
                if (n[1] <= kNth2 && map[idx(n[0], n[1])] != 2) out[idx(n[0], n[1])] = 1;
        }
    return out;
}

int listed_count(const std::vector<int>& map) {
    int n = 0;
    for (int v : map) n += v != 0;
    return n;
}

RunResult run_binary(const std::filesystem::path& dir, const std::string& binary) {
    return run_command(dir, "'" + binary + "'", 120);
}

// The DIFF_NMAX that a kivor binary reports (kivor --version), 0 where it reports none.
int diff_nmax_of(const std::string& binary) {
    ScratchDir dir;
    const auto lines = lines_of(run_command(dir.path(), "'" + binary + "' --version", 60).output);
    for (const auto& l : lines) {
        const auto at = l.find("DIFF_NMAX=");
        if (at != std::string::npos && l.find_first_not_of(' ') == at) return std::stoi(l.substr(at + 10));
    }
    return 0;
}

// A build too small for the region: it stops the run after the Monte Carlo run, with the Monte Carlo results
// written and a backup that a resume can start from.
TEST(DiffusionCapacity, TooLargeRegionStopsWithEveryMonteCarloResultWritten) {
    if (kSmallBinary.empty()) GTEST_SKIP() << "no build with a small DIFF_NMAX given (KIVOR_SMALLDIFF_BINARY)";
    const int nmax = diff_nmax_of(kSmallBinary);
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    const RunResult r = run_binary(dir.path(), kSmallBinary);
    EXPECT_NE(r.status, 0) << r.output;
    const auto lines = lines_of(r.output);
    const int need = listed_count(region_map(read_cells("photstat.info", false)));
    ASSERT_GT(need, nmax) << "the fixture no longer outgrows the capacity";
    ASSERT_GE(lines.size(), 6u);
    const std::vector<std::string> tail(lines.end() - 6, lines.end());
    const std::string cap = std::to_string(nmax);
    const std::vector<std::string> expected = {
        " ERROR: DIFFUSION ALGORITHM",
        "   CRASHED BECAUSE OF TOO FEW ",
        "   diffusion cell places.",
        " " + std::to_string(nmax + 1) + " " + cap,
        "   The diffusion region needs " + std::to_string(need) +
            " cells (interior and boundary); this build holds DIFF_NMAX = " + cap + ".",
        "   Rebuild with cmake -DDIFF_NMAX=" + std::to_string(need) +
            " (or more), or raise nphot, or lower nphotdiff."};
    EXPECT_EQ(tail, expected) << r.output;
    EXPECT_TRUE(has_line(lines, "   last package are written; a build with a larger DIFF_NMAX resumes from it with "
                                "irestart = 3"))
        << r.output;
    for (const char* f : {"dusttemp_mc.dat", "spectrum_all.dat", "scatsource.dat", "photstat.info"})
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_FALSE(std::filesystem::exists("dusttemp_final.dat"));
    // The backup after the last package: a resume launches package nphot + 1, i.e. none.
    EXPECT_EQ(read_file("kivor_save.info"), "e\n10001 10000\n");
    EXPECT_TRUE(std::filesystem::exists("kivor_save_e.dat"));
}

TEST(DiffusionCapacity, LargerBuildSolvesTheRegionWithTheSparseSolver) {
    if (kBigBinary.empty()) GTEST_SKIP() << "no build with a larger DIFF_NMAX given (KIVOR_BIGDIFF_BINARY)";
    if (kSmallBinary.empty()) GTEST_SKIP() << "no build with a small DIFF_NMAX given (KIVOR_SMALLDIFF_BINARY)";
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    const RunResult r = run_binary(dir.path(), kBigBinary);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto lines = lines_of(r.output);
    EXPECT_EQ(lines.back(), " DONE...");
    const auto want = region_map(read_cells("photstat.info", false));
    const int n = listed_count(want);
    ASSERT_GT(n, 400) << "the region must lie beyond the dense solver's range";
    EXPECT_EQ(read_cells("diffusion.info", true), want);
    EXPECT_TRUE(has_line(lines, " Nr of cells = " + std::to_string(n)));
    bool converged = false;
    for (const auto& l : lines) converged = converged || l.rfind(" Convergence in diffusion reached in ", 0) == 0;
    EXPECT_TRUE(converged) << r.output;
    // The Monte Carlo part does not depend on the capacity: the same temperatures as the small build's.
    const std::string mc = read_file("dusttemp_mc.dat");
    ScratchDir small;
    copy_fixture(kFixture, small.path());
    run_binary(small.path(), kSmallBinary);
    EXPECT_EQ(read_file(small.path() / "dusttemp_mc.dat"), mc);
}

TEST(DiffusionCapacity, LargerBuildResumesTheStoppedRunWithoutRepeatingItsMonteCarloPart) {
    if (kBigBinary.empty()) GTEST_SKIP() << "no build with a larger DIFF_NMAX given (KIVOR_BIGDIFF_BINARY)";
    if (kSmallBinary.empty()) GTEST_SKIP() << "no build with a small DIFF_NMAX given (KIVOR_SMALLDIFF_BINARY)";
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    ASSERT_NE(run_binary(dir.path(), kSmallBinary).status, 0);
    const std::string mc = read_file("dusttemp_mc.dat");
    const std::string spectrum = read_file("spectrum_all.dat");
    const std::string scat = read_file("scatsource.dat");
    write_file("kivor.inp", read_file("kivor.inp") + "irestart = 3\n");
    const RunResult r = run_binary(dir.path(), kBigBinary);
    const auto lines = lines_of(r.output);
    EXPECT_TRUE(has_line(lines, "     !   AT PHOTON NR     10001      !   ")) << r.output;
    for (const auto& l : lines) EXPECT_NE(l.rfind(" Photon nr ", 0), 0u) << "a package was followed: " << l;
    EXPECT_TRUE(has_line(lines, " Now fixing low-statistics cells near midplane with a diffusion method"));
    EXPECT_EQ(lines.back(), " DONE...") << r.output;
    EXPECT_EQ(read_file("dusttemp_mc.dat"), mc);
    EXPECT_EQ(read_file("spectrum_all.dat"), spectrum);
    EXPECT_EQ(read_file("scatsource.dat"), scat);
    // The backup carries the cells' visit counts, so the resumed fix-up treats the region that the larger
    // build finds in a run of its own, with the same result.
    ScratchDir direct;
    copy_fixture(kFixture, direct.path());
    ASSERT_EQ(run_binary(direct.path(), kBigBinary).status, 0);
    for (const char* f : {"photstat.info", "diffusion.info", "dusttemp_final.dat"})
        EXPECT_EQ(read_file(f), read_file(direct.path() / f)) << f;
}

// Cells that no package visited (T = 0): how many and where, and what to do, for each kind of run. With
// few packages the midplane band of the disk stays unvisited.
TEST(UnvisitedCells, AreReportedWithWhereTheyLieAndWhatToDo) {
    struct Case {
        const char* what;
        std::string kivor_inp;
        std::string advice;  // the first line of the advice
        bool on_edge;        // the premise: some of the cells lie where the fix-up takes no cell
        bool small_build;    // run by a build too small for the region (which stops after the Monte Carlo
                             // run); a build that holds it takes the unvisited edge cells into the fix-up,
                             // which then fails on their zero temperatures
    };
    const Case cases[] = {
        {"no fix-up", "nphot = 3000\n",
         "       Set nphotdiff (e.g. 30) to give such cells diffusion temperatures, or raise nphot.", false, false},
        {"fix-up takes them all", "nphot = 3000\nnphotdiff = 2\n",
         "       The diffusion fix-up (nphotdiff = 2) gives them temperatures.", false, false},
        {"some on the grid's edge", "nphot = 300\nnphotdiff = 2\n", "", true, true},
    };
    for (const auto& c : cases) {
        if (c.small_build && kSmallBinary.empty()) continue;  // no build with a small DIFF_NMAX given
        ScratchDir dir;
        copy_fixture(kFixture, dir.path());
        write_file("kivor.inp", c.kivor_inp);
        const RunResult r = c.small_build ? run_binary(dir.path(), kSmallBinary) : run_kivor(dir.path());
        const auto visits = read_cells("photstat.info", false);
        int n = 0, nedge = 0, ir_lo = kNr, ir_hi = 0, it_lo = kNth2, it_hi = 0;
        for (int it = 1; it <= kNth2; ++it)
            for (int ir = 1; ir <= kNr; ++ir) {
                if (visits[(it - 1) * kNr + (ir - 1)] != 0) continue;
                n += 1;
                nedge += (ir == 1 || ir == kNr || it == 1) ? 1 : 0;
                ir_lo = std::min(ir_lo, ir);
                ir_hi = std::max(ir_hi, ir);
                it_lo = std::min(it_lo, it);
                it_hi = std::max(it_hi, it);
            }
        ASSERT_GT(n, 0) << c.what << ": the premise, unvisited cells";
        ASSERT_EQ(nedge > 0, c.on_edge) << c.what << ": the premise";
        const auto lines = lines_of(r.output);
        const std::string head = " NOTE: " + std::to_string(n) + " cells were visited by no photon package: their "
                                 "temperature is 0 K";
        int k = -1;
        for (int i = 0; i < int(lines.size()); ++i)
            if (lines[i] == head) k = i;
        ASSERT_GE(k, 0) << c.what << "\n" << r.output;
        ASSERT_LT(k + 2, int(lines.size()));
        EXPECT_EQ(lines[k + 1], "       (within radial columns ir = " + std::to_string(ir_lo) + ".." +
                                    std::to_string(ir_hi) + " and theta rows it = " + std::to_string(it_lo) + ".." +
                                    std::to_string(it_hi) + ")")
            << c.what;
        if (nedge == 0) {
            EXPECT_EQ(lines[k + 2], c.advice) << c.what;
        } else {
            EXPECT_EQ(lines[k + 2], "       " + std::to_string(nedge) +
                                        " of them lie on the innermost or outermost radius or in the polar row, "
                                        "where the")
                << c.what;
        }
    }
    // Every cell visited: no note.
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    const RunResult r = run_kivor(dir.path());
    EXPECT_EQ(r.output.find("cells were visited by no photon package"), std::string::npos);
}

}  // namespace
}  // namespace kivor::test
