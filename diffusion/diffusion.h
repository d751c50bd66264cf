// Diffusion fix-up: Rosseland means and the grey diffusion solver for poorly sampled cells.
#pragma once

#include "main/state.h"

namespace kivor {

// dB_nu/dT [erg/s/cm^2/Hz/sr/K] at temperature temp [K] and frequency nu [Hz], plus 1e-290.
double bplanckdt(double temp, double nu);

// Trapezoidal integral of f(1..n) over x(1..n), positive for a grid running either way.
double integrate(int n, const double* x, const double* f);

// Rosseland mean of alpha_a + alpha_s over nu(1..n) at temperature temp.
double rossmeanalp(double temp, int n, const double* nu, const double* alpha_a, const double* alpha_s);

// Replace the temperatures of the cells visited by fewer than nphotdiff packages by the solution of a grey
// diffusion equation; r and theta point at r(1) and theta(1). status: 0 success, 1 corrected values,
// 2 no convergence.
void diffusion(int nr, int nth2, int freq_nr, const double* r, const double* theta, const double* nu,
               const CellFreqArray& alpha_a, const CellFreqArray& alpha_s, TdustArray& tdust, double errtol,
               int& status);

}  // namespace kivor
