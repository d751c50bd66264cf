// End-to-end helpers: run the real kivor binary in a scratch directory.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Run kivor in dir, with an optional time limit in seconds.
inline RunResult run_kivor(const std::filesystem::path& dir, int timeout_s = 300) {
    return run_command(dir, "'" + std::string(KIVOR_BINARY) + "'", timeout_s);
}

}  // namespace kivor::test
