// Replays of the inputs that fuzzing found faults with (tests/fuzz_regress/<harness>/), through the same
// reader code as the fuzz harnesses (fuzz/fuzz_targets.cpp), and a check that the harnesses' seed inputs
// are read without a stop, so that the fuzzers start from models the readers accept.
//
// A replay passes when the reader ends normally or stops (KivorStop); a crash, an out-of-capacity index
// (KIVOR_BOUNDS_CHECK aborts) or a sanitizer report in the sanitizer build fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "tests/testutil.h"

namespace kivor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;

struct StoredInput {
    std::string harness;
    fs::path path;
};

// Every file in <root>/<harness>/, sorted, for every directory named after a harness.
std::vector<StoredInput> stored_inputs(const fs::path& root) {
    std::vector<StoredInput> out;
    if (!fs::is_directory(root)) return out;
    for (const auto& d : fs::directory_iterator(root)) {
        if (!d.is_directory()) continue;
        for (const auto& f : fs::directory_iterator(d.path()))
            if (f.is_regular_file()) out.push_back({d.path().filename().string(), f.path()});
    }
    std::sort(out.begin(), out.end(), [](const StoredInput& a, const StoredInput& b) { return a.path < b.path; });
    return out;
}

std::string test_name(const testing::TestParamInfo<StoredInput>& info) {
    std::string n = info.param.harness + "_" + info.param.path.filename().string();
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// Run one stored input of a harness in a fresh model directory; stdout is swallowed.
std::optional<KivorStop> replay(const std::string& harness, const fs::path& input) {
    const fuzz::Target* t = fuzz::find_target(harness);
    if (t == nullptr) {
        ADD_FAILURE() << "no fuzz harness named " << harness << " (stored input " << input << ")";
        return std::nullopt;
    }
    const std::string bytes = read_file(input);
    ScratchDir dir;
    testing::internal::CaptureStdout();
    fuzz::prepare_model_dir(*t, KIVOR_FIXTURE_DIR);
    std::optional<KivorStop> stop;
    try {
        stop = fuzz::run_input(*t, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
    return stop;
}

class FuzzRegress : public testing::TestWithParam<StoredInput> {};

TEST_P(FuzzRegress, EndsNormallyOrWithAStop) {
    // Any exception other than a stop (which run_input returns) fails here.
    EXPECT_NO_THROW(replay(GetParam().harness, GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(Stored, FuzzRegress, testing::ValuesIn(stored_inputs(KIVOR_FUZZ_REGRESS_DIR)), test_name);

// What the fixed readers do with the inputs that showed each fault: the stop, with its code.
TEST(FuzzRegressOutcome, FixedFaultsStopWithTheirCode) {
    struct Case {
        const char* harness;
        const char* file;
        int code;
    };
    const Case cases[] = {
        // A mirrored theta count of 2^30 overflowed when doubled; now it is refused as beyond capacity.
        {"theta", "int-overflow-mirrored-count", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.harness) + "/" + c.file);
        const std::optional<KivorStop> s = replay(c.harness, fs::path(KIVOR_FUZZ_REGRESS_DIR) / c.harness / c.file);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->kind, KivorStop::Kind::code);
        EXPECT_EQ(s->code, c.code);
    }
}

// Every seed of a file reader is a valid input in its harness's model: read to the end without a stop.
// (The free-format harness's seeds are free to stop: its reads are chosen at random.)
TEST(FuzzSeeds, ModelReadersAcceptEverySeed) {
    const std::vector<StoredInput> seeds = stored_inputs(KIVOR_FUZZ_SEED_DIR);
    ASSERT_FALSE(seeds.empty());
    for (const fuzz::Target& t : fuzz::all_targets()) {
        if (t.reader == fuzz::Reader::ffio) continue;
        const bool has_seed = std::any_of(seeds.begin(), seeds.end(), [&](const StoredInput& s) { return s.harness == t.name; });
        EXPECT_TRUE(has_seed) << "harness " << t.name << " has no seed";
    }
    for (const StoredInput& s : seeds) {
        const fuzz::Target* t = fuzz::find_target(s.harness);
        ASSERT_NE(t, nullptr) << s.harness;
        if (t->reader == fuzz::Reader::ffio) continue;
        const std::optional<KivorStop> stop = replay(s.harness, s.path);
        EXPECT_FALSE(stop.has_value()) << s.path << " stopped: " << (stop ? stop_line(*stop) : "");
    }
}

}  // namespace
}  // namespace kivor
