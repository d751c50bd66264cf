// Scaffolding: replaced by the real operations as they are built.
#include "main/params.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void read_input_file(std::FILE*) {
    say("KIVOR: read_input_file is not built yet");
    stop_code(13);
}

void parse_input_integer(std::string_view, int&) {
    say("KIVOR: parse_input_integer is not built yet");
    stop_code(13);
}

void parse_input_double(std::string_view, double&) {
    say("KIVOR: parse_input_double is not built yet");
    stop_code(13);
}

void check_all_lines_ok(int&) {
    say("KIVOR: check_all_lines_ok is not built yet");
    stop_code(13);
}

void parse_name_value(std::string_view, char*, int&, char*, int&, int&) {
    say("KIVOR: parse_name_value is not built yet");
    stop_code(13);
}

bool stringcompare(std::string_view, std::string_view, int) {
    say("KIVOR: stringcompare is not built yet");
    stop_code(13);
}

}  // namespace kivor
