#include "montecarlo/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/ffio.h"
#include "montecarlo/parallel.h"

namespace kivor {

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double (*clock_now)() = steady_seconds;
int terminal_override = -1;

constexpr double kRedrawSeconds = 0.5;  // the terminal's status line, and the other ranks' counts
constexpr double kLineSeconds = 60.0;   // plain lines: at least a minute apart...
constexpr double kLineFraction = 0.1;   // ...and 10 % of the run apart
// The ETA comes from the rate over the last few per cent of the run's packages, not from the mean since the
// start: the first second or so (threads starting up) says little about the rest, and on optically thick
// models the rate falls as the run goes on. Before this process has done kEtaFraction of the run's packages
// there is no ETA.
constexpr double kEtaFraction = 0.03;
constexpr double kSampleFraction = 0.01;  // the window's starting points: a sample every 1 % of the packages
constexpr int kSamples = 8;               // a ring of them, enough to span kEtaFraction

struct Sample {
    double time = 0.0;
    long long done = 0;
};

struct Progress {
    int k = 1;
    int n = 1;
    bool repeat = false;
    long long total = 0;
    long long done_before = 0;
    double start = 0.0;
    double last_check = 0.0;
    double last_line = 0.0;
    double fraction_last_line = 0.0;
    unsigned calls = 0;
    Sample samples[kSamples];  // (time, packages done) a per cent or more apart, the newest at samples[newest]
    int nsamples = 0;
    int newest = 0;
    bool status_shown = false;  // a status line stands on the terminal without its newline
};
Progress progress;

bool stderr_is_terminal() {
    // The system is asked only once, while the override is read on every call, so a test can
    // switch it at any time.
    static const bool tty = isatty(STDERR_FILENO) == 1;
    return terminal_override >= 0 ? terminal_override == 1 : tty;
}

double seconds_since(double t) { return clock_now() - t; }

std::string run_text() {
    std::string s = "transfer run " + std::to_string(progress.k) + " of " + std::to_string(progress.n);
    if (progress.repeat) s += " (repeat)";
    return s;
}

// Clear the status line from the terminal (before a line of standard output on the same terminal).
void clear_status_line() {
    if (!progress.status_shown) return;
    std::fputs("\r\033[K", stderr);
    progress.status_shown = false;
}

void add_sample(double time, long long done) {
    progress.newest = progress.nsamples == 0 ? 0 : (progress.newest + 1) % kSamples;
    progress.samples[progress.newest] = {time, done};
    if (progress.nsamples < kSamples) ++progress.nsamples;
}

// Seconds left at the rate of the packages done over the last kEtaFraction of the run (or a little more, to
// the newest sample that far back), or a negative value while there is no ETA yet.
double eta_seconds(double now, long long done_all) {
    const double total = double(progress.total);
    const double span = kEtaFraction * total;
    if (progress.total <= 0 || double(done_all - progress.done_before) < span) return -1.0;
    const Sample* from = nullptr;
    for (int i = 0; i < progress.nsamples; ++i) {
        const Sample& s = progress.samples[(progress.newest - i + kSamples) % kSamples];
        if (double(done_all - s.done) >= span) {
            from = &s;
            break;
        }
    }
    if (from == nullptr || now <= from->time || done_all <= from->done) return -1.0;
    const double rate = double(done_all - from->done) / (now - from->time);
    return double(progress.total - done_all) / rate;
}

void show(long long done_all) {
    const double now = clock_now();
    const double elapsed = now - progress.start;
    const long long done_here = done_all - progress.done_before;
    const double rate = elapsed > 0.0 ? double(done_here) / elapsed : 0.0;
    const double fraction = progress.total > 0 ? double(done_all) / double(progress.total) : 1.0;
    const double eta = eta_seconds(now, done_all);
    if (double(done_all - progress.samples[progress.newest].done) >= kSampleFraction * double(progress.total))
        add_sample(now, done_all);
    char text[320];
    std::snprintf(text, sizeof text, "kivor: %s: %lld of %lld packages (%d %%), %.0f packages/s, elapsed %s, ETA %s",
                  run_text().c_str(), done_all, progress.total, int(100.0 * fraction), rate,
                  progress_duration_text(elapsed).c_str(),
                  eta >= 0.0 ? progress_duration_text(eta).c_str() : "unknown");
    if (stderr_is_terminal()) {
        std::fprintf(stderr, "\r%s\033[K", text);
        progress.status_shown = true;
    } else if (seconds_since(progress.last_line) >= kLineSeconds &&
               fraction - progress.fraction_last_line >= kLineFraction) {
        std::fprintf(stderr, "%s\n", text);
        progress.last_line = clock_now();
        progress.fraction_last_line = fraction;
    }
    std::fflush(stderr);
}

}  // namespace

std::string progress_duration_text(double seconds) {
    char buf[64];
    if (seconds < 60.0) {
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    } else {
        // Rounding comes before the split so that it carries over: 3599.6 becomes 3600 and prints
        // as 1:00:00.
        const long long s = (long long)(seconds + 0.5);
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    }
    return buf;
}

void set_progress_clock(double (*now)(), int terminal) {
    clock_now = now ? now : steady_seconds;
    terminal_override = terminal;
}

void progress_set_transfer_run(int k, int n, bool repeat) {
    progress.k = k;
    progress.n = n;
    progress.repeat = repeat;
}

void progress_start(long long total, long long done_before) {
    progress.total = total;
    progress.done_before = done_before;
    progress.start = progress.last_check = progress.last_line = clock_now();
    progress.fraction_last_line = total > 0 ? double(done_before) / double(total) : 0.0;
    progress.calls = 0;
    progress.nsamples = 0;
    add_sample(progress.start, done_before);
    if (writes_shared_output() && stderr_is_terminal() && isatty(STDOUT_FILENO) == 1)
        set_before_stdout_line(clear_status_line);
}

void progress_update(long long done) {
    // Calls 16, 32 and so on get through; the others return without reading the clock.
    if ((++progress.calls & 15u) != 0) return;
    if (seconds_since(progress.last_check) < kRedrawSeconds) return;
    progress.last_check = clock_now();
    // Called ahead of the output test, so ranks that print nothing still contribute their counts.
    const long long done_all = packages_done_over_ranks(done);
    if (writes_shared_output()) show(done_all);
}

void progress_finish() {
    if (!writes_shared_output()) return;
    const double elapsed = seconds_since(progress.start);
    const long long done_here = progress.total - progress.done_before;
    char text[256];
    std::snprintf(text, sizeof text, "%s done: %lld packages in %s, %.0f packages/s", run_text().c_str(), done_here,
                  progress_duration_text(elapsed).c_str(), elapsed > 0.0 ? double(done_here) / elapsed : 0.0);
    progress_stop_message(text);
}

void progress_stop_message(const std::string& text) {
    if (!writes_shared_output()) return;
    // Clearing first keeps the message from being appended to a standing status line.
    clear_status_line();
    std::fprintf(stderr, "kivor: %s\n", text.c_str());
    std::fflush(stderr);
    set_before_stdout_line(nullptr);
}

}  // namespace kivor
