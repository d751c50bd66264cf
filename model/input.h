// The model input reader: grids, frequency grid, opacities, density, star and the optional sources.
#pragma once

#include <string>

namespace kivor {

// Read radius.inp, theta.inp, frequency.inp, the dust opacities, dustdens.inp, starinfo.inp,
// starspectrum.inp and then the optional source files, in that order, filling the model state.
void read_all();

// Read the dust density from `name` (dustdens.inp, or a file of the same layout) into the model state,
// as read_all does; the grid, the frequencies and the opacities must have been read.
void read_dust_density(const std::string& name);

// Largest optical depth across one cell, at any frequency, that the photon packages can walk. A package
// crosses a cell in steps of one free path, so a cell this deep takes about tau^2 = 1e24 steps to leave,
// and a free path of 1e-12 of the cell is no longer resolved by a position in double precision. No real
// dust comes near it (a column of 1e6 g/cm^2 of dust at 1e6 cm^2/g in one cell).
inline constexpr double kMaxCellOpticalDepth = 1e12;

// Stop (code 13, naming the thickest cell, its frequency, density and opacity) when a cell's extinction
// optical depth across its smallest extent, min(ri(ir+1) - ri(ir), r(ir) (thetai(it+1) - thetai(it))),
// exceeds kMaxCellOpticalDepth at some frequency. Opacities as the Monte Carlo run takes them (at 100 K).
void check_cell_optical_depths();

}  // namespace kivor
