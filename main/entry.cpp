// The program's entry point: the one place where a stop is caught. A quiet process of a parallel run
// (ffio.h) prints the lines it held back before the stop, so that a stop only it met is explained.
#include <cstdio>
#include <exception>
#include <new>

#include "main/driver.h"
#include "main/ffio.h"
#include "main/stop.h"

namespace kivor {

int kivor_main() {
    try {
        run_kivor();
    } catch (const KivorStop& s) {
        const std::string line = stop_line(s);
        if (!line.empty()) detail::write_stdout_line(line);
        release_held_stdout();  // a quiet process of a parallel run shows why it stopped
        flush_stdout();
        return kStopExitStatus;
    } catch (const std::bad_alloc&) {
        say("ERROR: out of memory");
        release_held_stdout();
        flush_stdout();
        return kStopExitStatus;
    }
    flush_stdout();
    return 0;
}

}  // namespace kivor
