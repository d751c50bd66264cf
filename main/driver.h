// The main driver: banner, run parameters, mode report, model input, and the transfer and
// vertical-structure loop.
#pragma once

namespace kivor {

// Run the whole program in the current working directory. Stops propagate as KivorStop.
void run_kivor();

// Entry point: runs run_kivor(), prints the stop line of a fatal stop, and returns the process exit
// status (0 for a normal end, non-zero for every stop).
int kivor_main();

}  // namespace kivor
