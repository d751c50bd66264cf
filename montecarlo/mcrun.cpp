// One complete Monte Carlo run.
//
// do_monte_carlo prepares the working arrays (prep_monte_carlo), the temperature grid and emission
// database, and the sources with the package energy enphot; optionally resumes an interrupted run from its
// safety backup; follows the packages iphot = start..nphot one after another (walk_full_path), writing a
// safety backup every cntdump packages; bins the escaping packages by frequency and escape angle; and at
// the end turns the escape counts into spectra at 1 pc and recomputes every dust temperature from the
// energy absorbed in the cells.
//
// In a parallel run (parallel.h) each rank does all this for the blocks of packages it takes as it becomes
// free (each block with its own random sequence), with the package energy of a run of nphot_run packages,
// its nominal share, and backups of its own packages (iphot counts them); after the package loop the ranks'
// tallies are combined into those of one run of nphot packages (nphot becomes the total), and the spectra
// and temperatures follow from them on every rank alike. With one rank nphot_run = nphot, and the packages
// are followed as one sequence without blocks.
//
// Counters of the package loop (all start at 1 in a fresh run):
//   progress counter  packages since the last progress line; a line "Photon nr <iphot>" is printed and
//                     flushed when it exceeds 999, i.e. at packages 1000, 2000, ...
//   backup counter    packages since the last backup; a backup is written before package iphot when it
//                     has reached cntdump and iphot < nphot, i.e. before packages cntdump, 2 cntdump, ...
//                     but never before the last one. A resumed run starts it at the value its backup
//                     recorded (0 for a backup of the cadence), so that it writes its next backup where
//                     the uninterrupted run would have.
//   backup toggle     1: the next backup goes to kivor_save_e.dat, 0: to kivor_save_o.dat.
//
// A resumed run completes the run of its backup: its nphot, visit counts and skipped-package count are
// the backup's, and every package carries the energy of a package of that nphot (not of the keyword's,
// which may have been changed since); lines after the restart banner say which run it completes and
// what of kivor.inp it does not follow.
//
// Interrupts (core/interrupt.h). Between two packages, where a backup of the cadence would be written,
// the run looks whether a signal asked it to stop: it then writes a safety backup from which the resumed
// run launches the next package with the same counters, prints how to resume (on standard output and
// with the progress on standard error) and stops with stop_interrupted. A package also looks every few
// hundred flights (walk_full_path), so that a package of an optically very thick model, which may live
// for minutes, does not hold the stop up: the backup then holds the package in flight as well
// (PackageInFlight), and the resumed run continues that package first, with the counters as they stood,
// before it launches the next one. Backups draw no random number, so when they are written changes no
// result. A rank of a parallel run that has finished its packages and waits for the others takes an
// interrupt there, with a backup after its last package.
//
// The package number runs in 64 bits in the loop, so that nphot = 2147483647 ends after its last package;
// the backup counter too (it passes cntdump by one after the last package).
//
// The restart banner line with the package number is printed exactly as its fixed format writes it,
// "     !   AT PHOTON NR " + iphot right-aligned in 9 columns + "      !   ": that text begins with blanks
// of its own, so it is printed as the whole line, without the extra leading blank of the other lines (a
// number wider than 9 columns is shown as 9 asterisks, as a fixed-width field overflows).
//
// The frequency index of the current package (inucur) is carried from package to package; it serves only
// as the guess of the frequency searches and starts at 1. The escape bin is searched with the previous
// bin as the guess, starting with no guess.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "core/interrupt.h"
#include "core/physics.h"
#include "core/stop.h"
#include "montecarlo/escape_bin.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "montecarlo/parallel.h"
#include "montecarlo/progress.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

const char* const kAsterisks = "****************************************";

// Stop code of a parallel run that has lost one of its processes (parallel.h, kRanksLost).
constexpr int kRankLostStop = 91601;

// The package-number line of the restart banner, format ('     !   AT PHOTON NR ',I9,'      !   ').
std::string restart_photon_line(int iphot) {
    char field[32];
    std::snprintf(field, sizeof field, "%9d", iphot);
    std::string num(field);
    if (num.size() > 9) num = "*********";
    return "     !   AT PHOTON NR " + num + "      !   ";
}

}  // namespace

int find_escape_bin(double angle, int nth2, int guess) {
    int it = guess;
    hunt(mcarrays.mc_thetai.at(1), nth2, angle, it);
    if (it > nth2) it = nth2;
    if (it < 1) it = 1;
    return it;
}

namespace {

RunSettings latest_settings{};       // of the latest Monte Carlo run, see latest_run_settings()
bool backup_after_packages = false;  // see set_backup_after_packages

// The lines after the restart banner: which run this invocation completes, and what of kivor.inp it
// does not take from it. version is the backup's format, total the run's packages over all ranks.
void report_resumed_run(int version, int nphot_keyword, long long total, const RunSettings& saved,
                        const RunSettings& now, int irestart) {
    say("Completing the interrupted run of ", total, " photon packages");
    if (nphot_keyword != total)
        say("NOTE: kivor.inp has nphot = ", nphot_keyword, "; a resumed run completes the nphot of its backup");
    if (version >= 2 && irestart != 2 && saved.seed_start != now.seed_start)
        say("NOTE: the backup continues a run started from iseed = ", saved.seed_start,
            " (kivor.inp: iseed = ", now.seed_start, ")");
    if (version < 2) {
        say("NOTE: the safety backup has the older format 1: the model input it was written");
        say("      for cannot be compared with the present one");
        if (icomdiffusion.nphotdiff > 0) {
            say("NOTE: format 1 holds no cell visit counts: they restart from zero, so the");
            say("      diffusion fix-up (nphotdiff) may treat more cells than the uninterrupted");
            say("      run would have");
        }
    }
    flush_stdout();
}

// Stop the run on the interrupt `signo`, after a safety backup from which a resumed run launches
// package iphot first, with these counters. signo = kRanksLost (parallel.h): a rank of the parallel run
// was found lost, and the run stops with code kRankLostStop.
[[noreturn]] void stop_on_interrupt(int signo, int& toggle, int nphot_run, int nr, int nth2, int iphot, int imethod,
                                    int& iseed, const CellFreqArray& scatsrc, const CellFreqArray& miquant,
                                    const TdustArray& tdust, int iprogress, int ibackup, const RunSettings& settings) {
    make_safety_backup(toggle, nphot_run, nr, nth2, iphot, imethod, iseed, scatsrc, miquant, tdust, iprogress, ibackup,
                       settings);
    const std::string what = std::string(package_in_flight.active == 1 ? "during" : "before") + " photon package " +
                             std::to_string(iphot) + " written to " + latest_backup_name(toggle);
    if (signo == kRanksLost) {
        // A rank of the parallel run was found without sign of life (the rank that found it has said which):
        // every rank stops with a backup of its packages so far.
        say("       (the parallel run stops for a lost process: safety backup of this process ", what, ")");
        stop_code(kRankLostStop, "a process of the parallel run gave no sign of life (it was stopped, killed or its "
                                 "host failed): look for its fate in the batch system's log, then resume with "
                                 "irestart = 3, or set KIVOR_RANK_TIMEOUT if it was only slow.");
    }
    std::string text = std::string("Interrupted by ") + interrupt_signal_name(signo) + ": safety backup " + what;
    // In a parallel run rank 0 says what every rank has written, as far as the ranks have told it.
    const std::vector<std::string> others = interrupt_backup_reports(what);
    int missing = 0;
    for (const std::string& o : others) missing += o.empty() ? 1 : 0;
    if (missing == 0) text += "; to resume, set irestart = 3 in kivor.inp and run kivor again";
    say(text);
    for (std::size_t r = 1; r < others.size(); ++r) {
        if (!others[r].empty())
            say("   process ", int(r), ": safety backup ", others[r]);
        else
            say("ERROR: process ", int(r),
                " has reported no safety backup within 20 s (stopped, or no longer running?)");
    }
    if (missing > 0) {
        say("   A resume (irestart = 3) continues every process from its last complete safety backup, the one");
        say("   its kivor_save_r<N>.info names; it refuses to run while a process has none");
    }
    flush_stdout();
    progress_stop_message(text);
    stop_interrupted(signo);
}

}  // namespace

const RunSettings& latest_run_settings() { return latest_settings; }

void set_backup_after_packages(bool on) { backup_after_packages = on; }

void do_monte_carlo(int& nphot, SpectrumArray& spectrum, TdustArray& tdust, CellFreqArray& scatsrc,
                    CellFreqArray& miquant, int& imethod, int ifast, double enthres, int& iseed, int cntdump,
                    int irestart, int ntemp, double temp0, double temp1) {
    if (imethod == 0 || imethod == 1) {
        say("ERROR: imethod=0 and imethod=1 are obsolete");
        stop_plain(kObsoleteMethodSentence);
    }
    const double rlaunch = starsurf.istarsurf == 1 ? radbound.R_star : 0.0;
    photcount.nskip = 0;
    mcskip = McSkip{};
    const RunSettings settings_now{
        iseed, ifast, tempmode.itempdecoup, tempmode.iquantum, starsurf.istarsurf, ntemp, enthres, temp0, temp1,
        dustphase.iscat};
    RunSettings settings = settings_now;

    const int nfreq = ifrequencies.freq_nr;
    TextWriter statistics("statistics.dat");
    statistics.record(nfreq);
    statistics.line("");

    int nr = 0;
    int nth2 = 0;
    int imirt = 0;
    double enphot = 0.0;
    prep_monte_carlo(tdust, scatsrc, miquant, nr, nth2, imirt);
    make_temperature_grid(ntemp, temp0, temp1);
    make_emiss_dbase();
    // In a parallel run this rank follows its share of the packages, as a run of that many (parallel.h).
    int nphot_run = rank_packages(nphot);
    setup_sources(nphot_run, enphot);

    say();
    say("Starting Monte Carlo simulation");
    flush_stdout();

    package_in_flight = PackageInFlight{};
    clear_block_record();
    int iphot_start = 1;
    int iprogress = 1;
    long long ibackup = 1;
    int toggle = 1;
    long long total = nphot;
    long long done_before = 0;
    if (irestart > 0) {
        say(kAsterisks);
        say("    !   RESTARTING THE SIMULATION   !   ");
        flush_stdout();
        int saved_seed = 0;
        int ibackup_saved = 0;
        const int version = read_safety_backup(toggle, nphot_run, nr, nth2, iphot_start, imethod, saved_seed, scatsrc,
                                               miquant, tdust, iprogress, ibackup_saved, settings);
        detail::write_stdout_line(restart_photon_line(iphot_start));
        if (irestart == 1 || irestart == 2) {
            say("    ( ran2: randomizing using iseed )");
            say(irestart == 1 ? "    (       from save file          )" : "    (       from input file         )");
            int s = irestart == 1 ? saved_seed : iseed;
            if (s > 0) s = -s;
            (void)ran2(s);  // re-seeds the generator; the number drawn is discarded
            iseed = s;
        } else if (irestart == 3) {
            say("    ( ran2: restoring exact random  )");
            say("    (       set as during save      )");
            iseed = saved_seed;
        } else {
            say("ERROR: Restart option must be 1,2 or 3");
            stop_code(13, "irestart = " + std::to_string(irestart) +
                              " in kivor.inp is no restart mode: use 0 (fresh run), 1, 2 or 3.");
        }
        say(kAsterisks);
        flush_stdout();
        ibackup = ibackup_saved;
        // Every package of the run being completed carries the energy of a package of its own nphot.
        enphot = package_energy(nphot_run);
        total = sum_over_ranks(nphot_run);
        done_before = sum_over_ranks(iphot_start - 1LL);
        report_resumed_run(version, nphot, total, settings, settings_now, irestart);
    }
    latest_settings = settings;
    // With more than one rank the packages come in blocks (parallel.h); the packages of the block this rank
    // follows that are still to come (a resumed run continues the block its backup was written in).
    // The blocks are those of the run's packages over all ranks (a resumed run: its backup's).
    const bool sharing = rank_count() > 1;
    const int nphot_all = int(total);
    long long left_in_block = 0;
    const int blocks_seed = sharing ? start_block_sharing(nphot_all, settings.seed_start, irestart > 0,
                                                          iphot_start - 1LL, left_in_block)
                                    : settings.seed_start;
    progress_start(total, done_before);

    // ---- Package loop
    int inucur = 1;
    int itbin = 0;
    double escape_angle = -1e30;
    long long ip = iphot_start;
    for (;; ++ip) {
        if (sharing) {
            if (left_in_block <= 0) {
                const int b = next_block();
                if (b == kNoBlockLeft) break;
                if (b < 0)
                    stop_on_interrupt(b, toggle, nphot_run, nr, nth2, int(ip), imethod, iseed, scatsrc, miquant,
                                      tdust, iprogress, int(ibackup), settings);
                left_in_block = block_packages(nphot_all, b);
                iseed = block_seed(blocks_seed, b);  // the next draw starts the block's sequence
            }
        } else if (ip > nphot_run) {
            break;
        }
        const int iphot = int(ip);
        photcount.iphot = iphot;
        // A package continued from the backup of an interrupt inside its life has had its progress line,
        // its interrupt look and its backup of the cadence in the interrupted run.
        if (package_in_flight.active != 1) {
            if (iprogress > 999) {
                say("Photon nr ", iphot);
                flush_stdout();
                iprogress = 0;
            }
            // An interrupt is taken here, where a backup of the regular cadence would be written: the resumed
            // run starts with this package and these counters.
            if (const int sig = pending_interrupt())
                stop_on_interrupt(sig, toggle, nphot_run, nr, nth2, iphot, imethod, iseed, scatsrc, miquant, tdust,
                                  iprogress, int(ibackup), settings);
            if (ibackup >= cntdump && (sharing || iphot < nphot_run)) {
                make_safety_backup(toggle, nphot_run, nr, nth2, iphot, imethod, iseed, scatsrc, miquant, tdust,
                                   iprogress, 0, settings);
                ibackup = 1;
            } else {
                ibackup += 1;
            }
        }
        walk_full_path(nr, nth2, imirt, rlaunch, tdust, scatsrc, miquant, enphot, inucur, escape_angle, imethod,
                       ifast, enthres, iseed);
        // An interrupt inside the package's life: the backup holds the package as it stands, and the resumed
        // run continues it with these counters.
        if (package_in_flight.active == 1)
            stop_on_interrupt(pending_interrupt(), toggle, nphot_run, nr, nth2, iphot, imethod, iseed, scatsrc,
                              miquant, tdust, iprogress, int(ibackup), settings);
        if (escape_angle >= 0.0) {
            itbin = find_escape_bin(escape_angle, nth2, itbin);
            mcescape.escount(inucur, itbin) += 1;
        }
        iprogress += 1;
        progress_update(ip);
        end_package_work();
        --left_in_block;
    }

    statistics.close();
    // ip: the package after this rank's last one.
    if (backup_after_packages && rank_count() > 1)
        make_safety_backup(toggle, nphot_run, nr, nth2, int(ip), imethod, iseed, scatsrc, miquant, tdust, iprogress, 0,
                           settings);
    // The tallies of all ranks together, as one run of nphot packages with their package energy. A rank
    // that is done waits there for the others, and an interrupt meanwhile stops it with a backup after
    // its last package.
    // A rank found lost there stops the run like an interrupt, with a backup after this rank's last package,
    // so that a resume needs of the lost rank only its own last backup.
    const int combined = combine_rank_tallies(nphot_run, nphot, enphot, scatsrc, miquant, nr, nth2);
    if (combined != 0)
        stop_on_interrupt(combined, toggle, nphot_run, nr, nth2, int(ip), imethod, iseed, scatsrc, miquant, tdust,
                          iprogress, 0, settings);
    progress_finish();
    // The backup marker stays as it is here: the run counts as finished only once its results are on disk,
    // which the driver marks after writing them (a run killed before that resumes from its last backup).

    // ---- Spectra at all inclinations, flux density at 1 pc
    for (int it = 1; it <= nth2; ++it) {
        const double dcos =
            std::fabs(std::cos(mcarrays.mc_thetai(it + 1)) - std::cos(mcarrays.mc_thetai(it)));
        for (int inu = 1; inu <= nfreq; ++inu)
            spectrum(inu, it) = double(mcescape.escount(inu, it)) * enphot /
                                (kTwoPiParsecSquared * dustopac.dust_freq_wgt(inu) * dcos);
    }

    // ---- Final dust temperatures from the absorbed energies
    const int nspec = idust.dust_nr_species;
    for (int ir = 1; ir <= nr; ++ir) {
        for (int it = 1; it <= nth2; ++it) {
            const double vol = mcarrays.cellvol(it, ir);
            if (tempmode.itempdecoup == 1) {
                for (int ispec = 1; ispec <= nspec; ++ispec) {
                    const double rho = dustdenstemp.dustdens(1, ispec, it, ir);
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
                        tdust(isize, ispec, it, ir) =
                            compute_dusttemp_energy_bd(mcarrays.enerabs(isize, ispec, it, ir) / (rho * vol), ispec,
                                                       isize);
                }
            } else {
                double rhocell[DUST_SPECIES_MAX] = {};
                for (int ispec = 1; ispec <= nspec; ++ispec) rhocell[ispec - 1] = dustdenstemp.dustdens(1, ispec, it, ir);
                const double t = compute_dusttemp_coupled_bd(mcarrays.enerabs.at(1, 1, it, ir), rhocell, vol);
                for (int ispec = 1; ispec <= nspec; ++ispec)
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) tdust(isize, ispec, it, ir) = t;
            }
        }
    }
}

}  // namespace kivor
