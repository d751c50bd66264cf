// Scaffolding: replaced by the real operations as they are built.
#include "montecarlo/montecarlo.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void walk_cells_twodee(int, PhotonState&, int, int, int, double, CellFreqArray&, CellFreqArray&, double, int, int) {
    say("KIVOR: walk_cells_twodee is not built yet");
    stop_code(13);
}

}  // namespace kivor
