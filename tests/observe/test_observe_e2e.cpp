// The kivor-observe program on models that kivor computes in a scratch directory: command-line errors,
// energy conservation, images against SEDs, face-on symmetry, FITS headers, thread count.
#include <fcntl.h>
#include <fitsio.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

namespace fs = std::filesystem;

const std::string kObserve = std::string("'") + KIVOR_OBSERVE_BINARY + "'";
constexpr double kParsec = 3.0856775814913673e18;
constexpr double kPi = 3.141592653589793;

// Run kivor-observe in dir with the arguments; standard error is kept apart in the result's `err`.
struct ObserveRun {
    int status;
    std::string out;
    std::string err;
};
// `launcher` runs the program (e.g. "taskset -c 0 ").
ObserveRun observe(const fs::path& dir, const std::string& args, const std::string& launcher = "") {
    const RunResult r = run_command(dir, "sh -c \"exec " + launcher + kObserve + " " + args + " 2>observe.err\"", 120);
    return ObserveRun{r.status, r.output, read_file(dir / "observe.err")};
}

// A model directory with the fixture's input files in which kivor has run.
fs::path computed_model(const ScratchDir& scratch, const fs::path& fixture, const std::string& name) {
    const fs::path dir = scratch.path() / name;
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(fixture)) fs::copy_file(e.path(), dir / e.path().filename());
    const RunResult r = run_kivor(dir, 120);
    EXPECT_EQ(r.status, 0) << r.output;
    return dir;
}

// The rows of a result table (lines not starting with '#').
std::vector<std::vector<double>> read_table(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::vector<double> row;
        for (double v; s >> v;) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

std::vector<double> read_column(const fs::path& p, int col) {
    std::vector<double> out;
    for (const auto& row : read_table(p)) out.push_back(row.at(std::size_t(col)));
    return out;
}

// Trapezoidal weights over a frequency grid in either order.
std::vector<double> trapezoid(const std::vector<double>& nu) {
    const std::size_t n = nu.size();
    std::vector<double> w(n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double h = 0.5 * std::fabs(nu[i + 1] - nu[i]);
        w[i] += h;
        w[i + 1] += h;
    }
    return w;
}

struct Fits {
    std::vector<long> naxes;
    std::vector<double> data;
    std::string bunit;
    std::string srcfunc;
    double cdelt1 = 0, cdelt2 = 0, pixscale = 0, pixau = 0, distance = 0, incl = 0, lambda1 = 0;
};
Fits read_fits(const fs::path& p) {
    Fits f;
    fitsfile* fp = nullptr;
    int st = 0;
    fits_open_file(&fp, p.c_str(), READONLY, &st);
    int naxis = 0;
    fits_get_img_dim(fp, &naxis, &st);
    f.naxes.assign(std::size_t(naxis), 0);
    fits_get_img_size(fp, naxis, f.naxes.data(), &st);
    long n = 1;
    for (long a : f.naxes) n *= a;
    f.data.assign(std::size_t(n), 0.0);
    int anynul = 0;
    fits_read_img(fp, TDOUBLE, 1, n, nullptr, f.data.data(), &anynul, &st);
    char unit[FLEN_VALUE] = "";
    fits_read_key(fp, TSTRING, "BUNIT", unit, nullptr, &st);
    f.bunit = unit;
    char srcfunc[FLEN_VALUE] = "";
    fits_read_key(fp, TSTRING, "SRCFUNC", srcfunc, nullptr, &st);
    f.srcfunc = srcfunc;
    fits_read_key(fp, TDOUBLE, "CDELT1", &f.cdelt1, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "CDELT2", &f.cdelt2, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "PIXSCALE", &f.pixscale, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "PIXAU", &f.pixau, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "DISTANCE", &f.distance, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "INCL", &f.incl, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "LAMBDA1", &f.lambda1, nullptr, &st);
    fits_close_file(fp, &st);
    EXPECT_EQ(st, 0) << p;
    return f;
}

TEST(ObserveProgram, BadCommandLinesAndMissingFilesAreClearErrors) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_FIXTURE_DIR) / "mc_thin", "thin");
    const fs::path bare = scratch.path() / "bare";
    fs::create_directories(bare);
    for (const char* f : {"radius.inp", "theta.inp", "frequency.inp", "dustopac.inp", "dustopac_1.inp",
                          "dustdens.inp", "starinfo.inp", "starspectrum.inp"})
        fs::copy_file(model / f, bare / f);
    struct Case {
        const char* args;
        bool in_bare;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"", false, 2, "give the inclinations with --incl"},
        {"--incl 12,abc", false, 2, "not a number: 'abc'"},
        {"--incl 10,,20", false, 2, "comma-separated list"},
        {"--incl 190", false, 2, "between 0 and 180"},
        {"--incl 30 --bogus", false, 2, "unknown option '--bogus'"},
        {"--incl 30 --distance", false, 2, "--distance needs a value"},
        {"--incl 30 --distance -3", false, 2, "--distance must be positive"},
        {"--incl 30 --threads 0", false, 2, "--threads takes a whole number"},
        {"--incl 30 --npix 64", false, 2, "--npix is an option of images"},
        {"--image --incl 30", false, 2, "images need their wavelengths"},
        {"--image --incl 30 --lambda 10 --npix 2.5", false, 2, "--npix takes a whole number"},
        {"--incl 30 --source quadratic", false, 2, "--source takes linear or constant: 'quadratic'"},
        {"--incl 30 --scattered twice", false, 2, "--scattered takes kivor, single or mc: 'twice'"},
        {"--incl 30 --aperture 0.5,-1", false, 2, "--aperture: the radii must be positive"},
        {"--image --incl 30 --lambda 10 --aperture 1", false, 2, "--aperture is an option of SEDs"},
        {"--incl 30 --lambda 1e7", false, 1, "outside the model's frequency grid"},
        {"--incl 30 --dir /nonexistent-kivor-dir", false, 1, "cannot enter the model directory"},
        {"--incl 30", true, 1, "missing result file dusttemp_final.dat: run kivor"},
        {"--incl 30 --out no-such-dir/sed", false, 1, "could not"},
    };
    for (const Case& c : cases) {
        const ObserveRun r = observe(c.in_bare ? bare : model, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
    }
    EXPECT_FALSE(fs::exists(model / "sed_observed.dat"));
    EXPECT_FALSE(fs::exists(model / "sed_observed.fits"));
    const ObserveRun help = observe(model, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(" Usage: kivor-observe [options]"), std::string::npos);
    // A model with quantum-heated grains is traced, with a warning that their emission is missing.
    write_file(model / "quantsource.dat", "1\n");
    const ObserveRun quant = observe(model, "--incl 30 --lambda 10 --threads 2");
    EXPECT_EQ(quant.status, 0) << quant.err;
    EXPECT_NE(quant.out.find(" WARNING: quantsource.dat is present: the emission of quantum-heated grains"),
              std::string::npos) << quant.out;
    EXPECT_NE(quant.err.find("kivor-observe: WARNING: quantsource.dat"), std::string::npos) << quant.err;
}

// Replace the index-th whitespace-separated word of a file (0-based), keeping its lines.
void replace_word(const fs::path& p, int index, const std::string& word) {
    std::string text = read_file(p);
    int n = -1;
    for (std::size_t i = 0; i < text.size();) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (++n == index) {
            text.replace(i, j - i, word);
            write_file(p, text);
            return;
        }
        i = j;
    }
    FAIL() << p << " has no word " << index;
}

// Every input or option that would give a NaN, an infinity or a result of another state of the model (or
// of another run, or beside a running kivor) is refused with a message that names it, and no result file
// is written. The first value of
// dusttemp_final.dat (after "nspec nr nth2 1" and the size count) and of scatsource.dat and dustdens.inp
// (after their four header words) is that of cell ir = 1, it = 1.
TEST(ObserveProgram, RefusesWhatWouldGiveNoFiniteOrNoTrustworthyResult) {
    ScratchDir scratch;
    const fs::path computed = computed_model(scratch, fs::path(KIVOR_GOLDEN_DIR) / "disk_finite" / "input", "disk");
    // A lock held as kivor holds it during a run: exclusive, on the directory or on kivor.lock.
    auto locked = [](const char* what) {
        return [what](const fs::path& dir) {
            const fs::path target = std::string(what) == "." ? dir : dir / what;
            const int fd = std::string(what) == "." ? ::open(target.c_str(), O_RDONLY | O_DIRECTORY)
                                                    : ::open(target.c_str(), O_RDWR | O_CREAT, 0644);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            return fd;
        };
    };
    // A value changed in a file, in results without their record (of an older kivor): with the record the
    // changed file would be refused as changed since the run before its values are looked at.
    auto word = [](const char* file, int index, const char* value) {
        return [=](const fs::path& dir) {
            replace_word(dir / file, index, value);
            fs::remove(dir / "kivor_results.info");
            return -1;
        };
    };
    // A second run of the same model with fewer packages: its results differ from the first's.
    const fs::path other = scratch.path() / "other";
    fs::copy(computed, other, fs::copy_options::recursive);
    write_file(other / "kivor.inp", "nphot = 5000\nimethod = 2\nistarsurf = 1\n");
    ASSERT_EQ(run_kivor(other, 120).status, 0);
    auto from_other_run = [other](const char* file) {
        return [=](const fs::path& dir) {
            fs::copy_file(other / file, dir / file, fs::copy_options::overwrite_existing);
            return -1;
        };
    };
    auto density_times_100 = [](const fs::path& dir) {
        const auto rows = read_table(dir / "dustdens.inp");
        std::ostringstream d;
        d.precision(17);
        d << "1 " << int(rows[0][1]) << " " << int(rows[0][2]) << " 1\n";
        for (std::size_t i = 1; i < rows.size(); ++i) d << 100.0 * rows[i][0] << "\n";
        write_file(dir / "dustdens.inp", d.str());
        return -1;
    };
    auto an_external_field = [](const fs::path& dir) {
        const auto nu = read_table(dir / "frequency.inp");
        std::ostringstream e;
        e << nu.size() - 1 << "\n";
        for (std::size_t i = 1; i < nu.size(); ++i) e << nu[i][0] << " 1e-20\n";
        write_file(dir / "external_meanint.inp", e.str());
        return -1;
    };
    auto cut_record = [](const fs::path& dir) {
        const std::string text = read_file(dir / "kivor_results.info");
        write_file(dir / "kivor_results.info", text.substr(0, text.size() / 2));
        return -1;
    };
    struct Case {
        const char* name;
        std::function<int(const fs::path&)> prepare;  // returns a descriptor to close after the run, or -1
        const char* args;
        const char* launcher;
        int status;
        const char* message;  // on standard error, or on standard output (the model readers)
    };
    const Case cases[] = {
        {"repeated --incl", nullptr, "--incl 30 --incl 60", "", 2,
         "--incl is given more than once: give it once with all its values as one comma-separated list"},
        {"repeated --distance", nullptr, "--incl 30 --distance 10 --distance 20", "", 2,
         "--distance is given more than once"},
        {"distance far too small", nullptr, "--incl 30 --distance 1e-300", "", 2,
         "--distance 1e-300 pc is out of range"},
        {"distance far too large", nullptr, "--incl 30 --distance 1e200", "", 2,
         "--distance 1e+200 pc is out of range"},
        {"a cell at 1e20 K", word("dusttemp_final.dat", 5, "1e20"), "--incl 30", "", 1,
         "the emission or extinction of cell ir = 1, it = 1 is not a finite number: its temperatures [K] 1e+20 "
         "(dusttemp_final.dat)"},
        {"an infinite temperature", word("dusttemp_final.dat", 5, "inf"), "--incl 30", "", 1,
         "dusttemp_final.dat: the temperature of cell ir = 1, it = 1 is inf K, not a finite number: run kivor again"},
        {"a temperature beyond the range of a double", word("dusttemp_final.dat", 7, "1e400"), "--incl 30", "", 1,
         "dusttemp_final.dat: the temperature of cell ir = 1, it = 3 is inf K, not a finite number"},
        {"a negative temperature", word("dusttemp_final.dat", 6, "-3"), "--incl 30", "", 1,
         "dusttemp_final.dat: the temperature of cell ir = 1, it = 2 is -3 K, below 0"},
        {"a NaN scattering source", word("scatsource.dat", 4, "nan"), "--incl 30", "", 1,
         "scatsource.dat: the scattering source of cell ir = 1, it = 1 at frequency 1 is nan, not a finite number"},
        {"a negative scattering source", word("scatsource.dat", 5, "-1e-30"), "--incl 30", "", 1,
         "scatsource.dat: the scattering source of cell ir = 2, it = 1 at frequency 1 is -1e-30, below 0"},
        {"an infinite density", word("dustdens.inp", 4, "1e400"), "--incl 30", "", 1,
         "the density of species 1 in cell ir = 1, it = 1 is infinite"},
        {"a density that overflows the extinction", word("dustdens.inp", 4, "1e305"), "--incl 30", "", 1,
         "the emission or extinction of cell ir = 1, it = 1 is not a finite number"},
        {"a kivor holding the directory", locked("."), "--incl 30", "", 1,
         "a kivor is running in . (it holds the directory's lock)"},
        {"a kivor holding kivor.lock", locked("kivor.lock"), "--incl 30", "", 1,
         "a kivor is running in . (it holds the directory's lock)"},
        {"the density changed after the run", density_times_100, "--incl 30", "", 1,
         "the model input file dustdens.inp has changed since kivor computed the results in . "
         "(kivor_results.info records it otherwise): run kivor again"},
        {"the scattering source of another run", from_other_run("scatsource.dat"), "--incl 30", "", 1,
         "the result file scatsource.dat in . is not the one that the run "},
        {"both results of another run",
         [&](const fs::path& dir) {
             from_other_run("dusttemp_final.dat")(dir);
             return from_other_run("scatsource.dat")(dir);
         },
         "--incl 30", "", 1,
         "the result files dusttemp_final.dat and scatsource.dat in . are not the ones that the run "},
        {"an external field added after the run", an_external_field, "--incl 30", "", 1,
         "external_meanint.inp was neither read nor written by the run "},
        {"a record cut short", cut_record, "--incl 30", "", 1, "kivor_results.info in . is damaged ("},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path dir = scratch.path() / ("case" + std::to_string(n++));
        fs::copy(computed, dir, fs::copy_options::recursive);
        const int fd = c.prepare ? c.prepare(dir) : -1;
        const ObserveRun r = observe(dir, c.args, c.launcher);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE((r.err + r.out).find(c.message), std::string::npos)
            << c.name << "\nstderr: " << r.err << "\nstdout: " << r.out;
        for (const char* f : {"sed_observed.dat", "sed_observed.fits", "image_i30.fits"})
            EXPECT_FALSE(fs::exists(dir / f)) << c.name << ": " << f;
    }
    // The unchanged model is observed (the cases fail for their own reasons), and so are the results of
    // an older kivor, which wrote no record, and a directory where a file that the observation does not
    // read has changed since the run, each with a note.
    const ObserveRun plain = observe(computed, "--incl 30 --lambda 1,10");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("NOTE"), std::string::npos) << plain.err;
    struct Noted {
        std::function<void(const fs::path&)> prepare;
        const char* message;
    };
    const Noted noted[] = {
        {[](const fs::path& dir) { fs::remove(dir / "kivor_results.info"); },
         "NOTE: there is no kivor_results.info in .: the results come from an older kivor (or from a run that did "
         "not complete them), so whether they were computed from the model input files there now cannot be checked"},
        {[](const fs::path& dir) { fs::remove(dir / "spectrum_all.dat"); },
         "NOTE: spectrum_all.dat differs from what the run "},
    };
    for (const Noted& c : noted) {
        const fs::path dir = scratch.path() / ("case" + std::to_string(n++));
        fs::copy(computed, dir, fs::copy_options::recursive);
        c.prepare(dir);
        const ObserveRun r = observe(dir, "--incl 30 --lambda 1,10");
        EXPECT_EQ(r.status, 0) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(dir / "sed_observed.dat")) << c.message;
    }
    // An image larger than the memory is refused before it is allocated, saying what fits: under an
    // address-space limit of 3 GB where the program runs under one (a sanitizer build cannot), otherwise
    // at so many wavelengths that it needs more than the machine has available.
    const std::string limit = "prlimit --as=3000000000 ";
    const bool limited = observe(computed, "--help", limit).status == 0;
    int nwl = 2;
    std::string lambdas = "1,10";
    if (!limited) {
        std::ifstream meminfo("/proc/meminfo");
        double avail_kb = 0.0;
        for (std::string key; meminfo >> key;)
            if (key == "MemAvailable:") {
                meminfo >> avail_kb;
                break;
            }
        ASSERT_GT(avail_kb, 0.0);
        nwl = int(avail_kb * 1024.0 / (8192.0 * 8192.0 * 32.0)) + 2;
        lambdas = "1";
        for (int i = 1; i < nwl; ++i) lambdas += "," + std::to_string(1.0 + 0.001 * i);
    }
    const fs::path big_dir = scratch.path() / "big";
    fs::copy(computed, big_dir, fs::copy_options::recursive);
    const ObserveRun big =
        observe(big_dir, "--image --incl 30 --lambda " + lambdas + " --npix 8192", limited ? limit : "");
    EXPECT_EQ(big.status, 1) << big.err;
    const std::string head = "an image of 8192 x 8192 pixels at " + std::to_string(nwl) + " wavelengths needs about ";
    EXPECT_NE(big.err.find(head + (limited ? "4.3 GB of memory, but " : "")), std::string::npos) << big.err;
    EXPECT_FALSE(fs::exists(big_dir / "image_i30.fits"));
    const std::size_t at = big.err.find(" pixels fit at " + std::to_string(nwl) + " wavelengths");
    ASSERT_NE(at, std::string::npos) << big.err;
    if (!limited) return;
    // The same image at a size that fits is made under the same limit.
    const std::size_t from = big.err.rfind(": ", at) + 2;
    const int fit = std::stoi(big.err.substr(from, big.err.find(' ', from) - from));
    EXPECT_GT(fit, 3000);
    EXPECT_LT(fit, 8192);
    const ObserveRun fits = observe(
        big_dir, "--image --incl 30 --lambda 1,10 --npix " + std::to_string(fit / 8) + " --tol 0.5 --out small", limit);
    EXPECT_EQ(fits.status, 0) << fits.err;
}

// Beside a kivor that is still running in the directory the program refuses, and traces once it is gone.
TEST(ObserveProgram, RefusesBesideARunningKivor) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_GOLDEN_DIR) / "disk_finite" / "input", "disk");
    write_file(model / "kivor.inp", "nphot = 100000000\nimethod = 2\nistarsurf = 1\n");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(model.c_str()) == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(KIVOR_BINARY, KIVOR_BINARY, static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    // Until the run holds the lock of its directory (a shared lock can no longer be had).
    bool running = false;
    for (int i = 0; i < 400 && !running; ++i) {
        const int fd = ::open(model.c_str(), O_RDONLY | O_DIRECTORY);
        running = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        if (!running) usleep(50000);
    }
    const ObserveRun r = observe(model, "--incl 30 --lambda 10");
    ::kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(running) << "kivor did not start";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("a kivor is running in . (it holds the directory's lock): its results are not complete"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(model / "sed_observed.dat"));
}

// The estimated error that an SED reports (the header line "# rays, largest estimated relative error")
// is at least its true error at every inclination up to edge-on, where the disk is a thin band across the
// rings of rays: against a reference of ten to thirty times tighter tolerance, whose own estimated error
// the comparison adds to the difference, in the mid-infrared where the disk's inner rim shines.
TEST(ObserveProgram, TheEstimatedErrorHoldsAtEveryInclinationUpToEdgeOn) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_GOLDEN_DIR) / "disk_finite" / "input", "disk");
    const std::string incl = "30,60,80,85,88,89,90";
    const std::string common = "--incl " + incl + " --lambda 5,10,20,40 --threads 4 ";
    auto estimates = [](const fs::path& p) {
        const std::string text = read_file(p);
        const std::string key = "# rays, largest estimated relative error:";
        const std::size_t at = text.find(key);
        std::istringstream s(text.substr(at + key.size(), text.find('\n', at) - at - key.size()));
        std::vector<double> est;
        for (double nrays, e; s >> nrays >> e;) est.push_back(e);
        return est;
    };
    ASSERT_EQ(observe(model, common + "--tol 0.001 --out ref").status, 0);
    const auto ref = read_table(model / "ref.dat");
    const std::vector<double> ref_est = estimates(model / "ref.dat");
    ASSERT_EQ(ref_est.size(), 7u);
    for (const char* tol : {"0.03", "0.01"}) {
        const ObserveRun r = observe(model, common + "--tol " + tol + " --out sed");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto sed = read_table(model / "sed.dat");
        const std::vector<double> est = estimates(model / "sed.dat");
        ASSERT_EQ(est.size(), 7u);
        for (std::size_t j = 0; j < 7; ++j) {
            double diff = 0.0;
            for (std::size_t k = 0; k < sed.size(); ++k)
                diff = std::max(diff, std::fabs(sed[k][2 + j] / ref[k][2 + j] - 1.0));
            EXPECT_LE(diff + ref_est[j], est[j]) << "--tol " << tol << ", inclination " << j << " of " << incl;
            EXPECT_LE(est[j], std::stod(tol)) << "--tol " << tol << ", inclination " << j << " of " << incl;
        }
    }
}

// Without --threads the program uses the cores of its affinity mask, not every core of the machine.
TEST(ObserveProgram, DefaultThreadsAreTheCoresOfTheAffinityMask) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_FIXTURE_DIR) / "mc_thin", "thin");
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    for (std::size_t k : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
        if (k > cpus.size()) break;
        std::string list;
        for (std::size_t i = 0; i < k; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
        const ObserveRun r = observe(model, "--incl 30 --lambda 10", "taskset -c " + list + " ");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(", " + std::to_string(k) + " thread"), std::string::npos) << list << "\n" << r.out;
    }
}

// A result file is written under a temporary name and renamed: one that cannot take its place leaves
// no partial file behind, and the run fails.
TEST(ObserveProgram, AResultFileIsWrittenWholeOrNotAtAll) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_FIXTURE_DIR) / "mc_thin", "thin");
    fs::create_directories(model / "sed_observed.fits" / "blocker");
    const ObserveRun r = observe(model, "--incl 30 --threads 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sed_observed.fits"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(model / "sed_observed.fits.tmp"));
    EXPECT_TRUE(fs::is_directory(model / "sed_observed.fits"));
}

// Without scattering every photon the star emits leaves the model, in the star's attenuated light or in
// the dust's emission: 4 pi d^2 times the flux averaged over cos i (Gauss-Legendre nodes over 0..1, the
// two hemispheres alike) is the stellar luminosity.
TEST(ObserveProgram, FluxOverAllDirectionsIsTheStellarLuminosity) {
    ScratchDir scratch;
    const double mu[] = {0.019855071751231856, 0.10166676129318664, 0.2372337950418355, 0.4082826787521751,
                         0.5917173212478249, 0.7627662049581645, 0.8983332387068134, 0.9801449282487681};
    const double wmu[] = {0.05061426814518813, 0.11119051722668724, 0.15685332293894363, 0.18134189168918100,
                          0.18134189168918100, 0.15685332293894363, 0.11119051722668724, 0.05061426814518813};
    std::string incl;
    for (double m : mu) incl += (incl.empty() ? "" : ",") + std::to_string(std::acos(m) * 180.0 / kPi);
    struct Fixture {
        const char* name;
        int nphot;
        double density;  // times the fixture's
    };
    // The thin shell as it is; the thick one without its scattering and with more packages, at a tenth of
    // its density (a radial optical depth of about 1 in cells of 0.05) and at its density (7 in cells of
    // 0.08 to 0.85: one value of the source function per cell gives 8 % too much flux there, as the
    // emission that it spreads evenly over a cell escapes more easily than kivor's, which kivor puts
    // where the light is absorbed).
    const Fixture fixtures[] = {{"mc_thin", 0, 1.0}, {"mc_thick", 20000, 0.1}, {"mc_thick", 20000, 1.0}};
    for (const Fixture& fx : fixtures) {
        const std::string tag = std::string(fx.name) + "_" + std::to_string(fx.density);
        const fs::path model = computed_model(scratch, fs::path(KIVOR_FIXTURE_DIR) / fx.name, tag);
        if (fx.nphot > 0) {
            std::ifstream in(model / "dustopac_1.inp");
            std::string head;
            std::getline(in, head);
            const int nf = std::stoi(head);
            std::string text = head + "\n";
            for (int i = 0; i < nf; ++i) {
                std::string v;
                std::getline(in, v);
                text += v + "\n";
            }
            for (int i = 0; i < nf; ++i) text += "0\n";
            write_file(model / "dustopac_1.inp", text);
            const auto dens = read_table(model / "dustdens.inp");
            std::ostringstream d;
            d.precision(17);
            d << "1 " << int(dens[0][1]) << " " << int(dens[0][2]) << " 1\n";
            for (std::size_t i = 1; i < dens.size(); ++i) d << fx.density * dens[i][0] << "\n";
            write_file(model / "dustdens.inp", d.str());
            write_file(model / "kivor.inp", "nphot = " + std::to_string(fx.nphot) + "\nimethod = 2\nistarsurf = 1\n");
            ASSERT_EQ(run_kivor(model, 120).status, 0);
        }
        // 4 pi d^2 times the flux averaged over cos i, with the source function of the given form, and the
        // star: flux F at 1 pc in starspectrum.inp, L = 4 pi^2 (pc^2 / pi) sum F w, as kivor counts it.
        auto luminosity = [&](const std::string& source) {
            const ObserveRun r = observe(model, "--incl " + incl + " --threads 2 --source " + source);
            EXPECT_EQ(r.status, 0) << r.err;
            const auto rows = read_table(model / "sed_observed.dat");
            std::vector<double> nu;
            for (const auto& row : rows) nu.push_back(row[1]);
            const std::vector<double> w = trapezoid(nu);
            double l_obs = 0.0;
            for (std::size_t k = 0; k < rows.size(); ++k)
                for (int j = 0; j < 8; ++j) l_obs += wmu[j] * rows[k][std::size_t(2 + j)] * 1e-23 * w[k];
            const auto star = read_table(model / "starspectrum.inp");
            double l_star = 0.0;
            for (std::size_t k = 1; k < star.size(); ++k) l_star += star[k][1] * w[k - 1];
            return l_obs * 4.0 * kPi * kParsec * kParsec / (l_star * 4.0 * kPi * kPi * 3.030841e36);
        };
        EXPECT_NEAR(luminosity("linear"), 1.0, 0.01) << tag;
        // The thick shell is thick enough for the form to matter.
        if (fx.density == 1.0 && fx.nphot > 0) {
            EXPECT_GT(luminosity("constant"), 1.05) << tag;
        }
    }
}

TEST(ObserveProgram, ImagesOfADisk) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_GOLDEN_DIR) / "disk_finite" / "input", "disk");
    // Face-on the image is a function of the distance from the star alone: its mirror images on the pixel
    // grid, and the image at another position angle (the samples then fall elsewhere on the model), agree.
    ObserveRun r = observe(model, "--image --incl 0,70 --lambda 0.6,30 --npix 63 --distance 100 --threads 2 --out img");
    ASSERT_EQ(r.status, 0) << r.err;
    r = observe(model, "--image --incl 0 --lambda 0.6,30 --npix 63 --distance 100 --pa 37 --threads 2 --out turned");
    ASSERT_EQ(r.status, 0) << r.err;
    r = observe(model, "--incl 0,70 --lambda 0.6,30 --distance 100 --threads 2 --out sed");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto sed = read_table(model / "sed.dat");
    const Fits face = read_fits(model / "img_i0.fits");
    const Fits turned = read_fits(model / "turned_i0.fits");
    ASSERT_EQ(face.naxes, (std::vector<long>{63, 63, 2}));
    auto at = [](const Fits& f, int k, int ix, int iy) {
        return f.data[(std::size_t(k) * 63 + std::size_t(iy)) * 63 + std::size_t(ix)];
    };
    double peak[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k)
        for (int p = 0; p < 63 * 63; ++p) peak[k] = std::max(peak[k], face.data[std::size_t(k) * 63 * 63 + std::size_t(p)]);
    for (int k = 0; k < 2; ++k)
        for (int iy = 0; iy < 63; ++iy)
            for (int ix = 0; ix < 63; ++ix) {
                const double v = at(face, k, ix, iy);
                const double tol = 1e-3 * v + 1e-9 * peak[k];
                EXPECT_NEAR(at(face, k, iy, ix), v, tol) << k << " " << ix << " " << iy;
                EXPECT_NEAR(at(face, k, 62 - ix, iy), v, tol) << k << " " << ix << " " << iy;
                EXPECT_NEAR(at(face, k, ix, 62 - iy), v, tol) << k << " " << ix << " " << iy;
                EXPECT_NEAR(at(turned, k, ix, iy), v, tol) << k << " " << ix << " " << iy;
            }
    // The image summed over its pixels is the SED at that wavelength and inclination.
    for (int j = 0; j < 2; ++j) {
        const Fits img = read_fits(model / (j == 0 ? "img_i0.fits" : "img_i70.fits"));
        for (int k = 0; k < 2; ++k) {
            double sum = 0.0;
            for (int p = 0; p < 63 * 63; ++p) sum += img.data[std::size_t(k) * 63 * 63 + std::size_t(p)];
            EXPECT_NEAR(sum / sed[std::size_t(k)][std::size_t(2 + j)], 1.0, 0.01) << "incl " << j << " lambda " << k;
        }
    }
    // The header: Jy per pixel, the pixel scale in degrees, arcsec and AU at the distance.
    EXPECT_EQ(face.bunit, "Jy/pixel");
    const double size_au = 2.0 * read_column(model / "radius_i.dat", 0).back() / 1.495978707e13;
    EXPECT_NEAR(face.pixau, size_au / 63, 1e-9 * size_au);
    EXPECT_NEAR(face.pixscale, face.pixau / 100.0, 1e-12);
    EXPECT_NEAR(face.cdelt2 * 3600.0, face.pixscale, 1e-12);
    EXPECT_NEAR(face.cdelt1, -face.cdelt2, 1e-15);
    EXPECT_EQ(face.distance, 100.0);
    EXPECT_EQ(face.lambda1, 0.6);
    EXPECT_EQ(face.srcfunc, "linear");
    EXPECT_NE(read_file(model / "sed.dat").find("\n# source function in a cell: linear\n"), std::string::npos);
}

// The primary header's keys of a FITS file as text (strings unquoted), "" for a key it does not hold.
std::string fits_key(const fs::path& p, const char* key) {
    fitsfile* fp = nullptr;
    int st = 0;
    fits_open_file(&fp, p.c_str(), READONLY, &st);
    char* longstr = nullptr;
    fits_read_key_longstr(fp, key, &longstr, nullptr, &st);
    std::string v = st == 0 && longstr ? longstr : "";
    if (longstr) fits_free_memory(longstr, &st);
    st = 0;
    fits_close_file(fp, &st);
    return v;
}

// An SED's files with the parts and the apertures: the header says what the columns are, the parts add
// up to the flux on every row, an aperture beyond the model holds the whole flux and a smaller one less;
// the run without the scattering source term says so, has no scattered light and gives the star and the
// thermal part; the FITS table has the same columns; every FITS file names the model and the run.
TEST(ObserveProgram, TheSedsPartsAperturesAndTheProvenanceOfItsFiles) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_GOLDEN_DIR) / "disk_finite" / "input", "disk");
    const std::string args = "--incl 30,80 --distance 140 --aperture 0.05,1000 --threads 2 --tol 0.003";
    ASSERT_EQ(observe(model, args).status, 0);
    ASSERT_EQ(observe(model, "--incl 30,80 --distance 140 --no-scattering --threads 2 --tol 0.003 --out dry").status, 0);
    ASSERT_EQ(observe(model, "--image --incl 60 --lambda 1,1000 --npix 17 --threads 2").status, 0);
    const std::string head = read_file(model / "sed_observed.dat");
    EXPECT_NE(head.find("# columns: lambda [micron], nu [Hz], then F_nu [Jy] at each inclination; then at each "
                        "inclination its parts [Jy]: star direct, scattered, thermal; then at each inclination "
                        "F_nu [Jy] within the aperture of radius [arcsec] 0.05 1000\n# columns after the fluxes: 10\n"),
              std::string::npos)
        << head.substr(0, 800);
    EXPECT_EQ(head.find("scattering source term"), std::string::npos);
    EXPECT_NE(read_file(model / "dry.dat").find("# scattering source term: left out (--no-scattering)\n"),
              std::string::npos);
    const auto rows = read_table(model / "sed_observed.dat");
    const auto dry = read_table(model / "dry.dat");
    ASSERT_EQ(rows.size(), dry.size());
    double scattered = 0.0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& r = rows[k];
        ASSERT_EQ(r.size(), 14u);
        ASSERT_EQ(dry[k].size(), 10u);
        for (int i = 0; i < 2; ++i) {
            const double total = r[std::size_t(2 + i)];
            const double* part = &r[std::size_t(4 + 3 * i)];
            EXPECT_NEAR((part[0] + part[1] + part[2]) / total, 1.0, 1e-6) << "row " << k << " incl " << i;
            EXPECT_EQ(r[std::size_t(10 + 2 * i + 1)], total) << "row " << k;  // 1000 arcsec: the whole model
            EXPECT_LT(r[std::size_t(10 + 2 * i)], total) << "row " << k;
            EXPECT_GT(r[std::size_t(10 + 2 * i)], 0.0) << "row " << k;
            // Without the scattering source: the star and the thermal part, to the two runs' tolerance.
            EXPECT_EQ(dry[k][std::size_t(4 + 3 * i + 1)], 0.0);
            EXPECT_NEAR(dry[k][std::size_t(2 + i)], part[0] + part[2], 0.01 * total) << "row " << k;
            scattered = std::max(scattered, part[1] / total);
        }
    }
    EXPECT_GT(scattered, 0.05);
    // The FITS table: the same values under their names.
    {
        fitsfile* fp = nullptr;
        int st = 0;
        fits_open_file(&fp, (model / "sed_observed.fits[SED]").c_str(), READONLY, &st);
        int ncol = 0;
        fits_get_num_cols(fp, &ncol, &st);
        EXPECT_EQ(ncol, 14);
        const char* names[] = {"STAR2", "SCAT2", "THERM2", "AP1FLUX2", "AP2FLUX2"};
        const int cols[] = {7, 8, 9, 12, 13};
        for (int c = 0; c < 5; ++c) {
            int colnum = 0;
            fits_get_colnum(fp, CASEINSEN, const_cast<char*>(names[c]), &colnum, &st);
            EXPECT_EQ(colnum, cols[c] + 1) << names[c];
            std::vector<double> v(rows.size());
            int anynul = 0;
            fits_read_col(fp, TDOUBLE, colnum, 1, 1, LONGLONG(v.size()), nullptr, v.data(), &anynul, &st);
            for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(v[k], rows[k][std::size_t(cols[c])]) << names[c];
        }
        double aprad = 0.0;
        fits_read_key(fp, TDOUBLE, "APRAD1", &aprad, nullptr, &st);
        EXPECT_EQ(aprad, 0.05);
        fits_close_file(fp, &st);
        EXPECT_EQ(st, 0);
    }
    // The provenance, in the SED's and the image's primary headers alike.
    std::string run_id, nphot, seed;
    {
        std::istringstream info(read_file(model / "kivor_results.info"));
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("run ", 0) == 0) run_id = line.substr(4);
            if (line.rfind("packages ", 0) == 0) {
                std::istringstream in(line.substr(9));
                std::string word;
                in >> nphot >> word >> seed;
            }
        }
    }
    ASSERT_FALSE(run_id.empty());
    ASSERT_FALSE(nphot.empty());
    for (const char* f : {"sed_observed.fits", "image_i60.fits"}) {
        const fs::path p = model / f;
        EXPECT_EQ(fits_key(p, "CREATOR"), "kivor-observe") << f;
        EXPECT_EQ(fits_key(p, "RUNID"), run_id) << f;
        EXPECT_EQ(fits_key(p, "STAR_R"), "1.") << f;
        EXPECT_EQ(fits_key(p, "GRID_NR"), "16") << f;
        EXPECT_EQ(fits_key(p, "NPHOT"), nphot) << f;
        EXPECT_EQ(fits_key(p, "SEED"), seed) << f;
        EXPECT_EQ(fits_key(p, "GRID_NT"), "8") << f;
        EXPECT_EQ(fits_key(p, "GRID_NF"), "20") << f;
        EXPECT_EQ(fits_key(p, "NSPEC"), "1") << f;
        EXPECT_GT(std::stod(fits_key(p, "DUSTMASS")), 0.0) << f;
        EXPECT_GT(std::stod(fits_key(p, "STAR_T")), 3000.0) << f;
        EXPECT_EQ(fits_key(p, "DATE").size(), 19u) << f;
        EXPECT_FALSE(fits_key(p, "TOOLVER").empty()) << f;
    }
    EXPECT_EQ(fits_key(model / "sed_observed.fits", "OBSOPTS"), args);
}

// The single scattering of the star's light with polarisation (--scattered single) of a disk that kivor
// computed with the Henyey-Greenstein phase function (iscat = 1, g = 0.5): the image cube has the STOKES
// axis (I, Q, U) and POLCONV 'IAU', its Q summed over the pixels is the SED's, which U vanishes; face-on
// the SED's Q vanishes to rounding; the SED's text names its last 2n columns Q and U and the FITS table
// has them as POLQi, POLUi; the image does not depend on the number of threads. With isotropic grains
// (kivor's default iscat = 0) or mode kivor the image stays a 3-axis cube without POLCONV.
TEST(ObserveProgram, SingleScatteringGivesStokesImagesAndPolarisedSeds) {
    ScratchDir scratch;
    const fs::path input = fs::path(KIVOR_GOLDEN_DIR) / "disk_finite" / "input";
    const fs::path model = scratch.path() / "hg";
    fs::create_directories(model);
    for (const auto& e : fs::directory_iterator(input)) fs::copy_file(e.path(), model / e.path().filename());
    write_file(model / "kivor.inp", read_file(model / "kivor.inp") + "iscat = 1\n");
    std::string phase = "1\n20\n";
    for (int k = 0; k < 20; ++k) phase += "0.5\n";
    write_file(model / "dustphase_1.inp", phase);
    ASSERT_EQ(run_kivor(model, 120).status, 0);
    ASSERT_NE(read_file(model / "kivor_results.info").find("\niscat 1\n"), std::string::npos);
    // Q and U do not steer the SED's rays, and Q is a sum of contributions of both signs: a tolerance of
    // 0.3 % of the flux left it 3 % off here, so the SED is traced to 0.03 %.
    ObserveRun r =
        observe(model, "--scattered single --incl 0,60 --lambda 0.8,1.6 --distance 140 --tol 0.0003 --threads 2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("single scattering of the star's light (Henyey-Greenstein, polarised)"), std::string::npos);
    r = observe(model, "--image --scattered single --incl 60 --lambda 0.8,1.6 --npix 48 --distance 140 --threads 2");
    ASSERT_EQ(r.status, 0) << r.err;
    const Fits img = read_fits(model / "image_i60.fits");
    ASSERT_EQ(img.naxes, (std::vector<long>{48, 48, 2, 3}));
    // The same on one thread, to the last digit.
    r = observe(model,
                "--image --scattered single --incl 60 --lambda 0.8,1.6 --npix 48 --distance 140 --threads 1 --out one");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_fits(model / "one_i60.fits").data, img.data);
    const fs::path ipath = model / "image_i60.fits";
    EXPECT_EQ(fits_key(ipath, "CTYPE4"), "STOKES");
    EXPECT_EQ(fits_key(ipath, "CRPIX4"), "1.");
    EXPECT_EQ(fits_key(ipath, "CRVAL4"), "1.");
    EXPECT_EQ(fits_key(ipath, "CDELT4"), "1.");
    EXPECT_EQ(fits_key(ipath, "POLCONV"), "IAU");
    EXPECT_EQ(fits_key(ipath, "SCATMODE"), "single");

    const std::string head = read_file(model / "sed_observed.dat");
    EXPECT_NE(head.find("# columns after the fluxes: 10\n# polarised flux: Q and U [Jy] at each inclination, the "
                        "last 2n columns (IAU, Q > 0 along the projected axis)\n"),
              std::string::npos)
        << head.substr(0, 900);
    const auto rows = read_table(model / "sed_observed.dat");
    ASSERT_EQ(rows.size(), 2u);
    const std::size_t plane = 48 * 48;
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& row = rows[k];
        ASSERT_EQ(row.size(), 14u);
        const double q_face = row[10], u_face = row[11], q = row[12], u = row[13];
        EXPECT_LT(std::fabs(q_face), 1e-12 * row[2]) << k;
        EXPECT_EQ(u_face, 0.0);
        EXPECT_EQ(u, 0.0);
        // The scattered light at 60 degrees is polarised along the projected axis (Q > 0).
        EXPECT_GT(q, 0.01 * row[8]) << k;  // the scattered part at 60 degrees
        double sum[3] = {0.0, 0.0, 0.0};
        for (std::size_t st = 0; st < 3; ++st)
            for (std::size_t p = 0; p < plane; ++p) sum[st] += img.data[(st * 2 + k) * plane + p];
        EXPECT_NEAR(sum[0] / row[3], 1.0, 0.01) << k;
        EXPECT_NEAR(sum[1] / q, 1.0, 0.03) << k;
        EXPECT_LT(std::fabs(sum[2]), 1e-3 * q) << k;
    }
    {
        fitsfile* fp = nullptr;
        int st = 0;
        fits_open_file(&fp, (model / "sed_observed.fits[SED]").c_str(), READONLY, &st);
        int ncol = 0;
        fits_get_num_cols(fp, &ncol, &st);
        EXPECT_EQ(ncol, 14);
        const char* names[] = {"POLQ1", "POLU1", "POLQ2", "POLU2"};
        for (int c = 0; c < 4; ++c) {
            int colnum = 0;
            fits_get_colnum(fp, CASEINSEN, const_cast<char*>(names[c]), &colnum, &st);
            EXPECT_EQ(colnum, 11 + c) << names[c];
            std::vector<double> v(rows.size());
            int anynul = 0;
            fits_read_col(fp, TDOUBLE, colnum, 1, 1, LONGLONG(v.size()), nullptr, v.data(), &anynul, &st);
            for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(v[k], rows[k][std::size_t(10 + c)]) << names[c];
        }
        fits_close_file(fp, &st);
        EXPECT_EQ(st, 0);
    }
    // More wavelengths than Q and U are blocks (the check of every block once read past the SED's
    // Stokes table here): every Q finite and every U 0.
    r = observe(model, "--scattered mc --incl 30,60 --lambda 0.6,0.8,1.2,1.6,2.2 --distance 140 --threads 2 --out many");
    ASSERT_EQ(r.status, 0) << r.err;
    {
        const auto many = read_table(model / "many.dat");
        ASSERT_EQ(many.size(), 5u);
        for (const auto& row : many) {
            ASSERT_EQ(row.size(), 2u + 2u + 6u + 4u);
            for (std::size_t c = 10; c < 14; c += 2) {
                EXPECT_TRUE(std::isfinite(row[c])) << row[0];
                EXPECT_EQ(row[c + 1], 0.0) << row[0];
            }
        }
    }
    // Mode kivor, and the single scattering of isotropic grains: no polarisation, 3 axes.
    r = observe(model, "--image --scattered kivor --incl 60 --lambda 1.6 --npix 16 --distance 140 --threads 2 --out kiv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_fits(model / "kiv_i60.fits").naxes, (std::vector<long>{16, 16, 1}));
    EXPECT_EQ(fits_key(model / "kiv_i60.fits", "POLCONV"), "");
    // Without --scattered the anisotropic grains of this run get the complete scattered light (mc), polarised.
    r = observe(model, "--image --incl 60 --lambda 1.6 --npix 16 --distance 140 --threads 2 --out dflt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_fits(model / "dflt_i60.fits").naxes, (std::vector<long>{16, 16, 1, 3}));
    EXPECT_EQ(fits_key(model / "dflt_i60.fits", "SCATMODE"), "mc");
    const fs::path iso = computed_model(scratch, input, "iso");
    r = observe(iso, "--image --scattered single --incl 60 --lambda 1.6 --npix 16 --distance 140 --threads 2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_fits(iso / "image_i60.fits").naxes, (std::vector<long>{16, 16, 1}));
    EXPECT_EQ(fits_key(iso / "image_i60.fits", "POLCONV"), "");
    EXPECT_EQ(fits_key(iso / "image_i60.fits", "SCATMODE"), "single");
}

// A result file with the primary header's cards that name the time of writing and the command line (DATE,
// OBSOPTS and its CONTINUE cards) blanked: the rest must not depend on when or with how many threads it
// was made.
std::string without_time_and_command(std::string text) {
    if (text.rfind("SIMPLE  =", 0) != 0) return text;
    for (std::size_t pos = 0; pos + 80 <= text.size(); pos += 80) {
        const std::string key = text.substr(pos, 8);
        if (key == "END     ") break;
        if (key == "DATE    " || key == "OBSOPTS " || key == "CONTINUE") text.replace(pos, 80, 80, ' ');
    }
    return text;
}

TEST(ObserveProgram, ResultFilesDoNotDependOnTheThreadCount) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_GOLDEN_DIR) / "disk_finite" / "input", "disk");
    for (const char* t : {"1", "3"}) {
        const std::string tag = std::string("t") + t;
        ASSERT_EQ(observe(model, std::string("--incl 20,80 --threads ") + t + " --out sed_" + tag).status, 0);
        ASSERT_EQ(observe(model, std::string("--image --incl 55 --lambda 2,20 --npix 40 --pa 25 --threads ") + t +
                                     " --out img_" + tag).status, 0);
    }
    for (const char* f : {"sed_%.dat", "sed_%.fits", "img_%_i55.fits"}) {
        std::string a = f, b = f;
        a.replace(a.find('%'), 1, "t1");
        b.replace(b.find('%'), 1, "t3");
        EXPECT_EQ(without_time_and_command(read_file(model / a)), without_time_and_command(read_file(model / b))) << f;
        EXPECT_FALSE(read_file(model / a).empty()) << f;
    }
}

// The scattered light of packages at the observed wavelengths (--scattered mc) on a disk of isotropic
// grains: where kivor's run sent many packages its scattered part is kivor's within their noise; at the
// grid's first frequency, which kivor's packages hardly reach, it is a part of the flux that kivor's is not; the files do not depend on the
// number of threads and name the mode.
TEST(ObserveProgram, ScatteredLightFromPackagesAtTheObservedWavelengthsAgreesWithKivorsWhereBothAreSampled) {
    ScratchDir scratch;
    const fs::path model = computed_model(scratch, fs::path(KIVOR_GOLDEN_DIR) / "disk_finite" / "input", "mc");
    const std::string common = " --incl 30,70 --lambda 0.12,0.334,0.557,0.929 --distance 140";
    ObserveRun r = observe(model, "--scattered kivor --threads 2 --out kiv" + common);
    ASSERT_EQ(r.status, 0) << r.err;
    r = observe(model, "--scattered mc --threads 2 --out mc2" + common);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("and the rest from packages at the observed wavelengths"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Diffuse scattered light: "), std::string::npos) << r.out;
    r = observe(model, "--scattered mc --threads 1 --out mc1" + common);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(model / "mc1.dat"), read_file(model / "mc2.dat"));
    EXPECT_EQ(fits_key(model / "mc2.fits", "SCATMODE"), "mc");
    const auto kiv = read_table(model / "kiv.dat");
    const auto mc = read_table(model / "mc2.dat");
    ASSERT_EQ(kiv.size(), 4u);
    ASSERT_EQ(mc.size(), 4u);
    // Columns: lambda, nu, F(30), F(70), then star, scattered, thermal at 30 and at 70 degrees.
    for (std::size_t k = 1; k < 4; ++k)
        for (std::size_t col : {5u, 8u}) {
            ASSERT_GT(kiv[k][col], 0.1 * kiv[k][col == 5u ? 2 : 3]) << k;  // scattering matters here
            EXPECT_NEAR(mc[k][col] / kiv[k][col], 1.0, 0.08) << "lambda " << kiv[k][0] << ", column " << col;
        }
    EXPECT_GT(mc[0][5], 0.01 * mc[0][2]);
    EXPECT_LT(kiv[0][5], 1e-6 * mc[0][5]);
}


}  // namespace
}  // namespace kivor::test
