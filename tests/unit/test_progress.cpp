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

// Standard error of a run of `total` packages, one every `seconds_per_package`, on a terminal or not; where
// `seconds_of` is given, the package after `done` takes seconds_of(done) instead.
std::string run_and_capture(long long total, double seconds_per_package, bool terminal, long long done_before = 0,
                            double (*seconds_of)(long long) = nullptr) {
    fake_now = 1000.0;
    set_progress_clock(fake_clock, terminal ? 1 : 0);
    testing::internal::CaptureStderr();
    progress_start(total, done_before);
    for (long long done = done_before + 1; done <= total; ++done) {
        fake_now += seconds_of ? seconds_of(done) : seconds_per_package;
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
                        "ETA unknown\033[K",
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
                           "elapsed 0.5 s, ETA unknown\033[K"),
              std::string::npos)
        << resumed.substr(0, 200);
    EXPECT_NE(resumed.find("done: 400000 packages in 0:06:40, 1000 packages/s\n"), std::string::npos);

    progress_set_transfer_run(1, 1, true);
    EXPECT_NE(run_and_capture(100, 1e-3, false).find("kivor: transfer run 1 of 1 (repeat) done: 100 packages"),
              std::string::npos);
    progress_set_transfer_run(1, 1, false);
}

// The ETA of each status line of a terminal (seconds, -1 for "unknown") against the packages done.
struct EtaPoint {
    long long done;
    double eta;
};
std::vector<EtaPoint> etas(const std::string& err) {
    std::vector<EtaPoint> points;
    std::size_t at = 0;
    while ((at = err.find("\rkivor: transfer run", at)) != std::string::npos) {
        const std::size_t colon = err.find(": ", at + 10);
        const long long done = std::stoll(err.substr(colon + 2));
        const std::size_t e = err.find("ETA ", at);
        const std::size_t end = err.find('\033', e);
        ++at;
        if (e == std::string::npos || end == std::string::npos || e > end) continue;  // the final line
        const std::string text = err.substr(e + 4, end - e - 4);
        double seconds = -1.0;
        const std::size_t c1 = text.find(':');
        if (text == "unknown") {
            seconds = -1.0;
        } else if (c1 == std::string::npos) {
            seconds = std::stod(text);  // "16.2 s"
        } else {                        // "h:mm:ss"
            seconds = 3600.0 * std::stod(text.substr(0, c1)) + 60.0 * std::stod(text.substr(c1 + 1, 2)) +
                      std::stod(text.substr(text.rfind(':') + 1));
        }
        points.push_back({done, seconds});
    }
    return points;
}

// A start that is slow (the first 2000 packages 50 times slower), then 1 ms a package.
double slow_start(long long done) { return done <= 2000 ? 50e-3 : 1e-3; }
// A rate that falls: 1 ms a package over the first half, 2 ms over the second.
double slowing_down(long long done) { return done <= 50000 ? 1e-3 : 2e-3; }

TEST(Progress, TheEtaComesFromTheRecentRateOnceAFewPerCentAreDone) {
    // A slow start: the mean rate's ETA would be far too long; the window's forgets the start once it has
    // passed 3 % of the packages beyond it.
    {
        const auto points = etas(run_and_capture(100000, 0.0, true, 0, slow_start));
        ASSERT_GT(points.size(), 100u);
        for (const EtaPoint& p : points) {
            SCOPED_TRACE(p.done);
            if (p.done < 3000) {
                EXPECT_EQ(p.eta, -1.0) << "no ETA before 3 % are done";
            } else if (p.done < 6000) {
                EXPECT_GE(p.eta, 0.0);
            } else {
                EXPECT_NEAR(p.eta, (100000 - p.done) * 1e-3, 1.0);
            }
        }
    }
    // A falling rate: a window of the last few per cent follows it; the mean since the start would give
    // 2/3 of the true time left at 75 %.
    {
        const auto points = etas(run_and_capture(100000, 0.0, true, 0, slowing_down));
        bool seen = false;
        for (const EtaPoint& p : points) {
            SCOPED_TRACE(p.done);
            if (p.done >= 55000) {
                EXPECT_NEAR(p.eta, (100000 - p.done) * 2e-3, 1.0);
                seen = true;
            }
        }
        EXPECT_TRUE(seen);
    }
    // A resumed run: 3 % of the run's packages beyond those done before it started.
    {
        const auto points = etas(run_and_capture(100000, 1e-3, true, 60000));
        ASSERT_FALSE(points.empty());
        for (const EtaPoint& p : points) {
            SCOPED_TRACE(p.done);
            if (p.done < 63000) {
                EXPECT_EQ(p.eta, -1.0);
            } else {
                EXPECT_NEAR(p.eta, (100000 - p.done) * 1e-3, 1.0);
            }
        }
    }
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
