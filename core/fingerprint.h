// Fingerprint of the model input: which files the model was read from, and what they held.
//
// A safety backup records the fingerprint of the model it was written for, and a resumed run compares it
// with its own, so that a backup is never continued on a model whose grids, frequencies, opacities,
// density, star or sources have changed since. While recording is switched on (the driver does so around
// the reading of the model), every file that FFReader opens is noted with its length and a 64-bit FNV-1a
// hash of its content, in the order first opened, each name once. A file that the program itself
// rewrites and reads again as model input (the density of the vertical-structure iteration) is updated
// by TextWriter from the bytes it wrote, on every process of a parallel run alike.
//
// A name that is not a regular file (a FIFO, a device) is noted with length 0 and hash 0: its content
// cannot be read twice, so only its presence is compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivor {

// 64-bit FNV-1a of n bytes, continuing from hash h (the offset basis for a fresh hash), so that a text
// hashed piece by piece gives the hash of the whole.
inline constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
std::uint64_t fnv1a64(const void* data, std::size_t n, std::uint64_t h = kFnvOffsetBasis);

struct InputFilePrint {
    std::string name;
    std::uint64_t size;  // bytes
    std::uint64_t hash;  // fnv1a64 of the whole content
};

// Start recording afresh (forgetting the input and result files recorded before), and stop it.
void begin_input_fingerprint();
void end_input_fingerprint();

// The files recorded, in the order first opened.
const std::vector<InputFilePrint>& input_fingerprint();

// Called by FFReader when it has opened `name`: while recording, notes the file (once) with its length
// and hash.
void note_input_file(const std::string& name);

// Notes `to` with the length and hash recorded for `from`: a file that the program made as a copy of a
// model input file it read (the original density kept by the vertical-structure iteration), which a
// later run may read as model input. Nothing when `from` is not recorded (recording need not be on).
void note_input_file_copy(const std::string& from, const std::string& to);

// Length and hash of the content of the regular file `name` (0 and 0 for anything else).
InputFilePrint file_print(const std::string& name);

// The files this process has written as the run's results (every file TextWriter completes), each
// once, in the order first written, with the length and hash of what it wrote last; a result file that
// the run removes again (remove_file_if_exists) is forgotten. kivor_results.info lists them.
void note_output_file(const std::string& name, std::uint64_t size, std::uint64_t hash);
void forget_output_file(const std::string& name);
const std::vector<InputFilePrint>& output_files();

// Called by TextWriter when it has written `name` completely: if that file is part of the fingerprint,
// its entry becomes the written content's length and hash (recording need not be on).
void note_input_file_rewritten(const std::string& name, std::uint64_t size, std::uint64_t hash);

}  // namespace kivor
