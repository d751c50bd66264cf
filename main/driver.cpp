// The main driver of KIVOR.
//
// Start-up: banner; run parameters from their defaults and kivor.inp; the run switches that other units
// read from the model state; checks of the mode combination and the mode report; the model input, dust
// mass report, vertical-structure preparation and grid wall files. Then the transfer loop: one Monte Carlo
// run, the optional diffusion fix-up of poorly sampled cells (a diffusion problem repeats the Monte Carlo
// run of the iteration once), the result files, and, with vertical-structure iteration, the hydrostatic
// update of the density until the equatorial density converges.
//
// A run holds the lock of its working directory (runlock.h) from just after the banner to its end, and
// tells the progress display (montecarlo/progress.h) which transfer run each Monte Carlo run is.
//
// In a parallel run (parallel.h) every rank runs this driver on the same model with its own seed; the
// Monte Carlo run combines the ranks' tallies, so that all that follows agrees on every rank, which the
// driver checks after each transfer and each density update. Only rank 0 prints and writes files.
//
// Safety backup marker. A Monte Carlo run is marked finished (kivor_save.info becomes "-") only after its
// results, dusttemp_final.dat, the spectra, the scattering and mean-intensity files and photstat.info, are
// written: a run killed or stopped by a failed write between the last package and the end of those files
// leaves the marker naming its last backup, and a restart completes the run instead of refusing it as
// finished while its results are missing.
//
// kivor.inp comes in two layouts. If the first non-blank character among the first 80 characters of its
// first line is a digit 1..9 it is the older positional layout (one value per line in a fixed order, led
// by a layout version); otherwise it is the keyword layout ("name = value" lines, see params.h).
#include "main/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "diffusion/diffusion.h"
#include "dust/dust.h"
#include "core/ffio.h"
#include "core/fingerprint.h"
#include "model/input.h"
#include "model/output.h"
#include "model/results_info.h"
#include "main/params.h"
#include "main/runlock.h"
#include "core/state.h"
#include "core/stop.h"
#include "montecarlo/montecarlo.h"
#include "montecarlo/parallel.h"
#include "montecarlo/progress.h"
#include "vstruct/vstruct.h"

namespace kivor {

namespace {

constexpr const char* kParamFile = "kivor.inp";
constexpr double kSolarMass = 1.99e33;  // [g], the solar mass of the dust mass report

const std::string kEquals64(64, '=');
const std::string kDashes64(64, '-');
const std::string kStars47(47, '*');
const std::string kHashes47(47, '#');

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_param_file() {
    std::string why_not;
    const int fd = open_input_file(kParamFile, why_not);
    FilePtr f(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (!f) {
        if (fd >= 0) ::close(fd);
        say("Could not open file ", kParamFile);
        stop_code(13, std::string("kivor.inp could not be opened (") + why_not +
                          "): make it a readable text file, or remove it to run with the default parameters.");
    }
    return f;
}

// ---------------------------------------------------------------- start-up

void print_banner() {
    say("");
    say(kEquals64);
    say("          WELCOME TO KIVOR: A 2-D CONTINUUM RT SOLVER");
    say(kEquals64);
    say("");
}

// True when kivor.inp is in the positional layout: the first non-blank character among the first 80
// characters of the first line is a digit 1..9. A blank first line means keyword layout; an empty file
// (no first line at all) ends the run with a read error.
bool param_file_is_positional() {
    FilePtr f = open_param_file();
    std::string head;
    bool any = false;
    int c = 0;
    // Only the first 80 characters matter (after a byte order mark); the rest of the line is not read.
    while (head.size() < 80 + kUtf8Bom.size() && (c = std::getc(f.get())) != EOF && c != '\n') {
        any = true;
        head += char(c);
    }
    const std::string_view text = without_utf8_bom(head).substr(0, 80);
    char first = ' ';
    for (char ch : text)
        if (first == ' ' && ch != ' ') first = ch;
    if (std::ferror(f.get())) {
        say("ERROR while reading file ", kParamFile, ": the file cannot be read");
        stop_code(13, "kivor.inp could not be read: check the file and the disk it is on.");
    }
    if (!any && c == EOF) {
        say("ERROR while reading file ", kParamFile, ": the file is empty (no first line to read)");
        stop_code(13, "kivor.inp is empty: give the parameters in it, or remove it to run with the defaults.");
    }
    return first >= '1' && first <= '9';
}

void read_keyword_layout(RunParameters& p) {
    {
        FilePtr f = open_param_file();
        read_input_file(f.get());
    }
    parse_input_integer("nphot@", p.nphot);
    parse_input_integer("iseed@", p.iseed);
    parse_input_integer("imethod@", p.imethod);
    parse_input_integer("ifast@", p.ifast);
    parse_input_double("enthres@", p.enthres);
    parse_input_integer("cntdump@", p.cntdump);
    parse_input_integer("irestart@", p.irestart);
    parse_input_integer("itempdecoup@", p.itempdecoup);
    parse_input_integer("iquantum@", p.iquantum);
    parse_input_integer("istarsurf@", p.istarsurf);
    parse_input_integer("nphotdiff@", p.nphotdiff);
    parse_input_double("errtol@", p.errtol);
    parse_input_integer("nvstr@", p.nvstr);
    parse_input_double("vserrtol@", p.vserrtol);
    parse_input_integer("ivstrt@", p.ivstrt);
    parse_input_integer("ntemp@", p.ntemp);
    parse_input_double("temp0@", p.temp0);
    parse_input_double("temp1@", p.temp1);
    parse_input_integer("imrw@", p.imrw);
    parse_input_integer("iscat@", p.iscat);
    parse_input_integer("idiffgeom@", p.idiffgeom);
    parse_input_double("taudiffbnd@", p.taudiffbnd);
    int err = 0;
    check_all_lines_ok(err);
    if (err != 0)
        stop_plain("kivor.inp has lines that give no known keyword (listed above): correct the names (they are "
                   "case-sensitive, see README.md) and write them as \"name = value\".");
}

// The positional layout: one value per line (the rest of each line is ignored). The end of the file
// within the first four items is a read error; a later end leaves the remaining parameters at their
// defaults.
void read_positional_layout(RunParameters& p) {
    p.cntdump = 10000;
    p.istarsurf = 0;
    FFReader r(kParamFile);
    r.expect_records(20);  // the version and at most 19 values
    int version = 0;
    double ignored = 0.0;
    r.read(version);
    r.read(p.nphot);
    r.read_unchecked(ignored);
    r.read(p.iseed);
    auto more = [&r](auto&... v) { return r.try_read(v...); };
    if (!more(p.imethod)) return;
    if (version >= 2) {
        if (!more(p.ifast)) return;
        if (!more(p.enthres)) return;
    }
    if (!more(p.cntdump)) return;
    if (!more(p.irestart)) return;
    if (!more(p.itempdecoup)) return;
    if (!more(p.iquantum)) return;
    if (!more(p.istarsurf)) return;
    if (!more(p.nphotdiff)) return;
    if (!more(p.errtol)) return;
    if (version >= 3) {
        if (!more(p.nvstr)) return;
        if (!more(p.vserrtol)) return;
        if (!more(p.ivstrt)) return;
    }
    if (!more(p.ntemp)) return;
    if (!more(p.temp0)) return;
    more(p.temp1);
}

// The backup cadence: at least one package between two backups (0 or less would write a synced backup
// before every package).
void check_backup_cadence(const RunParameters& p) {
    if (p.cntdump >= 1) return;
    say("ERROR: cntdump = ", p.cntdump, " in kivor.inp: the number of photon packages between two");
    say("       safety backups must be at least 1 (the default is 10000000)");
    stop_code(13);
}

// The switches that other units read from the model state rather than from their arguments.
void set_run_switches(const RunParameters& p) {
    tempmode.itempdecoup = p.itempdecoup;
    tempmode.iquantum = p.iquantum;
    starsurf.istarsurf = p.istarsurf;
    icomdiffusion.nphotdiff = p.nphotdiff;
    mrwalk.imrw = p.imrw;
    set_diffusion_volume_form(p.idiffgeom == 1);
    set_diffusion_boundary_depth(p.taudiffbnd);
}

// Rejected and doubtful mode combinations, then the report of the chosen modes.
void check_and_report_modes(const RunParameters& p) {
    if (p.nvstr != 0 && file_exists("slabtrim.inp")) {
        say("DANGER: The file slabtrim.inp is detected");
        say("        (making me assume that the slabtrim");
        say("        code has been employed)");
        say("        while the vertical structure mode");
        say("        of KIVOR is switched on. These");
        say("        two things are strongly mutually");
        say("        exclusive. Prove to me that no");
        say("        chopping has been done by removing");
        say("        the slabtrim.inp file. ");
        say("  NOTE: Maybe in the future this is fixed.");
        stop_plain("the working directory holds slabtrim.inp, the mark of a chopped model, and nvstr is not 0: "
                   "remove slabtrim.inp or set nvstr = 0 in kivor.inp.");
    }
    if (p.iquantum == -1) {
        say("WARNING: PAH emission not included as ");
        say("   heating source for thermal grains.");
        say("   Energy is therefore not well conserved.");
        say("   Put iquantum to -2 to include it,");
        say("   and run KIVOR both before and after");
        say("   the external PAH code...");
    }
    if (p.istarsurf == 0) {
        say("WARNING: Still using old perfectly radially outward stellar photons.");
        say("         This new version of KIVOR allows for treatment of finite");
        say("         size of star.");
        say("         Advice: switch this mode on in the kivor.inp file");
        say("         (see code for details).");
        say("");
    }
    if (p.nvstr == 0) {
        say("Doing radiative transfer only (no vertical structure iteration)");
    } else {
        say("Will iterate on vertical density structure");
        say("(note that this will change the input file dustdens.inp)");
    }
    say("Nphot   = ", p.nphot);
    if (rank_count() > 1) say("Parallel run: the photon packages are shared by ", rank_count(), " processes");
    if (p.imethod == 2)
        say("Using smooth method");
    else
        say("Using discrete method");
    if (p.ifast == 1 || p.ifast == 2) {
        say("NOTE: Using acceleration efficiency ", p.ifast);
        say("      (=approximate method!)");
    }
    if (p.nphotdiff != 0) {
        say("NOTE: Using diffusion algorithm for cells with ");
        say("      less than ", p.nphotdiff, " photons visited");
    }
    if (p.imrw == 1) say("NOTE: Using the modified random walk in optically thick cells (imrw = 1)");
    if (p.iscat == 1) say("NOTE: Scattering with the Henyey-Greenstein phase function of g (iscat = 1)");
    if (p.iscat == 2) say("NOTE: Scattering with the tabulated phase function Z11 (iscat = 2)");
    if (p.nphotdiff != 0 && p.idiffgeom == 1)
        say("NOTE: The diffusion fix-up balances the fluxes through the cell walls in spherical geometry (idiffgeom = 1)");
}

// ---------------------------------------------------------------- checks before the transfer

// Neighbouring temperatures of the emission-database grid may differ by at most this factor: the
// temperature solvers interpolate linearly between grid points in an emission that grows like T^4..T^6,
// which this step keeps within about 2 % of the temperature.
constexpr double kMaxTempStep = 1.2;

// Values of the run parameters that make the physics meaningless are refused before the model is read,
// each with a message naming the keyword, its value and the accepted range (code 13).
void check_run_parameters(const RunParameters& p) {
    auto refuse = [](const std::string& message, const std::string& why) {
        say("ERROR: ", message);
        stop_code(13, why);
    };
    if (p.nphot < 1)
        refuse("nphot = " + std::to_string(p.nphot) + " in kivor.inp: the number of photon packages must be at least 1",
               "nphot = " + std::to_string(p.nphot) + " in kivor.inp leaves the model without photon packages: "
               "give nphot of 1 or more (100000 by default).");
    if (p.nvstr < 0)
        refuse("nvstr = " + std::to_string(p.nvstr) + " in kivor.inp: the number of vertical-structure iterations "
               "must be 0 (transfer only) or more",
               "nvstr = " + std::to_string(p.nvstr) + " in kivor.inp is no number of iterations: give nvstr = 0 for "
               "the transfer only, or the number of vertical-structure iterations.");
    if (!(p.temp0 > 0.0 && std::isfinite(p.temp0)) || !(p.temp1 > p.temp0 && std::isfinite(p.temp1)))
        refuse("temp0 = " + format_double(p.temp0) + ", temp1 = " + format_double(p.temp1) +
                   " in kivor.inp: the temperature grid needs 0 < temp0 < temp1, both finite [K]",
               "temp0 = " + format_double(p.temp0) + " and temp1 = " + format_double(p.temp1) +
                   " in kivor.inp give no temperature grid: give finite temperatures with 0 < temp0 < temp1 "
                   "(by default 0.01 and 100000 K).");
    // ntemp above the capacity is refused by the Monte Carlo run with its own message.
    if (p.ntemp <= DB_NTEMP_MAX) {
        const double span = std::log(p.temp1 / p.temp0);
        const int nmin = int(std::ceil(span / std::log(kMaxTempStep))) + 1;
        const double step = p.ntemp >= 2 ? std::exp(span / (p.ntemp - 1)) : HUGE_VAL;
        if (!(step <= kMaxTempStep)) {
            const std::string need = nmin <= DB_NTEMP_MAX
                                         ? "give ntemp = " + std::to_string(nmin) + " or more"
                                         : "narrow temp0..temp1 (or rebuild with a larger DB_NTEMP_MAX)";
            refuse("ntemp = " + std::to_string(p.ntemp) + " in kivor.inp is too small for temp0 = " +
                       format_double(p.temp0) + " .. temp1 = " + format_double(p.temp1) + " K: neighbouring grid "
                       "temperatures must differ by a factor of at most 1.2 (ntemp >= " + std::to_string(nmin) + ")",
                   "ntemp = " + std::to_string(p.ntemp) + " in kivor.inp makes the temperature grid from temp0 to "
                   "temp1 too coarse for meaningful temperatures: " + need + ".");
        }
    }
    if (p.iscat < 0 || p.iscat > 2)
        refuse("iscat = " + std::to_string(p.iscat) + " in kivor.inp: the scattering phase function is 0 (isotropic), "
               "1 (Henyey-Greenstein) or 2 (tabulated)",
               "iscat = " + std::to_string(p.iscat) + " in kivor.inp is no phase function: give 0 (isotropic, the "
               "default), 1 (Henyey-Greenstein of g) or 2 (the tabulated Z11).");
    // The walk's diffusion out of a sphere has the mean free path of isotropic scattering; forward
    // scattering lengthens the transport mean free path by 1 / (1 - g) of the scattering part.
    if (p.iscat != 0 && p.imrw == 1)
        refuse("iscat = " + std::to_string(p.iscat) + " with imrw = 1 in kivor.inp: the modified random walk "
               "assumes isotropic scattering",
               "the modified random walk (imrw = 1) assumes isotropic scattering: set imrw = 0 to scatter with "
               "the phase function (iscat = " + std::to_string(p.iscat) + "), or iscat = 0.");
    if (p.ifast != 0 && !(p.enthres >= 0.0 && std::isfinite(p.enthres)))
        refuse("enthres = " + format_double(p.enthres) + " in kivor.inp: with ifast the threshold must be a finite "
               "number of 0 or more",
               "enthres = " + format_double(p.enthres) + " in kivor.inp is no threshold for ifast = " +
                   std::to_string(p.ifast) + ": give a finite relative change of 0 or more (0.01 by default).");
    // An infinite tolerance would take every first step of the diffusion solver and of the vertical
    // structure as converged. (0 or below is a tolerance that is never met: the solver reports it.)
    if ((p.nphotdiff > 0 || p.nvstr > 0) && !std::isfinite(p.errtol))
        refuse("errtol = " + format_double(p.errtol) + " in kivor.inp: the tolerance must be a finite number",
               "errtol = " + format_double(p.errtol) + " in kivor.inp is no tolerance for the diffusion fix-up and "
               "the vertical structure: give a small positive number (1e-10 by default).");
    if (!(p.taudiffbnd >= 0.0 && std::isfinite(p.taudiffbnd)))
        refuse("taudiffbnd = " + format_double(p.taudiffbnd) + " in kivor.inp: the Rosseland depth of the diffusion "
               "fix-up's column boundary must be a finite number of 0 (off) or more",
               "taudiffbnd = " + format_double(p.taudiffbnd) + " in kivor.inp is no optical depth: give 0 (the "
               "boundary cells' own temperatures, the default) or a depth such as 10.");
}

// Parameters that must agree with the model, and cells that the photon packages could not walk; checked
// after the model is read, before anything is written or any package follows (code 13).
void check_model_for_run(const RunParameters& p) {
    const int nspec = idust.dust_nr_species;
    if (p.nvstr > 0 && (p.ivstrt < 1 || p.ivstrt > nspec)) {
        say("ERROR: ivstrt = ", p.ivstrt, " in kivor.inp names no dust species of the model (1 .. ", nspec, ")");
        stop_code(13, "ivstrt = " + std::to_string(p.ivstrt) + " in kivor.inp must name the dust species whose "
                      "temperature sets the vertical structure: give ivstrt from 1 to " + std::to_string(nspec) + ".");
    }
    if (p.nvstr > 0 && !(radbound.M_star > 0.0)) {
        say("ERROR: starinfo.inp: the stellar mass M_star = ", radbound.M_star,
            " must be positive for the vertical structure");
        stop_code(13, "the vertical-structure iteration (nvstr > 0) needs the star's gravity: give a positive "
                      "stellar mass M_star in g in starinfo.inp.");
    }
    if (p.istarsurf == 1 && !(radbound.R_star < rsi.ri(1))) {
        say("ERROR: the star (R_star = ", radbound.R_star, " cm in starinfo.inp) reaches the grid, whose inner edge "
            "is at ", rsi.ri(1), " cm (radius.inp)");
        stop_code(13, "the star of radius R_star = " + format_double(radbound.R_star) + " cm reaches the grid, which "
                      "starts at " + format_double(rsi.ri(1)) + " cm: let radius.inp begin outside the star, "
                      "or check R_star in starinfo.inp (in cm).");
    }
    check_cell_optical_depths();
}

void report_dust_mass() {
    if (idust.dust_nr_species >= 2)
        for (int i = 1; i <= idust.dust_nr_species; ++i)
            say("Dust mass in species ", i, " = ", vstr.dustmass(i) / kSolarMass, " Msun");
    say("Dust mass total = ", vstr.dustmass_total / kSolarMass, " Msun");
}

constexpr const char* kOrigDensityFile = "dustdens_orig.inp";

// The vertical-structure iteration keeps the original density in dustdens_orig.inp and rewrites
// dustdens.inp. A run that starts the iteration copies dustdens.inp there, but never over an original
// that differs from it: dustdens.inp may then be an iterated density of an earlier run, and the copy would
// lose the original for good.
void keep_original_density() {
    struct stat st;
    if (::stat(kOrigDensityFile, &st) == 0 && S_ISREG(st.st_mode)) {
        const InputFilePrint orig = file_print(kOrigDensityFile);
        const InputFilePrint now = file_print("dustdens.inp");
        if (orig.size != now.size || orig.hash != now.hash) {
            say("ERROR: dustdens_orig.inp differs from dustdens.inp: dustdens.inp may be the density of a");
            say("       vertical-structure iteration of an earlier run, and copying it would overwrite the");
            say("       original density. To start from the original, copy dustdens_orig.inp to dustdens.inp;");
            say("       to take dustdens.inp as the original, remove (or rename) dustdens_orig.inp");
            stop_code(13, "dustdens_orig.inp differs from dustdens.inp, which the vertical-structure iteration "
                          "would copy over it: copy dustdens_orig.inp to dustdens.inp, or remove dustdens_orig.inp.");
        }
    }
    // Every process of a parallel run has compared the files before the first one (rank 0) replaces the copy:
    // a process still comparing could otherwise see it half written, and stop alone.
    synchronize_ranks();
    say("...Copying dustdens.inp to dustdens_orig.inp");
    copy_file("dustdens.inp", kOrigDensityFile);
    // A resumed run reads the copy back as the original density: it is part of the model input.
    note_input_file_copy("dustdens.inp", kOrigDensityFile);
}

// The model, the dust mass report, the vertical-structure preparation and the grid wall files. A run
// resumed in vertical-structure iteration resume_k > 0 reads dustdens.inp as that iteration's density
// (written by the update before it) and the original density from dustdens_orig.inp, whose surface
// densities and dust masses the iteration keeps, as the interrupted run did.
void read_model_and_prepare(const RunParameters& p, int resume_k) {
    const bool resume_later_iteration = p.nvstr > 0 && resume_k > 0;
    // The files the model is read from make up its fingerprint, which the safety backups record.
    begin_input_fingerprint();
    read_all();
    read_dust_phase(p.iscat);  // nothing with iscat = 0
    if (resume_later_iteration) {
        const auto density = std::make_unique<decltype(dustdenstemp.dustdens)>(dustdenstemp.dustdens);
        read_dust_density(kOrigDensityFile);
        calc_sigmadust();
        dustdenstemp.dustdens = *density;
    }
    end_input_fingerprint();
    check_model_for_run(p);
    if (!resume_later_iteration) calc_sigmadust();
    report_dust_mass();
    if (p.nvstr > 0) {
        if (p.nphotdiff == 0) {
            say("ERROR: If you wish to iterate on the ");
            say("   vertical density structure, then you");
            say("   must also enable diffusion by setting");
            say("   the nphotdiff to, e.g., 30.");
            stop_plain("nvstr = " + std::to_string(p.nvstr) +
                       " in kivor.inp asks for vertical-structure iteration, which needs the diffusion fix-up: "
                       "set nphotdiff (for example nphotdiff = 30).");
        }
        read_vstructinp();
        if (resume_later_iteration)
            say("...Resuming vertical-structure iteration ", resume_k,
                ": dustdens_orig.inp holds the original density");
        else
            keep_original_density();
    }
    bool any_quantum = false;
    for (int i = 1; i <= idust.dust_nr_species; ++i)
        if (idust.dust_quantum(i) != 0) any_quantum = true;
    if (any_quantum && p.iquantum == 0) {
        say(kStars47);
        say(kStars47);
        say("  WARNING: Treatment of quantum-heated grains");
        say("  switched off, but some of the opacities are");
        say("  marked as quantum-heated grains... They are");
        say("  now treated as thermal grains...");
        say(kStars47);
        say(kStars47);
    }
    // Results of an earlier run are about to be replaced, from the grid wall files on.
    remove_file_if_exists(kResultsInfoFile);
    write_igrid();
}

// ---------------------------------------------------------------- transfer loop

// Which cells the diffusion solver treated: 0 Monte Carlo cell, 1 boundary cell of a diffusion region,
// 2 interior cell; then diffusion.info with the map, theta row outer, radial column inner.
void write_diffusion_map(int nth2diff) {
    const int nr = irsi.nr;
    for (int it = 1; it <= nth2diff; ++it)
        for (int ir = 1; ir <= nr; ++ir) icomdiffusion.diff_map(it, ir) = 0;
    for (int i = 1; i <= icomdiffusion.ndiff; ++i)
        icomdiffusion.diff_map(icomdiffusion.diff_it(i), icomdiffusion.diff_ir(i)) =
            icomdiffusion.diff_active(i) == 1 ? 2 : 1;
    TextWriter w("diffusion.info");
    w.record(1);
    w.record(nr, nth2diff);
    w.line("");
    for (int it = 1; it <= nth2diff; ++it)
        for (int ir = 1; ir <= nr; ++ir) w.record(icomdiffusion.diff_map(it, ir));
    w.close();
}

// Cells that no photon package visited keep the temperature 0 K: how many, where, and what to do. Only
// cells without any visit and without any temperature count (after a resume from a backup without visit
// counts the cells keep their temperatures and are not reported).
void report_unvisited_cells(const RunParameters& p, const TdustArray& tdust) {
    const int nr = irsi.nr;
    const int nth2 = (irsi.ntheta + 1) / 2;
    int n = 0, nfixable = 0;
    int ir_lo = nr + 1, ir_hi = 0, it_lo = nth2 + 1, it_hi = 0;
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            if (photcount.nvisit(it, ir) != 0) continue;
            bool cold = true;
            for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
                for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
                    if (tdust(isize, ispec, it, ir) != 0.0) cold = false;
            if (!cold) continue;
            n += 1;
            if (ir >= 2 && ir <= nr - 1 && it >= 2) nfixable += 1;
            ir_lo = std::min(ir_lo, ir);
            ir_hi = std::max(ir_hi, ir);
            it_lo = std::min(it_lo, it);
            it_hi = std::max(it_hi, it);
        }
    if (n == 0) return;
    say("NOTE: ", n, " cells were visited by no photon package: their temperature is 0 K");
    say("      (within radial columns ir = ", ir_lo, "..", ir_hi, " and theta rows it = ", it_lo, "..", it_hi, ")");
    if (p.nphotdiff <= 0) {
        say("      Set nphotdiff (e.g. 30) to give such cells diffusion temperatures, or raise nphot.");
    } else if (nfixable == n) {
        say("      The diffusion fix-up (nphotdiff = ", p.nphotdiff, ") gives them temperatures.");
    } else {
        say("      ", n - nfixable, " of them lie on the innermost or outermost radius or in the polar row, where the");
        say("      diffusion fix-up takes no cell: raise nphot (or extend the grid beyond the matter).");
    }
}

// Temperatures between 0 and the bottom temp0 of the temperature grid. Below the grid the solvers take
// the temperature proportional to the absorbed energy (the emission of the table's first point scaled
// down), while the emission of dust falls like T^4..T^6: such a temperature is far too low, and it is not
// accurate at all. The results are kept (they are written already), with a warning naming the cells and
// what to change. Cells without any temperature (0 K, never reached by a package) are reported apart.
void report_temperatures_below_grid(const RunParameters& p, const TdustArray& tdust) {
    const int nr = irsi.nr;
    const int nth2 = (irsi.ntheta + 1) / 2;
    int n = 0, ir_min = 0, it_min = 0;
    double tmin = HUGE_VAL;
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            bool below = false;
            for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
                for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
                    const double t = tdust(isize, ispec, it, ir);
                    if (!(t > 0.0 && t < p.temp0)) continue;
                    below = true;
                    if (t < tmin) {
                        tmin = t;
                        ir_min = ir;
                        it_min = it;
                    }
                }
            if (below) n += 1;
        }
    if (n == 0) return;
    say("WARNING: ", n, " cells have dust temperatures below temp0 = ", p.temp0, " K, the bottom of the");
    say("         temperature grid (the lowest ", tmin, " K, in cell ir = ", ir_min, ", it = ", it_min, "):");
    say("         below the grid a temperature is only proportional to the absorbed energy, far too low");
    say("         Lower temp0 in kivor.inp below these temperatures (keeping the grid step with ntemp),");
    say("         or check the luminosity of the sources (starspectrum.inp is in erg/s/cm^2/Hz at 1 pc)");
}

// Matter that the density update took from where a hydrostatic disk holds none (vstruct.h): the model
// holds a component that is not a disk in vertical equilibrium (an envelope, matter in a cavity), and the
// iteration is replacing it by disk. The run goes on (the user may mean it), but says what to change.
void report_drained_matter() {
    auto percent = [](double share) {
        char b[32];
        std::snprintf(b, sizeof b, "%.3g", 100.0 * share);
        return std::string(b);
    };
    for (const DrainedMatter& d : vertstruct_drained_matter()) {
        say("WARNING: the vertical-structure iteration replaces matter that is no hydrostatic disk by disk:");
        say("         in ", d.ncolumns, " radial columns (ir = ", d.ir_lo, "..", d.ir_hi, ") of dust species ", d.ispec,
            ", more than 1 % of the column's mass");
        say("         lay where the new density is below 1e-10 of the one before (", percent(d.mass_share),
            " % of the species' mass,");
        say("         up to ", percent(d.worst_share), " % in column ir = ", d.ir_worst, "; ", d.nfloor,
            " cells now at the density floor 1e-90)");
        say("         An envelope or the matter of a cavity is no disk: put it into a dust species of its own");
        say("         and iterate only the disk's species (vstruct.inp), or set nvstr = 0");
    }
}

// One Monte Carlo run with its reports.
void monte_carlo_pass(RunParameters& p, DriverArrays& a) {
    do_monte_carlo(p.nphot, a.spectrum, a.tdust, a.scatsrc, a.miquant, p.imethod, p.ifast, p.enthres, p.iseed,
                   p.cntdump, p.irestart, p.ntemp, p.temp0, p.temp1);
    // A restart resumes the interrupted run, which is the first Monte Carlo run of this invocation; its
    // backup is marked finished once the iteration's results are written. Every later run of the loop (the repeat after a diffusion problem, the runs
    // of the vertical-structure iteration) is a fresh run: resuming it would read that mark and stop with
    // "RUN IS ALREADY FINISHED", so that a resumed run could never complete its iteration.
    p.irestart = 0;
    if (radbound.L_ext > 0) say("L_ext/L_* = ", radbound.L_ext / (1e-99 + radbound.L_star));
    if (photcount.nskip != 0) {
        say("Number of photon packages skipped due to algorithmic problems = ", photcount.nskip);
        say("  amounting to ", 100.0 * double(photcount.nskip) / double(p.nphot), "% of photon packages lost.");
        say("  (", mcskip.ncross, " at a failed cell-interface crossing, ", mcskip.ncheck,
            " at a failed consistency check; ", mcskip.nshown, " of them reported one by one above)");
    }
    report_unvisited_cells(p, a.tdust);
}

// The results of a Monte Carlo run that is complete, before a diffusion fix-up that may stop the run:
// dusttemp_mc.dat, the spectra (imethod = 2), scatsource.dat and photstat.info.
void write_monte_carlo_results(const RunParameters& p, DriverArrays& a) {
    write_results(1, a.spectrum, a.tdust, a.scatsrc, a.miquant, p.imethod == 2 ? 1 : 0, 1);
    write_photstat();
}

// A safety backup after the last package of the Monte Carlo run that is complete, before a stop in the
// diffusion fix-up: a resume with irestart = 3 goes straight to the fix-up instead of repeating the Monte
// Carlo run. In a parallel run the tallies are combined by now, while every rank's backup must hold its
// own: there every rank has written its backup after its last package, before the combination
// (set_backup_after_packages).
void write_backup_after_last_package(const RunParameters& p, DriverArrays& a) {
    if (rank_count() > 1) return;
    int toggle = 1;
    int iseed = p.iseed;
    make_safety_backup(toggle, p.nphot, irsi.nr, (irsi.ntheta + 1) / 2, p.nphot + 1, p.imethod, iseed, a.scatsrc,
                       a.miquant, a.tdust, 1, 0, latest_run_settings());
}

// Before a stop for a diffusion region larger than the build's capacity DIFF_NMAX: the Monte Carlo results
// and the backup after the last package, so that a build with a larger DIFF_NMAX resumes the run with
// irestart = 3 and goes straight to the fix-up.
void save_monte_carlo_run_before_capacity_stop(const RunParameters& p, DriverArrays& a) {
    write_monte_carlo_results(p, a);
    write_backup_after_last_package(p, a);
    say("The diffusion region is too large for this build: the Monte Carlo results and a backup after the");
    say("  last package are written; a build with a larger DIFF_NMAX resumes from it with irestart = 3");
}

// The Monte Carlo run of iteration k, with the diffusion fix-up when it is enabled. A diffusion problem
// repeats the Monte Carlo run once; a second problem in the same iteration is fatal. The fix-up of the
// repeated run is the last chance: its Monte Carlo results are written before it, and if it fails too, a
// backup after the last package before the stop, so that the stop loses no Monte Carlo work (a resume
// with irestart = 3, e.g. with another errtol, goes straight to the fix-up).
// iretry is 1 when the run resumes the repeated Monte Carlo run of the iteration; vserr is the error in
// vertical structure of the update before it, which a resumed run takes from the backup.
void transfer_with_diffusion(RunParameters& p, DriverArrays& a, int k, int iretry, double& vserr) {
    const int nth2diff = irsi.ntheta / 2;
    int status = 0;
    // The result files are about to be replaced: until they are complete, no record says they belong together.
    remove_file_if_exists(kResultsInfoFile);
    for (;;) {
        progress_set_transfer_run(k + 1, p.nvstr + 1, iretry != 0);
        set_backup_after_packages(p.nphotdiff > 0);  // the fix-up may stop the run (parallel runs)
        // Where the loop stands, for the safety backups of this Monte Carlo run.
        set_transfer_loop_state(TransferLoopState{p.nphotdiff, p.nvstr, p.imrw, p.errtol, k, iretry, vserr});
        const bool resuming = p.irestart > 0;
        monte_carlo_pass(p, a);
        if (resuming) vserr = resumed_transfer_loop_state().vserr;
        if (p.nphotdiff <= 0) {
            remove_file_if_exists("diffusion.info");
            remove_file_if_exists("dusttemp_mc.dat");
            return;
        }
        if (diffusion_cells_needed(irsi.nr, nth2diff) > DIFF_NMAX)
            save_monte_carlo_run_before_capacity_stop(p, a);  // the fix-up below then stops
        else if (iretry != 0)
            write_monte_carlo_results(p, a);
        else
            write_results(1, a.spectrum, a.tdust, a.scatsrc, a.miquant, 0, 0);
        diffusion(irsi.nr, nth2diff, ifrequencies.freq_nr, &rsi.r(1), &rsi.theta(1), &frequencies.nu(1),
                  mcarrays.alpha_a, mcarrays.alpha_s, a.tdust, p.errtol, status);
        if (status == 0) break;
        if (iretry == 0) {
            say("Problem: The diffusion algorithm caught a problem.");
            say("   Trying to fix it by redoing the Monte Carlo run once more.");
            status = 0;
            iretry = 1;
            continue;
        }
        write_backup_after_last_package(p, a);
        say(kHashes47);
        say("ERROR in KIVOR: The diffusion algorithm has had");
        say("   problems that were not fixed...");
        say("   (the Monte Carlo results and a safety backup after the last package are written)");
        say(kHashes47);
        stop_plain("the diffusion fix-up failed twice in one iteration: raise nphot (or lower nphotdiff) in "
                   "kivor.inp so that fewer cells depend on it (the Monte Carlo results are written, and a "
                   "backup from which irestart = 3 resumes with the fix-up).");
    }
    write_diffusion_map(nth2diff);
}

void final_report(const RunParameters& p, double vserr) {
    if (p.nvstr <= 0) {
        say("DONE...");
        return;
    }
    say("");
    say(kEquals64);
    say("Could not get error in vertical structure below ", p.errtol);
    say("Final error in vertical structure = ", vserr);
    if (p.nvstr > 3) say("Tip: This could be due to photon noise of the Monte Carlo method");
    say(kEquals64);
}

}  // namespace

RunParameters default_run_parameters() {
    RunParameters p{};
    p.nphot = 100000;
    p.iseed = -17933201;
    p.imethod = 2;
    p.ifast = 0;
    p.enthres = 0.01;
    p.cntdump = 10000000;
    p.irestart = 0;
    p.itempdecoup = 1;
    p.iquantum = 0;
    p.istarsurf = 1;
    p.nphotdiff = 0;
    p.errtol = 1e-10;
    p.nvstr = 0;
    p.vserrtol = 0.0;
    p.ivstrt = 1;
    p.ntemp = 3000;
    p.temp0 = 0.009999999776482582;  // 0.01 rounded to single precision
    p.temp1 = 100000.0;
    p.imrw = 0;
    p.iscat = 0;
    p.idiffgeom = 0;
    p.taudiffbnd = 0.0;
    return p;
}

RunParameters read_run_parameters() {
    RunParameters p = default_run_parameters();
    const bool have_kivor_inp = optional_input_present(kParamFile);
    if (file_exists("montecarlo.inp") && !have_kivor_inp) {
        say("ERROR: The montecarlo.inp is not anymore");
        say("       supported. Please use kivor.inp");
        stop_plain("the working directory holds the old montecarlo.inp but no kivor.inp: write the parameters "
                   "into kivor.inp (see README.md).");
    }
    if (!have_kivor_inp) {
        say("Could not find kivor.inp");
        say("Taking default parameters");
    } else if (param_file_is_positional()) {
        read_positional_layout(p);
    } else {
        read_keyword_layout(p);
    }
    if (p.iseed > 0) p.iseed = -p.iseed;
    return p;
}

void run_kivor() {
    print_banner();
    // One run per directory; the ranks of a parallel job share it, rank 0 holds the lock for them.
    std::optional<RunLock> lock;
    if (rank_index() == 0) lock.emplace();
    synchronize_ranks();
    RunParameters p = read_run_parameters();
    check_backup_cadence(p);
    const int iseed_given = p.iseed;  // kivor.inp's: the runs draw on from p.iseed
    p.iseed = rank_seed(p.iseed);  // every rank of a parallel run draws its own sequence; rank 0 the keyword's
    set_run_switches(p);
    check_and_report_modes(p);
    check_run_parameters(p);
    // A resumed run continues the transfer loop in the iteration (and retry) of its backup.
    int resume_k = 0, resume_retry = 0;
    if (p.irestart > 0) peek_safety_backup_position(resume_k, resume_retry);
    if (resume_k > p.nvstr) {
        say("ERROR: the safety backup is of vertical-structure iteration ", resume_k, ", but kivor.inp has nvstr = ",
            p.nvstr);
        say("Cannot restart simulation");
        stop_code(13, "the backup was written in vertical-structure iteration " + std::to_string(resume_k) +
                          ": resume with the nvstr of the interrupted run (at least " + std::to_string(resume_k) +
                          "), or start a fresh run (irestart = 0).");
    }
    read_model_and_prepare(p, resume_k);

    DriverArrays& a = driver_arrays;
    double vserr = 0.0;  // error in vertical structure, measured in the density at the equator
    int coarse = 0;      // set when the grid near the midplane is too coarse
    if (p.nvstr >= 0) {
        for (int k = resume_k; k <= p.nvstr; ++k) {
            if (k > 0) {
                say("");
                say(kDashes64);
                say("=====> Vertical structure iteration ", k);
                say(kDashes64);
            }
            transfer_with_diffusion(p, a, k, k == resume_k ? resume_retry : 0, vserr);
            check_ranks_agree("the dust temperatures", &a.tdust, sizeof a.tdust);
            write_results(0, a.spectrum, a.tdust, a.scatsrc, a.miquant, p.imethod == 2 ? 1 : 0, 1);
            write_photstat();
            report_temperatures_below_grid(p, a.tdust);
            // The model input these results were computed from (dustdens.inp as this iteration used it),
            // recorded with the result files, last.
            const std::vector<InputFilePrint> inputs = input_fingerprint();
            write_results_info(inputs, p.nphot, iseed_given, p.iscat);
            mark_safety_backup_finished();
            if (k < p.nvstr) {
                vertstruct_integrate(a.tdust, p.ivstrt, vserr, coarse);
                check_ranks_agree("the dust density", &dustdenstemp.dustdens, sizeof dustdenstemp.dustdens);
                if (coarse != 0) {
                    say("WARNING: Grid near midplane too coarse");
                    say("  for proper calculation of vert struct.");
                }
                report_drained_matter();
                write_dustdens();
                say("Error in vertical structure = ", vserr);
                if (p.errtol > vserr) {
                    write_results_info(inputs, p.nphot, iseed_given, p.iscat);  // the converged density is one of the results now
                    say("");
                    say("");
                    say("Convergence in vertical structure ");
                    say("   (as measured in rho at the equator)");
                    say("   (Error=", vserr, ", errtol=", p.errtol, ")");
                    say("DONE...");
                    return;
                }
            }
        }
    }
    final_report(p, vserr);
}

}  // namespace kivor
