// End-to-end: the kivor binary reads the fixture models and gets through start-up.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

// Skip while the driver of this build is still scaffolding.
#define SKIP_IF_DRIVER_NOT_BUILT(res)                                                      \
    do {                                                                                   \
        if ((res).output.find("is not built yet") != std::string::npos)                    \
            GTEST_SKIP() << "the driver is not built yet in this build: " << (res).output; \
    } while (0)

// The value in solar masses of the first output line that starts with the given text, or NaN.
double mass_after(const std::string& output, const std::string& prefix) {
    // The first matching line decides the result; later lines with the same prefix are not looked
    // at.
    for (const auto& l : lines_of(output)) {
        // rfind with position 0 can match only at the start of the line, so a prefix further along
        // is ignored.
        if (l.rfind(prefix, 0) != 0) continue;
        const std::string rest = l.substr(prefix.size());
        const auto end = rest.find(" Msun");
        // NaN compares false with everything, so a missing line or unit makes the callers' range
        // checks fail instead of passing on a default number.
        if (end == std::string::npos) return NAN;
        return std::stod(rest.substr(0, end));
    }
    return NAN;
}

// The prefix stops before the species number, so one call counts the lines of all species.
int count_lines_starting(const std::string& output, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines_of(output))
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

// The adjacent literals join into one string: both notes must appear back to back, in this order,
// with nothing between them.
void expect_absent_source_notes(const std::string& out) {
    EXPECT_NE(out.find(" NOTE: No file external_meanint.inp found.\n"
                       "       Assuming that extradfield=0.0...\n"
                       " NOTE: No file qplus.inp found.\n"
                       "       Assuming that qplus=0.0...\n"),
              std::string::npos)
        << out;
}

TEST(ModelInputE2E, OneSpeciesStartUp) {
    ScratchDir dir;
    copy_fixture("tiny1", dir.path());
    const RunResult res = run_kivor(dir.path());
    // GTEST_SKIP returns from the enclosing function, so the macro has to stand in the test body
    // itself, ahead of the output checks.
    SKIP_IF_DRIVER_NOT_BUILT(res);
    expect_absent_source_notes(res.output);
    // One species: only the total.
    EXPECT_EQ(count_lines_starting(res.output, " Dust mass in species "), 0) << res.output;
    const double total = mass_after(res.output, " Dust mass total = ");
    EXPECT_GT(total, 1e-6) << res.output;  // of order 1e-5 solar masses of dust
    EXPECT_LT(total, 1e-4) << res.output;
    // ASSERT ends the test here, before the reads below need the file.
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "radius_i.dat"));
    // The first entry counts cell edges, not cells: 7 radial edges bound 6 cells, and 9 theta
    // edges over both hemispheres (2 * 4 + 1) mean 4 rows in one.
    EXPECT_EQ(lines_of(read_file(dir.path() / "radius_i.dat")).at(0), "7");
    EXPECT_EQ(lines_of(read_file(dir.path() / "theta_i.dat")).at(0), "9");
}

TEST(ModelInputE2E, TwoSpeciesStartUp) {
    ScratchDir dir;
    copy_fixture("tiny2", dir.path());
    const RunResult res = run_kivor(dir.path());
    SKIP_IF_DRIVER_NOT_BUILT(res);
    expect_absent_source_notes(res.output);
    const double m1 = mass_after(res.output, " Dust mass in species 1 = ");
    const double m2 = mass_after(res.output, " Dust mass in species 2 = ");
    const double total = mass_after(res.output, " Dust mass total = ");
    EXPECT_EQ(count_lines_starting(res.output, " Dust mass in species "), 2) << res.output;
    EXPECT_GT(m1, 0.0) << res.output;
    // If m1 is zero or NaN the ratio is not finite and this check fails too, since the EXPECT
    // above does not stop the test.
    EXPECT_NEAR(m2 / m1, 0.3, 1e-4) << res.output;
    // The tolerance scales with the total, so the printed masses must carry enough digits to add
    // up to about twelve figures.
    EXPECT_NEAR(total, m1 + m2, 1e-12 * total) << res.output;
    // The species lines come before the total.
    EXPECT_LT(res.output.find(" Dust mass in species 2 = "), res.output.find(" Dust mass total = "));
}

TEST(ModelInputE2E, StellarSourceFileStopsTheRun) {
    ScratchDir dir;
    copy_fixture("tiny1", dir.path());
    write_file(dir.path() / "stellarsource.inp", "1\n");
    const RunResult res = run_kivor(dir.path());
    SKIP_IF_DRIVER_NOT_BUILT(res);
    EXPECT_NE(res.output.find(" NOTE: File stellarsource.inp found,\n"), std::string::npos) << res.output;
    EXPECT_NE(res.output.find("83441"), std::string::npos) << res.output;
    EXPECT_NE(res.status, 0);
    // No total may be printed: the run has to stop before it reports the dust masses.
    EXPECT_EQ(res.output.find("Dust mass total"), std::string::npos);
}

}  // namespace
}  // namespace kivor::test
