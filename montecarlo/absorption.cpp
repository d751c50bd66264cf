// Scaffolding: replaced by the real operations as they are built.
#include "montecarlo/montecarlo.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

double compute_dusttemp_energy_bd(double, int, int) {
    say("KIVOR: compute_dusttemp_energy_bd is not built yet");
    stop_code(13);
}

double compute_dusttemp_coupled_bd(const double*, const double*, double) {
    say("KIVOR: compute_dusttemp_coupled_bd is not built yet");
    stop_code(13);
}

void hunt_temp(const double*, double, int&) {
    say("KIVOR: hunt_temp is not built yet");
    stop_code(13);
}

void do_absorption_event(TdustArray&, double, double, int, int, int&, int, int, int&, int&, int&) {
    say("KIVOR: do_absorption_event is not built yet");
    stop_code(13);
}

}  // namespace kivor
