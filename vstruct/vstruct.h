// Vertical structure: surface densities and dust masses, and the hydrostatic re-integration of the density
// in every radial column.
#pragma once

#include "core/state.h"

namespace kivor {

// vstruct.inp: which dust species have their density iterated (all when the file is absent).
void read_vstructinp();

// Surface density of every column and species, and the dust masses, into block vstr.
void calc_sigmadust();

// One hydrostatic update of the density of the selected species (vstruct_flag) from the temperatures of
// species ivstrt, column by column: with z = (pi/2 - theta) r and C = G M_star / r^3 * mu m_p / k, the
// profile R(nth2) = 1, R(it) = R(it+1) (T(it+1)/T(it)) exp(-0.5 C (z(it)/T(it) + z(it+1)/T(it+1))
// (z(it) - z(it+1))) integrates d ln(rho T)/dz = -C z / T upward from the equator; it is rescaled to the
// stored sigmadust and floored at 1e-90. err = largest 2 |new - old| / (new + old) of the equatorial density;
// coarse = 1 if the two rows nearest the midplane differ by more than 0.3 of their sum (not tested with a
// single row). Stops: ivstrt above the number of species, and also ivstrt below 1 (there is no such
// species to take the temperature from), with a message and a plain stop; an unusable temperature stops
// with code 5927, a temperature <= 0 with code 5928. A grid without a row in the upper half (ntheta < 2)
// leaves the density as it is.
void vertstruct_integrate(TdustArray& tdust, int ivstrt, double& err, int& coarse);

}  // namespace kivor
