// Photon packages per second of the package life (walk_full_path) on the small shell models of the
// end-to-end tests, in process: the model is read once, prepared as a Monte Carlo run prepares it, and
// the benchmark then follows packages one after another (items_per_second = packages per second).
// Whole-program runs with peak memory, on the example disk and an optically thick disk: bench/bench-mcrun.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "model/input.h"
#include "core/state.h"
#include "montecarlo/montecarlo.h"

namespace kivor {
namespace {

// The fixture models live beside the tests, found from this file's own location.
std::filesystem::path fixture_dir(const std::string& name) {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / name;
}

struct Prepared {
    int nr = 0, nth2 = 0, imirt = 0;
    double enphot = 0.0;
    double rlaunch = 0.0;
};

Prepared prepare(const std::string& name, int istarsurf) {
    reset_model_state();
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(fixture_dir(name));
    tempmode.itempdecoup = 1;
    starsurf.istarsurf = istarsurf;
    read_all();
    std::filesystem::current_path(old);
    Prepared p;
    prep_monte_carlo(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, p.nr, p.nth2, p.imirt);
    make_temperature_grid(3000, 0.009999999776482582, 100000.0);
    make_emiss_dbase();
    setup_sources(1000000, p.enphot);
    p.rlaunch = istarsurf == 1 ? radbound.R_star : 0.0;
    return p;
}

void run_packages(benchmark::State& state, const std::string& name, int istarsurf) {
    const Prepared p = prepare(name, istarsurf);
    int iseed = -17933201;
    int inucur = 1;
    double escape = 0.0;
    int iphot = 0;
    for (auto _ : state) {
        photcount.iphot = ++iphot;
        walk_full_path(p.nr, p.nth2, p.imirt, p.rlaunch, driver_arrays.tdust, driver_arrays.scatsrc,
                       driver_arrays.miquant, p.enphot, inucur, escape, 2, 0, 0.01, iseed);
        benchmark::DoNotOptimize(escape);
    }
    state.SetItemsProcessed(state.iterations());
}

// Thin grey shell, point star: nearly every package escapes after its radial march.
void BM_WalkFullPathThinShell(benchmark::State& state) { run_packages(state, "mc_thin", 0); }
BENCHMARK(BM_WalkFullPathThinShell);

// Grey shell of radial optical depth 10 (albedo 0.3) around a finite star: many absorption events,
// re-emissions and scatterings per package.
void BM_WalkFullPathThickShell(benchmark::State& state) { run_packages(state, "mc_thick", 1); }
BENCHMARK(BM_WalkFullPathThickShell);

}  // namespace
}  // namespace kivor
