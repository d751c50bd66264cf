// Interrupting and resuming runs with the real kivor binary, on the optically thick disk with the
// diffusion fix-up (tests/fixtures/thick_disk, nphotdiff = 30):
//   - a run stopped by SIGINT, SIGTERM or SIGUSR1 writes a backup and says how to resume, and a run
//     killed with SIGKILL resumes from its last backup; each resumed run writes every result file
//     byte for byte as the uninterrupted run, photstat.info, diffusion.info and dusttemp_mc.dat
//     included, also after a change of nphot in kivor.inp;
//   - a signal finds a package of a very thick shell (tests/fixtures/mc_deep) in its life: the backup
//     holds the package, and the resumed run continues it to the uninterrupted run's results;
//   - a resume on a model input that changed since the backup is refused, naming the file or keyword;
//   - one kivor per directory; cntdump below 1 is refused at start-up;
//   - the progress on standard error, plain or as a status line of a terminal, leaves standard output
//     exactly as it is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/robust_util.h"

namespace kivor::test {
namespace {

namespace fs = std::filesystem;

// kivor.inp of the runs below: nphot packages, the diffusion fix-up, and further keyword lines.
std::string params(int nphot, const std::string& extra = "cntdump = 10000\n") {
    return "nphot = " + std::to_string(nphot) + "\niseed = -17933201\nimethod = 2\nistarsurf = 1\nnphotdiff = 30\n" +
           extra;
}

void thick_disk(const fs::path& dir, const std::string& kivor_inp = params(40000)) {
    copy_fixture("thick_disk", dir);
    write_file(dir / "kivor.inp", kivor_inp);
}

void add_keywords(const fs::path& dir, const std::string& lines) {
    write_file(dir / "kivor.inp", read_file(dir / "kivor.inp") + lines);
}

// Every file of dir but the inputs it was given, the safety backups and the lock.
std::map<std::string, std::string> results_of(const fs::path& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("kivor_save", 0) == 0 || name == "kivor.inp" || name == "kivor.lock") continue;
        if (name == "kivor_results.info") continue;  // names its run; checked by expect_same_results
        if (fs::exists(fs::path(KIVOR_FIXTURE_DIR) / "thick_disk" / name)) continue;
        m[name] = read_file(e.path());
    }
    return m;
}

void expect_same_results(const fs::path& got, const fs::path& want,
                         const std::vector<std::string>& required = {"dusttemp_final.dat", "dusttemp_mc.dat",
                                                                     "spectrum_all.dat", "scatsource.dat",
                                                                     "photstat.info", "diffusion.info"}) {
    const auto g = results_of(got), w = results_of(want);
    for (const std::string& f : required) EXPECT_TRUE(w.count(f)) << f << " not written by the uninterrupted run";
    for (const auto& [name, text] : w) {
        ASSERT_TRUE(g.count(name)) << name << " not written by the resumed run";
        EXPECT_TRUE(g.at(name) == text) << name << " differs from the uninterrupted run's";
    }
    EXPECT_EQ(g.size(), w.size());
    EXPECT_EQ(results_info_problem(got), "");
}

bool has_line(const std::string& out, const std::string& line) {
    for (const std::string& l : lines_of(out))
        if (l == line) return true;
    return false;
}

// The package that the marker names (0 while there is no backup).
int marker_photon(const fs::path& dir) {
    const auto l = lines_of(fs::exists(dir / "kivor_save.info") ? read_file(dir / "kivor_save.info") : "");
    if (l.size() < 2 || (l[0] != "e" && l[0] != "o")) return 0;
    return std::stoi(l[1]);
}

// Start kivor in dir, wait until `ready` holds (polled), send `signo`, and wait for the end. The run's
// standard output and error, and its exit status.
RunResult run_and_signal(const fs::path& dir, int signo, const std::function<bool()>& ready) {
    const std::string log = dir.string() + ".log";
    const Child c = start_kivor(dir, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(c.pid, signo);
    RunResult r;
    r.status = wait_kivor(c);
    r.output = read_file(log);
    r.errors = read_file(error_log_of(log));
    fs::remove(log);
    fs::remove(error_log_of(log));
    return r;
}

std::function<bool()> printed(const fs::path& dir, const std::string& line) {
    return [dir, line] { return has_line(read_file(dir.string() + ".log"), line); };
}

// The resume instruction of a run stopped by a signal, as its last line of standard output; `when` is
// "before" (between two packages) or "during" (inside the life of package iphot).
std::string interrupted_line(const char* signame, const char* when, int iphot, const std::string& file) {
    return std::string(" Interrupted by ") + signame + ": safety backup " + when + " photon package " +
           std::to_string(iphot) + " written to " + file +
           "; to resume, set irestart = 3 in kivor.inp and run kivor again";
}

// The uninterrupted run in dir, whose results the resumed runs must give.
void run_uninterrupted(const fs::path& dir) {
    thick_disk(dir);
    const RunResult r = run_kivor(dir);
    ASSERT_EQ(r.status, 0) << r.output;
}

TEST(Resume, RunsStoppedBySignalsResumeToTheUninterruptedResults) {
    ScratchDir ref;
    run_uninterrupted(ref.path());
    RunResult r;

    struct Stop {
        int signo;
        const char* name;
        int status;
        const char* after;  // the progress line after which the signal is sent
    };
    struct Case {
        const char* what;
        std::vector<Stop> stops;  // one after another, each followed by a resume
    };
    const Case cases[] = {
        {"SIGINT", {{SIGINT, "SIGINT", 130, " Photon nr 12000"}}},
        {"SIGTERM", {{SIGTERM, "SIGTERM", 143, " Photon nr 25000"}}},
        {"SIGUSR1", {{SIGUSR1, "SIGUSR1", 138, " Photon nr 5000"}}},
        {"SIGTERM, then SIGINT in the resumed run",
         {{SIGTERM, "SIGTERM", 143, " Photon nr 10000"}, {SIGINT, "SIGINT", 130, " Photon nr 30000"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        thick_disk(dir.path());
        for (std::size_t k = 0; k < c.stops.size(); ++k) {
            const Stop& s = c.stops[k];
            r = run_and_signal(dir.path(), s.signo, printed(dir.path(), s.after));
            ASSERT_EQ(r.status, s.status) << r.output;
            const int iphot = marker_photon(dir.path());
            ASSERT_GT(iphot, 0);
            const std::string which = lines_of(read_file(dir.path() / "kivor_save.info"))[0];
            // The thick disk's packages live for hundreds of flights: the signal may stop one in its life.
            const std::string file = "kivor_save_" + which + ".dat";
            std::string line = interrupted_line(s.name, "before", iphot, file);
            if (lines_of(r.output).back() != line) line = interrupted_line(s.name, "during", iphot, file);
            EXPECT_EQ(lines_of(r.output).back(), line) << r.output;
            EXPECT_EQ(lines_of(r.errors).back(), "kivor: " + line.substr(1)) << r.errors;
            EXPECT_FALSE(fs::exists(dir.path() / "dusttemp_final.dat"));
            EXPECT_FALSE(fs::exists(dir.path() / "kivor.lock")) << "the lock goes with the run";
            if (k == 0) add_keywords(dir.path(), "irestart = 3\n");
        }
        r = run_kivor(dir.path());
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has_line(r.output, " Completing the interrupted run of 40000 photon packages")) << r.output;
        expect_same_results(dir.path(), ref.path());
        EXPECT_EQ(read_file(dir.path() / "kivor_save.info"), "-\n");
    }
}

// A shell of radial optical depth 2000 (tests/fixtures/mc_deep), where every package of the exact walk lives
// for about a million flights: a signal is answered inside the package's life, with a backup that holds the
// package as it stands (position, direction, frequency, cell, the generator and the cells it has visited),
// and the resumed run continues that package first; every result, photstat.info's visit counts included,
// is byte for byte the uninterrupted run's, also after a second stop inside the continued package's
// successor. The signal is sent once the backup of the cadence (cntdump = 1) before package `after` is on
// disk, i.e. early in that package's life.
TEST(Resume, PackagesStoppedInTheirLifeResumeToTheUninterruptedResults) {
    const std::string inp = "nphot = 4\niseed = -17933201\nimethod = 2\nistarsurf = 1\ncntdump = 1\n";
    ScratchDir ref;
    copy_fixture("mc_deep", ref.path());
    write_file(ref.path() / "kivor.inp", inp);
    RunResult r = run_kivor(ref.path());
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> required = {"dusttemp_final.dat", "spectrum_all.dat", "scatsource.dat",
                                               "photstat.info"};

    struct Stop {
        int signo;
        const char* name;
        int after;  // the package whose backup of the cadence is awaited
    };
    struct Case {
        const char* what;
        std::vector<Stop> stops;
    };
    const Case cases[] = {
        {"SIGINT", {{SIGINT, "SIGINT", 2}}},
        {"SIGTERM", {{SIGTERM, "SIGTERM", 3}}},
        {"SIGUSR1, then SIGTERM in the package after the continued one",
         {{SIGUSR1, "SIGUSR1", 2}, {SIGTERM, "SIGTERM", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path d = dir.path();
        copy_fixture("mc_deep", d);
        write_file(d / "kivor.inp", inp);
        for (std::size_t k = 0; k < c.stops.size(); ++k) {
            const Stop& s = c.stops[k];
            r = run_and_signal(d, s.signo, [d, s] { return marker_photon(d) >= s.after; });
            ASSERT_EQ(r.status, 128 + s.signo) << r.output;
            const std::string which = lines_of(read_file(d / "kivor_save.info"))[0];
            const std::string line = interrupted_line(s.name, "during", s.after, "kivor_save_" + which + ".dat");
            EXPECT_EQ(lines_of(r.output).back(), line) << r.output;
            EXPECT_EQ(marker_photon(d), s.after);
            EXPECT_FALSE(fs::exists(d / "dusttemp_final.dat"));
            if (k == 0) add_keywords(d, "irestart = 3\n");
        }
        r = run_kivor(d);
        ASSERT_EQ(r.status, 0) << r.output;
        expect_same_results(d, ref.path(), required);
    }
}

// kill -9 after a few backups, as a batch system's hard limit does: the resumed run restores the cell
// visit counts with the rest, so the diffusion fix-up takes the cells of the uninterrupted run (they
// started again from zero in the older backup format, and the fix-up then took more than twice as many
// cells); a lowered nphot in kivor.inp does not change the package energy of the resumed run.
TEST(Resume, KilledRunsResumeToTheUninterruptedResults) {
    ScratchDir ref;
    run_uninterrupted(ref.path());
    RunResult r;

    struct Case {
        const char* what;
        int nphot_of_the_resume;  // in kivor.inp
        std::string note;         // a line the resumed run must print, or ""
    };
    const Case cases[] = {
        {"resumed as it was", 40000, ""},
        {"nphot lowered before the resume", 20000,
         " NOTE: kivor.inp has nphot = 20000; a resumed run completes the nphot of its backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        thick_disk(dir.path());
        const fs::path d = dir.path();
        r = run_and_signal(d, SIGKILL, [d] { return marker_photon(d) >= 20000; });
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.output;
        EXPECT_TRUE(fs::exists(d / "kivor.lock")) << "a killed run leaves its lock file, which blocks nothing";
        write_file(d / "kivor.inp", params(c.nphot_of_the_resume, "cntdump = 10000\nirestart = 3\n"));
        r = run_kivor(d);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has_line(r.output, " Completing the interrupted run of 40000 photon packages")) << r.output;
        if (!c.note.empty()) {
            EXPECT_TRUE(has_line(r.output, c.note)) << r.output;
        }
        expect_same_results(d, ref.path());
    }
}

// A run of the vertical-structure iteration stopped in a later iteration resumes that iteration: the
// resumed run continues the loop there (not from the first iteration), with the surface densities of the
// original density, and gives every result of the uninterrupted run, the density files and the final
// report included; the original density in dustdens_orig.inp is never replaced by an iterated one.
TEST(Resume, AResumeInALaterVerticalStructureIterationReproducesTheUninterruptedRun) {
    const std::string inp = params(20000, "nvstr = 2\ncntdump = 4000\n");
    ScratchDir ref;
    thick_disk(ref.path(), inp);
    const RunResult alone = run_kivor(ref.path());
    ASSERT_EQ(alone.status, 0) << alone.output;
    const std::string original = read_file(fs::path(KIVOR_FIXTURE_DIR) / "thick_disk" / "dustdens.inp");
    ASSERT_FALSE(read_file(ref.path() / "dustdens.inp") == original) << "the density was iterated";
    auto final_lines = [](const std::string& out) {
        std::vector<std::string> l;
        for (const std::string& x : lines_of(out))
            if (x.rfind(" Final error in vertical structure", 0) == 0 || x.rfind(" Dust mass", 0) == 0) l.push_back(x);
        return l;
    };

    struct Case {
        const char* what;
        int iteration;  // the iteration in which the run is stopped
        int signo;
    };
    const Case cases[] = {
        {"SIGTERM in iteration 1", 1, SIGTERM},
        {"SIGTERM in the last iteration", 2, SIGTERM},
        {"SIGKILL in the last iteration", 2, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        thick_disk(dir.path(), inp);
        const fs::path d = dir.path();
        const std::string header = " =====> Vertical structure iteration " + std::to_string(c.iteration);
        const RunResult stopped = run_and_signal(d, c.signo, [d, header] {
            const std::string log = read_file(d.string() + ".log");
            const std::size_t at = log.find(header);
            return at != std::string::npos && log.find(" Photon nr 9000", at) != std::string::npos &&
                   marker_photon(d) >= 8000;
        });
        ASSERT_NE(stopped.status, 0) << stopped.output;
        ASSERT_TRUE(stopped.output.find(header) != std::string::npos) << stopped.output;
        ASSERT_FALSE(has_line(stopped.output, " DONE...")) << "stopped before its end";
        EXPECT_EQ(lines_of(read_file(d / "kivor_save.info")).back(), std::to_string(c.iteration) + " 0");
        add_keywords(d, "irestart = 3\n");
        const RunResult resumed = run_kivor(d);
        ASSERT_EQ(resumed.status, 0) << resumed.output;
        EXPECT_TRUE(has_line(resumed.output, " ...Resuming vertical-structure iteration " +
                                                 std::to_string(c.iteration) +
                                                 ": dustdens_orig.inp holds the original density"))
            << resumed.output;
        EXPECT_FALSE(has_line(resumed.output, " ...Copying dustdens.inp to dustdens_orig.inp"));
        EXPECT_EQ(resumed.output.find(" =====> Vertical structure iteration " + std::to_string(c.iteration - 1) + "\n"),
                  std::string::npos)
            << "the iterations before are not run again";
        expect_same_results(d, ref.path());
        EXPECT_TRUE(read_file(d / "dustdens.inp") == read_file(ref.path() / "dustdens.inp"));
        EXPECT_TRUE(read_file(d / "dustdens_orig.inp") == original);
        EXPECT_EQ(final_lines(resumed.output), final_lines(alone.output));
    }
}

// The original density is never overwritten by an iterated one: a fresh run of the iteration in a
// directory whose dustdens_orig.inp differs from dustdens.inp (the state an earlier run of the iteration
// leaves) is refused, and runs once the user has chosen which density is the original.
TEST(Resume, AnIteratedDensityIsNeverCopiedOverTheOriginal) {
    ScratchDir dir;
    const fs::path d = dir.path();
    thick_disk(d, params(4000, "nvstr = 1\n"));
    const std::string original = read_file(d / "dustdens.inp");
    RunResult r = run_kivor(d);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string iterated = read_file(d / "dustdens.inp");
    ASSERT_FALSE(iterated == original);
    ASSERT_TRUE(read_file(d / "dustdens_orig.inp") == original);

    r = run_kivor(d);  // again, as it is
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has_line(r.output, " ERROR: dustdens_orig.inp differs from dustdens.inp: dustdens.inp may be the "
                                   "density of a"))
        << r.output;
    EXPECT_EQ(lines_of(r.output).back(), " STOP 13");
    EXPECT_TRUE(read_file(d / "dustdens_orig.inp") == original);
    EXPECT_TRUE(read_file(d / "dustdens.inp") == iterated);

    // The user starts again from the original: the run goes on.
    fs::copy_file(d / "dustdens_orig.inp", d / "dustdens.inp", fs::copy_options::overwrite_existing);
    r = run_kivor(d);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_file(d / "dustdens_orig.inp") == original);
}

// When the vertical structure converges, the run ends after it has rewritten dustdens.inp: the record of
// the results names the density the temperatures were computed with as an input, and the density now in
// dustdens.inp as a result.
TEST(Resume, TheRecordOfAConvergedIterationNamesBothDensities) {
    ScratchDir dir;
    const fs::path d = dir.path();
    thick_disk(d, params(4000, "nvstr = 3\nerrtol = 1e30\n"));
    const std::string original = read_file(d / "dustdens.inp");
    const RunResult r = run_kivor(d);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(has_line(r.output, " Convergence in vertical structure ")) << r.output;
    const std::string iterated = read_file(d / "dustdens.inp");
    ASSERT_FALSE(iterated == original);
    EXPECT_EQ(results_info_problem(d), "");
    std::string input_length, result_length, input_digest, result_digest;
    for (const std::string& l : lines_of(read_file(d / "kivor_results.info"))) {
        std::istringstream in(l);
        std::string kind, length, digest, name;
        in >> kind >> length >> digest >> name;
        if (name != "dustdens.inp") continue;
        (kind == "input" ? input_length : result_length) = length;
        (kind == "input" ? input_digest : result_digest) = digest;
    }
    EXPECT_NE(input_digest, result_digest);
    EXPECT_EQ(input_length, std::to_string(original.size()));
    EXPECT_EQ(result_length, std::to_string(iterated.size()));
}

// Each change of the model input after the backup makes the resume refuse, naming what changed, and
// leaves the backup to a resume on the restored input.
TEST(Resume, AResumeOnAChangedModelInputIsRefusedNamingTheChange) {
    ScratchDir ref;
    thick_disk(ref.path(), params(20000, "cntdump = 5000\n"));
    RunResult r = run_kivor(ref.path());
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string expected_temperatures = read_file(ref.path() / "dusttemp_final.dat");
    std::string jext = read_file(ref.path() / "frequency.inp");  // an external field of zero intensity
    {
        const auto l = lines_of(jext);
        jext = l[0] + "\n";
        for (std::size_t i = 1; i < l.size(); ++i) jext += l[i] + " 0.0\n";
    }

    struct Case {
        const char* what;
        std::string file;  // changed to `content` (empty: the kivor.inp line `keyword` is added)
        std::string content;
        std::string keyword;
        std::string message;  // the line naming the change
        std::string kivor_inp = "";  // not empty: kivor.inp replaced by this text
    };
    const std::string dens = read_file(ref.path() / "dustdens.inp");
    const std::string opac = read_file(ref.path() / "dustopac_1.inp");
    const std::string star = read_file(ref.path() / "starinfo.inp");
    const Case cases[] = {
        {"a density", "dustdens.inp", dens.substr(0, dens.rfind('\n', dens.size() - 2) + 1) + "1e-30\n", "",
         "        dustdens.inp has changed since the backup was written"},
        {"an opacity", "dustopac_1.inp", opac + "a comment line\n", "",
         "        dustopac_1.inp has changed since the backup was written"},
        {"the star", "starinfo.inp", star + "\n", "", "        starinfo.inp has changed since the backup was written"},
        {"a new external field", "external_meanint.inp", jext, "",
         "        external_meanint.inp is read now, but was not read by the interrupted run"},
        {"the temperature grid", "", "", "ntemp = 2000\n",
         "        kivor.inp: ntemp = 2000 now, 3000 in the interrupted run"},
        {"the modified random walk", "", "", "imrw = 1\n",
         "        kivor.inp: imrw = 1 now, 0 in the interrupted run (the packages would walk differently)"},
        // As a tool that rewrote kivor.inp as the one line it was asked to set once did: the diffusion
        // fix-up would silently be left out.
        {"kivor.inp rewritten as the single line irestart = 3", "", "", "",
         "        kivor.inp: nphotdiff = 0 now, 30 in the interrupted run (the diffusion fix-up would treat other "
         "cells)",
         "irestart = 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        for (const auto& e : fs::directory_iterator(ref.path())) fs::copy(e.path(), dir.path() / e.path().filename());
        write_file(dir.path() / "kivor_save.info", "o\n");  // the backup before package 10000
        if (c.kivor_inp.empty())
            add_keywords(dir.path(), "irestart = 3\n" + c.keyword);
        else
            write_file(dir.path() / "kivor.inp", c.kivor_inp);
        std::string old;
        if (!c.file.empty()) {
            if (fs::exists(dir.path() / c.file)) old = read_file(dir.path() / c.file);
            write_file(dir.path() / c.file, c.content);
        }
        const std::string backup = read_file(dir.path() / "kivor_save_o.dat");
        r = run_kivor(dir.path());
        EXPECT_EQ(r.status, 1) << r.output;
        const auto lines = lines_of(r.output);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.back(), " STOP 13");
        EXPECT_TRUE(
            has_line(r.output, " ERROR: the safety backup kivor_save_o.dat was written for another model input:"))
            << r.output;
        EXPECT_TRUE(has_line(r.output, c.message)) << r.output;
        EXPECT_TRUE(read_file(dir.path() / "kivor_save_o.dat") == backup);

        // Restored, the input resumes the run.
        if (!c.file.empty()) {
            if (old.empty())
                fs::remove(dir.path() / c.file);
            else
                write_file(dir.path() / c.file, old);
        } else {
            write_file(dir.path() / "kivor.inp", params(20000, "cntdump = 5000\nirestart = 3\n"));
        }
        r = run_kivor(dir.path());
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(read_file(dir.path() / "dusttemp_final.dat") == expected_temperatures);
    }
}

TEST(Resume, ASecondRunInTheSameDirectoryIsRefused) {
    ScratchDir ref;
    run_uninterrupted(ref.path());

    ScratchDir dir;
    thick_disk(dir.path());
    const std::string log = dir.path().string() + ".log";
    const Child first = start_kivor(dir.path(), log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!has_line(read_file(log), " Photon nr 5000") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const RunResult second = run_kivor(dir.path());
    const int first_status = wait_kivor(first);
    fs::remove(log);
    fs::remove(error_log_of(log));
    EXPECT_EQ(second.status, 1) << second.output;
    EXPECT_TRUE(has_line(second.output, " ERROR: another kivor is running in this directory (process " +
                                            std::to_string(first.pid) + "): it holds the lock"))
        << second.output;
    EXPECT_EQ(lines_of(second.output).back(), " STOP 13");
    EXPECT_EQ(second.output.find("Dust mass"), std::string::npos) << "refused before anything was read";
    // The first run was not disturbed: its results are those of a run alone.
    ASSERT_EQ(first_status, 0);
    expect_same_results(dir.path(), ref.path());
    EXPECT_FALSE(fs::exists(dir.path() / "kivor.lock"));

    // A lock file left behind by a killed run (no process holds its lock) does not stop a run.
    write_file(dir.path() / "kivor.lock", "99999\n");
    write_file(dir.path() / "kivor.inp", params(2000));
    const RunResult third = run_kivor(dir.path());
    EXPECT_EQ(third.status, 0) << third.output;
    EXPECT_FALSE(fs::exists(dir.path() / "kivor.lock"));
}

// The lock cannot be bypassed by what lies at the path kivor.lock. Before a run, a link or a directory
// there is refused (and a link is never written through); during a run, removing kivor.lock or putting
// something else in its place leaves the directory locked, and a second run is refused.
TEST(Resume, TheLockCannotBeBypassedByWhatLiesAtItsPath) {
    enum class When { before, during };
    using Paths = std::function<void(const fs::path& dir, const fs::path& outside)>;
    struct Case {
        const char* what;
        When when;
        Paths put;
        std::string refusal;  // the beginning of a line of the second run's refusal
        Paths left;           // checks of what is left at the path and outside afterwards
    };
    const std::string foreign = " ERROR: kivor.lock in this directory is ";
    const std::string running = " ERROR: another kivor is running in this directory: it holds the lock";
    const Case cases[] = {
        {"a link to a missing file", When::before,
         [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "victim", d / "kivor.lock"); },
         foreign + "a symbolic link (to ",
         [](const fs::path& d, const fs::path& o) {
             EXPECT_FALSE(fs::exists(o / "victim")) << "created through the link";
             EXPECT_TRUE(fs::is_symlink(d / "kivor.lock"));
         }},
        {"a link to a file", When::before,
         [](const fs::path& d, const fs::path& o) {
             write_file(o / "victim", "keep me\n");
             fs::create_symlink(o / "victim", d / "kivor.lock");
         },
         foreign + "a symbolic link (to ",
         [](const fs::path&, const fs::path& o) { EXPECT_EQ(read_file(o / "victim"), "keep me\n"); }},
        {"a directory", When::before,
         [](const fs::path& d, const fs::path&) { fs::create_directory(d / "kivor.lock"); },
         foreign + "a directory, not the lock file of a run",
         [](const fs::path& d, const fs::path&) { EXPECT_TRUE(fs::is_directory(d / "kivor.lock")); }},
        {"deleted during the run", When::during,
         [](const fs::path& d, const fs::path&) { ASSERT_TRUE(fs::remove(d / "kivor.lock")); }, running,
         [](const fs::path& d, const fs::path&) { EXPECT_FALSE(fs::exists(d / "kivor.lock")); }},
        {"replaced during the run", When::during,
         [](const fs::path& d, const fs::path&) {
             write_file(d / "other.lock", "not a process\n");
             fs::rename(d / "other.lock", d / "kivor.lock");
         },
         running,
         [](const fs::path& d, const fs::path&) {
             EXPECT_EQ(read_file(d / "kivor.lock"), "not a process\n") << "another's file is not removed";
         }},
        {"replaced by a link during the run", When::during,
         [](const fs::path& d, const fs::path& o) {
             ASSERT_TRUE(fs::remove(d / "kivor.lock"));
             fs::create_symlink(o / "victim", d / "kivor.lock");
         },
         running, [](const fs::path&, const fs::path& o) { EXPECT_FALSE(fs::exists(o / "victim")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir, outside;
        thick_disk(dir.path());
        RunResult second;
        if (c.when == When::before) {
            c.put(dir.path(), outside.path());
            second = run_kivor(dir.path());
            EXPECT_FALSE(fs::exists(dir.path() / "kivor_save.info"));
        } else {
            const std::string log = dir.path().string() + ".log";
            const Child first = start_kivor(dir.path(), log);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!has_line(read_file(log), " Photon nr 5000") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            c.put(dir.path(), outside.path());
            second = run_kivor(dir.path());
            const int first_status = wait_kivor(first);
            const std::string first_output = read_file(log);
            fs::remove(log);
            fs::remove(error_log_of(log));
            EXPECT_EQ(first_status, 0) << first_output;
            EXPECT_TRUE(has_line(first_output, " DONE...")) << first_output;
        }
        EXPECT_EQ(second.status, 1) << second.output;
        const auto lines = lines_of(second.output);
        ASSERT_GE(lines.size(), 2u) << second.output;
        bool refused = false;
        for (const std::string& l : lines) refused = refused || l.rfind(c.refusal, 0) == 0;
        EXPECT_TRUE(refused) << second.output;
        EXPECT_EQ(lines.back(), " STOP 13");
        EXPECT_EQ(second.output.find("Dust mass"), std::string::npos) << "refused before anything was read";
        c.left(dir.path(), outside.path());
    }
}

TEST(Resume, ABackupCadenceBelowOneIsRefusedAtStartUp) {
    for (const char* value : {"0", "-1", "-2147483648"}) {
        SCOPED_TRACE(value);
        ScratchDir dir;
        thick_disk(dir.path(), params(2000, std::string("cntdump = ") + value + "\n"));
        const RunResult r = run_kivor(dir.path());
        EXPECT_EQ(r.status, 1);
        const auto lines = lines_of(r.output);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(
            std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                std::string(" ERROR: cntdump = ") + value + " in kivor.inp: the number of photon packages between two",
                "        safety backups must be at least 1 (the default is 10000000)", " STOP 13"}));
        EXPECT_FALSE(fs::exists(dir.path() / "statistics.dat"));
        EXPECT_FALSE(fs::exists(dir.path() / "kivor_save.info"));
    }
}

// Standard error of kivor run in dir with standard error on a pseudo terminal, and standard output to a
// file (stdout_to_terminal: to the terminal as well, which is then the whole stream).
std::string run_on_terminal(const fs::path& dir, bool stdout_to_terminal, int& status) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo terminal";
        return {};
    }
    const std::string slave_name = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int slave = open(slave_name.c_str(), O_RDWR);
        const int out = stdout_to_terminal ? slave : open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (slave < 0 || out < 0) _exit(126);
        dup2(out, 1);
        dup2(slave, 2);
        execl(KIVOR_BINARY, KIVOR_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string text;
    char buf[4096];
    for (bool ended = false;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, std::size_t(n));
                continue;
            }
        }
        if (ended) break;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
    }
    close(master);
    return text;
}

TEST(Resume, ProgressOnStandardErrorLeavesStandardOutputAsItIs) {
    // Not a terminal: a run shorter than a minute shows only the line at the end of each transfer run.
    ScratchDir plain;
    thick_disk(plain.path(), params(20000, "nvstr = 2\n"));
    const RunResult r = run_kivor(plain.path());
    ASSERT_EQ(r.status, 0) << r.output;
    const auto err = lines_of(r.errors);
    ASSERT_EQ(err.size(), 3u) << r.errors;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(err[k].rfind("kivor: transfer run " + std::to_string(k + 1) + " of 3 done: 20000 packages in ", 0),
                  0u)
            << err[k];
    EXPECT_EQ(r.output.find("kivor:"), std::string::npos);

    // A terminal: the status line, rewritten in place, and the same standard output, byte for byte.
    ScratchDir ref, tty;
    thick_disk(ref.path(), params(60000, ""));
    thick_disk(tty.path(), params(60000, ""));
    const RunResult alone = run_kivor(ref.path());
    ASSERT_EQ(alone.status, 0);
    int status = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string shown = run_on_terminal(tty.path(), false, status);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(status, 0) << shown;
    EXPECT_TRUE(read_file(tty.path() / "stdout.log") == alone.output);
    // The status line comes half a second into the run (a faster machine than ours may finish first).
    if (seconds > 0.8) {
        EXPECT_NE(shown.find("\rkivor: transfer run 1 of 1: "), std::string::npos) << shown;
        EXPECT_NE(shown.find(" packages/s, elapsed "), std::string::npos);
        EXPECT_NE(shown.find(", ETA "), std::string::npos);
    }
    EXPECT_NE(shown.find("\r\033[Kkivor: transfer run 1 of 1 done: 60000 packages in "), std::string::npos) << shown;

    // Both on one terminal: the status line is cleared before every line of standard output.
    fs::remove(tty.path() / "stdout.log");
    const std::string both = run_on_terminal(tty.path(), true, status);
    ASSERT_EQ(status, 0);
    std::size_t shown_lines = 0;
    for (std::size_t at = both.find(" Photon nr "); at != std::string::npos; at = both.find(" Photon nr ", at + 1)) {
        const std::size_t line_start = both.rfind('\n', at) == std::string::npos ? 0 : both.rfind('\n', at) + 1;
        const std::string before = both.substr(line_start, at - line_start);
        if (before.find("kivor:") == std::string::npos) continue;
        ++shown_lines;
        EXPECT_EQ(before.substr(before.size() - 4), "\r\033[K") << before;
    }
    if (seconds > 0.8) {
        EXPECT_GT(shown_lines, 0u) << "a status line stood before some progress line of standard output";
    }
}

}  // namespace
}  // namespace kivor::test
