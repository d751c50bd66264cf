// The program's entry point: the one place where a stop is caught. A quiet process of a parallel run
// (ffio.h) prints the lines it held back before the stop, so that a stop only it met is explained.
//
// Writing limits. A write beyond the file size limit of the process (RLIMIT_FSIZE, e.g. `ulimit -f` in a
// batch job) would by default kill the process with SIGXFSZ, silently, in the middle of a result file or
// backup. The signal is ignored instead, so that the write fails with EFBIG and the writer that made it
// stops the run with a message naming the file, like any other failed write.
//
// Interrupts. SIGINT, SIGTERM and SIGUSR1 ask the run to stop after its current package with a safety
// backup (core/interrupt.h); such a run ends with the status 128 + the signal number.
//
// Standard output. The messages are the record of a run; when they cannot be written completely (a full
// disk under a redirected log), a run that otherwise ended normally reports the failure on standard error
// and ends with the stop exit status instead of 0.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include "main/driver.h"
#include "core/ffio.h"
#include "core/interrupt.h"
#include "core/stop.h"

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

}  // namespace

int kivor_main() {
    std::signal(SIGXFSZ, SIG_IGN);
    install_interrupt_handlers();
    try {
        run_kivor();
    } catch (const KivorStop& s) {
        const std::string line = stop_line(s);
        if (!line.empty()) detail::write_stdout_line(line);
        release_held_stdout();  // a quiet process of a parallel run shows why it stopped
        return finish(stop_exit_status(s));
    } catch (const std::bad_alloc&) {
        say("ERROR: out of memory");
        release_held_stdout();
        return finish(kStopExitStatus);
    }
    return finish(0);
}

}  // namespace kivor
