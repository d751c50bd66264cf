// Cost of the innermost loop: one find_next_crossing_trig call (the angles at the crossing evaluated), the same
// crossing as the walker computes it (cross_cell, the angles left pending), and one cell crossed by
// walk_cells_twodee, on a disk-like grid of 100 radial x 50 theta cells (flaring Gaussian disk with a thin envelope).
//
// A flight must not allocate: a counting global operator new (for this executable) fails a benchmark
// when any allocation happens inside a flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Replacements of the global allocation functions that count every allocation; they allocate with
// malloc, so freeing with free is the matching release (GCC cannot see that).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace kivor;

constexpr int NR = 100;
constexpr int NTH2 = 50;

// Radii 1e13..1e16 cm (geometric), theta rows refined toward the equator, density
// rho = 1e-15 (r / 1e13)^-2 exp(-(cos(theta) / 0.1)^2 / 2) + 1e-21 g/cm^3, one frequency, one species
// with kappa_a = 1 and kappa_s = 0.5 cm^2/g: the equatorial plane is optically thick, the envelope thin.
void make_disk_model() {
    reset_model_state();
    irsi.nr = NR;
    irsi.ntheta = 2 * NTH2;
    for (int k = 1; k <= NR + 1; ++k) rsi.ri(k) = 1e13 * std::pow(1e3, double(k - 1) / NR);
    for (int k = 1; k <= NTH2 + 1; ++k) {
        const double x = double(k - 1) / NTH2;
        rsi.thetai(k) = kPiHalf * (1 - (1 - x) * (1 - x));
    }
    rsi.thetai(NTH2 + 1) = kPiHalf;
    ifrequencies.freq_nr = 1;
    dustopac.dust_freq_wgt(1) = 1e12;
    idust.dust_nr_species = 1;
    idust.dust_nr_size(1) = 1;
    mcarrays.kappa_a(1, 1, 1) = 1.0;
    mcarrays.kappa_s(1, 1, 1) = 0.5;
    for (int ir = 1; ir <= NR; ++ir) {
        const double rc = std::sqrt(rsi.ri(ir) * rsi.ri(ir + 1));
        for (int it = 1; it <= NTH2; ++it) {
            const double z = std::cos(0.5 * (rsi.thetai(it) + rsi.thetai(it + 1))) / 0.1;
            dustdenstemp.dustdens(1, 1, it, ir) = 1e-15 * std::pow(rc / 1e13, -2.0) * std::exp(-0.5 * z * z) + 1e-21;
        }
    }
    int nr, nth2, imirt;
    prep_monte_carlo_arrays(driver_arrays.tdust, driver_arrays.scatsrc, driver_arrays.miquant, nr, nth2, imirt);
}

struct Start {
    PhotonState p;
    int it, ir;
    double taupath;
};

// Random positions inside random cells, isotropic directions, exponential optical depths.
std::vector<Start> make_starts(int n) {
    std::mt19937 gen(20240611);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Start> v;
    v.reserve(size_t(n));
    const auto& ri = mcarrays.mc_ri;
    const auto& thi = mcarrays.mc_thetai;
    for (int k = 0; k < n; ++k) {
        Start s;
        s.ir = 1 + int(u(gen) * NR);
        s.it = 1 + int(u(gen) * NTH2);
        s.p.r = ri(s.ir) + (ri(s.ir + 1) - ri(s.ir)) * (0.01 + 0.98 * u(gen));
        s.p.theta = thi(s.it) + (thi(s.it + 1) - thi(s.it)) * (0.01 + 0.98 * u(gen));
        s.p.mu = 2 * u(gen) - 1;
        s.p.phi = kTwoPi * u(gen);
        s.taupath = -std::log(1 - u(gen));
        v.push_back(s);
    }
    return v;
}

long total_visits() {
    long n = 0;
    for (int ir = 1; ir <= NR; ++ir)
        for (int it = 1; it <= NTH2; ++it) n += photcount.nvisit(it, ir);
    return n;
}

void BM_find_next_crossing(benchmark::State& state) {
    make_disk_model();
    const std::vector<Start> starts = make_starts(4096);
    const auto& ri = mcarrays.mc_ri;
    const auto& thi = mcarrays.mc_thetai;
    // The walker's form of the call: the cosines and sines of the package and the walls at hand (the
    // walker keeps those of the walls in a table and gets the package's from the previous crossing or
    // one sincos).
    std::vector<CellTrig> trig;
    for (const Start& s : starts) {
        const WallTrig lo = wall_trig_of(thi(s.it));
        const WallTrig hi = wall_trig_of(thi(s.it + 1));
        trig.push_back(
            CellTrig{std::cos(s.p.theta), std::sin(s.p.theta), lo.cos_t, lo.sin_t, hi.cos_t, hi.sin_t, hi.cos_wide});
    }
    size_t k = 0;
    long calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Start& s = starts[k];
        PhotonState out;
        RayQuantities ray;
        find_next_crossing_trig(s.p.r, ri(s.ir), ri(s.ir + 1), s.p.theta, thi(s.it), thi(s.it + 1), s.p.mu, s.p.phi,
                                trig[k], out, ray);
        k = (k + 1) & 4095;
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(ray);
        ++calls;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_call"] = ns / double(calls);
}
BENCHMARK(BM_find_next_crossing);

// The same crossings in the walker's form (cross_cell): theta at a sphere crossing and the azimuth are left
// pending, so against BM_find_next_crossing this is the crossing without its acos and asin.
void BM_cross_cell(benchmark::State& state) {
    make_disk_model();
    const std::vector<Start> starts = make_starts(4096);
    const auto& ri = mcarrays.mc_ri;
    const auto& thi = mcarrays.mc_thetai;
    std::vector<CellTrig> trig;
    for (const Start& s : starts) {
        const WallTrig lo = wall_trig_of(thi(s.it));
        const WallTrig hi = wall_trig_of(thi(s.it + 1));
        trig.push_back(
            CellTrig{std::cos(s.p.theta), std::sin(s.p.theta), lo.cos_t, lo.sin_t, hi.cos_t, hi.sin_t, hi.cos_wide});
    }
    size_t k = 0;
    long calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Start& s = starts[k];
        PhotonState out;
        PendingAngles out_a;
        RayQuantities ray;
        cross_cell(s.p, PendingAngles{}, ri(s.ir), ri(s.ir + 1), thi(s.it), thi(s.it + 1), trig[k],
                   RayStart::local_state, out, out_a, ray);
        k = (k + 1) & 4095;
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(out_a);
        benchmark::DoNotOptimize(ray);
        ++calls;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_call"] = ns / double(calls);
}
BENCHMARK(BM_cross_cell);

// One flight per iteration (the flight starts from 4096 fixed random states in turn, with a new package
// number each time, so the tallies keep growing but no state carries over); the cells crossed are counted as the new visits in photcount (every flight
// is a new package number, so each cell entered counts once per flight).
void BM_walk_cells_twodee(benchmark::State& state) {
    make_disk_model();
    const std::vector<Start> starts = make_starts(4096);
    auto& scatsrc = driver_arrays.scatsrc;
    auto& miquant = driver_arrays.miquant;
    const int ishortcut = int(state.range(0));
    const int iqstate = int(state.range(1));
    size_t k = 0;
    long allocations_in_flights = 0;
    const long visits0 = total_visits();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Start& s = starts[k];
        k = (k + 1) & 4095;
        PhotonState p = s.p;
        photcount.iphot += 1;
        const long before = g_allocations.load(std::memory_order_relaxed);
        walk_cells_twodee(1, p, NR, NTH2, 1, s.taupath, scatsrc, miquant, 1e30, ishortcut, iqstate);
        allocations_in_flights += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(p);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (allocations_in_flights != 0) {
        state.SkipWithError("heap allocation inside a flight");
        return;
    }
    const long crossings = total_visits() - visits0;
    state.counters["cells_per_flight"] = double(crossings) / double(state.iterations());
    state.counters["ns_per_crossing"] = ns / double(crossings);
}
// Without and with the shortcut; thermal packages (iqstate 0), and packages that also tally miquant.
BENCHMARK(BM_walk_cells_twodee)->ArgNames({"shortcut", "iqstate"})->Args({0, 0})->Args({1, 0})->Args({0, 1});

}  // namespace
