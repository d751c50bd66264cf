// Robustness of the real kivor binary against what long batch runs meet:
//   - result files, the rewritten density, its copy and the safety backups that cannot be written
//     completely (a directory in the file's place, a link to /dev/full, a file size limit): the run stops
//     naming the file, never reports "DONE...", and never leaves the backup marker naming a damaged file;
//   - runs killed with SIGKILL at random moments and while a backup is written: every restart either
//     completes the run with results byte-identical to the uninterrupted run or refuses with a clear
//     message;
//   - models at the extremes of what the readers accept: each runs to its end (or stops with its
//     documented message) and no result file holds a value that is not a finite number.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/robust_util.h"

namespace kivor::test {
namespace {

namespace fs = std::filesystem;

bool has_line(const std::string& out, const std::string& line) {
    const auto l = lines_of(out);
    return std::find(l.begin(), l.end(), line) != l.end();
}

// kivor.inp of the shell model mc_thin with the given extra keyword lines.
void thin_shell(const fs::path& dir, const std::string& extra, int nphot = 20000) {
    copy_fixture("mc_thin", dir);
    write_file(dir / "kivor.inp",
               "nphot = " + std::to_string(nphot) + "\niseed = -17933201\nimethod = 2\nistarsurf = 0\n" + extra);
}

std::string marker_of(const fs::path& dir) {
    return fs::exists(dir / "kivor_save.info") ? read_file(dir / "kivor_save.info") : "<none>";
}

// ---------------------------------------------------------------- failed writes

enum class Sabotage { directory, dev_full, size_limit };

struct FailedWriteCase {
    const char* what;      // the file that cannot be written
    const char* model;     // "thin" (mc_thin) or "loop" (startup_model with vertical structure)
    const char* keywords;  // extra keyword lines
    Sabotage how;
    const char* blocked;  // the name that is sabotaged (may differ from `what`, e.g. a temporary)
    long limit;           // file size limit [bytes] for Sabotage::size_limit
};

const FailedWriteCase kFailedWrites[] = {
    {"radius_i.dat", "thin", "", Sabotage::dev_full, "radius_i.dat", 0},
    {"theta_i.dat", "thin", "", Sabotage::directory, "theta_i.dat", 0},
    {"statistics.dat", "thin", "", Sabotage::dev_full, "statistics.dat", 0},
    {"dusttemp.info", "thin", "", Sabotage::dev_full, "dusttemp.info", 0},
    {"dusttemp_mc.dat", "thin", "nphotdiff = 30\n", Sabotage::dev_full, "dusttemp_mc.dat", 0},
    {"diffusion.info", "thin", "nphotdiff = 30\n", Sabotage::directory, "diffusion.info", 0},
    {"dusttemp_final.dat", "thin", "", Sabotage::dev_full, "dusttemp_final.dat", 0},
    {"spectrum_all.dat", "thin", "", Sabotage::directory, "spectrum_all.dat", 0},
    {"scatsource.dat", "thin", "", Sabotage::dev_full, "scatsource.dat", 0},
    {"spectrum_all.dat", "thin", "", Sabotage::size_limit, "", 10000},  // 13.4 kB, all before it are smaller
    {"meanint_quantum.dat", "thin", "iquantum = -5\n", Sabotage::dev_full, "meanint_quantum.dat", 0},
    {"photstat.info", "thin", "", Sabotage::directory, "photstat.info", 0},
    {"photstat.info", "thin", "", Sabotage::dev_full, "photstat.info", 0},
    {"kivor_save_e.dat", "thin", "cntdump = 5000\n", Sabotage::directory, "kivor_save_e.dat", 0},
    {"kivor_save_e.dat", "thin", "cntdump = 5000\n", Sabotage::size_limit, "", 60000},  // 103 kB per backup
    {"kivor_save_o.dat", "thin", "cntdump = 5000\n", Sabotage::directory, "kivor_save_o.dat", 0},
    {"kivor_save.info", "thin", "cntdump = 5000\n", Sabotage::directory, "kivor_save.info", 0},
    {"dustdens_orig.inp", "loop", "", Sabotage::dev_full, "dustdens_orig.inp", 0},
    {"dustdens_orig.inp", "loop", "", Sabotage::directory, "dustdens_orig.inp", 0},
    {"dustdens.inp", "loop", "", Sabotage::directory, "dustdens.inp.tmp", 0},  // no room for the new file
};

TEST(Robustness, EveryFailedWriteStopsNamingTheFile) {
    for (const FailedWriteCase& c : kFailedWrites) {
#ifdef KIVOR_TEST_MPI_BUILD
        // A kivor built with MPI starts the MPI runtime even without mpirun, and the runtime's own session
        // files do not survive a process file-size limit; the serial build covers those cases.
        if (c.how == Sabotage::size_limit) continue;
#endif
        SCOPED_TRACE(std::string(c.what) + (c.how == Sabotage::directory  ? " (directory)"
                                            : c.how == Sabotage::dev_full ? " (link to /dev/full)"
                                                                          : " (file size limit)"));
        ScratchDir dir;
        if (std::string(c.model) == "thin") {
            thin_shell(dir.path(), c.keywords);
        } else {
            copy_fixture("startup_model", dir.path());
            write_file(dir.path() / "kivor.inp", std::string("nphot = 2000\nnphotdiff = 30\nnvstr = 1\n") + c.keywords);
        }
        const std::string density = read_file(dir.path() / "dustdens.inp");
        if (c.how == Sabotage::directory) fs::create_directories(dir.path() / c.blocked / "x");
        if (c.how == Sabotage::dev_full) fs::create_symlink("/dev/full", dir.path() / c.blocked);
        const RunResult r = run_kivor_limited(dir.path(), c.how == Sabotage::size_limit ? c.limit : 0);
        EXPECT_EQ(r.status, 1) << r.output;
        const auto lines = lines_of(r.output);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), " STOP 13");
        const std::string& msg = lines[lines.size() - 2];
        EXPECT_EQ(msg.rfind(" ERROR: could not ", 0), 0u) << msg;
        EXPECT_NE(msg.find(std::string(" ") + c.what + " "), std::string::npos) << msg;
        EXPECT_FALSE(has_line(r.output, " DONE...")) << r.output;
        // Never marked finished before its results are written: the run can be completed from its last
        // backup. (The density is rewritten after the Monte Carlo run's results are complete.)
        if (std::string(c.what) != "dustdens.inp") {
            EXPECT_NE(marker_of(dir.path()), "-\n");
        }
        // The density file, also the input of later runs, is left as it was.
        if (fs::is_regular_file(dir.path() / "dustdens.inp")) {
            EXPECT_EQ(read_file(dir.path() / "dustdens.inp"), density);
        }
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename() != c.blocked) {
                EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left: " << e.path();
            }
    }
}

// A backup whose data file cannot be written leaves the marker at the previous, complete backup: the
// restart from it gives the results of the uninterrupted run.
// Every result file is on disk before the run says "DONE...": traced with strace, each file written is
// synced (fsync on the descriptor it was written through) and so is its directory, all before the
// write that carries the line " DONE..." to standard output; kivor_results.info is written last.
TEST(Robustness, ResultFilesAreSyncedBeforeDone) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    ScratchDir dir;
    thin_shell(dir.path(), "nphotdiff = 30\n", 2000);
    const std::string trace = dir.path().string() + ".trace";
    // (The leak checker of a sanitizer build cannot work under ptrace: it is switched off for this run.)
    const RunResult r = run_command(dir.path(),
                                    "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -s 1000000 -o '" + trace +
                                        "' -e trace=openat,fsync,write,close,rename '" + std::string(KIVOR_BINARY) + "'",
                                    300);
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    const std::string text = read_file(trace);
    fs::remove(trace);
    if (text.find("fsync(") == std::string::npos && text.find("openat(") == std::string::npos)
        GTEST_SKIP() << "strace traced nothing here (no ptrace)";

    // Walk the trace: descriptors opened for writing a file of dir, the fsyncs of each, and of the directory.
    std::map<int, std::string> fd_name;
    std::map<std::string, bool> synced;  // file written (its own name or NAME.tmp) -> fsync seen before DONE
    bool dir_synced_after_last_file = false;
    bool done_seen = false;
    std::string last_result;  // the last file written before DONE... (the safety backups aside)
    for (const std::string& raw : lines_of(text)) {
        const std::size_t at = raw.find_first_not_of(' ', raw.find(' '));  // after the process number
        const std::string l = at == std::string::npos ? raw : raw.substr(at);
        int fd = -1;
        if (l.rfind("openat(", 0) == 0) {
            const std::size_t q1 = l.find('"'), q2 = l.find('"', q1 + 1), eq = l.rfind("= ");
            if (q1 == std::string::npos || q2 == std::string::npos || eq == std::string::npos) continue;
            std::string name = l.substr(q1 + 1, q2 - q1 - 1);
            fd = std::atoi(l.c_str() + eq + 2);
            if (fd < 0) continue;
            const bool writing = l.find("O_WRONLY") != std::string::npos || l.find("O_RDWR") != std::string::npos;
            const bool directory = l.find("O_DIRECTORY") != std::string::npos;
            if (directory) fd_name[fd] = "<dir>";
            else if (writing && name.find('/') == std::string::npos && name != "kivor.lock") {
                if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") name.resize(name.size() - 4);
                fd_name[fd] = name;
                if (!done_seen) synced[name] = false;
                if (!done_seen && name.rfind("kivor_save", 0) != 0) last_result = name;
                dir_synced_after_last_file = false;
            } else {
                fd_name.erase(fd);
            }
        } else if (l.rfind("fsync(", 0) == 0) {
            fd = std::atoi(l.c_str() + 6);
            if (!fd_name.count(fd) || done_seen) continue;
            if (fd_name[fd] == "<dir>") dir_synced_after_last_file = true;
            else synced[fd_name[fd]] = true;
        } else if (l.rfind("write(1, ", 0) == 0 && l.find(" DONE...") != std::string::npos) {
            done_seen = true;
            EXPECT_TRUE(dir_synced_after_last_file) << "the directory was not synced after the last result file";
        }
    }
    ASSERT_TRUE(done_seen) << text.substr(0, 4000);
    for (const char* f : {"dusttemp_final.dat", "dusttemp_mc.dat", "spectrum_all.dat", "scatsource.dat",
                          "photstat.info", "diffusion.info", "dusttemp.info", "radius_i.dat", "theta_i.dat"})
        EXPECT_TRUE(synced.count(f)) << f << " was not written";
    for (const auto& [name, was_synced] : synced) EXPECT_TRUE(was_synced) << name << " not synced before DONE...";
    // The record of the inputs and results is written last, and describes them as they are.
    EXPECT_EQ(last_result, "kivor_results.info");
    EXPECT_EQ(results_info_problem(dir.path()), "");
}

TEST(Robustness, FailedBackupLeavesTheMarkerAtTheLastCompleteBackup) {
    ScratchDir ref;
    thin_shell(ref.path(), "cntdump = 5000\n");
    RunResult r = run_kivor(ref.path());
    ASSERT_EQ(r.status, 0) << r.output;

    ScratchDir dir;
    thin_shell(dir.path(), "cntdump = 5000\n");
    fs::create_directories(dir.path() / "kivor_save_o.dat" / "x");
    r = run_kivor(dir.path());
    ASSERT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(read_file(dir.path() / "kivor_save.info"), "e\n5000 20000\n");
    fs::remove_all(dir.path() / "kivor_save_o.dat");
    write_file(dir.path() / "kivor.inp", read_file(dir.path() / "kivor.inp") + "irestart = 3\n");
    r = run_kivor(dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* f : {"dusttemp_final.dat", "spectrum_all.dat", "scatsource.dat", "photstat.info"})
        EXPECT_TRUE(read_file(dir.path() / f) == read_file(ref.path() / f)) << f << " differs";
    EXPECT_EQ(read_file(dir.path() / "kivor_save.info"), "-\n");
}

// The backup files are the program's own: a link in their place is replaced by the new file (the file is
// complete or the old one stays), not written through. A full standard output is a failed run.
TEST(Robustness, BackupLinksAreReplacedAndAFullStandardOutputFailsTheRun) {
    ScratchDir dir;
    thin_shell(dir.path(), "cntdump = 5000\n");
    fs::create_symlink("/dev/full", dir.path() / "kivor_save_e.dat");
    RunResult r = run_kivor(dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "kivor_save_e.dat")));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));

    const Child c = start_kivor(dir.path(), "/dev/full", 0, "/dev/null");
    EXPECT_EQ(wait_kivor(c), 1) << "messages lost on a full disk must not end as a success";
}

// ---------------------------------------------------------------- killed runs

// Kills of a run with frequent backups (20 backups, most of the run's time goes into writing them) at
// random moments, at the moment a backup's temporary data file appears, while the marker is being
// replaced, and while the results are written; after each kill a restart with irestart = 3.
void kill_and_resume(int rounds, unsigned seed) {
    const std::string keys = "cntdump = 2000\n";
    const int nphot = 40000;
    ScratchDir ref;
    thin_shell(ref.path(), keys, nphot);
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_kivor(ref.path());
    const double tref = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.output;
    const char* compared[] = {"dusttemp_final.dat", "spectrum_all.dat", "scatsource.dat", "photstat.info"};
    std::vector<std::string> expected;
    for (const char* f : compared) expected.push_back(read_file(ref.path() / f));
    // A restart after the finished run refuses with the ten lines and changes nothing.
    write_file(ref.path() / "kivor.inp", read_file(ref.path() / "kivor.inp") + "irestart = 3\n");
    r = run_kivor(ref.path());
    EXPECT_EQ(r.status, 1);
    {
        const auto l = lines_of(r.output);
        ASSERT_GE(l.size(), 11u) << r.output;
        EXPECT_EQ(std::vector<std::string>(l.end() - 11, l.end()),
                  (std::vector<std::string>{
                      " ****************************************", " ----------------------------------------",
                      " ----     RUN IS ALREADY FINISHED    ----", " ----       RESTART UNNECESSARY      ----",
                      " ----------------------------------------", "  (If you wish to restart anyway, then ",
                      "   you must put an e or o at the first ", "   line of the kivor_save.info file)", "  ", "  ",
                      " STOP  "}))
            << r.output;
        for (std::size_t i = 0; i < std::size(compared); ++i)
            EXPECT_TRUE(read_file(ref.path() / compared[i]) == expected[i]) << compared[i];
    }

    std::mt19937 rng(seed);
    int resumed = 0, before_first_backup = 0, after_finish = 0, during_backup = 0, ended = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("kill round " + std::to_string(round));
        ScratchDir dir;
        thin_shell(dir.path(), keys, nphot);
        const std::string log = dir.path().string() + ".log";
        const Child c = start_kivor(dir.path(), log);
        const int mode = round % 5;
        auto exists = [&](const char* f) { return fs::exists(dir.path() / f); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3.0 * tref + 2.0);
        if (mode == 0) {  // anywhere in the run
            std::this_thread::sleep_for(
                std::chrono::duration<double>(std::uniform_real_distribution<double>(0.0, 1.1 * tref)(rng)));
        } else if (mode == 4) {  // after the start of the Monte Carlo run, before its first backup
            while (!exists("statistics.dat") && std::chrono::steady_clock::now() < deadline) {
            }
        } else {
            // Wait for the k-th occurrence of the moment, k random (mode 1: a backup data file being
            // written; 2: the marker being replaced; 3: the results being written).
            const int k = std::uniform_int_distribution<int>(1, mode == 3 ? 1 : 15)(rng);
            int seen = 0;
            bool was = false;
            while (std::chrono::steady_clock::now() < deadline) {
                const bool now = mode == 1   ? exists("kivor_save_e.dat.tmp") || exists("kivor_save_o.dat.tmp")
                                 : mode == 2 ? exists("kivor_save.info.tmp")
                                             : exists("dusttemp.info");
                if (now && !was && ++seen == k) break;
                was = now;
            }
            if (mode == 1) ++during_backup;
        }
        kill(c.pid, SIGKILL);
        const int st = wait_kivor(c);
        const std::string first = read_file(log);
        fs::remove(log);
        fs::remove(error_log_of(log));
        if (st == 0) {  // the run ended before the kill
            ++ended;
            for (std::size_t i = 0; i < std::size(compared); ++i)
                EXPECT_TRUE(read_file(dir.path() / compared[i]) == expected[i]) << compared[i];
            continue;
        }
        ASSERT_EQ(st, 128 + SIGKILL) << first;

        const std::string marker = marker_of(dir.path());
        write_file(dir.path() / "kivor.inp", read_file(dir.path() / "kivor.inp") + "irestart = 3\n");
        r = run_kivor(dir.path());
        if (marker == "<none>") {
            ++before_first_backup;
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(has_line(r.output, " Could not find file kivor_save.info")) << r.output;
            EXPECT_TRUE(has_line(r.output, " Cannot restart simulation")) << r.output;
            continue;
        }
        if (marker == "-\n") {
            // Marked finished only once the results were complete.
            ++after_finish;
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(has_line(r.output, " ----     RUN IS ALREADY FINISHED    ----")) << r.output;
        } else {
            ++resumed;
            ASSERT_TRUE(marker[0] == 'e' || marker[0] == 'o') << marker;
            EXPECT_EQ(r.status, 0) << "marker " << marker << "\n" << r.output;
            EXPECT_TRUE(has_line(r.output, " DONE...")) << r.output;
        }
        for (std::size_t i = 0; i < std::size(compared); ++i)
            EXPECT_TRUE(read_file(dir.path() / compared[i]) == expected[i]) << compared[i] << " differs";
        EXPECT_TRUE(nonfinite_items(dir.path()).empty());
    }
    testing::Test::RecordProperty("resumed", resumed);
    testing::Test::RecordProperty("before_first_backup", before_first_backup);
    testing::Test::RecordProperty("after_finish", after_finish);
    testing::Test::RecordProperty("kills_during_backup", during_backup);
    testing::Test::RecordProperty("ended_before_the_kill", ended);
    EXPECT_GT(before_first_backup, 0);
    EXPECT_GT(resumed, rounds / 3) << "most kills should land after a backup";
}

// 40 kills take 5 to 40 s, depending on how fast the disk syncs the backups.
TEST(Robustness, KilledRunsResumeToTheUninterruptedResults) { kill_and_resume(40, 20240611u); }

// ---------------------------------------------------------------- extreme models

// Optical depth tau along the radial extent of the grid for the default grey opacity of 1000 cm^2/g.
double rho_for_tau(const ModelSpec& m, double tau) { return tau / (1000.0 * (m.rout - m.rin)); }

std::string external_field(const ModelSpec& m, double t) {
    std::string s = std::to_string(m.frequencies().size()) + "\n";
    for (double v : m.frequencies()) s += g17(v) + " " + g17(planck(t, v)) + "\n";
    return s;
}

std::vector<double> temperatures(const fs::path& dir) {
    std::vector<double> t;
    const auto l = lines_of(read_file(dir / "dusttemp_final.dat"));
    for (std::size_t i = 3; i < l.size(); ++i)
        if (l[i].find(' ') == std::string::npos) t.push_back(std::strtod(l[i].c_str(), nullptr));
    return t;
}

// Optically thin grey dust around the 5800 K sun: every cell at T = T_star (R_star / 2 r)^(1/2), r the
// radius of the shell's volume-averaged 1/r^2 (within 5 %: 2000 packages).
void expect_thin_grey_temperatures(const fs::path& dir, const RunResult&) {
    const auto t = temperatures(dir);
    const auto ri = lines_of(read_file(dir / "radius_i.dat"));
    const int nr = int(ri.size()) - 2, nth2 = int(t.size()) / nr;
    ASSERT_EQ(std::size_t(nr * nth2), t.size());
    for (int ir = 0; ir < nr; ++ir) {
        const double r1 = std::strtod(ri[1 + ir].c_str(), nullptr), r2 = std::strtod(ri[2 + ir].c_str(), nullptr);
        const double reff = std::sqrt((r2 * r2 * r2 - r1 * r1 * r1) / (3.0 * (r2 - r1)));
        const double texp = 5800.0 * std::sqrt(kRsun / (2.0 * reff));
        for (int it = 0; it < nth2; ++it) EXPECT_NEAR(t[ir * nth2 + it] / texp, 1.0, 0.05) << ir + 1 << " " << it + 1;
    }
}

struct ExtremeCase {
    const char* name;
    std::function<void(ModelSpec&)> setup;
    // The last line of a run that must stop (with its documented stop), or nullptr for a run to the end.
    const char* stop_line;
    // Further checks of the finished run (temperatures, spectra), or nullptr.
    std::function<void(const fs::path&, const RunResult&)> check;
    // Some temperatures lie below temp0, the bottom of the temperature grid, and a warning says so.
    bool below_grid = false;
};

// The warning of a run whose temperatures fall below temp0, and its advice.
void expect_below_grid_warning(const RunResult& r, double temp0) {
    const auto l = lines_of(r.output);
    const auto w = std::find_if(l.begin(), l.end(), [](const std::string& x) {
        return x.find(" cells have dust temperatures below temp0 = ") != std::string::npos;
    });
    ASSERT_NE(w, l.end()) << r.output;
    EXPECT_EQ(w->rfind(" WARNING: ", 0), 0u);
    ASSERT_LE(w + 4, l.end() - 1);
    // The lowest temperature it names.
    const std::size_t at = (w + 1)->find("(the lowest ");
    ASSERT_NE(at, std::string::npos) << *(w + 1);
    const double lowest = std::strtod((w + 1)->c_str() + at + 12, nullptr);
    EXPECT_GT(lowest, 0.0);
    EXPECT_LT(lowest, temp0);
    EXPECT_NE((w + 3)->find("Lower temp0 in kivor.inp"), std::string::npos) << *(w + 3);
}

const ExtremeCase kExtremes[] = {
    {"1e-90 next to optically thick cells, with diffusion",
     [](ModelSpec& m) {
         const double thick = rho_for_tau(m, 1e3);
         m.rho = [thick](int, int ir, int it) { return it >= 3 ? thick : (it == 1 ? 0.0 : (ir % 2 ? 1e-90 : thick)); };
         m.kivor_inp = "nphot = 500\nnphotdiff = 30\n";
     },
     nullptr, nullptr},
    {"midplane optical depth 1e6, with diffusion",
     [](ModelSpec& m) {
         const double mid = rho_for_tau(m, 1e6), thin = rho_for_tau(m, 1e-2);
         m.rho = [=](int, int, int it) { return it == 4 ? mid : thin; };
         // Packages that enter the midplane random-walk through up to 1e5 optical depths per cell: few.
         m.kivor_inp = "nphot = 200\nnphotdiff = 30\n";
     },
     nullptr, nullptr},
    {"a single frequency, with diffusion",
     [](ModelSpec& m) {
         m.nu = {3e14};
         const double thick = rho_for_tau(m, 1e3);
         m.rho = [thick](int, int, int it) { return it == 4 ? thick : 1e-20; };
         m.kivor_inp = "nphot = 2000\nnphotdiff = 30\n";
     },
     nullptr, nullptr},
    // Two to five frequencies get no integration weights (a warning says so): every luminosity is 0 and
    // the first package stops the run with the code of a model without any source, as a dark model does.
    {"three frequencies (too few for weights)",
     [](ModelSpec& m) {
         m.nu = {1e12, 1e13, 1e14};
     },
     " STOP 34992", nullptr},
    {"no source at all (dark star, nothing else)", [](ModelSpec& m) { m.tstar = 0.0; }, " STOP 34992", nullptr},
    {"frequencies running up, thin grey dust",
     [](ModelSpec& m) { m.rho = [&m](int, int, int) { return rho_for_tau(m, 0.01); }; }, nullptr,
     expect_thin_grey_temperatures},
    {"frequencies running down, thin grey dust",
     [](ModelSpec& m) {
         m.nu = m.frequencies();
         std::reverse(m.nu.begin(), m.nu.end());
         m.rho = [&m](int, int, int) { return rho_for_tau(m, 0.01); };
     },
     nullptr, expect_thin_grey_temperatures},
    {"two species, opacities 1e-3 and 1e5",
     [](ModelSpec& m) {
         m.species = {ModelSpec::Species{1e-3, 0.0, nullptr}, ModelSpec::Species{1e5, 1e4, nullptr}};
         const double r0 = rho_for_tau(m, 1.0);
         m.rho = [r0](int ispec, int, int it) { return ispec == 0 ? 1e3 * r0 : (it == 4 ? 1e2 * r0 : 1e-4 * r0); };
         m.kivor_inp = "nphot = 2000\nnphotdiff = 30\n";
     },
     nullptr, nullptr},
    {"external field only (L_star = 0)",
     [](ModelSpec& m) {
         m.tstar = 0.0;
         m.rin = 10.0 * kAU;  // inner cells not much smaller than the outer ones: all well sampled
         m.rho = [&m](int, int, int) { return rho_for_tau(m, 0.01); };
         m.extra["external_meanint.inp"] = external_field(m, 30.0);
         m.kivor_inp = "nphot = 5000\n";
     },
     nullptr,
     [](const fs::path& dir, const RunResult&) {
         // Grey dust in the isotropic field of a 30 K black body takes its temperature.
         for (double t : temperatures(dir)) EXPECT_NEAR(t, 30.0, 3.0);
     }},
    {"internal heating only (qplus, L_star = 0)",
     [](ModelSpec& m) {
         m.tstar = 0.0;
         std::string q = std::to_string(m.nr) + " " + std::to_string(m.nth) + "\n";
         for (int ir = 1; ir <= m.nr; ++ir)
             for (int it = 1; it <= m.nth; ++it) q += (ir == 3 && it == 4 ? "1e-12" : "0") + std::string("\n");
         m.extra["qplus.inp"] = q;
     },
     nullptr, nullptr},
    {"point star (istarsurf = 0)", [](ModelSpec& m) { m.kivor_inp = "nphot = 2000\nistarsurf = 0\n"; }, nullptr,
     nullptr},
    {"quantum-grain mode without a quantum source (iquantum = -5)",
     [](ModelSpec& m) { m.kivor_inp = "nphot = 2000\niquantum = -5\n"; }, nullptr,
     [](const fs::path& dir, const RunResult&) { EXPECT_TRUE(fs::exists(dir / "meanint_quantum.dat")); }},
    // Temperatures below temp0 are taken proportional to the absorbed energy, far too low: a warning names
    // them and says what to change; the run keeps its results.
    {"a star 1e-300 times fainter (temperatures near 1e-75 K)",
     [](ModelSpec& m) { m.rstar = 1e-150 * kRsun; }, nullptr,
     [](const fs::path& dir, const RunResult& r) {
         expect_below_grid_warning(r, 1e-50);
         for (double t : temperatures(dir)) EXPECT_LT(t, 1e-50);
     },
     true},
    {"temp0 = 1000 K above the dust temperatures",
     [](ModelSpec& m) { m.kivor_inp = "nphot = 2000\ntemp0 = 1000\n"; }, nullptr,
     [](const fs::path&, const RunResult& r) { expect_below_grid_warning(r, 1000.0); }, true},
    {"ifast = 1", [](ModelSpec& m) { m.kivor_inp = "nphot = 2000\nifast = 1\n"; }, nullptr, nullptr},
    {"ifast = 2, coupled temperatures, two species",
     [](ModelSpec& m) {
         m.species = {ModelSpec::Species{100.0, 10.0, nullptr}, ModelSpec::Species{1e4, 0.0, nullptr}};
         m.kivor_inp = "nphot = 2000\nifast = 2\nitempdecoup = 0\n";
     },
     nullptr, nullptr},
};

TEST(Robustness, TheScanFindsEveryValueThatIsNotAFiniteNumber) {
    ScratchDir dir;
    write_file(dir.path() / "dusttemp_final.dat", "1 2 3 1\n\n1\n12.5\nnan\n-NaN\n1e999\n");
    write_file(dir.path() / "spectrum_all.dat",
               "2 1\n \n  0.1234567890123E+01  0.1234567890123-100\n"
               "  0.1000000000000E+01                  inf\n");
    write_file(dir.path() / "scatsource.dat", "0\n-inf\n");
    write_file(dir.path() / "kivor.inp", "nan\n");  // not a result file
    EXPECT_EQ(nonfinite_items(dir.path()),
              (std::vector<std::string>{"dusttemp_final.dat: nan", "dusttemp_final.dat: -NaN",
                                        "dusttemp_final.dat: 1e999", "spectrum_all.dat: inf", "scatsource.dat: -inf"}));
}

TEST(Robustness, ExtremeModelsRunToTheEndWithFiniteResults) {
    for (const ExtremeCase& c : kExtremes) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ModelSpec m;
        c.setup(m);
        m.write(dir.path());
        // The time limit only ends a run that hangs (killed, its status fails the check below); how fast the
        // extreme models run is not a matter of this test.
        const RunResult r = run_kivor_limited(dir.path(), 0, 300);
        EXPECT_EQ(r.status, c.stop_line ? 1 : 0) << r.output;
        EXPECT_EQ(lines_of(r.output).back(), c.stop_line ? c.stop_line : " DONE...") << r.output;
        const auto bad = nonfinite_items(dir.path());
        EXPECT_TRUE(bad.empty()) << bad.front();
        if (c.check) c.check(dir.path(), r);
        if (!c.below_grid) {
            EXPECT_EQ(r.output.find("below temp0"), std::string::npos) << r.output;
        }
    }
}

}  // namespace
}  // namespace kivor::test
