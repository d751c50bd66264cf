// Interrupts and the exit status of a stop: the first of SIGINT, SIGTERM and SIGUSR1 is noted and the
// process goes on (the run stops after its package); a second SIGINT ends the process at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "core/interrupt.h"
#include "core/stop.h"

namespace kivor {
namespace {

// Run `body` in a child process with the handlers installed; the child's wait status.
int in_child(void (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        install_interrupt_handlers();
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

TEST(Interrupt, TheFirstSignalIsNotedAndASecondCtrlCEndsAtOnce) {
    struct Case {
        const char* what;
        void (*body)();
        int exit_code;  // the child's exit code when it ends by itself
        int killed_by;  // or the signal that ended it
    };
    const Case cases[] = {
        {"each signal is noted, the process goes on",
         [] {
             for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
                 clear_interrupt();
                 std::raise(sig);
                 if (interrupt_signal() != sig) _exit(10 + sig);
             }
             _exit(42);
         },
         42, 0},
        {"the first of several is kept",
         [] {
             std::raise(SIGTERM);
             std::raise(SIGUSR1);
             _exit(interrupt_signal() == SIGTERM ? 43 : 1);
         },
         43, 0},
        {"a second SIGINT ends the process",
         [] {
             std::raise(SIGINT);
             if (interrupt_signal() != SIGINT) _exit(1);
             std::raise(SIGINT);
             _exit(2);
         },
         0, SIGINT},
        {"SIGINT after SIGTERM ends the process too",
         [] {
             std::raise(SIGTERM);
             std::raise(SIGINT);
             _exit(2);
         },
         0, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int st = in_child(c.body);
        if (c.killed_by != 0) {
            ASSERT_TRUE(WIFSIGNALED(st)) << "exit code " << WEXITSTATUS(st);
            EXPECT_EQ(WTERMSIG(st), c.killed_by);
        } else {
            ASSERT_TRUE(WIFEXITED(st)) << "signal " << WTERMSIG(st);
            EXPECT_EQ(WEXITSTATUS(st), c.exit_code);
        }
    }
}

TEST(Interrupt, ExitStatusOfEveryKindOfStop) {
    struct Case {
        KivorStop stop;
        int status;
    };
    const Case cases[] = {
        {{KivorStop::Kind::plain, 0, {}}, 1},
        {{KivorStop::Kind::code, 13, {}}, 1},
        {{KivorStop::Kind::text, 0, " "}, 1},
        {{KivorStop::Kind::interrupted, SIGINT, {}}, 130},
        {{KivorStop::Kind::interrupted, SIGTERM, {}}, 143},
        {{KivorStop::Kind::interrupted, SIGUSR1, {}}, 138},
    };
    for (const Case& c : cases) EXPECT_EQ(stop_exit_status(c.stop), c.status) << int(c.stop.kind) << " " << c.stop.code;
    EXPECT_EQ(stop_line({KivorStop::Kind::interrupted, SIGINT, {}}), "");
    EXPECT_STREQ(interrupt_signal_name(SIGTERM), "SIGTERM");
}

}  // namespace
}  // namespace kivor
