// Dust opacities: reading the opacity tables of every species (dustopac.inp and the files it names), the
// frequency integration weights, and the lookup of an opacity by species, size, frequency and temperature.
#pragma once

#include <string>

namespace kivor {

// Read dustopac.inp, every opacity file it points to, and the frequency weights (dustopac_fwgt.inp if
// present, else computed). Needs the frequency grid. Every error stops the run.
void read_dustdata();

// Read one opacity file into the slots of species ispec.
void read_dustopac_file(int ispec, const std::string& filename);

// base + index (decimal, no leading zeros; 0..999, else stop 729) + ext, trailing blanks of base and ext
// removed, cut at 80 characters.
std::string make_indexed_filename(const std::string& base, int index, const std::string& ext);

// Absorption (iabs != 0) and/or scattering (iscat != 0) opacity [cm^2/g] of species ispec, size isize at
// frequency point inu and dust temperature temp [K], with the species' temperature cut-offs applied unless
// iabs or iscat is negative.
double find_dust_kappa(int inu, int isize, int ispec, double temp, int iabs, int iscat);

// Trapezoidal frequency integration weights dust_freq_wgt from the frequency grid.
void make_dust_freq_weights();

}  // namespace kivor
