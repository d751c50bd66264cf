#include "core/interrupt.h"

#include <csignal>
#include <string>

namespace kivor {

namespace {

volatile std::sig_atomic_t pending_signal = 0;

extern "C" void note_interrupt(int signo) {
    if (pending_signal != 0 && signo == SIGINT) {
        // A second Ctrl-C: end at once, as if no handler were installed.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    if (pending_signal == 0) pending_signal = signo;
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // a read or write in progress goes on; the run looks at the note
    for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaction(s, &sa, nullptr);
}

int interrupt_signal() { return pending_signal; }

const char* interrupt_signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGUSR1:
            return "SIGUSR1";
        default:
            break;
    }
    static thread_local std::string other;
    other = "signal " + std::to_string(signo);
    return other.c_str();
}

void clear_interrupt() { pending_signal = 0; }

}  // namespace kivor
