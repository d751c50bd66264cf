// The diffuse radiation field at the frequencies of an observation, by Monte Carlo packages at exactly
// those frequencies (diffuse.cpp).
//
// What it computes. The scattered light splits into the single scattering of the star's direct light,
// which the ray tracer integrates exactly along its rays, and everything else: the mean intensity J_diff
// of all light except the star's direct (unscattered) light, in every cell at every observed frequency:
// the star's light after its first scattering, and the dust's thermal emission, direct and scattered.
// Its isotropic scattering emissivity jdiff = alpha_s J_diff [erg/s/cm^3/Hz/sr] is what the ray tracer
// then carries along its rays like any other isotropic source.
//
// The packages, per observed frequency nu_k, monochromatic:
// - from the star, a point source at the centre emitting isotropically L_k = 4 pi^2 R_star^2 S_star(nu_k)
//   (the star is taken as a point: it neither has a surface that packages start from, nor blocks or
//   absorbs the light that comes back to it); its direct light is no part of J_diff, so a star package
//   contributes only after its first scattering, which is forced on its radial ray: the package's weight
//   becomes w (1 - exp(-tau_total)) (tau_total the extinction optical depth of the whole radial ray to the
//   outer sphere) and the optical depth of the scattering point is drawn from the exponential truncated at
//   tau_total; the weight w exp(-tau_total) escapes as direct light;
// - from the dust's thermal emission, thermal emissivity j_th = emis - jscat of the observation model: a
//   cell (it, ir) with its mirror image emits 4 pi j_th V (V the volume of both halves); cells are drawn
//   by their share of the luminosity, positions uniform in the cell's volume (in the upper half: the
//   model and an isotropic emission are mirror symmetric, so the mirrored start gives the same tallies),
//   directions isotropic. The thermal light counts from its first step on.
// Every package starts with the weight L_tot = L_k + sum 4 pi j_th V; which source it comes from is drawn
// by their shares of L_tot. An external field is left out (its scattered light is missing from J_diff).
//
// Estimator and variance reduction. A flight p(t) = p0 + t d is cut into its pieces in the cells by the
// ray tracer's geometry (ray_segments, both hemispheres, the central hole without pieces) up to the
// interaction point, drawn as tau = -ln(u) of the extinction alpha = alpha_a + alpha_s; every piece of
// length ds in a cell of volume V adds w ds / (4 pi V) to its J_diff (the path-length estimator: every
// cell a package crosses gets its share, whether or not it interacts there). At an interaction the weight
// is multiplied by the cell's albedo alpha_s / alpha (survival biasing: no package is lost to absorption),
// and a package whose weight has fallen below 1e-3 of what it had when it began to count (its first step,
// or after its forced first scattering) goes on with probability 0.1 and ten times its weight (Russian
// roulette, unbiased). The new direction follows the phase function of the model (DiffuseOptions::iscat):
// isotropic; Henyey-Greenstein with the species' g (linear in log nu between the model's frequencies); or
// the species' tabulated Z11 at the model frequency nearest in log nu (this choice shapes only the diffuse
// field; a species without a phase-function file scatters isotropically), the species of the event drawn by
// its share rho_s kappa_scat,s(nu_k) of alpha_s (kappa_scat interpolated in log-log as the observation
// model does). The last scattering into the line of sight is then taken isotropic and unpolarised: the
// ray tracer scatters J_diff isotropically.
//
// Work and noise. The packages of a frequency run in batches of min_packages / 10, each with its own random
// stream (xoshiro256** seeded by splitmix64 from the seed, the frequency and the batch), summed in the order
// of the batches: the result depends on the seed and the options, never on the number of threads. From the
// scatter of the batches' diffuse scattered luminosities, sum over the cells of 4 pi jdiff V, follows its
// 1 sigma noise; batches are added until it is below tol times L_tot and at least min_packages have run, or
// max_packages have. A frequency at which nothing scatters (alpha_s = 0 in every cell) or nothing emits
// takes no packages and has jdiff = 0.
//
// Cost: per package one flight per interaction; a flight solves the crossings of its ray with every cone
// of the grid and walks its pieces to the interaction point (ray_segments, in stretches: see follow() in
// diffuse.cpp), so the cost grows with the number of theta rows and with the scatterings a package
// undergoes (albedo and optical depth: without absorption nothing ends a package but its escape, some
// tau^2 scatterings from deep inside an optical depth tau). The package count follows the noise target: on the Pascucci
// tau = 100 benchmark disk (5250 cells) tol = 0.01 takes 1000 packages (the least) at 1.6 micron, 4 ms on
// one core, and 1e3-1.3e5 packages per frequency over its 61 frequencies (the most in the ultraviolet and
// blue, where the albedo is high and the disk thick), 8 s on one core for all of them (bench/RESULTS.md).
#pragma once

#include <vector>

#include "observe/observe.h"

namespace kivor::observe {

struct DiffuseOptions {
    double tol = 0.01;             // noise target (1 sigma of the diffuse scattered luminosity over L_tot)
    long min_packages = 1000;      // per frequency
    long max_packages = 10000000;  // per frequency
    unsigned long long seed = 1;
    int threads = 1;
    int iscat = 0;  // the model's phase function: 0 isotropic, 1 HG with g, 2 tabulated Z11
};

struct DiffuseResult {
    std::vector<double> jdiff;   // alpha_s J_diff [erg/s/cm^3/Hz/sr] at [cell * nf + k]
    std::vector<long> packages;  // packages used per frequency
    std::vector<double> noise;   // per frequency: estimated relative noise (1 sigma) of the diffuse
                                 // scattered luminosity sum over cells of 4 pi jdiff V (0 where it is 0)
};

// The diffuse field of the observation model m at its frequencies (see above). With iscat 1 or 2 and with
// two dust species it reads the phase functions (block dustphase, read_dust_phase(iscat)), the densities
// and the scattering opacities of the global model state that m was made from; with iscat 0 and one
// species it needs m alone. m.emis - m.jscat is taken as the thermal emissivity.
DiffuseResult diffuse_scattering(const ObsModel& m, const DiffuseOptions& opt);

// Where the packages' weight went, per frequency [erg/s/Hz], as means over the packages of the run (the
// estimates of the luminosities): every package starts with `source` = L_tot and ends as direct light of
// the star that escapes, light that escapes after a scattering (or thermal light), or light absorbed at
// an interaction (the weight that survival biasing takes off). Russian roulette adds `roulette` (positive
// or negative, zero in the mean), so source + roulette = direct + escaped + absorbed to rounding.
// `scattered` is the collision estimate of the scattering of diffuse light (the weight scattered at every
// interaction except the forced first one of a star package): the same luminosity that the path-length
// estimate sum 4 pi jdiff V gives, within the noise.
struct DiffuseBudget {
    std::vector<double> source;
    std::vector<double> direct;
    std::vector<double> escaped;
    std::vector<double> absorbed;
    std::vector<double> roulette;
    std::vector<double> scattered;
};

// diffuse_scattering, and the budget of its packages into *budget.
DiffuseResult diffuse_scattering(const ObsModel& m, const DiffuseOptions& opt, DiffuseBudget* budget);

}  // namespace kivor::observe
