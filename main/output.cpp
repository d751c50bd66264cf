// Scaffolding: replaced by the real operations as they are built.
#include "main/output.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {


void write_results(int, const SpectrumArray&, const TdustArray&, const CellFreqArray&, const CellFreqArray&, int, int) {
    say("KIVOR: write_results is not built yet");
    stop_code(13);
}

void write_photstat() {
    say("KIVOR: write_photstat is not built yet");
    stop_code(13);
}

void write_dustdens() {
    say("KIVOR: write_dustdens is not built yet");
    stop_code(13);
}

}  // namespace kivor
