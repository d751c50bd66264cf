// Event counters of the photon transport, for benchmarks and profiling.
//
// Built only with the CMake option KIVOR_COUNTERS (compile definition of the same name); otherwise
// KIVOR_COUNT compiles to nothing. The counts are printed to standard error when the program ends, as
// one line "KIVOR_COUNTERS name=value ...", so that the program's own messages and result files stay
// exactly as without counters.
//   packages     photon packages started (walk_full_path calls)
//   flights      flights through the grid (walk_cells_twodee calls)
//   crossings    cell-wall crossings computed by the cell walker, plus cells passed by the radial march
//                of a point-star package
//   shortcuts    flights ended by the ifast = 2 first-order move
//   scatterings  scattering events
//   absorptions  absorption events (do_absorption_event calls)
//   escapes      packages that left through the outer sphere
//   mrw_steps    steps of the modified random walk (keyword imrw)
#pragma once

#ifdef KIVOR_COUNTERS
namespace kivor {
struct McCounters {
    long long packages;
    long long flights;
    long long crossings;
    long long shortcuts;
    long long scatterings;
    long long absorptions;
    long long escapes;
    long long mrw_steps;
};
extern McCounters mc_counters;
}  // namespace kivor
#define KIVOR_COUNT(field) (++::kivor::mc_counters.field)
#else
#define KIVOR_COUNT(field) ((void)0)
#endif
