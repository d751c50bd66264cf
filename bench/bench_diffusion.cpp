// Cost of one diffusion fix-up with the list at its capacity of 400 cells (65 x 5 interior cells and their
// boundary ring), dominated by the dense LU decomposition of every iteration. The extinction rises with
// frequency, so the Rosseland means depend on the temperature and the solve is iterated several times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diffusion/diffusion.h"
#include "core/state.h"

namespace {

using namespace kivor;

constexpr int NR = 67, NTH2 = 6, NFREQ = 40;

struct Region {
    std::vector<double> r, theta, nu;
};

Region make_region() {
    reset_model_state();
    Region g;
    idust.dust_nr_species = 1;
    idust.dust_nr_size(1) = 1;
    for (int ir = 1; ir <= NR; ++ir) g.r.push_back(1e13 * std::pow(1.05, ir - 1));
    for (int it = 1; it <= NTH2; ++it) g.theta.push_back(1.5707963267948966 - 0.3 * (NTH2 - it + 0.5) / NTH2);
    for (int inu = 1; inu <= NFREQ; ++inu) g.nu.push_back(1e11 * std::pow(1e4, (inu - 1.0) / (NFREQ - 1)));
    icomdiffusion.nphotdiff = 10;
    for (int ir = 1; ir <= NR; ++ir)
        for (int it = 1; it <= NTH2; ++it) {
            photcount.nvisit(it, ir) = (ir > 1 && ir < NR && it > 1) ? 0 : 100;
            driver_arrays.tdust(1, 1, it, ir) = 600.0 * std::pow(g.r[ir - 1] / g.r[0], -0.5) * (1 + 0.1 * it);
            for (int inu = 1; inu <= NFREQ; ++inu) {
                mcarrays.alpha_a(inu, it, ir) = 1e-12 * g.nu[inu - 1] / 1e11;
                mcarrays.alpha_s(inu, it, ir) = 1e-13;
            }
        }
    return g;
}

void BM_diffusion_400_cells(benchmark::State& state) {
    const Region g = make_region();
    const TdustArray tstart = driver_arrays.tdust;
    // The solver reports every iteration on standard output; send it to a scratch file while timing and
    // count its iterations there afterwards.
    std::fflush(stdout);
    const int saved = dup(fileno(stdout));
    std::FILE* sink = std::tmpfile();
    dup2(fileno(sink), fileno(stdout));
    int status = 0;
    for (auto _ : state) {
        driver_arrays.tdust = tstart;
        comdiffusion.diff_sol.fill(0.0);  // every call starts without a previous solution
        diffusion(NR, NTH2, NFREQ, g.r.data(), g.theta.data(), g.nu.data(), mcarrays.alpha_a, mcarrays.alpha_s,
                  driver_arrays.tdust, 1e-10, status);
        benchmark::DoNotOptimize(driver_arrays.tdust(1, 1, 3, 30));
    }
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::rewind(sink);
    long solves = 0;
    char line[256];
    while (std::fgets(line, sizeof line, sink))
        if (std::strncmp(line, " Diffusion iteration ", 21) == 0) ++solves;
    std::fclose(sink);
    state.counters["ndiff"] = icomdiffusion.ndiff;
    state.counters["iterations_per_call"] = double(solves) / double(state.iterations());
    state.counters["status"] = status;
}
BENCHMARK(BM_diffusion_400_cells)->Unit(benchmark::kMillisecond);

}  // namespace
