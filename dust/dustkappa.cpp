// Scaffolding: replaced by the real operations as they are built.
#include "dust/dust.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

double find_dust_kappa(int, int, int, double, int, int) {
    say("KIVOR: find_dust_kappa is not built yet");
    stop_code(13);
}

void make_dust_freq_weights() {
    say("KIVOR: make_dust_freq_weights is not built yet");
    stop_code(13);
}

}  // namespace kivor
