// The run of kivor-observe: load the model and kivor's results, make the observation model at the
// frequencies of the observation, observe it with the instrument at every inclination, calibrate and
// write what it recorded, and say so.
#include "observe/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"
#include "model/input.h"
#include "observe/observe.h"
#include "observe/output.h"

namespace kivor::observe {

namespace {

constexpr const char* kProgram = "kivor-observe";

std::string percent(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f %%", 100.0 * x);
    return buf;
}

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

double radians(double deg) { return deg * kPi / 180.0; }

// The files that the observation needs, and what to do when one is missing.
void check_model_files() {
    const char* inputs[] = {"radius.inp",   "theta.inp",    "frequency.inp",   "dustopac.inp",
                            "dustdens.inp", "starinfo.inp", "starspectrum.inp"};
    for (const char* f : inputs)
        if (!file_exists(f)) fail(std::string("missing model input file ") + f);
    for (const char* f : {"dusttemp_final.dat", "scatsource.dat"})
        if (!file_exists(f))
            fail(std::string("missing result file ") + f +
                 ": run kivor in the model directory first (with imethod = 2, which writes scatsource.dat)");
}

// The model input files and kivor's results of the model directory (the current one).
ModelResults load_model(const std::string& dir) {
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
        fail("could not read the model in " + dir + " (the message above says why)");
    }
    try {
        return read_model_results();
    } catch (const KivorStop&) {
        fail("could not read the results of kivor in " + dir + " (the message above says why)");
    }
}

// The wavelengths [micron] and frequencies [Hz] of the observation: every frequency of the model, or the
// given wavelengths, each inside the model's frequency grid.
struct Bands {
    std::vector<double> lambda_um;
    std::vector<double> nu;
};

Bands observation_bands(const std::vector<double>& lambda_um) {
    const int nfr = ifrequencies.freq_nr;
    Bands b;
    if (lambda_um.empty()) {
        for (int inu = 1; inu <= nfr; ++inu) {
            b.nu.push_back(frequencies.nu(inu));
            b.lambda_um.push_back(kLightSpeed / frequencies.nu(inu) * 1e4);
        }
        return b;
    }
    double numin = frequencies.nu(1);
    double numax = frequencies.nu(1);
    for (int inu = 1; inu <= nfr; ++inu) {
        numin = std::min(numin, frequencies.nu(inu));
        numax = std::max(numax, frequencies.nu(inu));
    }
    for (double l : lambda_um) {
        const double f = kLightSpeed / (l * 1e-4);
        if (f < numin * (1 - 1e-10) || f > numax * (1 + 1e-10))
            fail("wavelength " + short_number(l) + " micron lies outside the model's frequency grid (" +
                 short_number(kLightSpeed / numax * 1e4) + " to " + short_number(kLightSpeed / numin * 1e4) +
                 " micron)");
        b.nu.push_back(f);
        b.lambda_um.push_back(l);
    }
    return b;
}

void run_seds(const Options& opt, const ObsModel& model, const Bands& bands, int threads) {
    say("kivor-observe: SEDs at ", int(opt.incl_deg.size()), " inclinations, ", int(bands.nu.size()),
        " frequencies, distance ", short_number(opt.distance_pc), " pc, ", threads, " threads");
    SedOptions so;
    so.tol = opt.tol;
    so.max_rays = opt.max_rays;
    so.threads = threads;
    so.subtract_background = opt.subtract_background;
    SedTable sed;
    sed.cal.distance_pc = opt.distance_pc;
    sed.lambda_um = bands.lambda_um;
    sed.nu = bands.nu;
    sed.source = opt.source;
    sed.background = !model.has_background     ? Background::none
                     : opt.subtract_background ? Background::subtracted
                                               : Background::included;
    for (double inc : opt.incl_deg) {
        const SedResult r = observe_sed(model, radians(inc), so);
        if (r.converged) {
            say("Inclination ", short_number(inc), " deg: ", r.nrays, " rays, flux converged to ", percent(r.change),
                " (tolerance ", percent(opt.tol), ")");
        } else {
            say("WARNING: inclination ", short_number(inc), " deg: the flux is converged only to ", percent(r.change),
                " with ", r.nrays, " rays (--max-rays ", opt.max_rays, ")");
            std::cerr << kProgram << ": WARNING: inclination " << short_number(inc)
                      << " deg: the flux is converged only to " << percent(r.change)
                      << " (raise --max-rays or --tol)\n";
        }
        sed.columns.push_back(SedColumn{inc, sed.cal.jansky(r.flux), r.nrays, r.change});
    }
    const std::string base = opt.out.empty() ? "sed_observed" : opt.out;
    write_sed_files(base, sed);
    say("Wrote ", base, ".dat and ", base, ".fits");
}

void run_images(const Options& opt, const ObsModel& model, const Bands& bands, int threads) {
    const double size_au = opt.size_au > 0.0 ? opt.size_au : 2.0 * model.r_out / kAU;
    const std::string base = opt.out.empty() ? "image" : opt.out;
    say("kivor-observe: images of ", opt.npix, " x ", opt.npix, " pixels over ", short_number(size_au), " AU at ",
        int(bands.nu.size()), " wavelengths, distance ", short_number(opt.distance_pc), " pc, ", threads, " threads");
    for (double inc : opt.incl_deg) {
        ImageOptions io;
        io.npix = opt.npix;
        io.size = size_au * kAU;
        io.incl = radians(inc);
        io.pa = radians(opt.pa_deg);
        io.tol = opt.tol;
        io.threads = threads;
        io.subtract_background = opt.subtract_background;
        const ImageResult img = observe_image(model, io);
        ImageMeta meta;
        meta.cal.distance_pc = opt.distance_pc;
        meta.npix = opt.npix;
        meta.size_au = size_au;
        meta.incl_deg = inc;
        meta.pa_deg = opt.pa_deg;
        meta.nrays = img.nrays;
        meta.lambda_um = bands.lambda_um;
        meta.source = opt.source;
        const std::vector<double> jy = meta.cal.jansky(img.pix);
        const std::string path = image_path(base, inc);
        write_image_fits(path, jy, meta);
        const std::size_t plane = std::size_t(opt.npix) * std::size_t(opt.npix);
        std::string totals;
        for (int k = 0; k < img.nf; ++k) {
            double sum = 0.0;
            for (std::size_t p = 0; p < plane; ++p) sum += jy[std::size_t(k) * plane + p];
            totals += (k ? ", " : "") + short_number(sum) + " Jy at " + short_number(bands.lambda_um[std::size_t(k)]) +
                      " micron";
        }
        say("Inclination ", short_number(inc), " deg: ", img.nrays, " rays; total ", totals);
        say("Wrote ", path);
    }
}

}  // namespace

int run_observe(const Options& opt) {
    if (chdir(opt.dir.c_str()) != 0) fail("cannot enter the model directory " + opt.dir + ": " + std::strerror(errno));
    const ModelResults res = load_model(opt.dir);
    const Bands bands = observation_bands(opt.lambda_um);
    const ObsModel model = make_obs_model(res, bands.nu, opt.source);
    const int threads = opt.threads > 0 ? opt.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    if (opt.image)
        run_images(opt, model, bands, threads);
    else
        run_seds(opt, model, bands, threads);
    return 0;
}

}  // namespace kivor::observe
