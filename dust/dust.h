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

// The phase functions for the scattering mode iscat (keyword iscat: 0 isotropic, 1 Henyey-Greenstein, 2
// tabulated Z11) into block dustphase: with iscat = 0 nothing is read; otherwise every species reads
// dustphase_<i>.inp (i the index of its dustopac_<i>.inp), which a species without any scattering opacity
// may lack; a missing file of a scattering species stops the run (code 13). Needs the opacities.
void read_dust_phase(int iscat);

// Read one phase-function file (form 1: g per frequency; form 2: the scattering matrix on an angle grid)
// into the slots of species ispec, with its checks (see phase.cpp); iscat = 2 refuses a form 1 file.
void read_dustphase_file(int ispec, const std::string& filename, int iscat);

// For the table of species ispec at frequency inu (phase_mu, phase_z filled): the cumulative distribution
// phase_cum of the scattering angle, from Z11 linear in cos(theta) between the grid angles (0 at 0 degrees,
// 1 at 180), and g = <cos theta>. Returns the unnormalised integral int Z11 dcos(theta); where it is 0 the
// distribution is set to the isotropic one and g to 0.
double phase_table_integrals(int ispec, int inu);

// cos(theta) of the Henyey-Greenstein phase function of asymmetry parameter g (-1 < g < 1) at the value
// u in (0, 1) of its cumulative distribution, counted from cos(theta) = -1: 2u - 1 at g = 0.
double henyeygreenstein(double g, double u);

// cos(theta) of the tabulated phase function of species ispec at frequency inu (Z11 linear in cos(theta)
// between the grid angles) at the value u of its cumulative distribution phase_cum, counted from 0 degrees.
double sample_table_cos(int ispec, int inu, double u);

// Trapezoidal frequency integration weights dust_freq_wgt from the frequency grid.
void make_dust_freq_weights();

}  // namespace kivor
