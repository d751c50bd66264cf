// Fuzz targets of KIVOR's input readers, shared by the libFuzzer harnesses (fuzz/fuzz_main.cpp) and the
// replay of stored crash inputs in the unit tests (tests/unit/test_fuzz_regress.cpp).
//
// Each target feeds one byte string as ONE input file to the real reader, in a directory where every other
// file of a small valid model is present. A stop (KivorStop) is a normal outcome of a bad file; a crash, an
// out-of-capacity index (aborts under KIVOR_BOUNDS_CHECK), a sanitizer report, a hang or any other
// exception is a bug.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/stop.h"

namespace kivor::fuzz {

// What a target runs on its input.
enum class Reader {
    ffio,        // the free-format reader itself: a sequence of reads chosen by the input's first byte
    model,       // the whole model input (read_all) and the dust masses computed from it
    vstruct,     // the model input, then vstruct.inp (read_vstructinp)
    params,      // the run parameters from kivor.inp (read_run_parameters)
    backup,      // the safety-backup reader (read_safety_backup) on the model after Monte Carlo preparation
};

struct Target {
    const char* name;     // harness name: fuzz binary fuzz_<name>, seeds in fuzz/seeds/<name>
    const char* fixture;  // fixture model the other input files come from (tests/fixtures/<fixture>)
    const char* file;     // the file the fuzzed bytes are written to
    Reader reader;
    int iquantum;         // the quantum-grain mode the model input runs in (selects the optional readers)
};

// Every target, in a fixed order.
const std::vector<Target>& all_targets();
// The target of that name; nullptr if there is none.
const Target* find_target(const std::string& name);

// Fill the current working directory with the valid model the target runs in: the fixture's files, plus
// the extra files and changes that the target needs (for the backup readers: two valid safety backups,
// kivor_save_e.dat written with ifast = 1, kivor_save_o.dat with ifast = 0, and the marker naming o). The
// fuzzed file itself is written by run_input. Prints go to stdout. fixture_root is tests/fixtures.
void prepare_model_dir(const Target& t, const std::filesystem::path& fixture_root);

// Run one input in the current working directory (prepared by prepare_model_dir): reset the model
// state, write the bytes to t.file, run the reader. Returns the stop if the reader stopped, nothing if it
// ended normally. Every other failure propagates (or aborts).
std::optional<KivorStop> run_input(const Target& t, const std::uint8_t* data, std::size_t size);

}  // namespace kivor::fuzz
