// Vertical structure: surface densities and dust masses, and the hydrostatic re-integration of the density
// in every radial column.
#pragma once

#include <vector>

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

// Matter that the last update took from where no hydrostatic disk holds any: an envelope, matter in a
// cavity, any component that is not a disk in vertical equilibrium, which the update would replace by
// disk. Per iterated species: a cell counts as drained when its new density is below kDrainedRatio of
// its density before the update (more than 23 e-foldings, some 7 scale heights of a hydrostatic
// profile), and a column is flagged when its drained cells held more than kDrainedColumnShare of the
// column's mass. A disk given with too large a scale height is not flagged unless it is some 3 times too
// thick (a Gaussian 3 times the hydrostatic one has 1.2 % of its mass where the ratio falls below
// 1e-10); a background density many orders below the disk's never is.
inline constexpr double kDrainedRatio = 1e-10;
inline constexpr double kDrainedColumnShare = 0.01;

struct DrainedMatter {
    int ispec = 0;
    int ncolumns = 0;            // columns flagged
    int ir_lo = 0, ir_hi = 0;    // their range
    int nfloor = 0;              // cells of the flagged columns above the floor before, at it now
    double mass_share = 0.0;     // mass of the drained cells of the flagged columns / the species' mass
    double worst_share = 0.0;    // the largest column share ...
    int ir_worst = 0;            // ... and its column
};

// The iterated species with flagged columns in the last update (empty when none).
const std::vector<DrainedMatter>& vertstruct_drained_matter();

}  // namespace kivor
