// Scaffolding: replaced by the real operations as they are built.
#include "main/output.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void write_igrid() {
    say("KIVOR: write_igrid is not built yet");
    stop_code(13);
}

}  // namespace kivor
