/*
 * Each fatal condition becomes one thrown KivorStop, and three functions without side effects
 * later turn the caught value into exit status, stop line and explanation.
 */
#include "core/stop.h"

namespace kivor {

void stop_plain(std::string_view why) { throw KivorStop{KivorStop::Kind::plain, 0, {}, std::string(why)}; }

void stop_code(int code, std::string_view why) { throw KivorStop{KivorStop::Kind::code, code, {}, std::string(why)}; }

void stop_text(std::string_view text, std::string_view why) {
    // The views are copied into owned strings because the exception outlives the caller's buffers
    // during unwinding.
    throw KivorStop{KivorStop::Kind::text, 0, std::string(text), std::string(why)};
}

void stop_interrupted(int signo) { throw KivorStop{KivorStop::Kind::interrupted, signo, {}, {}}; }

int stop_exit_status(const KivorStop& s) {
    // Only a signal number reaches the status: stop_code(13) still exits with 1.
    return s.kind == KivorStop::Kind::interrupted ? 128 + s.code : kStopExitStatus;
}

std::string stop_line(const KivorStop& s) {
    switch (s.kind) {
        case KivorStop::Kind::code:
            return " STOP " + std::to_string(s.code);
        case KivorStop::Kind::text:
            return " STOP " + s.text;
        case KivorStop::Kind::plain:
        case KivorStop::Kind::interrupted:
            break;
    }
    return {};
}

std::string stop_explanation(const KivorStop& s) {
    if (!s.why.empty()) return s.why;
    // Codes of four and more digits are the transport's and solvers' internal consistency checks.
    if (s.kind == KivorStop::Kind::code && s.code >= 1000)
        return "an internal consistency check failed (stop " + std::to_string(s.code) +
               "), which valid input should never cause: please report it together with the model files.";
    return "the run stopped on the error that the messages above on standard output describe.";
}

}  // namespace kivor
