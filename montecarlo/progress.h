// Progress of the Monte Carlo runs, shown on standard error (standard output and the result files stay
// exactly as they are: " Photon nr N" every 1000 packages is the run's own record).
//
// When standard error is a terminal, one status line is rewritten in place, about twice a second:
//     kivor: transfer run 1 of 3: 81000 of 200000 packages (40 %), 12345 packages/s, elapsed 6.6 s, ETA 9.6 s
// (before a line of standard output on the same terminal the status line is cleared, so that the two do
// not run into each other). The rate is the mean since the start of the run; the ETA comes from the rate of
// the last 3 % of the run's packages, and reads "ETA unknown" until 3 % are done. When it is not a terminal
// (a log file of a batch job), the same text is written as a plain line every 10 % of the run or every
// minute, whichever comes later. At the end of each run one line gives its wall time and packages per second:
//     kivor: transfer run 1 of 3 done: 200000 packages in 16.2 s, 12345 packages/s
// The packages are those of all ranks of a parallel run together; only rank 0 shows them. "transfer run k
// of n" counts the Monte Carlo runs of the transfer loop (n = nvstr + 1, the most there can be; the repeat
// after a diffusion problem is marked as such). A resumed run counts the packages it completes.
#pragma once

#include <string>

namespace kivor {

// The transfer run that the next Monte Carlo run belongs to: k of n (from 1), repeat after a diffusion
// problem or not. Without a call the runs are "1 of 1".
void progress_set_transfer_run(int k, int n, bool repeat);

// Start of a run's package loop: total packages of the run (all ranks), of which done_before were done
// before this process started on it (a resumed run).
void progress_start(long long total, long long done_before);

// After each package: this rank has done `done` packages of its share so far (including those of the
// interrupted run). Cheap: it looks at the clock every 16th call.
void progress_update(long long done);

// End of the run's package loops: the line with its wall time and rate (the status line is replaced).
void progress_finish();

// The run stops: the status line is ended and `text` is shown on a line of its own.
void progress_stop_message(const std::string& text);

// Wall time as text: "16.2 s" below a minute, else "h:mm:ss".
std::string progress_duration_text(double seconds);

// For tests: the clock in seconds (nullptr: the steady clock of the system) and whether standard error
// counts as a terminal (1), not (0), or as it is (-1).
void set_progress_clock(double (*now)(), int terminal);

}  // namespace kivor
