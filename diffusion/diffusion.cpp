// Scaffolding: replaced by the real operations as they are built.
#include "diffusion/diffusion.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void diffusion(int, int, int, const double*, const double*, const double*, const CellFreqArray&, const CellFreqArray&, TdustArray&, double, int&) {
    say("KIVOR: diffusion is not built yet");
    stop_code(13);
}

}  // namespace kivor
