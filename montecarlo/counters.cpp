// The event counters of counters.h and their report at program end (KIVOR_COUNTERS builds only).
#include "montecarlo/counters.h"

#ifdef KIVOR_COUNTERS
#include <cstdio>

namespace kivor {

McCounters mc_counters{};

namespace {
struct CounterReport {
    ~CounterReport() {
        const McCounters& c = mc_counters;
        std::fprintf(stderr,
                     "KIVOR_COUNTERS packages=%lld flights=%lld crossings=%lld shortcuts=%lld scatterings=%lld "
                     "absorptions=%lld escapes=%lld mrw_steps=%lld\n",
                     c.packages, c.flights, c.crossings, c.shortcuts, c.scatterings, c.absorptions, c.escapes,
                     c.mrw_steps);
    }
} counter_report;
}  // namespace

}  // namespace kivor
#endif
