// Parallel runs, the parts that hold for every rank count: the package split, the seeds of the ranks, and
// the one-rank behaviour that keeps a single process identical to the serial program, and the rank timeout.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <set>
#include <vector>

#include "core/state.h"
#include "montecarlo/parallel.h"
#include "nrecip/nrecip.h"
#include "tests/testutil.h"

using namespace kivor;

TEST(Parallel, PackagesAreSplitAsEvenlyAsPossible) {
    struct Case {
        int nphot, nranks;
        std::vector<int> shares;
    };
    const Case cases[] = {
        {10, 4, {3, 3, 2, 2}},
        {8, 4, {2, 2, 2, 2}},
        {3, 4, {1, 1, 1, 0}},
        {7, 1, {7}},
        {0, 3, {0, 0, 0}},
        {-5, 2, {-5, 0}},  // nothing to share: rank 0 keeps it, as one run would
        {2147483647,
         15,
         {143165577, 143165577, 143165577, 143165577, 143165577, 143165577, 143165577, 143165576, 143165576, 143165576,
          143165576, 143165576, 143165576, 143165576, 143165576}},
    };
    for (const auto& c : cases) {
        std::vector<int> got;
        for (int r = 0; r < c.nranks; ++r) got.push_back(rank_packages(c.nphot, r, c.nranks));
        EXPECT_EQ(got, c.shares) << c.nphot << " packages on " << c.nranks << " ranks";
    }
}

TEST(Parallel, RankSeedsAreValidNegativeSeedsOfTheirOwn) {
    const int seeds[] = {-17933201, -1, 0, -2147483647};  // the driver has made a positive keyword negative
    for (int iseed : seeds) {
        EXPECT_EQ(rank_seed(iseed, 0), iseed);
        std::set<int> seen;
        std::set<double> first_numbers;
        for (int r = 0; r < 64; ++r) {
            const int s = rank_seed(iseed, r);
            EXPECT_EQ(rank_seed(iseed, r), s);  // derived, not drawn
            if (r > 0) {
                EXPECT_GE(s, -2147483562) << iseed << " rank " << r;
                EXPECT_LE(s, -1) << iseed << " rank " << r;
            }
            EXPECT_TRUE(seen.insert(s).second) << "rank " << r << " repeats a seed of " << iseed;
            ran2_reset();
            int seed = s;
            first_numbers.insert(ran2(seed));
        }
        EXPECT_EQ(first_numbers.size(), 64u) << "every rank's generator starts its own sequence, iseed " << iseed;
    }
}

TEST(Parallel, BlocksCoverEveryPackageOnceShrinkTowardTheEndAndHaveSeedsOfTheirOwn) {
    // (Here one rank: each block takes 1/32 of the packages left, down to nphot / 1024; a job of N ranks makes
    // them N times smaller.)
    for (const int nphot : {1, 7, 63, 64, 1000, 100000, 400000, 2147483647}) {
        const int nblocks = block_count(nphot);
        const int smallest = std::max(1, nphot / 1024);
        EXPECT_EQ(block_packages(nphot, 0), std::max(smallest, nphot / 32)) << nphot;
        long long sum = 0;
        for (int b = 0; b < nblocks; ++b) {
            const int n = block_packages(nphot, b);
            EXPECT_GE(n, 1) << nphot << " block " << b;
            if (b > 0) {
                EXPECT_LE(n, block_packages(nphot, b - 1)) << nphot << " block " << b;
            }
            // Every block but the last is 1/32 of what the blocks before it leave, or the smallest size.
            if (b + 1 < nblocks) {
                EXPECT_EQ(n, std::max<long long>(smallest, (nphot - sum) / 32)) << nphot << " block " << b;
            }
            sum += n;
        }
        EXPECT_EQ(sum, nphot);
        EXPECT_LE(block_packages(nphot, nblocks - 1), smallest) << nphot;
        EXPECT_LE(nblocks, 200) << nphot;
        EXPECT_EQ(block_packages(nphot, nblocks), 0) << nphot;
    }
    EXPECT_EQ(block_count(0), 0);
    std::set<int> seeds;
    std::set<double> first_numbers;
    for (int b = 0; b < 256; ++b) {
        const int s = block_seed(-17933201, b);
        EXPECT_EQ(block_seed(-17933201, b), s);
        EXPECT_GE(s, -2147483562);
        EXPECT_LE(s, -1);
        seeds.insert(s);
        seeds.insert(rank_seed(-17933201, b + 1));  // and none is a rank's seed
        ran2_reset();
        int seed = s;
        first_numbers.insert(ran2(seed));
    }
    EXPECT_EQ(seeds.size(), 512u);
    EXPECT_EQ(first_numbers.size(), 256u);
    EXPECT_NE(block_seed(-17933202, 0), block_seed(-17933201, 0));
}

TEST(Parallel, TheRecordOfBlocksIsReadBackAndADamagedOneRefused) {
    // Blocks 7, 0 and 12 given, two requests open (made at clocks 900 and 123456789000).
    const char* record = "blocks v2 123456789012 3 7 0 12 2 900 123456789000";
    ASSERT_TRUE(restore_block_record(std::string(record) + "\n"));
    EXPECT_EQ(work_clock(), 123456789012LL);
    EXPECT_EQ(block_record_text(), "");  // one rank writes no record
    // nphot 6400 on one rank: blocks of 200, 193, 187, ... packages.
    EXPECT_EQ(block_record_packages(6400), 200 + block_packages(6400, 7) + block_packages(6400, 12));
    add_work(5);
    EXPECT_EQ(work_clock(), 123456789017LL);
    for (const char* bad :
         {"", "blocks", "blocks v2", "blocks v2 10", "blocks v2 10 2 1", "blocks v2 10 1 1", "blocks v2 10 1 1 0 2",
          "blocks v2 -1 0 0", "blocks v2 10 1 -3 0", "blocks v2 10 1 x 0", "blocks v2 10 0 1 11",
          "blocks v2 10 0 2 5 5", "blocks v2 10 0 2 6 5", "blocks v2 10 0 1 -1", "block v2 10 0 0",
          "blocks v2 99999999999999999999 0 0",
          "blocks 10 1 3"})  // the earlier form, whose blocks were of another size
        EXPECT_FALSE(restore_block_record(bad)) << bad;
    EXPECT_EQ(work_clock(), 123456789017LL);  // a refused text changes nothing
    EXPECT_EQ(block_record_packages(6400), 200 + block_packages(6400, 7) + block_packages(6400, 12));
    clear_block_record();
    EXPECT_EQ(work_clock(), 0);
    EXPECT_EQ(block_record_packages(6400), 0);
    ASSERT_TRUE(restore_block_record("blocks v2 0 0 0"));
    EXPECT_EQ(block_record_packages(6400), 0);
}

TEST(Parallel, OneRankLeavesEverythingAsTheSerialProgram) {
    reset_model_state();
    EXPECT_EQ(rank_count(), 1);
    EXPECT_EQ(rank_index(), 0);
    EXPECT_EQ(rank_packages(100000), 100000);
    EXPECT_EQ(rank_seed(-17933201), -17933201);
    EXPECT_EQ(rank_file_name("kivor_save", "_e.dat"), "kivor_save_e.dat");

    auto& d = driver_arrays;
    d.scatsrc(3, 2, 1) = 0.1;
    mcarrays.enerabs(1, 1, 2, 1) = 1.0 / 3.0;
    mcescape.escount(3, 2) = 7;
    int nphot = 999;
    double enphot = 2e30;
    combine_rank_tallies(4321, nphot, enphot, d.scatsrc, d.miquant, 2, 2);
    EXPECT_EQ(nphot, 4321);
    EXPECT_EQ(enphot, 2e30);
    EXPECT_EQ(d.scatsrc(3, 2, 1), 0.1);
    EXPECT_EQ(mcarrays.enerabs(1, 1, 2, 1), 1.0 / 3.0);
    EXPECT_EQ(mcescape.escount(3, 2), 7);
    check_ranks_agree("anything", &d.tdust, sizeof d.tdust);  // one rank always agrees with itself
}

// The rank timeout comes from KIVOR_RANK_TIMEOUT when that holds a positive finite number of seconds;
// anything else (unset, empty, text, trailing text, 0, negative, infinite) leaves the default of 600 s.
TEST(Parallel, RankTimeoutIsTakenFromTheEnvironmentOnlyWhenItIsAPositiveNumber) {
    const struct {
        const char* value;  // nullptr: unset
        double seconds;
    } cases[] = {{nullptr, 600.0}, {"", 600.0},  {"3", 3.0},     {"0.5", 0.5},  {"1e3", 1000.0}, {"abc", 600.0},
                 {"5s", 600.0},    {"0", 600.0}, {"-2", 600.0},  {"inf", 600.0}, {"nan", 600.0}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("KIVOR_RANK_TIMEOUT", c.value, 1);
        else
            unsetenv("KIVOR_RANK_TIMEOUT");
        EXPECT_EQ(rank_timeout(), c.seconds) << (c.value ? c.value : "(unset)");
    }
    unsetenv("KIVOR_RANK_TIMEOUT");
}
