// Scaffolding: replaced by the real operations as they are built.
#include "vstruct/vstruct.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {



void vertstruct_integrate(TdustArray&, int, double&, int&) {
    say("KIVOR: vertstruct_integrate is not built yet");
    stop_code(13);
}

}  // namespace kivor
