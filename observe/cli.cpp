// The command line of kivor-observe: the options parsed and checked, the run dispatched (run.cpp), and
// its failures turned into messages and exit statuses.
#include "observe/cli.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "core/stop.h"
#include "observe/observe.h"
#include "observe/run.h"

namespace kivor::observe {

namespace {

// Prefix of the messages observe_main writes to standard error. The text in usage_text() spells
// the name out itself, so a rename has to touch both.
constexpr const char* kProgram = "kivor-observe";

// Throws UsageError unless parse_double_text accepts the text and the result is finite. Infinities
// and NaN stop here, so the range checks in parse_options deal with finite numbers alone. The
// option's name is passed in just for the message.
double parse_number(const std::string& opt, const std::string& text) {
    double v = 0.0;
    if (!parse_double_text(text, v) || !std::isfinite(v))
        throw UsageError("the value of " + opt + " is not a number: '" + text + "'");
    return v;
}

// Reads the text as a double through parse_number and then demands a whole value within lo..hi,
// both ends included. For --npix, "256" passes, while "2.5" differs from its floor and 9000
// exceeds 8192, so both throw. The bounds in use here stay at or below 2147483647, which a double
// holds exactly.
long parse_count(const std::string& opt, const std::string& text, long lo, long hi) {
    const double v = parse_number(opt, text);
    if (v != std::floor(v) || v < double(lo) || v > double(hi))
        throw UsageError(opt + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ": '" + text + "'");
    // The range test has to come before this conversion: casting a double that does not fit into a
    // long is undefined behaviour.
    return long(v);
}

// Six significant digits for use in messages. The longest results, such as -1.23457e-308, take 13
// characters, well within the buffer.
std::string text_of(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Cuts the text at its commas and passes each piece to parse_number, so one bad item refuses the
// whole list. "12.5,42.5" gives the pieces at 0..3 and from 5 on. A returned list has at least one
// element, which lets parse_options read an empty inclination list as an option not given.
std::vector<double> parse_list(const std::string& opt, const std::string& text) {
    std::vector<double> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Catches an empty text, a doubled comma and a trailing one. For "1,2," start ends up at
        // 4, the length of the text, where substr is still valid and returns an empty string.
        if (item.empty()) throw UsageError(opt + " takes a comma-separated list of numbers: '" + text + "'");
        out.push_back(parse_number(opt, item));
        // Tested after the push, so that the piece behind the last comma is stored too.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

// The defaults and option names here are plain text, repeated by hand from the parser, and have to
// be changed along with it. The text must end with a newline, on which the printing loop in
// observe_main relies, and must not contain a closing parenthesis directly followed by a double
// quote, which would end the literal.
std::string usage_text() {
    return R"(Usage: kivor-observe [options]

Ray-traces a model that kivor has computed (run it in the model directory after kivor): the
spectral energy distribution at any inclination, or images.

  SEDs:    kivor-observe --incl 12.5,42.5,77.5 --distance 140
  images:  kivor-observe --image --lambda 1.6,850 --incl 60 --npix 256 --size 800 --distance 140

Options:
  --incl LIST        inclinations [deg] between 0 (pole-on) and 180, comma-separated (required)
  --distance D       distance [pc] (default 1)
  --lambda LIST      wavelengths [micron]; SEDs: default every frequency of the model; images: required
  --image            images instead of SEDs
  --npix N           image pixels along each side (default 256)
  --size S           image field of view [AU] (default the model's outer diameter)
  --pa A             position angle of the projected symmetry axis [deg, from north through east]
                     (default 0: the disk's major axis runs east-west)
  --tol T            SEDs: relative accuracy of the flux in the ray density (default 0.01);
                     images: error budget of a pixel relative to its value (default 0.03)
  --max-rays N       SEDs: the most rays one inclination may use (default 4000000)
  --source F         the source function inside a cell: linear (default), following the
                     neighbouring cells, or constant, one value per cell
  --subtract-background  subtract the external field's intensity (the sky background)
  --no-scattering    leave the scattering source term out (the extinction keeps scattering): the
                     dust's thermal emission and the attenuated star alone
  --scattered MODE   the scattered light: mc (default), the exact single scattering of the star's
                     light and the rest from packages at the observed wavelengths; kivor, the
                     isotropic scattering source of the temperature run (scatsource.dat); or single, the exact single scattering of the
                     star's light alone, with the model's phase function (iscat) and its polarisation
                     (images with Stokes I, Q, U; SEDs with Q and U); or mc, the single scattering
                     and the rest of the scattered light from packages at the observed wavelengths
  --scattered-tol T  with mc: the packages' noise target, relative to each wavelength's
                     luminosity (default 0.01)
  --seed N           with mc: the seed of the packages (default 1)
  --aperture LIST    SEDs: also the flux within circular apertures about the star of these radii
                     [arcsec], comma-separated
  --threads N        threads (default: the cores the process may run on)
  --dir DIR          the model directory (default .)
  --out NAME         base name of the result files (default sed_observed, or image for images)
  --help             this text

Each option is given once; a list is given once, comma-separated.

Results: NAME.dat and NAME.fits (SEDs), NAME_i<incl>.fits (one image cube per inclination).
)";
}

// Works in two stages: the loop checks each option and its value by itself, then the tests after
// it check the combination. Those wait for the end because options may come in any order: "--npix
// 64 --image" is valid although --image arrives last. Every refusal is a UsageError, which
// observe_main turns into status 2.
Options parse_options(int argc, const char* const* argv) {
    Options o;
    bool seen_image_only = false;
    bool seen_sed_only = false;
    std::string image_only;
    // The arguments joined by single spaces, without the program name. No quoting is added, so an
    // argument that contains spaces cannot be told apart from several.
    for (int i = 1; i < argc; ++i) o.command_line += (i > 1 ? " " : "") + std::string(argv[i]);
    // An option given twice would silently lose one of its values: a list is given once, comma-separated.
    std::set<std::string> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The insertion is itself the test: second is false when the name was already in the set.
        // Values do not get here, since value() steps over them, so "--seed 256 --npix 256" is no
        // repetition. The help options are exempt and may be repeated.
        if (a != "--help" && a != "-h" && !seen.insert(a).second)
            throw UsageError(a + " is given more than once: give it once" +
                             (a == "--incl" || a == "--lambda" ? " with all its values as one comma-separated list"
                                                               : std::string()));
        // Takes the next argument and advances the loop's own i, so the loop resumes behind the
        // value. It must be called once per option that has a value. The argument is taken
        // whatever it looks like, which lets "--pa -30" through with its minus sign.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--image") {
            o.image = true;
        } else if (a == "--subtract-background") {
            o.subtract_background = true;
        } else if (a == "--no-scattering") {
            o.scattering = false;
        } else if (a == "--aperture") {
            o.aperture_arcsec = parse_list(a, value());
            for (double v : o.aperture_arcsec)
                if (!(v > 0.0)) throw UsageError("--aperture: the radii must be positive");
            seen_sed_only = true;
        } else if (a == "--incl") {
            o.incl_deg = parse_list(a, value());
            // Both ends are allowed. NaN would slip through these two comparisons, so the check
            // depends on parse_number having refused it.
            for (double v : o.incl_deg)
                if (v < 0.0 || v > 180.0) throw UsageError("--incl: inclinations lie between 0 and 180 degrees");
        } else if (a == "--lambda") {
            o.lambda_um = parse_list(a, value());
            for (double v : o.lambda_um)
                if (!(v > 0.0)) throw UsageError("--lambda: wavelengths must be positive");
        } else if (a == "--distance") {
            o.distance_pc = parse_number(a, value());
            if (!(o.distance_pc > 0.0)) throw UsageError("--distance must be positive");
            // The flux density is L / (d^2 Jy): far outside this range d^2 overflows or vanishes and the
            // fluxes would be infinite or zero.
            if (o.distance_pc < 1e-100 || o.distance_pc > 1e100)
                throw UsageError("--distance " + text_of(o.distance_pc) +
                                 " pc is out of range: at that distance the flux densities are not finite numbers "
                                 "(give a distance from 1e-100 to 1e100 pc)");
        } else if (a == "--npix") {
            // The upper limit of 8192 makes the narrowing from long to int lossless.
            o.npix = int(parse_count(a, value(), 1, 8192));
            seen_image_only = true;
            // Kept for the message after the loop. The last image option wins: "--npix 64 --size
            // 800" without --image names --size.
            image_only = a;
        } else if (a == "--size") {
            o.size_au = parse_number(a, value());
            if (!(o.size_au > 0.0)) throw UsageError("--size must be positive");
            seen_image_only = true;
            image_only = a;
        } else if (a == "--pa") {
            o.pa_deg = parse_number(a, value());
            seen_image_only = true;
            image_only = a;
        } else if (a == "--tol") {
            o.tol = parse_number(a, value());
            // Zero is refused here, which leaves it free to mean "not given" when the default is
            // chosen at the end.
            if (!(o.tol > 0.0 && o.tol <= 0.5)) throw UsageError("--tol lies between 0 and 0.5");
        } else if (a == "--max-rays") {
            o.max_rays = parse_count(a, value(), 1000, 1000000000);
        } else if (a == "--threads") {
            o.threads = int(parse_count(a, value(), 1, 1024));
        } else if (a == "--source") {
            const std::string v = value();
            if (v == "linear")
                o.source = SourceForm::linear;
            else if (v == "constant")
                o.source = SourceForm::constant;
            else
                throw UsageError("--source takes linear or constant: '" + v + "'");
        } else if (a == "--scattered") {
            const std::string v = value();
            if (v == "kivor")
                o.scattered = ScatteredMode::kivor;
            else if (v == "single")
                o.scattered = ScatteredMode::single;
            else if (v == "mc")
                o.scattered = ScatteredMode::mc;
            else
                throw UsageError("--scattered takes kivor, single or mc: '" + v + "'");
        } else if (a == "--scattered-tol") {
            o.scattered_tol = parse_number(a, value());
            if (!(o.scattered_tol > 0.0 && o.scattered_tol <= 0.5)) throw UsageError("--scattered-tol lies between 0 and 0.5");
        } else if (a == "--seed") {
            // The lower bound of 0 matters for the cast: a negative count would wrap round to a
            // huge unsigned seed.
            o.seed = static_cast<unsigned long long>(parse_count(a, value(), 0, 2147483647));
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--out") {
            o.out = value();
            if (o.out.empty()) throw UsageError("--out needs a name");
        } else {
            // Names are compared whole, so "--npix=256" and stray arguments without an option end
            // up here as well.
            throw UsageError("unknown option '" + a + "' (see --help)");
        }
    }
    // Help skips the combination tests, so --help works without --incl. The loop has already run
    // to its end, though, so a malformed option beside --help is still reported instead of the
    // help text.
    if (o.help) return o;
    if (o.incl_deg.empty()) throw UsageError("give the inclinations with --incl (see --help)");
    if (o.image && o.lambda_um.empty()) throw UsageError("images need their wavelengths: --lambda");
    if (!o.image && seen_image_only) throw UsageError(image_only + " is an option of images (--image)");
    if (o.image && seen_sed_only) throw UsageError("--aperture is an option of SEDs (without --image)");
    // The default depends on the kind of result, so it can be settled only once the whole line is
    // read and o.image is final: 0.03 for images, 0.01 for SEDs.
    if (o.tol == 0.0) o.tol = o.image ? 0.03 : 0.01;
    return o;
}

// Returns 0 after the help text, the status of run_observe after a run, 2 for a faulty command
// line and 1 for a run ended by one of the other exceptions caught below.
int observe_main(int argc, const char* const* argv) {
    try {
        const Options opt = parse_options(argc, argv);
        if (opt.help) {
            const std::string text = usage_text();
            std::size_t start = 0;
            // Hands the text to say() line by line, without the newlines. After the last one start
            // equals the size and the loop ends. Were the final newline missing, end would be
            // npos, end + 1 would wrap to 0 and the text would print again without end.
            while (start < text.size()) {
                const std::size_t end = text.find('\n', start);
                say(text.substr(start, end - start));
                start = end + 1;
            }
            return 0;
        }
        const int status = run_observe(opt);
        std::fflush(stdout);
        return status;
    } catch (const UsageError& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        return 2;
    } catch (const KivorStop& s) {
        // A result file that could not be written (the writer said which on standard output).
        const std::string line = stop_line(s);
        // An empty stop line means there is nothing to add on standard output; the line on
        // standard error follows in either case.
        if (!line.empty()) detail::write_stdout_line(line);
        std::cerr << kProgram << ": ERROR: stopped (the message above on standard output says why)\n";
        return 1;
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the one for std::exception, the base class of
        // bad_alloc, which would otherwise take it. It streams fixed texts and builds no string,
        // as memory has just run out.
        std::cerr << kProgram
                  << ": ERROR: out of memory: give fewer --threads, wavelengths (--lambda) or "
                     "pixels (--npix), or a larger --tol\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": ERROR: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace kivor::observe
