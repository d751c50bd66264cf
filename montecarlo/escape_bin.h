// Sorting an escaping photon package into its inclination bin (used by the Monte Carlo run).
#pragma once

namespace kivor {

// Inclination bin of a package that escaped at polar angle `angle` (radians, folded into the upper
// hemisphere): the bin it with mc_thetai(it) <= angle < mc_thetai(it+1), found by hunt over the walls
// mc_thetai(1..nth2) with `guess` (the previous bin) as the starting guess, and clamped to 1..nth2, so
// that an angle of 0 lands in bin 1 and one at or beyond the last wall in bin nth2.
int find_escape_bin(double angle, int nth2, int guess);

}  // namespace kivor
