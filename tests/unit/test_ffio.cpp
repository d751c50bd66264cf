// Free-format reader and writer, stop mechanism.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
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

TEST(FreeFormatReader, AByteOrderMarkAtTheStartOfTheFileIsSkipped) {
    ScratchDir dir;
    write_file("f.inp", "\xEF\xBB\xBF" "  12 3.5\n" "\xEF\xBB\xBF" "7\n");
    FFReader r("f.inp");
    int a = 0;
    double x = 0;
    r.read(a, x);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(x, 3.5);
    // Only the start of the file: a mark on a later line is a bad value.
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(r.read(a), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("f.inp"), std::string::npos);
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
    // Bytes of a binary file are shown as they are on standard output, as \xNN in the sentence.
    write_file("binary.inp", std::string("\x01\xfe 3\n", 5));
    {
        FFReader r("binary.inp");
        int n = 0;
        testing::internal::CaptureStdout();
        const KivorStop s = KIVOR_EXPECT_STOP(r.read(n));
        EXPECT_NE(testing::internal::GetCapturedStdout().find(std::string("found '\x01\xfe'")), std::string::npos);
        EXPECT_NE(s.why.find("binary.inp, line 1: '\\x01\\xFE' is not an integer"), std::string::npos) << s.why;
    }
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(FFReader("missing.inp"), 13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Could not open file missing.inp\n");
}

// Doubles read by the records must be finite numbers; the unchecked read takes any number and leaves the
// mapping to its caller.
TEST(FreeFormatReader, DoublesMustBeFiniteUnlessReadUnchecked) {
    ScratchDir dir;
    for (const char* text : {"nan", "inf", "-Infinity", "1e999", "-1d400"}) {
        SCOPED_TRACE(text);
        write_file("v.inp", std::string("1\n") + text + "\n");
        {
            FFReader r("v.inp");
            int n = 0;
            double v = 0.0;
            r.read(n);
            testing::internal::CaptureStdout();
            const KivorStop s = KIVOR_EXPECT_STOP(r.read(v));
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(s.code, 13);
            EXPECT_NE(out.find("v.inp, line 2"), std::string::npos) << out;
            EXPECT_NE(out.find(std::string("expected a finite number, found '") + text + "'"), std::string::npos)
                << out;
            EXPECT_NE(s.why.find("v.inp, line 2"), std::string::npos) << s.why;
        }
        FFReader r("v.inp");
        int n = 0;
        double v = 0.0;
        r.read(n);
        r.read_unchecked(v);
        EXPECT_FALSE(std::isfinite(v));
    }
    // Underflow is a number: it reads as 0 (or a subnormal), as a Fortran read gives it.
    write_file("u.inp", "1e-400\n");
    FFReader r("u.inp");
    double v = 1.0;
    r.read(v);
    EXPECT_EQ(v, 0.0);
}

// The reader holds one line at a time and reads no further than its records: an endless stream stops
// at its first over-long line or bad value, and a file that is far larger than its counts can need is
// refused before its data are read.
TEST(FreeFormatReader, BoundedReadingOfEndlessStreamsAndOversizedFiles) {
    ScratchDir dir;
    struct Case {
        const char* target;    // what "in.inp" is a link to, or nullptr for a file written below
        std::string content;   // the file's content (target == nullptr)
        const char* expected;  // in the messages
    };
    const Case cases[] = {
        {"/dev/zero", "", "the line is longer than 65536 characters"},
        {"/dev/urandom", "", "expected an integer"},
        {nullptr, "3\n" + std::string(70000, '1') + "\n", "line 2:"},
        {nullptr, "2 5\n" + std::string(70000, ' ') + "\n", "the line is longer than 65536 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target ? c.target : c.content.substr(0, 8));
        std::filesystem::remove("in.inp");
        if (c.target)
            std::filesystem::create_symlink(c.target, "in.inp");
        else
            write_file("in.inp", c.content);
        testing::internal::CaptureStdout();
        {
            FFReader r("in.inp");
            int n = 0;
            EXPECT_STOP_CODE(for (int i = 0; i < 3; ++i) r.read(n), 13);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }

    // Counts that announce 3 records: a few notes after the data are fine, megabytes of them are not.
    std::string data = "3\n1.0\n2.0\n3.0\n";
    write_file("in.inp", data + std::string(1000, '#') + "\n");
    {
        FFReader r("in.inp");
        int n = 0;
        r.read(n);
        r.expect_records(n);
        double v[3];
        for (double& x : v) r.read(x);
        EXPECT_EQ(v[2], 3.0);
    }
    std::filesystem::resize_file("in.inp", 2LL << 30);  // sparse: 2 GiB without the disk space
    FFReader r("in.inp");
    int n = 0;
    r.read(n);
    testing::internal::CaptureStdout();
    const KivorStop s = KIVOR_EXPECT_STOP(r.expect_records(n));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.code, 13);
    EXPECT_EQ(out, " ERROR: file in.inp holds 2147483648 bytes, more than its 3 records can need (at most " +
                       std::to_string(2 + 3 * kMaxRecordBytes + kTrailingBytes) + " bytes)\n");
    EXPECT_NE(s.why.find("far larger than the model needs"), std::string::npos) << s.why;
}

// Opening: a link to a missing file is an error for a required and an optional file alike; a named pipe
// is read once a program writes into it, and refused (after kPipeWriterWait seconds) when none does.
TEST(FreeFormatReader, DanglingLinksAndNamedPipes) {
    ScratchDir dir;
    std::filesystem::create_symlink("nowhere.inp", "gone.inp");
    testing::internal::CaptureStdout();
    KivorStop s = KIVOR_EXPECT_STOP(FFReader("gone.inp"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Could not open file gone.inp\n");
    EXPECT_EQ(s.code, 13);
    EXPECT_NE(s.why.find("a link to nowhere.inp, which does not exist"), std::string::npos) << s.why;
    testing::internal::CaptureStdout();
    s = KIVOR_EXPECT_STOP(optional_input_present("gone.inp"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " ERROR: gone.inp is a link to nowhere.inp, which does not exist\n");
    EXPECT_EQ(s.code, 13);
    EXPECT_FALSE(optional_input_present("absent.inp"));
    write_file("here.inp", "1\n");
    std::filesystem::create_symlink("here.inp", "link.inp");
    EXPECT_TRUE(optional_input_present("link.inp"));

    ASSERT_EQ(mkfifo("pipe.inp", 0600), 0);
    // A writer that starts a little after the reader.
    const pid_t writer = fork();
    if (writer == 0) {
        usleep(300000);
        const int fd = ::open("pipe.inp", O_WRONLY);
        const char text[] = "2\n7.5\n";
        if (fd < 0 || ::write(fd, text, sizeof text - 1) < 0) _exit(1);
        _exit(0);
    }
    {
        FFReader r("pipe.inp");
        int n = 0;
        double v = 0.0;
        r.read(n);
        r.read(v);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(v, 7.5);
    }
    int st = 0;
    waitpid(writer, &st, 0);
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    s = KIVOR_EXPECT_STOP(FFReader("pipe.inp"));
    testing::internal::GetCapturedStdout();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(s.why.find("a named pipe that no program wrote to within 5 s"), std::string::npos) << s.why;
    // It waited for a writer before refusing (a loaded machine can only make the wait longer; that the wait
    // ends at all is what the refusal shows).
    EXPECT_GE(waited, kPipeWriterWait - 0.5);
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
    EXPECT_EQ(format_e21_13(std::numeric_limits<double>::infinity()), "             Infinity");
    EXPECT_EQ(format_e21_13(-std::numeric_limits<double>::infinity()), "            -Infinity");
    EXPECT_EQ(format_e21_13(std::numeric_limits<double>::quiet_NaN()), "                  NaN");
    EXPECT_EQ(format_e21_13(std::numeric_limits<double>::max()), "  0.1797693134862+309");
    EXPECT_EQ(format_e21_13(std::numeric_limits<double>::denorm_min()), "  0.4940656458412-323");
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

// The sentence for standard error: the stop's own, else one from its kind (an internal consistency check
// for codes of four and more digits).
TEST(StopMechanism, ExplanationForStandardError) {
    struct Case {
        KivorStop stop;
        const char* expected;
    };
    const Case cases[] = {
        {KIVOR_EXPECT_STOP(stop_code(13, "radius.inp gives r(2) = 0: give positive radii.")),
         "radius.inp gives r(2) = 0: give positive radii."},
        {KIVOR_EXPECT_STOP(stop_plain("kivor.inp has 100 lines.")), "kivor.inp has 100 lines."},
        {KIVOR_EXPECT_STOP(stop_text(" ", "the run is finished.")), "the run is finished."},
        {KIVOR_EXPECT_STOP(stop_code(81053)),
         "an internal consistency check failed (stop 81053), which valid input should never cause: please report "
         "it together with the model files."},
        {KIVOR_EXPECT_STOP(stop_code(13)), "the run stopped on the error that the messages above on standard output "
                                           "describe."},
        {KIVOR_EXPECT_STOP(stop_plain()), "the run stopped on the error that the messages above on standard output "
                                          "describe."},
    };
    for (const Case& c : cases) EXPECT_EQ(stop_explanation(c.stop), c.expected);
    // The explanation does not change the stop line.
    EXPECT_EQ(stop_line(cases[0].stop), " STOP 13");
    EXPECT_EQ(stop_line(cases[2].stop), " STOP  ");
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
