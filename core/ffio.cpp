#include "core/ffio.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fingerprint.h"
#include "core/stop.h"

namespace kivor {

std::string format_double(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string format_e21_13(double v) {
    // Fortran E21.13: sign, "0.", 13 digits, "E", sign, 2 exponent digits (3 when |exp| > 99), right-aligned.
    char out[64];
    // Not numbers: written as a Fortran run-time library writes them, right-aligned in the field (the
    // result check before the writers keeps them out of results; the format must not fail on them).
    if (std::isnan(v)) {
        std::snprintf(out, sizeof out, "%21s", "NaN");
        return out;
    }
    if (std::isinf(v)) {
        std::snprintf(out, sizeof out, "%21s", v > 0 ? "Infinity" : "-Infinity");
        return out;
    }
    // This also catches -0.0, which is therefore written without a sign. Zero has no leading
    // nonzero digit, so the exponent shift below would give it the exponent +01.
    if (v == 0.0) {
        std::snprintf(out, sizeof out, "%21s", "0.0000000000000E+00");
        return out;
    }
    char buf[64];
    // d.ddddddddddddde+XX with 13 significant digits, then shift the point by one place.
    std::snprintf(buf, sizeof buf, "%.12e", std::fabs(v));
    const char* e = std::strchr(buf, 'e');
    // Moving the point one place left raises the exponent by one: 1234.5 is printed as
    // 1.234500000000e+03 and becomes 0.1234500000000E+04. With a minus sign that is 20 characters,
    // so the field of 21 is wide enough.
    int exp10 = std::atoi(e + 1) + 1;
    std::string digits;
    for (const char* p = buf; p < e; ++p)
        if (*p != '.') digits += *p;
    char expbuf[16];
    // The decision uses the shifted exponent: 1e99 has exponent 100 after the shift and is written
    // with +100 and no E, which keeps the width unchanged.
    if (std::abs(exp10) <= 99)
        std::snprintf(expbuf, sizeof expbuf, "E%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    else
        std::snprintf(expbuf, sizeof expbuf, "%c%03d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    std::string s = std::string(v < 0 ? "-" : "") + "0." + digits + expbuf;
    std::snprintf(out, sizeof out, "%21s", s.c_str());
    return out;
}

namespace {
bool quiet_process = false;
std::string quiet_tag;
std::deque<std::string> held_lines;  // a quiet process's latest lines since its last flush
// Called before each line that really reaches standard output, not when a line is merely held;
// null means no call.
void (*before_stdout_line)() = nullptr;

// The hook must not print through this path while it is still installed, or it would be called
// again for its own line.
void put_stdout_line(const std::string& line) {
    if (before_stdout_line) before_stdout_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}
}  // namespace

namespace detail {
void write_stdout_line(const std::string& line) {
    if (!quiet_process) {
        put_stdout_line(line);
        return;
    }
    held_lines.push_back(line);
    // Dropping the oldest line keeps memory bounded however much a quiet process reports between
    // two flushes.
    if (held_lines.size() > std::size_t(kHeldLines)) held_lines.pop_front();
}
}  // namespace detail

// In a quiet process a flush forgets the held lines, so a later release shows only what was said
// after the last flush.
void flush_stdout() {
    if (quiet_process) {
        held_lines.clear();
        return;
    }
    std::fflush(stdout);
}

void set_before_stdout_line(void (*fn)()) { before_stdout_line = fn; }

// Clearing the held lines on every switch keeps lines from before it from being released later
// under the new tag.
void set_quiet_process(bool quiet, std::string tag) {
    quiet_process = quiet;
    quiet_tag = std::move(tag);
    held_lines.clear();
}

bool writes_shared_output() { return !quiet_process; }

// Prints the held lines, each with the tag in front, and flushes at once. The process stays quiet,
// and the list is emptied so that a second release does not repeat them.
void release_held_stdout() {
    if (!quiet_process) return;
    for (const auto& l : held_lines) put_stdout_line(quiet_tag + l);
    held_lines.clear();
    std::fflush(stdout);
}

// stat follows links, so a link whose target is missing counts as absent here, as does a name that
// cannot be examined.
bool file_exists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

namespace {

// The target of the symbolic link name ("" when it cannot be read).
std::string link_target(const std::string& name) {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink(name.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// Wait for a program to write into the named pipe fd (opened without blocking): true once there are data
// or the writer has come and gone; false when no writer has come within kPipeWriterWait seconds.
bool wait_for_pipe_writer(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    // A signal can interrupt poll before anything has happened; without the retry that would be
    // taken for a missing writer.
    while ((n = ::poll(&p, 1, kPipeWriterWait * 1000)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

}  // namespace

// Returns a descriptor that the caller must close, or -1 with the reason in why_not, worded to fit
// inside the caller's own message.
int open_input_file(const std::string& name, std::string& why_not) {
    struct stat lst;
    struct stat st;
    // lstat sees the link itself and stat its target. Checking this first lets the message name
    // the missing target, where open would report only that there is no such file.
    if (::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::stat(name.c_str(), &st) != 0) {
        why_not = "a link to " + link_target(name) + ", which does not exist";
        return -1;
    }
    // Without O_NONBLOCK, opening a named pipe waits for a writer, perhaps for ever.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why_not = std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        why_not = "a directory";
        ::close(fd);
        return -1;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        if (!wait_for_pipe_writer(fd)) {
            why_not = "a named pipe that no program wrote to within " + std::to_string(kPipeWriterWait) + " s";
            ::close(fd);
            return -1;
        }
    }
    // From here on reads wait for data as usual (a writer is there).
    const int flags = ::fcntl(fd, F_GETFL);
    // If the flag stayed set, a read from a pipe that is empty for a moment would fail with
    // EAGAIN, which the readers here treat as a read error.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// False means that nothing bears this name, so the caller may go on without the file. A link to a
// missing target stops the run instead, since otherwise an input that was meant to be there would
// be silently ignored.
bool optional_input_present(const std::string& name) {
    struct stat lst;
    if (::lstat(name.c_str(), &lst) != 0) return false;
    struct stat st;
    if (S_ISLNK(lst.st_mode) && ::stat(name.c_str(), &st) != 0) {
        const std::string target = link_target(name);
        say("ERROR: ", name, " is a link to ", target, ", which does not exist");
        stop_code(13, name + " is a symbolic link to " + target +
                          ", which does not exist: restore that file or remove the link.");
    }
    return true;
}

void remove_file_if_exists(const std::string& name) {
    forget_output_file(name);
    if (!writes_shared_output()) return;
    if (file_exists(name)) std::remove(name.c_str());
}

// A quiet process returns before it opens the source, so it neither waits on a pipe nor stops for
// a missing file.
void copy_file(const std::string& from, const std::string& to) {
    if (!writes_shared_output()) return;
    std::string why_not;
    const int fd = open_input_file(from, why_not);
    if (fd < 0) {
        say("ERROR: could not open file ", from, " to copy it to ", to);
        stop_code(13, "the file " + from + " could not be opened to copy it to " + to + " (" + why_not +
                          "): it must be a readable file.");
    }
    TextWriter w(to);
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            say("ERROR: could not read file ", from, " to copy it to ", to, " (", std::strerror(err), ")");
            stop_code(13, "the file " + from + " could not be read to copy it to " + to + ".");
        }
        if (n == 0) break;
        w.bytes(std::string_view(buf.data(), std::size_t(n)));
    }
    ::close(fd);
    // Closing explicitly is what completes the copy and reports late write errors; the destructor
    // would discard a temporary.
    w.close();
}

// ---------------------------------------------------------------- TextWriter

namespace {
// Make a file's directory entry durable (its creation or the rename onto it). A directory that cannot
// be opened or synced (some file systems refuse) does not make the file's content invalid.
void sync_directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    (void)::fsync(dfd);
    ::close(dfd);
}
}  // namespace

TextWriter::TextWriter(std::string filename, Replace mode)
    : name_(std::move(filename)), written_hash_(kFnvOffsetBasis) {
    discard_ = !writes_shared_output();  // a quiet process: nothing is opened, every write is discarded
    if (discard_) return;
    const char* open_name = name_.c_str();
    struct stat st;
    if (mode == Replace::whole && ::stat(name_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        mode = Replace::in_place;  // a device or other special file is written, never replaced
    if (mode == Replace::whole) {
        // Replace the target of a symbolic link, so that the link itself stays.
        char* real = ::realpath(name_.c_str(), nullptr);
        // realpath gives null for a file that does not exist yet, and then the name itself is the
        // target.
        target_ = real ? std::string(real) : name_;
        std::free(real);
        // The temporary lies in the target's directory, because rename cannot move a file from one
        // file system to another.
        tmp_ = target_ + ".tmp";
        std::remove(tmp_.c_str());  // a stale temporary of a killed run is replaced, never written through
        open_name = tmp_.c_str();
    }
    f_ = std::fopen(open_name, "w");
    if (!f_) {
        const int err = errno;
        say("ERROR: could not open file ", name_, " for writing (", std::strerror(err), ")");
        tmp_.clear();
        stop_code(13, "the file " + name_ + " could not be created (" + std::strerror(err) +
                          "): make the working directory writable and remove whatever is in that file's place.");
    }
}

TextWriter::~TextWriter() {
    if (f_) {
        // Closing in the destructor happens only when a stop unwinds past an open writer; the run is
        // ending anyway, so a failure here is not reported a second time.
        std::fclose(f_);
        f_ = nullptr;
    }
    // close() empties tmp_ after the rename, so a name still set here belongs to an unfinished
    // file. Removing it leaves the target with its previous content.
    if (!tmp_.empty()) std::remove(tmp_.c_str());
}

// Adds a newline only when the text does not end in one; an empty text gives an empty line.
void TextWriter::line(std::string_view text) {
    std::string s(text);
    if (s.empty() || s.back() != '\n') s += '\n';
    write_raw(s);
}

void TextWriter::bytes(std::string_view data) { write_raw(std::string(data)); }

// Size and hash are updated before the discard test, so a quiet process arrives at the same
// fingerprint as one that really writes the bytes. The hash continues from its previous value, so
// it does not depend on how the data are split into calls.
void TextWriter::write_raw(const std::string& s) {
    written_size_ += s.size();
    written_hash_ = fnv1a64(s.data(), s.size(), written_hash_);
    if (discard_) return;
    if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) fail();
}

void TextWriter::close() {
    if (done_) return;
    if (discard_) {
        done_ = true;
        note_input_file_rewritten(name_, written_size_, written_hash_);
        note_output_file(name_, written_size_, written_hash_);
        return;
    }
    if (!f_) return;
    errno = 0;
    bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
    // On disk before the run reports anything as written: a regular file is synced (a device or pipe
    // written in place has nothing to sync), and so is the directory that holds its name.
    struct stat st;
    if (ok && ::fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) ok = fsync(fileno(f_)) == 0;
    ok = (std::fclose(f_) == 0) && ok;
    f_ = nullptr;
    if (!ok) fail();
    if (!tmp_.empty()) {
        if (std::rename(tmp_.c_str(), target_.c_str()) != 0) fail();
        tmp_.clear();
    }
    sync_directory_of(target_.empty() ? name_ : target_);
    done_ = true;
    note_input_file_rewritten(name_, written_size_, written_hash_);
    note_output_file(name_, written_size_, written_hash_);
}

void TextWriter::fail() {
    // errno is saved first because the fclose and remove below may change it.
    int err = errno != 0 ? errno : EIO;
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!tmp_.empty()) {
        std::remove(tmp_.c_str());
        tmp_.clear();
    }
    say("ERROR: could not write file ", name_, " completely (", std::strerror(err), ")");
    stop_code(13, "the file " + name_ + " could not be written completely (" + std::strerror(err) +
                      "): free disk space (or raise the file size limit) and run again; nothing was reported as done.");
}

// ---------------------------------------------------------------- number parsing

bool parse_int_text(std::string_view tok, int& v) {
    if (tok.empty()) return false;
    std::size_t i = 0;
    // from_chars accepts a leading minus but no plus, so the plus is stepped over here.
    if (tok[0] == '+') i = 1;
    const char* b = tok.data() + i;
    const char* e = tok.data() + tok.size();
    if (b == e) return false;
    long long x = 0;
    auto res = std::from_chars(b, e, x);
    if (res.ec != std::errc() || res.ptr != e) return false;
    if (x < -2147483648LL || x > 2147483647LL) return false;
    v = int(x);
    return true;
}

// Fortran exponents are accepted by turning d into e: "1.5D3" gives 1500. The whole token must be
// consumed, so "1.5abc" is refused, and v is then left unchanged.
bool parse_double_text(std::string_view tok, double& v) {
    if (tok.empty() || tok.size() > 200) return false;
    std::string s(tok);
    for (char& c : s)
        if (c == 'd' || c == 'D') c = 'e';
    // Only decimal forms (and nan/inf) are numbers here; strtod would also take hexadecimal text.
    for (char c : s)
        if (c == 'x' || c == 'X') return false;
    char* end = nullptr;
    errno = 0;
    double x = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || end == s.c_str()) return false;
    v = x;  // values beyond the double range read as +-inf or underflow to 0, as a Fortran read would
    return true;
}

// ---------------------------------------------------------------- FFReader

namespace {
// Commas count as blanks and runs of separators as one, so "1,,2" holds two values, not three.
// Newlines are absent from the set because fetch_line has already removed them.
bool is_sep(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\f' || c == '\v'; }
bool blank_line(const std::string& l) {
    for (char c : l)
        if (!is_sep(c)) return false;
    return true;
}
constexpr std::size_t kReadChunk = 1 << 16;
}  // namespace

// The file is noted only after it has opened, since a failed open has already stopped the run.
FFReader::FFReader(std::string filename) : name_(std::move(filename)) {
    open({"Could not open file " + name_});
    note_input_file(name_);
}

FFReader::FFReader(std::string filename, const std::vector<std::string>& open_error_lines)
    : name_(std::move(filename)) {
    open(open_error_lines);
    note_input_file(name_);
}

FFReader::~FFReader() {
    if (fd_ >= 0) ::close(fd_);
}

void FFReader::open(const std::vector<std::string>& open_error_lines) {
    std::string why_not;
    fd_ = open_input_file(name_, why_not);
    if (fd_ < 0) {
        for (const auto& l : open_error_lines) say(l);
        stop_code(13, "the input file " + name_ + " could not be opened (" + why_not +
                          "): put a readable " + name_ + " in the working directory.");
    }
    struct stat st;
    // Only a regular file has a size known in advance. For a pipe, regular_ is not set here and
    // expect_records relies on the running count in fetch_line.
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        regular_ = true;
        size_ = st.st_size;
    }
    buf_.resize(kReadChunk);
}

// More bytes into buf_; 0 at the end of the file. A read error stops the run.
int FFReader::fill_buffer() {
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n >= 0) {
            // The old content is overwritten, so this may be called only when all of it has been
            // consumed, as fetch_line makes sure.
            bpos_ = 0;
            blen_ = std::size_t(n);
            return int(n);
        }
        if (errno == EINTR) continue;
        const int err = errno;
        say("ERROR while reading file ", name_, ": ", std::strerror(err));
        stop_code(13, "the input file " + name_ + " could not be read (" + std::strerror(err) +
                          "): check the file and the disk it is on.");
    }
}

// The next line of the file into line_ (without its line end; a carriage return before the newline is
// dropped); false at the end of the file. A last line without a newline is a line.
bool FFReader::fetch_line() {
    line_.clear();
    col_ = 0;
    if (eof_) return false;
    bool any = false;
    for (;;) {
        if (bpos_ >= blen_ && fill_buffer() == 0) {
            eof_ = true;
            if (!any) return false;
            break;
        }
        any = true;
        const char* b = buf_.data() + bpos_;
        const char* nl = static_cast<const char*>(std::memchr(b, '\n', blen_ - bpos_));
        const std::size_t n = nl ? std::size_t(nl - b) : blen_ - bpos_;
        if (line_.size() + n > std::size_t(kMaxInputLine)) {
            say("ERROR while reading file ", name_, ", line ", line_no_ + 1, ":");
            say("      the line is longer than ", kMaxInputLine, " characters");
            stop_code(13, name_ + " has a line longer than " + std::to_string(kMaxInputLine) +
                              " characters (line " + std::to_string(line_no_ + 1) +
                              "), which no model file has: check that it is the right file, a text file.");
        }
        line_.append(b, n);
        bytes_taken_ += (long long)n;
        bpos_ += n;
        if (nl) {
            ++bpos_;
            ++bytes_taken_;
            break;
        }
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_no_ == 0 && line_.size() != without_utf8_bom(line_).size()) line_.erase(0, kUtf8Bom.size());
    ++line_no_;
    if (budget_ >= 0 && bytes_taken_ > budget_) {
        say("ERROR while reading file ", name_, ": more than ", budget_,
            " bytes, more than the model needs");
        stop_code(13, name_ + " delivers more data than its counts need (more than " + std::to_string(budget_) +
                          " bytes): check that it is the right file.");
    }
    return true;
}

// Sets a byte limit for the rest of the file, counted from the lines already taken, so it belongs
// after the header that holds the counts. A regular file that is too large is refused at once,
// before its data are read.
void FFReader::expect_records(long long nrecords) {
    if (nrecords < 0) nrecords = 0;
    budget_ = bytes_taken_ + nrecords * kMaxRecordBytes + kTrailingBytes;
    if (regular_ && size_ > budget_) {
        say("ERROR: file ", name_, " holds ", size_, " bytes, more than its ", nrecords,
            " records can need (at most ", budget_, " bytes)");
        stop_code(13, name_ + " is far larger than the model needs (" + std::to_string(size_) + " bytes for " +
                          std::to_string(nrecords) + " more records): check that it is the right file.");
    }
}

// Looks ahead past blank lines. A line with content is kept in line_ and marked pending, so the
// next record starts with it instead of skipping it; what remained of the previous line is lost.
bool FFReader::at_end() {
    for (;;) {
        if (pending_ && !blank_line(line_)) return false;
        if (!fetch_line()) {
            pending_ = false;
            return true;
        }
        pending_ = true;
    }
}

// Each record starts on a new line, as in a Fortran list-directed read: if one value is read from
// "7 8", the 8 is dropped when the next record begins.
void FFReader::begin_record() {
    if (!pending_) fetch_line();  // at the end of the file next_token reports it
    pending_ = false;
    col_ = 0;
}

void FFReader::end_record() { last_line_ = line_no_; }

// Values may continue over any number of lines, blank ones included. The returned view points into
// line_ and is valid only until the next fetch_line, so it must be parsed before another token is
// requested.
std::string_view FFReader::next_token() {
    for (;;) {
        const std::string& l = line_;
        while (col_ < l.size() && is_sep(l[col_])) ++col_;
        if (col_ < l.size()) {
            std::size_t start = col_;
            while (col_ < l.size() && !is_sep(l[col_])) ++col_;
            return std::string_view(l).substr(start, col_ - start);
        }
        if (!fetch_line()) {
            say("ERROR while reading file ", name_, ": the file ends before all values were read");
            say("      (", line_no_, " lines read)");
            stop_code(13, name_ + " ends before all its values were read (after " + std::to_string(line_no_) +
                              " lines): check that the file is complete and that its counts match the grid.");
        }
    }
}

void FFReader::bad_value(std::string_view tok, const char* what) {
    // Cut to 40 characters, so that a long run of binary data does not flood the message.
    std::string shown(tok.substr(0, 40));
    say("ERROR while reading file ", name_, ", line ", line_no_, ":");
    say("      expected ", what, ", found '", shown, "'");
    // The sentence shows bytes that are not printable text (a binary file) as \xNN.
    std::string printable;
    // As unsigned char, bytes from 0x80 up stay positive and print as two hex digits; a plain char
    // could be negative and print as eight.
    for (unsigned char c : shown) {
        if (c >= 0x20 && c < 0x7f) {
            printable += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            printable += hex;
        }
    }
    stop_code(13, name_ + ", line " + std::to_string(line_no_) + ": '" + printable + "' is not " + what +
                      "; correct that value (is it a text file of the model?).");
}

void FFReader::take(int& v) {
    auto tok = next_token();
    if (!parse_int_text(tok, v)) bad_value(tok, "an integer");
}

void FFReader::take(double& v) {
    auto tok = next_token();
    if (!parse_double_text(tok, v)) bad_value(tok, "a number");
    // The parser lets nan and inf through, and 1e400 becomes inf, so they are refused here.
    // read_unchecked is the way to read a value without this test.
    if (!std::isfinite(v)) bad_value(tok, "a finite number");
}

void FFReader::read_unchecked(double& v) {
    begin_record();
    auto tok = next_token();
    if (!parse_double_text(tok, v)) bad_value(tok, "a number");
    end_record();
}

// Reads n values as one record, however they are spread over lines. Even with n = 0 a line is
// consumed, because begin_record fetches one.
void FFReader::read_array(double* p, int n) {
    begin_record();
    for (int i = 0; i < n; ++i) take(p[i]);
    end_record();
}

std::string FFReader::read_line_text() {
    if (at_end()) {
        say("ERROR while reading file ", name_, ": the file ends before all lines were read");
        stop_code(13, name_ + " ends before all its lines were read (after " + std::to_string(line_no_) +
                          " lines): check that the file is complete.");
    }
    // at_end left the line pending; clearing the mark makes the next record start on the line
    // after it.
    pending_ = false;
    last_line_ = line_no_;
    return line_;
}

char FFReader::read_first_char() {
    std::string l = read_line_text();
    for (char c : l)
        if (!is_sep(c)) return c;
    // Not reached in practice, because read_line_text returns only lines with at least one
    // character that is not a separator.
    return ' ';
}

}  // namespace kivor
