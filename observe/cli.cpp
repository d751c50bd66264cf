// The kivor-observe program.
#include "observe/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"
#include "model/input.h"
#include "observe/output.h"
#include "observe/observe.h"

namespace kivor::observe {

namespace {

constexpr const char* kProgram = "kivor-observe";

double parse_number(const std::string& opt, const std::string& text) {
    double v = 0.0;
    if (!parse_double_text(text, v) || !std::isfinite(v))
        throw UsageError("the value of " + opt + " is not a number: '" + text + "'");
    return v;
}

long parse_count(const std::string& opt, const std::string& text, long lo, long hi) {
    const double v = parse_number(opt, text);
    if (v != std::floor(v) || v < double(lo) || v > double(hi))
        throw UsageError(opt + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ": '" + text + "'");
    return long(v);
}

std::vector<double> parse_list(const std::string& opt, const std::string& text) {
    std::vector<double> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty()) throw UsageError(opt + " takes a comma-separated list of numbers: '" + text + "'");
        out.push_back(parse_number(opt, item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// A number in a message or a file name: up to 6 significant digits, no trailing zeros.
std::string short_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string percent(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f %%", 100.0 * x);
    return buf;
}

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

const char* source_name(SourceForm f) { return f == SourceForm::linear ? "linear" : "constant"; }

// The files that the observation needs, and what to do when one is missing.
void check_model_files() {
    const char* inputs[] = {"radius.inp", "theta.inp", "frequency.inp", "dustopac.inp",
                            "dustdens.inp", "starinfo.inp", "starspectrum.inp"};
    for (const char* f : inputs)
        if (!file_exists(f)) fail(std::string("missing model input file ") + f);
    for (const char* f : {"dusttemp_final.dat", "scatsource.dat"})
        if (!file_exists(f))
            fail(std::string("missing result file ") + f +
                 ": run kivor in the model directory first (with imethod = 2, which writes scatsource.dat)");
}

void write_sed_text(const std::string& path, const Options& opt, const std::vector<double>& lambda,
                    const std::vector<double>& nu, const std::vector<std::vector<double>>& jy,
                    const std::vector<SedResult>& runs, bool background) {
    TextWriter w(path, TextWriter::Replace::whole);
    w.line("# SED of the model by ray tracing (kivor-observe)");
    w.line("# distance [pc]: " + format_double(opt.distance_pc));
    std::string inc = "# inclination [deg]:";
    for (double i : opt.incl_deg) inc += " " + format_double(i);
    w.line(inc);
    std::string conv = "# rays, largest estimated relative error:";
    for (const SedResult& r : runs) conv += " " + std::to_string(r.nrays) + " " + short_number(r.change);
    w.line(conv);
    if (background)
        w.line(std::string("# external field: ") +
               (opt.subtract_background ? "its background subtracted" : "included as the background behind the model"));
    w.line(std::string("# source function in a cell: ") + source_name(opt.source));
    w.line("# columns: lambda [micron], nu [Hz], then F_nu [Jy] at each inclination");
    for (std::size_t k = 0; k < nu.size(); ++k) {
        std::string line = format_double(lambda[k]) + " " + format_double(nu[k]);
        for (const auto& col : jy) line += " " + format_double(col[k]);
        w.line(line);
    }
    w.close();
}

}  // namespace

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
  --threads N        threads (default: the machine's cores)
  --dir DIR          the model directory (default .)
  --out NAME         base name of the result files (default sed_observed, or image for images)
  --help             this text

Results: NAME.dat and NAME.fits (SEDs), NAME_i<incl>.fits (one image cube per inclination).
)";
}

Options parse_options(int argc, const char* const* argv) {
    Options o;
    bool seen_image_only = false;
    std::string image_only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
        } else if (a == "--incl") {
            o.incl_deg = parse_list(a, value());
            for (double v : o.incl_deg)
                if (v < 0.0 || v > 180.0) throw UsageError("--incl: inclinations lie between 0 and 180 degrees");
        } else if (a == "--lambda") {
            o.lambda_um = parse_list(a, value());
            for (double v : o.lambda_um)
                if (!(v > 0.0)) throw UsageError("--lambda: wavelengths must be positive");
        } else if (a == "--distance") {
            o.distance_pc = parse_number(a, value());
            if (!(o.distance_pc > 0.0)) throw UsageError("--distance must be positive");
        } else if (a == "--npix") {
            o.npix = int(parse_count(a, value(), 1, 8192));
            seen_image_only = true;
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
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--out") {
            o.out = value();
            if (o.out.empty()) throw UsageError("--out needs a name");
        } else {
            throw UsageError("unknown option '" + a + "' (see --help)");
        }
    }
    if (o.help) return o;
    if (o.incl_deg.empty()) throw UsageError("give the inclinations with --incl (see --help)");
    if (o.image && o.lambda_um.empty()) throw UsageError("images need their wavelengths: --lambda");
    if (!o.image && seen_image_only) throw UsageError(image_only + " is an option of images (--image)");
    if (o.tol == 0.0) o.tol = o.image ? 0.03 : 0.01;
    return o;
}

int run_observe(const Options& opt) {
    if (chdir(opt.dir.c_str()) != 0) fail("cannot enter the model directory " + opt.dir + ": " + std::strerror(errno));
    check_model_files();
    // kivor deletes quantsource.dat when no grain is quantum-heated: its presence (or that of the
    // per-species quantsrc.dat) means the model has such grains, whose emission is not traced here.
    for (const char* f : {"quantsource.dat", "quantsrc.dat"})
        if (file_exists(f)) {
            const std::string w = std::string("WARNING: ") + f +
                                  " is present: the emission of quantum-heated grains is not included in the fluxes";
            say(w);
            std::cerr << kProgram << ": " << w << "\n";
            break;
        }
    // The model readers print what they read and stop on a bad file with a message on standard output.
    try {
        read_all();
    } catch (const KivorStop& s) {
        const std::string line = stop_line(s);
        if (!line.empty()) detail::write_stdout_line(line);
        fail("could not read the model in " + opt.dir + " (the message above says why)");
    }
    ModelResults res;
    try {
        res = read_model_results();
    } catch (const KivorStop&) {
        fail("could not read the results of kivor in " + opt.dir + " (the message above says why)");
    }

    // The frequencies of the observation.
    const int nfr = ifrequencies.freq_nr;
    std::vector<double> nu;
    std::vector<double> lambda;
    if (opt.lambda_um.empty()) {
        for (int inu = 1; inu <= nfr; ++inu) {
            nu.push_back(frequencies.nu(inu));
            lambda.push_back(kLightSpeed / frequencies.nu(inu) * 1e4);
        }
    } else {
        double numin = frequencies.nu(1);
        double numax = frequencies.nu(1);
        for (int inu = 1; inu <= nfr; ++inu) {
            numin = std::min(numin, frequencies.nu(inu));
            numax = std::max(numax, frequencies.nu(inu));
        }
        for (double l : opt.lambda_um) {
            const double f = kLightSpeed / (l * 1e-4);
            if (f < numin * (1 - 1e-10) || f > numax * (1 + 1e-10))
                fail("wavelength " + short_number(l) + " micron lies outside the model's frequency grid (" +
                     short_number(kLightSpeed / numax * 1e4) + " to " + short_number(kLightSpeed / numin * 1e4) +
                     " micron)");
            nu.push_back(f);
            lambda.push_back(l);
        }
    }
    const ObsModel model = make_obs_model(res, nu, opt.source);
    const int threads = opt.threads > 0 ? opt.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    const double d = opt.distance_pc * kParsec;
    const double to_jy = 1.0 / (d * d * kJansky);
    auto deg = [](double x) { return x * kPi / 180.0; };

    if (!opt.image) {
        say("kivor-observe: SEDs at ", int(opt.incl_deg.size()), " inclinations, ", int(nu.size()),
            " frequencies, distance ", short_number(opt.distance_pc), " pc, ", threads, " threads");
        SedOptions so;
        so.tol = opt.tol;
        so.max_rays = opt.max_rays;
        so.threads = threads;
        so.subtract_background = opt.subtract_background;
        std::vector<SedResult> runs;
        std::vector<std::vector<double>> jy;
        for (double inc : opt.incl_deg) {
            SedResult r = observe_sed(model, deg(inc), so);
            if (r.converged) {
                say("Inclination ", short_number(inc), " deg: ", r.nrays, " rays, flux converged to ",
                    percent(r.change), " (tolerance ", percent(opt.tol), ")");
            } else {
                say("WARNING: inclination ", short_number(inc), " deg: the flux is converged only to ",
                    percent(r.change), " with ", r.nrays, " rays (--max-rays ", opt.max_rays, ")");
                std::cerr << kProgram << ": WARNING: inclination " << short_number(inc)
                          << " deg: the flux is converged only to " << percent(r.change)
                          << " (raise --max-rays or --tol)\n";
            }
            std::vector<double> col(r.flux.size());
            for (std::size_t k = 0; k < col.size(); ++k) col[k] = r.flux[k] * to_jy;
            jy.push_back(std::move(col));
            runs.push_back(std::move(r));
        }
        const std::string base = opt.out.empty() ? "sed_observed" : opt.out;
        try {
            write_sed_text(base + ".dat", opt, lambda, nu, jy, runs, model.has_background);
        } catch (const KivorStop&) {
            fail("could not write " + base + ".dat (the message above says why); nothing was written in its place");
        }
        SedMeta meta;
        meta.distance_pc = opt.distance_pc;
        meta.incl_deg = opt.incl_deg;
        meta.lambda_um = lambda;
        meta.nu = nu;
        meta.source = source_name(opt.source);
        write_sed_fits(base + ".fits", meta, jy);
        say("Wrote ", base, ".dat and ", base, ".fits");
        return 0;
    }

    const double size_au = opt.size_au > 0.0 ? opt.size_au : 2.0 * model.r_out / kAU;
    const std::string base = opt.out.empty() ? "image" : opt.out;
    say("kivor-observe: images of ", opt.npix, " x ", opt.npix, " pixels over ", short_number(size_au), " AU at ",
        int(nu.size()), " wavelengths, distance ", short_number(opt.distance_pc), " pc, ", threads, " threads");
    for (double inc : opt.incl_deg) {
        ImageOptions io;
        io.npix = opt.npix;
        io.size = size_au * kAU;
        io.incl = deg(inc);
        io.pa = deg(opt.pa_deg);
        io.tol = opt.tol;
        io.threads = threads;
        io.subtract_background = opt.subtract_background;
        ImageResult img = observe_image(model, io);
        std::vector<double> jy(img.pix.size());
        for (std::size_t i = 0; i < jy.size(); ++i) jy[i] = img.pix[i] * to_jy;
        ImageMeta meta;
        meta.npix = opt.npix;
        meta.size_au = size_au;
        meta.distance_pc = opt.distance_pc;
        meta.incl_deg = inc;
        meta.pa_deg = opt.pa_deg;
        meta.nrays = img.nrays;
        meta.lambda_um = lambda;
        meta.source = source_name(opt.source);
        const std::string path = base + "_i" + short_number(inc) + ".fits";
        write_image_fits(path, jy, meta);
        std::string totals;
        for (int k = 0; k < img.nf; ++k) {
            double sum = 0.0;
            for (int p = 0; p < opt.npix * opt.npix; ++p) sum += jy[std::size_t(k) * std::size_t(opt.npix * opt.npix) + std::size_t(p)];
            totals += (k ? ", " : "") + short_number(sum) + " Jy at " + short_number(lambda[std::size_t(k)]) + " micron";
        }
        say("Inclination ", short_number(inc), " deg: ", img.nrays, " rays; total ", totals);
        say("Wrote ", path);
    }
    return 0;
}

int observe_main(int argc, const char* const* argv) {
    try {
        const Options opt = parse_options(argc, argv);
        if (opt.help) {
            const std::string text = usage_text();
            std::size_t start = 0;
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
        if (!line.empty()) detail::write_stdout_line(line);
        std::cerr << kProgram << ": ERROR: stopped (the message above on standard output says why)\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": ERROR: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace kivor::observe
