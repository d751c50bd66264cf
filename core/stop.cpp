#include "core/stop.h"

namespace kivor {

void stop_plain() { throw KivorStop{KivorStop::Kind::plain, 0, {}}; }

void stop_code(int code) { throw KivorStop{KivorStop::Kind::code, code, {}}; }

void stop_text(std::string_view text) { throw KivorStop{KivorStop::Kind::text, 0, std::string(text)}; }

void stop_interrupted(int signo) { throw KivorStop{KivorStop::Kind::interrupted, signo, {}}; }

int stop_exit_status(const KivorStop& s) {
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

}  // namespace kivor
