// The kivor executable: takes no arguments and works in the current directory. In a parallel build it
// is one rank of a job started as `mpirun -np N kivor`.
#include "main/driver.h"
#include "montecarlo/parallel.h"

int main() {
    kivor::parallel_start();
    return kivor::parallel_end(kivor::kivor_main());
}
