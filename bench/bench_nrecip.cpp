// Cost of one random number and of a table search with a correct guess.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/state.h"
#include "nrecip/nrecip.h"

namespace {

// The generator is reset and the seed fixed, so each run times the same sequence. The sum is
// handed to DoNotOptimize because otherwise the compiler could drop calls whose results go unused.
void BM_ran2(benchmark::State& state) {
    kivor::ran2_reset();
    int seed = -17933201;
    double sum = 0;
    for (auto _ : state) sum += kivor::ran2(seed);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ran2);

// With n = 131 the table holds 1 to 131 and x is 65.5, between its 65th and 66th entries, so the
// starting guess of 65 is already the answer.
void BM_hunt_correct_guess(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<double> t(n);
    for (int i = 0; i < n; ++i) t[i] = 1.0 + i;
    int j = n / 2;
    const double x = t[n / 2 - 1] + 0.5;  // lies in interval n/2
    for (auto _ : state) {
        kivor::hunt(t.data(), n, x, j);
        benchmark::DoNotOptimize(j);
    }
}
BENCHMARK(BM_hunt_correct_guess)->Arg(131)->Arg(3000);

// The value 61.25 lies in interval 61, and the guess alternates between 60 and 61, so half the
// searches start one interval too low.
void BM_huntalt_neighbour_guess(benchmark::State& state) {
    const int n = 131;
    std::vector<double> t(n);
    for (int i = 0; i < n; ++i) t[i] = 1.0 + i;
    int k = 0;
    for (auto _ : state) {
        int j = 60 + (k & 1);
        kivor::huntalt(t.data(), n, 61.25, j);
        benchmark::DoNotOptimize(j);
        ++k;
    }
}
BENCHMARK(BM_huntalt_neighbour_guess);

}  // namespace
