// Scaffolding: replaced by the real operations as they are built.
#include "montecarlo/montecarlo.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void do_monte_carlo(int&, SpectrumArray&, TdustArray&, CellFreqArray&, CellFreqArray&, int&, int, double, int&, int, int, int, double, double) {
    say("KIVOR: do_monte_carlo is not built yet");
    stop_code(13);
}

}  // namespace kivor
