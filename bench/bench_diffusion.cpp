// Cost of one diffusion fix-up with the list at its capacity of 400 cells (65 x 5 interior cells and their
// boundary ring), dominated by the dense LU decomposition of every iteration. The extinction rises with
// frequency, so the Rosseland means depend on the temperature and the solve is iterated several times.
//
// And the linear solve of one iteration alone, dense against sparse, for the 400-cell system and for
// regions of 4,000 and 20,000 cells (sparse only; a dense 20,000 x 20,000 LU would take 3.2 GB and about
// 3e12 operations).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "diffusion/diffusion.h"
#include "diffusion/diffusion_internal.h"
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

// The rows of a diffusion region of nx x ny interior cells and their ring of boundary cells (no corners),
// numbered as the solver's list numbers them (column by column, boundary cells in between): radial and
// theta couplings of a log-spaced radial grid with a diffusion coefficient that varies over two decades.
struct BenchSystem {
    int n = 0;
    std::vector<DiffusionRow> rows;
    std::vector<double> rhs;
};

BenchSystem make_bench_system(int nx, int ny) {
    BenchSystem s;
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> logd(-1.0, 1.0);
    std::vector<int> index((nx + 2) * (ny + 2), 0);
    std::vector<double> D((nx + 2) * (ny + 2));
    for (double& d : D) d = std::pow(10.0, logd(gen));
    auto at = [&](int i, int j) -> int& { return index[i * (ny + 2) + j]; };
    for (int i = 0; i <= nx + 1; ++i)
        for (int j = 0; j <= ny + 1; ++j)
            if (!((i == 0 || i == nx + 1) && (j == 0 || j == ny + 1))) at(i, j) = ++s.n;
    s.rows.resize(s.n);
    s.rhs.assign(s.n, 0.0);
    for (int i = 0; i <= nx + 1; ++i)
        for (int j = 0; j <= ny + 1; ++j) {
            const int k = at(i, j);
            if (k == 0) continue;
            DiffusionRow& row = s.rows[k - 1];
            row.noff = 0;
            row.diag = 1.0;
            if (i == 0 || i == nx + 1 || j == 0 || j == ny + 1) {
                s.rhs[k - 1] = 1e8 * (1.0 + 0.5 * j / (ny + 1.0)) * std::pow(1.03, -4.0 * i);
                continue;
            }
            const double r = std::pow(1.03, i), dr = 0.03 * r, dth = 0.01;
            const int nbs[4] = {at(i - 1, j), at(i + 1, j), at(i, j - 1), at(i, j + 1)};
            const double len[4] = {dr, dr, r * dth, r * dth};
            row.diag = 0.0;
            for (int m = 0; m < 4; ++m) {
                const int jn = m < 2 ? j : (m == 2 ? j - 1 : j + 1);
                const int in = m == 0 ? i - 1 : (m == 1 ? i + 1 : i);
                const double c = 0.5 * (D[i * (ny + 2) + j] + D[in * (ny + 2) + jn]) / (len[m] * len[m]);
                row.col[row.noff] = nbs[m];
                row.val[row.noff] = c;
                row.noff += 1;
                row.diag -= c;
            }
        }
    return s;
}

// One solve of the 400-cell system (18 x 18 interior cells): dense LU as the default build does it.
void BM_solve_dense_400(benchmark::State& state) {
    const BenchSystem s = make_bench_system(18, 18);
    std::vector<double> x(s.n), a(std::size_t(s.n) * s.n), lu(a.size());
    std::vector<int> indx(s.n);
    for (auto _ : state) {
        solve_diffusion_dense(s.n, s.rows.data(), s.rhs.data(), x.data(), a.data(), lu.data(), s.n, indx.data());
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["cells"] = s.n;
}
BENCHMARK(BM_solve_dense_400)->Unit(benchmark::kMillisecond);

// One sparse solve of regions of 400, about 4,000 and about 20,000 cells.
void BM_solve_sparse(benchmark::State& state) {
    const int nx = int(state.range(0)), ny = int(state.range(1));
    const BenchSystem s = make_bench_system(nx, ny);
    std::vector<double> x(s.n);
    for (auto _ : state) {
        solve_diffusion_sparse(s.n, s.rows.data(), s.rhs.data(), x.data());
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["cells"] = s.n;
}
BENCHMARK(BM_solve_sparse)->Args({18, 18})->Args({90, 40})->Args({128, 48})->Args({198, 99})->Unit(benchmark::kMillisecond);

}  // namespace
