// The kivor-observe program: command line, model loading, SEDs and images, result files.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "observe/observe.h"

namespace kivor::observe {

// A bad command line: the message says what is wrong (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    bool help = false;
    bool image = false;
    std::string dir = ".";
    std::vector<double> incl_deg;
    std::vector<double> lambda_um;  // empty: every frequency of the model (SEDs only)
    double distance_pc = 1.0;
    int npix = 256;
    double size_au = 0.0;  // 0: the model's outer diameter
    double pa_deg = 0.0;
    int threads = 0;       // 0: the machine's cores
    double tol = 0.0;      // 0: the default (0.01 for SEDs, 0.03 for images)
    long max_rays = 4000000;
    bool subtract_background = false;
    SourceForm source = SourceForm::linear;
    std::string out;       // base name of the result files; "" for the default
};

// The options of a command line (argv[1..argc-1]); throws UsageError.
Options parse_options(int argc, const char* const* argv);

// The text of --help.
std::string usage_text();

// Run kivor-observe with the given options; returns the exit status (0 done, 1 failed; messages on
// standard error).
int run_observe(const Options& opt);

// The whole program: parse, run, report; returns the exit status (2 for a bad command line).
int observe_main(int argc, const char* const* argv);

}  // namespace kivor::observe
