// Monte Carlo transport: one complete Monte Carlo run and everything it is made of.
//
//   run              do_monte_carlo
//   preparation      prep_monte_carlo, setup_sources
//   emission tables  make_temperature_grid, absevfunc, make_emiss_dbase,
//                    pick_randomfreq_db, randomfreq
//   absorption       compute_dusttemp_energy_bd, compute_dusttemp_coupled_bd, hunt_temp,
//                    do_absorption_event
//   package life     walk_full_path
//   cell walker      walk_cells_twodee
//   geometry         find_next_crossing, period, find_position_in_cell
//   safety backup    make_safety_backup, read_safety_backup, mark_safety_backup_finished
//
// The working arrays (cell walls, volumes, coefficients, opacities, absorbed energies) live in block
// mcarrays, the escape counts in mcescape, the emission tables in mcdatabase; the driver-owned arrays
// tdust, spectrum, scatsrc and miquant are passed by reference. The Planck function bplanck3 is core's
// (core/physics.h).
#pragma once

#include <string>

#include "core/physics.h"
#include "core/state.h"

namespace kivor {

// ---------------------------------------------------------------- geometry

// Local state of a photon package: distance r from the centre, polar angle theta of the position
// (0 <= theta <= pi/2), mu the cosine between the direction and the outward radial unit vector, phi the
// azimuth of the direction about the radial vector (0 < phi < pi: moving toward the axis side,
// pi < phi < 2 pi: toward the equator). A flight returns r = 1e30 for an escape, r = -1e30 for a failure.
struct PhotonState {
    double r;
    double theta;
    double mu;
    double phi;
};

// Quantities of the straight ray through the package position that find_next_crossing hands out:
// s_now = r mu (position along the ray from the point of closest approach), s_cross (position of the
// crossing), b (impact parameter), d_z (axial component of the direction), z0 (height of the point of
// closest approach), kind (1 sphere, 2 cone or equatorial plane) and step (-1 or +1, the change of the
// radial or theta cell index).
struct RayQuantities {
    double s_now;
    double s_cross;
    double b;
    double d_z;
    double z0;
    int kind;
    int step;
    double cos_theta = 0.0;  // after a theta-wall crossing (kind 2): cos and sin of the wall the package is on
    double sin_theta = 0.0;
    // The local state handed out at s_cross, and whether it is valid. A call whose package is exactly that
    // state (or its mirror image at the equator, phi replaced by 2 pi - phi) continues along this same ray:
    // b, d_z and z0 are kept and s_now is s_cross, instead of being computed again from the rounded local
    // state, which would cost the sines and cosines of its angles. A fresh RayQuantities starts no line.
    PhotonState at_cross{};
    bool on_line = false;
};

// Fold an angle into [0, 2 pi) by adding or subtracting 2 pi; NaN is returned unchanged.
void period(double& angle);

// For a package at (r, theta) with direction (mu, phi) inside the cell r_lo..r_hi, theta_lo..theta_hi,
// find the first wall the ray meets. `out` receives the local state at the crossing (out.r = -1e30 for a
// failed crossing); `ray` the ray quantities. The walker passes its own package state as `out`, so that a
// call moves the package to the wall.
void find_next_crossing(double r, double r_lo, double r_hi, double theta, double theta_lo, double theta_hi,
                        double mu, double phi, PhotonState& out, RayQuantities& ray);

// A random position in cell (it, ir), uniform in theta (drawn first) and in r (drawn second).
void find_position_in_cell(int it, int ir, double& r, double& theta, int& iseed);

// ---------------------------------------------------------------- cell walker

// Packages of the current Monte Carlo run dropped because of an algorithmic problem of their flight (all
// of them are counted in photcount.nskip as well): ncross at a failed cell-interface crossing, ncheck at a
// failed consistency check; nshown is the number of them reported one by one. Cleared by do_monte_carlo.
struct McSkip {
    int ncross;
    int ncheck;
    int nshown;
};
extern McSkip mcskip;

// Carry a package along a straight line, cell by cell, until it has travelled the optical depth taupath
// or leaves the grid through the outer sphere, adding to enerabs, scatsrc and (iqstate != 0) miquant of
// every cell crossed, and counting cell visits in block photcount. On return pkg.r tells the outcome:
// 0 < r < 1e29 interaction point; r = 1e30 escape (theta = escape angle folded into [0, pi/2]);
// r = -1e30 failed crossing. ishortcut = 1 enables the first-order move for certainly-close interactions.
void walk_cells_twodee(int inucur, PhotonState& pkg, int nr, int nth2, int imirt, double taupath,
                       CellFreqArray& scatsrc, CellFreqArray& miquant, double enphot, int ishortcut,
                       int iqstate);

// ---------------------------------------------------------------- preparation

// Working arrays of the transport from the model: opacities at 100 K, walls of the upper hemisphere,
// cell volumes, alpha_a and alpha_s, and cleared tallies (tdust, scatsrc, miquant, enerabs, enerlast,
// enerspare, escount, photcount). Returns nr, nth2 and imirt = 1.
void prep_monte_carlo(TdustArray& tdust, CellFreqArray& scatsrc, CellFreqArray& miquant, int& nr, int& nth2,
                      int& imirt);

// Source luminosities L_star, L_ext, L_qplus, L_emisloc, L_emisquant, the cumulative tables qplus_cum and
// emisquant_cum, and the package energy enphot for nphot packages.
void setup_sources(int nphot, double& enphot);

// The energy of one package of a run of nphot packages, from the source luminosities that setup_sources
// has set: half their sum over nphot (a resumed run takes it for the nphot of its backup).
double package_energy(int nphot);

// ---------------------------------------------------------------- emission tables

// db_temp(1..ntemp) = temp0 (temp1/temp0)^((i-1)/(ntemp-1)). ntemp above DB_NTEMP_MAX or below 2 stops
// with code 13.
void make_temperature_grid(int ntemp, double temp0, double temp1);

// ab_factor * 4 pi * sum_nu (ab_kappa B_nu(temp) - ab_sub) w - ab_offset; fills ab_spec.
double absevfunc(double temp);

// db_emiss, db_enertot and db_cumul for every population on the temperature grid.
void make_emiss_dbase();

// Frequency of a re-emitted package: population by the shares weight (isize fastest, then ispec;
// DUST_SIZE_MAX x DUST_SPECIES_MAX values as in one cell of tdust), then frequency from the emission
// difference spectrum at the population's temperature temp. inu is the search guess and the result.
void pick_randomfreq_db(const double* temp, const double* weight, int& inu, int& iseed);

// Frequency index drawn from the spectrum spec(1..freq_nr) (spec[0] is spec(1)) with the weights w.
void randomfreq(const double* spec, int& inu, int& iseed);

// ---------------------------------------------------------------- absorption events

// Temperature [K] at which species ispec, size isize emits e [erg/s/g].
double compute_dusttemp_energy_bd(double e, int ispec, int isize);

// Common temperature of a cell: ecell = enerabs of the cell (isize fastest, then ispec), rhocell(ispec)
// its densities (rhocell[0] is species 1), vol its volume.
double compute_dusttemp_coupled_bd(const double* ecell, const double* rhocell, double vol);

// hunt on the coupled emission table S(k) = sum rhocell(ispec) db_enertot(k, isize, ispec), evaluated
// lazily at the points the search visits.
void hunt_temp(const double* rhocell, double e, int& itemp);

// Absorption of a package in cell (it, ir): shares of the energy, the optional hand-over to quantum-heated
// grains (iqdone = 1), the temperature update and the new frequency in inucur (-1 on entry: a package
// born from qplus).
void do_absorption_event(TdustArray& tdust, double enthres, double enphot, int ir, int it, int& inucur,
                         int imethod, int ifast, int& iseed, int& iqstate, int& iqdone);

// ---------------------------------------------------------------- package life

// A photon package that an interrupt stopped in the middle of its life, between two flights: everything
// its further life depends on besides the generator state and the tallies (a safety backup records it,
// and a resumed run continues the package from it, so that it ends as the uninterrupted run's did).
// active = 1 while such a package waits to be continued; pkg its position and direction, inucur its
// frequency index, iqstate its quantum state, (ir, it) the cell of its last interaction, reemitted 1 when
// that interaction was an absorption with re-emission (the modified random walk may then take a step).
struct PackageInFlight {
    int active;
    PhotonState pkg;
    int inucur;
    int iqstate;
    int ir;
    int it;
    int reemitted;
};
extern PackageInFlight package_in_flight;

// Follow one package from its source to its escape. escape_angle >= 0 exactly when it escaped (then
// inucur is its frequency), -1e30 otherwise. Every few hundred flights the package looks whether an
// interrupt asks the run to stop (pending_interrupt, parallel.h): it then returns at once, without
// escaping, and leaves its state in package_in_flight (active = 1). When package_in_flight is active on
// entry, that package is continued instead of launching a new one.
void walk_full_path(int nr, int nth2, int imirt, double rlaunch, TdustArray& tdust, CellFreqArray& scatsrc,
                    CellFreqArray& miquant, double enphot, int& inucur, double& escape_angle, int imethod,
                    int ifast, double enthres, int& iseed);

// ---------------------------------------------------------------- safety backup

// The settings of a Monte Carlo run that its results depend on besides the model files: a backup records
// them, and a run resumed from it must have the same (the seed aside, see read_safety_backup).
struct RunSettings {
    int seed_start;  // the seed variable at the start of the run
    int ifast;
    int itempdecoup;
    int iquantum;
    int istarsurf;
    int ntemp;
    double enthres;
    double temp0;
    double temp1;
    int iscat = 0;  // the scattering phase function (block dustphase)
};

// Where the driver's transfer loop stands and the keywords of that loop, which a backup records besides
// the run's settings: the diffusion fix-up after the Monte Carlo run (nphotdiff, errtol), the
// vertical-structure iteration (nvstr, errtol) and the modified random walk (imrw). A resumed run
// continues the loop at the recorded iteration; it must have the same nphotdiff and imrw, and may differ
// in nvstr and errtol only where its results stay those of an uninterrupted run with the present values
// (see read_safety_backup).
struct TransferLoopState {
    int nphotdiff = 0;
    int nvstr = 0;
    int imrw = 0;
    double errtol = 0.0;
    int iteration = 0;   // the vertical-structure iteration k of the Monte Carlo run (0: the first run)
    int retry = 0;       // 1: the repeat of that iteration's Monte Carlo run after a diffusion problem
    double vserr = 0.0;  // the error in vertical structure left by the update before iteration k (0 for k = 0)
};

// The present run's loop state, set by the driver before each Monte Carlo run; backups record it.
void set_transfer_loop_state(const TransferLoopState& s);
const TransferLoopState& transfer_loop_state();

// The loop state recorded by the backup that read_safety_backup read last (format 3; for older formats
// the present state with iteration, retry and vserr 0).
const TransferLoopState& resumed_transfer_loop_state();

// The iteration and retry flag of the backup that kivor_save.info names (its third line), read before
// the model so that the driver can prepare that iteration; 0 and 0 when there is no such backup or the
// marker is of an older version (the full read then refuses what does not fit).
void peek_safety_backup_position(int& iteration, int& retry);

// The settings of the latest Monte Carlo run (those of the interrupted run when it was resumed), for a
// backup written after the run has ended.
const RunSettings& latest_run_settings();

// Write kivor_save_e.dat (toggle != 0) or kivor_save_o.dat, then the marker kivor_save.info; flip toggle.
// In a parallel run of several ranks the names carry the rank (kivor_save_r3_e.dat, see backup.cpp).
// iphot is the package the resumed run launches first, iprogress and ibackup the progress and backup
// counters it starts with. enerabs, enerlast, enerspare, escount, the visit counts and the skipped-package
// count are taken from their blocks, the model input files from the recorded fingerprint
// (core/fingerprint.h). While package_in_flight is active, the backup (format 3) holds that package as
// well, and the last visitor of every cell (photcount.ilast); iphot is then the package's own number.
void make_safety_backup(int& toggle, int nphot, int nr, int nth2, int iphot, int imethod, int& iseed,
                        const CellFreqArray& scatsrc, const CellFreqArray& miquant, const TdustArray& tdust,
                        int iprogress, int ibackup, const RunSettings& settings);

// Mark the run as finished: kivor_save.info becomes the single line "-" (a restart then refuses to run).
// The driver calls it once the results of a Monte Carlo run are written (see main/driver.cpp).
void mark_safety_backup_finished();

// The data file that the latest backup went to, given the toggle after it.
std::string latest_backup_name(int toggle);

// Read the backup named by kivor_save.info into these variables and arrays (and enerabs, enerlast,
// enerspare, escount, the visit counts and the skipped-package count), restore the generator, set seed
// and flip the toggle; returns the format of the file (1, 2 or 3). nr and nth2 hold the present model's sizes
// on entry, settings the present run's. A backup that does not fit them (or the frequency count, species,
// iquantum, the recorded model input files), or is damaged, is refused with stop code 13. settings.seed_start
// becomes the backup's (format 2; the seed is not compared). A file of format 1 restores no visit counts
// (they stay as the preparation cleared them) and gives a skipped-package count and ibackup of 0. A file
// of format 3 sets package_in_flight (active) and photcount.ilast; the others leave package_in_flight
// inactive.
int read_safety_backup(int& toggle, int& nphot, int& nr, int& nth2, int& iphot, int& imethod, int& seed,
                       CellFreqArray& scatsrc, CellFreqArray& miquant, TdustArray& tdust, int& iprogress, int& ibackup,
                       RunSettings& settings);

// ---------------------------------------------------------------- run

// In a parallel run of several ranks: whether every rank writes a safety backup after its last package,
// before the ranks' tallies are combined (the driver asks for it when a stop may follow the Monte Carlo
// run, in the diffusion fix-up: a backup written after the combination could not give each rank its own
// packages back). Off by default; a serial run ignores it.
void set_backup_after_packages(bool on);

// One complete Monte Carlo run of nphot packages (see the run's own documentation in mcrun.cpp).
void do_monte_carlo(int& nphot, SpectrumArray& spectrum, TdustArray& tdust, CellFreqArray& scatsrc,
                    CellFreqArray& miquant, int& imethod, int ifast, double enthres, int& iseed, int cntdump,
                    int irestart, int ntemp, double temp0, double temp1);

}  // namespace kivor
