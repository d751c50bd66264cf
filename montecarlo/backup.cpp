// Scaffolding: replaced by the real operations as they are built.
#include "montecarlo/montecarlo.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void make_safety_backup(int&, int, int, int, int, int, int&, const CellFreqArray&, const CellFreqArray&, const TdustArray&, int, int) {
    say("KIVOR: make_safety_backup is not built yet");
    stop_code(13);
}

void read_safety_backup(int&, int&, int&, int&, int&, int&, int&, CellFreqArray&, CellFreqArray&, TdustArray&, int&) {
    say("KIVOR: read_safety_backup is not built yet");
    stop_code(13);
}

}  // namespace kivor
