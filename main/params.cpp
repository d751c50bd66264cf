// The parameter file reader: kivor.inp in keyword layout.
//
// The file is read once into block parses (one stored line of PARSE_LINE_LEN characters per file line,
// blank-padded). Each typed look-up splits every stored line into "name = value", consumes the line whose
// name is the keyword, and marks blank and comment lines as consumed too. After all look-ups every line
// that nothing consumed is reported as an unknown variable.
//
// Robustness: a file line of any length is consumed completely, but only its first 158 characters are
// stored; the bytes of the line are stored as they are (binary bytes included, they simply never match a
// keyword). A carriage return that ends a line (files written with CRLF line ends) is dropped, so that
// such a file reads like the same file with plain line ends. A UTF-8 byte order mark at the start of the
// file (written by some editors) is dropped. A last line without a newline is a line.
#include "main/params.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"

namespace kivor {

namespace {

// Characters of a file line that are stored; the rest of the line is ignored.
constexpr int kStoredChars = 158;

constexpr const char* kParamFile = "kivor.inp";

// The stored line il (1-based) as a view of its full PARSE_LINE_LEN characters.
std::string_view stored_line(int il) { return std::string_view(parses.lines[il - 1], PARSE_LINE_LEN); }

std::string_view trim_trailing_blanks(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return s.substr(0, n);
}

// The first free-format item of a value text: the text up to the first blank, tab, comma or carriage
// return, after skipping such separators at its start. Empty when the text holds only separators.
std::string_view first_item(std::string_view text) {
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; };
    std::size_t b = 0;
    while (b < text.size() && sep(text[b])) ++b;
    std::size_t e = b;
    while (e < text.size() && !sep(text[e])) ++e;
    return text.substr(b, e - b);
}

// Position (1-based) of the terminating "@" among positions 2..80 of the keyword; stops if absent.
int keyword_length(std::string_view keyword) {
    const int last = std::min<int>(PARSE_NAME_LEN, int(keyword.size()));
    for (int i = 2; i <= last; ++i)
        if (keyword[i - 1] == '@') return i - 1;
    say("INTERNAL ERROR: Keywords must end with @!!!");
    stop_plain();
}

// A value text that is not a number of the requested type ends the run with a read error.
[[noreturn]] void bad_parameter_value(std::string_view name, std::string_view text, const char* what) {
    say("ERROR while reading file ", kParamFile, ": the value of ", name, " is not ", what, ": '", text, "'");
    stop_code(13, "kivor.inp gives " + std::string(name) + " = " + std::string(text) + ", which is not " + what +
                      ": correct that value.");
}

// The look-up shared by the integer and double versions: finds the one line giving the keyword and
// hands its value text to store(name, text).
template <class Store>
void parse_input_value(std::string_view keyword, Store store) {
    const int k = keyword_length(keyword);
    if (parsei.nrlines == 0) return;
    bool found = false;
    char name[PARSE_NAME_LEN];
    char value[PARSE_NAME_LEN];
    for (int il = 1; il <= parsei.nrlines; ++il) {
        int lenname = 0, lenvalue = 0, skip = 0;
        parse_name_value(stored_line(il), name, lenname, value, lenvalue, skip);
        if (skip != 0) {
            parsei.lineok(il) = 1;
            continue;
        }
        const std::string_view nm(name, std::size_t(lenname));
        if (stringcompare(nm, keyword, k) && lenname == k) {
            if (found) {
                say("Found one parameter more than once");
                say("in the input file: ", nm);
                say("*** ABORTING ***");
                stop_plain("kivor.inp gives " + std::string(nm) + " on more than one line: keep one of them.");
            }
            store(nm, std::string_view(value, std::size_t(lenvalue)));
            found = true;
            parsei.lineok(il) = 1;
        }
    }
}

}  // namespace

void read_input_file(std::FILE* f) {
    int i = 1;
    for (;;) {
        // Read one line byte by byte (a NUL byte is data, not an end), keeping its first 158 characters.
        char buf[kStoredChars];
        int nstored = 0;
        long ntotal = 0;
        int c = 0;
        bool last_was_cr = false;
        while ((c = std::getc(f)) != EOF && c != '\n') {
            if (nstored < kStoredChars) buf[nstored++] = char(c);
            ++ntotal;
            last_was_cr = (c == '\r');
            if (ntotal > kMaxInputLine) {
                say("ERROR while reading file ", kParamFile, ", line ", i, ":");
                say("      the line is longer than ", kMaxInputLine, " characters");
                stop_code(13, "kivor.inp has a line longer than " + std::to_string(kMaxInputLine) +
                                  " characters (line " + std::to_string(i) +
                                  "): it must be a text file of lines \"name = value\".");
            }
        }
        if (std::ferror(f)) {
            say("ERROR while reading file ", kParamFile, ": the file cannot be read");
            stop_code(13, "kivor.inp could not be read: check the file and the disk it is on.");
        }
        if (c == EOF && ntotal == 0) break;               // end of file
        if (last_was_cr && ntotal == nstored) --nstored;  // CRLF line end
        if (i == 1 && without_utf8_bom(std::string_view(buf, std::size_t(nstored))).size() != std::size_t(nstored)) {
            nstored -= int(kUtf8Bom.size());
            std::memmove(buf, buf + kUtf8Bom.size(), std::size_t(nstored));
        }
        char* line = parses.lines[i - 1];
        std::memset(line, ' ', PARSE_LINE_LEN);
        std::memcpy(line, buf, std::size_t(nstored));
        parsei.lineok(i) = 0;
        if (i == PARSE_LINES_MAX) {
            say("Input file contains too many lines...");
            stop_plain("kivor.inp has 100 lines or more: keep it to at most 99 lines (comments included).");
        }
        ++i;
        if (c == EOF) break;  // last line without a newline
    }
    parsei.nrlines = i - 1;
}

void parse_name_value(std::string_view line, char* name, int& lenname, char* value, int& lenvalue, int& skip) {
    std::memset(name, ' ', PARSE_NAME_LEN);
    std::memset(value, ' ', PARSE_NAME_LEN);
    lenname = 0;
    lenvalue = 0;
    skip = 0;
    // Positions count from 1: ch(i) is line[i-1].
    auto ch = [&](int i) { return line[std::size_t(i - 1)]; };
    const int L = int(trim_trailing_blanks(line).size());

    // Blank line, or a line whose only character is in column 1.
    if (L <= 1) {
        skip = 1;
        return;
    }
    int p = 0;
    for (int i = 1; i <= L - 1; ++i)
        if (ch(i) != ' ') {
            p = i;
            break;
        }
    // Only the last character is non-blank.
    if (p == 0) {
        skip = 1;
        return;
    }
    // Comment line.
    if (ch(p) == ';') {
        skip = 1;
        return;
    }
    if (p == L - 1) return;
    int q = 0;
    for (int i = p + 1; i <= L - 1; ++i)
        if (ch(i) == ' ' || ch(i) == '=') {
            q = i;
            break;
        }
    if (q == 0) return;
    if (q - p > PARSE_NAME_LEN) {
        say("Variable name too long");
        stop_plain("a line of kivor.inp has a name longer than 80 characters: write lines \"name = value\" "
                   "with the keywords of README.md.");
    }
    lenname = q - p;
    std::memcpy(name, line.data() + (p - 1), std::size_t(lenname));

    // The "=" must come after the name and before the last non-blank column.
    int e = 0;
    for (int i = q; i <= L - 1; ++i)
        if (ch(i) == '=') {
            e = i;
            break;
        }
    if (e == 0) {
        std::memset(name, ' ', PARSE_NAME_LEN);
        lenname = 0;
        return;
    }
    // Column L is non-blank and e < L, so a value start always exists.
    int s = e + 1;
    while (ch(s) == ' ') ++s;
    int t = s;
    while (t + 1 <= L && ch(t + 1) != ' ' && ch(t + 1) != ';') ++t;
    if (t - s + 1 > PARSE_NAME_LEN) {
        say("Value length too long");
        stop_plain("a value in kivor.inp is longer than 80 characters: give each value as one number.");
    }
    lenvalue = t - s + 1;
    std::memcpy(value, line.data() + (s - 1), std::size_t(lenvalue));
}

bool stringcompare(std::string_view a, std::string_view b, int n) {
    if (n > PARSE_NAME_LEN) stop_plain();
    if (n < 1) return false;
    // Texts shorter than n compare as if padded with blanks.
    for (int i = 0; i < n; ++i) {
        const char ca = std::size_t(i) < a.size() ? a[std::size_t(i)] : ' ';
        const char cb = std::size_t(i) < b.size() ? b[std::size_t(i)] : ' ';
        if (ca != cb) return false;
    }
    return true;
}

void parse_input_integer(std::string_view keyword, int& value) {
    parse_input_value(keyword, [&](std::string_view name, std::string_view text) {
        if (!parse_int_text(first_item(text), value)) bad_parameter_value(name, text, "an integer");
    });
}

void parse_input_double(std::string_view keyword, double& value) {
    parse_input_value(keyword, [&](std::string_view name, std::string_view text) {
        if (!parse_double_text(first_item(text), value)) bad_parameter_value(name, text, "a number");
    });
}

void check_all_lines_ok(int& err) {
    err = 0;
    for (int il = 1; il <= parsei.nrlines; ++il) {
        if (parsei.lineok(il) != 0) continue;
        say("ERROR in input file: variable unknown:");
        say(trim_trailing_blanks(stored_line(il)));
        err = 1;
    }
}

}  // namespace kivor
