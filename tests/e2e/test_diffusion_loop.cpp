// End-to-end checks of the diffusion fix-up inside the transfer loop, with the real kivor binary on an
// optically thick disk (tests/fixtures/thick_disk: 24 radii, 12 listed theta points, 8 frequencies; see
// tests/fixtures/thickgen/make_fixtures.py):
//   - the diffusion region follows the photon statistics, only its cells change, and the midplane
//     temperature runs on across its boundary without a kink beyond the Monte Carlo noise;
//   - two vertical-structure updates, each conserving every column's surface density;
//   - a diffusion problem repeats the Monte Carlo run once; a second problem is fatal;
//   - without the fix-up its files from an earlier run are removed;
//   - a resumed run completes its vertical-structure iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

constexpr int kNr = 24;    // radial points of the fixture
constexpr int kNth2 = 12;  // theta rows of the upper half
constexpr int kNphotdiff = 30;

const std::string kFixture = "thick_disk";

int count_lines(const std::string& out, const std::string& line) {
    const auto lines = lines_of(out);
    return int(std::count(lines.begin(), lines.end(), line));
}

bool has_line(const std::string& out, const std::string& line) { return count_lines(out, line) > 0; }

// The text after prefix on every output line that starts with it.
std::vector<std::string> values_after(const std::string& out, const std::string& prefix) {
    std::vector<std::string> v;
    for (const auto& l : lines_of(out))
        if (l.rfind(prefix, 0) == 0) v.push_back(l.substr(prefix.size()));
    return v;
}

// Index of the first output line equal to line at or after position from; -1 if none.
int find_line(const std::vector<std::string>& lines, const std::string& line, int from = 0) {
    for (int i = from; i < int(lines.size()); ++i)
        if (lines[i] == line) return i;
    return -1;
}

double to_double(const std::string& s) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    EXPECT_NE(end, s.c_str()) << "not a number: '" << s << "'";
    return v;
}

std::vector<double> numbers_of(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) v.push_back(to_double(tok));
    return v;
}

// Per-cell values, indexed (ir, it) from 1.
struct CellTable {
    std::vector<double> v = std::vector<double>(kNr * kNth2, 0.0);
    double& operator()(int ir, int it) { return v[(ir - 1) * kNth2 + (it - 1)]; }
    double operator()(int ir, int it) const { return v[(ir - 1) * kNth2 + (it - 1)]; }
};

// A file in the layout "1", "nr nth2", [""], then nth2 x nr records, theta row outer (photstat.info,
// diffusion.info).
CellTable read_row_major(const std::string& name, bool empty_third_line) {
    const auto lines = lines_of(read_file(name));
    const int first = empty_third_line ? 3 : 2;
    CellTable t;
    if (int(lines.size()) != first + kNr * kNth2) {
        ADD_FAILURE() << name << " has " << lines.size() << " lines";
        return t;
    }
    EXPECT_EQ(lines[0], "1") << name;
    EXPECT_EQ(lines[1], std::to_string(kNr) + " " + std::to_string(kNth2)) << name;
    if (empty_third_line) {
        EXPECT_EQ(lines[2], "") << name;
    }
    for (int it = 1; it <= kNth2; ++it)
        for (int ir = 1; ir <= kNr; ++ir) t(ir, it) = to_double(lines[first + (it - 1) * kNr + (ir - 1)]);
    return t;
}

// The temperature records of a dusttemp file (one species, one size): ir outer, it inner. The records
// are kept as text for the byte-for-byte comparison.
std::vector<std::string> dusttemp_records(const std::string& name) {
    const auto lines = lines_of(read_file(name));
    if (int(lines.size()) != 3 + kNr * kNth2) {
        ADD_FAILURE() << name << " has " << lines.size() << " lines";
        return {};
    }
    EXPECT_EQ(lines[0], "1 24 12 1") << name;
    EXPECT_EQ(lines[1], "") << name;
    EXPECT_EQ(lines[2], "1") << name;
    return std::vector<std::string>(lines.begin() + 3, lines.end());
}

CellTable dusttemp(const std::string& name) {
    const auto rec = dusttemp_records(name);
    CellTable t;
    if (int(rec.size()) != kNr * kNth2) return t;
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it) t(ir, it) = to_double(rec[(ir - 1) * kNth2 + (it - 1)]);
    return t;
}

std::string kivor_inp(int nphot, int nphotdiff, const std::string& extra = "") {
    return "nphot = " + std::to_string(nphot) + "\nnphotdiff = " + std::to_string(nphotdiff) + "\n" + extra;
}

// ------------------------------------------------------------------------------------------------
// 1. The fix-up of the thick midplane.

// The diffusion region the photon statistics call for: interior cells are the cells ir = 2..nr-1,
// it = 2..nth2 visited by fewer than nphotdiff packages; boundary cells are their neighbours at ir -+ 1
// and it -+ 1 (no neighbour beyond the equatorial row) that are not interior themselves.
CellTable expected_map(const CellTable& visits) {
    CellTable map;
    for (int ir = 2; ir <= kNr - 1; ++ir)
        for (int it = 2; it <= kNth2; ++it)
            if (visits(ir, it) < kNphotdiff) map(ir, it) = 2;
    CellTable out = map;
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it) {
            if (map(ir, it) != 2) continue;
            const std::pair<int, int> nb[] = {{ir - 1, it}, {ir + 1, it}, {ir, it - 1}, {ir, it + 1}};
            for (auto [jr, jt] : nb)
                if (jt <= kNth2 && map(jr, jt) != 2) out(jr, jt) = 1;
        }
    return out;
}

TEST(DiffusionLoop, ThickMidplaneIsFixedOnlyWhereThePhotonStatisticsAreLow) {
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    write_file("kivor.inp", kivor_inp(10000, kNphotdiff));
    const RunResult r = run_kivor(dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    const auto lines = lines_of(r.output);
    EXPECT_EQ(lines.back(), " DONE...");

    // Messages, in the order of the loop: Monte Carlo temperatures written, the diffusion iterations,
    // then the final temperatures.
    const int i_mc = find_line(lines, " ...Writing dust temperature(dusttemp_mc.dat)");
    const int i_fix = find_line(lines, " Now fixing low-statistics cells near midplane with a diffusion method");
    const int i_it1 = find_line(lines, " Diffusion iteration 1");
    const auto conv = values_after(r.output, " Convergence in diffusion reached in ");
    const auto iters = values_after(r.output, " Diffusion iteration ");
    ASSERT_EQ(conv.size(), 1u) << r.output;
    ASSERT_FALSE(iters.empty());
    EXPECT_EQ(conv[0], iters.back() + " iterations.");
    const int i_conv = find_line(lines, " Convergence in diffusion reached in " + conv[0]);
    const int i_final = find_line(lines, " ...Writing dust temperature(dusttemp_final.dat)");
    EXPECT_TRUE(0 <= i_mc && i_mc < i_fix && i_fix < i_it1 && i_it1 < i_conv && i_conv < i_final) << r.output;
    EXPECT_EQ(count_lines(r.output, " Now fixing low-statistics cells near midplane with a diffusion method"), 1);
    EXPECT_FALSE(has_line(r.output, " Problem: The diffusion algorithm caught a problem."));

    // The map against the photon statistics of the run.
    const CellTable visits = read_row_major("photstat.info", false);
    const CellTable map = read_row_major("diffusion.info", true);
    const CellTable want = expected_map(visits);
    int ninterior = 0, nlisted = 0;
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it) {
            EXPECT_EQ(map(ir, it), want(ir, it)) << "ir " << ir << " it " << it << " visits " << visits(ir, it);
            ninterior += want(ir, it) == 2;
            nlisted += want(ir, it) != 0;
        }
    // The premise: a real region, with well-sampled midplane cells on both radial sides of it.
    ASSERT_GE(ninterior, 5);
    ASSERT_EQ(want(kNr - 1, kNth2), 0);
    ASSERT_EQ(want(2, kNth2), 0);
    EXPECT_EQ(values_after(r.output, " Nr of cells = ").back(), std::to_string(nlisted));

    // Only the listed cells change: interior cells get the diffusion solution, boundary cells keep their
    // Monte Carlo value up to the rounding of (T^4)^(1/4); every other record is copied unchanged.
    const auto rec_mc = dusttemp_records("dusttemp_mc.dat");
    const auto rec_final = dusttemp_records("dusttemp_final.dat");
    ASSERT_EQ(rec_mc.size(), std::size_t(kNr * kNth2));
    ASSERT_EQ(rec_final.size(), std::size_t(kNr * kNth2));
    const CellTable tmc = dusttemp("dusttemp_mc.dat");
    const CellTable tfin = dusttemp("dusttemp_final.dat");
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it) {
            const std::size_t k = std::size_t((ir - 1) * kNth2 + (it - 1));
            if (map(ir, it) == 0)
                EXPECT_EQ(rec_final[k], rec_mc[k]) << "ir " << ir << " it " << it;
            else if (map(ir, it) == 1)
                EXPECT_NEAR(tfin(ir, it), tmc(ir, it), 1e-12 * tmc(ir, it)) << "ir " << ir << " it " << it;
            else
                EXPECT_NE(rec_final[k], rec_mc[k]) << "ir " << ir << " it " << it;
        }

    // x = T^4 solves a discrete div(D grad x) = 0 with positive weights, so no interior temperature lies
    // outside the range of the fixed boundary temperatures.
    double tb_min = 1e300, tb_max = 0.0;
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it)
            if (map(ir, it) == 1) tb_min = std::min(tb_min, tfin(ir, it)), tb_max = std::max(tb_max, tfin(ir, it));
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it)
            if (map(ir, it) == 2) {
                EXPECT_GE(tfin(ir, it), tb_min * (1 - 1e-9)) << "ir " << ir << " it " << it;
                EXPECT_LE(tfin(ir, it), tb_max * (1 + 1e-9)) << "ir " << ir << " it " << it;
            }

    // Smoothness across the region's edges along the midplane. The measure is the radial second
    // difference of ln T, d2(ir) = ln T(ir+1) - 2 ln T(ir) + ln T(ir-1): near 0 where the profile runs
    // smoothly, of the size of the photon noise in Monte Carlo cells, large at a jump or kink. The noise is
    // the rms of d2 over every run of three unlisted cells in the four rows next to the midplane; at the
    // edges of the region (each boundary cell and each interior cell next to one) |d2| must stay within
    // five times that.
    auto lnT = [&tfin](int ir, int it) { return std::log(tfin(ir, it)); };
    auto d2 = [&lnT](int ir, int it) { return lnT(ir + 1, it) - 2.0 * lnT(ir, it) + lnT(ir - 1, it); };
    double sum2 = 0.0;
    int nnoise = 0;
    for (int it = kNth2 - 3; it <= kNth2; ++it)
        for (int ir = 2; ir <= kNr - 1; ++ir)
            if (map(ir - 1, it) == 0 && map(ir, it) == 0 && map(ir + 1, it) == 0) {
                sum2 += d2(ir, it) * d2(ir, it);
                ++nnoise;
            }
    ASSERT_GE(nnoise, 20);
    const double noise = std::sqrt(sum2 / nnoise);
    EXPECT_GT(noise, 0.0);
    int nedge = 0;
    for (int ir = 2; ir <= kNr - 1; ++ir) {
        const double m = map(ir, kNth2);
        const bool edge = m == 1 || (m == 2 && (map(ir - 1, kNth2) != 2 || map(ir + 1, kNth2) != 2));
        if (!edge) continue;
        ++nedge;
        EXPECT_LE(std::fabs(d2(ir, kNth2)), 5.0 * noise)
            << "midplane kink at ir " << ir << ": d2 = " << d2(ir, kNth2) << ", Monte Carlo noise " << noise;
    }
    EXPECT_GE(nedge, 4);  // both edges of the midplane band
}

// The columns' boundary values (taudiffbnd): the same Monte Carlo run and region as without them, the
// boundary cells and every unlisted cell unchanged, new interior temperatures. Each column value is a
// weighted mean of Monte Carlo temperatures of its column, so the interior lies within the range of the
// boundary cells' and their columns' Monte Carlo temperatures. A negative depth is refused at start-up.
TEST(DiffusionLoop, ColumnBoundaryValuesChangeOnlyTheInteriorCells) {
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    write_file("kivor.inp", kivor_inp(10000, kNphotdiff));
    RunResult r = run_kivor(dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string mc_default = read_file("dusttemp_mc.dat");
    const std::string map_default = read_file("diffusion.info");
    const CellTable tfin_default = dusttemp("dusttemp_final.dat");

    write_file("kivor.inp", kivor_inp(10000, kNphotdiff, "taudiffbnd = 10\n"));
    r = run_kivor(dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(read_file("dusttemp_mc.dat") == mc_default) << "the Monte Carlo run is the same";
    ASSERT_TRUE(read_file("diffusion.info") == map_default) << "and so is the region";
    const CellTable map = read_row_major("diffusion.info", true);
    const CellTable visits = read_row_major("photstat.info", false);
    const auto rec_mc = dusttemp_records("dusttemp_mc.dat");
    const auto rec_final = dusttemp_records("dusttemp_final.dat");
    const CellTable tmc = dusttemp("dusttemp_mc.dat");
    const CellTable tfin = dusttemp("dusttemp_final.dat");
    ASSERT_EQ(rec_final.size(), std::size_t(kNr * kNth2));
    double lo = 1e300, hi = 0.0;
    std::set<int> columns;
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it) {
            if (map(ir, it) == 2) columns.insert(ir);
            if (map(ir, it) == 1) lo = std::min(lo, tmc(ir, it)), hi = std::max(hi, tmc(ir, it));
        }
    for (int ir : columns)
        for (int it = 1; it <= kNth2; ++it)
            if (visits(ir, it) > 0) lo = std::min(lo, tmc(ir, it)), hi = std::max(hi, tmc(ir, it));
    int changed = 0;
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it) {
            const std::size_t k = std::size_t((ir - 1) * kNth2 + (it - 1));
            if (map(ir, it) == 0) {
                EXPECT_EQ(rec_final[k], rec_mc[k]) << "ir " << ir << " it " << it;
            } else if (map(ir, it) == 1) {
                EXPECT_NEAR(tfin(ir, it), tmc(ir, it), 1e-12 * tmc(ir, it)) << "ir " << ir << " it " << it;
            } else {
                EXPECT_GE(tfin(ir, it), lo * (1 - 1e-9)) << "ir " << ir << " it " << it;
                EXPECT_LE(tfin(ir, it), hi * (1 + 1e-9)) << "ir " << ir << " it " << it;
                changed += std::fabs(tfin(ir, it) / tfin_default(ir, it) - 1.0) > 1e-6;
            }
        }
    EXPECT_GT(changed, 0) << "the interior takes the columns' values, not the boundary cells' own";

    write_file("kivor.inp", kivor_inp(10000, kNphotdiff, "taudiffbnd = -1\n"));
    r = run_kivor(dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(" ERROR: taudiffbnd = -1 in kivor.inp: the Rosseland depth of the diffusion fix-up's "
                            "column boundary must be a finite number of 0 (off) or more"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" STOP 13\n"), std::string::npos) << r.output;
}

// ------------------------------------------------------------------------------------------------
// 2. Vertical structure with diffusion.

// Surface density of every column, by the rule of the start-up mass report:
// sigma(ir) = 2 r(ir) sum_it |thetai(it) - thetai(it+1)| rho(it, ir).
std::vector<double> column_surface_densities(const std::string& dustdens_file) {
    const auto r = numbers_of(read_file("radius.inp"));
    const auto thetai = numbers_of(read_file("theta_i.dat"));  // count, then the walls from the pole
    const auto rho = numbers_of(read_file(dustdens_file));     // 4 header integers, then ir outer, it inner
    EXPECT_EQ(int(r.size()), 1 + kNr);
    EXPECT_EQ(int(thetai.size()), 1 + 2 * kNth2 + 1);
    EXPECT_EQ(int(rho.size()), 4 + kNr * kNth2);
    std::vector<double> sigma(kNr + 1, 0.0);
    if (int(rho.size()) != 4 + kNr * kNth2 || int(thetai.size()) != 2 * kNth2 + 2) return sigma;
    for (int ir = 1; ir <= kNr; ++ir) {
        double sum = 0.0;
        for (int it = 1; it <= kNth2; ++it)
            sum += std::fabs(thetai[it] - thetai[it + 1]) * rho[4 + (ir - 1) * kNth2 + (it - 1)];
        sigma[ir] = 2.0 * r[ir] * sum;
    }
    return sigma;
}

TEST(DiffusionLoop, TwoVerticalStructureUpdatesKeepEveryColumnsSurfaceDensity) {
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    const std::string original = read_file("dustdens.inp");
    write_file("kivor.inp", kivor_inp(10000, kNphotdiff, "nvstr = 2\n"));
    const RunResult r = run_kivor(dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    const auto lines = lines_of(r.output);

    // Three transfer runs, each with its own diffusion fix-up, and two structure updates between them.
    EXPECT_EQ(count_lines(r.output, " =====> Vertical structure iteration 1"), 1);
    EXPECT_EQ(count_lines(r.output, " =====> Vertical structure iteration 2"), 1);
    EXPECT_EQ(values_after(r.output, " =====> Vertical structure iteration ").size(), 2u);
    EXPECT_EQ(count_lines(r.output, " Starting Monte Carlo simulation"), 3);
    EXPECT_EQ(count_lines(r.output, " Now fixing low-statistics cells near midplane with a diffusion method"), 3);
    EXPECT_EQ(values_after(r.output, " Convergence in diffusion reached in ").size(), 3u);
    EXPECT_EQ(count_lines(r.output, " ...Writing dust temperature(dusttemp_final.dat)"), 3);
    EXPECT_EQ(count_lines(r.output, " ...Writing dust density (dustdens.inp)"), 2);

    // The input density is kept byte for byte; the rewritten file has the density file's layout.
    EXPECT_TRUE(has_line(r.output, " ...Copying dustdens.inp to dustdens_orig.inp"));
    EXPECT_EQ(read_file("dustdens_orig.inp"), original);
    const std::string updated = read_file("dustdens.inp");
    EXPECT_NE(updated, original);
    const auto upd_lines = lines_of(updated);
    ASSERT_EQ(int(upd_lines.size()), 1 + kNr * kNth2);
    EXPECT_EQ(upd_lines[0], "1 24 12 1");

    // Every column keeps its surface density.
    const auto sigma_in = column_surface_densities("dustdens_orig.inp");
    const auto sigma_out = column_surface_densities("dustdens.inp");
    for (int ir = 1; ir <= kNr; ++ir) {
        ASSERT_GT(sigma_in[ir], 0.0) << "ir " << ir;
        EXPECT_NEAR(sigma_out[ir], sigma_in[ir], 1e-10 * sigma_in[ir]) << "ir " << ir;
    }

    // One error line after each update, then the report: the equatorial density of a Monte Carlo model
    // cannot settle to 1e-10 in two steps, so the loop runs out.
    const auto errors = values_after(r.output, " Error in vertical structure = ");
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) EXPECT_GT(to_double(e), 1e-10) << e;
    int from = 0;
    for (int k = 0; k < 2; ++k) {
        const int i_write = find_line(lines, " ...Writing dust density (dustdens.inp)", from);
        const int i_err = find_line(lines, " Error in vertical structure = " + errors[std::size_t(k)], i_write);
        EXPECT_GT(i_err, i_write);
        from = i_err + 1;
    }
    EXPECT_FALSE(has_line(r.output, " Convergence in vertical structure "));
    const std::string eq64(64, '=');
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{" ", " " + eq64, " Could not get error in vertical structure below 1e-10",
                                        " Final error in vertical structure = " + errors[1], " " + eq64}))
        << r.output;
    EXPECT_EQ(values_after(r.output, " Tip:").size(), 0u);
}

// ------------------------------------------------------------------------------------------------
// 3. The retry after a diffusion problem.
//
// errtol is the diffusion tolerance as well: with errtol = 0 no relative change is below it, so every
// diffusion call runs its 20 iterations and reports status 2 - the retry fails as well and the run stops.
// A single failure follows from that run: it prints the errors of the first call (after the first Monte
// Carlo run) and of the second (after the repeated run). Neither depends on errtol as long as the call
// does not converge, so with errtol = the smallest error of the first call, the first call still fails
// (no error is below it), while the second converges if one of its errors is smaller. Which seed gives
// that is found from the errtol = 0 runs; everything is deterministic for a given seed.

struct FailingRun {
    RunResult r;
    std::vector<double> errors;  // "The error   = " of both calls, 20 each
    std::string dusttemp_mc;     // the Monte Carlo temperatures of the repeated run
};

FailingRun run_with_errtol_zero(int seed) {
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    write_file("kivor.inp", kivor_inp(10000, kNphotdiff, "errtol = 0\niseed = " + std::to_string(seed) + "\n"));
    FailingRun f;
    f.r = run_kivor(dir.path());
    for (const auto& e : values_after(f.r.output, " The error   = ")) f.errors.push_back(to_double(e));
    f.dusttemp_mc = read_file("dusttemp_mc.dat");
    EXPECT_FALSE(std::filesystem::exists("diffusion.info"));
    EXPECT_FALSE(std::filesystem::exists("dusttemp_final.dat"));
    // The stop keeps the Monte Carlo work: its results, and a backup after the last package.
    for (const char* name : {"spectrum_all.dat", "scatsource.dat", "photstat.info", "kivor_save_e.dat"})
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    // The marker's third line: the backup is of the repeated Monte Carlo run (retry 1) of iteration 0.
    EXPECT_EQ(read_file("kivor_save.info"), "e\n10001 10000\n0 1\n");
    return f;
}

TEST(DiffusionLoop, SecondDiffusionProblemInTheSameIterationIsFatal) {
    const FailingRun f = run_with_errtol_zero(-17933201);
    EXPECT_EQ(f.r.status, 1) << f.r.output;
    EXPECT_EQ(count_lines(f.r.output, " Starting Monte Carlo simulation"), 2);
    EXPECT_EQ(count_lines(f.r.output, " Diffusion iteration 20"), 2);
    EXPECT_EQ(count_lines(f.r.output, " ERROR: No convergence in diffusion"), 2);
    EXPECT_EQ(count_lines(f.r.output, " Problem: The diffusion algorithm caught a problem."), 1);
    EXPECT_EQ(count_lines(f.r.output, "    Trying to fix it by redoing the Monte Carlo run once more."), 1);
    EXPECT_EQ(f.errors.size(), 40u);
    const auto lines = lines_of(f.r.output);
    ASSERT_GE(lines.size(), 6u);
    const std::string hash47 = " " + std::string(47, '#');
    // The problem message follows the first failure directly and restarts the Monte Carlo run; the fatal
    // message follows the second and ends the run.
    const int i_fail1 = find_line(lines, " ERROR: No convergence in diffusion");
    ASSERT_GE(i_fail1, 0);
    EXPECT_EQ(lines[std::size_t(i_fail1) + 1], " Problem: The diffusion algorithm caught a problem.");
    EXPECT_EQ(find_line(lines, " Starting Monte Carlo simulation", i_fail1), i_fail1 + 4) << f.r.output;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
              (std::vector<std::string>{" ERROR: No convergence in diffusion", hash47,
                                        " ERROR in KIVOR: The diffusion algorithm has had",
                                        "    problems that were not fixed...",
                                        "    (the Monte Carlo results and a safety backup after the last package are "
                                        "written)",
                                        hash47}))
        << f.r.output;
}

// The stop after the second problem keeps the repeated Monte Carlo run in a backup after its last
// package: a resume (irestart = 3) launches no package and gives its first fix-up exactly the input of the
// stopped run's second one (the same errors after the first iteration, bit for bit).
TEST(DiffusionLoop, AFatalDiffusionProblemKeepsTheMonteCarloRunForAResume) {
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    write_file("kivor.inp", kivor_inp(10000, kNphotdiff, "errtol = 0\n"));
    const RunResult stopped = run_kivor(dir.path());
    ASSERT_EQ(stopped.status, 1) << stopped.output;
    const auto errors = values_after(stopped.output, " The error   = ");
    ASSERT_EQ(errors.size(), 40u) << stopped.output;
    ASSERT_EQ(read_file("kivor_save.info"), "e\n10001 10000\n0 1\n");

    write_file("kivor.inp", kivor_inp(10000, kNphotdiff, "errtol = 0\nirestart = 3\n"));
    const RunResult resumed = run_kivor(dir.path());
    EXPECT_EQ(resumed.status, 1) << resumed.output;
    EXPECT_TRUE(has_line(resumed.output, " Completing the interrupted run of 10000 photon packages")) << resumed.output;
    const auto lines = lines_of(resumed.output);
    const int i_mc = find_line(lines, " Starting Monte Carlo simulation");
    const int i_first_error = find_line(lines, " Diffusion iteration 1");
    ASSERT_TRUE(i_mc >= 0 && i_first_error > i_mc) << resumed.output;
    for (int i = i_mc; i < i_first_error; ++i)
        EXPECT_NE(lines[std::size_t(i)].rfind(" Photon nr ", 0), 0u)
            << "a package before the fix-up: " << lines[std::size_t(i)];
    const auto again = values_after(resumed.output, " The error   = ");
    ASSERT_GE(again.size(), 20u) << resumed.output;
    // (The first error of a call compares with the previous call's solution, which only the stopped run had.)
    EXPECT_EQ(std::vector<std::string>(again.begin() + 1, again.begin() + 20),
              std::vector<std::string>(errors.begin() + 21, errors.end()));
}

// Seeds to search. Whether a diffusion call just fails is decided at the level of rounding (the errtol
// found is a few 1e-16), so a seed gives the wanted sequence by chance; -31 is the first of -1..-79 whose
// second vertical-structure iteration also starts with a failure.
const int kSeeds[] = {-17933201, -1,  -2,  -3,  -4,  -5,  -6,  -7,  -8,  -9,  -10,
                      -11,       -12, -13, -14, -15, -16, -17, -18, -19, -31};

// The errtol under which the first diffusion call of seed fails and the second converges, if there is
// one (the failing run f is kept).
bool errtol_for_one_failure(int seed, FailingRun& f, double& errtol) {
    f = run_with_errtol_zero(seed);
    EXPECT_EQ(f.errors.size(), 40u) << f.r.output;
    if (f.errors.size() != 40u) return false;
    const double min1 = *std::min_element(f.errors.begin(), f.errors.begin() + 20);
    const double min2 = *std::min_element(f.errors.begin() + 20, f.errors.end());
    errtol = min1;
    return min2 < min1;
}

std::string retry_inp(double errtol, int seed, const std::string& extra = "") {
    char tol[40];
    std::snprintf(tol, sizeof tol, "%.17g", errtol);  // read back exactly
    return kivor_inp(10000, kNphotdiff,
                     "errtol = " + std::string(tol) + "\niseed = " + std::to_string(seed) + "\n" + extra);
}

TEST(DiffusionLoop, OneDiffusionProblemRepeatsTheMonteCarloRunOnce) {
    // A seed whose repeated run converges further than the first one.
    int seed = 0;
    FailingRun f;
    double errtol = 0.0;
    for (int s : kSeeds)
        if (errtol_for_one_failure(s, f, errtol)) {
            seed = s;
            break;
        }
    ASSERT_NE(seed, 0) << "no seed gives a second diffusion call that converges further than the first";

    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    write_file("kivor.inp", retry_inp(errtol, seed));
    const RunResult r = run_kivor(dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    const auto lines = lines_of(r.output);
    EXPECT_EQ(lines.back(), " DONE...");
    EXPECT_EQ(count_lines(r.output, " ERROR: No convergence in diffusion"), 1);
    EXPECT_EQ(count_lines(r.output, " Problem: The diffusion algorithm caught a problem."), 1);
    EXPECT_EQ(count_lines(r.output, "    Trying to fix it by redoing the Monte Carlo run once more."), 1);
    EXPECT_EQ(count_lines(r.output, " Starting Monte Carlo simulation"), 2);
    EXPECT_EQ(values_after(r.output, " Convergence in diffusion reached in ").size(), 1u);
    EXPECT_EQ(values_after(r.output, " =====> Vertical structure iteration ").size(), 0u);
    EXPECT_FALSE(has_line(r.output, " ERROR in KIVOR: The diffusion algorithm has had"));
    // The second call converges, after the repeated Monte Carlo run and before the final results.
    const int i_problem = find_line(lines, " Problem: The diffusion algorithm caught a problem.");
    const int i_mc2 = find_line(lines, " Starting Monte Carlo simulation", i_problem);
    const int i_conv = find_line(lines, " Convergence in diffusion reached in " +
                                            values_after(r.output, " Convergence in diffusion reached in ")[0]);
    const int i_final = find_line(lines, " ...Writing dust temperature(dusttemp_final.dat)");
    EXPECT_TRUE(0 <= i_problem && i_problem < i_mc2 && i_mc2 < i_conv && i_conv < i_final) << r.output;

    // The repeated run is a new Monte Carlo run that continues the random sequence: its temperatures are
    // those of the repeated run of the failing run with the same seed, and not those of the first run.
    EXPECT_EQ(read_file("dusttemp_mc.dat"), f.dusttemp_mc);
    {
        ScratchDir once;
        copy_fixture(kFixture, once.path());
        write_file("kivor.inp", kivor_inp(10000, kNphotdiff, "iseed = " + std::to_string(seed) + "\n"));
        const RunResult r1 = run_kivor(once.path());
        ASSERT_EQ(r1.status, 0) << r1.output;
        EXPECT_NE(read_file("dusttemp_mc.dat"), f.dusttemp_mc);
    }
    // The results are those of the repeated run: the map follows its photon statistics.
    const CellTable visits = read_row_major("photstat.info", false);
    const CellTable map = read_row_major("diffusion.info", true);
    const CellTable want = expected_map(visits);
    for (int ir = 1; ir <= kNr; ++ir)
        for (int it = 1; it <= kNth2; ++it) EXPECT_EQ(map(ir, it), want(ir, it)) << "ir " << ir << " it " << it;
}

// Each iteration of the vertical-structure loop has its own retry: with the errtol of a seed whose first
// iteration needs its retry, a seed whose first diffusion call of the second iteration fails as well.
// That failure repeats the Monte Carlo run of the second iteration instead of being fatal; the repeat may
// then fail once more, which ends the run.
TEST(DiffusionLoop, LaterIterationGetsItsOwnRetry) {
    RunResult r;
    bool found = false;
    for (int s : kSeeds) {
        FailingRun f;
        double errtol = 0.0;
        if (!errtol_for_one_failure(s, f, errtol)) continue;
        ScratchDir dir;
        copy_fixture(kFixture, dir.path());
        write_file("kivor.inp", retry_inp(errtol, s, "nvstr = 1\n"));
        r = run_kivor(dir.path());
        const auto lines = lines_of(r.output);
        const int i_header = find_line(lines, " =====> Vertical structure iteration 1");
        if (i_header >= 0 && find_line(lines, " ERROR: No convergence in diffusion", i_header) >= 0) {
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found) << "no seed whose second iteration starts with a diffusion problem";

    const auto lines = lines_of(r.output);
    const int i_header = find_line(lines, " =====> Vertical structure iteration 1");
    const int i_fail1 = find_line(lines, " ERROR: No convergence in diffusion");
    const int i_fail2 = find_line(lines, " ERROR: No convergence in diffusion", i_header);
    const int i_fail3 = find_line(lines, " ERROR: No convergence in diffusion", i_fail2 + 1);
    ASSERT_TRUE(0 <= i_fail1 && i_fail1 < i_header && i_header < i_fail2) << r.output;
    // Both first failures are followed by the problem message and a new Monte Carlo run.
    for (int i : {i_fail1, i_fail2}) {
        EXPECT_EQ(lines[std::size_t(i) + 1], " Problem: The diffusion algorithm caught a problem.") << r.output;
        EXPECT_EQ(find_line(lines, " Starting Monte Carlo simulation", i), i + 4) << r.output;
    }
    EXPECT_EQ(count_lines(r.output, " Problem: The diffusion algorithm caught a problem."), 2);
    EXPECT_EQ(count_lines(r.output, " Starting Monte Carlo simulation"), 4);
    EXPECT_EQ(count_lines(r.output, " =====> Vertical structure iteration 1"), 1);
    // The repeat of the second iteration decides the end.
    const std::string hash47 = " " + std::string(47, '#');
    if (i_fail3 >= 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines.back(), hash47);
        EXPECT_EQ(lines[std::size_t(i_fail3) + 1], hash47);
    } else {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(has_line(r.output, hash47));
        EXPECT_EQ(values_after(r.output, " Final error in vertical structure = ").size(), 1u) << r.output;
    }
}

// ------------------------------------------------------------------------------------------------
// 4. Without the fix-up.

TEST(DiffusionLoop, FixUpOffRemovesTheFilesOfAnEarlierFixUp) {
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    write_file("kivor.inp", kivor_inp(3000, kNphotdiff));
    const RunResult r1 = run_kivor(dir.path());
    ASSERT_EQ(r1.status, 0) << r1.output;
    ASSERT_TRUE(std::filesystem::exists("diffusion.info"));
    ASSERT_TRUE(std::filesystem::exists("dusttemp_mc.dat"));

    // A negative threshold is reported like a positive one, but no cell is treated.
    write_file("kivor.inp", kivor_inp(3000, -1));
    const RunResult r2 = run_kivor(dir.path());
    ASSERT_EQ(r2.status, 0) << r2.output;
    EXPECT_TRUE(has_line(r2.output, "       less than -1 photons visited")) << r2.output;
    EXPECT_FALSE(has_line(r2.output, " Now fixing low-statistics cells near midplane with a diffusion method"));
    EXPECT_FALSE(has_line(r2.output, " ...Writing dust temperature(dusttemp_mc.dat)"));
    EXPECT_FALSE(std::filesystem::exists("diffusion.info"));
    EXPECT_FALSE(std::filesystem::exists("dusttemp_mc.dat"));
    EXPECT_TRUE(std::filesystem::exists("dusttemp_final.dat"));
    EXPECT_EQ(lines_of(r2.output).back(), " DONE...");
}

// ------------------------------------------------------------------------------------------------
// 5. A resumed run: only the first Monte Carlo run of the invocation resumes from the backup.

TEST(DiffusionLoop, ResumedRunCompletesItsVerticalStructureIteration) {
    ScratchDir dir;
    copy_fixture(kFixture, dir.path());
    write_file("kivor.inp", kivor_inp(6000, kNphotdiff, "cntdump = 2500\n"));
    const RunResult r1 = run_kivor(dir.path());
    ASSERT_EQ(r1.status, 0) << r1.output;
    // As after an interruption between the second backup and the end of the run: the marker names the
    // backup written before package 5000.
    ASSERT_EQ(read_file("kivor_save.info"), "-\n");
    write_file("kivor_save.info", "o\n");

    write_file("kivor.inp", kivor_inp(6000, kNphotdiff, "cntdump = 2500\nirestart = 3\nnvstr = 1\n"));
    const RunResult r2 = run_kivor(dir.path());
    ASSERT_EQ(r2.status, 0) << r2.output;
    EXPECT_EQ(count_lines(r2.output, "     !   RESTARTING THE SIMULATION   !   "), 1) << r2.output;
    EXPECT_EQ(count_lines(r2.output, "     !   AT PHOTON NR      5000      !   "), 1) << r2.output;
    EXPECT_FALSE(has_line(r2.output, " ----     RUN IS ALREADY FINISHED    ----"));
    EXPECT_EQ(count_lines(r2.output, " Starting Monte Carlo simulation"), 2);
    EXPECT_EQ(count_lines(r2.output, " =====> Vertical structure iteration 1"), 1);
    EXPECT_EQ(count_lines(r2.output, " ...Writing dust temperature(dusttemp_final.dat)"), 2);
    EXPECT_EQ(values_after(r2.output, " Final error in vertical structure = ").size(), 1u) << r2.output;
}

}  // namespace
}  // namespace kivor::test
