// Free-format reader and writer, stop mechanism.
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "core/ffio.h"
#include "core/fingerprint.h"
#include "core/stop.h"
#include "tests/testutil.h"

using namespace kivor;
using namespace kivor::test;

TEST(FreeFormatReader, RecordsStartOnNewLinesAndContinueAcrossLines) {
    ScratchDir dir;
    write_file("f.inp",
               "\n"
               "  3   7  comment after the values\n"
               "\n"
               "1.5d0, 2.5E1\n"
               "   -4\n"
               "5 6\n"
               "   7 8 9\n");
    FFReader r("f.inp");
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    double x = 0, y = 0;
    r.read(a, b);  // rest of the line ignored
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 7);
    r.read(x, y, c);  // blank line skipped, record continues on the next line
    EXPECT_EQ(x, 1.5);
    EXPECT_EQ(y, 25.0);
    EXPECT_EQ(c, -4);
    r.read(d);  // next record starts on a new line: "5 6" -> 5
    EXPECT_EQ(d, 5);
    r.read(e);
    EXPECT_EQ(e, 7);
    EXPECT_TRUE(r.at_end());
    int f = 0;
    EXPECT_FALSE(r.try_read(f));
}

TEST(FreeFormatReader, DoublesInEveryExponentForm) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {{"1e3", 1000.0}, {"1E3", 1000.0}, {"1d3", 1000.0}, {"1D-3", 1e-3},
                          {"-2.5", -2.5},  {"+7", 7.0},     {"5", 5.0},      {".5", 0.5}};
    for (const auto& c : cases) {
        double v = 0;
        EXPECT_TRUE(parse_double_text(c.text, v)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    double v;
    EXPECT_FALSE(parse_double_text("1.0x", v));
    EXPECT_FALSE(parse_double_text("0x10", v));
    EXPECT_FALSE(parse_double_text("abc", v));
    EXPECT_TRUE(parse_double_text("nan", v));
    EXPECT_TRUE(std::isnan(v));
}

TEST(FreeFormatReader, IntegersHaveNoDecimalPoint) {
    int v = 0;
    EXPECT_TRUE(parse_int_text("-12", v));
    EXPECT_EQ(v, -12);
    EXPECT_TRUE(parse_int_text("+5", v));
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(parse_int_text("12.0", v));
    EXPECT_FALSE(parse_int_text("1e3", v));
    EXPECT_FALSE(parse_int_text("2147483648", v));
    EXPECT_TRUE(parse_int_text("-2147483648", v));
}

TEST(FreeFormatReader, BadValueAndEarlyEndStopWithCode13NamingTheFile) {
    ScratchDir dir;
    write_file("bad.inp", "12.5\n");
    {
        FFReader r("bad.inp");
        int n = 0;
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(r.read(n), 13);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("bad.inp, line 1"), std::string::npos) << out;
        EXPECT_NE(out.find("'12.5'"), std::string::npos) << out;
    }
    write_file("short.inp", "1 2\n");
    {
        FFReader r("short.inp");
        int a, b, c;
        testing::internal::CaptureStdout();
        EXPECT_STOP_CODE(r.read(a, b, c), 13);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("short.inp"), std::string::npos) << out;
    }
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(FFReader("missing.inp"), 13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Could not open file missing.inp\n");
}

TEST(FreeFormatWriter, LinesBeginWithABlankAndDoublesRoundTrip) {
    testing::internal::CaptureStdout();
    say("Nphot   = ", 100000);
    say("Dust mass total = ", 1e-5, " Msun");
    say(1.5, 2.5, 3);
    say("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Nphot   = 100000\n Dust mass total = 1e-05 Msun\n 1.5 2.5 3\n \n");
    const double vals[] = {14.660765716752367, 1e-90, 0.1, 1.0 / 3.0, 5.982640396473411e+37,
                           std::numeric_limits<double>::denorm_min(), -2.5e300};
    for (double v : vals) {
        double back = 0;
        ASSERT_TRUE(parse_double_text(format_double(v), back));
        EXPECT_EQ(back, v) << format_double(v);
    }
}

TEST(FreeFormatWriter, FortranE21_13Layout) {
    EXPECT_EQ(format_e21_13(1.234567890123), "  0.1234567890123E+01");
    EXPECT_EQ(format_e21_13(2e-97), "  0.2000000000000E-96");
    EXPECT_EQ(format_e21_13(0.0), "  0.0000000000000E+00");
    EXPECT_EQ(format_e21_13(-5.5e10), " -0.5500000000000E+11");
    EXPECT_EQ(format_e21_13(9.99999999999999e5), "  0.1000000000000E+07");
    EXPECT_EQ(format_e21_13(1e-150), "  0.1000000000000-149");
    EXPECT_EQ(format_e21_13(1e-150).size(), 21u);
}

TEST(FreeFormatWriter, FileRecordsAndFailedWrites) {
    ScratchDir dir;
    {
        TextWriter w("out.dat");
        w.record(3, 2.5, "x");
        w.record(1e-90);
        w.close();
    }
    EXPECT_EQ(read_file("out.dat"), "3 2.5 x\n1e-90\n");
    // A file that cannot be written completely stops the run with a message naming it.
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(
        {
            TextWriter w("/dev/full");
            for (int i = 0; i < 10000; ++i) w.record(1.0 / 3.0, 2.0 / 3.0);
            w.close();
        },
        13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("/dev/full"), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(TextWriter("no/such/dir/out.dat"), 13);
    testing::internal::GetCapturedStdout();
}

TEST(QuietProcess, WritesNoSharedFileAndShowsItsLastLinesOnlyAfterAStop) {
    ScratchDir dir;
    write_file("old.dat", "old\n");
    set_quiet_process(true, " (rank 3)");
    EXPECT_FALSE(writes_shared_output());
    testing::internal::CaptureStdout();
    say("said before the flush");
    flush_stdout();  // what was held so far is dropped
    for (int i = 1; i <= kHeldLines + 2; ++i) say("line ", i);
    {
        TextWriter w("new.dat");
        w.record(1, 2.5);
        w.close();
    }
    remove_file_if_exists("old.dat");
    copy_file("old.dat", "copy.dat");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(std::filesystem::exists("new.dat"));
    EXPECT_FALSE(std::filesystem::exists("copy.dat"));
    EXPECT_EQ(read_file("old.dat"), "old\n");

    testing::internal::CaptureStdout();
    release_held_stdout();
    release_held_stdout();  // released lines are gone
    std::string expected;
    for (int i = 3; i <= kHeldLines + 2; ++i) expected += " (rank 3) line " + std::to_string(i) + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    set_quiet_process(false);
    testing::internal::CaptureStdout();
    say("loud again");
    release_held_stdout();  // nothing on a loud process
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " loud again\n");
    TextWriter("new.dat").close();
    EXPECT_TRUE(std::filesystem::exists("new.dat"));
}

TEST(FreeFormatWriter, WholeReplacementKeepsTheOldFileUntilTheNewOneIsComplete) {
    namespace fs = std::filesystem;
    ScratchDir dir;
    write_file("dens.inp", "old\n");
    fs::create_symlink("dens.inp", "link.inp");
    // A stop in the middle of the writing leaves the old file and no temporary.
    EXPECT_STOP_CODE(
        {
            TextWriter w("link.inp", TextWriter::Replace::whole);
            w.record(1, 2);
            EXPECT_EQ(read_file("dens.inp"), "old\n");
            stop_code(13);
        },
        13);
    EXPECT_EQ(read_file("dens.inp"), "old\n");
    EXPECT_FALSE(fs::exists("dens.inp.tmp"));
    // A temporary that cannot be created: stop naming the file, old file intact.
    fs::create_directories("dens.inp.tmp/x");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(TextWriter("link.inp", TextWriter::Replace::whole), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("link.inp"), std::string::npos);
    EXPECT_EQ(read_file("dens.inp"), "old\n");
    fs::remove_all("dens.inp.tmp");
    // Success replaces the link's target; the link stays a link.
    {
        TextWriter w("link.inp", TextWriter::Replace::whole);
        w.record(1, 2);
        w.close();
    }
    EXPECT_TRUE(fs::is_symlink("link.inp"));
    EXPECT_EQ(read_file("dens.inp"), "1 2\n");
    EXPECT_FALSE(fs::exists("dens.inp.tmp"));
    // A link to a device is written through (and the failure detected), the device never replaced.
    fs::create_symlink("/dev/full", "full.inp");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(
        {
            TextWriter w("full.inp", TextWriter::Replace::whole);
            w.record(1);
            w.close();
        },
        13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("full.inp"), std::string::npos);
    EXPECT_FALSE(fs::exists("/dev/full.tmp"));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(StopMechanism, KindsAndTheirStopLines) {
    KivorStop s = KIVOR_EXPECT_STOP(stop_code(13));
    EXPECT_EQ(stop_line(s), " STOP 13");
    s = KIVOR_EXPECT_STOP(stop_code(0));
    EXPECT_EQ(s.kind, KivorStop::Kind::code);
    EXPECT_EQ(stop_line(s), " STOP 0");
    s = KIVOR_EXPECT_STOP(stop_text("singular matrix in ludcmp"));
    EXPECT_EQ(stop_line(s), " STOP singular matrix in ludcmp");
    s = KIVOR_EXPECT_STOP(stop_plain());
    EXPECT_EQ(stop_line(s), "");
}

namespace kivor {
namespace {

std::uint64_t fnv_of(const std::string& text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (char c : text) h = (h ^ std::uint8_t(c)) * 1099511628211ULL;
    return h;
}

}  // namespace

// While recording, every file FFReader opens is noted once, in the order first opened, with its length and
// FNV-1a hash; a rewrite of a noted file by TextWriter (also one that a quiet process discards) updates it;
// a FIFO is noted without being read; nothing is noted outside the recording.
TEST(InputFingerprint, NotesTheFilesReadAndTheirRewrites) {
    test::ScratchDir dir;
    test::write_file("a.inp", "1\n2.5\n");
    test::write_file("b.inp", "7\n");
    ASSERT_EQ(mkfifo("pipe.inp", 0644), 0);
    test::write_file("outside.inp", "0\n");
    { FFReader outside("outside.inp"); }  // not recorded: recording is off
    begin_input_fingerprint();
    {
        FFReader a("a.inp");
        int i = 0;
        a.read(i);
        FFReader b("b.inp");
        FFReader again("a.inp");
        note_input_file("pipe.inp");  // as FFReader notes a file it has opened
    }
    end_input_fingerprint();
    FFReader late("b.inp");
    const std::vector<InputFilePrint> expected = {
        {"a.inp", 6, fnv_of("1\n2.5\n")}, {"b.inp", 2, fnv_of("7\n")}, {"pipe.inp", 0, 0}};
    auto same = [](const std::vector<InputFilePrint>& x, const std::vector<InputFilePrint>& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i].name != y[i].name || x[i].size != y[i].size || x[i].hash != y[i].hash) return false;
        return true;
    };
    EXPECT_TRUE(same(input_fingerprint(), expected));

    {
        TextWriter w("b.inp", TextWriter::Replace::whole);
        w.record(1, 2.5);
        w.line("x");
        w.close();
    }
    set_quiet_process(true, " (rank 1)");
    {
        TextWriter w("a.inp");  // discarded by a quiet process, and noted all the same
        w.record(3);
        w.close();
    }
    set_quiet_process(false);
    {
        TextWriter w("c.inp");  // not part of the fingerprint: not added
        w.record(4);
        w.close();
    }
    EXPECT_EQ(test::read_file("a.inp"), "1\n2.5\n");
    const std::vector<InputFilePrint> rewritten = {
        {"a.inp", 2, fnv_of("3\n")}, {"b.inp", 8, fnv_of("1 2.5\nx\n")}, {"pipe.inp", 0, 0}};
    EXPECT_TRUE(same(input_fingerprint(), rewritten));
    EXPECT_EQ(fnv1a64("1 2.5\nx\n", 8), fnv_of("1 2.5\nx\n"));
    EXPECT_EQ(fnv1a64("x\n", 2, fnv1a64("1 2.5\n", 6)), fnv_of("1 2.5\nx\n"));

    begin_input_fingerprint();  // a new recording forgets the old one
    end_input_fingerprint();
    EXPECT_TRUE(input_fingerprint().empty());
}

}  // namespace kivor
