// Free-format input and output, shared by every reader and writer of KIVOR.
//
// Output. Every line written to standard output begins with one blank. `say(a, b, c...)` writes one line
// made of its pieces: texts as they stand, integers plain, doubles in the shortest form that reads back
// bit-identical (e.g. 14.660765716752367, 1e-90, 2e+30). Two numbers in a row are separated by one blank;
// a number directly after a text follows it without a blank, as in " Nphot   = 100000". `flush_stdout()`
// pushes the output out at the points where a user must see it at once (progress lines, restart banners).
//
// Files. `TextWriter` writes a plain-text result file, one record per line with the values separated by
// blanks, in the same free format. A file that cannot be created or written completely stops the run with
// a message naming it: results are never reported as written when they were not. Closing a file syncs it
// to disk (fsync, for a regular file) and then its directory, so that what the run reports as written
// ("DONE...") survives a crash of the machine.
//
// Quiet processes. In a parallel run every process computes the same model, but only the first one (rank
// 0) speaks for the run: `set_quiet_process(true, tag)` makes this process a quiet one. A quiet process writes
// nothing to standard output and none of the run's shared files: `TextWriter` discards what it is given
// without opening the file, and `copy_file` and `remove_file_if_exists` do nothing (files that each
// process owns, the safety backups, are written with their own file code and are not affected). What a
// quiet process would have printed since its last `flush_stdout()` is held back, at most the last
// kHeldLines lines; after a stop the entry point calls `release_held_stdout()`, which prints them, each led
// by the tag, so that the message of a stop that only this process met is not lost. A process is loud
// unless told otherwise, so a serial run and the tests are never affected.
//
// Input. `FFReader` reads a plain-text input file in free format. Every read starts at the beginning of a
// new line, skips blank lines, takes as many blank- or comma-separated items as it needs (continuing onto
// following lines if one line holds too few) and ignores the rest of the last line it used. Integers are
// written without a decimal point; doubles in any decimal or exponent form, with e, E, d or D as the
// exponent letter. A value that is not a number of the requested type, a double that is not a finite
// number ("nan", "inf", or beyond the double range), or a file that ends before a read is complete, stops
// the run (code 13) with a message naming the file, the line and the offending text.
//
// Bounded reading. The file is read line by line as the records need it, never as a whole: a reader holds
// one line (at most kMaxInputLine characters; a longer line stops the run) and reads no further than its
// last record. Once its header counts are known, a reader states how many records are to follow
// (`expect_records`): a regular file larger than those records can need (kMaxRecordBytes per record plus
// kTrailingBytes for notes after the data) is refused before anything more is read. A named pipe is
// opened without blocking and given kPipeWriterWait seconds for a program to start writing into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kivor {

// Shortest round-trip text of a double ("nan", "inf", "-inf" for the non-finite values).
std::string format_double(double v);

// Fortran-style "(E21.13)": 21 characters, mantissa in [0.1, 1) with 13 digits, e.g. "  0.1234567890123E+01";
// "Infinity", "-Infinity" and "NaN" right-aligned in the 21 characters for the non-finite values.
std::string format_e21_13(double v);

namespace detail {
struct LineBuilder {
    std::string buf{" "};
    bool last_number = false;
    void add(std::string_view s) {
        buf += s;
        last_number = false;
    }
    void add(const char* s) { add(std::string_view(s)); }
    void add(const std::string& s) { add(std::string_view(s)); }
    void add(char c) {
        buf += c;
        last_number = false;
    }
    void add_number(const std::string& s) {
        if (last_number) buf += ' ';
        buf += s;
        last_number = true;
    }
    void add(int v) { add_number(std::to_string(v)); }
    void add(long v) { add_number(std::to_string(v)); }
    void add(long long v) { add_number(std::to_string(v)); }
    void add(double v) { add_number(format_double(v)); }
};
void write_stdout_line(const std::string& line);
}  // namespace detail

// Print one line on standard output (with its leading blank).
template <class... A>
void say(const A&... pieces) {
    detail::LineBuilder b;
    (b.add(pieces), ...);
    detail::write_stdout_line(b.buf);
}

void flush_stdout();

// A function that is called before every line this process writes to standard output, or nullptr for
// none (the progress display on standard error clears its status line with it when both go to one
// terminal).
void set_before_stdout_line(void (*fn)());

inline constexpr int kHeldLines = 12;
// Make this process quiet (tag: what leads its released lines) or loud again.
void set_quiet_process(bool quiet, std::string tag = {});
// True unless set_quiet_process was called: this process prints and writes the run's shared files.
bool writes_shared_output();
// Print (with the tag) and forget the lines a quiet process has held back; nothing on a loud process.
void release_held_stdout();

bool file_exists(const std::string& name);

inline constexpr int kMaxInputLine = 65536;          // characters of one input line
inline constexpr long long kMaxRecordBytes = 4096;   // bytes a record of an input file may take
inline constexpr long long kTrailingBytes = 1 << 20;  // bytes of notes an input file may hold after its data
inline constexpr int kPipeWriterWait = 5;            // seconds a named pipe is given to get a writer

// Open an input file for reading; never blocks for ever (a named pipe without a writer fails after
// kPipeWriterWait seconds). Returns the file descriptor, or -1 with why_not set to a short reason
// ("No such file or directory", "a link to x.inp, which does not exist", "a directory", "a named pipe
// that no program wrote to within 5 s").
int open_input_file(const std::string& name, std::string& why_not);

// Whether an optional input file is present: false when no file of that name exists, true when one does.
// A name that is a symbolic link to a missing file stops the run (code 13) with a message: a link says
// that the file was meant to be there.
bool optional_input_present(const std::string& name);
// Remove a file if it exists; a missing file is not an error.
void remove_file_if_exists(const std::string& name);
// Copy a file, replacing any existing copy. A failure stops the run with a message naming both files.
void copy_file(const std::string& from, const std::string& to);

class TextWriter {
public:
    // How the file is replaced. in_place: opened for writing at once (truncated), written through a
    // symbolic link like any program would. whole: the text goes to a temporary file beside the file
    // (beside the target of a symbolic link), which replaces the file only at a successful close(); a
    // failed write or a stop leaves the old file as it was (a name that is, or links to, a device or
    // other special file is written in place). For a file that is also an input of later runs (the
    // density rewritten by the vertical-structure iteration).
    enum class Replace { in_place, whole };
    explicit TextWriter(std::string filename, Replace mode = Replace::in_place);
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // One record: the values on one line, separated by blanks.
    template <class... A>
    void record(const A&... values) {
        std::string line;
        bool first = true;
        auto put = [&](const auto& v) {
            if (!first) line += ' ';
            first = false;
            append(line, v);
        };
        (put(values), ...);
        line += '\n';
        write_raw(line);
    }
    // A line written exactly as given (a newline is added).
    void line(std::string_view text);
    // Bytes written exactly as given.
    void bytes(std::string_view data);
    // Close the file; a failed write or close stops the run. Called by the destructor if not called before.
    void close();

private:
    static void append(std::string& s, int v) { s += std::to_string(v); }
    static void append(std::string& s, double v) { s += format_double(v); }
    static void append(std::string& s, std::string_view v) { s += v; }
    static void append(std::string& s, const char* v) { s += v; }
    static void append(std::string& s, const std::string& v) { s += v; }
    void write_raw(const std::string& s);
    [[noreturn]] void fail();

    std::string name_;
    std::string target_;  // Replace::whole: the file that the temporary replaces (the link's target)
    std::string tmp_;     // Replace::whole: the temporary file being written, "" otherwise
    std::FILE* f_ = nullptr;
    bool discard_ = false;  // made by a quiet process
    // Length and hash of everything given to the writer (also when discarding), for the fingerprint of a
    // model input file that the program rewrites (core/fingerprint.h).
    std::uint64_t written_size_ = 0;
    std::uint64_t written_hash_;
    bool done_ = false;  // closed (or, discarding, finished)
};

class FFReader {
public:
    // Opens the file; a missing or unreadable file prints "Could not open file <name>" and stops (code 13).
    explicit FFReader(std::string filename);
    // As above, but the open failure prints the given message lines instead.
    FFReader(std::string filename, const std::vector<std::string>& open_error_lines);
    ~FFReader();
    FFReader(const FFReader&) = delete;
    FFReader& operator=(const FFReader&) = delete;

    // Read one record into the given variables (int or double), in order. Doubles must be finite.
    template <class... T>
    void read(T&... vals) {
        static_assert(sizeof...(T) > 0);
        begin_record();
        (take(vals), ...);
        end_record();
    }
    // As read(), but returns false (reading nothing) when the file holds no further non-blank line.
    template <class... T>
    bool try_read(T&... vals) {
        if (at_end()) return false;
        read(vals...);
        return true;
    }
    // One record of one double that may also be not a number or infinite, for a value that the caller
    // maps to a valid one itself or ignores.
    void read_unchecked(double& v);
    // Read n doubles (or ints) as one record into consecutive elements starting at p.
    void read_array(double* p, int n);
    // The next non-blank line as text (for separator and comment lines); stops at end of file.
    std::string read_line_text();
    // The first non-blank character of the next non-blank line.
    char read_first_char();
    // True when no non-blank line is left.
    bool at_end();
    // nrecords more records are to be read (the caller's counts, checked against the capacities): a
    // regular file larger than they can need is refused (code 13), and so is a stream that delivers more.
    void expect_records(long long nrecords);
    // Number (1-based) of the line the last read ended on, for messages.
    int line_number() const { return int(last_line_); }
    const std::string& name() const { return name_; }

private:
    void open(const std::vector<std::string>& open_error_lines);
    bool fetch_line();
    int fill_buffer();
    void begin_record();
    void end_record();
    std::string_view next_token();
    void take(int& v);
    void take(double& v);
    [[noreturn]] void bad_value(std::string_view tok, const char* what);

    std::string name_;
    int fd_ = -1;
    bool regular_ = false;             // a regular file (its size is known)
    long long size_ = 0;               // its size [bytes]
    std::vector<char> buf_;            // bytes read from the file, not yet split into lines
    std::size_t bpos_ = 0, blen_ = 0;  // unread part of buf_
    bool eof_ = false;
    std::string line_;                 // the line being read
    bool pending_ = false;             // line_ is fetched but no record has used it yet
    std::size_t col_ = 0;              // column inside line_
    long long line_no_ = 0;            // number of lines fetched (line_ is line line_no_)
    long long last_line_ = 0;          // line the last record ended on
    long long bytes_taken_ = 0;        // bytes of the lines fetched so far
    long long budget_ = -1;            // most bytes the file may hold (-1: not stated)
};

// A UTF-8 byte order mark, which some editors put at the start of a text file. The readers of input
// files (FFReader and the parameter reader) drop it from the first line of a file, so that the file reads
// as it would without it.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The first line of a file without a leading byte order mark.
inline std::string_view without_utf8_bom(std::string_view first_line) {
    return first_line.substr(0, kUtf8Bom.size()) == kUtf8Bom ? first_line.substr(kUtf8Bom.size()) : first_line;
}

// Parse a whole text as one integer / double in the free-format rules above; false if it is not one.
bool parse_int_text(std::string_view tok, int& v);
bool parse_double_text(std::string_view tok, double& v);

}  // namespace kivor
