// Scaffolding: replaced by the real operations as they are built.
#include "main/driver.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void run_kivor() {
    say("KIVOR: run_kivor is not built yet");
    stop_code(13);
}

}  // namespace kivor
