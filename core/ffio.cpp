#include "core/ffio.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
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
    if (v == 0.0) {
        std::snprintf(out, sizeof out, "%21s", "0.0000000000000E+00");
        return out;
    }
    char buf[64];
    // d.ddddddddddddde+XX with 13 significant digits, then shift the point by one place.
    std::snprintf(buf, sizeof buf, "%.12e", std::fabs(v));
    const char* e = std::strchr(buf, 'e');
    int exp10 = std::atoi(e + 1) + 1;
    std::string digits;
    for (const char* p = buf; p < e; ++p)
        if (*p != '.') digits += *p;
    char expbuf[16];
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
void (*before_stdout_line)() = nullptr;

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
    if (held_lines.size() > std::size_t(kHeldLines)) held_lines.pop_front();
}
}  // namespace detail

void flush_stdout() {
    if (quiet_process) {
        held_lines.clear();
        return;
    }
    std::fflush(stdout);
}

void set_before_stdout_line(void (*fn)()) { before_stdout_line = fn; }

void set_quiet_process(bool quiet, std::string tag) {
    quiet_process = quiet;
    quiet_tag = std::move(tag);
    held_lines.clear();
}

bool writes_shared_output() { return !quiet_process; }

void release_held_stdout() {
    if (!quiet_process) return;
    for (const auto& l : held_lines) put_stdout_line(quiet_tag + l);
    held_lines.clear();
    std::fflush(stdout);
}

bool file_exists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

void remove_file_if_exists(const std::string& name) {
    if (!writes_shared_output()) return;
    if (file_exists(name)) std::remove(name.c_str());
}

void copy_file(const std::string& from, const std::string& to) {
    if (!writes_shared_output()) return;
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        say("ERROR: could not open file ", from, " to copy it to ", to);
        stop_code(13);
    }
    std::ostringstream content;
    content << in.rdbuf();
    TextWriter w(to);
    w.bytes(content.str());
    w.close();
}

// ---------------------------------------------------------------- TextWriter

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
        target_ = real ? std::string(real) : name_;
        std::free(real);
        tmp_ = target_ + ".tmp";
        std::remove(tmp_.c_str());  // a stale temporary of a killed run is replaced, never written through
        open_name = tmp_.c_str();
    }
    f_ = std::fopen(open_name, "w");
    if (!f_) {
        say("ERROR: could not open file ", name_, " for writing (", std::strerror(errno), ")");
        tmp_.clear();
        stop_code(13);
    }
}

TextWriter::~TextWriter() {
    if (f_) {
        // Closing in the destructor happens only when a stop unwinds past an open writer; the run is
        // ending anyway, so a failure here is not reported a second time.
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!tmp_.empty()) std::remove(tmp_.c_str());
}

void TextWriter::line(std::string_view text) {
    std::string s(text);
    if (s.empty() || s.back() != '\n') s += '\n';
    write_raw(s);
}

void TextWriter::bytes(std::string_view data) { write_raw(std::string(data)); }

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
        return;
    }
    if (!f_) return;
    errno = 0;
    bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
    if (ok && !tmp_.empty()) ok = fsync(fileno(f_)) == 0;
    ok = (std::fclose(f_) == 0) && ok;
    f_ = nullptr;
    if (!ok) fail();
    if (!tmp_.empty()) {
        if (std::rename(tmp_.c_str(), target_.c_str()) != 0) fail();
        tmp_.clear();
    }
    done_ = true;
    note_input_file_rewritten(name_, written_size_, written_hash_);
}

void TextWriter::fail() {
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
    stop_code(13);
}

// ---------------------------------------------------------------- number parsing

bool parse_int_text(std::string_view tok, int& v) {
    if (tok.empty()) return false;
    std::size_t i = 0;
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
bool is_sep(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\f' || c == '\v'; }
bool blank_line(const std::string& l) {
    for (char c : l)
        if (!is_sep(c)) return false;
    return true;
}
}  // namespace

FFReader::FFReader(std::string filename) : name_(std::move(filename)) {
    load({"Could not open file " + name_});
    note_input_file(name_);
}

FFReader::FFReader(std::string filename, const std::vector<std::string>& open_error_lines)
    : name_(std::move(filename)) {
    load(open_error_lines);
    note_input_file(name_);
}

void FFReader::load(const std::vector<std::string>& open_error_lines) {
    std::ifstream in(name_, std::ios::binary);
    struct stat st;
    if (!in || ::stat(name_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        for (const auto& l : open_error_lines) say(l);
        stop_code(13);
    }
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines_.push_back(std::move(l));
    }
}

bool FFReader::at_end() {
    std::size_t k = line_;
    while (k < lines_.size() && blank_line(lines_[k])) ++k;
    return k >= lines_.size();
}

void FFReader::begin_record() {
    cur_ = line_;
    col_ = 0;
}

void FFReader::end_record() {
    last_line_ = cur_;
    line_ = cur_ + 1;
}

std::string_view FFReader::next_token() {
    for (;;) {
        if (cur_ >= lines_.size()) {
            say("ERROR while reading file ", name_, ": the file ends before all values were read");
            say("      (", int(lines_.size()), " lines read)");
            stop_code(13);
        }
        const std::string& l = lines_[cur_];
        while (col_ < l.size() && is_sep(l[col_])) ++col_;
        if (col_ < l.size()) {
            std::size_t start = col_;
            while (col_ < l.size() && !is_sep(l[col_])) ++col_;
            return std::string_view(l).substr(start, col_ - start);
        }
        ++cur_;
        col_ = 0;
    }
}

void FFReader::bad_value(std::string_view tok, const char* what) {
    std::string shown(tok.substr(0, 40));
    say("ERROR while reading file ", name_, ", line ", int(cur_ + 1), ":");
    say("      expected ", what, ", found '", shown, "'");
    stop_code(13);
}

void FFReader::take(int& v) {
    auto tok = next_token();
    if (!parse_int_text(tok, v)) bad_value(tok, "an integer");
}

void FFReader::take(double& v) {
    auto tok = next_token();
    if (!parse_double_text(tok, v)) bad_value(tok, "a number");
}

void FFReader::read_array(double* p, int n) {
    begin_record();
    for (int i = 0; i < n; ++i) take(p[i]);
    end_record();
}

std::string FFReader::read_line_text() {
    while (line_ < lines_.size() && blank_line(lines_[line_])) ++line_;
    if (line_ >= lines_.size()) {
        say("ERROR while reading file ", name_, ": the file ends before all lines were read");
        stop_code(13);
    }
    last_line_ = line_;
    return lines_[line_++];
}

char FFReader::read_first_char() {
    std::string l = read_line_text();
    for (char c : l)
        if (!is_sep(c)) return c;
    return ' ';
}

}  // namespace kivor
