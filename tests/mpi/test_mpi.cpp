// Parallel runs end to end: the MPI build of kivor started with mpirun on the small example disk.
//
//   one rank             every file the same as the serial program's
//   four ranks           the same physics as a serial run of as many packages (temperatures and spectra
//                        within the Monte Carlo noise, the same escaping energy), reproducible for one seed
//   backups and restart  a four-rank run killed while it writes backups resumes to the very results of the
//                        uninterrupted run; a restart with another rank count is refused; a stop on one
//                        rank ends the whole job and shows that rank's message
//   interrupts, lock     a job stopped by SIGUSR1, sent to mpirun or to one rank only, writes the backups of
//                        all ranks and resumes to the very results of the uninterrupted job; ranks inside
//                        packages of a million flights answer every signal with backups of the packages in
//                        flight, and rank 0 says what each wrote; a second job in the same directory is refused
//   lost ranks, fix-up   a stopped rank is named after the rank timeout and the job ends with every other
//                        rank's backup; a fix-up that fails twice keeps every rank's packages for a resume
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"

using kivor::test::read_file;
using kivor::test::ScratchDir;
using kivor::test::write_file;
namespace fs = std::filesystem;

namespace {

using kivor::test::RunResult;

RunResult run_command(const fs::path& dir, const std::string& command, int timeout_s = 120) {
    return kivor::test::run_command(dir, command, timeout_s);
}

std::string mpirun_command(int np) {
    return std::string(KIVOR_MPIEXEC) + " " + KIVOR_MPIEXEC_FLAGS + " -np " + std::to_string(np) + " '" + KIVOR_BINARY +
           "'";
}

RunResult run_ranks(const fs::path& dir, int np) { return run_command(dir, mpirun_command(np)); }

// A copy of the example disk in dir with the given kivor.inp lines.
void make_model(const fs::path& dir, const std::string& kivor_inp) {
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(KIVOR_EXAMPLE_DIR))
        if (e.path().extension() == ".inp") fs::copy_file(e.path(), dir / e.path().filename());
    write_file(dir / "kivor.inp", kivor_inp);
}

std::map<std::string, std::string> files_of(const fs::path& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(dir)) m[e.path().filename().string()] = read_file(e.path());
    m.erase("kivor_results.info");  // names its run (time, process), which differs from run to run
    return m;
}

std::vector<double> numbers_of(const fs::path& file) {
    std::istringstream in(read_file(file));
    std::vector<double> v;
    std::string tok;
    while (in >> tok) v.push_back(std::strtod(tok.c_str(), nullptr));
    return v;
}

// Temperatures of dusttemp_final.dat (one species): the values after the header and the size record.
std::vector<double> temperatures(const fs::path& dir) {
    std::vector<double> v = numbers_of(dir / "dusttemp_final.dat");
    const std::size_t n = std::size_t(v.at(1) * v.at(2));
    EXPECT_EQ(v.size(), 5 + n);
    return std::vector<double>(v.begin() + 5, v.end());
}

// spectrum_all.dat: per inclination bin the flux integrated over frequency (trapezoid rule), and the
// energy per second that escapes, 2 pi (1 pc)^2 sum over bins of that flux times the bin's |d cos theta|.
struct Sed {
    std::vector<double> bin_flux;
    double escaping = 0.0;
};
Sed sed_of(const fs::path& dir) {
    const std::vector<double> v = numbers_of(dir / "spectrum_all.dat");
    const int nf = int(v.at(0)), nbins = int(v.at(1));
    Sed s;
    std::size_t k = 2;
    for (int b = 0; b < nbins; ++b) {
        const double t0 = v.at(k) / 57.2957795, t1 = v.at(k + 1) / 57.2957795;
        k += 2;
        double flux = 0.0;
        for (int i = 0; i + 1 < nf; ++i)
            flux +=
                0.5 * (v.at(k + 2 * i + 1) + v.at(k + 2 * i + 3)) * std::fabs(v.at(k + 2 * i + 2) - v.at(k + 2 * i));
        k += 2 * std::size_t(nf);
        s.bin_flux.push_back(flux);
        s.escaping += 5.982640396473411e+37 * flux * std::fabs(std::cos(t1) - std::cos(t0));
    }
    return s;
}

// Root mean square of the relative differences of a against b.
double rms_relative(const std::vector<double>& a, const std::vector<double>& b) {
    EXPECT_EQ(a.size(), b.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::pow((a[i] - b[i]) / b[i], 2);
    return std::sqrt(sum / double(a.size()));
}

void expect_same_files(const fs::path& a, const fs::path& b, const std::vector<std::string>& names = {}) {
    const auto fa = files_of(a), fb = files_of(b);
    if (names.empty()) {
        ASSERT_EQ(fa.size(), fb.size());
        for (const auto& [name, content] : fa) {
            ASSERT_TRUE(fb.count(name)) << name << " only in " << a;
            EXPECT_TRUE(content == fb.at(name)) << name << " differs between " << a << " and " << b;
        }
    } else {
        for (const auto& name : names) {
            ASSERT_TRUE(fa.count(name) && fb.count(name)) << name;
            EXPECT_TRUE(fa.at(name) == fb.at(name)) << name << " differs between " << a << " and " << b;
        }
    }
}

const std::string kParams = "nphot = 40000\niseed = -17933201\nimethod = 2\nistarsurf = 1\n";

}  // namespace

TEST(ParallelRun, OneRankWritesEveryFileAsTheSerialProgram) {
    if (std::string(KIVOR_SERIAL_BINARY).empty()) GTEST_SKIP() << "no serial kivor given (KIVOR_SERIAL_BINARY)";
    ScratchDir dir;
    // Diffusion and a vertical-structure iteration too, so that every result file is written.
    const std::string params = kParams + "nphotdiff = 30\nnvstr = 1\ncntdump = 15000\n";
    make_model("serial", params);
    make_model("mpi1", params);
    const RunResult s = run_command("serial", std::string("'") + KIVOR_SERIAL_BINARY + "'");
    const RunResult p = run_ranks("mpi1", 1);
    ASSERT_EQ(s.status, 0) << s.output;
    ASSERT_EQ(p.status, 0) << p.output;
    EXPECT_EQ(p.output, s.output);
    expect_same_files("serial", "mpi1");
    EXPECT_TRUE(fs::exists("mpi1/kivor_save_e.dat"));  // the serial names
}

TEST(ParallelRun, FourRanksAgreeWithASerialRunWithinTheNoiseAndAreReproducible) {
    ScratchDir dir;
    make_model("one_a", kParams);
    make_model("one_b", "nphot = 40000\niseed = -4242\nimethod = 2\nistarsurf = 1\n");
    make_model("four", kParams);
    make_model("four_again", kParams);
    for (const char* d : {"one_a", "one_b"}) ASSERT_EQ(run_ranks(d, 1).status, 0) << d;
    // The first run also says where each rank's time went (KIVOR_BLOCK_STATS), which changes no result.
    const RunResult four = run_command("four", "env KIVOR_BLOCK_STATS=1 " + mpirun_command(4));
    ASSERT_EQ(four.status, 0) << four.output;
    ASSERT_EQ(run_ranks("four_again", 4).status, 0);
    expect_same_files("four", "four_again");

    // Every package was followed once, by one of the ranks, and every rank took part.
    std::istringstream stats(four.errors);
    std::map<int, long long> followed;
    for (std::string line; std::getline(stats, line);) {
        int rank = -1, blocks = 0;
        long long packages = 0;
        if (std::sscanf(line.c_str(), "kivor block stats: rank %d: %d blocks, %lld packages", &rank, &blocks,
                        &packages) == 3) {
            EXPECT_EQ(followed.count(rank), 0u) << line;
            EXPECT_GE(blocks, 2) << line;
            followed[rank] = packages;
        }
    }
    ASSERT_EQ(followed.size(), 4u) << four.errors;
    long long total = 0;
    for (const auto& [rank, n] : followed) {
        EXPECT_GT(n, 0) << "rank " << rank;
        total += n;
    }
    EXPECT_EQ(total, 40000);

    // Only rank 0 speaks, and says once that the packages are shared.
    EXPECT_NE(four.output.find("Parallel run: the photon packages are shared by 4 processes"), std::string::npos);
    EXPECT_EQ(four.output.find("(rank "), std::string::npos) << four.output;

    // Two serial runs of different seeds set the scale of the noise (this measure of it scatters by some
    // 25 % from one pair of seeds to another); a wrongly weighted combination shifts every temperature.
    const std::vector<double> ta = temperatures("one_a"), t4 = temperatures("four");
    const double noise = rms_relative(temperatures("one_b"), ta);
    EXPECT_GT(noise, 0.0);
    EXPECT_LT(rms_relative(t4, ta), 1.5 * noise) << "serial noise " << noise;
    double mean_ratio = 0.0;
    for (std::size_t i = 0; i < ta.size(); ++i) mean_ratio += t4[i] / ta[i] / double(ta.size());
    EXPECT_NEAR(mean_ratio, 1.0, 0.01);
    const Sed sa = sed_of("one_a"), sb = sed_of("one_b"), s4 = sed_of("four");
    const double sed_noise = rms_relative(sb.bin_flux, sa.bin_flux);
    EXPECT_LT(rms_relative(s4.bin_flux, sa.bin_flux), 1.5 * sed_noise + 1e-3) << "serial noise " << sed_noise;
    // The escaping energy is that of every package that was not lost, in both runs.
    EXPECT_NEAR(s4.escaping / sa.escaping, 1.0, 2e-3);

    // All packages visit the cells: the visit counts of the four ranks add up to those of one run.
    const std::vector<double> v1 = numbers_of("one_a/photstat.info"), v4 = numbers_of("four/photstat.info");
    double n1 = 0, n4 = 0;
    for (std::size_t i = 3; i < v1.size(); ++i) n1 += v1[i];
    for (std::size_t i = 3; i < v4.size(); ++i) n4 += v4[i];
    EXPECT_NEAR(n4 / n1, 1.0, 0.05);
}

TEST(ParallelRun, DiffusionAndVerticalStructureAgreeOnEveryRank) {
    ScratchDir dir;
    make_model("four", kParams + "nphotdiff = 30\nnvstr = 2\n");
    const RunResult r = run_ranks("four", 4);
    // A rank that computed another density or temperature than rank 0 stops the job (code 91600).
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("=====> Vertical structure iteration 2"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists("four/diffusion.info"));
    EXPECT_TRUE(fs::exists("four/dustdens_orig.inp"));
}

namespace {

// Pids of the processes below `root` (mpirun's ranks), from /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(e.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream in(stat.substr(close + 2));
        char state;
        pid_t ppid;
        if (in >> state >> ppid) parent[pid_t(std::stoi(name))] = ppid;
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const auto& [child, pp] : parent)
            if (pp == p) {
                out.push_back(child);
                todo.push_back(child);
            }
    }
    return out;
}

// The iphot of a rank's marker, 0 while it names no backup (missing, or the finished run's "-").
int marker_photon(const fs::path& marker) {
    std::istringstream in(read_file(marker));
    std::string which;
    int iphot = 0;
    if (!(in >> which) || (which != "e" && which != "o") || !(in >> iphot)) return 0;
    return iphot;
}

}  // namespace

TEST(ParallelRun, KilledRunResumesExactlyAndOnlyWithItsRankCount) {
    ScratchDir dir;
    const std::string params = "nphot = 400000\niseed = -17933201\nimethod = 2\nistarsurf = 1\ncntdump = 4000\n";
    make_model("whole", params);
    make_model("killed", params);
    ASSERT_EQ(run_ranks("whole", 4).status, 0);

    // Start the same run and kill the job (SIGKILL, mpirun and every rank) once every rank has written at
    // least three backups and is still writing more.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir("killed") != 0) _exit(127);
        const std::string cmd = "exec " + mpirun_command(4) + " > run.log 2>&1 < /dev/null";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto t0 = std::chrono::steady_clock::now();
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        ready = true;
        for (int r = 0; r < 4; ++r)
            if (marker_photon(fs::path("killed") / ("kivor_save_r" + std::to_string(r) + ".info")) < 12000)
                ready = false;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const pid_t shell_pid = pid;  // the shell exec'd mpirun: same pid
    for (pid_t p : descendants(shell_pid)) kill(p, SIGKILL);
    kill(shell_pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(ready) << "the ranks did not write their backups in time";
    int unfinished = 0;
    for (int r = 0; r < 4; ++r)
        if (marker_photon(fs::path("killed") / ("kivor_save_r" + std::to_string(r) + ".info")) > 0) ++unfinished;
    ASSERT_EQ(unfinished, 4) << "the run ended before it was killed; give it more packages";
    EXPECT_TRUE(fs::exists("killed/kivor_save_mpi.info"));
    EXPECT_FALSE(fs::exists("killed/dusttemp_final.dat"));

    // (The resume completes the run of its backups, whatever nphot kivor.inp now has: the blocks are those
    // of the backups' 400000 packages.)
    write_file("killed/kivor.inp", "nphot = 1000\niseed = -17933201\nimethod = 2\nistarsurf = 1\ncntdump = 4000\n"
                                   "irestart = 3\n");
    auto backups_of = [](const fs::path& d) {
        auto files = files_of(d);
        std::erase_if(files, [](const auto& f) { return f.first.rfind("kivor_save", 0) != 0; });
        return files;
    };
    const auto backups = backups_of("killed");
    ASSERT_GE(backups.size(), 13u);  // per rank two data files and a marker, and the rank count

    // Another rank count is refused, and the backups stay as they are.
    const RunResult two = run_ranks("killed", 2);
    EXPECT_NE(two.status, 0);
    EXPECT_NE(two.output.find("written by a run on 4 process(es)"), std::string::npos) << two.output;
    EXPECT_TRUE(backups_of("killed") == backups);

    // A stop on one rank only ends the job, with that rank's message.
    fs::copy("killed", "broken", fs::copy_options::recursive);
    for (const auto& e : fs::directory_iterator("broken"))
        if (e.path().filename().string().rfind("kivor_save_r2_", 0) == 0) fs::remove(e.path());
    const RunResult broken = run_ranks("broken", 4);
    EXPECT_NE(broken.status, 0);
    EXPECT_NE(broken.output.find(" (rank 2) Could not find file kivor_save_r2_"), std::string::npos) << broken.output;

    const RunResult resumed = run_ranks("killed", 4);
    ASSERT_EQ(resumed.status, 0) << resumed.output;
    EXPECT_NE(resumed.output.find("RESTARTING THE SIMULATION"), std::string::npos);
    expect_same_files("whole", "killed", {"dusttemp_final.dat", "spectrum_all.dat", "scatsource.dat", "photstat.info"});
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(read_file(fs::path("killed") / ("kivor_save_r" + std::to_string(r) + ".info")), "-\n");
}

namespace {

// The pid of rank r among the processes below `root`, from their environment (Open MPI's rank variable).
pid_t rank_pid(pid_t root, int r) {
    const std::string want = "OMPI_COMM_WORLD_RANK=" + std::to_string(r);
    for (pid_t p : descendants(root)) {
        const std::string env = read_file(fs::path("/proc") / std::to_string(p) / "environ");
        std::size_t at = 0;
        while (at < env.size()) {
            const std::size_t end = env.find('\0', at);
            if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, want) == 0) return p;
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return -1;
}

// Start a job of np ranks in dir (exec'd by a shell, output to dir/run.log); its pid.
pid_t start_job(const fs::path& dir, int np) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const std::string cmd = "exec " + mpirun_command(np) + " > run.log 2> run.err < /dev/null";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

bool wait_for_line(const fs::path& log, const std::string& line, int seconds = 60) {
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
        std::istringstream in(read_file(log));
        std::string l;
        while (std::getline(in, l))
            if (l == line) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int wait_status(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

const std::string kLongParams = "nphot = 1000000\niseed = -17933201\nimethod = 2\nistarsurf = 1\nnphotdiff = 30\n";

}  // namespace

TEST(ParallelRun, InterruptedJobWritesEveryRanksBackupAndResumesExactly) {
    ScratchDir dir;
    make_model("whole", kLongParams);
    ASSERT_EQ(run_ranks("whole", 4).status, 0);
    struct Case {
        const char* what;
        int rank;  // the rank that gets the signal, -1: mpirun
    };
    for (const Case& c : {Case{"SIGUSR1 to mpirun", -1}, Case{"SIGUSR1 to rank 2 only", 2}}) {
        SCOPED_TRACE(c.what);
        const fs::path d = c.rank < 0 ? "stopped_job" : "stopped_rank";
        make_model(d, kLongParams);
        const pid_t job = start_job(d, 4);
        ASSERT_TRUE(wait_for_line(d / "run.log", " Photon nr 50000")) << read_file(d / "run.log");
        const pid_t target = c.rank < 0 ? job : rank_pid(job, c.rank);
        ASSERT_GT(target, 0);
        kill(target, SIGUSR1);
        const int status = wait_status(job);
        EXPECT_EQ(status, 138) << read_file(d / "run.log");
        for (int r = 0; r < 4; ++r)
            EXPECT_GT(marker_photon(d / ("kivor_save_r" + std::to_string(r) + ".info")), 0) << "rank " << r;
        EXPECT_NE(read_file(d / "run.log").find(" Interrupted by SIGUSR1: safety backup before photon package "),
                  std::string::npos)
            << read_file(d / "run.log");
        EXPECT_FALSE(fs::exists(d / "dusttemp_final.dat"));

        write_file(d / "kivor.inp", kLongParams + "irestart = 3\n");
        const RunResult resumed = run_ranks(d, 4);
        ASSERT_EQ(resumed.status, 0) << resumed.output;
        EXPECT_NE(resumed.output.find(" Completing the interrupted run of 1000000 photon packages"), std::string::npos);
        expect_same_files("whole", d,
                          {"dusttemp_final.dat", "dusttemp_mc.dat", "spectrum_all.dat", "scatsource.dat",
                           "photstat.info", "diffusion.info"});
    }
}

TEST(ParallelRun, ASecondJobInTheSameDirectoryIsRefused) {
    ScratchDir dir;
    make_model("shared", kLongParams);
    const pid_t first = start_job("shared", 4);
    ASSERT_TRUE(wait_for_line("shared/run.log", " Photon nr 20000"));
    const RunResult second = run_ranks("shared", 2);
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.output.find(" ERROR: another kivor is running in this directory"), std::string::npos)
        << second.output;
    EXPECT_EQ(wait_status(first), 0) << read_file("shared/run.log");
    EXPECT_TRUE(fs::exists("shared/dusttemp_final.dat"));
    EXPECT_FALSE(fs::exists("shared/kivor.lock"));
}

namespace {

// The shell of radial optical depth 2000 (tests/fixtures/mc_deep), whose packages live for about a million
// flights each, with 12 packages (4 per rank of 3) and a backup of the cadence before every package.
const std::string kDeepParams = "nphot = 12\niseed = -17933201\nimethod = 2\nistarsurf = 1\ncntdump = 1\n";

void make_fixture_model(const fs::path& dir, const char* fixture, const std::string& kivor_inp) {
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(fs::path(KIVOR_FIXTURE_DIR) / fixture))
        fs::copy_file(e.path(), dir / e.path().filename());
    write_file(dir / "kivor.inp", kivor_inp);
}

void make_deep_model(const fs::path& dir) { make_fixture_model(dir, "mc_deep", kDeepParams); }

fs::path rank_marker(const fs::path& dir, int r) { return dir / ("kivor_save_r" + std::to_string(r) + ".info"); }

// Wait until every one of the first nranks ranks has written its backup before package `iphot`.
bool wait_for_backups(const fs::path& dir, int nranks, int iphot) {
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        bool all = true;
        for (int r = 0; r < nranks; ++r) all = all && marker_photon(rank_marker(dir, r)) >= iphot;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

const std::vector<std::string> kDeepResults = {"dusttemp_final.dat", "spectrum_all.dat", "scatsource.dat",
                                               "photstat.info"};

}  // namespace

// Every rank is inside a package of a million flights when the signal comes: each answers in the
// package's life with a backup holding it, rank 0 says what each rank has written (and only that), and
// the resumed job gives the very results of the uninterrupted one. SIGINT and SIGTERM reach the ranks
// from mpirun as SIGTERM (mpirun then ends with status 1), SIGUSR1 as itself.
TEST(ParallelRun, RanksInsideLongPackagesAnswerAnInterruptWithTheirBackups) {
    ScratchDir dir;
    make_deep_model("whole");
    ASSERT_EQ(run_ranks("whole", 3).status, 0);
    struct Case {
        int signo;
        int status;
        const char* name;  // of the signal the ranks get
    };
    for (const Case& c : {Case{SIGTERM, 1, "SIGTERM"}, Case{SIGINT, 1, "SIGTERM"}, Case{SIGUSR1, 138, "SIGUSR1"}}) {
        SCOPED_TRACE(c.signo);
        const fs::path d = std::string("stopped_") + std::to_string(c.signo);
        make_deep_model(d);
        const pid_t job = start_job(d, 3);
        ASSERT_TRUE(wait_for_backups(d, 3, 2)) << read_file(d / "run.log");
        kill(job, c.signo);
        EXPECT_EQ(wait_status(job), c.status) << read_file(d / "run.log");
        const std::string log = read_file(d / "run.log");
        // What each rank wrote: a backup during one of its packages (or, for a rank that had no package
        // left to take, after its last one).
        std::vector<std::string> wrote;
        const std::string own = std::string(" Interrupted by ") + c.name + ": safety backup ";
        for (const std::string& prefix : {own, std::string("    process 1: safety backup "),
                                          std::string("    process 2: safety backup ")}) {
            const std::size_t at = log.find(prefix);
            ASSERT_NE(at, std::string::npos) << prefix << "\n" << log;
            wrote.push_back(log.substr(at + prefix.size(), log.find(" written", at) - at - prefix.size()));
        }
        int during = 0;
        for (const std::string& w : wrote) {
            EXPECT_TRUE(w.rfind("during photon package ", 0) == 0 || w.rfind("before photon package ", 0) == 0) << w;
            during += w.rfind("during", 0) == 0 ? 1 : 0;
        }
        EXPECT_GE(during, 1) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(d / "dusttemp_final.dat"));

        write_file(d / "kivor.inp", kDeepParams + "irestart = 3\n");
        const RunResult resumed = run_ranks(d, 3);
        ASSERT_EQ(resumed.status, 0) << resumed.output;
        expect_same_files("whole", d, kDeepResults);
    }
}

// A rank stopped with SIGSTOP inside its packages (rank 2, or rank 0, which prints for the job: the others'
// held-back lines then show the ERROR): a rank done with its packages hears nothing from it for the rank
// timeout (KIVOR_RANK_TIMEOUT, here 3 s) and names it in an ERROR; every other rank then writes a backup
// of its packages so far, and the job ends with a non-zero status. With the stopped rank's backup of the
// cadence, a resume gives the very results of the uninterrupted job.
TEST(ParallelRun, AStoppedRankIsNamedAndTheJobEndsWithBackups) {
    ScratchDir dir;
    make_deep_model("whole");
    ASSERT_EQ(run_ranks("whole", 3).status, 0);
    for (const int stopped : {2, 0}) {
        SCOPED_TRACE("rank " + std::to_string(stopped) + " stopped");
        const fs::path d = "hung_" + std::to_string(stopped);
        make_deep_model(d);
        setenv("KIVOR_RANK_TIMEOUT", "3", 1);
        const pid_t job = start_job(d, 3);
        unsetenv("KIVOR_RANK_TIMEOUT");
        ASSERT_TRUE(wait_for_backups(d, 3, 2)) << read_file(d / "run.log");
        const pid_t rank = rank_pid(job, stopped);
        ASSERT_GT(rank, 0);
        kill(rank, SIGSTOP);
        // The job's end takes the stopped rank with it (mpirun ends only when all its ranks have).
        EXPECT_NE(wait_status(job), 0);
        const std::string log = read_file(d / "run.log");
        EXPECT_NE(log.find(" ERROR: process " + std::to_string(stopped) +
                           " of the parallel run has given no sign of life for 3 s"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" STOP 91601"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(d / "dusttemp_final.dat"));
        // Every rank that was not stopped has written a backup of its packages so far before the job ended
        // (after its last package, or during one), and said so.
        for (int r = 0; r < 3; ++r) {
            if (r == stopped) continue;
            const std::string tag = r == 0 ? " " : " (rank " + std::to_string(r) + ") ";
            EXPECT_NE(log.find(tag + "       (the parallel run stops for a lost process: safety backup of this "
                                     "process "),
                      std::string::npos)
                << "rank " << r << "\n" << log;
            EXPECT_GE(marker_photon(rank_marker(d, r)), 2) << "rank " << r;
        }

        write_file(d / "kivor.inp", kDeepParams + "irestart = 3\n");
        const RunResult resumed = run_ranks(d, 3);
        ASSERT_EQ(resumed.status, 0) << resumed.output;
        expect_same_files("whole", d, kDeepResults);
    }
}

// On the thick disk, a diffusion fix-up that fails twice (errtol = 0) stops the job with the Monte Carlo
// results written and every rank's backup after its last package of the repeated run (written before the
// ranks' tallies were combined): a resume launches no package and gives its first fix-up exactly the input
// of the stopped job's second one (the same errors after the first iteration, bit for bit).
TEST(ParallelRun, AFatalDiffusionProblemKeepsEveryRanksPackagesForAResume) {
    ScratchDir dir;
    const std::string params = "nphot = 10000\niseed = -17933201\nimethod = 2\nistarsurf = 1\nnphotdiff = 30\n"
                               "errtol = 0\n";
    make_fixture_model("fixup", "thick_disk", params);
    const RunResult stopped = run_ranks("fixup", 3);
    ASSERT_NE(stopped.status, 0) << stopped.output;
    EXPECT_NE(stopped.output.find(" ERROR in KIVOR: The diffusion algorithm has had"), std::string::npos)
        << stopped.output;
    for (const char* f : {"spectrum_all.dat", "scatsource.dat", "dusttemp_mc.dat", "photstat.info"})
        EXPECT_TRUE(fs::exists(fs::path("fixup") / f)) << f;
    // The markers name the package after each rank's last one: the ranks' packages add up to all 10000.
    int followed = 0;
    for (int r = 0; r < 3; ++r) {
        const int after_last = marker_photon(fs::path("fixup") / ("kivor_save_r" + std::to_string(r) + ".info"));
        EXPECT_GE(after_last, 1) << "rank " << r;
        followed += after_last - 1;
    }
    EXPECT_EQ(followed, 10000);
    auto errors_of = [](const std::string& out) {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(" The error   = ", 0) == 0) v.push_back(l);
        return v;
    };
    const auto errors = errors_of(stopped.output);
    ASSERT_EQ(errors.size(), 40u) << stopped.output;

    write_file("fixup/kivor.inp", params + "irestart = 3\n");
    const RunResult resumed = run_ranks("fixup", 3);
    EXPECT_NE(resumed.output.find(" Completing the interrupted run of 10000 photon packages"), std::string::npos)
        << resumed.output;
    const std::size_t first_fixup = resumed.output.find(" Diffusion iteration 1\n");
    ASSERT_NE(first_fixup, std::string::npos) << resumed.output;
    EXPECT_EQ(resumed.output.substr(0, first_fixup).find(" Photon nr "), std::string::npos) << resumed.output;
    const auto again = errors_of(resumed.output);
    ASSERT_GE(again.size(), 20u) << resumed.output;
    // (The first error of a call compares with the previous call's solution, which only the stopped job had.)
    EXPECT_EQ(std::vector<std::string>(again.begin() + 1, again.begin() + 20),
              std::vector<std::string>(errors.begin() + 21, errors.end()));
}
