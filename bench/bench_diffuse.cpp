// The diffuse field of kivor-observe (observe/diffuse.h) on a model that kivor has computed: time, packages
// and noise per frequency, the median of several runs.
//
//   build/bench/kivor_diffuse_bench DIR [LAMBDA_MICRON,...] [THREADS] [REPEATS] [TOL]
//
// e.g. the Pascucci tau = 100 disk at 1.6 micron on one core:
//   tools/kivor-tools make-pascucci /tmp/p100 --tau 100 && (cd /tmp/p100 && build/kivor)
//   taskset -c 0 build/bench/kivor_diffuse_bench /tmp/p100 1.6 1 5
// The machine may be shared: read the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "model/input.h"
#include "observe/diffuse.h"
#include "observe/observe.h"

using namespace kivor;
using namespace kivor::observe;

// Reads the model once, builds one observation model for the requested wavelengths, then times
// only the repeated diffuse_scattering calls. Each run overwrites r, so the package counts, noise
// and luminosities printed at the end belong to the last run, while the times cover them all.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [LAMBDA_MICRON,...] [THREADS] [REPEATS] [TOL]\n", argv[0]);
        return 2;
    }
    std::filesystem::current_path(argv[1]);
    std::vector<double> lambda{1.6};
    if (argc > 2) {
        lambda.clear();
        std::stringstream s(argv[2]);
        for (std::string item; std::getline(s, item, ',');) lambda.push_back(std::atof(item.c_str()));
    }
    DiffuseOptions opt;
    opt.threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
    if (argc > 5) opt.tol = std::atof(argv[5]);
    read_all();
    const ModelResults res = read_model_results();
    std::vector<double> nu;
    // Microns become centimetres before the division: 1.6 micron is 1.6e-4 cm, about 1.87e14 Hz.
    // The order of lambda is kept, because the report below labels frequency k with lambda[k].
    for (double l : lambda) nu.push_back(kLightSpeed / (l * 1e-4));
    const ObsModel m = make_obs_model(res, nu, SourceForm::constant);
    std::vector<double> times;
    DiffuseResult r;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        r = diffuse_scattering(m, opt);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    long npkg = 0;
    for (long p : r.packages) npkg += p;
    // For an even number of runs this is the upper of the two middle times: with 4 runs, index 2,
    // the third fastest.
    const double med = times[times.size() / 2];
    std::printf("cells %d, frequencies %d, threads %d, tol %g: median %.3f s (min %.3f, max %.3f) of %d runs, "
                "%ld packages, %.3g packages/s\n",
                m.grid.ncell(), m.nf, opt.threads, opt.tol, med, times.front(), times.back(), repeats, npkg,
                double(npkg) / med);
    for (int k = 0; k < m.nf; ++k) {
        double ld = 0.0, lkivor = 0.0;
        for (int c = 0; c < m.grid.ncell(); ++c) {
            // Theta runs fastest in the cell number: with nth2 = 50, cell 53 is ir 1, it 3.
            const int ir = c / m.grid.nth2, it = c % m.grid.nth2;
            const double r1 = m.grid.ri[std::size_t(ir)], r2 = m.grid.ri[std::size_t(ir + 1)];
            // One hemisphere's ring has 2 pi / 3 in front; 4 pi / 3 adds its mirror image below
            // the equator.
            const double v = 4.0 * kPi / 3.0 * (r2 * r2 * r2 - r1 * r1 * r1) *
                             (m.grid.costh[std::size_t(it)] - m.grid.costh[std::size_t(it + 1)]);
            // Emission per steradian, integrated over all directions (4 pi) and the cell volume;
            // frequency is the fastest index here.
            ld += kFourPi * r.jdiff[std::size_t(c) * std::size_t(m.nf) + std::size_t(k)] * v;
            lkivor += kFourPi * m.jscat[std::size_t(c) * std::size_t(m.nf) + std::size_t(k)] * v;
        }
        const double lstar = 4.0 * kPi * kPi * m.r_star * m.r_star * m.star_int[std::size_t(k)];
        std::printf("  %g micron: %ld packages, noise %.3g of the diffuse scattered luminosity %.4g L_star "
                    "(kivor's scattering source: %.4g L_star)\n",
                    lambda[std::size_t(k)], r.packages[std::size_t(k)], r.noise[std::size_t(k)], ld / lstar,
                    lkivor / lstar);
    }
    return 0;
}
