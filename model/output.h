// The result writers.
#pragma once

#include "core/state.h"

namespace kivor {

// radius_i.dat and theta_i.dat: the cell walls of the grid.
void write_igrid();

// dusttemp.info, then dusttemp_mc.dat (mcstage != 0) or dusttemp_final.dat, spectrum_all.dat (ispectrum
// != 0), scatsource.dat (iscatfile != 0), meanint_quantum.dat (iquantum < 0), and the removals. Before
// the first file the values to be written are checked: one that is not a finite number stops the run
// (code 13) with a message naming the cell (or frequency) and the input to look at, and nothing is written.
void write_results(int mcstage, const SpectrumArray& spectrum, const TdustArray& tdust,
                   const CellFreqArray& scatsrc, const CellFreqArray& miquant, int iscatfile, int ispectrum);

// photstat.info: photon packages per cell of the last Monte Carlo run.
void write_photstat();

// dustdens.inp rewritten from the model's dust density.
void write_dustdens();

}  // namespace kivor
