// Scaffolding: replaced by the real operations as they are built.
#include "montecarlo/montecarlo.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void prep_monte_carlo(TdustArray&, CellFreqArray&, CellFreqArray&, int&, int&, int&) {
    say("KIVOR: prep_monte_carlo is not built yet");
    stop_code(13);
}

void setup_sources(int, double&) {
    say("KIVOR: setup_sources is not built yet");
    stop_code(13);
}

}  // namespace kivor
