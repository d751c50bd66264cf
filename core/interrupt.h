// Interrupting a run without losing it: SIGINT (Ctrl-C), SIGTERM (a batch system's end of job) and SIGUSR1.
//
// The handlers only note the signal. The Monte Carlo run looks at the note between two photon packages
// and every few hundred flights inside a package's life: it writes a safety backup (holding the package
// in flight, if any), says how to resume, and stops with stop_interrupted, which ends the process with
// the conventional status 128 + the signal number (130 for SIGINT, 143 for SIGTERM, 138 for SIGUSR1). A
// second SIGINT while the first is pending ends the process at once, as an ordinary Ctrl-C does (the
// safety backups on disk are complete in any case: each replaces its file only when it is complete).
#pragma once

namespace kivor {

// Install the handlers of SIGINT, SIGTERM and SIGUSR1 (once, at the start of the program).
void install_interrupt_handlers();

// The signal that asked the run to stop (SIGINT, SIGTERM or SIGUSR1), or 0 if none has arrived.
int interrupt_signal();

// "SIGINT", "SIGTERM", "SIGUSR1" (or "signal N").
const char* interrupt_signal_name(int signo);

// Forget a noted signal (for tests that interrupt several runs in one process).
void clear_interrupt();

}  // namespace kivor
