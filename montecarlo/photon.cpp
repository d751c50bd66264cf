// Scaffolding: replaced by the real operations as they are built.
#include "montecarlo/montecarlo.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void walk_full_path(int, int, int, double, TdustArray&, CellFreqArray&, CellFreqArray&, double, int&, double&, int, int, double, int&) {
    say("KIVOR: walk_full_path is not built yet");
    stop_code(13);
}

}  // namespace kivor
