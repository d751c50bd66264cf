// The command line of kivor-observe: its options parsed and checked into the Options of a run (run.h).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "observe/run.h"

namespace kivor::observe {

// A bad command line: the message says what is wrong (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options of a command line (argv[1..argc-1]); throws UsageError.
Options parse_options(int argc, const char* const* argv);

// The text of --help.
std::string usage_text();

// The whole program: parse, run, report; returns the exit status (2 for a bad command line).
int observe_main(int argc, const char* const* argv);

}  // namespace kivor::observe
