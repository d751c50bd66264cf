// End-to-end helpers: run the real kivor binary in a scratch directory.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/testutil.h"

namespace kivor::test {

struct RunResult {
    int status = -1;     // exit status of the process (0 normal end)
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Run a shell command in dir, with a time limit in seconds (the process is killed beyond it), capturing
// its standard output and, apart, its standard error (through a file beside dir, not in it).
inline RunResult run_command(const std::filesystem::path& dir, const std::string& command, int timeout_s) {
    RunResult r;
    const std::string err = std::filesystem::absolute(dir).string() + ".stderr";
    const std::string cmd = "cd '" + dir.string() + "' && timeout -s KILL " + std::to_string(timeout_s) + " " +
                            command + " 2> '" + err + "' < /dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.errors = read_file(err);
    std::filesystem::remove(err);
    return r;
}

// Run kivor in dir, with an optional time limit in seconds.
inline RunResult run_kivor(const std::filesystem::path& dir, int timeout_s = 300) {
    return run_command(dir, "'" + std::string(KIVOR_BINARY) + "'", timeout_s);
}

}  // namespace kivor::test
