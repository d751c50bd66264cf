// Scaffolding: replaced by the real operations as they are built.
#include "vstruct/vstruct.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void read_vstructinp() {
    say("KIVOR: read_vstructinp is not built yet");
    stop_code(13);
}

void calc_sigmadust() {
    say("KIVOR: calc_sigmadust is not built yet");
    stop_code(13);
}

}  // namespace kivor
