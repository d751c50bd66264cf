// The main driver: banner, run parameters, mode report, model input, and the transfer and
// vertical-structure loop.
#pragma once

namespace kivor {

// The run parameters: one field per keyword of kivor.inp, in the order in which they are looked up.
struct RunParameters {
    int nphot;        // photon packages per Monte Carlo run
    int iseed;        // seed of the random generator (negative in use)
    int imethod;      // 2 smooth method, anything else discrete
    int ifast;        // acceleration of the temperature update: 0 off, 1 or 2
    double enthres;   // relative change of absorbed energy that triggers an update when ifast is on
    int cntdump;      // photon packages between two safety backups
    int irestart;     // 0 fresh run, > 0 resume from the safety backup in that mode
    int itempdecoup;  // 1: own temperature per species and size; else one temperature per cell
    int iquantum;     // treatment of quantum-heated grains
    int istarsurf;    // 1: packages start on the stellar surface; else at the centre
    int nphotdiff;    // cells visited by fewer packages get the diffusion fix-up; 0 disables it
    double errtol;    // tolerance of the diffusion solver and of the vertical-structure iteration
    int nvstr;        // vertical-structure iterations; 0 transfer only
    double vserrtol;  // accepted and stored, not used
    int ivstrt;       // dust species whose temperature drives the vertical structure
    int ntemp;        // points of the emission-database temperature grid
    double temp0;     // lowest temperature of that grid [K]
    double temp1;     // highest temperature of that grid [K]
    int imrw;         // 1: modified random walk in optically thick cells; 0 (default) the exact walk
    int iscat;        // scattering phase function: 0 isotropic (default), 1 Henyey-Greenstein, 2 tabulated Z11
    int idiffgeom;    // 1: the diffusion fix-up in the finite-volume form of spherical coordinates; 0 (default) the five-point form
    double taudiffbnd;  // > 0: the fix-up's column boundary values from the rows this Rosseland depth down; 0 (default) off
};

// The defaults used for every keyword that kivor.inp does not give (and without kivor.inp).
RunParameters default_run_parameters();

// The run parameters from the defaults and kivor.inp in the current directory (keyword or positional
// layout), with a positive iseed negated. Prints the messages of the parameter checks; stops on a
// montecarlo.inp without kivor.inp and on every parameter-file error.
RunParameters read_run_parameters();

// Run the whole program in the current working directory. Stops propagate as KivorStop.
void run_kivor();

// Entry point: runs run_kivor(), prints the stop line of a fatal stop and, on standard error, the
// sentence that explains it, and returns the process exit status (0 for a normal end, non-zero for every
// stop).
int kivor_main();

// A command line with arguments (argc > 1): "--help" or "-h" prints the usage on standard output,
// "--version" the version and the build's capacities, both with status 0; anything else prints
// "kivor: unknown argument '...'" and the usage on standard error and returns kUsageExitStatus. No file is
// read or written.
int kivor_command_line(int argc, char** argv);

inline constexpr int kUsageExitStatus = 2;

}  // namespace kivor
