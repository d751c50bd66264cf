// The optional source inputs, read at the end of the model input (read_all).
#pragma once

namespace kivor {

// External mean intensity (external_meanint.inp), internal heat source (qplus.inp), the inputs of
// quantum-heated grains selected by iquantum (quantsource.dat, quantsrc.dat), and the rejection of a
// local-emission input (stellarsource.inp). Needs the grids, the opacity setup and the frequency weights.
void read_optional_sources();

}  // namespace kivor
