/*
 * Writes a plain text record of one model run and later checks a directory against it. Both
 * directions share the line format: a keyword first, then its values, and for a file its size,
 * hash and name. The writer puts an end line last, and the reader takes a record without it as
 * incomplete. The reader parses the whole record before it compares any file on disk, so a damaged
 * record yields a problem text and no list of differing files.
 */
#include "model/results_info.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/ffio.h"

namespace kivor {

namespace {

constexpr const char* kFormatLine = "kivor_results 1";

// The run's id, fixed at its first use: UTC time, process number and host name.
const std::string& run_id() {
    // The static is initialised once, so later calls in the process return the same id although
    // the clock has moved on.
    static const std::string id = [] {
        char when[32] = "unknown";
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        if (gmtime_r(&now, &utc)) std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
        char host[256] = {};
        // The size passed leaves out the last, zeroed byte, so a host name cut to fit still ends
        // in a null.
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown");
        std::string h(host);
        for (char& c : h)
            if (c == ' ' || c == '\t') c = '_';
        return std::string(when) + "-" + std::to_string(getpid()) + "-" + h;
    }();
    return id;
}

// Pads with zeros to 16 digits, so 255 becomes 00000000000000ff; parse_file_line refuses a hash of
// another length.
std::string hex16(std::uint64_t v) {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// The name goes last because it may hold blanks, and the reader takes the rest of the line as the
// name.
std::string file_line(const char* kind, const InputFilePrint& f) {
    return std::string(kind) + " " + std::to_string(f.size) + " " + hex16(f.hash) + " " + f.name;
}

// Cuts at most max_items - 1 words and keeps the remainder as one item: with 4, "input 120 <hash>
// my file.inp" ends in "my file.inp". The items are views into s, which must outlive them.
std::vector<std::string_view> split_blanks(std::string_view s, std::size_t max_items) {
    std::vector<std::string_view> v;
    std::size_t i = 0;
    while (i < s.size() && v.size() + 1 < max_items) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t e = i;
        while (e < s.size() && s[e] != ' ' && s[e] != '\t') ++e;
        if (e > i) v.push_back(s.substr(i, e - i));
        i = e;
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t e = s.size();
    while (e > i && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    if (e > i) v.push_back(s.substr(i, e - i));  // the rest: a name may hold blanks
    return v;
}

// One "input"/"result" line into f; false when it is not one of the format.
bool parse_file_line(const std::vector<std::string_view>& t, InputFilePrint& f) {
    if (t.size() != 4 || t[2].size() != 16) return false;
    const auto a = std::from_chars(t[1].data(), t[1].data() + t[1].size(), f.size);
    const auto b = std::from_chars(t[2].data(), t[2].data() + t[2].size(), f.hash, 16);
    // from_chars stops at the first character that does not fit, so the end pointer must be
    // checked too: "12x" would otherwise pass as 12.
    if (a.ec != std::errc() || a.ptr != t[1].data() + t[1].size()) return false;
    if (b.ec != std::errc() || b.ptr != t[2].data() + t[2].size()) return false;
    f.name = std::string(t[3]);
    return true;
}

}  // namespace

// The results listed are those output_files() reports at this moment, so call this after the other
// results are written. A negative nphot leaves out the packages line. A nonzero iscat must be 1 or
// 2, or the reader calls the record damaged.
void write_results_info(const std::vector<InputFilePrint>& inputs, long long nphot, long long iseed, int iscat) {
    TextWriter w(kResultsInfoFile, TextWriter::Replace::whole);
    w.line(kFormatLine);
    w.line("run " + run_id());
    if (nphot >= 0) w.line("packages " + std::to_string(nphot) + " seed " + std::to_string(iseed));
    if (iscat != 0) w.line("iscat " + std::to_string(iscat));
    for (const InputFilePrint& f : inputs) w.line(file_line("input", f));
    for (const InputFilePrint& f : output_files())
        if (f.name != kResultsInfoFile) w.line(file_line("result", f));
    w.line("end");
    w.close();
}

ResultsInfoCheck check_results_info(const std::string& dir) {
    ResultsInfoCheck c;
    // Names in the record are taken relative to dir: "run1" gives "run1/", while an empty dir or
    // "." gives the bare name.
    const std::string prefix = dir.empty() || dir == "." ? std::string() : dir + "/";
    const std::string name = prefix + kResultsInfoFile;
    if (!file_exists(name)) return c;
    auto damaged = [&c](const std::string& why) {
        c.state = ResultsInfoCheck::State::damaged;
        c.problem = why;
        return c;
    };
    FFReader r(name);
    if (r.at_end() || r.read_line_text() != kFormatLine) return damaged("its first line is not \"kivor_results 1\"");
    bool ended = false;
    while (!r.at_end()) {
        const std::string line = r.read_line_text();
        // Tested before blank lines are skipped, so even an empty line after the end line counts
        // as damage.
        if (ended) return damaged("it goes on after its end line");
        const auto t = split_blanks(line, 4);
        if (t.empty()) continue;
        if (t[0] == "end" && t.size() == 1) {
            ended = true;
        } else if (t[0] == "run" && t.size() >= 2 && c.run_id.empty()) {
            // Skips "run" and one blank. A second run line fails the empty run_id test above and
            // ends in the format error below.
            c.run_id = line.substr(line.find("run") + 4);
            while (!c.run_id.empty() && (c.run_id.back() == ' ' || c.run_id.back() == '\r')) c.run_id.pop_back();
        } else if (t[0] == "packages") {
            // Room for five items makes surplus text show: "packages 1000 seed 42 7" gives five,
            // not four, and is refused.
            const auto u = split_blanks(line, 5);
            auto number = [](std::string_view v, long long& out) {
                const auto res = std::from_chars(v.data(), v.data() + v.size(), out);
                return res.ec == std::errc() && res.ptr == v.data() + v.size();
            };
            if (u.size() != 4 || u[2] != "seed" || !number(u[1], c.nphot) || !number(u[3], c.seed) || c.nphot < 0)
                return damaged("line " + std::to_string(r.line_number()) + " is damaged");
        } else if (t[0] == "iscat") {
            bool ok = t.size() == 2;
            if (ok) {
                const auto res = std::from_chars(t[1].data(), t[1].data() + t[1].size(), c.iscat);
                ok = res.ec == std::errc() && res.ptr == t[1].data() + t[1].size() && c.iscat >= 1 && c.iscat <= 2;
            }
            if (!ok) return damaged("line " + std::to_string(r.line_number()) + " is damaged");
        } else if (t[0] == "input" || t[0] == "result") {
            InputFilePrint f;
            if (!parse_file_line(t, f)) return damaged("line " + std::to_string(r.line_number()) + " is damaged");
            (t[0] == "input" ? c.inputs : c.results).push_back(f);
        } else {
            return damaged("line " + std::to_string(r.line_number()) + " is not of its format");
        }
    }
    if (!ended) return damaged("it ends before its end line (written incompletely)");
    if (c.run_id.empty()) return damaged("it names no run");
    // Complete describes the record alone; files that have changed or are gone appear in differing
    // and leave the state as it is.
    c.state = ResultsInfoCheck::State::complete;

    auto matches = [&prefix](const InputFilePrint& f) {
        const std::string path = prefix + f.name;
        if (!file_exists(path)) return false;
        const InputFilePrint now = file_print(path);
        return now.size == f.size && now.hash == f.hash;
    };
    auto is_result = [&c](const std::string& n) {
        for (const InputFilePrint& f : c.results)
            if (f.name == n) return true;
        return false;
    };
    // An input that the run also wrote as a result is compared only as a result, since its input
    // hash may describe the content before the rewrite.
    for (const InputFilePrint& f : c.inputs)
        if (!is_result(f.name) && !matches(f)) c.differing.push_back(f.name);
    for (const InputFilePrint& f : c.results)
        if (!matches(f)) c.differing.push_back(f.name);
    return c;
}

}  // namespace kivor
