// The model state of KIVOR: build-time capacities and every global data block.
//
// The whole calculation works on one set of global data blocks of fixed capacity. The input readers fill
// the grid, frequency, opacity, density and star blocks once; the Monte Carlo run rewrites its working
// arrays and tallies at every run; the diffusion solver corrects the temperatures in place; the
// vertical-structure iteration rewrites the density. Every block has static storage and starts zero-filled;
// nothing is allocated or freed while the solver runs. `reset_model_state()` zero-fills everything again
// (for tests that run several models in one process).
//
// Index conventions: per-cell arrays cover the upper half of the mirror-symmetric model only, theta row
// it = 1..nth2 counted from the pole and radial column ir = 1..nr counted outward; inu = 1..freq_nr;
// ispec and isize count from 1. The first index runs fastest in memory.
#pragma once

#include "core/farray.h"

#ifndef KIVOR_FRSIZE_X
#define KIVOR_FRSIZE_X 130
#endif
#ifndef KIVOR_FRSIZE_Y
#define KIVOR_FRSIZE_Y 100
#endif
#ifndef KIVOR_FRSIZE_FREQ
#define KIVOR_FRSIZE_FREQ 130
#endif
#ifndef KIVOR_DUST_SPECIES_MAX
#define KIVOR_DUST_SPECIES_MAX 2
#endif
#ifndef KIVOR_DUST_SIZE_MAX
#define KIVOR_DUST_SIZE_MAX 1
#endif
#ifndef KIVOR_DUST_TRANGE_MAX
#define KIVOR_DUST_TRANGE_MAX 1
#endif
#ifndef KIVOR_DB_NTEMP_MAX
#define KIVOR_DB_NTEMP_MAX 3000
#endif
#ifndef KIVOR_DIFF_NMAX
#define KIVOR_DIFF_NMAX 20000
#endif
#ifndef KIVOR_DUST_PHASE_ANGLES_MAX
#define KIVOR_DUST_PHASE_ANGLES_MAX 400
#endif

namespace kivor {

// ---- Build-time capacities (set with the CMake cache variables of the same name) ----
inline constexpr int FRSIZE_X = KIVOR_FRSIZE_X;                // radial grid points nr
inline constexpr int FRSIZE_Y = KIVOR_FRSIZE_Y;                // theta points ntheta after mirror doubling
inline constexpr int FRSIZE_Y2 = FRSIZE_Y / 2;                 // theta rows of the per-cell arrays
inline constexpr int FRSIZE_FREQ = KIVOR_FRSIZE_FREQ;          // frequency points freq_nr
inline constexpr int DUST_SPECIES_MAX = KIVOR_DUST_SPECIES_MAX;  // dust species
inline constexpr int DUST_SIZE_MAX = KIVOR_DUST_SIZE_MAX;      // grain sizes per species
inline constexpr int DUST_TRANGE_MAX = KIVOR_DUST_TRANGE_MAX;  // opacity temperature ranges per species
inline constexpr int DB_NTEMP_MAX = KIVOR_DB_NTEMP_MAX;        // points of the emission-database temperature grid
inline constexpr int DIFF_NMAX = KIVOR_DIFF_NMAX;              // cells of the diffusion system
inline constexpr int DUST_PHASE_ANGLES_MAX = KIVOR_DUST_PHASE_ANGLES_MAX;  // angles of a scattering-matrix table
// Largest diffusion system solved by the dense LU decomposition (400 x 400, 1.3 MB, about 2e7 operations per
// iteration); a larger one (DIFF_NMAX above 400) goes to the sparse direct solver, whose cost grows only
// slightly faster than the number of cells. The dense matrices of block comdiffusion have this size.
inline constexpr int DIFF_DENSE_NMAX = DIFF_NMAX < 400 ? DIFF_NMAX : 400;
inline constexpr int PARSE_LINES_MAX = 100;                    // stored kivor.inp lines (99 usable)
inline constexpr int PARSE_LINE_LEN = 160;                     // characters per stored kivor.inp line
inline constexpr int PARSE_NAME_LEN = 80;                      // keyword name / value length
inline constexpr int RANDBK_WORDS = 36;                        // words of the generator mailbox

static_assert(FRSIZE_Y % 2 == 0, "FRSIZE_Y must be even");

// ---- Array shapes shared by several units ----
using CellArray = FArray<double, FRSIZE_Y2, FRSIZE_X>;                  // (it, ir)
using CellIntArray = FArray<int, FRSIZE_Y2, FRSIZE_X>;                  // (it, ir)
using CellFreqArray = FArray<double, FRSIZE_FREQ, FRSIZE_Y2, FRSIZE_X>;  // (inu, it, ir)
using PopCellArray = FArray<double, DUST_SIZE_MAX, DUST_SPECIES_MAX, FRSIZE_Y2, FRSIZE_X>;  // (isize, ispec, it, ir)
using TdustArray = PopCellArray;
using SpectrumArray = FArray<double, FRSIZE_FREQ, FRSIZE_Y2>;           // (inu, inclination bin)
using PopFreqArray = FArray<double, FRSIZE_FREQ, DUST_SIZE_MAX, DUST_SPECIES_MAX>;  // (inu, isize, ispec)

// ---- Spatial grid (blocks irsi, rsi) ----
struct Irsi {
    int nr;      // radial grid points, 1..FRSIZE_X
    int ntheta;  // theta grid points over 0..pi after mirror doubling
};
struct Rsi {
    OArray<double, -1, FRSIZE_X + 2> r;      // cell centres, ghost points at -1, 0, nr+1, nr+2 [cm]
    OArray<double, -1, FRSIZE_Y + 2> theta;  // polar angle of the cell centres [rad]
    OArray<double, 0, FRSIZE_X + 2> ri;      // radial walls: ri(k) between r(k-1) and r(k)
    OArray<double, 0, FRSIZE_Y + 2> thetai;  // theta walls: thetai(k) between theta(k-1) and theta(k)
};

// ---- Frequency grid (blocks ifrequencies, frequencies) ----
struct Ifrequencies {
    int freq_nr;
};
struct Frequencies {
    FArray<double, FRSIZE_FREQ> nu;  // [Hz], in the order of frequency.inp
};

// ---- Dust species (blocks idust, dustopac, idustopac) ----
struct Idust {
    int dust_nr_species;
    FArray<int, DUST_SPECIES_MAX> dust_nr_size;
    int dust_freqwgt_ready;
    int dust_few_freq_warned;
    FArray<int, DUST_SPECIES_MAX> dust_nr_trange;
    FArray<int, DUST_SPECIES_MAX> dust_quantum;
    FArray<int, DUST_SPECIES_MAX> dust_file_index;  // the index i of the species' dustopac_i.inp
};
struct Dustopac {
    FArray<double, FRSIZE_FREQ, DUST_TRANGE_MAX, DUST_SIZE_MAX, DUST_SPECIES_MAX> dust_kappa_abs;   // [cm^2/g]
    FArray<double, FRSIZE_FREQ, DUST_TRANGE_MAX, DUST_SIZE_MAX, DUST_SPECIES_MAX> dust_kappa_scat;  // [cm^2/g]
    FArray<double, FRSIZE_FREQ> dust_freq_wgt;  // frequency integration weights [Hz]
    FArray<double, DUST_SPECIES_MAX> dust_temp_low;
    FArray<double, DUST_SPECIES_MAX> dust_temp_high;
    FArray<double, DUST_SPECIES_MAX> dust_temp_low_soft;
    FArray<double, DUST_SPECIES_MAX> dust_temp_high_soft;
    FArray<double, DUST_TRANGE_MAX, DUST_SPECIES_MAX> dust_trange_tmax;
    FArray<double, DUST_TRANGE_MAX, DUST_SPECIES_MAX> dust_trange_tmin;
    FArray<double, DUST_SPECIES_MAX> dust_quantum_param;
};
struct Idustopac {
    int dust_opac_loaded;
    int dust_opac_tempdep;
};

// ---- Scattering phase functions (block dustphase; dust/phase.cpp reads them, keyword iscat) ----
// Per species and frequency: the asymmetry parameter g = <cos theta> and, from a tabulated file, the
// scattering matrix Z11, Z12, Z22, Z33, Z34, Z44 on the species' angle grid, with the cumulative
// distribution of the scattering angle that the Monte Carlo samples (Z11 taken linear in cos theta
// between the grid angles, normalised to 1 at 180 degrees).
struct Dustphase {
    int iscat;                                      // 0 isotropic, 1 Henyey-Greenstein, 2 tabulated Z11
    FArray<int, DUST_SPECIES_MAX> phase_form;       // 0 no file read, 1 g only, 2 scattering matrix
    FArray<int, DUST_SPECIES_MAX> phase_nang;       // angles of the species' table (form 2)
    FArray<double, DUST_PHASE_ANGLES_MAX, DUST_SPECIES_MAX> phase_angle;  // [deg], 0 .. 180 rising
    FArray<double, DUST_PHASE_ANGLES_MAX, DUST_SPECIES_MAX> phase_mu;     // cos of phase_angle
    FArray<double, FRSIZE_FREQ, DUST_SPECIES_MAX> phase_g;                // asymmetry parameter
    FArray<double, 6, DUST_PHASE_ANGLES_MAX, FRSIZE_FREQ, DUST_SPECIES_MAX> phase_z;  // Z11 Z12 Z22 Z33 Z34 Z44
    FArray<double, DUST_PHASE_ANGLES_MAX, FRSIZE_FREQ, DUST_SPECIES_MAX> phase_cum;  // 0 at 0 deg .. 1 at 180 deg
};

// ---- Dust density (block dustdenstemp) ----
struct Dustdenstemp {
    PopCellArray dustdens;  // (isize, ispec, it, ir) [g/cm^3], never below 1e-90
};

// ---- Star and external field (block radbound) ----
struct Radbound {
    double R_star;                         // stellar radius [cm]
    FArray<double, FRSIZE_FREQ> S_star;    // intensity at the stellar surface [erg/s/cm^2/Hz/sr]
    FArray<double, FRSIZE_FREQ> J_ext;     // external mean intensity [erg/s/cm^2/Hz/sr]
    double L_star;                         // [erg/s]
    double L_ext;                          // [erg/s]
    double M_star;                         // stellar mass [g]
};

// ---- Optional sources (blocks qpl, emsqt, qauntsnew, emslc) ----
struct Qpl {
    CellArray qplus;  // heat source per volume (it, ir) [erg/s/cm^3]
    double L_qplus;
    FArray<double, FRSIZE_Y2 * FRSIZE_X + 1> qplus_cum;  // k = it + nth2*(ir-1)
};
struct Emsqt {
    CellFreqArray emisquant;  // emission of quantum-heated grains (inu, it, ir)
    double L_emisquant;
    FArray<double, FRSIZE_FREQ * FRSIZE_Y2 * FRSIZE_X + 1> emisquant_cum;  // k = it + nth2*(ir-1) + nr*nth2*(inu-1)
};
struct Qauntsnew {
    FArray<double, DUST_SIZE_MAX, DUST_SPECIES_MAX, FRSIZE_FREQ, FRSIZE_Y2, FRSIZE_X> quantsrc;  // normalised
};
struct Emslc {
    double L_emisloc;  // local emission: always 0 in this build
};

// ---- Run switches (blocks tempmode, starsurf) ----
struct Tempmode {
    int itempdecoup;
    int iquantum;
};
struct Starsurf {
    int istarsurf;
};
// The modified random walk through optically thick cells (keyword imrw of kivor.inp; 0 off, 1 on).
struct Mrwalk {
    int imrw;
};

// ---- Photon package counts (block photcount) ----
struct Photcount {
    int iphot;            // number of the package being followed
    CellIntArray ilast;   // last package that visited the cell (it, ir)
    CellIntArray nvisit;  // number of distinct packages that visited the cell (it, ir)
    int nskip;            // packages skipped because of algorithmic problems
};

// ---- Monte Carlo working arrays (block mcarrays) ----
struct Mcarrays {
    CellArray cellvol;                           // (it, ir) [cm^3], one hemisphere
    FArray<double, FRSIZE_X + 1> mc_ri;          // radial walls 1..nr+1 [cm]
    FArray<double, FRSIZE_Y2 + 1> mc_thetai;     // theta walls 1..nth2+1 of the upper half [rad]
    CellFreqArray alpha_a;                       // (inu, it, ir) [1/cm]
    CellFreqArray alpha_s;                       // (inu, it, ir) [1/cm]
    PopFreqArray kappa_a;                        // (inu, isize, ispec) [cm^2/g]
    PopFreqArray kappa_s;                        // (inu, isize, ispec) [cm^2/g]
    PopCellArray enerabs;                        // (isize, ispec, it, ir) absorbed energy
    PopCellArray enerlast;                       // enerabs at the last temperature update
    CellFreqArray enerspare;                     // (inu, it, ir), carried in the backup only
    // The coefficients of a cell at one frequency side by side, frequency slowest, for the cell walker:
    // alpha_cell(1, it, ir, inu) = alpha_a(inu, it, ir), (2, ...) = alpha_s, (3, ...) = alpha_a + alpha_s,
    // (4, ...) = alpha_s / (alpha_a + alpha_s) (the albedo; NaN where both are 0, never used there). At one
    // frequency the cells of a flight lie within one compact slab instead of 1 kB apart in two arrays, and
    // the sum and the albedo are not recomputed at every crossing (same expressions, same values). Built
    // by prep_monte_carlo_arrays (or by the walker when alpha_cell_ready is 0); see refresh_alpha_cell.
    alignas(64) FArray<double, 4, FRSIZE_Y2, FRSIZE_X, FRSIZE_FREQ> alpha_cell;  // an entry within one cache line
    int alpha_cell_ready;                        // 1 while alpha_cell is a copy of alpha_a / alpha_s
    int walls_rising;                            // 1: mc_ri(1..nr+1) and mc_thetai(1..nth2+1) strictly rise
};

// ---- Escape counts of the current Monte Carlo run ----
struct Mcescape {
    FArray<int, FRSIZE_FREQ, FRSIZE_Y2> escount;  // (inu, it) escaped packages
};

// ---- Emission database (blocks mcdatabase, imcdatabase, abshandle) ----
struct Mcdatabase {
    FArray<double, FRSIZE_FREQ, DB_NTEMP_MAX, DUST_SIZE_MAX, DUST_SPECIES_MAX> db_emiss;
    FArray<double, DB_NTEMP_MAX, DUST_SIZE_MAX, DUST_SPECIES_MAX> db_enertot;
    FArray<double, DB_NTEMP_MAX> db_temp;
    FArray<double, FRSIZE_FREQ + 1, DB_NTEMP_MAX, DUST_SIZE_MAX, DUST_SPECIES_MAX> db_cumul;
};
struct Imcdatabase {
    int ntemp;
};
struct Abshandle {
    FArray<double, FRSIZE_FREQ> ab_sub;
    FArray<double, FRSIZE_FREQ> ab_spec;
    FArray<double, FRSIZE_FREQ> ab_kappa;
    double ab_offset;
    double ab_factor;
};

// ---- Random generator mailbox (block randbk) ----
struct Randbk {
    FArray<int, RANDBK_WORDS> words;  // 1 command, 2 seed, 3 idum2, 4 iy, 5..36 iv(1..32)
};

// ---- Diffusion solver (blocks comdiffusion, icomdiffusion) ----
struct Comdiffusion {
    FArray<double, DIFF_DENSE_NMAX, DIFF_DENSE_NMAX> diff_matrix;  // dense system (up to DIFF_DENSE_NMAX cells)
    FArray<double, DIFF_DENSE_NMAX, DIFF_DENSE_NMAX> diff_lu;
    FArray<double, DIFF_NMAX> diff_rhs;
    FArray<double, DIFF_NMAX> diff_sol;
    FArray<double, DIFF_NMAX> diff_solold;
    FArray<double, DIFF_NMAX> diff_dcoef;
};
struct Icomdiffusion {
    int nphotdiff;
    int ndiff;
    FArray<int, DIFF_NMAX> diff_ir;
    FArray<int, DIFF_NMAX> diff_it;
    FArray<int, DIFF_NMAX> diff_nb_in;
    FArray<int, DIFF_NMAX> diff_nb_out;
    FArray<int, DIFF_NMAX> diff_nb_pole;
    FArray<int, DIFF_NMAX> diff_nb_eq;
    FArray<int, DIFF_NMAX> diff_active;
    FArray<int, FRSIZE_Y2, FRSIZE_X> diff_map;
};

// ---- Vertical structure (blocks vstr, ivstr) ----
struct Vstr {
    FArray<double, FRSIZE_X, DUST_SPECIES_MAX> sigmadust;  // (ir, ispec) [g/cm^2], both hemispheres
    FArray<double, DUST_SPECIES_MAX> dustmass;             // [g]
    double dustmass_total;                                 // [g]
};
struct Ivstr {
    FArray<int, DUST_SPECIES_MAX> vstruct_flag;
};

// ---- Parameter file lines (blocks parsei, parses) ----
struct Parsei {
    int nrlines;
    FArray<int, PARSE_LINES_MAX> lineok;
};
struct Parses {
    char lines[PARSE_LINES_MAX][PARSE_LINE_LEN];
};

// ---- Arrays owned by the main driver, passed by reference to the transfer ----
struct DriverArrays {
    TdustArray tdust;
    SpectrumArray spectrum;
    CellFreqArray scatsrc;
    CellFreqArray miquant;
};

extern Irsi irsi;
extern Rsi rsi;
extern Ifrequencies ifrequencies;
extern Frequencies frequencies;
extern Idust idust;
extern Dustopac dustopac;
extern Idustopac idustopac;
extern Dustphase dustphase;
extern Dustdenstemp dustdenstemp;
extern Radbound radbound;
extern Qpl qpl;
extern Emsqt emsqt;
extern Qauntsnew qauntsnew;
extern Emslc emslc;
extern Tempmode tempmode;
extern Starsurf starsurf;
extern Mrwalk mrwalk;
extern Photcount photcount;
extern Mcarrays mcarrays;
extern Mcescape mcescape;
extern Mcdatabase mcdatabase;
extern Imcdatabase imcdatabase;
extern Abshandle abshandle;
extern Randbk randbk;
extern Comdiffusion comdiffusion;
extern Icomdiffusion icomdiffusion;
extern Vstr vstr;
extern Ivstr ivstr;
extern Parsei parsei;
extern Parses parses;
extern DriverArrays driver_arrays;

// Zero-fills every block above and the private state of the random generator, and forgets the recorded
// model input files (core/fingerprint.h), as at program start.
void reset_model_state();

}  // namespace kivor
