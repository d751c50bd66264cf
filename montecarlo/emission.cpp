// Scaffolding: replaced by the real operations as they are built.
#include "montecarlo/montecarlo.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void make_temperature_grid(int, double, double) {
    say("KIVOR: make_temperature_grid is not built yet");
    stop_code(13);
}

double bplanck3(double, double) {
    say("KIVOR: bplanck3 is not built yet");
    stop_code(13);
}

double absevfunc(double) {
    say("KIVOR: absevfunc is not built yet");
    stop_code(13);
}

void make_emiss_dbase() {
    say("KIVOR: make_emiss_dbase is not built yet");
    stop_code(13);
}

void pick_randomfreq_db(const double*, const double*, int&, int&) {
    say("KIVOR: pick_randomfreq_db is not built yet");
    stop_code(13);
}

void randomfreq(const double*, int&, int&) {
    say("KIVOR: randomfreq is not built yet");
    stop_code(13);
}

}  // namespace kivor
