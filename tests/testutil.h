// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/stop.h"

namespace kivor::test {

// Run a statement that must stop the run; evaluates to the KivorStop it threw.
#define KIVOR_EXPECT_STOP(stmt)                                        \
    [&]() -> ::kivor::KivorStop {                                      \
        try {                                                          \
            stmt;                                                      \
        } catch (const ::kivor::KivorStop& s_) {                       \
            return s_;                                                 \
        }                                                              \
        ADD_FAILURE() << "expected a stop from: " #stmt;               \
        return ::kivor::KivorStop{::kivor::KivorStop::Kind::text, -1, "<no stop>"}; \
    }()

// The statement must stop with the given numeric stop code.
#define EXPECT_STOP_CODE(stmt, expected_code)                          \
    do {                                                               \
        ::kivor::KivorStop s_ = KIVOR_EXPECT_STOP(stmt);               \
        EXPECT_EQ(s_.kind, ::kivor::KivorStop::Kind::code);            \
        EXPECT_EQ(s_.code, (expected_code));                           \
    } while (0)

// The statement must end with a plain stop (no code, no text).
#define EXPECT_STOP_PLAIN(stmt)                                        \
    do {                                                               \
        ::kivor::KivorStop s_ = KIVOR_EXPECT_STOP(stmt);               \
        EXPECT_EQ(s_.kind, ::kivor::KivorStop::Kind::plain);           \
    } while (0)

// A fresh temporary directory that becomes the working directory for the lifetime of the object.
class ScratchDir {
public:
    ScratchDir() : old_(std::filesystem::current_path()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kivor-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) std::abort();
        path_ = buf.data();
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        if (!std::getenv("KIVOR_KEEP_SCRATCH")) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path old_;
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copy every file of a fixture directory (tests/fixtures/<name>) into dir.
inline void copy_fixture(const std::string& name, const std::filesystem::path& dir) {
    const std::filesystem::path src = std::filesystem::path(KIVOR_FIXTURE_DIR) / name;
    for (const auto& e : std::filesystem::directory_iterator(src))
        if (e.is_regular_file())
            std::filesystem::copy_file(e.path(), dir / e.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
}

// Seed of a test that draws random inputs: the test's own fixed seed, or the value of the environment
// variable KIVOR_TEST_SEED when it is set (to repeat a failure seen with another seed, or to try new
// ones). The seed is printed, so that every run can be repeated.
inline unsigned test_seed(unsigned fixed) {
    unsigned seed = fixed;
    if (const char* s = std::getenv("KIVOR_TEST_SEED")) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(s, &end, 0);
        if (*s == '\0' || *end != '\0' || v > 0xffffffffUL)
            ADD_FAILURE() << "KIVOR_TEST_SEED=" << s << " is not an unsigned 32-bit number";
        else
            seed = unsigned(v);
    }
    std::printf("random seed %u (KIVOR_TEST_SEED=%u repeats this run)\n", seed, seed);
    return seed;
}

// Lines of a text, split at newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

}  // namespace kivor::test
