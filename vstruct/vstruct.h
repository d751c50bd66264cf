// Vertical structure: surface densities and dust masses, and the hydrostatic re-integration of the density
// in every radial column.
#pragma once

#include "main/state.h"

namespace kivor {

// vstruct.inp: which dust species have their density iterated (all when the file is absent).
void read_vstructinp();

// Surface density of every column and species, and the dust masses, into block vstr.
void calc_sigmadust();

// One hydrostatic update of the density of the selected species from the temperatures of species ivstrt;
// err = largest relative change of the equatorial density, coarse = 1 if the midplane is under-resolved.
void vertstruct_integrate(TdustArray& tdust, int ivstrt, double& err, int& coarse);

}  // namespace kivor
