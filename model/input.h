// The model input reader: grids, frequency grid, opacities, density, star and the optional sources.
#pragma once

namespace kivor {

// Read radius.inp, theta.inp, frequency.inp, the dust opacities, dustdens.inp, starinfo.inp,
// starspectrum.inp and then the optional source files, in that order, filling the model state.
void read_all();

}  // namespace kivor
