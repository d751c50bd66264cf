// The program's entry point: the one place where a stop is caught. A quiet process of a parallel run
// (ffio.h) prints the lines it held back before the stop, so that a stop only it met is explained.
//
// Writing limits. A write beyond the file size limit of the process (RLIMIT_FSIZE, e.g. `ulimit -f` in a
// batch job) would by default kill the process with SIGXFSZ, silently, in the middle of a result file or
// backup. The signal is ignored instead, so that the write fails with EFBIG and the writer that made it
// stops the run with a message naming the file, like any other failed write.
//
// Interrupts. SIGINT, SIGTERM and SIGUSR1 ask the run to stop at once, also inside a package, with a
// safety backup (core/interrupt.h); such a run ends with the status 128 + the signal number.
//
// Standard output. The messages are the record of a run; when they cannot be written completely (a full
// disk under a redirected log), a run that otherwise ended normally reports the failure on standard error
// and ends with the stop exit status instead of 0.
//
// Standard error. After the stop line (and after standard output is flushed, so that a log that holds
// both streams shows the sentence after the messages it explains) a stop writes one line
// "kivor: <sentence>" saying what was wrong and what to change (stop.h).
//
// Command line. kivor runs without arguments; `--help` (`-h`) and `--version` print and end without
// touching a file; any other argument is refused with exit status 2.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "core/ffio.h"
#include "core/interrupt.h"
#include "core/state.h"
#include "core/stop.h"
#include "main/driver.h"
#include "montecarlo/parallel.h"

#ifndef KIVOR_VERSION
#define KIVOR_VERSION "unknown"
#endif

namespace kivor {

namespace {

int finish(int status) {
    const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok && status == 0) {
        std::fputs("kivor: ERROR: could not write standard output completely\n", stderr);
        return kStopExitStatus;
    }
    return status;
}

void explain_on_stderr(const KivorStop& s) {
    std::fflush(stdout);
    std::string line = "kivor";
    if (!writes_shared_output()) line += " (rank " + std::to_string(rank_index()) + ")";
    line += ": " + stop_explanation(s) + "\n";
    std::fputs(line.c_str(), stderr);
}

const char* const kUsage[] = {
    "Usage: kivor [--help | --version]",
    "",
    "KIVOR computes the dust temperatures, the emergent spectrum and the scattering source of dusty,",
    "axially symmetric matter around a star by Monte Carlo radiative transfer.",
    "",
    "Run kivor without arguments in the directory that holds the model. It reads there kivor.inp (the",
    "run parameters; optional), radius.inp, theta.inp, frequency.inp, dustopac.inp with the opacity files",
    "dustopac_N.inp it names, dustdens.inp, starinfo.inp, starspectrum.inp and the optional sources",
    "(external_meanint.inp, qplus.inp, ...), and writes there its results (dusttemp_final.dat,",
    "spectrum_all.dat, scatsource.dat, photstat.info, ...) and its safety backups (kivor_save*).",
    "Messages go to standard output; the reason of a stop is also given on standard error.",
    "",
    "  -h, --help    print this text and exit",
    "  --version     print the version and the capacities of this build and exit",
    "",
    "The user's guide is README.md in the KIVOR source directory.",
};

void print_usage(std::FILE* f) {
    for (const char* l : kUsage) {
        std::fputc(' ', f);
        std::fputs(l, f);
        std::fputc('\n', f);
    }
}

// The version and the build-time capacities, one "NAME=value" per line without a leading blank: tools
// read the capacities of the build from these lines.
void print_version() {
    std::printf("kivor %s\n", KIVOR_VERSION);
    const std::pair<const char*, int> caps[] = {
        {"FRSIZE_X", FRSIZE_X},         {"FRSIZE_Y", FRSIZE_Y},
        {"FRSIZE_FREQ", FRSIZE_FREQ},   {"DUST_SPECIES_MAX", DUST_SPECIES_MAX},
        {"DUST_SIZE_MAX", DUST_SIZE_MAX}, {"DUST_TRANGE_MAX", DUST_TRANGE_MAX},
        {"DB_NTEMP_MAX", DB_NTEMP_MAX}, {"DIFF_NMAX", DIFF_NMAX},
        {"DUST_PHASE_ANGLES_MAX", DUST_PHASE_ANGLES_MAX},
    };
    for (const auto& [name, value] : caps) std::printf("%s=%d\n", name, value);
#ifdef KIVOR_MPI
    std::printf("MPI=1\n");
#else
    std::printf("MPI=0\n");
#endif
}

}  // namespace

int kivor_command_line(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h")) {
        print_usage(stdout);
        return finish(0);
    }
    if (argc == 2 && first == "--version") {
        print_version();
        return finish(0);
    }
    // The first argument that is not an option, or the one after a single accepted option.
    std::string_view bad = argc > 2 ? argv[2] : first;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a != "--help" && a != "-h" && a != "--version") {
            bad = a;
            break;
        }
    }
    std::fprintf(stderr, "kivor: unknown argument '%.*s'\n", int(bad.size()), bad.data());
    print_usage(stderr);
    return kUsageExitStatus;
}

int kivor_main() {
    std::signal(SIGXFSZ, SIG_IGN);
    install_interrupt_handlers();
    try {
        run_kivor();
    } catch (const KivorStop& s) {
        const std::string line = stop_line(s);
        if (!line.empty()) detail::write_stdout_line(line);
        release_held_stdout();  // a quiet process of a parallel run shows why it stopped
        if (s.kind != KivorStop::Kind::interrupted) explain_on_stderr(s);
        return finish(stop_exit_status(s));
    } catch (const std::bad_alloc&) {
        say("ERROR: out of memory");
        release_held_stdout();
        return finish(kStopExitStatus);
    }
    return finish(0);
}

}  // namespace kivor
