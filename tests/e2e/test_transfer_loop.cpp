// The transfer and vertical-structure loop of the real kivor binary on a small optically thin model
// (tests/fixtures/startup_model: 6 radii, 4 mirrored theta points, 8 frequencies, one dust species).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

// Runs the real program in a scratch directory on a copied fixture and judges it by its exit
// status, its printed lines and the files it leaves. Each test makes the ScratchDir first, since
// the relative file names used afterwards resolve in it, then overwrites inputs and plants old
// files before the run. Most tests check for an unbuilt operation before they look at the status,
// so that a partial tree skips instead of failing. That check is a macro because GTEST_SKIP
// returns from the function it stands in, which a helper function could not do for its caller.
#define SKIP_IF_NOT_BUILT(r)                                                                          \
    do {                                                                                              \
        if ((r).output.find("is not built yet") != std::string::npos)                                 \
            GTEST_SKIP() << "an operation the loop calls is not built in this tree:\n" << (r).output; \
    } while (0)

bool exists(const std::string& name) { return std::filesystem::exists(name); }

// Compares whole lines, so the text must include the leading blank, and a line with anything
// appended is not counted.
int count_lines(const std::string& out, const std::string& line) {
    const auto lines = lines_of(out);
    return int(std::count(lines.begin(), lines.end(), line));
}

bool has_line(const std::string& out, const std::string& line) { return count_lines(out, line) > 0; }

bool has_line_starting(const std::string& out, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // It serves for lines that end in a computed number.
    for (const auto& l : lines_of(out))
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(TransferLoop, TransferOnlyWritesTheResultsAndEnds) {
    ScratchDir dir;
    copy_fixture("startup_model", dir.path());
    write_file("kivor.inp", "nphot = 2000\n");
    // Planted so that the absence of both files after the run shows they were removed, not merely
    // never written.
    write_file("diffusion.info", "stale\n");
    write_file("dusttemp_mc.dat", "stale\n");
    const RunResult r = run_kivor(dir.path());
    SKIP_IF_NOT_BUILT(r);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto lines = lines_of(r.output);
    // Stops here on empty output, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), " DONE...");
    // substr(0, 1) of an empty line is an empty string, so a blank line fails this check too,
    // without going out of range.
    for (const auto& l : lines) EXPECT_EQ(l.substr(0, 1), " ") << "line without leading blank: " << l;
    // One species: only the total dust mass is reported.
    EXPECT_TRUE(has_line_starting(r.output, " Dust mass total = ")) << r.output;
    EXPECT_FALSE(has_line_starting(r.output, " Dust mass in species")) << r.output;
    EXPECT_EQ(count_lines(r.output, " ...Writing dust temperature(dusttemp_final.dat)"), 1);
    EXPECT_EQ(count_lines(r.output, " ...Writing isotropic scattering sources (scatsource.dat)"), 1);
    EXPECT_FALSE(has_line(r.output, " ...Writing dust temperature(dusttemp_mc.dat)"));
    // The diffusion fix-up is off: its files from an earlier run are removed.
    EXPECT_FALSE(exists("diffusion.info"));
    EXPECT_FALSE(exists("dusttemp_mc.dat"));
    for (const char* f : {"dusttemp.info", "dusttemp_final.dat", "spectrum_all.dat", "scatsource.dat", "photstat.info",
                          "radius_i.dat", "theta_i.dat"})
        EXPECT_TRUE(exists(f)) << f;
    // The first three numbers are the fixture's one species, 6 radii and 4 theta points.
    EXPECT_EQ(lines_of(read_file("dusttemp_final.dat"))[0], "1 6 4 1");
    EXPECT_EQ(lines_of(read_file("photstat.info"))[1], "6 4");
    // The density is copied only for vertical-structure iterations, which this kivor.inp does not
    // ask for.
    EXPECT_FALSE(exists("dustdens_orig.inp"));
}

TEST(TransferLoop, DiscreteMethodLeavesAnOldScatteringFile) {
    ScratchDir dir;
    copy_fixture("startup_model", dir.path());
    write_file("kivor.inp", "nphot = 1000\nimethod = 3\n");
    // Unlike the diffusion files above, this old file must survive: finding its text unchanged
    // shows that it was neither rewritten nor removed.
    write_file("scatsource.dat", "old\n");
    const RunResult r = run_kivor(dir.path());
    SKIP_IF_NOT_BUILT(r);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_line(r.output, " Using discrete method"));
    EXPECT_EQ(read_file("scatsource.dat"), "old\n");
    EXPECT_FALSE(has_line_starting(r.output, " ...Writing isotropic scattering sources"));
}

// A negative number of iterations would skip the transfer and end with "DONE..." having written no
// result: it is refused before the model is read.
TEST(TransferLoop, NegativeNvstrIsRefusedBeforeTheTransfer) {
    ScratchDir dir;
    copy_fixture("startup_model", dir.path());
    write_file("kivor.inp", "nvstr = -1\n");
    const RunResult r = run_kivor(dir.path());
    SKIP_IF_NOT_BUILT(r);
    ASSERT_EQ(r.status, 1) << r.output;
    const auto lines = lines_of(r.output);
    // size() is unsigned, so with fewer than two lines the index size() - 2 would wrap round to a
    // huge value.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              " ERROR: nvstr = -1 in kivor.inp: the number of vertical-structure iterations must be 0 (transfer "
              "only) or more");
    EXPECT_EQ(lines.back(), " STOP 13");
    // The message is expected on the error stream as well, there with the program's name in front.
    EXPECT_NE(r.errors.find("kivor: nvstr = -1 in kivor.inp"), std::string::npos) << r.errors;
    EXPECT_FALSE(has_line(r.output, " DONE..."));
    EXPECT_FALSE(exists("radius_i.dat"));
    EXPECT_FALSE(exists("dusttemp_final.dat"));
    EXPECT_FALSE(exists("dustdens_orig.inp"));
}

TEST(TransferLoop, VerticalStructureNeedsDiffusion) {
    ScratchDir dir;
    copy_fixture("startup_model", dir.path());
    write_file("kivor.inp", "nvstr = 2\n");
    const RunResult r = run_kivor(dir.path());
    SKIP_IF_NOT_BUILT(r);
    EXPECT_EQ(r.status, 1);
    const auto lines = lines_of(r.output);
    ASSERT_GE(lines.size(), 5u);
    // The mass report comes directly before the four message lines, so this refusal happens after
    // the density is read, unlike that of a negative nvstr.
    EXPECT_EQ(lines[lines.size() - 5].rfind(" Dust mass total = ", 0), 0u) << r.output;
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 4, lines.end()),
        (std::vector<std::string>{" ERROR: If you wish to iterate on the ", "    vertical density structure, then you",
                                  "    must also enable diffusion by setting", "    the nphotdiff to, e.g., 30."}))
        << r.output;
    EXPECT_FALSE(has_line(r.output, " Starting Monte Carlo simulation"));
    EXPECT_FALSE(exists("dustdens_orig.inp"));
}

// nvstr iterations of transfer and structure: the original density is kept, the diffusion map is written,
// the density file is rewritten, and the run ends with convergence or with the final report.
void check_vertical_structure_run(int nvstr) {
    ScratchDir dir;
    copy_fixture("startup_model", dir.path());
    // Must be read before the run, which rewrites dustdens.inp in place.
    const std::string original = read_file("dustdens.inp");
    write_file("kivor.inp", "nphot = 2000\nnphotdiff = 30\nnvstr = " + std::to_string(nvstr) + "\n");
    const RunResult r = run_kivor(dir.path());
    // A skip returns only from this helper, which is enough because the tests calling it do
    // nothing afterwards.
    SKIP_IF_NOT_BUILT(r);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_line(r.output, " ...Copying dustdens.inp to dustdens_orig.inp"));
    EXPECT_EQ(read_file("dustdens_orig.inp"), original);
    EXPECT_NE(read_file("dustdens.inp"), original);
    EXPECT_EQ(lines_of(read_file("dustdens.inp"))[0], "1 6 4 1");
    EXPECT_TRUE(exists("dusttemp_mc.dat"));

    const auto info = lines_of(read_file("diffusion.info"));
    // Three header lines and one flag per cell: 3 + 6 * 4 = 27 lines.
    ASSERT_EQ(info.size(), 3u + 6 * 4);
    EXPECT_EQ(info[0], "1");
    EXPECT_EQ(info[1], "6 4");
    EXPECT_EQ(info[2], "");
    for (std::size_t i = 3; i < info.size(); ++i) EXPECT_TRUE(info[i] == "0" || info[i] == "1" || info[i] == "2");

    const int updates = count_lines(r.output, " ...Writing dust density (dustdens.inp)");
    const bool converged = has_line(r.output, " Convergence in vertical structure ");
    const auto lines = lines_of(r.output);
    if (converged) {
        EXPECT_EQ(lines.back(), " DONE...");
        // Convergence may come before the last allowed iteration, so nvstr is only an upper bound
        // here.
        EXPECT_LE(updates, nvstr);
    } else {
        EXPECT_EQ(updates, nvstr);
        EXPECT_TRUE(has_line(r.output, " =====> Vertical structure iteration " + std::to_string(nvstr)));
        EXPECT_TRUE(has_line_starting(r.output, " Could not get error in vertical structure below 1e-10"));
        EXPECT_TRUE(has_line_starting(r.output, " Final error in vertical structure = "));
        // The tip is expected only above three iterations: not for nvstr = 1, but for nvstr = 4.
        EXPECT_EQ(has_line(r.output, " Tip: This could be due to photon noise of the Monte Carlo method"), nvstr > 3);
        EXPECT_EQ(lines.back(), " ================================================================");
    }
    // Each transfer writes this file once. Without convergence a last transfer follows the last
    // density update, so nvstr = 4 gives 5 writes; a converged run ends after an update with no
    // further transfer, so the two counts are equal.
    EXPECT_EQ(count_lines(r.output, " ...Writing dust temperature(dusttemp_final.dat)"),
              converged ? updates : nvstr + 1);
}

TEST(TransferLoop, VerticalStructureIterationWithoutTip) { check_vertical_structure_run(1); }

// 4 is the smallest nvstr for which the tip is expected.
TEST(TransferLoop, VerticalStructureIterationWithTip) { check_vertical_structure_run(4); }

// The vertical-structure iteration of a disk inside an envelope: the first update drains the envelope
// into the disk, and a warning says so and what to do; the disk alone, or with the envelope in a species
// of its own that vstruct.inp leaves alone, gets none.
TEST(TransferLoop, MatterThatIsNoDiskDrainedByTheIterationIsWarnedOf) {
    struct Case {
        const char* what;
        double envelope;   // the envelope's density, a fraction of the column's largest disk density
        bool own_species;  // the envelope as dust species 2 (of the same grains), not iterated
        bool warned;
    };
    const Case cases[] = {
        {"the disk alone", 0.0, false, false},
        {"a disk inside an envelope", 0.01, false, true},
        {"the envelope in a species of its own", 0.01, true, false},
    };
    const std::string warning =
        " WARNING: the vertical-structure iteration replaces matter that is no hydrostatic disk by disk:";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        copy_fixture("thick_disk", dir.path());
        // dustdens.inp: "1 nr nth2 1", then the densities, radial column outer.
        const auto l = lines_of(read_file("dustdens.inp"));
        std::istringstream head(l[0]);
        int nspec = 0, nr = 0, nth2 = 0;
        head >> nspec >> nr >> nth2;
        std::vector<double> disk;
        // Starts after the header line; blank lines are passed over because std::stod throws on
        // them.
        for (std::size_t i = 1; i < l.size(); ++i)
            if (!l[i].empty()) disk.push_back(std::stod(l[i]));
        // The size has no factor for species, so a fixture with more than one would stop here
        // instead of being indexed wrongly below.
        ASSERT_EQ(disk.size(), std::size_t(nr * nth2));
        std::vector<double> env(disk.size(), 0.0);
        for (int ir = 0; ir < nr; ++ir) {
            // Column ir holds the nth2 values from index ir * nth2 on; with nth2 = 4, column 1 is
            // indices 4 to 7.
            const double top = *std::max_element(disk.begin() + ir * nth2, disk.begin() + (ir + 1) * nth2);
            // The envelope has the same density at every theta of a column. As no disk value
            // exceeds top, a fraction of 0.01 gives it at least 1 % of the disk's mass there: disk
            // densities 10, 5, 1, 0 get 0.1 each.
            for (int it = 0; it < nth2; ++it) env[std::size_t(ir * nth2 + it)] = c.envelope * top;
        }
        std::ostringstream d;
        // 17 significant digits bring a double back exactly, so with no envelope the disk's
        // densities are unchanged.
        d.precision(17);
        d << (c.own_species ? 2 : 1) << " " << nr << " " << nth2 << " 1\n";
        if (c.own_species) {
            // The species follow one another as whole blocks, the disk first, which makes it
            // species 1.
            for (double v : disk) d << v << "\n";
            for (double v : env) d << v << "\n";
            write_file("dustopac.inp", "1\n2\n-----\n-1\n1\n-----\n-1\n1\n-----\n");
            // The last two lines are one flag per species: 1 iterates the disk, 0 leaves the
            // envelope as it is.
            write_file("vstruct.inp", "1\n2\n1\n0\n");
        } else {
            for (std::size_t i = 0; i < disk.size(); ++i) d << disk[i] + env[i] << "\n";
        }
        write_file("dustdens.inp", d.str());
        // One iteration is enough, since the first update is the one that drains the envelope.
        write_file("kivor.inp", "nphot = 20000\nnphotdiff = 30\nnvstr = 1\n");
        const RunResult r = run_kivor(dir.path());
        ASSERT_EQ(r.status, 0) << r.output;
        const auto out = lines_of(r.output);
        const auto w = std::find(out.begin(), out.end(), warning);
        // Checks both directions: a missing warning fails the mixed case, and an unexpected one
        // fails the other two.
        EXPECT_EQ(w != out.end(), c.warned) << r.output;
        if (w != out.end()) {
            // The checks below read up to w + 5, so that line must exist before it is
            // dereferenced.
            ASSERT_LT(w + 5, out.end());
            EXPECT_EQ((w + 1)->rfind("          in ", 0), 0u) << *(w + 1);
            EXPECT_NE((w + 1)->find(") of dust species 1, more than 1 % of the column's mass"), std::string::npos);
            EXPECT_EQ(*(w + 4),
                      "          An envelope or the matter of a cavity is no disk: put it into a dust species of its own");
            EXPECT_EQ(*(w + 5), "          and iterate only the disk's species (vstruct.inp), or set nvstr = 0");
        }
    }
}

}  // namespace
}  // namespace kivor::test
