// The progress display on standard error, on a clock that the test moves: plain lines every 10 % or every
// minute, whichever comes later; the status line of a terminal with its rate, elapsed time and ETA; the
// line at the end of a run; the duration texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "montecarlo/progress.h"
#include "tests/testutil.h"

namespace kivor {
namespace {

using test::lines_of;

double fake_now = 0.0;
double fake_clock() { return fake_now; }

// Standard error of a run of `total` packages, one every `seconds_per_package`, on a terminal or not.
std::string run_and_capture(long long total, double seconds_per_package, bool terminal, long long done_before = 0) {
    fake_now = 1000.0;
    set_progress_clock(fake_clock, terminal ? 1 : 0);
    testing::internal::CaptureStderr();
    progress_start(total, done_before);
    for (long long done = done_before + 1; done <= total; ++done) {
        fake_now += seconds_per_package;
        progress_update(done);
    }
    progress_finish();
    const std::string err = testing::internal::GetCapturedStderr();
    set_progress_clock(nullptr, -1);
    return err;
}

// The percentages of the plain progress lines.
std::vector<int> percentages(const std::string& err) {
    std::vector<int> p;
    for (const std::string& l : lines_of(err)) {
        const std::size_t open = l.find(" packages (");
        if (open != std::string::npos) p.push_back(std::stoi(l.substr(open + 11)));
    }
    return p;
}

TEST(Progress, PlainLinesComeEveryTenPercentOrEveryMinuteWhicheverIsLater) {
    struct Case {
        const char* what;
        double seconds_per_package;  // of a run of 1e6 packages
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"a run of 30 s: no line before its end", 30e-6, {}},
        {"10 % takes 100 s: a line per 10 %", 1e-3, {10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {"10 % takes 20 s: a line per minute", 2e-4, {30, 60, 90}},
    };
    progress_set_transfer_run(2, 3, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = run_and_capture(1000000, c.seconds_per_package, false);
        EXPECT_EQ(percentages(err), c.expected) << err;
        EXPECT_EQ(err.find('\r'), std::string::npos);
        const auto lines = lines_of(err);
        ASSERT_FALSE(lines.empty());
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind("kivor: transfer run 2 of 3: ", 0), 0u) << lines[i];
        const double total = 1e6 * c.seconds_per_package;
        EXPECT_EQ(lines.back(), "kivor: transfer run 2 of 3 done: 1000000 packages in " +
                                    progress_duration_text(total) + ", " +
                                    std::to_string((long long)(1.0 / c.seconds_per_package + 0.5)) + " packages/s");
    }
    progress_set_transfer_run(1, 1, false);
}

TEST(Progress, TheStatusLineOfATerminalIsRewrittenInPlaceWithRateAndEta) {
    // One package per millisecond, 1e6 packages: the status is shown every half second of the run.
    const std::string err = run_and_capture(1000000, 1e-3, true);
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only: the status is rewritten in place";
    EXPECT_EQ(err.rfind("\rkivor: transfer run 1 of 1: 512 of 1000000 packages (0 %), 1000 packages/s, elapsed 0.5 s, "
                        "ETA 0:16:39\033[K",
                        0),
              0u)
        << err.substr(0, 200);
    EXPECT_NE(err.find("\rkivor: transfer run 1 of 1: 500224 of 1000000 packages (50 %), 1000 packages/s, elapsed "
                       "0:08:20, ETA 0:08:20\033[K"),
              std::string::npos);
    const std::string end = "\r\033[Kkivor: transfer run 1 of 1 done: 1000000 packages in 0:16:40, 1000 packages/s\n";
    EXPECT_EQ(err.substr(err.size() - end.size()), end);

    // A resumed run: its rate and ETA count only the packages it follows itself.
    const std::string resumed = run_and_capture(1000000, 1e-3, true, 600000);
    EXPECT_NE(resumed.find("\rkivor: transfer run 1 of 1: 600512 of 1000000 packages (60 %), 1000 packages/s, "
                           "elapsed 0.5 s, ETA 0:06:39\033[K"),
              std::string::npos)
        << resumed.substr(0, 200);
    EXPECT_NE(resumed.find("done: 400000 packages in 0:06:40, 1000 packages/s\n"), std::string::npos);

    progress_set_transfer_run(1, 1, true);
    EXPECT_NE(run_and_capture(100, 1e-3, false).find("kivor: transfer run 1 of 1 (repeat) done: 100 packages"),
              std::string::npos);
    progress_set_transfer_run(1, 1, false);
}

TEST(Progress, DurationTexts) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {{0.0, "0.0 s"},    {16.24, "16.2 s"},   {59.94, "59.9 s"},
                          {60.0, "0:01:00"}, {3661.4, "1:01:01"}, {36000.0, "10:00:00"}};
    for (const Case& c : cases) EXPECT_EQ(progress_duration_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace kivor
