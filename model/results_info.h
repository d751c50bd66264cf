// kivor_results.info: which model inputs the results in a directory were computed from, and what the
// result files held when the run wrote them.
//
// The run writes the file after the result files of each transfer run (and again after the density
// written at the convergence of the vertical structure), last of all, and removes it before it writes
// new results: a directory whose results are incomplete or mixed has no such file, or one whose
// digests do not match. A plain text file, one item per line:
//
//   kivor_results 1                      the format
//   run <id>                             the run: UTC start time, process number and host, e.g.
//                                        20270103T012345Z-4242-node17
//   packages <nphot> seed <iseed>        nphot and iseed of kivor.inp (the run's package count and seed;
//                                        a resumed run completes the nphot of its backup)
//   iscat <n>                            the scattering phase function of kivor.inp (1 Henyey-Greenstein,
//                                        2 tabulated), only where it is not 0 (isotropic)
//   input <length> <digest> <name>       each model input file the results were computed from, in the
//                                        order read: its length in bytes and the 64-bit FNV-1a hash of its
//                                        content as 16 hexadecimal digits (core/fingerprint.h)
//   result <length> <digest> <name>      each file the run wrote, as it wrote it last
//   end                                  the file is complete
//
// A file may be both an input and a result: dustdens.inp rewritten by the vertical-structure iteration
// after the last transfer run. Its input line gives the density the temperatures were computed with,
// its result line the density the directory holds now; the check below compares it with its result line.
#pragma once

#include <string>
#include <vector>

#include "core/fingerprint.h"

namespace kivor {

inline constexpr const char* kResultsInfoFile = "kivor_results.info";

// Writes kivor_results.info in the working directory: the given model inputs and every result file
// written so far (output_files()). A quiet process of a parallel run writes nothing.
// nphot < 0 leaves the packages line out; iscat 0 (isotropic scattering) leaves the iscat line out.
void write_results_info(const std::vector<InputFilePrint>& inputs, long long nphot = -1, long long iseed = 0,
                        int iscat = 0);

// What kivor_results.info of directory `dir` says about the files there.
struct ResultsInfoCheck {
    enum class State {
        absent,    // no kivor_results.info: no run has completed its results here (or an older kivor ran)
        damaged,   // not a complete file of this format (`problem` says why)
        complete,  // read completely; `differing` lists the files that no longer match it
    };
    State state = State::absent;
    std::string problem;
    std::string run_id;
    long long nphot = -1;  // the packages line: -1 where the file has none
    long long seed = 0;
    int iscat = 0;  // the iscat line: 0 where the file has none (isotropic, or an older kivor)
    std::vector<InputFilePrint> inputs;   // as recorded
    std::vector<InputFilePrint> results;  // as recorded
    // Names of recorded files that are missing or whose length or digest differs now: a result file of
    // another run, or an input changed since the results were computed. Empty when all match.
    std::vector<std::string> differing;
};

// Reads dir/kivor_results.info and compares every recorded file in dir with its record (results with
// their result lines, the other inputs with their input lines). A damaged file is reported, not a stop;
// only a file that cannot be read at all stops the program as any input file does (core/ffio.h).
ResultsInfoCheck check_results_info(const std::string& dir);

}  // namespace kivor
