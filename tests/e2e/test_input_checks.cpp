// Input that would make the physics meaningless, hang the run or end in results that are not numbers is
// refused at start-up, before any photon package, with a message on standard output that names the file
// or keyword, the value and the accepted range, and one sentence on standard error saying what to change.
// Every other stop that the input can cause explains itself on standard error as well, with the system's
// own lines and stop code on standard output unchanged.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "tests/e2e/robust_util.h"

namespace kivor::test {
namespace {

namespace fs = std::filesystem;

// The comparison takes the whole line, blanks included: " DONE..." is found with its leading blank
// and nothing after it, while a longer line that merely contains the text does not count.
bool has_line(const std::string& out, const std::string& line) {
    for (const auto& l : lines_of(out))
        if (l == line) return true;
    return false;
}

// Replace line k (0-based) of a file of the model.
void set_line(const fs::path& file, std::size_t k, const std::string& text) {
    // The file must exist already, so this runs after ModelSpec::write. The whole text is read and
    // written back, which is fine for small model files.
    auto lines = lines_of(read_file(file));
    // at() throws std::out_of_range if the file has k lines or fewer, so an edit that misses the
    // file ends the test instead of leaving good input in place.
    lines.at(k) = text;
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    write_file(file, s);
}

// Replace the second value of line k (0-based) of a file of the model.
void set_second_value(const fs::path& file, std::size_t k, const std::string& text) {
    // The line is cut at its first blank and whatever followed is dropped: "1e12 3e-20" with text
    // "nan" becomes "1e12 nan". If the line has no blank, find gives npos, substr keeps the whole
    // line, and text is appended as a second value.
    const std::string l = lines_of(read_file(file)).at(k);
    set_line(file, k, l.substr(0, l.find(' ')) + " " + text);
}

// The external field of a 30 K black body on the model's grid, as external_meanint.inp, with the value of
// frequency k (0-based) replaced by text.
std::string external_field(const ModelSpec& m, std::size_t k, const std::string& text) {
    const auto f = m.frequencies();
    std::string s = std::to_string(f.size()) + "\n";
    for (std::size_t i = 0; i < f.size(); ++i) s += g17(f[i]) + " " + (i == k ? text : g17(planck(30.0, f[i]))) + "\n";
    return s;
}

// Trapezoidal weights of the model's frequency grid, as dustopac_fwgt.inp, with weight k (0-based)
// replaced by text.
std::string weight_file(const ModelSpec& m, std::size_t k, const std::string& text) {
    const auto f = m.frequencies();
    std::string s = std::to_string(f.size()) + "\n";
    for (std::size_t i = 0; i < f.size(); ++i) {
        // The neighbour index is clamped at both ends, so an end point gets half of its single
        // interval. Frequencies 1, 2, 4 give the weights 0.5, 1.5 and 1, whose sum 3 is the width
        // of the grid. The weights come out positive for ascending frequencies.
        const double lo = f[i > 0 ? i - 1 : i], hi = f[i + 1 < f.size() ? i + 1 : i];
        s += (i == k ? text : g17(0.5 * (hi - lo))) + "\n";
    }
    return s;
}

// One row of the table. Rows are filled by position, so a field added or moved here shifts the
// meaning of the values in the rows below.
struct Case {
    const char* name;
    // An empty {} gives a std::function that tests as false, and the test then skips the call. A
    // change made here goes through ModelSpec::write; damage that concerns a single line or the
    // kind of file is left to edit.
    std::function<void(ModelSpec&)> spec;      // changes of the model before it is written (may be empty)
    std::function<void(const fs::path&)> edit;  // changes of the written files (may be empty)
    // Searched for in the whole output, so it may span lines when it contains a line break, as in
    // the first case.
    const char* message;    // a text of the message lines on standard output
    // Compared for equality, so the leading blank of " STOP 13" is part of it.
    const char* stop_line;  // the last line on standard output
    const char* why;        // a text of the sentence on standard error
    // When false, the checks that no simulation began are left out; the too high temperature and
    // the few frequencies are found later in the run.
    bool at_startup;        // refused before any photon package
};

// kivor.inp with the given lines after "nphot = 2000".
std::function<void(ModelSpec&)> keywords(const std::string& lines) {
    // The lines are captured by value because the function is called long after keywords has
    // returned. The assignment replaces the whole text of kivor.inp, so a keyword that ModelSpec
    // sets there by default must be repeated in lines if a case needs it.
    return [lines](ModelSpec& m) { m.kivor_inp = "nphot = 2000\n" + lines; };
}

std::function<void(const fs::path&)> line_of(const char* file, std::size_t k, const char* text) {
    // The capture copies the pointers file and text, not the characters. String literals last for
    // the whole program; the c_str() of a temporary string would be dangling by the time the case
    // runs.
    return [=](const fs::path& d) { set_line(d / file, k, text); };
}

// The table is built once, on the first call, and handed out by reference. Cases share no files,
// since each gets its own scratch directory, so their order does not matter.
const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        // ---- values that are not finite numbers
        {"absorption opacity nan", {}, line_of("dustopac_1.inp", 5, "nan"),
         "dustopac_1.inp, line 6:\n       expected a finite number, found 'nan'", " STOP 13",
         "dustopac_1.inp, line 6: 'nan' is not a finite number", true},
        {"scattering opacity inf", {}, line_of("dustopac_1.inp", 30, "Inf"), "expected a finite number, found 'Inf'",
         " STOP 13", "dustopac_1.inp, line 31", true},
        {"density inf", {}, line_of("dustdens.inp", 3, "inf"),
         "dustdens.inp, line 4: the density of species 1 in cell ir = 1, it = 3 is infinite", " STOP 13",
         "dustdens.inp gives an infinite density", true},
        {"density beyond the double range", {}, line_of("dustdens.inp", 3, "1e400"), "is infinite", " STOP 13",
         "infinite density", true},
        {"temp1 = inf", keywords("temp1 = inf\n"), {},
         "temp0 = 0.009999999776482582, temp1 = inf in kivor.inp: the temperature grid needs 0 < temp0 < temp1",
         " STOP 13", "give finite temperatures with 0 < temp0 < temp1", true},
        {"frequency nan", {}, line_of("frequency.inp", 7, "NaN"), "frequency.inp, line 8", " STOP 13",
         "'NaN' is not a finite number", true},
        {"stellar flux nan", {}, [](const fs::path& d) { set_second_value(d / "starspectrum.inp", 2, "nan"); },
         "starspectrum.inp, line 3",
         " STOP 13", "is not a finite number", true},
        {"stellar radius inf", {}, line_of("starinfo.inp", 1, "inf"), "starinfo.inp, line 2", " STOP 13",
         "is not a finite number", true},
        {"external field nan", [](ModelSpec& m) { m.extra["external_meanint.inp"] = external_field(m, 3, "nan"); }, {},
         "external_meanint.inp, line 5", " STOP 13", "is not a finite number", true},
        {"qplus inf",
         [](ModelSpec& m) {
             std::string q = "8 4\n";
             for (int i = 0; i < 32; ++i) q += i == 9 ? "inf\n" : "0\n";
             m.extra["qplus.inp"] = q;
         },
         {}, "qplus.inp, line 11", " STOP 13", "is not a finite number", true},
        {"frequency weight nan", [](ModelSpec& m) { m.extra["dustopac_fwgt.inp"] = weight_file(m, 3, "nan"); }, {},
         "dustopac_fwgt.inp, line 5", " STOP 13", "is not a finite number", true},
        {"polar angle nan", {}, line_of("theta.inp", 2, "nan"), "theta.inp, line 3", " STOP 13",
         "is not a finite number", true},
        {"radius nan", {}, line_of("radius.inp", 4, "-nan"), "radius.inp, line 5", " STOP 13",
         "is not a finite number", true},
        // ---- values that make the physics meaningless
        {"nphot = 0", [](ModelSpec& m) { m.kivor_inp = "nphot = 0\n"; }, {},
         "nphot = 0 in kivor.inp: the number of photon packages must be at least 1", " STOP 13",
         "give nphot of 1 or more", true},
        {"nphot < 0", [](ModelSpec& m) { m.kivor_inp = "nphot = -5\n"; }, {}, "nphot = -5 in kivor.inp", " STOP 13",
         "give nphot of 1 or more", true},
        {"ntemp = 2", keywords("ntemp = 2\n"), {},
         "ntemp = 2 in kivor.inp is too small for temp0 = 0.009999999776482582 .. temp1 = 1e+05 K: neighbouring "
         "grid temperatures must differ by a factor of at most 1.2 (ntemp >= 90)",
         " STOP 13", "give ntemp = 90 or more", true},
        {"ntemp = 3", keywords("ntemp = 3\n"), {}, "ntemp = 3 in kivor.inp is too small", " STOP 13",
         "give ntemp = 90 or more", true},
        {"temp0 = 0", keywords("temp0 = 0\n"), {}, "temp0 = 0, temp1 = 1e+05 in kivor.inp", " STOP 13",
         "0 < temp0 < temp1", true},
        {"temp0 above temp1", keywords("temp0 = 200\ntemp1 = 100\n"), {}, "temp0 = 200, temp1 = 100 in kivor.inp",
         " STOP 13", "0 < temp0 < temp1", true},
        {"negative stellar radius", {}, line_of("starinfo.inp", 1, "-6.96e10"),
         "starinfo.inp: the stellar radius is not positive: R_star = -6.96e+10", " STOP 13",
         "give a positive radius in cm", true},
        {"negative stellar flux", {}, [](const fs::path& d) { set_second_value(d / "starspectrum.inp", 5, "-1e-20"); },
         "starspectrum.inp, line 6: the stellar flux is negative: -1e-20", " STOP 13",
         "give fluxes of 0 or more", true},
        {"negative frequency weight", [](ModelSpec& m) { m.extra["dustopac_fwgt.inp"] = weight_file(m, 3, "-1e12"); },
         {}, "dustopac_fwgt.inp, line 5: the weight of frequency 4 is negative: -1e+12", " STOP 13",
         "integration weights are 0 or more", true},
        {"frequencies not monotone", {}, line_of("frequency.inp", 8, "1e11"),
         "frequency.inp: the frequencies must rise or fall throughout", " STOP 13",
         "list the frequencies strictly ascending or strictly descending", true},
        {"radii not increasing", {}, line_of("radius.inp", 3, "2e13"),
         "radius.inp: the radii must increase outward: r(3) = 2e+13 is not above r(2)", " STOP 13",
         "list the radii strictly increasing outward", true},
        {"a radius of 1e-320 among them", {}, line_of("radius.inp", 4, "1e-320"), "the radii must increase outward",
         " STOP 13", "list the radii strictly increasing", true},
        {"a first radius of 1e-320", {}, line_of("radius.inp", 1, "1e-320"),
         "the cell walls made from the radii are not positive finite and increasing", " STOP 13",
         "give radii of ordinary size", true},
        {"polar angles not increasing", {}, line_of("theta.inp", 3, "0.5"),
         "theta.inp: the polar angles must increase: theta(3) = 0.5 is not above theta(2)", " STOP 13",
         "list the polar angles strictly increasing", true},
        {"radii inside the stellar radius", {}, line_of("starinfo.inp", 1, "2e13"),
         "reaches the grid, whose inner edge is at", " STOP 13", "let radius.inp begin outside the star", true},
        {"theta beyond pi/2", {}, line_of("theta.inp", 4, "1.6"),
         "theta.inp: theta(4) = 1.6 lies beyond pi/2 (the file lists the upper half: mirror flag set)", " STOP 13",
         "the polar angles must lie in 0 <= theta <= pi/2", true},
        {"nvstr < 0", keywords("nvstr = -2\n"), {}, "nvstr = -2 in kivor.inp", " STOP 13",
         "give nvstr = 0 for the transfer only", true},
        {"ivstrt beyond the species", keywords("nvstr = 1\nnphotdiff = 30\nivstrt = 2\n"), {},
         "ivstrt = 2 in kivor.inp names no dust species of the model (1 .. 1)", " STOP 13",
         "give ivstrt from 1 to 1", true},
        {"ivstrt = 0", keywords("nvstr = 1\nnphotdiff = 30\nivstrt = 0\n"), {}, "ivstrt = 0 in kivor.inp", " STOP 13",
         "give ivstrt from 1 to 1", true},
        // ---- cells that no package could leave
        {"an opacity of 1e300", {}, line_of("dustopac_1.inp", 10, "1e300"),
         "is too optically thick for the photon packages:", " STOP 13", "far beyond the 1e+12 that photon packages",
         true},
        {"densities of 1e10 g/cm^3", [](ModelSpec& m) { m.rho = [](int, int, int) { return 1e10; }; }, {},
         "dust density 1e+10 g/cm^3 of species 1 (dustdens.inp), opacity 1000 cm^2/g", " STOP 13",
         "check its density in dustdens.inp", true},
        // ---- stops with the system's own lines, explained on standard error
        {"density for another grid", {}, line_of("dustdens.inp", 0, "1 7 4 1"), "", " STOP 721",
         "dustdens.inp is written for a grid of 7 radii and 4 theta rows, but radius.inp and theta.inp give 8 and 4",
         true},
        {"too high temperature", keywords("temp0 = 1\ntemp1 = 30\nntemp = 100\n"), {},
         " ERROR: Too high temperature discovered", " STOP 76823",
         "a cell needs a dust temperature above temp1 = 30 K, the top of the temperature grid: raise temp1", false},
        {"stellarsource.inp present", [](ModelSpec& m) { m.extra["stellarsource.inp"] = "1\n"; }, {},
         "      but INCLUDE_EMISLOC not defined...", " STOP 83441", "remove (or rename) stellarsource.inp", true},
        {"2 to 5 frequencies", [](ModelSpec& m) { m.nu = {1e12, 1e13, 1e14}; }, {}, "WARNING for dust temperature solver",
         " STOP 34992", "no source has any luminosity", false},
        // ---- files that are endless, huge, pipes without writer or links to nothing
        {"dustdens.inp a link to /dev/urandom", {},
         [](const fs::path& d) {
             // The written file has to go first, because create_symlink fails if the name is
             // taken. Reading /dev/urandom reaches no end of file, so the program must give up on
             // the content instead of reading to the end.
             fs::remove(d / "dustdens.inp");
             fs::create_symlink("/dev/urandom", d / "dustdens.inp");
         },
         "ERROR while reading file dustdens.inp, line ", " STOP 13", "dustdens.inp, line ", true},
        {"dustdens.inp of 2 GB", {},
         [](const fs::path& d) { fs::resize_file(d / "dustdens.inp", 2LL << 30); },
         "ERROR: file dustdens.inp holds 2147483648 bytes, more than its 32 records can need", " STOP 13",
         "dustdens.inp is far larger than the model needs", true},
        {"dustdens.inp a named pipe without writer", {},
         [](const fs::path& d) {
             // mkfifo also fails on an existing name, so the regular file is removed before it.
             fs::remove(d / "dustdens.inp");
             // An ordinary blocking open of a pipe for reading waits until some process opens it
             // for writing, and here none does. The case passes if the program ends that wait by
             // itself.
             mkfifo((d / "dustdens.inp").c_str(), 0600);
         },
         " Could not open file dustdens.inp", " STOP 13", "a named pipe that no program wrote to within 5 s", true},
        {"kivor.inp a link to a missing file", {},
         [](const fs::path& d) {
             fs::remove(d / "kivor.inp");
             // A link may be created although its target is missing. The relative target is
             // resolved from the directory of the link, and the message must show it as it stands
             // here, so both texts change together.
             fs::create_symlink("params.inp", d / "kivor.inp");
         },
         " ERROR: kivor.inp is a link to params.inp, which does not exist", " STOP 13",
         "kivor.inp is a symbolic link to params.inp, which does not exist", true},
    };
    return c;
}

TEST(InputChecks, BadInputStopsWithAMessageAndAnExplanationBeforeAnyPackage) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ModelSpec m;
        if (c.spec) c.spec(m);
        m.write(dir.path());
        if (c.edit) c.edit(dir.path());
        // That the run reacts (refuses the endless file, gives up on the pipe) is what the messages below show;
        // the time limit of run_kivor only ends a run that hangs (killed, the status is not 1).
        const RunResult r = run_kivor(dir.path());
        EXPECT_EQ(r.status, 1) << r.output;
        const auto lines = lines_of(r.output);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.stop_line) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // One line on standard error: the explanation.
        const auto err = lines_of(r.errors);
        ASSERT_EQ(err.size(), 1u) << r.errors;
        EXPECT_EQ(err[0].rfind("kivor: ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.why), std::string::npos) << err[0];
        EXPECT_FALSE(has_line(r.output, " DONE..."));
        EXPECT_FALSE(fs::exists(dir.path() / "dusttemp_final.dat"));
        if (c.at_startup) {
            EXPECT_EQ(r.output.find(" Starting Monte Carlo simulation"), std::string::npos) << r.output;
            EXPECT_FALSE(fs::exists(dir.path() / "statistics.dat"));
        }
    }
}

}  // namespace
}  // namespace kivor::test
