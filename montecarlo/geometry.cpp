// Scaffolding: replaced by the real operations as they are built.
#include "montecarlo/montecarlo.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void period(double&) {
    say("KIVOR: period is not built yet");
    stop_code(13);
}

void find_next_crossing(double, double, double, double, double, double, double, double, PhotonState&, RayQuantities&) {
    say("KIVOR: find_next_crossing is not built yet");
    stop_code(13);
}

void find_position_in_cell(int, int, double&, double&, int&) {
    say("KIVOR: find_position_in_cell is not built yet");
    stop_code(13);
}

}  // namespace kivor
