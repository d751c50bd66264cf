// The parameter file reader: kivor.inp in keyword layout ("name = value" lines), read once into block
// parses, then typed look-ups by keyword, then a report of every line that no look-up consumed.
#pragma once

#include <cstdio>
#include <string_view>

namespace kivor {

// Read every line of the already opened parameter file into block parses (first 158 characters each).
// A 100th line prints "Input file contains too many lines..." and is a plain stop.
void read_input_file(std::FILE* f);

// Look up keyword "name@" and, if a line gives it, replace value with the line's value.
void parse_input_integer(std::string_view keyword, int& value);
void parse_input_double(std::string_view keyword, double& value);

// Report every stored line that no look-up consumed; err = 1 if there was one, else 0.
void check_all_lines_ok(int& err);

// Split one stored line into name and value (lengths 0 when absent); skip = 1 for blank and comment lines.
void parse_name_value(std::string_view line, char* name, int& lenname, char* value, int& lenvalue, int& skip);

// True when the first n characters of a and b are identical; n > 80 is a plain stop, n < 1 gives false.
bool stringcompare(std::string_view a, std::string_view b, int n);

}  // namespace kivor
