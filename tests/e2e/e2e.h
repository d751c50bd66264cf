// End-to-end helpers: run the real kivor binary in a scratch directory.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "tests/testutil.h"

namespace kivor::test {

struct RunResult {
    int status = -1;     // exit status of the process (0 normal end)
    std::string output;  // standard output: the program's messages
    std::string errors;  // standard error: the progress display and the diagnostics meant for it
};

// Run a shell command in dir, with a time limit in seconds (the process is killed beyond it), capturing
// its standard output and, apart, its standard error (through a file outside dir).
inline RunResult run_command(const std::filesystem::path& dir, const std::string& command, int timeout_s) {
    RunResult r;
    std::string err_name = (std::filesystem::temp_directory_path() / "kivor-stderr-XXXXXX").string();
    const int err_fd = mkstemp(err_name.data());
    if (err_fd < 0) return r;
    close(err_fd);
    const std::string cmd = "cd '" + dir.string() + "' && timeout -s KILL " + std::to_string(timeout_s) + " " +
                            command + " 2>'" + err_name + "' < /dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.errors = read_file(err_name);
    std::filesystem::remove(err_name);
    return r;
}

// What is wrong with dir/kivor_results.info ("" when nothing): it must be complete, name a run, and give
// for every file it lists the length and 64-bit FNV-1a digest (16 hexadecimal digits) of that file in dir
// (of its result line for a file listed as both input and result).
inline std::string results_info_problem(const std::filesystem::path& dir) {
    const auto p = dir / "kivor_results.info";
    if (!std::filesystem::exists(p)) return "kivor_results.info was not written";
    const auto lines = lines_of(read_file(p));
    if (lines.size() < 3 || lines.front() != "kivor_results 1" || lines[1].rfind("run ", 0) != 0 ||
        lines[1].size() < 5 || lines.back() != "end")
        return "kivor_results.info is not complete";
    std::map<std::string, std::pair<std::string, std::string>> last;  // name -> (length, digest)
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string kind, length, digest, name;
        in >> kind >> length >> digest >> name;
        if (kind == "packages" && i == 2) continue;  // "packages <nphot> seed <iseed>"
        if ((kind != "input" && kind != "result") || digest.size() != 16) return "bad line: " + lines[i];
        if (kind == "result" || !last.count(name)) last[name] = {length, digest};
    }
    for (const auto& [name, rec] : last) {
        if (!std::filesystem::exists(dir / name)) return name + " is listed but missing";
        const std::string text = read_file(dir / name);
        std::uint64_t h = 14695981039346656037ULL;
        for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
        if (rec.first != std::to_string(text.size()) || rec.second != hex)
            return name + ": listed as " + rec.first + " " + rec.second + ", is " + std::to_string(text.size()) + " " +
                   hex;
    }
    return "";
}

// Run kivor in dir, with an optional time limit in seconds.
inline RunResult run_kivor(const std::filesystem::path& dir, int timeout_s = 300) {
    return run_command(dir, "'" + std::string(KIVOR_BINARY) + "'", timeout_s);
}

}  // namespace kivor::test
