// Scaffolding: replaced by the real operations as they are built.
#include "main/input.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void read_all() {
    say("KIVOR: read_all is not built yet");
    stop_code(13);
}

}  // namespace kivor
