// Photon package life: launches from each source, the radial march of point-star packages, dropped
// packages, and the order in which random numbers are drawn (checked against a replay of the generator).
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "core/physics.h"
#include "core/state.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "tests/testutil.h"

namespace kivor {
namespace {

constexpr int kSeed = -4711;

// A hand-made grid in the Monte Carlo working arrays: nr radial cells with walls 1, 2, .. nr+1 (x 1e13 cm),
// nth2 theta rows of equal width up to pi/2, one frequency, one species of unit density and no
// extinction anywhere. Star and external field have a flat unit spectrum; every luminosity is 0.
void make_grid(int nr, int nth2) {
    reset_model_state();
    irsi.nr = nr;
    irsi.ntheta = 2 * nth2;
    ifrequencies.freq_nr = 1;
    frequencies.nu(1) = 1e14;
    dustopac.dust_freq_wgt(1) = 1e14;
    idust.dust_nr_species = 1;
    idust.dust_nr_size(1) = 1;
    for (int i = 1; i <= nr + 1; ++i) mcarrays.mc_ri(i) = 1e13 * i;
    for (int i = 1; i <= nth2 + 1; ++i) mcarrays.mc_thetai(i) = (i - 1) * kPiHalf / nth2;
    mcarrays.mc_thetai(nth2 + 1) = kPiHalf;
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            const double r0 = mcarrays.mc_ri(ir), r1 = mcarrays.mc_ri(ir + 1);
            mcarrays.cellvol(it, ir) = 2.0943951023931953 * (r1 * r1 * r1 - r0 * r0 * r0) *
                                       std::fabs(std::cos(mcarrays.mc_thetai(it)) - std::cos(mcarrays.mc_thetai(it + 1)));
            dustdenstemp.dustdens(1, 1, it, ir) = 1.0;
        }
    radbound.S_star(1) = 1.0;
    radbound.J_ext(1) = 1.0;
    photcount.iphot = 1;
}

// Give theta row it an absorption coefficient alpha in every radial cell (opacity = alpha, density 1).
void set_row_absorption(int it, int nr, double alpha) {
    mcarrays.kappa_a(1, 1, 1) = alpha;
    for (int ir = 1; ir <= nr; ++ir) mcarrays.alpha_a(1, it, ir) = alpha;
}

// The generator replayed from the same seed: the numbers the packages are expected to draw, and the
// seed variable after each of them. The whole sequence is drawn up front, because the generator keeps
// private state besides the seed variable; the walk under test then starts again from the negative seed,
// which re-initialises the generator.
struct Replay {
    std::vector<double> u;
    std::vector<int> seed_after;
    std::size_t k = 0;
    int seed = kSeed;
    Replay() {
        int s = kSeed;
        for (int i = 0; i < 4000; ++i) {
            u.push_back(ran2(s));
            seed_after.push_back(s);
        }
    }
    double next() {
        seed = seed_after.at(k);
        return u.at(k++);
    }
};

struct Walk {
    int nr, nth2;
    double rlaunch = 0.0;
    int inucur = 1;
    double escape = 0.0;
    int seed = kSeed;
    void run() {
        walk_full_path(nr, nth2, 1, rlaunch, driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant,
                       1.0, inucur, escape, 2, 0, 0.01, seed);
    }
};

// Polar angle, folded into [0, pi/2], of the direction (mu, phi) at position theta.
double folded_direction_angle(double theta, double mu, double phi) {
    const double dz = mu * std::cos(theta) + std::sqrt(1.0 - mu * mu) * std::sin(theta) * std::sin(phi);
    double a = std::acos(dz);
    if (a > kPiHalf) a = kPi - a;
    return a;
}

TEST(WalkFullPath, PointStarInEmptySectorEscapesAtItsLaunchAngleAfterOneRadialMarch) {
    const int nr = 4, nth2 = 3;
    make_grid(nr, nth2);
    radbound.L_star = 1.0;
    Walk w{nr, nth2};
    Replay rep;
    CellIntArray expected_visits{};
    for (int ipkg = 1; ipkg <= 30; ++ipkg) {
        photcount.iphot = ipkg;
        rep.next();                                     // source
        const double theta = std::acos(rep.next());     // launch angle
        rep.next();                                     // frequency
        rep.next();                                     // optical depth of the march
        w.run();
        ASSERT_EQ(w.escape, theta) << "package " << ipkg;
        ASSERT_EQ(w.seed, rep.seed) << "package " << ipkg;
        EXPECT_EQ(w.inucur, 1);
        int it = 1;
        while (mcarrays.mc_thetai(it + 1) <= theta) ++it;
        for (int ir = 1; ir <= nr; ++ir) expected_visits(it, ir) += 1;
    }
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            EXPECT_EQ(photcount.nvisit(it, ir), expected_visits(it, ir)) << "cell " << it << "," << ir;
            EXPECT_EQ(photcount.ilast(it, ir), 0) << "the march leaves the last-visitor array alone";
            EXPECT_EQ(mcarrays.enerabs(1, 1, it, ir), 0.0);
            EXPECT_EQ(driver_arrays.scatsrc(1, it, ir), 0.0);
        }
}

// The mean intensity of a march through cells without extinction at the package's frequency is that of
// its path, enphot dr / (cellvol w 4 pi), as the cell walker tallies it in such a cell: the direct light
// of a point star is not lost from a transparent cell.
TEST(WalkFullPath, RadialMarchThroughTransparentCellsTalliesTheMeanIntensityOfItsPath) {
    const int nr = 4, nth2 = 3;
    make_grid(nr, nth2);
    radbound.L_star = 1.0;
    tempmode.iquantum = -1;  // the packages may be taken up by quantum-heated grains: miquant is tallied
    Walk w{nr, nth2};
    Replay rep;
    CellFreqArray expected{};
    for (int ipkg = 1; ipkg <= 30; ++ipkg) {
        photcount.iphot = ipkg;
        rep.next();
        const double theta = std::acos(rep.next());
        rep.next();
        rep.next();
        w.run();
        ASSERT_EQ(w.escape, theta) << "package " << ipkg;
        int it = 1;
        while (mcarrays.mc_thetai(it + 1) <= theta) ++it;
        for (int ir = 1; ir <= nr; ++ir)
            expected(1, it, ir) += (mcarrays.mc_ri(ir + 1) - mcarrays.mc_ri(ir)) /
                                   (mcarrays.cellvol(it, ir) * 1e14 * 12.566371);
    }
    int tallied = 0;
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            EXPECT_DOUBLE_EQ(driver_arrays.miquant(1, it, ir), expected(1, it, ir)) << "cell " << it << "," << ir;
            tallied += expected(1, it, ir) > 0.0 ? 1 : 0;
            EXPECT_EQ(mcarrays.enerabs(1, 1, it, ir), 0.0);
            EXPECT_EQ(driver_arrays.scatsrc(1, it, ir), 0.0);
        }
    EXPECT_GE(tallied, 2 * nr);  // the packages crossed at least two of the sectors
}

// A point-star package that is absorbed during its radial march, with every grain quantum-heated and
// iquantum = -1: the absorption event hands it to the quantum grains. The draws are then: source,
// theta, frequency, tau target, albedo test, quantum test of the event, mu, phi; the march tallies the
// mean intensity of every cell up to the interaction point and no absorbed energy.
TEST(WalkFullPath, RadialMarchTalliesUpToTheInteractionAndDrawsInOrder) {
    const int nr = 4, nth2 = 1;
    make_grid(nr, nth2);
    radbound.L_star = 1.0;
    tempmode.iquantum = -1;
    idust.dust_quantum(1) = 1;
    const double alpha = 0.6e-13;  // optical depth 0.6 per cell
    set_row_absorption(1, nr, alpha);
    Walk w{nr, nth2};
    Replay rep;
    CellFreqArray expected_miquant{};
    CellIntArray expected_visits{};
    int nabsorbed = 0, nescaped = 0;
    for (int ipkg = 1; ipkg <= 40; ++ipkg) {
        photcount.iphot = ipkg;
        rep.next();
        const double theta = std::acos(rep.next());
        rep.next();
        const double tau = -std::log(1.0 - rep.next());
        double acc = 0.0;
        bool absorbed = false;
        for (int ir = 1; ir <= nr && !absorbed; ++ir) {
            const double dr = mcarrays.mc_ri(ir + 1) - mcarrays.mc_ri(ir);
            const double dtau = alpha * dr;
            const double d = acc + dtau > tau ? tau - acc : dtau;
            expected_miquant(1, 1, ir) += d / (mcarrays.cellvol(1, ir) * 1e14 * alpha * 12.566371);
            if (acc + dtau > tau) {
                absorbed = true;
            } else {
                expected_visits(1, ir) += 1;
                acc += dtau;
            }
        }
        if (absorbed) {
            rep.next();  // albedo test
            rep.next();  // quantum test in the absorption event
            rep.next();  // mu
            rep.next();  // phi
        }
        w.run();
        ASSERT_EQ(w.seed, rep.seed) << "package " << ipkg;
        if (absorbed) {
            ++nabsorbed;
            EXPECT_EQ(w.escape, -1e30);
        } else {
            ++nescaped;
            EXPECT_EQ(w.escape, theta);
        }
    }
    EXPECT_GT(nabsorbed, 0);
    EXPECT_GT(nescaped, 0);
    for (int ir = 1; ir <= nr; ++ir) {
        EXPECT_DOUBLE_EQ(driver_arrays.miquant(1, 1, ir), expected_miquant(1, 1, ir)) << "cell " << ir;
        EXPECT_EQ(photcount.nvisit(1, ir), expected_visits(1, ir)) << "cell " << ir;
        EXPECT_EQ(mcarrays.enerabs(1, 1, 1, ir), 0.0) << "quantum-heated grains take no thermal energy";
    }
}

TEST(WalkFullPath, ExternalFieldOnlyLaunchesEveryPackageInwardFromJustInsideTheOuterSphere) {
    const int nr = 3, nth2 = 2;
    make_grid(nr, nth2);
    radbound.L_ext = 1.0;
    Walk w{nr, nth2};
    Replay rep;
    const double r0 = mcarrays.mc_ri(nr + 1) * 0.999999;
    int nreached_inner = 0;
    for (int ipkg = 1; ipkg <= 40; ++ipkg) {
        photcount.iphot = ipkg;
        photcount.nvisit.fill(0);
        rep.next();
        const double theta = std::acos(rep.next());
        const double mu = -std::sqrt(rep.next());
        const double phi = kTwoPi * rep.next();
        rep.next();  // frequency
        rep.next();  // tau target of the one flight through the empty grid
        w.run();
        ASSERT_EQ(w.seed, rep.seed) << "package " << ipkg;
        // A straight line through an empty grid: it leaves in its launch direction.
        EXPECT_NEAR(w.escape, folded_direction_angle(theta, mu, phi), 1e-9) << "package " << ipkg;
        // Moving inward, it enters the cells inside the outer shell exactly when its impact parameter
        // is below their outer wall.
        int inner_visits = 0;
        for (int it = 1; it <= nth2; ++it)
            for (int ir = 1; ir < nr; ++ir) inner_visits += photcount.nvisit(it, ir);
        const bool reaches = r0 * std::sqrt(1.0 - mu * mu) < mcarrays.mc_ri(nr);
        EXPECT_EQ(inner_visits > 0, reaches) << "package " << ipkg;
        nreached_inner += reaches;
    }
    EXPECT_GT(nreached_inner, 0);
}

TEST(WalkFullPath, FiniteStarLaunchDirectionFollowsTheStellarDisc) {
    // R_star = ri(1)/2 seen from r0: mu^2 uniform between 1 - (R_star/r0)^2 and 1. In an empty grid the
    // package leaves in its launch direction.
    const int nr = 3, nth2 = 2;
    make_grid(nr, nth2);
    radbound.L_star = 1.0;
    Walk w{nr, nth2};
    w.rlaunch = mcarrays.mc_ri(1) * 0.5;
    const double r0 = mcarrays.mc_ri(1) + 0.001 * (mcarrays.mc_ri(2) - mcarrays.mc_ri(1));
    const double q = w.rlaunch / r0;
    Replay rep;
    for (int ipkg = 1; ipkg <= 20; ++ipkg) {
        photcount.iphot = ipkg;
        rep.next();
        const double theta = std::acos(rep.next());
        const double mu = std::sqrt(1.0 - q * q * (1.0 - rep.next()));
        const double phi = kTwoPi * rep.next();
        rep.next();  // frequency
        rep.next();  // tau target
        w.run();
        ASSERT_EQ(w.seed, rep.seed) << "package " << ipkg;
        EXPECT_NEAR(w.escape, folded_direction_angle(theta, mu, phi), 1e-9) << "package " << ipkg;
    }
}

TEST(WalkFullPath, FiniteStarFarInsideTheLaunchRadiusIsAPointAndDrawsNoDirectionCosine) {
    // R_star = ri(1)/2000: the star counts as a point, mu = 1 without a draw. The first cell is so
    // opaque (quantum-heated grains, iquantum = -1) that with ifast = 2 the walker's shortcut places the
    // interaction and the absorption event hands the package over. Draws: source, theta, phi, frequency,
    // tau target, albedo test, quantum test, mu, phi.
    const int nr = 3, nth2 = 2;
    make_grid(nr, nth2);
    radbound.L_star = 1.0;
    tempmode.iquantum = -1;
    idust.dust_quantum(1) = 1;
    for (int it = 1; it <= nth2; ++it) set_row_absorption(it, 1, 1e-5);
    // A trace of scattering (albedo 1e-12, never taken): a traced flight would add to scatsrc, the
    // shortcut adds nothing.
    for (int it = 1; it <= nth2; ++it) mcarrays.alpha_s(1, it, 1) = 1e-17;
    Replay rep;
    Walk w{nr, nth2};
    w.rlaunch = mcarrays.mc_ri(1) / 2000.0;
    for (int ipkg = 1; ipkg <= 20; ++ipkg) {
        photcount.iphot = ipkg;
        for (int i = 0; i < 9; ++i) rep.next();
        walk_full_path(nr, nth2, 1, w.rlaunch, driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant,
                       1.0, w.inucur, w.escape, 2, 2, 0.01, w.seed);
        ASSERT_EQ(w.seed, rep.seed) << "package " << ipkg;
        EXPECT_EQ(w.escape, -1e30);
    }
    for (int it = 1; it <= nth2; ++it) EXPECT_EQ(driver_arrays.scatsrc(1, it, 1), 0.0) << "the shortcut was taken";
}

// After a thermal absorption the package keeps the special quantum states of iquantum = -10 and -11
// (and so keeps tallying the mean intensity); any other package continues as thermal. Only cell (1, 1)
// absorbs (optical depth 10), so the cells behind it in its theta row are reached only by re-emitted
// packages.
TEST(WalkFullPath, QuantumStateAfterAnAbsorptionEvent) {
    struct Case {
        int iquantum;
        bool tallies_after_absorption;
    };
    const Case cases[] = {{-10, true}, {-11, true}, {-5, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("iquantum " + std::to_string(c.iquantum));
        const int nr = 3, nth2 = 2;
        make_grid(nr, nth2);
        radbound.L_star = 1.0;
        tempmode.iquantum = c.iquantum;
        tempmode.itempdecoup = 1;
        mcarrays.kappa_a(1, 1, 1) = 1e-12;
        mcarrays.alpha_a(1, 1, 1) = 1e-12;
        make_temperature_grid(100, 0.01, 1e5);
        make_emiss_dbase();
        Walk w{nr, nth2};
        for (int ipkg = 1; ipkg <= 50; ++ipkg) {
            photcount.iphot = ipkg;
            w.run();
        }
        EXPECT_GT(mcarrays.enerabs(1, 1, 1, 1), 0.0);
        EXPECT_EQ(driver_arrays.miquant(1, 1, 2) > 0.0, c.tallies_after_absorption);
        EXPECT_EQ(driver_arrays.miquant(1, 1, 1) > 0.0, c.iquantum != 0);
    }
}

// Packages of the internal heat source are born in the cells of qplus_cum (here only cell it = 2, ir = 3)
// and are thermal from the start, except in the special modes iquantum = -10 and -11.
TEST(WalkFullPath, QplusPackagesStartInTheirCellWithTheirQuantumState) {
    struct Case {
        int iquantum;
        bool tallies_meanint;
    };
    const Case cases[] = {{0, false}, {-5, false}, {-10, true}, {-11, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("iquantum " + std::to_string(c.iquantum));
        const int nr = 3, nth2 = 2;
        make_grid(nr, nth2);
        tempmode.iquantum = c.iquantum;
        tempmode.itempdecoup = 1;
        // nearly transparent dust everywhere: tallies but (almost) no interactions
        mcarrays.kappa_a(1, 1, 1) = 1e-20;
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) mcarrays.alpha_a(1, it, ir) = 1e-20;
        make_temperature_grid(100, 0.01, 1e5);
        make_emiss_dbase();
        qpl.L_qplus = 1.0;
        for (int k = 1; k <= 6; ++k) qpl.qplus_cum(k) = 0.0;
        qpl.qplus_cum(7) = 1.0;  // cell k = it + nth2 (ir - 1) = 6
        Walk w{nr, nth2};
        const int npkg = 40;
        for (int ipkg = 1; ipkg <= npkg; ++ipkg) {
            photcount.iphot = ipkg;
            w.inucur = 1;
            w.run();
            EXPECT_GE(w.escape, 0.0);
            EXPECT_EQ(w.inucur, 1);
        }
        EXPECT_EQ(photcount.nvisit(2, 3), npkg);
        double meanint = 0.0;
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) meanint += driver_arrays.miquant(1, it, ir);
        EXPECT_EQ(meanint > 0.0, c.tallies_meanint);
    }
}

TEST(WalkFullPath, FailedFirstFlightDropsThePackageAndCountsIt) {
    // A shell so thin that 0.999999 of its outer radius lies inside its inner radius: the flight of an
    // external-field package cannot find its start cell.
    make_grid(1, 1);
    mcarrays.mc_ri(1) = 1e13;
    mcarrays.mc_ri(2) = 1.0000001e13;
    radbound.L_ext = 1.0;
    Walk w{1, 1};
    testing::internal::CaptureStdout();
    w.run();
    w.run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              " Cell interface-crossing algorithm failed for this photon... Skipping it...\n"
              " Cell interface-crossing algorithm failed for this photon... Skipping it...\n");
    EXPECT_EQ(w.escape, -1e30);
    EXPECT_EQ(photcount.nskip, 2);
}

TEST(WalkFullPath, SkippedPackagesAreReportedOneByOneOnlyAtFirstThenCounted) {
    // As above: every package of the external field fails its first flight.
    make_grid(1, 1);
    mcarrays.mc_ri(1) = 1e13;
    mcarrays.mc_ri(2) = 1.0000001e13;
    radbound.L_ext = 1.0;
    mcskip = McSkip{};
    Walk w{1, 1};
    testing::internal::CaptureStdout();
    for (int k = 1; k <= SKIP_MESSAGES_SHOWN + 5; ++k) {
        photcount.iphot = k;
        w.run();
        EXPECT_EQ(w.escape, -1e30);
    }
    const std::vector<std::string> out = test::lines_of(testing::internal::GetCapturedStdout());
    std::vector<std::string> expected(SKIP_MESSAGES_SHOWN,
                                      " Cell interface-crossing algorithm failed for this photon... Skipping it...");
    expected.push_back(" (Further skipped photon packages are only counted; the count follows at the end of the run)");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(photcount.nskip, SKIP_MESSAGES_SHOWN + 5);
    EXPECT_EQ(mcskip.ncross, SKIP_MESSAGES_SHOWN + 5);
    EXPECT_EQ(mcskip.ncheck, 0);
    EXPECT_EQ(mcskip.nshown, SKIP_MESSAGES_SHOWN);
}

TEST(WalkFullPath, FlightWhoseConsistencyCheckFailsIsSkippedUntilTheyKeepComingBack) {
    // A grid whose last theta wall lies at 0.5 instead of the equator: an external-field package arriving
    // below it, or leaving the row through that cone, meets a consistency check of its flight.
    make_grid(1, 1);
    mcarrays.mc_thetai(2) = 0.5;
    radbound.L_ext = 1.0;
    mcskip = McSkip{};
    Walk w{1, 1};
    testing::internal::CaptureStdout();
    int code = 0;
    int k = 1;
    for (; k <= 1000 && code == 0; ++k) {
        photcount.iphot = k;
        try {
            w.run();
        } catch (const KivorStop& s) {
            code = s.code;
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The first ten were dropped and counted, the eleventh ended the run with its check's code.
    EXPECT_NE(code, 0);
    EXPECT_EQ(mcskip.ncheck, SKIP_CHECKS_ALLOWED);
    EXPECT_EQ(photcount.nskip, SKIP_CHECKS_ALLOWED);
    EXPECT_NE(out.find(" Consistency check " + std::to_string(code) + " failed for this photon... Skipping it..."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" ERROR in Monte Carlo: consistency checks failed for 11 photon packages of " +
                       std::to_string(k - 1)),
              std::string::npos)
        << out;
}

// A failed consistency check drops its package like a failed crossing; the run ends only when they come
// back: beyond the 10th of the run, and more often than once in 100,000 packages. Failed crossings never
// end it.
TEST(SkipPackage, ConsistencyFailuresEndTheRunOnlyWhenTheyKeepComingBack) {
    struct Case {
        int iphot;      // packages followed so far
        int allowed;    // failed checks that are still skipped
    };
    for (const Case c : {Case{1000, 10}, Case{999999, 10}, Case{2000000, 20}, Case{2000000000, 20000}}) {
        SCOPED_TRACE(c.iphot);
        photcount.iphot = c.iphot;
        photcount.nskip = 0;
        mcskip = McSkip{};
        testing::internal::CaptureStdout();
        for (int k = 0; k < 50; ++k) EXPECT_TRUE(skip_package(0));
        int skipped = 0;
        while (skipped <= c.allowed && skip_package(59232)) ++skipped;
        const std::vector<std::string> out = test::lines_of(testing::internal::GetCapturedStdout());
        EXPECT_EQ(skipped, c.allowed);
        EXPECT_EQ(mcskip.ncheck, c.allowed);
        EXPECT_EQ(photcount.nskip, 50 + c.allowed);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), " ERROR in Monte Carlo: consistency checks failed for " + std::to_string(c.allowed + 1) +
                                  " photon packages of " + std::to_string(c.iphot) +
                                  ": more than 10 and more than one in 100000");
    }
    // Reported one by one: a failed check with its code.
    photcount.iphot = 1;
    mcskip = McSkip{};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(skip_package(44331));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Consistency check 44331 failed for this photon... Skipping it...\n");
}

TEST(WalkFullPath, ImpossibleLaunchesStop) {
    struct Case {
        const char* name;
        std::function<void(Walk&)> setup;
        int code;
        const char* output;
    };
    const Case cases[] = {
        {"local emission chosen", [](Walk&) { emslc.L_emisloc = 1.0; }, 89029,
         " ERROR: INCLUDE_EMISLOC is not defined\n        But somehow local emission is\n        still active...\n"},
        {"quantum emission with iquantum -10",
         [](Walk&) {
             emsqt.L_emisquant = 1.0;
             tempmode.iquantum = -10;
         },
         23325, ""},
        {"quantum emission with iquantum -11",
         [](Walk&) {
             emsqt.L_emisquant = 1.0;
             tempmode.iquantum = -11;
         },
         23325, ""},
        {"no source has any luminosity", [](Walk&) {}, 34992, ""},
        {"finite star not smaller than the launch radius",
         [](Walk& w) {
             radbound.L_star = 1.0;
             w.rlaunch = mcarrays.mc_ri(1) * 1.01;
         },
         28670, ""},
        {"point-star package launched exactly along a theta wall",
         [](Walk&) {
             radbound.L_star = 1.0;
             Replay rep;
             rep.next();
             mcarrays.mc_thetai(2) = std::acos(rep.next());
         },
         32001, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_grid(2, 2);
        Walk w{2, 2};
        c.setup(w);
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(w.run(), c.code);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    }
}

}  // namespace
}  // namespace kivor
