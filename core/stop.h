// The one stop mechanism of KIVOR.
//
// A fatal condition prints its message lines (with `say`, see ffio.h) and then calls one of the stops
// below. A stop throws `KivorStop`, which only the program's entry point (`kivor_main`) catches: it prints
// the stop line and ends the process with a non-zero exit status. Unit tests catch the exception and
// look at its kind and code without ending the test process.
//
// Rendering at the entry point:
//   coded stop   -> the line " STOP <code>"        (e.g. " STOP 13"; code 0 too)
//   stop text    -> the line " STOP <text>"        (e.g. " STOP singular matrix in ludcmp")
//   plain stop   -> nothing further
//   interrupted  -> nothing further (the run has said how to resume, see core/interrupt.h)
// Every stop ends with exit status 1, except an interrupted run: 128 + the signal number (130 for SIGINT,
// 143 for SIGTERM), as a shell reports a program ended by that signal. A normal end has status 0.
//
// Explanation. A stop that the model input can cause carries `why`: one plain sentence saying what was
// wrong and what to change, in the user's terms (file, keyword, value, accepted range). The entry point
// writes it on standard error as "kivor: <why>", after the stop line; standard output keeps the system's
// own message lines and stop line unchanged. A stop without `why` is explained by `stop_explanation`
// from its kind and code (an internal consistency check, or the messages above); an interrupted run has
// nothing to explain (it has said how to resume).
#pragma once

#include <string>
#include <string_view>

namespace kivor {

struct KivorStop {
    enum class Kind { plain, code, text, interrupted };
    Kind kind;
    int code;             // the stop code (kind == code), the signal number (kind == interrupted)
    std::string text{};   // the stop text (kind == text)
    std::string why{};    // what was wrong and what to change, one sentence ("" when not given)
};

[[noreturn]] void stop_plain(std::string_view why = {});
[[noreturn]] void stop_code(int code, std::string_view why = {});
[[noreturn]] void stop_text(std::string_view text, std::string_view why = {});
// The run was asked to stop by signal signo and has saved its state.
[[noreturn]] void stop_interrupted(int signo);

// The line that the entry point prints for a stop ("" for a plain stop).
std::string stop_line(const KivorStop& s);

// The sentence for standard error: the stop's `why`, or, without one, a sentence from its kind and code.
std::string stop_explanation(const KivorStop& s);

inline constexpr int kStopExitStatus = 1;

// The exit status of the process after the stop s.
int stop_exit_status(const KivorStop& s);

}  // namespace kivor
