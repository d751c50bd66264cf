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

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "diffusion/diffusion.h"
#include "core/ffio.h"
#include "core/fingerprint.h"
#include "model/input.h"
#include "model/output.h"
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
    FilePtr f(std::fopen(kParamFile, "rb"));
    if (!f) {
        say("Could not open file ", kParamFile);
        stop_code(13);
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
    char first = ' ';
    int ncol = 0;
    bool any = false;
    int c;
    while ((c = std::getc(f.get())) != EOF && c != '\n') {
        any = true;
        ++ncol;
        if (ncol <= 80 && first == ' ' && c != ' ') first = char(c);
    }
    if (std::ferror(f.get())) {
        say("ERROR while reading file ", kParamFile, ": the file cannot be read");
        stop_code(13);
    }
    if (!any && c == EOF) {
        say("ERROR while reading file ", kParamFile, ": the file is empty (no first line to read)");
        stop_code(13);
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
    int err = 0;
    check_all_lines_ok(err);
    if (err != 0) stop_plain();
}

// The positional layout: one value per line (the rest of each line is ignored). The end of the file
// within the first four items is a read error; a later end leaves the remaining parameters at their
// defaults.
void read_positional_layout(RunParameters& p) {
    p.cntdump = 10000;
    p.istarsurf = 0;
    FFReader r(kParamFile);
    int version = 0;
    double ignored = 0.0;
    r.read(version);
    r.read(p.nphot);
    r.read(ignored);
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
        stop_plain();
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
}

void report_dust_mass() {
    if (idust.dust_nr_species >= 2)
        for (int i = 1; i <= idust.dust_nr_species; ++i)
            say("Dust mass in species ", i, " = ", vstr.dustmass(i) / kSolarMass, " Msun");
    say("Dust mass total = ", vstr.dustmass_total / kSolarMass, " Msun");
}

// The model, the dust mass report, the vertical-structure preparation and the grid wall files.
void read_model_and_prepare(const RunParameters& p) {
    // The files the model is read from make up its fingerprint, which the safety backups record.
    begin_input_fingerprint();
    read_all();
    end_input_fingerprint();
    calc_sigmadust();
    report_dust_mass();
    if (p.nvstr > 0) {
        if (p.nphotdiff == 0) {
            say("ERROR: If you wish to iterate on the ");
            say("   vertical density structure, then you");
            say("   must also enable diffusion by setting");
            say("   the nphotdiff to, e.g., 30.");
            stop_plain();
        }
        read_vstructinp();
        say("...Copying dustdens.inp to dustdens_orig.inp");
        copy_file("dustdens.inp", "dustdens_orig.inp");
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
    }
}

// The Monte Carlo run of iteration k, with the diffusion fix-up when it is enabled. A diffusion problem
// repeats the Monte Carlo run once; a second problem in the same iteration is fatal.
void transfer_with_diffusion(RunParameters& p, DriverArrays& a, int k) {
    const int nth2diff = irsi.ntheta / 2;
    int iretry = 0;
    int status = 0;
    for (;;) {
        progress_set_transfer_run(k + 1, p.nvstr + 1, iretry != 0);
        monte_carlo_pass(p, a);
        if (p.nphotdiff <= 0) {
            remove_file_if_exists("diffusion.info");
            remove_file_if_exists("dusttemp_mc.dat");
            return;
        }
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
        say(kHashes47);
        say("ERROR in KIVOR: The diffusion algorithm has had");
        say("   problems that were not fixed...");
        say(kHashes47);
        stop_plain();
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
    return p;
}

RunParameters read_run_parameters() {
    RunParameters p = default_run_parameters();
    const bool have_kivor_inp = file_exists(kParamFile);
    if (file_exists("montecarlo.inp") && !have_kivor_inp) {
        say("ERROR: The montecarlo.inp is not anymore");
        say("       supported. Please use kivor.inp");
        stop_plain();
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
    p.iseed = rank_seed(p.iseed);  // every rank of a parallel run draws its own sequence; rank 0 the keyword's
    set_run_switches(p);
    check_and_report_modes(p);
    read_model_and_prepare(p);

    DriverArrays& a = driver_arrays;
    double vserr = 0.0;  // error in vertical structure, measured in the density at the equator
    int coarse = 0;      // set when the grid near the midplane is too coarse
    if (p.nvstr >= 0) {
        for (int k = 0; k <= p.nvstr; ++k) {
            if (k > 0) {
                say("");
                say(kDashes64);
                say("=====> Vertical structure iteration ", k);
                say(kDashes64);
            }
            transfer_with_diffusion(p, a, k);
            check_ranks_agree("the dust temperatures", &a.tdust, sizeof a.tdust);
            write_results(0, a.spectrum, a.tdust, a.scatsrc, a.miquant, p.imethod == 2 ? 1 : 0, 1);
            write_photstat();
            mark_safety_backup_finished();
            if (k < p.nvstr) {
                vertstruct_integrate(a.tdust, p.ivstrt, vserr, coarse);
                check_ranks_agree("the dust density", &dustdenstemp.dustdens, sizeof dustdenstemp.dustdens);
                if (coarse != 0) {
                    say("WARNING: Grid near midplane too coarse");
                    say("  for proper calculation of vert struct.");
                }
                write_dustdens();
                say("Error in vertical structure = ", vserr);
                if (p.errtol > vserr) {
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
