// Scaffolding: replaced by the real operations as they are built.
#include "dust/dust.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

void read_dustdata() {
    say("KIVOR: read_dustdata is not built yet");
    stop_code(13);
}

void read_dustopac_file(int, const std::string&) {
    say("KIVOR: read_dustopac_file is not built yet");
    stop_code(13);
}

std::string make_indexed_filename(const std::string&, int, const std::string&) {
    say("KIVOR: make_indexed_filename is not built yet");
    stop_code(13);
}

}  // namespace kivor
