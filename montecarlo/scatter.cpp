// The new direction of a scattered photon package under an anisotropic phase function (keyword iscat).
//
// At a scattering event in cell (it, ir) at frequency inu the scattering species is drawn by its share of
// the cell's scattering coefficient, rho_s kappa_scat,s(nu) / alpha_s (no number is drawn when the model
// has one species). The cosine of the scattering angle theta between the old and the new direction comes
// from the species' phase function at inu:
//   iscat = 1, Henyey-Greenstein, p(cos theta) = (1 - g^2) / (2 (1 + g^2 - 2 g cos theta)^(3/2)), by the
//              analytic inverse of its cumulative distribution;
//   iscat = 2, the tabulated Z11, taken linear in cos theta between the grid angles, by the inverse of its
//              cumulative table (dust/phase.cpp builds it at start-up);
// and the azimuth of the new direction about the old one is uniform. With g = 0 exactly the scattering is
// isotropic and the new direction is drawn as for isotropic scattering (cosine to the radial direction,
// then azimuth): a model of one species with g = 0 at every frequency scatters exactly as with iscat = 0.
//
// Random numbers per event: the species (only with two or more species), cos theta, the azimuth.
#include <cmath>

#include "core/physics.h"
#include "core/state.h"
#include "dust/dust.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

// The scattering species in cell (it, ir) at inu: drawn by rho kappa_s (summed over the grain sizes).
int draw_scattering_species(int inu, int it, int ir, int& iseed) {
    const int nspec = idust.dust_nr_species;
    if (nspec <= 1) return 1;
    double w[DUST_SPECIES_MAX];
    double tot = 0.0;
    for (int ispec = 1; ispec <= nspec; ++ispec) {
        double a = 0.0;
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
            a += dustdenstemp.dustdens(isize, ispec, it, ir) * mcarrays.kappa_s(inu, isize, ispec);
        w[ispec - 1] = a;
        tot += a;
    }
    const double target = ran2(iseed) * tot;
    double acc = 0.0;
    int last = 1;
    for (int ispec = 1; ispec <= nspec; ++ispec) {
        if (w[ispec - 1] <= 0.0) continue;
        last = ispec;
        acc += w[ispec - 1];
        if (target < acc) return ispec;
    }
    return last;  // rounding of the sum: the last species that scatters
}
}  // namespace

void rotate(double& mu, double& phi, double cos_t, double psi) {
    // In the local frame (radial unit vector e_r and two unit vectors across it) the direction is
    // d = (cos a, sin a cos phi, sin a sin phi) with cos a = mu. The two unit vectors across d,
    //   e_a = (-sin a, cos a cos phi, cos a sin phi)  and  e_b = (0, -sin phi, cos phi),
    // are orthonormal to d for every a, also for d along e_r (a = 0 or pi), where a frame built from the
    // Cartesian components of d divides by sin a. The new direction is
    //   d' = cos t d + sin t (cos psi e_a + sin psi e_b).
    const double ca = mu;
    const double sa = std::sqrt(std::fmax(0.0, 1.0 - mu * mu));
    const double st = std::sqrt(std::fmax(0.0, 1.0 - cos_t * cos_t));
    const double cp = std::cos(phi), sp = std::sin(phi);
    const double cpsi = std::cos(psi), spsi = std::sin(psi);
    const double dr = cos_t * ca - st * cpsi * sa;
    const double dx = cos_t * sa * cp + st * (cpsi * ca * cp - spsi * sp);
    const double dy = cos_t * sa * sp + st * (cpsi * ca * sp + spsi * cp);
    // A direction exactly toward the centre (mu = -1, a package scattered straight back on a radial path)
    // is a ray through the centre point itself, which the cell walker carries across the central hole.
    mu = clamp_unit(dr);
    double p = std::atan2(dy, dx);
    if (p < 0.0) p += kTwoPi;
    if (p >= kTwoPi) p -= kTwoPi;
    phi = p;
}

void draw_scattered_direction(PhotonState& pkg, int inu, int it, int ir, int& iseed) {
    const int ispec = draw_scattering_species(inu, it, ir, iseed);
    const int form = dustphase.phase_form(ispec);
    double cos_t = 0.0;
    if (dustphase.iscat == 2 && form == 2) {
        cos_t = sample_table_cos(ispec, inu, ran2(iseed));
    } else {
        // iscat = 1 (g from a file of either form); a species without a file scatters nowhere (g = 0).
        const double g = form != 0 ? dustphase.phase_g(inu, ispec) : 0.0;
        if (g == 0.0) {
            pkg.mu = 2.0 * ran2(iseed) - 1.0;
            pkg.phi = kTwoPi * ran2(iseed);
            return;
        }
        cos_t = henyeygreenstein(g, ran2(iseed));
    }
    rotate(pkg.mu, pkg.phi, cos_t, kTwoPi * ran2(iseed));
}

}  // namespace kivor
