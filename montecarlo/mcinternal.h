// Pieces of the Monte Carlo preparation, the cell walker and the crossing geometry that other files of
// this unit (and its tests and benchmarks) use directly. Not part of the unit's public interface.
#pragma once

#include "main/state.h"

namespace kivor {

// Steps of prep_monte_carlo that follow the opacity tables: sizes nr, nth2 = (ntheta + 1) / 2 and
// imirt = 1; the walls mc_ri(1..nr+1), mc_thetai(1..nth2+1) with the equator check (stop 13 beyond 0.001
// of pi/2, stop 91478 beyond 1e-6 relative, else set to pi/2 exactly) and the pole check (stop 91477
// beyond 1e-6, else set to 0); the cell volumes; alpha_a and alpha_s from mcarrays.kappa_a / kappa_s
// and the densities; and the cleared tallies. Expects mcarrays.kappa_a and kappa_s to be filled.
void prep_monte_carlo_arrays(TdustArray& tdust, CellFreqArray& scatsrc, CellFreqArray& miquant, int& nr,
                             int& nth2, int& imirt);

// x limited to [-1, 1] before asin / acos. The sine of an azimuth and the cosine of a polar angle computed
// from the ray quantities can come out a few units in the last place beyond 1 in magnitude (for a ray in a
// meridional plane, sin(phi) = -1 or 1 exactly, they do so at about a third of the crossings); the angle is then
// the limiting one instead of NaN. Values inside [-1, 1] (and NaN) pass unchanged.
inline double clamp_unit(double x) {
    if (x > 1.0) return 1.0;
    if (x < -1.0) return -1.0;
    return x;
}

// Azimuth phi in [0, 2 pi) of the direction at the ray point s (ray quantities b, d_z, z0), where w2 > 0
// is the squared distance of that point from the axis: phi = asin(x) for phi_in > 0, else pi - asin(x),
// with x = (d_z b^2 - z0 s) / (sqrt(w2) b) the sine of the azimuth (limited to [-1, 1]).
double local_azimuth(double s, double w2, double b, double d_z, double z0, double phi_in);

// Count the visit of package photcount.iphot to the real cell (it, ir): nvisit(it, ir) grows by one the
// first time the package is seen there (ilast(it, ir) < iphot), and ilast(it, ir) becomes iphot.
inline void count_cell_visit(int it, int ir) {
    if (photcount.ilast(it, ir) < photcount.iphot) {
        photcount.nvisit(it, ir) += 1;
        photcount.ilast(it, ir) = photcount.iphot;
    }
}

// Add the contribution of a path stretch of optical depth dtau (geometric length ds) at frequency inucur
// in the real cell (it, ir) to enerabs (every species and size, except quantum-heated species when
// iqstate > 0), scatsrc and, when iqstate != 0, miquant:
//   enerabs += enphot (1 - albedo) dtau rho(ispec) kappa_a(inu, isize, ispec) / alpha_a      [erg/s]
//   scatsrc += enphot albedo dtau / (cellvol w(inu))
//   miquant += enphot dtau / (cellvol w(inu) (alpha_a + alpha_s) 12.566371)
// with albedo = alpha_s / (alpha_a + alpha_s). ds is used only when the cell is empty at this frequency
// (alpha_a + alpha_s = 0), where the formulas above are 0/0 (see walker.cpp).
void add_stretch_tallies(int inucur, int it, int ir, double dtau, double ds, double enphot, int iqstate,
                         CellFreqArray& scatsrc, CellFreqArray& miquant);

}  // namespace kivor
