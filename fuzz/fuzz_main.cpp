// libFuzzer entry points of one harness. The harness is chosen at build time (KIVOR_FUZZ_TARGET, the name of
// a target in fuzz_targets.cpp). At start the process writes the valid model into a fresh temporary directory,
// which becomes its working directory for the whole run and is removed at exit (kept, and its name printed on
// stderr, when the environment variable KIVOR_FUZZ_KEEP_DIR is set: to look at the model or take seeds
// from it, such as the valid safety backups of the backup harnesses). Then stdout goes to /dev/null: the
// readers' messages would only slow the fuzzer down.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"

#ifndef KIVOR_FUZZ_TARGET
#error "KIVOR_FUZZ_TARGET must name the harness"
#endif

namespace {

const kivor::fuzz::Target* g_target = nullptr;
std::filesystem::path g_dir;

void remove_model_dir() {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_target = kivor::fuzz::find_target(KIVOR_FUZZ_TARGET);
    if (!g_target) {
        std::fprintf(stderr, "unknown fuzz target %s\n", KIVOR_FUZZ_TARGET);
        std::abort();
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivor-fuzz-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    g_dir = buf.data();
    std::filesystem::current_path(g_dir);
    if (std::getenv("KIVOR_FUZZ_KEEP_DIR"))
        std::fprintf(stderr, "model directory kept: %s\n", g_dir.c_str());
    else
        std::atexit(remove_model_dir);
    try {
        kivor::fuzz::prepare_model_dir(*g_target, KIVOR_FIXTURE_DIR);
    } catch (const kivor::KivorStop& s) {
        std::fflush(stdout);
        std::fprintf(stderr, "the valid model of harness %s could not be prepared:%s\n", g_target->name,
                     kivor::stop_line(s).c_str());
        std::abort();
    }
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kivor::fuzz::run_input(*g_target, data, size);
    return 0;
}
