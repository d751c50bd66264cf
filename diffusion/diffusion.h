// Diffusion fix-up: Rosseland means and the grey diffusion solver for poorly sampled cells. The
// derivative of the Planck function that the means weight with, bplanckdt, is core's (core/physics.h).
#pragma once

#include "core/physics.h"
#include "core/state.h"

namespace kivor {

// Trapezoidal integral of f(1..n) over x(1..n); the sign is that of a grid running upward, so a grid listed
// from high to low gives the same value as the grid listed upward. n <= 1 gives 0.
double integrate(int n, const double* x, const double* f);

// Rosseland mean of alpha_a + alpha_s [1/cm] over nu(1..n) at temperature temp [K]:
//   integrate(dB/dT) / integrate(dB/dT / (alpha_a + alpha_s)).
// A frequency with no extinction at all (alpha_a + alpha_s == 0) carries radiation that streams freely
// instead of diffusing; it is left out of both integrals (its dB/dT weight is set to 0), so a transparent
// window does not drive the mean to 0 and the diffusion coefficient 1/mean to infinity. A cell without
// extinction at any frequency has no Rosseland mean: the run stops with a message (plain stop). n above the
// capacity FRSIZE_FREQ of the work arrays is an internal error: message and plain stop.
double rossmeanalp(double temp, int n, const double* nu, const double* alpha_a, const double* alpha_s);

// Replace the temperatures of the cells visited by fewer than icomdiffusion.nphotdiff packages (ir =
// 2..nr-1, it = 2..nth2) by the solution of a grey diffusion equation for x = T^4 with D = 1 / Rosseland
// mean, iterated until the largest relative change of x falls below errtol (at most 20 iterations).
// r and theta point at r(1) and theta(1). The cell list and links are left in icomdiffusion, a dense
// system (up to DIFF_DENSE_NMAX cells) in comdiffusion; diff_sol carries over to the next call. Systems
// above DIFF_DENSE_NMAX cells are solved by a sparse direct LU decomposition. With nphotdiff > 0 and no
// cell to treat, one line says so. status: 0 success, 1 a non-positive solution value was corrected, 2 no
// convergence (then only the species-1 temperatures are changed). Stops: an unusable input temperature
// (5727), more than DIFF_NMAX listed cells (plain stop, after saying how many the region needs), an
// unusable (5827) or non-positive (5828) output temperature.
// Number of list entries (interior and boundary cells) that diffusion() needs for the present visit counts
// (photcount.nvisit) and icomdiffusion.nphotdiff; 0 for nr < 3. The driver compares it with DIFF_NMAX
// before the fix-up, so that a region too large for the build does not lose the Monte Carlo run.
int diffusion_cells_needed(int nr, int nth2);

// The form of the equation that diffusion() solves (keyword idiffgeom of kivor.inp). false (the default):
// the five-point form on the cell centres with r(ir) dtheta as the length along theta and no further metric
// factors. true: the finite-volume form in spherical coordinates, the fluxes D grad x through the four walls
// of every interior cell (halfway between the centres) times the walls' areas balance, with the harmonic mean
// of the two cells' D on each wall; the equator is a wall of zero flux.
void set_diffusion_volume_form(bool on);

// Where the boundary values of the region's columns come from (keyword taudiffbnd of kivor.inp). 0 (the
// default): every boundary cell keeps its own Monte Carlo temperature. tau > 0: a boundary cell directly
// above an interior cell (on its pole side) takes instead the visit-weighted mean of T^4 over the cells of
// its column whose centres lie at a Rosseland optical depth (from the pole, at the Monte Carlo temperatures)
// of at least tau_b = min(tau, max(tau_mid / 2, tau_cell)), tau_mid the depth of the equatorial row's centre
// and tau_cell that of the boundary cell; its own temperature in tdust is left as it was. See
// column_boundary_value.
void set_diffusion_boundary_depth(double tau);

void diffusion(int nr, int nth2, int freq_nr, const double* r, const double* theta, const double* nu,
               const CellFreqArray& alpha_a, const CellFreqArray& alpha_s, TdustArray& tdust, double errtol,
               int& status);

}  // namespace kivor
