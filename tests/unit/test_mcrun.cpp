// The Monte Carlo run: progress lines, the backup cadence, restart banners and exact resumption, escape
// binning, the finished-run marker and the final temperatures, on small models built in the model state;
// and packages stopped by an interrupt in their life and continued, with and without the modified random walk.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "core/interrupt.h"
#include "core/physics.h"
#include "core/state.h"
#include "core/stop.h"
#include "montecarlo/escape_bin.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "tests/testutil.h"

namespace kivor {
namespace {

using test::lines_of;
using test::read_file;
using test::ScratchDir;
using test::write_file;

struct ModelSpec {
    int nr = 4;
    int nth2 = 3;
    int nspec = 1;
    double rho = 1e-20;                  // dust density of every cell [g/cm^3]
    double kappa_abs[2] = {100.0, 1000.0};  // per species at 1e14 Hz [cm^2/g]
    double beta[2] = {0.0, 0.0};            // kappa_abs proportional to (nu / 1e14 Hz)^beta
    double kappa_scat = 0.0;
};

// A small model in the blocks the run reads: radial walls 1..nr+1 AU, nth2 equal theta rows to the
// equator, 20 frequencies from 1e12 to 1e16 Hz with trapezoid weights, grey species, a solar-like star at
// the centre (point star) and the keywords' run switches.
void make_model(const ModelSpec& m) {
    reset_model_state();
    const double au = 1.496e13;
    irsi.nr = m.nr;
    irsi.ntheta = 2 * m.nth2;
    for (int i = 1; i <= m.nr + 1; ++i) rsi.ri(i) = au * i;
    for (int i = 1; i <= m.nth2 + 1; ++i) rsi.thetai(i) = (i - 1) * kPiHalf / m.nth2;
    const int nfreq = 20;
    ifrequencies.freq_nr = nfreq;
    for (int i = 1; i <= nfreq; ++i) frequencies.nu(i) = 1e12 * std::pow(1e4, (i - 1) / double(nfreq - 1));
    for (int i = 1; i <= nfreq; ++i) {
        const double lo = frequencies.nu(i > 1 ? i - 1 : 1), hi = frequencies.nu(i < nfreq ? i + 1 : nfreq);
        dustopac.dust_freq_wgt(i) = 0.5 * (hi - lo);
    }
    idust.dust_freqwgt_ready = 1;
    idust.dust_nr_species = m.nspec;
    for (int s = 1; s <= m.nspec; ++s) {
        idust.dust_nr_size(s) = 1;
        idust.dust_nr_trange(s) = 1;
        dustopac.dust_trange_tmin(1, s) = 0.0;
        dustopac.dust_trange_tmax(1, s) = 1e33;
        for (int i = 1; i <= nfreq; ++i) {
            dustopac.dust_kappa_abs(i, 1, 1, s) = m.kappa_abs[s - 1] * std::pow(frequencies.nu(i) / 1e14, m.beta[s - 1]);
            dustopac.dust_kappa_scat(i, 1, 1, s) = m.kappa_scat;
        }
        for (int ir = 1; ir <= m.nr; ++ir)
            for (int it = 1; it <= m.nth2; ++it) dustdenstemp.dustdens(1, s, it, ir) = m.rho;
    }
    idustopac.dust_opac_loaded = 1;
    radbound.R_star = 7e10;
    for (int i = 1; i <= nfreq; ++i) radbound.S_star(i) = bplanck3(5800.0, frequencies.nu(i));
    starsurf.istarsurf = 0;
    tempmode.itempdecoup = 1;
    tempmode.iquantum = 0;
}

struct McRun {
    int nphot = 100;
    int imethod = 2;
    int ifast = 0;
    double enthres = 0.01;
    int iseed = -17933201;
    int cntdump = 10000000;
    int irestart = 0;
    int ntemp = 300;
    double temp0 = 0.009999999776482582;
    double temp1 = 100000.0;
    void go() {
        do_monte_carlo(nphot, driver_arrays.spectrum, driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant,
                       imethod, ifast, enthres, iseed, cntdump, irestart, ntemp, temp0, temp1);
    }
    // The settings that a backup of this run records.
    RunSettings settings() const {
        return RunSettings{iseed, ifast, tempmode.itempdecoup, tempmode.iquantum, starsurf.istarsurf, ntemp, enthres,
                           temp0, temp1};
    }
};

std::vector<std::string> lines_containing(const std::string& out, const std::string& what) {
    std::vector<std::string> r;
    for (const auto& l : lines_of(out))
        if (l.find(what) != std::string::npos) r.push_back(l);
    return r;
}

// iphot and nphot recorded in the backup data file of the given kind ('e' or 'o').
std::pair<int, int> backup_iphot(char kind, const ModelSpec& m) {
    write_file("kivor_save.info", std::string(1, kind) + "\n");
    int toggle = 0, nphot = 0, nr = m.nr, nth2 = m.nth2, iphot = 0, imethod = 0, seed = 0, iprogress = 0, ibackup = 0;
    RunSettings settings = McRun{}.settings();
    read_safety_backup(toggle, nphot, nr, nth2, iphot, imethod, seed, driver_arrays.scatsrc, driver_arrays.miquant,
                       driver_arrays.tdust, iprogress, ibackup, settings);
    return {iphot, nphot};
}

TEST(DoMonteCarlo, ObsoleteMethodsStopBeforeAnything) {
    for (int imethod : {0, 1}) {
        ScratchDir dir;
        make_model({});
        McRun run;
        run.imethod = imethod;
        testing::internal::CaptureStdout();
        EXPECT_STOP_PLAIN(run.go());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " ERROR: imethod=0 and imethod=1 are obsolete\n");
        EXPECT_FALSE(file_exists("statistics.dat"));
    }
}

TEST(DoMonteCarlo, ProgressLinesStatisticsFileAndNoFinishedMarker) {
    ScratchDir dir;
    make_model({});
    McRun run;
    run.nphot = 2500;
    testing::internal::CaptureStdout();
    run.go();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" \n Starting Monte Carlo simulation\n"), std::string::npos) << out;
    EXPECT_EQ(lines_containing(out, "Photon nr"), (std::vector<std::string>{" Photon nr 1000", " Photon nr 2000"}));
    EXPECT_EQ(read_file("statistics.dat"), "20\n\n");
    // No backup was due, and the run is marked finished only by the driver, after its results are written.
    EXPECT_FALSE(file_exists("kivor_save.info"));
    EXPECT_FALSE(file_exists("kivor_save_e.dat"));
    EXPECT_EQ(photcount.iphot, 2500);
    EXPECT_EQ(photcount.nskip, 0);
    // Without quantum-heated grains every package is re-emitted after each absorption and finally escapes.
    long nesc = 0;
    for (int it = 1; it <= 3; ++it)
        for (int inu = 1; inu <= 20; ++inu) nesc += mcescape.escount(inu, it);
    EXPECT_EQ(nesc, 2500) << "every package of a thermal model escapes in the end";
}

TEST(DoMonteCarlo, BackupsAreWrittenEveryCntdumpPackagesButNeverBeforeTheLast) {
    struct Case {
        int cntdump, nphot;
        int e_iphot, o_iphot;  // package recorded in each data file, 0 when the file must not exist
    };
    const Case cases[] = {{1000, 3000, 1000, 2000}, {1000, 1000, 0, 0}, {1000, 2500, 1000, 2000}, {1, 4, 3, 2},
                          {1, 1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("cntdump " + std::to_string(c.cntdump) + ", nphot " + std::to_string(c.nphot));
        ScratchDir dir;
        make_model({});
        McRun run;
        run.nphot = c.nphot;
        run.cntdump = c.cntdump;
        testing::internal::CaptureStdout();
        run.go();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(file_exists("kivor_save_e.dat"), c.e_iphot > 0);
        EXPECT_EQ(file_exists("kivor_save_o.dat"), c.o_iphot > 0);
        if (c.e_iphot > 0) {
            EXPECT_EQ(backup_iphot('e', ModelSpec{}), std::make_pair(c.e_iphot, c.nphot));
        }
        if (c.o_iphot > 0) {
            EXPECT_EQ(backup_iphot('o', ModelSpec{}), std::make_pair(c.o_iphot, c.nphot));
        }
    }
}

// Results of a run that the tests compare between an uninterrupted and a resumed run.
struct Snapshot {
    std::vector<double> spectrum, tdust, scatsrc;
    std::vector<int> escount, nvisit;
    int iseed;
};

Snapshot take_snapshot(int iseed) {
    Snapshot s;
    s.nvisit.assign(photcount.nvisit.data(), photcount.nvisit.data() + photcount.nvisit.size());
    s.spectrum.assign(driver_arrays.spectrum.data(), driver_arrays.spectrum.data() + driver_arrays.spectrum.size());
    s.tdust.assign(driver_arrays.tdust.data(), driver_arrays.tdust.data() + driver_arrays.tdust.size());
    s.scatsrc.assign(driver_arrays.scatsrc.data(), driver_arrays.scatsrc.data() + driver_arrays.scatsrc.size());
    s.escount.assign(mcescape.escount.data(), mcescape.escount.data() + mcescape.escount.size());
    s.iseed = iseed;
    return s;
}

// Every result of the run got equals that of the run want.
void expect_same_run(const Snapshot& got, const Snapshot& want) {
    EXPECT_EQ(got.iseed, want.iseed);
    EXPECT_EQ(got.escount, want.escount);
    EXPECT_EQ(got.spectrum, want.spectrum);
    EXPECT_EQ(got.tdust, want.tdust);
    EXPECT_EQ(got.scatsrc, want.scatsrc);
    EXPECT_EQ(got.nvisit, want.nvisit);
}

// A model in which packages are absorbed and re-emitted many times (and scattered), so that a resumed
// run depends on the restored tallies, temperatures and generator state.
ModelSpec absorbing_model() {
    ModelSpec m;
    m.rho = 3e-16;
    m.kappa_abs[0] = 50.0;
    m.kappa_scat = 20.0;
    return m;
}

// The resumed run completes the run of its backup: the package energy of the backup's nphot whatever
// kivor.inp says now (a line says so), the restored visit counts, the exact generator.
TEST(DoMonteCarlo, RestartFromTheSecondBackupReproducesTheUninterruptedRun) {
    ScratchDir dir;
    make_model(absorbing_model());
    McRun full;
    full.nphot = 3000;
    full.cntdump = 1000;
    testing::internal::CaptureStdout();
    full.go();
    const std::string full_out = testing::internal::GetCapturedStdout();
    const Snapshot expected = take_snapshot(full.iseed);
    const std::string e_file = read_file("kivor_save_e.dat");
    const std::string o_file = read_file("kivor_save_o.dat");

    for (const int keyword_nphot : {3000, 300, 30000}) {
        SCOPED_TRACE("nphot in kivor.inp " + std::to_string(keyword_nphot));
        write_file("kivor_save.info", "o\n");
        write_file("kivor_save_o.dat", o_file);
        make_model(absorbing_model());
        McRun resumed;
        resumed.nphot = keyword_nphot;
        resumed.cntdump = 1000;
        resumed.irestart = 3;
        resumed.iseed = -1;  // not used by an exact restart
        testing::internal::CaptureStdout();
        resumed.go();
        const std::string out = testing::internal::GetCapturedStdout();

        std::vector<std::string> banner = {
            " ****************************************",
            "     !   RESTARTING THE SIMULATION   !   ",
            "     !   AT PHOTON NR      2000      !   ",
            "     ( ran2: restoring exact random  )",
            "     (       set as during save      )",
            " ****************************************",
            " Completing the interrupted run of 3000 photon packages",
        };
        if (keyword_nphot != 3000)
            banner.push_back(" NOTE: kivor.inp has nphot = " + std::to_string(keyword_nphot) +
                             "; a resumed run completes the nphot of its backup");
        banner.push_back(" NOTE: the backup continues a run started from iseed = -17933201 (kivor.inp: iseed = -1)");
        const std::vector<std::string> lines = lines_of(out);
        auto at = std::find(lines.begin(), lines.end(), banner[0]);
        ASSERT_NE(at, lines.end()) << out;
        EXPECT_EQ(std::vector<std::string>(at, at + std::min<long>(banner.size(), lines.end() - at)), banner);
        EXPECT_EQ(lines_containing(out, "Photon nr"), lines_containing(full_out, "Photon nr 3000"));

        EXPECT_EQ(resumed.nphot, 3000);
        EXPECT_EQ(read_file("kivor_save_e.dat"), e_file) << "the resumed run writes no further backup";
        expect_same_run(take_snapshot(resumed.iseed), expected);
    }
}

// The seed a re-seeding restart starts its generator from: irestart = 1 the seed variable saved in the
// backup, irestart = 2 the keyword iseed, each negated if positive and passed to ran2 once. The backup
// names package nphot + 1, so that the resumed run follows no package and its seed is the one the
// restart made.
TEST(DoMonteCarlo, ReseedingRestartsStartFromTheSavedSeedOrTheKeyword) {
    struct Case {
        int irestart;
        int keyword_iseed;
        int expected_start;  // the seed variable handed to ran2 for the re-seeding
    };
    constexpr int kSaved = 123456789;  // the seed variable at the backup: positive, as ran2 leaves it
    const Case cases[] = {{1, -42, -kSaved}, {2, -42, -42}, {2, 77, -77}};
    for (const Case& c : cases) {
        SCOPED_TRACE("irestart " + std::to_string(c.irestart) + ", iseed " + std::to_string(c.keyword_iseed));
        ScratchDir dir;
        make_model({});
        McRun run;
        run.nphot = 50;
        int nr = 0, nth2 = 0, imirt = 0;
        prep_monte_carlo(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, nr, nth2, imirt);
        int saved = -9;
        for (int k = 0; k < 5; ++k) ran2(saved);  // a generator state that is neither seed's
        saved = kSaved;
        int toggle = 1;
        make_safety_backup(toggle, run.nphot, nr, nth2, run.nphot + 1, 2, saved, driver_arrays.scatsrc,
                           driver_arrays.miquant, driver_arrays.tdust, 1, 0, run.settings());

        make_model({});
        run.irestart = c.irestart;
        run.iseed = c.keyword_iseed;
        testing::internal::CaptureStdout();
        run.go();
        testing::internal::GetCapturedStdout();
        const int after_restart = run.iseed;
        std::vector<double> got, want;
        for (int k = 0; k < 3; ++k) got.push_back(ran2(run.iseed));
        // A generator started afresh from the expected seed draws the same numbers.
        int fresh = c.expected_start;
        (void)ran2(fresh);  // the re-seeding call; the number it returns is discarded
        EXPECT_EQ(after_restart, fresh);
        for (int k = 0; k < 3; ++k) want.push_back(ran2(fresh));
        EXPECT_EQ(got, want);
    }
}

// A signal between two packages: the run finishes the package, writes a backup from which the resumed
// run launches the next one, says how to resume and stops; the resumed run gives the results of the
// uninterrupted one and writes its later backups where that one did. The signal is raised when the run
// prints " Photon nr 1000" (through the hook before every line of standard output), so that the
// interrupt falls on package 1000, between two backups of the cadence 700.
TEST(DoMonteCarlo, AnInterruptedRunResumesToTheUninterruptedResults) {
    ScratchDir dir;
    make_model(absorbing_model());
    McRun full;
    full.nphot = 3000;
    full.cntdump = 700;
    testing::internal::CaptureStdout();
    full.go();
    testing::internal::GetCapturedStdout();
    const Snapshot expected = take_snapshot(full.iseed);
    const std::string last_backup = read_file("kivor_save_o.dat");  // before package 2800: e, o, e, o
    std::filesystem::remove("kivor_save_e.dat");
    std::filesystem::remove("kivor_save_o.dat");

    install_interrupt_handlers();
    static bool raised;
    raised = false;
    set_before_stdout_line([] {
        if (!raised && photcount.iphot >= 1000) {
            raised = true;
            std::raise(SIGUSR1);
        }
    });
    make_model(absorbing_model());
    McRun interrupted = full;
    interrupted.iseed = -17933201;
    testing::internal::CaptureStdout();
    const KivorStop stop = KIVOR_EXPECT_STOP(interrupted.go());
    const std::string out = testing::internal::GetCapturedStdout();
    set_before_stdout_line(nullptr);
    clear_interrupt();
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) std::signal(sig, SIG_DFL);
    EXPECT_EQ(stop.kind, KivorStop::Kind::interrupted);
    EXPECT_EQ(stop.code, SIGUSR1);
    EXPECT_EQ(stop_exit_status(stop), 138);
    EXPECT_EQ(lines_of(out).back(),
              " Interrupted by SIGUSR1: safety backup before photon package 1000 written to kivor_save_o.dat; to "
              "resume, set irestart = 3 in kivor.inp and run kivor again");
    EXPECT_EQ(read_file("kivor_save.info"), "o\n1000 3000\n");

    make_model(absorbing_model());
    McRun resumed = full;
    resumed.irestart = 3;
    testing::internal::CaptureStdout();
    resumed.go();
    testing::internal::GetCapturedStdout();
    expect_same_run(take_snapshot(resumed.iseed), expected);
    // Its backups before 1400, 2100 and 2800 went to e, o, e: the last is that of the uninterrupted run.
    EXPECT_TRUE(read_file("kivor_save_e.dat") == last_backup);
}

// nphot may be the largest 32-bit count: the last packages of such a run (resumed near its end) are
// followed, the package number stops at 2147483647, and the package and backup counters, which then
// stand at the largest value, do not overflow (the sanitizer build would stop on a signed overflow).
TEST(DoMonteCarlo, TheLargestPackageCountEndsWithoutOverflow) {
    constexpr int kMax = 2147483647;
    ScratchDir dir;
    make_model({});
    McRun run;
    run.nphot = kMax;
    run.cntdump = kMax;
    int nr = 0, nth2 = 0, imirt = 0;
    prep_monte_carlo(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, nr, nth2, imirt);
    int seed = -5;
    (void)ran2(seed);
    int toggle = 1;
    // Three packages left; the backup counter reaches cntdump at the last one.
    make_safety_backup(toggle, kMax, nr, nth2, kMax - 2, 2, seed, driver_arrays.scatsrc, driver_arrays.miquant,
                       driver_arrays.tdust, 998, kMax - 2, run.settings());

    make_model({});
    run.irestart = 3;
    testing::internal::CaptureStdout();
    run.go();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(photcount.iphot, kMax);
    EXPECT_EQ(lines_containing(out, "Photon nr"), std::vector<std::string>{" Photon nr 2147483647"});
    EXPECT_EQ(lines_containing(out, "Completing"),
              std::vector<std::string>{" Completing the interrupted run of 2147483647 photon packages"});
    long nesc = 0;
    for (int it = 1; it <= nth2; ++it)
        for (int inu = 1; inu <= 20; ++inu) nesc += mcescape.escount(inu, it);
    EXPECT_EQ(nesc, 3);
    EXPECT_FALSE(file_exists("kivor_save_o.dat")) << "no backup is due before the last package";
}

TEST(DoMonteCarlo, RestartModesPrintTheirBannerAndAnUnknownModeStops) {
    struct Case {
        int irestart;
        std::vector<std::string> lines;  // the lines after the package number
        bool stops;
    };
    const Case cases[] = {
        {1, {"     ( ran2: randomizing using iseed )", "     (       from save file          )"}, false},
        {2, {"     ( ran2: randomizing using iseed )", "     (       from input file         )"}, false},
        {4, {" ERROR: Restart option must be 1,2 or 3"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("irestart " + std::to_string(c.irestart));
        ScratchDir dir;
        make_model({});
        McRun first;
        first.nphot = 30;
        first.cntdump = 10;
        testing::internal::CaptureStdout();
        first.go();
        testing::internal::GetCapturedStdout();

        write_file("kivor_save.info", "o\n");
        make_model({});
        McRun resumed;
        resumed.nphot = 5;  // the backup's nphot wins
        resumed.cntdump = 10;
        resumed.irestart = c.irestart;
        testing::internal::CaptureStdout();
        if (c.stops) {
            EXPECT_STOP_CODE(resumed.go(), 13);
        } else {
            resumed.go();
        }
        const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
        auto at = std::find(lines.begin(), lines.end(), "     !   AT PHOTON NR        20      !   ");
        ASSERT_NE(at, lines.end());
        ++at;
        EXPECT_EQ(std::vector<std::string>(at, at + std::min<long>(c.lines.size(), lines.end() - at)), c.lines);
        if (!c.stops) {
            EXPECT_EQ(resumed.nphot, 30);
            // Not marked finished by the Monte Carlo run itself: it still names a backup.
            const std::string marker = read_file("kivor_save.info");
            EXPECT_TRUE(marker.rfind("e\n", 0) == 0 || marker.rfind("o\n", 0) == 0) << marker;
        }
    }
}

TEST(DoMonteCarlo, EscapeBinsAreClampedToTheGrid) {
    reset_model_state();
    const double walls[] = {0.0, 0.5, 1.0, kPiHalf};
    for (int i = 1; i <= 4; ++i) mcarrays.mc_thetai(i) = walls[i - 1];
    struct Case {
        double angle;
        int guess;
        int bin;
    };
    const Case cases[] = {{0.0, 0, 1}, {0.0, 3, 1}, {0.25, 0, 1}, {0.75, 3, 2}, {1.2, 1, 3},
                          {kPiHalf, 0, 3}, {kPiHalf, 2, 3}, {2.0, 1, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(find_escape_bin(c.angle, 3, c.guess), c.bin) << "angle " << c.angle << " guess " << c.guess;
}

TEST(DoMonteCarlo, FinalTemperaturesPerSpeciesOrSharedByTheCell) {
    ModelSpec m;
    m.nspec = 2;
    m.rho = 1e-17;
    m.kappa_abs[0] = 10.0;
    m.kappa_abs[1] = 10.0;
    m.beta[1] = 1.0;
    for (int itempdecoup : {1, 0}) {
        SCOPED_TRACE("itempdecoup " + std::to_string(itempdecoup));
        ScratchDir dir;
        make_model(m);
        tempmode.itempdecoup = itempdecoup;
        McRun run;
        run.nphot = 2000;
        testing::internal::CaptureStdout();
        run.go();
        testing::internal::GetCapturedStdout();
        for (int ir = 1; ir <= m.nr; ++ir)
            for (int it = 1; it <= m.nth2; ++it) {
                const double t1 = driver_arrays.tdust(1, 1, it, ir), t2 = driver_arrays.tdust(1, 2, it, ir);
                ASSERT_GT(t1, 10.0) << "cell " << it << "," << ir;
                // Grains whose opacity rises with frequency absorb the starlight better than they emit
                // in the infrared and run hotter than grey grains when each has its own temperature;
                // in the coupled mode the cell has one temperature.
                if (itempdecoup == 1)
                    EXPECT_GT(t2, 1.2 * t1) << "cell " << it << "," << ir;
                else
                    EXPECT_EQ(t1, t2) << "cell " << it << "," << ir;
            }
    }
}

// The final coupled temperature of a cell balances its absorbed energy: the dust of the cell's volume
// V = 2 pi / 3 (r_out^3 - r_in^3) (cos theta_top - cos theta_bottom), emitting at that temperature (the
// emission table interpolated linearly, as the solver does), emits what the cell absorbed. The cells'
// volumes differ by factors up to 40, so a temperature computed with any other cell's volume misses.
TEST(DoMonteCarlo, FinalCoupledTemperatureBalancesTheEnergyAbsorbedInTheCellsVolume) {
    ModelSpec m;
    m.nspec = 2;
    m.rho = 1e-17;
    m.kappa_abs[0] = 10.0;
    m.kappa_abs[1] = 30.0;
    m.beta[1] = 1.0;
    ScratchDir dir;
    make_model(m);
    tempmode.itempdecoup = 0;
    McRun run;
    run.nphot = 2000;
    testing::internal::CaptureStdout();
    run.go();
    testing::internal::GetCapturedStdout();
    const auto& t = mcdatabase.db_temp;
    const int ntemp = imcdatabase.ntemp;
    // Emission per cm^3 of the cell's dust at grid point k [erg/s/cm^3].
    auto emission = [&](int it, int ir, int k) {
        double e = 0.0;
        for (int s = 1; s <= m.nspec; ++s) e += dustdenstemp.dustdens(1, s, it, ir) * mcdatabase.db_enertot(k, 1, s);
        return e;
    };
    for (int ir = 1; ir <= m.nr; ++ir)
        for (int it = 1; it <= m.nth2; ++it) {
            SCOPED_TRACE("cell " + std::to_string(it) + "," + std::to_string(ir));
            const double ri = rsi.ri(ir), ro = rsi.ri(ir + 1);
            const double volume = 2.0 * 3.141592653589793 / 3.0 * (ro * ro * ro - ri * ri * ri) *
                                  (std::cos(rsi.thetai(it)) - std::cos(rsi.thetai(it + 1)));
            const double absorbed = mcarrays.enerabs(1, 1, it, ir) + mcarrays.enerabs(1, 2, it, ir);
            const double temp = driver_arrays.tdust(1, 1, it, ir);
            ASSERT_EQ(driver_arrays.tdust(1, 2, it, ir), temp);
            ASSERT_GT(temp, t(1));
            int k = 1;
            while (k + 1 < ntemp && t(k + 1) < temp) ++k;
            const double f = (temp - t(k)) / (t(k + 1) - t(k));
            const double emitted = ((1.0 - f) * emission(it, ir, k) + f * emission(it, ir, k + 1)) * volume;
            EXPECT_NEAR(emitted / absorbed, 1.0, 1e-9);
        }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// The life of the packages of a very thick model (about 100 mean free paths per cell), with or without the
// modified random walk: escape angle and frequency of each, then the tallies, temperatures, visit counts
// and the next number of the generator. With `stop_all` an interrupt is pending whenever a package starts
// or is continued: it stops the package at every look (every 256 flights), leaving it in
// package_in_flight, and the package is continued each time until it ends.
struct PackageLives {
    std::vector<double> escape;
    std::vector<int> inucur;
    std::vector<double> enerabs, scatsrc, tdust;
    std::vector<int> nvisit;
    double next_random = 0.0;
    int stops = 0;
};

constexpr int kPackages = 8;

PackageLives follow_packages(int imrw, bool stop_all) {
    ModelSpec m;
    m.rho = 3e-14;
    m.kappa_abs[0] = 50.0;
    m.kappa_scat = 170.0;
    make_model(m);
    mrwalk.imrw = imrw;
    int nr = 0, nth2 = 0, imirt = 0;
    double enphot = 0.0;
    prep_monte_carlo(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, nr, nth2, imirt);
    make_temperature_grid(300, 0.009999999776482582, 100000.0);
    make_emiss_dbase();
    setup_sources(kPackages, enphot);
    package_in_flight = PackageInFlight{};
    int iseed = -17933201;
    int inucur = 1;
    PackageLives lives;
    for (int k = 1; k <= kPackages; ++k) {
        photcount.iphot = k;
        double escape = 0.0;
        if (stop_all) {
            // Stopped at every look of its life, and continued each time.
            install_interrupt_handlers();
            for (;;) {
                std::raise(SIGUSR1);
                walk_full_path(nr, nth2, imirt, 0.0, driver_arrays.tdust, driver_arrays.scatsrc,
                               driver_arrays.miquant, enphot, inucur, escape, 2, 0, 0.01, iseed);
                clear_interrupt();
                if (package_in_flight.active != 1) break;
                EXPECT_LT(escape, 0.0);
                lives.stops += 1;
            }
            for (int sig : {SIGINT, SIGTERM, SIGUSR1}) std::signal(sig, SIG_DFL);
        } else {
            walk_full_path(nr, nth2, imirt, 0.0, driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant,
                           enphot, inucur, escape, 2, 0, 0.01, iseed);
        }
        lives.escape.push_back(escape);
        lives.inucur.push_back(inucur);
    }
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            lives.enerabs.push_back(mcarrays.enerabs(1, 1, it, ir));
            lives.tdust.push_back(driver_arrays.tdust(1, 1, it, ir));
            lives.nvisit.push_back(photcount.nvisit(it, ir));
            for (int inu = 1; inu <= ifrequencies.freq_nr; ++inu)
                lives.scatsrc.push_back(driver_arrays.scatsrc(inu, it, ir));
        }
    lives.next_random = ran2(iseed);
    mrwalk.imrw = 0;
    return lives;
}

TEST(PackageInFlight, APackageStoppedInItsLifeAndContinuedEndsAsTheUninterruptedOne) {
    for (const int imrw : {0, 1}) {
        SCOPED_TRACE("imrw " + std::to_string(imrw));
        const PackageLives whole = follow_packages(imrw, false);
        const PackageLives resumed = follow_packages(imrw, true);
        ASSERT_GE(resumed.stops, 100) << "the packages lived for too few flights";
        EXPECT_EQ(package_in_flight.active, 0);
        EXPECT_EQ(resumed.escape, whole.escape);
        EXPECT_EQ(resumed.inucur, whole.inucur);
        EXPECT_EQ(resumed.enerabs, whole.enerabs);
        EXPECT_EQ(resumed.scatsrc, whole.scatsrc);
        EXPECT_EQ(resumed.tdust, whole.tdust);
        EXPECT_EQ(resumed.nvisit, whole.nvisit);
        EXPECT_EQ(resumed.next_random, whole.next_random);
    }
}

}  // namespace
}  // namespace kivor
