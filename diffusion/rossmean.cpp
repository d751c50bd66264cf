// Scaffolding: replaced by the real operations as they are built.
#include "diffusion/diffusion.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

double bplanckdt(double, double) {
    say("KIVOR: bplanckdt is not built yet");
    stop_code(13);
}

double integrate(int, const double*, const double*) {
    say("KIVOR: integrate is not built yet");
    stop_code(13);
}

double rossmeanalp(double, int, const double*, const double*, const double*) {
    say("KIVOR: rossmeanalp is not built yet");
    stop_code(13);
}

}  // namespace kivor
