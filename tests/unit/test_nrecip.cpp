// Table search, random generator, LU solver and the value test.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/state.h"
#include "nrecip/nrecip.h"
#include "tests/testutil.h"

using namespace kivor;

namespace {
// guess goes into the in-out index j before the call, and expected is what j must hold after it.
struct HuntCase {
    double x;
    int guess;
    int expected;
};
}  // namespace

TEST(Hunt, AscendingTableConventions) {
    const double xx[] = {1, 2, 3, 4};
    // For an x strictly between nodes, j is the number of nodes below it, 2 for 2.5, with 0 and 4
    // off the ends. An exact hit depends on the guess: x = 2 gives 1 from guess 0 but 2 from guess
    // 2. Guesses outside the table, such as -7, must work too.
    const HuntCase cases[] = {{0.5, 0, 0}, {2.5, 0, 2}, {5, 0, 4}, {1, 0, 0}, {4, 0, 3},
                              {2, 0, 1},   {2, 2, 2},   {2.5, 4, 2}, {0.5, 3, 0}, {5, 1, 4}, {3.5, -7, 3}};
    for (const auto& c : cases) {
        int j = c.guess;
        hunt(xx, 4, c.x, j);
        EXPECT_EQ(j, c.expected) << "x=" << c.x << " guess=" << c.guess;
    }
}

TEST(Hunt, HuntaltExactHitsAndOutsideValues) {
    const double up[] = {1, 2, 3, 4};
    // Unlike hunt, an exact hit gives the node's own 1-based index from any of these guesses (x =
    // 2 gives 2 from 0, 1, 3 and 4), and an x beyond the last node gives n + 1 = 5 instead of 4.
    const HuntCase cases[] = {{1, 0, 1}, {4, 0, 4}, {2, 0, 2}, {2, 1, 2}, {2, 3, 2},
                              {2, 4, 2}, {0.5, 0, 0}, {5, 0, 5}, {3.5, 1, 3}};
    for (const auto& c : cases) {
        int j = c.guess;
        huntalt(up, 4, c.x, j);
        EXPECT_EQ(j, c.expected) << "x=" << c.x << " guess=" << c.guess;
    }
    const double down[] = {4, 3, 2, 1};
    // In a descending table the ends swap: 5 lies before the first node and gives 0, 0.5 lies past
    // the last and gives 5.
    const HuntCase dcases[] = {{2.5, 0, 2}, {5, 0, 0}, {0.5, 0, 5}, {3, 0, 2}, {2.5, 3, 2}};
    for (const auto& c : dcases) {
        int j = c.guess;
        huntalt(down, 4, c.x, j);
        EXPECT_EQ(j, c.expected) << "descending x=" << c.x;
    }
}

TEST(Hunt, AgreesWithBisectionForRandomTablesAndGuesses) {
    std::mt19937 gen(4711);
    std::uniform_real_distribution<double> u(0, 1);
    for (int rep = 0; rep < 200; ++rep) {
        const int n = 2 + rep % 40;
        std::vector<double> t(n);
        double v = u(gen);
        for (auto& e : t) e = (v += 0.01 + u(gen));
        for (int k = 0; k < 20; ++k) {
            // The range reaches 1 beyond both ends, so lookups outside the table occur as well.
            const double x = t.front() - 1 + u(gen) * (t.back() - t.front() + 2);
            // Guesses run from -2 to n + 1, so some start outside the valid 0 to n.
            int j = int(u(gen) * (n + 4)) - 2;
            hunt(t.data(), n, x, j);
            int expect = int(std::upper_bound(t.begin(), t.end(), x) - t.begin());  // nodes <= x
            // The bisection counts a node equal to x as above x; random x never hits a node exactly.
            EXPECT_EQ(j, expect);
        }
    }
}

class Ran2Test : public ::testing::Test {
protected:
    // ran2 and its mailbox randbk carry state from call to call, so a test must not inherit the
    // draws of the one before.
    void SetUp() override { reset_model_state(); }
};

TEST_F(Ran2Test, SeedZeroEqualsSeedMinusOne) {
    int s0 = 0;
    std::vector<double> a;
    for (int i = 0; i < 100; ++i) a.push_back(ran2(s0));
    ran2_reset();
    int s1 = -1;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran2(s1), a[i]);
    EXPECT_EQ(s0, s1);
}

TEST_F(Ran2Test, OutputsStayInTheStatedInterval) {
    int s = -17933201;
    double lo = 1, hi = 0, sum = 0;
    const int n = 1000000;
    for (int i = 0; i < n; ++i) {
        const double r = ran2(s);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
        sum += r;
    }
    EXPECT_GE(lo, 4.656613428188905e-10);
    EXPECT_LE(hi, 0.9999998800000043);
    EXPECT_GT(lo, 0.0);
    EXPECT_LT(hi, 1.0);
    // The mean of a million uniform draws has a standard deviation near 0.0003, so 0.002 leaves
    // about seven of them.
    EXPECT_NEAR(sum / n, 0.5, 0.002);
}

TEST_F(Ran2Test, ConstantsAreTheWidenedSinglePrecisionValues) {
    // The largest output and the scale, each as the double the generator uses.
    EXPECT_EQ(1.0 - double(1.2e-7f), 0.9999998800000043);
    EXPECT_EQ(0x1.000002p-31, 4.656613428188905e-10);
}

TEST_F(Ran2Test, SaveDrawRestoreReproducesTheSequence) {
    int seed = -12345;
    for (int i = 0; i < 37; ++i) ran2(seed);
    // Word 1 is the command slot: -123456 saves the generator into the mailbox, 123456 loads it
    // back, and the slot reads 0 once the save has been served.
    randbk.words(1) = -123456;
    EXPECT_EQ(ran2(seed), 0.0);  // the save command draws nothing
    EXPECT_EQ(randbk.words(1), 0);
    const auto saved = randbk;
    std::vector<double> first;
    for (int i = 0; i < 50; ++i) first.push_back(ran2(seed));
    // Scramble the generator, then restore it from the mailbox.
    int other = -999;
    for (int i = 0; i < 10; ++i) ran2(other);
    randbk = saved;
    randbk.words(1) = 123456;
    int restored_seed = 0;
    EXPECT_EQ(ran2(restored_seed), 0.0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran2(restored_seed), first[i]);
    EXPECT_EQ(restored_seed, seed);
}

TEST_F(Ran2Test, KnownFirstValuesForSeedMinusOne) {
    // Independent re-computation of the first draw from the recurrences: seeding with -1 runs 40 Schrage
    // steps of the first generator, keeps the last 32, and the first draw shuffles with iv(1).
    long long s = 1;
    long long iv[33] = {};
    for (int j = 40; j >= 1; --j) {
        // The product stays below about 8.6e13 and fits a long long, so a plain remainder replaces
        // the split multiplication.
        s = (40014 * s) % 2147483563;
        if (j <= 32) iv[j] = s;
    }
    long long iy = iv[1];
    s = (40014 * s) % 2147483563;
    long long s2 = (40692LL * 1) % 2147483399;
    // iy is at most 2147483562, so the quotient is 0 to 31 and j stays in 1 to 32.
    const int j = int(1 + iy / 67108862);
    iy = iv[j] - s2;
    if (iy < 1) iy += 2147483562;
    const double expected = std::min(double(iy) * 0x1.000002p-31, 0.9999998800000043);
    int seed = -1;
    EXPECT_EQ(ran2(seed), expected);
    EXPECT_EQ(seed, int(s));
}

TEST_F(Ran2Test, DamagedMailboxIsRefused) {
    randbk.words(4) = -5;
    randbk.words(1) = 123456;
    int seed = 1;
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(ran2(seed), 13);
    testing::internal::GetCapturedStdout();
}

TEST(LinearSolver, PermutationMatrix) {
    double a[4] = {0, 1, 1, 0};  // column-major rows (0,1),(1,0)
    int indx[2];
    double d;
    // The zero in the first diagonal place forces one row interchange, hence d = -1; indx holds
    // 1-based pivot rows, 2 for the first step and 2 again for the second, which swaps nothing.
    ludcmp(a, 2, 2, indx, d);
    EXPECT_EQ(d, -1.0);
    EXPECT_EQ(indx[0], 2);
    EXPECT_EQ(indx[1], 2);
    double b[2] = {3, 4};
    lubksb(a, 2, 2, indx, b);
    EXPECT_EQ(b[0], 4.0);
    EXPECT_EQ(b[1], 3.0);
}

TEST(LinearSolver, RandomSystemsWithLeadingDimension) {
    std::mt19937 gen(12);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int n : {1, 3, 17, 60}) {
        // A leading dimension larger than n makes a mix-up of n and np pick wrong elements.
        const int np = n + 5;
        std::vector<double> a(np * n), a0;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) a[i + j * np] = u(gen) + (i == j ? 3.0 : 0.0);
        a0 = a;
        std::vector<double> x(n), b(n, 0.0);
        for (auto& e : x) e = u(gen);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) b[i] += a0[i + j * np] * x[j];
        std::vector<int> indx(n);
        double d;
        ludcmp(a.data(), n, np, indx.data(), d);
        // b was built as the matrix times the known x, and the solver overwrites it with the
        // solution, so it must come back as x.
        lubksb(a.data(), n, np, indx.data(), b.data());
        for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-12) << "n=" << n;
    }
}

TEST(LinearSolver, SingularCases) {
    // Second column all zeros: factorisation finishes with a 1e-20 pivot.
    double a[4] = {1, 2, 0, 0};
    int indx[2];
    double d;
    // Rows are (1,0) and (2,0): after eliminating with pivot 2 the last diagonal element is
    // exactly 0 and gets replaced.
    ludcmp(a, 2, 2, indx, d);
    EXPECT_EQ(a[3], 1e-20);
    // An all-zero row stops with the stop text.
    double z[4] = {1, 0, 1, 0};
    KivorStop s = KIVOR_EXPECT_STOP(ludcmp(z, 2, 2, indx, d));
    EXPECT_EQ(s.kind, KivorStop::Kind::text);
    EXPECT_EQ(s.text, "singular matrix in ludcmp");
}

// The solver's limit is the capacity of the diffusion system, DIFF_NMAX: a larger system stops before any
// element is touched. (The dense path itself takes up to DIFF_DENSE_NMAX = 400 unknowns.)
TEST(LinearSolver, CapacityIsThatOfTheDiffusionSystem) {
    constexpr int N = DIFF_DENSE_NMAX;
    static double a[N * N];
    static int indx[N];
    double d;
    for (int i = 0; i < N; ++i) a[i + i * N] = 2.0;
    ludcmp(a, N, N, indx, d);
    EXPECT_EQ(a[0], 2.0);
    testing::internal::CaptureStderr();
    EXPECT_STOP_PLAIN(ludcmp(a, DIFF_NMAX + 1, DIFF_NMAX + 1, indx, d));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("more than the capacity DIFF_NMAX = " + std::to_string(DIFF_NMAX)), std::string::npos) << err;
}

TEST(NumberInvalid, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        int expected;
    };
    // 0 marks a usable value; 1 sets in somewhere between 1e115 and 2e116 and covers the
    // infinities; 2 covers NaN, but also finite values as large as 1e308.
    const Case cases[] = {{0, 0},        {1, 0},      {-1, 0},  {1e115, 0},
                          {2e116, 1},    {-1e200, 1}, {inf, 1}, {-inf, 1},
                          {std::nan(""), 2}, {1e308, 2}, {-1e308, 2}};
    for (const auto& c : cases) EXPECT_EQ(number_invalid(c.x), c.expected) << c.x;
}
