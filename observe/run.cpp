// The run of kivor-observe: load the model and kivor's results, make the observation model at the
// frequencies of the observation, observe it with the instrument at every inclination, calibrate and
// write what it recorded, and say so.
#include "observe/run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <ctime>
#include <thread>
#include <vector>

#include "core/ffio.h"
#include "core/fingerprint.h"
#include "core/state.h"
#include "core/stop.h"
#include "dust/dust.h"
#include "model/input.h"
#include "model/results_info.h"
#include "observe/diffuse.h"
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

// A size in bytes for a message.
std::string gigabytes(double bytes) {
    char buf[32];
    if (bytes >= 1e9)
        std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
    else
        std::snprintf(buf, sizeof buf, "%.0f MB", bytes / 1e6);
    return buf;
}

// The cores the process may run on (its affinity mask), at least 1.
int affinity_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// A number from a line "KEY: VALUE kB" of a /proc file, in bytes; -1 if absent.
double proc_kb(const char* file, const char* key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) {
            std::istringstream s(line.substr(std::strlen(key)));
            double kb = -1.0;
            if (s >> kb) return kb * 1024.0;
        }
    return -1.0;
}

// The first number in a file (a cgroup limit or usage); -1 if the file holds none ("max").
double file_number(const std::string& file) {
    std::ifstream in(file);
    double v = -1.0;
    if (!(in >> v)) return -1.0;
    return v;
}

// The memory the process may still allocate [bytes]: the smallest of the system's available memory,
// what its memory cgroup still allows and what its address-space limit (ulimit -v) leaves.
double available_memory() {
    double avail = std::numeric_limits<double>::infinity();
    const double meminfo = proc_kb("/proc/meminfo", "MemAvailable:");
    if (meminfo >= 0.0) avail = meminfo;
    // The cgroup (v2) of the process: the line "0::/PATH" of /proc/self/cgroup.
    std::ifstream cg("/proc/self/cgroup");
    for (std::string line; std::getline(cg, line);)
        if (line.rfind("0::", 0) == 0) {
            const std::string dir = "/sys/fs/cgroup" + line.substr(3);
            const double max = file_number(dir + "/memory.max");
            const double cur = file_number(dir + "/memory.current");
            if (max >= 0.0 && cur >= 0.0) avail = std::min(avail, std::max(0.0, max - cur));
        }
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        const double used = proc_kb("/proc/self/status", "VmSize:");
        avail = std::min(avail, std::max(0.0, double(rl.rlim_cur) - std::max(0.0, used)));
    }
    return avail;
}

// What an allocation may use of the available memory: the rest is left for the program, its threads'
// stacks and the libraries' own buffers.
constexpr double kMemoryShare = 0.8;

// Bytes of the observation model per frequency: extinction, emissivity, scattering part and the four
// coefficients of the varying source function of every cell.
// Bytes of the observation model per frequency: alpha, emis, jscat and the source coefficients, with
// the parts of an SED the coefficients of the scattering source too, with the single scattering of the
// star's light the radial optical depths and the species' shares of alpha_s.
double model_bytes_per_frequency(bool parts = false, bool single = false) {
    const double ncell = double(irsi.nr) * double((irsi.ntheta + 1) / 2);
    const double extra = single ? 1.0 + double(idust.dust_nr_species) : 0.0;
    return ncell * (double(3 + 4 + (parts ? 4 : 0)) + extra) * sizeof(double);
}

// Bytes of an image of npix x npix pixels at nf wavelengths with its observation model: the corner
// samples, the pixel sums, the cube in its file's order and the cube in Jy, of every Stokes plane.
double image_bytes(double npix, double nf, int nstokes = 1, bool single = false) {
    return nf * (4.0 * nstokes * (npix + 1) * (npix + 1) * sizeof(double) + model_bytes_per_frequency(false, single));
}

// Bytes an SED ring keeps per ray at nf frequencies: a ring of at least five rays holds three integrals
// per frequency and its bookkeeping.
double sed_bytes_per_ray(double nf) {
    return ((3.0 + kRayParts) * nf * sizeof(double) + 160.0) / 5.0;
}

void check_model_memory(std::size_t nf, double budget, bool parts, bool single) {
    const double need = double(nf) * model_bytes_per_frequency(parts, single);
    if (need <= budget) return;
    fail("the observation model at " + std::to_string(nf) + " frequencies needs about " + gigabytes(need) +
         " of memory, but " + gigabytes(budget) + " may be used (" + std::to_string(int(kMemoryShare * 100)) +
         " % of what is available): give at most " +
         std::to_string(long(budget / model_bytes_per_frequency(parts, single))) +
         " wavelengths with --lambda");
}

// "1 wavelength", "2 wavelengths".
std::string wavelengths(long n) { return std::to_string(n) + (n == 1 ? " wavelength" : " wavelengths"); }

void check_image_memory(int npix, std::size_t nf, double budget, int nstokes, bool single) {
    const double need = image_bytes(npix, double(nf), nstokes, single);
    if (need <= budget) return;
    int fit = npix;
    while (fit > 1 && image_bytes(fit, double(nf), nstokes, single) > budget) fit = int(fit * 0.95);
    const long nf_fit = long(budget / image_bytes(npix, 1.0, nstokes, single));
    const std::string side = std::to_string(npix) + " x " + std::to_string(npix) + " pixels";
    std::string what = std::to_string(fit) + " x " + std::to_string(fit) + " pixels fit at " + wavelengths(long(nf));
    if (nf_fit >= 1) what += ", or " + side + " at " + wavelengths(nf_fit);
    fail("an image of " + side + " at " + wavelengths(long(nf)) + " needs about " + gigabytes(need) +
         " of memory, but " + gigabytes(budget) + " may be used (" + std::to_string(int(kMemoryShare * 100)) +
         " % of what is available): " + what + " (give a smaller --npix or fewer wavelengths with --lambda)");
}

// Refuse when a kivor runs in the current directory. kivor holds an exclusive lock (flock) on the
// directory itself and on kivor.lock in it for the whole run; a shared lock that cannot be had means
// that a run holds it. The lock is given back at once, so that a kivor started next is not kept out.
void refuse_running_kivor(const std::string& dir) {
    auto held = [](int fd) {
        if (fd < 0) return false;
        const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!busy) ::flock(fd, LOCK_UN);
        ::close(fd);
        return busy;
    };
    bool running = held(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!running && ::lstat("kivor.lock", &st) == 0 && S_ISREG(st.st_mode))
        running = held(::open("kivor.lock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (running)
        fail("a kivor is running in " + dir +
             " (it holds the directory's lock): its results are not complete; run kivor-observe when it has "
             "finished");
}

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

// Names joined for a message: "a", "a and b", "a, b and c".
std::string name_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

bool listed(const std::vector<InputFilePrint>& files, const std::string& name, InputFilePrint* found = nullptr) {
    for (const InputFilePrint& f : files)
        if (f.name == name) {
            if (found) *found = f;
            return true;
        }
    return false;
}

void note(const std::string& text) {
    say("NOTE: ", text);
    std::cerr << kProgram << ": NOTE: " << text << "\n";
}

// Whether the results in the directory come from one complete run of kivor on the model input files that
// are there now: kivor_results.info, which kivor writes last after its results, records the inputs of the
// run and the files it wrote with their lengths and digests. `read` are the files this program has read
// (the model inputs and the results), with the digests of what it read.
void check_provenance(const ResultsInfoCheck& info, const std::vector<InputFilePrint>& read, const std::string& dir) {
    using State = ResultsInfoCheck::State;
    if (info.state == State::absent) {
        note(std::string("there is no ") + kResultsInfoFile + " in " + dir +
             ": the results come from an older kivor (or from a run that did not complete them), so whether they "
             "were computed from the model input files there now cannot be checked; run kivor again to have them "
             "checked");
        return;
    }
    if (info.state == State::damaged)
        fail(std::string(kResultsInfoFile) + " in " + dir + " is damaged (" + info.problem +
             "): whether the results belong to the model input files cannot be checked; run kivor again");
    // The files this program read, against their record: a result by its result line (the file as the
    // run left it), a model input by its input line (the file the results were computed from).
    std::vector<std::string> changed_inputs;
    std::vector<std::string> other_results;
    std::vector<std::string> unknown;
    for (const InputFilePrint& f : read) {
        InputFilePrint rec{};
        const bool result = listed(info.results, f.name, &rec);
        if (!result && !listed(info.inputs, f.name, &rec)) {
            unknown.push_back(f.name);
            continue;
        }
        if (rec.size != f.size || rec.hash != f.hash) (result ? other_results : changed_inputs).push_back(f.name);
    }
    // The recorded inputs that are no longer what the run read, whether read here or not.
    for (const std::string& name : info.differing)
        if (!listed(info.results, name) && listed(info.inputs, name) &&
            std::find(changed_inputs.begin(), changed_inputs.end(), name) == changed_inputs.end())
            changed_inputs.push_back(name);
    if (!changed_inputs.empty())
        fail("the model input " + std::string(changed_inputs.size() > 1 ? "files " : "file ") +
             name_list(changed_inputs) + (changed_inputs.size() > 1 ? " have" : " has") +
             " changed since kivor computed the results in " + dir + " (" + kResultsInfoFile + " records " +
             (changed_inputs.size() > 1 ? "them" : "it") + " otherwise): run kivor again");
    if (!other_results.empty())
        fail("the result " + std::string(other_results.size() > 1 ? "files " : "file ") + name_list(other_results) +
             " in " + dir + (other_results.size() > 1 ? " are not the ones" : " is not the one") + " that the run " +
             info.run_id + " wrote (" + kResultsInfoFile + " records " + (other_results.size() > 1 ? "them" : "it") +
             " otherwise: another run's, or changed since): run kivor again");
    if (!unknown.empty())
        fail(name_list(unknown) + (unknown.size() > 1 ? " were" : " was") + " neither read nor written by the run " +
             info.run_id + " that computed the results in " + dir + " (" + kResultsInfoFile + " does not list " +
             (unknown.size() > 1 ? "them" : "it") +
             "): a file of another run, or an input added since; remove it or run kivor again");
    // Other files of the run that have changed do not enter the observation, but show a directory that
    // has been altered since.
    std::vector<std::string> others;
    for (const std::string& name : info.differing)
        if (!listed(read, name) && !listed(info.inputs, name)) others.push_back(name);
    if (!others.empty())
        note(name_list(others) + (others.size() > 1 ? " differ" : " differs") + " from what the run " + info.run_id +
             " wrote (" + kResultsInfoFile + "); kivor-observe does not read " + (others.size() > 1 ? "them" : "it"));
}

// Records the files read while it lives.
struct FingerprintRecording {
    FingerprintRecording() { begin_input_fingerprint(); }
    ~FingerprintRecording() { end_input_fingerprint(); }
    FingerprintRecording(const FingerprintRecording&) = delete;
    FingerprintRecording& operator=(const FingerprintRecording&) = delete;
};

// The model input files and kivor's results of the model directory (the current one), checked to come
// from one run of kivor on these inputs; with `phase` also the phase functions of the run's scattering
// mode (iscat of kivor_results.info; isotropic for results without it), which `iscat` receives.
ModelResults load_model(const std::string& dir, ResultsInfoCheck& record, bool phase, int& iscat) {
    check_model_files();
    ResultsInfoCheck info;
    try {
        info = check_results_info(".");
    } catch (const KivorStop&) {
        fail(std::string("could not read ") + kResultsInfoFile + " in " + dir + " (the message above says why)");
    }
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
    FingerprintRecording recording;
    iscat = info.state == ResultsInfoCheck::State::complete ? info.iscat : 0;
    try {
        read_all();
        if (phase) read_dust_phase(iscat);  // nothing with iscat = 0
    } catch (const KivorStop& s) {
        const std::string line = stop_line(s);
        if (!line.empty()) detail::write_stdout_line(line);
        fail("could not read the model in " + dir + " (the message above says why)");
    }
    ModelResults res;
    std::exception_ptr mismatch;  // results for another grid: said after what the record says of them
    try {
        res = read_model_results();
    } catch (const KivorStop&) {
        fail("could not read the results of kivor in " + dir + " (the message above says why)");
    } catch (const std::runtime_error&) {
        mismatch = std::current_exception();
    }
    check_provenance(info, input_fingerprint(), dir);
    if (info.state == ResultsInfoCheck::State::complete) record = info;
    if (mismatch) std::rethrow_exception(mismatch);
    return res;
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

// Every value of a record and of its flux densities is a finite number, or the run stops naming the first
// that is not: no result file ever holds a NaN or an infinity.
// `run` values in a row belong to one wavelength: 1 for an SED's blocks of one value per wavelength
// ([block * nf + k]), the pixels of a plane for an image cube ([(k * npix + iy) * npix + ix]).
void check_finite(const std::vector<double>& lum, const std::vector<double>& jy, const Bands& bands, double incl,
                  double distance_pc, const char* what, std::size_t run = 1) {
    const std::size_t nf = bands.nu.size();
    for (std::size_t i = 0; i < lum.size(); ++i) {
        if (std::isfinite(lum[i]) && std::isfinite(jy[i])) continue;
        const std::string where = std::string(what) + " at " + short_number(bands.lambda_um[(i / run) % nf]) +
                                  " micron, inclination " + short_number(incl) + " deg";
        if (!std::isfinite(lum[i]))
            fail(where + " is not a finite number (" + short_number(lum[i]) +
                 "): the model's emission or extinction overflows there; check its input files and kivor's results");
        fail(where + " is " + short_number(jy[i]) + " Jy at the distance of " + short_number(distance_pc) +
             " pc, not a finite number: give a larger --distance");
    }
}

// What the FITS files say of the model and the run: the star, the grid, the dust, kivor's run, this
// program's version, options and the time.
Provenance provenance_of(const Options& opt, const ResultsInfoCheck& record) {
    constexpr double kRSun = 6.957e10;    // cm (IAU nominal)
    constexpr double kMSun = 1.989e33;    // g
    constexpr double kLSun = 3.828e33;    // erg/s (IAU nominal)
    constexpr double kSigmaSB = 5.670374419e-5;  // erg/cm^2/s/K^4
    Provenance p;
    p.version = KIVOR_OBSERVE_VERSION;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    p.date = date;
    p.options = opt.command_line;
    p.run_id = record.run_id;
    if (record.nphot >= 0) {
        p.nphot = long(record.nphot);
        p.seed = long(record.seed);
        p.has_seed = true;
    }
    const double rstar = radbound.R_star;
    if (rstar > 0.0) p.star_r = rstar / kRSun;
    if (radbound.M_star > 0.0) p.star_m = radbound.M_star / kMSun;
    // L = 4 pi R^2 pi int S_star dnu over the model's frequency grid.
    const int nfr = ifrequencies.freq_nr;
    double flux = 0.0;
    for (int inu = 1; inu <= nfr; ++inu) flux += dustopac.dust_freq_wgt(inu) * radbound.S_star(inu);
    const double lum = 4.0 * kPi * rstar * rstar * kPi * flux;
    if (lum > 0.0) {
        p.star_l = lum / kLSun;
        p.star_t = std::pow(lum / (4.0 * kPi * rstar * rstar * kSigmaSB), 0.25);
    }
    const RayGrid g = grid_from_state();
    p.grid_nr = g.nr;
    p.grid_nt = g.nth2;
    p.grid_nf = nfr;
    // The dust mass: the density of every species over the volume of each cell and its mirror image.
    const int nspec = idust.dust_nr_species;
    double mass = 0.0;
    for (int ir = 1; ir <= g.nr; ++ir) {
        const double r1 = g.ri[std::size_t(ir - 1)];
        const double r2 = g.ri[std::size_t(ir)];
        for (int it = 1; it <= g.nth2; ++it) {
            const double vol = 4.0 * kPi / 3.0 * (r2 * r2 * r2 - r1 * r1 * r1) *
                               (g.costh[std::size_t(it - 1)] - g.costh[std::size_t(it)]);
            for (int ispec = 1; ispec <= nspec; ++ispec) mass += dustdenstemp.dustdens(1, ispec, it, ir) * vol;
        }
    }
    p.dust_mass = mass / kMSun;
    p.nspec = nspec;
    return p;
}

void run_seds(const Options& opt, const ObsModel& model, const Bands& bands, int threads, double budget,
              const Provenance& prov) {
    say("kivor-observe: SEDs at ", int(opt.incl_deg.size()), " inclinations, ", int(bands.nu.size()),
        " frequencies, distance ", short_number(opt.distance_pc), " pc, ", threads, " threads");
    SedOptions so;
    so.tol = opt.tol;
    so.max_rays = opt.max_rays;
    // The rays whose rings fit in memory beside the observation model bound the refinement as --max-rays does.
    const double nf = double(bands.nu.size());
    const double rays_fit = (budget - nf * model_bytes_per_frequency(true)) / sed_bytes_per_ray(nf);
    const bool memory_bound = rays_fit < double(opt.max_rays);
    if (memory_bound) so.max_rays = long(std::max(0.0, rays_fit));
    so.threads = threads;
    so.subtract_background = opt.subtract_background;
    so.parts = true;
    // An aperture of radius R [arcsec] at d [pc] is R d AU across the line of sight.
    for (double r : opt.aperture_arcsec) so.apertures.push_back(r * opt.distance_pc * kAU);
    SedTable sed;
    sed.parts = true;
    sed.scattering = opt.scattering;
    sed.aperture_arcsec = opt.aperture_arcsec;
    so.stokes = model.polarised();
    sed.stokes = so.stokes;
    sed.single = model.single;
    sed.diffuse = model.diffuse;
    sed.provenance = prov;
    sed.cal.distance_pc = opt.distance_pc;
    sed.lambda_um = bands.lambda_um;
    sed.nu = bands.nu;
    sed.source = opt.source;
    sed.background = !model.has_background     ? Background::none
                     : opt.subtract_background ? Background::subtracted
                                               : Background::included;
    for (double inc : opt.incl_deg) {
        const SedResult r = observe_sed(model, radians(inc), so);
        const std::vector<double> jy = sed.cal.jansky(r.flux);
        check_finite(r.flux, jy, bands, inc, opt.distance_pc, "the flux");
        if (r.converged) {
            say("Inclination ", short_number(inc), " deg: ", r.nrays, " rays, flux converged to ", percent(r.change),
                " (tolerance ", percent(opt.tol), "; the error of the ray integration of the model's cells)");
        } else if (memory_bound) {
            say("WARNING: inclination ", short_number(inc), " deg: the flux is converged only to ", percent(r.change),
                " with ", r.nrays, " rays (the memory allows at most ", so.max_rays, " rays at ", int(bands.nu.size()),
                " frequencies)");
            std::cerr << kProgram << ": WARNING: inclination " << short_number(inc)
                      << " deg: the flux is converged only to " << percent(r.change)
                      << " (the memory allows no more rays: give fewer wavelengths with --lambda, or raise --tol)\n";
        } else {
            say("WARNING: inclination ", short_number(inc), " deg: the flux is converged only to ", percent(r.change),
                " with ", r.nrays, " rays (--max-rays ", opt.max_rays, ")");
            std::cerr << kProgram << ": WARNING: inclination " << short_number(inc)
                      << " deg: the flux is converged only to " << percent(r.change)
                      << " (raise --max-rays or --tol)\n";
        }
        const std::vector<double> parts = sed.cal.jansky(r.parts);
        const std::vector<double> aperture = sed.cal.jansky(r.aperture_flux);
        check_finite(r.parts, parts, bands, inc, opt.distance_pc, "a part of the flux");
        check_finite(r.aperture_flux, aperture, bands, inc, opt.distance_pc, "the flux within an aperture");
        const std::vector<double> stokes = sed.cal.jansky(r.stokes);
        for (std::size_t s = 0; s * bands.nu.size() < r.stokes.size(); ++s) {  // Q, then U: nf values each
            const auto block = [&](const std::vector<double>& v) {
                return std::vector<double>(v.begin() + std::ptrdiff_t(s * bands.nu.size()),
                                           v.begin() + std::ptrdiff_t((s + 1) * bands.nu.size()));
            };
            check_finite(block(r.stokes), block(stokes), bands, inc, opt.distance_pc,
                         s == 0 ? "Stokes Q of the flux" : "Stokes U of the flux");
        }
        sed.columns.push_back(SedColumn{inc, jy, r.nrays, r.change, parts, aperture, stokes});
    }
    const std::string base = opt.out.empty() ? "sed_observed" : opt.out;
    write_sed_files(base, sed);
    say("Wrote ", base, ".dat and ", base, ".fits");
}

void run_images(const Options& opt, const ObsModel& model, const Bands& bands, int threads, const Provenance& prov) {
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
        io.stokes = model.polarised();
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
        meta.nstokes = img.nstokes;
        meta.single = model.single;
        meta.diffuse = model.diffuse;
        meta.provenance = prov;
        const std::vector<double> jy = meta.cal.jansky(img.pix);
        const std::size_t cube = img.pix.size() / std::size_t(img.nstokes);  // the pixels of one Stokes plane
        for (int s = 0; s < img.nstokes; ++s) {
            const auto block = [&](const std::vector<double>& v) {
                return std::vector<double>(v.begin() + std::ptrdiff_t(std::size_t(s) * cube),
                                           v.begin() + std::ptrdiff_t(std::size_t(s + 1) * cube));
            };
            const char* what = s == 0 ? "a pixel" : s == 1 ? "Stokes Q of a pixel" : "Stokes U of a pixel";
            check_finite(img.nstokes == 1 ? img.pix : block(img.pix), img.nstokes == 1 ? jy : block(jy), bands, inc,
                         opt.distance_pc, what, std::size_t(opt.npix) * std::size_t(opt.npix));
        }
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
    refuse_running_kivor(opt.dir);
    ResultsInfoCheck record;  // state absent unless kivor_results.info was read completely
    // The single scattering of the star's light (alone, or with the diffuse field of packages at the
    // observed frequencies) needs the run's phase functions; kivor's isotropic scattering source does not.
    int iscat = 0;
    const ModelResults res =
        load_model(opt.dir, record, opt.scattering && opt.scattered != ScatteredMode::kivor, iscat);
    const ScatteredMode mode = opt.scattered;
    const bool single = (mode == ScatteredMode::single || mode == ScatteredMode::mc) && opt.scattering;
    // A kivor that started while the files were read may have changed them under the reader.
    refuse_running_kivor(opt.dir);
    const Bands bands = observation_bands(opt.lambda_um);
    const int threads = opt.threads > 0 ? opt.threads : affinity_cores();
    const double budget = kMemoryShare * available_memory();
    check_model_memory(bands.nu.size(), budget, !opt.image, single);
    if (opt.image) check_image_memory(opt.npix, bands.nu.size(), budget, single && iscat >= 1 ? 3 : 1, single);
    ObsModelFlags flags;
    flags.parts = !opt.image;
    // With the single scattering the model is made without kivor's isotropic source, so that the thermal
    // emission is exact and not the difference of the emissivity and a larger scattering part.
    flags.scattering = opt.scattering && !single;
    ObsModel model = make_obs_model(res, bands.nu, opt.source, flags);
    // The scattered light (nothing of it with --no-scattering, the extinction keeping scattering).
    if (opt.scattering) {
        switch (mode) {
            case ScatteredMode::kivor:
                // The isotropic alpha_s J_nu of kivor's temperature run (scatsource.dat), as made above.
                break;
            case ScatteredMode::single:
                // The star's light scattered once, exactly, with the phase function and its polarisation;
                // no isotropic emissivity: the light scattered more than once and the scattered thermal
                // emission are left out.
                say("Scattered light: the single scattering of the star's light",
                    iscat == 0   ? " (isotropic)"
                    : iscat == 1 ? " (Henyey-Greenstein, polarised)"
                                 : " (tabulated, polarised)");
                set_isotropic_scattering(model, std::vector<double>(model.jscat.size(), 0.0));
                add_single_scattering(model, iscat);
                break;
            case ScatteredMode::mc: {
                // The star's light scattered once, exactly, as above; everything else that scatters (the
                // star's light after its first scattering, the dust's thermal emission) from packages at
                // the observed frequencies, scattered into the line of sight isotropically.
                say("Scattered light: the single scattering of the star's light",
                    iscat == 0   ? " (isotropic)"
                    : iscat == 1 ? " (Henyey-Greenstein, polarised)"
                                 : " (tabulated, polarised)",
                    ", and the rest from packages at the observed wavelengths");
                DiffuseOptions dopt;
                dopt.tol = opt.scattered_tol;
                dopt.seed = opt.seed;
                dopt.threads = threads;
                dopt.iscat = iscat;
                const DiffuseResult diff = diffuse_scattering(model, dopt);
                long packages = 0;
                double worst = 0.0;
                std::size_t kworst = 0;
                for (std::size_t k = 0; k < diff.packages.size(); ++k) {
                    packages += diff.packages[k];
                    if (diff.noise[k] > worst) {
                        worst = diff.noise[k];
                        kworst = k;
                    }
                }
                say("Diffuse scattered light: ", packages, " packages over ", long(diff.packages.size()),
                    diff.packages.size() == 1 ? " wavelength" : " wavelengths",
                    "; its noise is below ", percent(opt.scattered_tol),
                    " of each wavelength's luminosity (largest relative noise of the diffuse part ",
                    percent(worst), " at ", short_number(kLightSpeed / model.nu[kworst] * 1e4), " micron)");
                set_isotropic_scattering(model, diff.jdiff);
                add_single_scattering(model, iscat);
                model.diffuse = true;
                break;
            }
        }
    }
    const Provenance prov = provenance_of(opt, record);
    if (opt.image)
        run_images(opt, model, bands, threads, prov);
    else
        run_seds(opt, model, bands, threads, budget, prov);
    return 0;
}

}  // namespace kivor::observe
