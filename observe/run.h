// A run of kivor-observe: the model of a directory loaded as the observation model, observed with an
// instrument at every inclination, the records calibrated and written (output.h).
#pragma once

#include <string>
#include <vector>

#include "observe/observe.h"

namespace kivor::observe {

// Where the scattered light comes from (--scattered).
enum class ScatteredMode {
    kivor,   // the isotropic scattering source of kivor's temperature run (scatsource.dat)
    single,  // the exact single scattering of the star's light alone, with the model's phase function
    mc,      // single, plus the diffuse field of packages at the observed frequencies scattered isotropically
};

// What to observe and how, as the command line gives it (cli.h).
struct Options {
    bool help = false;
    bool image = false;
    std::string dir = ".";
    std::vector<double> incl_deg;
    std::vector<double> lambda_um;  // empty: every frequency of the model (SEDs only)
    double distance_pc = 1.0;
    int npix = 256;
    double size_au = 0.0;  // 0: the model's outer diameter
    double pa_deg = 0.0;
    int threads = 0;   // 0: the cores of the process's affinity mask
    double tol = 0.0;  // 0: the default (0.01 for SEDs, 0.03 for images)
    long max_rays = 4000000;
    bool subtract_background = false;
    SourceForm source = SourceForm::linear;
    bool scattering = true;                // false: --no-scattering, the scattering source term left out
    ScatteredMode scattered = ScatteredMode::mc;
    double scattered_tol = 0.01;     // --scattered mc: the noise target of the diffuse field
    unsigned long long seed = 1;     // --scattered mc: the seed of its packages
    std::vector<double> aperture_arcsec;  // SEDs: radii of circular apertures about the star [arcsec]
    std::string command_line;             // the options as given, for the result files' headers
    std::string out;  // base name of the result files; "" for the default
};

// Run kivor-observe with the given options in the model directory opt.dir: SEDs, or images with
// opt.image. Returns 0 when done; throws std::runtime_error with the message of a failure (a model that
// cannot be read, a wavelength outside its frequency grid, a result file that cannot be written).
int run_observe(const Options& opt);

}  // namespace kivor::observe
