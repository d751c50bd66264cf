// Parameter file reader (keyword layout) and the run parameters taken from kivor.inp.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "main/driver.h"
#include "main/params.h"
#include "core/state.h"
#include "tests/testutil.h"

namespace kivor {
namespace {

using test::ScratchDir;
using test::write_file;

// Store the given file content as the parameter file lines (through a temporary file, so that every
// byte, NUL included, goes through the reader).
void load_lines(const std::string& content) {
    // tmpfile opens a binary update stream, so no byte is translated on the way, and the file
    // disappears when it is closed. The ASSERT needs a void function and, on failure, returns from
    // this helper alone, not from the test that called it.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    // A stream opened for update needs a repositioning call between writing and reading; this one
    // also brings the reader back to the first byte.
    std::rewind(f);
    // read_input_file can stop in mid-read, as the hundredth line makes it do. Closing in a
    // destructor covers an exit by exception as well as the normal return.
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    read_input_file(f);
}

// il counts from 1 while the array starts at 0. The stored line has a fixed width and is padded
// with blanks, so the length is given explicitly and the padding cut off. For a blank line
// find_last_not_of returns npos, and npos + 1 wraps to 0, which gives the empty string.
std::string stored(int il) {
    std::string s(parses.lines[il - 1], PARSE_LINE_LEN);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

std::string repeat(char c, int n) { return std::string(std::size_t(n), c); }

// ---------------------------------------------------------------- splitting a line

struct SplitCase {
    const char* line;
    // 1 for a line that carries nothing (blank, comment, single character). A malformed line has
    // skip 0 with an empty name instead; that difference lets check_all_lines_ok report "imethod
    // 3" but pass over "     x".
    int skip;
    const char* name;
    const char* value;
};

TEST(ParseNameValue, SplitsLinesAsTheFileRulesSay) {
    // The value ends at the first blank or ";" after it, so "1e5 more text" gives "1e5" without an
    // error. The short cases sit on the limits: "a=5" has two characters after the first non-blank
    // one and splits, "ab" has one and does not, "x" has none and is skipped.
    const SplitCase cases[] = {
        {"nphot=100", 0, "nphot", "100"},
        {"   nphot   =   100    ; packages", 0, "nphot", "100"},
        {"nphot = 100;comment", 0, "nphot", "100"},
        {"nphot = 1e5 more text", 0, "nphot", "1e5"},
        {"a=5", 0, "a", "5"},
        {"", 1, "", ""},
        {"x", 1, "", ""},             // only character in column 1
        {"           x", 1, "", ""},  // only the last character is non-blank
        {";", 1, "", ""},
        {"; nphot = 5", 1, "", ""},  // comment line
        {"   ;nphot = 5", 1, "", ""},
        {"ab", 0, "", ""},         // first non-blank is the one before the last
        {"nphot", 0, "", ""},      // no blank or "=" after the name
        {"nphot 100", 0, "", ""},  // no "="
        {"nphot =", 0, "", ""},    // "=" in the last non-blank column
        {"nphot=", 0, "", ""},
        {"nphot =  ", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("line '") + c.line + "'");
        std::string line(c.line);
        // Padded as the reader stores lines. Trailing blanks therefore cannot matter, and "nphot
        // =" and "nphot =  " have to give the same result.
        line.resize(PARSE_LINE_LEN, ' ');
        char name[PARSE_NAME_LEN], value[PARSE_NAME_LEN];
        // Start values that no case expects: an output the parser forgot to set shows up, skip as
        // a mismatch and a length as an exception from the string constructor, because -1 becomes
        // a huge size.
        int lenname = -1, lenvalue = -1, skip = -1;
        parse_name_value(line, name, lenname, value, lenvalue, skip);
        EXPECT_EQ(skip, c.skip);
        // The text is taken by its returned length, so the test does not depend on a terminator in
        // the buffers.
        EXPECT_EQ(std::string(name, std::size_t(lenname)), c.name);
        EXPECT_EQ(std::string(value, std::size_t(lenvalue)), c.value);
    }
}

TEST(ParseNameValue, NameAndValueOfEightyCharactersPassEightyOneStop) {
    char name[PARSE_NAME_LEN], value[PARSE_NAME_LEN];
    int lenname = 0, lenvalue = 0, skip = 0;
    // This string has 80 + 3 + 80 = 163 characters and no blank padding, so the value runs up to
    // the very last character and its end is the end of the string.
    parse_name_value(repeat('n', 80) + " = " + repeat('7', 80), name, lenname, value, lenvalue, skip);
    EXPECT_EQ(lenname, 80);
    EXPECT_EQ(lenvalue, 80);
    EXPECT_EQ(std::string(name, 80), repeat('n', 80));
    EXPECT_EQ(std::string(value, 80), repeat('7', 80));

    // googletest allows one stdout capture at a time, so each CaptureStdout has to be closed by
    // GetCapturedStdout before the next begins. The exact comparison also shows that nothing else
    // was printed before the stop.
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(parse_name_value(repeat('n', 81) + " = 1", name, lenname, value, lenvalue, skip));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Variable name too long\n");

    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(parse_name_value("v = " + repeat('7', 81), name, lenname, value, lenvalue, skip));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Value length too long\n");
}

TEST(StringCompare, ComparesTheFirstNCharacters) {
    // One keyword is the beginning of the other. Five characters agree; at six the shorter string
    // has run out, which counts as a difference.
    EXPECT_TRUE(stringcompare("nphot", "nphotdiff", 5));
    EXPECT_FALSE(stringcompare("nphot", "nphotdiff", 6));
    EXPECT_FALSE(stringcompare("abc", "abd", 3));
    EXPECT_TRUE(stringcompare("abc", "abd", 2));
    // A count of zero or less compares nothing and gives false, even for identical strings.
    EXPECT_FALSE(stringcompare("abc", "abc", 0));
    EXPECT_FALSE(stringcompare("abc", "abc", -3));
    EXPECT_TRUE(stringcompare(repeat('a', 80), repeat('a', 80), 80));
    // The strings are equal and longer than the count, so the stop can come from nothing but the
    // count of 81, one above the limit of 80.
    EXPECT_STOP_PLAIN(stringcompare(repeat('a', 90), repeat('a', 90), 81));
}

// ---------------------------------------------------------------- reading the file

TEST(ReadInputFile, NinetyNineLinesPassTheHundredthStops) {
    // The lines and their count live in global state that outlasts a test, hence the reset before
    // a new file is loaded.
    reset_model_state();
    std::string content;
    // Comment lines count towards the limit like others, since the reader stores them too.
    for (int i = 1; i <= 99; ++i) content += "; line " + std::to_string(i) + "\n";
    load_lines(content);
    EXPECT_EQ(parsei.nrlines, 99);
    EXPECT_EQ(stored(99), "; line 99");

    reset_model_state();
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(load_lines(content + "; line 100\n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Input file contains too many lines...\n");
}

TEST(ReadInputFile, MalformedBytesAreStoredSafely) {
    reset_model_state();
    // A 500-character line, CRLF line ends, NUL and high bytes, a blank line, no newline at the end.
    const std::string longline = "nphot = 5 ;" + repeat('x', 489);
    // The explicit length 5 is needed: built from the bare literal, the string would end at the
    // NUL after "a". With "=1" the line has 7 bytes.
    const std::string binary = std::string("a\0b\xff\xfe", 5) + "=1";
    load_lines(longline + "\nimethod = 3\r\n" + binary + "\n\nlast=1");
    // The long line counts once, so its tail is dropped and not stored as a further line; the
    // blank line and the last line without a newline count as well. An ASSERT, because the checks
    // below index these five lines.
    ASSERT_EQ(parsei.nrlines, 5);
    // Of the 500 characters (11 before the x's, then 489) the first 158 are kept, and the next
    // column stays blank.
    EXPECT_EQ(stored(1), longline.substr(0, 158));
    EXPECT_EQ(parses.lines[0][158], ' ');
    EXPECT_EQ(stored(2), "imethod = 3");
    EXPECT_EQ(stored(3), binary);
    EXPECT_EQ(stored(4), "");
    EXPECT_EQ(stored(5), "last=1");
    // Reading alone marks no line; check_all_lines_ok can then tell the lines that no look-up
    // consumed.
    for (int il = 1; il <= 5; ++il) EXPECT_EQ(parsei.lineok(il), 0);

    int imethod = 0;
    parse_input_integer("imethod@", imethod);
    EXPECT_EQ(imethod, 3);  // the carriage return is not part of the value
    int nphot = 0;
    parse_input_integer("nphot@", nphot);
    EXPECT_EQ(nphot, 5);
}

TEST(ReadInputFile, EmptyFileHasNoLines) {
    reset_model_state();
    // A count left over from an earlier file: reading an empty one has to set it to 0, not leave
    // it alone.
    parsei.nrlines = 7;
    load_lines("");
    EXPECT_EQ(parsei.nrlines, 0);
    // A keyword that is not in the file leaves the variable as it was. This is how defaults
    // survive: the caller stores the default first and then looks the keyword up.
    int v = 42;
    double d = 4.5;
    parse_input_integer("nphot@", v);
    parse_input_double("errtol@", d);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(d, 4.5);
    // Starts at -1 so that the 0 must have been written by the check.
    int err = -1;
    check_all_lines_ok(err);
    EXPECT_EQ(err, 0);
}

// ---------------------------------------------------------------- look-ups

TEST(ParseInput, ReadsTypedValuesAndKeepsDefaults) {
    reset_model_state();
    // nphotdiff stands before nphot on purpose: a look-up that matched on the beginning of the
    // name would return 30 for nphot. The other lines cover a "d" exponent, an integer given for a
    // double, and a plus sign.
    load_lines(
        "nphotdiff = 30\n"
        "nphot=5000  ; packages\n"
        "errtol = 1.5d-8\n"
        "temp1 = 2\n"
        "iseed = +12\n");
    // ntemp here and temp0 below are missing from the file and must keep their values; the others
    // start at values the file does not give.
    int nphot = 1, nphotdiff = 1, iseed = 1, ntemp = 3000;
    double errtol = 0, temp1 = 0, temp0 = 0.25;
    parse_input_integer("nphot@", nphot);
    parse_input_integer("nphotdiff@", nphotdiff);
    parse_input_integer("iseed@", iseed);
    parse_input_integer("ntemp@", ntemp);
    parse_input_double("errtol@", errtol);
    parse_input_double("temp1@", temp1);
    parse_input_double("temp0@", temp0);
    EXPECT_EQ(nphot, 5000);
    EXPECT_EQ(nphotdiff, 30);
    EXPECT_EQ(iseed, 12);
    EXPECT_EQ(ntemp, 3000);
    EXPECT_EQ(errtol, 1.5e-8);
    EXPECT_EQ(temp1, 2.0);
    EXPECT_EQ(temp0, 0.25);
    int err = -1;
    check_all_lines_ok(err);
    EXPECT_EQ(err, 0);
}

TEST(ParseInput, KeywordWithoutTerminatorIsAnInternalError) {
    reset_model_state();
    load_lines("nphot = 5\n");
    int v = 0;
    // The "@" marks the end of the keyword. It is absent in the first, in front of an empty
    // keyword in the second, and at position 81 in the third, behind the 80 characters a name may
    // have.
    for (const std::string& kw : {std::string("nphot"), std::string("@nphot"), repeat('a', 80) + "@"}) {
        SCOPED_TRACE(kw);
        testing::internal::CaptureStdout();
        EXPECT_STOP_PLAIN(parse_input_integer(kw, v));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " INTERNAL ERROR: Keywords must end with @!!!\n");
    }
    // The file does hold nphot = 5, so an unchanged 0 shows that the keyword was refused before a
    // value was stored.
    EXPECT_EQ(v, 0);
}

TEST(ParseInput, DuplicatedKeywordStopsEvenWithTheSameValue) {
    reset_model_state();
    // The look-up has to go on searching after its first match to find the second one, which
    // differs in spacing but not in value.
    load_lines("nphot = 5\n; comment\nnphot=5\n");
    int v = 0;
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(parse_input_integer("nphot@", v));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Found one parameter more than once\n in the input file: nphot\n *** ABORTING ***\n");
}

TEST(ParseInput, ValueOfTheWrongTypeIsAReadError) {
    struct Case {
        const char* line;
        bool integer;
    };
    // The integer look-up takes neither a fraction nor an exponent, and 99999999999 does not fit a
    // 32-bit int. The double look-up refuses trailing characters and hexadecimal, though strtod
    // would read 0x10 as 16.
    const Case cases[] = {{"nphot = 1.5", true},         {"nphot = 1e5", true},   {"nphot = abc", true},
                          {"nphot = 99999999999", true}, {"nphot = 1.0x", false}, {"nphot = 0x10", false},
                          {"nphot = ;", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        reset_model_state();
        load_lines(std::string(c.line) + "\n");
        int iv = 7;
        double dv = 7.0;
        testing::internal::CaptureStdout();
        if (c.integer)
            EXPECT_STOP_CODE(parse_input_integer("nphot@", iv), 13);
        else
            EXPECT_STOP_CODE(parse_input_double("nphot@", dv), 13);
        const std::string out = testing::internal::GetCapturedStdout();
        // "nphot = " has 8 characters, so this is the value as written: "1.5" in the first case
        // and ";" in the last, where the semicolon itself is quoted as the value.
        const std::string text(std::string(c.line).substr(8));
        EXPECT_NE(out.find("kivor.inp"), std::string::npos) << out;
        EXPECT_NE(out.find("nphot"), std::string::npos) << out;
        EXPECT_NE(out.find("'" + text + "'"), std::string::npos) << out;
        // A failed read must leave the target unchanged. Each case uses one of the two variables,
        // and the other is untouched anyway.
        EXPECT_EQ(iv, 7);
        EXPECT_EQ(dv, 7.0);
    }
}

TEST(CheckAllLinesOk, ReportsEveryUnconsumedLineInOrder) {
    reset_model_state();
    load_lines(
        "NPHOT = 5\n"  // upper case is another name
        "nphot = 7\n"
        "\n"
        "; comment\n"
        "imethod 3   \n"  // no "="
        "ifast =\n"       // "=" in the last column
        "     x\n");      // ignored
    int nphot = 0;
    parse_input_integer("nphot@", nphot);
    EXPECT_EQ(nphot, 7);
    // Starts at 0 because 1 is expected here. The result is a flag and not a count: three lines
    // are reported, yet err is 1.
    int err = 0;
    testing::internal::CaptureStdout();
    check_all_lines_ok(err);
    EXPECT_EQ(err, 1);
    // Lines are echoed without their trailing blanks, as "imethod 3" shows.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ERROR in input file: variable unknown:\n NPHOT = 5\n"
              " ERROR in input file: variable unknown:\n imethod 3\n"
              " ERROR in input file: variable unknown:\n ifast =\n");
}

// ---------------------------------------------------------------- run parameters

void expect_defaults_except_positional(const RunParameters& p, const RunParameters& d) {
    // iseed, cntdump and istarsurf are left out. The last two have other defaults in the
    // positional layout than in the keyword layout, and the seed comes from the file there.
    EXPECT_EQ(p.nphot, d.nphot);
    EXPECT_EQ(p.imethod, d.imethod);
    EXPECT_EQ(p.ifast, d.ifast);
    EXPECT_EQ(p.enthres, d.enthres);
    EXPECT_EQ(p.irestart, d.irestart);
    EXPECT_EQ(p.itempdecoup, d.itempdecoup);
    EXPECT_EQ(p.iquantum, d.iquantum);
    EXPECT_EQ(p.nphotdiff, d.nphotdiff);
    EXPECT_EQ(p.errtol, d.errtol);
    EXPECT_EQ(p.nvstr, d.nvstr);
    EXPECT_EQ(p.vserrtol, d.vserrtol);
    EXPECT_EQ(p.ivstrt, d.ivstrt);
    EXPECT_EQ(p.ntemp, d.ntemp);
    EXPECT_EQ(p.temp0, d.temp0);
    EXPECT_EQ(p.temp1, d.temp1);
}

TEST(RunParameters, DefaultsWithoutKivorInp) {
    reset_model_state();
    ScratchDir dir;
    testing::internal::CaptureStdout();
    const RunParameters p = read_run_parameters();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Could not find kivor.inp\n Taking default parameters\n");
    EXPECT_EQ(p.nphot, 100000);
    EXPECT_EQ(p.iseed, -17933201);
    EXPECT_EQ(p.imethod, 2);
    EXPECT_EQ(p.ifast, 0);
    EXPECT_EQ(p.enthres, 0.01);
    EXPECT_EQ(p.cntdump, 10000000);
    EXPECT_EQ(p.irestart, 0);
    EXPECT_EQ(p.itempdecoup, 1);
    EXPECT_EQ(p.iquantum, 0);
    EXPECT_EQ(p.istarsurf, 1);
    EXPECT_EQ(p.nphotdiff, 0);
    EXPECT_EQ(p.errtol, 1e-10);
    EXPECT_EQ(p.nvstr, 0);
    EXPECT_EQ(p.vserrtol, 0.0);
    EXPECT_EQ(p.ivstrt, 1);
    EXPECT_EQ(p.ntemp, 3000);
    // The default is the single-precision 0.01 widened to double, about 0.0099999998, so a
    // comparison with the literal 0.01 would fail. enthres above is the double 0.01.
    EXPECT_EQ(p.temp0, double(0.01f));
    EXPECT_EQ(p.temp1, 100000.0);
}

TEST(RunParameters, KeywordLayoutSetsEveryKeyword) {
    reset_model_state();
    ScratchDir dir;
    // The numbers rise with the position of the keyword (11, 12, 13, then 0.15 and so on), so two
    // keywords stored in each other's field would be noticed.
    write_file("kivor.inp",
               "; all eighteen keywords\n"
               "nphot = 11\niseed = 12\nimethod = 13\nifast = 14\nenthres = 0.15\ncntdump = 16\n"
               "irestart = 17\nitempdecoup = 18\niquantum = 19\nistarsurf = 20\nnphotdiff = 21\n"
               "errtol = 0.22\nnvstr = 23\nvserrtol = 0.24\nivstrt = 25\nntemp = 26\ntemp0 = 0.27\n"
               "temp1 = 28.5\n");
    const RunParameters p = read_run_parameters();
    EXPECT_EQ(p.nphot, 11);
    EXPECT_EQ(p.iseed, -12);
    EXPECT_EQ(p.imethod, 13);
    EXPECT_EQ(p.ifast, 14);
    EXPECT_EQ(p.enthres, 0.15);
    EXPECT_EQ(p.cntdump, 16);
    EXPECT_EQ(p.irestart, 17);
    EXPECT_EQ(p.itempdecoup, 18);
    EXPECT_EQ(p.iquantum, 19);
    EXPECT_EQ(p.istarsurf, 20);
    EXPECT_EQ(p.nphotdiff, 21);
    EXPECT_EQ(p.errtol, 0.22);
    EXPECT_EQ(p.nvstr, 23);
    EXPECT_EQ(p.vserrtol, 0.24);
    EXPECT_EQ(p.ivstrt, 25);
    EXPECT_EQ(p.ntemp, 26);
    EXPECT_EQ(p.temp0, 0.27);
    EXPECT_EQ(p.temp1, 28.5);
}

TEST(RunParameters, PositiveSeedIsNegatedOthersKept) {
    // In the positional layout the seed is the fourth item. Both layouts must end with the same
    // sign rule: 12345 becomes -12345, while -5 and 0 stay.
    const struct {
        const char* file;
        int iseed;
    } cases[] = {
        {"iseed = 12345\n", -12345}, {"iseed = -5\n", -5},
        {"iseed = 0\n", 0},          {"1\n100\n0.0\n12345\n", -12345},  // positional layout
        {"1\n100\n0.0\n-5\n", -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        reset_model_state();
        ScratchDir dir;
        write_file("kivor.inp", c.file);
        EXPECT_EQ(read_run_parameters().iseed, c.iseed);
    }
}

TEST(RunParameters, PositionalLayoutVersions) {
    const RunParameters d = default_run_parameters();
    reset_model_state();
    {
        // Version 1: no ifast/enthres, no vertical-structure items.
        ScratchDir dir;
        // One item per line, and text after the item is ignored. The order is version, nphot, an
        // unused number, iseed, imethod, cntdump, irestart, itempdecoup, iquantum, istarsurf,
        // nphotdiff, errtol, ntemp, temp0, temp1.
        write_file("kivor.inp",
                   "  1        layout version\n20000\n0.5 ignored\n-7\n3\n555\n0\n2\n-2\n1\n30\n1e-6\n400\n"
                   "0.5\n9000.0\n");
        const RunParameters p = read_run_parameters();
        EXPECT_EQ(p.nphot, 20000);
        EXPECT_EQ(p.iseed, -7);
        EXPECT_EQ(p.imethod, 3);
        EXPECT_EQ(p.ifast, d.ifast);
        EXPECT_EQ(p.enthres, d.enthres);
        EXPECT_EQ(p.cntdump, 555);
        EXPECT_EQ(p.irestart, 0);
        EXPECT_EQ(p.itempdecoup, 2);
        EXPECT_EQ(p.iquantum, -2);
        EXPECT_EQ(p.istarsurf, 1);
        EXPECT_EQ(p.nphotdiff, 30);
        EXPECT_EQ(p.errtol, 1e-6);
        EXPECT_EQ(p.nvstr, d.nvstr);
        EXPECT_EQ(p.vserrtol, d.vserrtol);
        EXPECT_EQ(p.ivstrt, d.ivstrt);
        EXPECT_EQ(p.ntemp, 400);
        EXPECT_EQ(p.temp0, 0.5);
        EXPECT_EQ(p.temp1, 9000.0);
    }
    {
        // Version 2: ifast and enthres after imethod.
        ScratchDir dir;
        // The two added items shift the rest: read in the version 1 order, the 1 after imethod
        // would become cntdump. Finding 555 there shows that the version number selected the right
        // order.
        write_file("kivor.inp", "2\n20000\n0.0\n-7\n2\n1\n0.05\n555\n1\n0\n0\n1\n0\n1e-9\n");
        const RunParameters p = read_run_parameters();
        EXPECT_EQ(p.imethod, 2);
        EXPECT_EQ(p.ifast, 1);
        EXPECT_EQ(p.enthres, 0.05);
        EXPECT_EQ(p.cntdump, 555);
        EXPECT_EQ(p.irestart, 1);
        EXPECT_EQ(p.itempdecoup, 0);
        EXPECT_EQ(p.iquantum, 0);
        EXPECT_EQ(p.istarsurf, 1);
        EXPECT_EQ(p.nphotdiff, 0);
        EXPECT_EQ(p.errtol, 1e-9);
        EXPECT_EQ(p.nvstr, d.nvstr);
        EXPECT_EQ(p.ntemp, d.ntemp);  // the file ends here
    }
    {
        // Version 3: nvstr, vserrtol and ivstrt after errtol.
        ScratchDir dir;
        // After errtol (1e-9) come nvstr 4, vserrtol 0.3 and ivstrt 2, then ntemp 500. The file
        // ends there, so temp0 and temp1 keep their defaults.
        write_file("kivor.inp", "3\n20000\n0.0\n-7\n2\n2\n0.05\n555\n0\n1\n0\n1\n30\n1e-9\n4\n0.3\n2\n500\n");
        const RunParameters p = read_run_parameters();
        EXPECT_EQ(p.ifast, 2);
        EXPECT_EQ(p.nphotdiff, 30);
        EXPECT_EQ(p.nvstr, 4);
        EXPECT_EQ(p.vserrtol, 0.3);
        EXPECT_EQ(p.ivstrt, 2);
        EXPECT_EQ(p.ntemp, 500);
        EXPECT_EQ(p.temp0, d.temp0);
        EXPECT_EQ(p.temp1, d.temp1);
    }
    {
        // A file that ends after the first four items: everything else at the positional defaults.
        ScratchDir dir;
        write_file("kivor.inp", "3\n20000\n0.0\n-7\n");
        const RunParameters p = read_run_parameters();
        // The keyword defaults are 10000000 and 1, so these two values show that the positional
        // reader starts from its own defaults for them.
        EXPECT_EQ(p.cntdump, 10000);
        EXPECT_EQ(p.istarsurf, 0);
        // The expected set is the general defaults with the one compared value that the file
        // supplies.
        RunParameters e = d;
        e.nphot = 20000;
        expect_defaults_except_positional(p, e);
    }
}

TEST(RunParameters, LayoutChoiceAndReadErrors) {
    enum class Outcome { read_error, unknown_line, reads };
    struct Case {
        std::string file;
        Outcome outcome;
        int nphot;  // the value read (Outcome::reads)
    };
    // A digit 1 to 9 as the first non-blank within 80 columns selects the positional layout, where
    // the first four items are required. With the 9 in column 80, "nphot = 9" is then read as the
    // integer nphot and fails; in column 81 the keyword layout applies and that lone character is
    // a skipped line. The split literal before "1\n500" keeps the 1 out of the hex escape.
    const Case cases[] = {
        {"", Outcome::read_error, 0},                                  // empty file
        {"1\n100\n", Outcome::read_error, 0},                          // ends at item 3
        {"1\n100\n0.0\n", Outcome::read_error, 0},                     // ends at item 4
        {"1.0\n100\n0.0\n5\n", Outcome::read_error, 0},                // version not an integer
        {"\nnphot = 9\n", Outcome::reads, 9},                          // blank first line: keyword layout
        {"   7\n300\n0\n1\n", Outcome::reads, 300},                    // positional after leading blanks
        {"1\r\n400\r\n0.0\r\n1\r\n", Outcome::reads, 400},             // CRLF line ends
        {"0 = 5\n", Outcome::unknown_line, 0},                         // "0" does not start the positional layout
        {repeat(' ', 80) + "9\nnphot = 9\n", Outcome::reads, 9},       // a digit in column 81 does not count
        {repeat(' ', 79) + "9\nnphot = 9\n", Outcome::read_error, 0},  // in column 80 it does
        // A UTF-8 byte order mark (as some editors write) is not part of the first line, in either layout.
        {"\xEF\xBB\xBFnphot = 9\r\niseed = 3\r\n", Outcome::reads, 9},
        {"\xEF\xBB\xBF" "1\n500\n0.0\n1\n", Outcome::reads, 500},
        {"\xEF\xBB\xBF" + repeat(' ', 79) + "9\nnphot = 9\n", Outcome::read_error, 0},  // column 80 after it
        {"nphot = 9\n\xEF\xBB\xBFiseed = 3\n", Outcome::unknown_line, 0},  // only at the start of the file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        reset_model_state();
        ScratchDir dir;
        write_file("kivor.inp", c.file);
        testing::internal::CaptureStdout();
        switch (c.outcome) {
            case Outcome::read_error:
                // Code 13 marks a read error; an unknown keyword ends in a plain stop instead.
                EXPECT_STOP_CODE(read_run_parameters(), 13);
                EXPECT_NE(testing::internal::GetCapturedStdout().find("kivor.inp"), std::string::npos);
                break;
            case Outcome::unknown_line:
                EXPECT_STOP_PLAIN(read_run_parameters());
                // rfind with position 0 can match at the start alone, so this tests the beginning
                // of the output and leaves the echoed line unchecked.
                EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(" ERROR in input file: variable unknown:\n", 0),
                          0u);
                break;
            case Outcome::reads:
                EXPECT_EQ(read_run_parameters().nphot, c.nphot);
                // The output is not compared, but the capture has to be ended or the next case
                // could not start its own.
                testing::internal::GetCapturedStdout();
                break;
        }
    }
}

TEST(RunParameters, MontecarloInpWithoutKivorInpIsRejected) {
    reset_model_state();
    ScratchDir dir;
    write_file("montecarlo.inp", "nphot = 5\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_PLAIN(read_run_parameters());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " ERROR: The montecarlo.inp is not anymore\n        supported. Please use kivor.inp\n");
    // With kivor.inp present, montecarlo.inp is ignored.
    write_file("kivor.inp", "nphot = 5\n");
    // Both files are in the directory now. The state is not reset in between, so the read must
    // also work after the stop above.
    EXPECT_EQ(read_run_parameters().nphot, 5);
}

}  // namespace
}  // namespace kivor
