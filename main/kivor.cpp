// The kivor executable: works in the current directory and takes no arguments but --help (-h) and
// --version. In a parallel build it is one rank of a job started as `mpirun -np N kivor`.
#include "main/driver.h"
#include "montecarlo/parallel.h"

int main(int argc, char** argv) {
    // Options are answered before the parallel job is joined: they touch no file and need no ranks.
    if (argc > 1) return kivor::kivor_command_line(argc, argv);
    kivor::parallel_start();
    return kivor::parallel_end(kivor::kivor_main());
}
