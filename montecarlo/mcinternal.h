// Pieces of the Monte Carlo preparation, the cell walker and the crossing geometry that other files of
// this unit (and its tests and benchmarks) use directly. Not part of the unit's public interface.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/physics.h"
#include "core/state.h"
#include "core/stop.h"
#include "montecarlo/montecarlo.h"

namespace kivor {

// A consistency check of a flight (the cell walker and the crossing geometry) found a package state that
// the transport is designed never to produce: in practice a rounding problem of that one package. The stop
// is stop_code's (the same KivorStop, with the check's code, after the check's diagnostic lines), marked
// as such so that the package life can drop the package and go on instead (see skip_package); a check
// that keeps failing still ends the run.
struct FlightCheckStop : KivorStop {};
[[noreturn]] void stop_flight_check(int code);

// Account for a package dropped by its flight: by a failed crossing (check_code 0) or by a failed
// consistency check with that stop code. Counts it (photcount.nskip and mcskip), prints its message for
// the first SKIP_MESSAGES_SHOWN skipped packages of the run (and after the last of them a line saying
// that further ones are only counted), and returns false when the failed checks have come back too
// often: more than SKIP_CHECKS_ALLOWED of them in this run and more than one in SKIP_CHECKS_PER packages
// followed so far (photcount.iphot). The caller then ends the run with the check's stop.
inline constexpr int SKIP_MESSAGES_SHOWN = 10;
inline constexpr int SKIP_CHECKS_ALLOWED = 10;
inline constexpr int SKIP_CHECKS_PER = 100000;
bool skip_package(int check_code);

// Steps of prep_monte_carlo that follow the opacity tables: sizes nr, nth2 = (ntheta + 1) / 2 and
// imirt = 1; the walls mc_ri(1..nr+1), mc_thetai(1..nth2+1) with the equator check (stop 13 beyond 0.001
// of pi/2, stop 91478 beyond 1e-6 relative, else set to pi/2 exactly) and the pole check (stop 91477
// beyond 1e-6, else set to 0); the cell volumes; alpha_a and alpha_s from mcarrays.kappa_a / kappa_s
// and the densities; and the cleared tallies. Expects mcarrays.kappa_a and kappa_s to be filled.
void prep_monte_carlo_arrays(TdustArray& tdust, CellFreqArray& scatsrc, CellFreqArray& miquant, int& nr,
                             int& nth2, int& imirt);

// The stop of a dust temperature above the last point of the temperature grid: prints "ERROR: Too high
// temperature discovered" and stops with the given code (76823 from the temperature solvers, 77823 from
// the frequency pick), explaining that temp1 bounds the grid.
[[noreturn]] void stop_too_hot(int code);

// The row i of the emission database's cumulative tables db_cumul(., i, s) from which a population at
// temperature t [K] re-emits: db_temp(i-1) < t <= db_temp(i), 1 for t <= db_temp(1) (emission.cpp says
// why). Above the grid the run stops with code 77823.
int reemission_row(double t);

// Why a run with frequency weights that were never set up (the first weight 0) stops.
inline constexpr const char* kNoWeightsSentence =
    "the frequency integration weights are not set up (2 to 5 frequencies, or a first weight of 0): give at "
    "least 6 frequencies in frequency.inp, or weights in dustopac_fwgt.inp.";
// Why imethod 0 and 1 stop.
inline constexpr const char* kObsoleteMethodSentence =
    "imethod = 0 and imethod = 1 in kivor.inp are obsolete methods: use imethod = 2 (or another value for the "
    "discrete method).";

// x limited to [-1, 1] before asin / acos. The sine of an azimuth and the cosine of a polar angle computed
// from the ray quantities can come out a few units in the last place beyond 1 in magnitude (for a ray in a
// meridional plane, sin(phi) = -1 or 1 exactly, they do so at about a third of the crossings); the angle is then
// the limiting one instead of NaN. Values inside [-1, 1] (and NaN) pass unchanged.
inline double clamp_unit(double x) {
    if (x > 1.0) return 1.0;
    if (x < -1.0) return -1.0;
    return x;
}

// Fill mcarrays.alpha_cell from alpha_a and alpha_s (cells 1..nr x 1..nth2, frequencies 1..freq_nr) and
// set alpha_cell_ready. Code that changes alpha_a or alpha_s after prep_monte_carlo_arrays must call it
// (or clear alpha_cell_ready) before the next flight; builds with KIVOR_BOUNDS_CHECK compare the copy
// with the originals at every read and abort on a difference.
void refresh_alpha_cell(int nr, int nth2);

// alpha_a, alpha_s, their sum and the albedo of cell (it, ir) at frequency inu, from alpha_cell.
inline const double* alpha_cell_at(int inu, int it, int ir) {
    const double* p = mcarrays.alpha_cell.at(1, it, ir, inu);
#ifdef KIVOR_BOUNDS_CHECK
    const double a = mcarrays.alpha_a(inu, it, ir);
    const double s = mcarrays.alpha_s(inu, it, ir);
    const double e = a + s;
    const double alb = s / e;
    auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
    if (!same(p[0], a) || !same(p[1], s) || !same(p[2], e) || !(same(p[3], alb) || (p[3] != p[3] && alb != alb))) {
        std::fprintf(stderr,
                     "KIVOR internal error: alpha_cell(inu %d, it %d, ir %d) is not a copy of alpha_a / alpha_s "
                     "(call refresh_alpha_cell after changing them)\n",
                     inu, it, ir);
        std::abort();
    }
#endif
    return p;
}

// Trigonometry of one theta wall: cos(theta), sin(theta) and the cosine of the wall widened by 1e-6
// (the grazing test of find_next_crossing). The walker keeps a table of these per wall, so that a crossing
// costs no cosine of a wall; every value is the same std::cos / std::sin of the same argument that the
// crossing geometry would otherwise evaluate, so the results are unchanged.
struct WallTrig {
    double cos_t;
    double sin_t;
    double cos_wide;
};
WallTrig wall_trig_of(double theta);

// What find_next_crossing_trig needs besides the cell and the package: cos and sin of the package's
// polar angle, cos and sin of the cell's theta walls, and cos(theta_hi + 1e-6). With theta_known false
// cos_th and sin_th are not given: the crossing geometry computes them where it needs them (a package
// that continues the previous crossing's ray needs them only near the axis).
struct CellTrig {
    double cos_th;
    double sin_th;
    double cos_lo;
    double sin_lo;
    double cos_hi;
    double sin_hi;
    double cos_hi_wide;
    bool theta_known = true;
};

// find_next_crossing with the cosines and sines given (which must be those of theta, theta_lo and
// theta_hi); after a crossing of kind 2 ray.cos_theta / ray.sin_theta hold those of the wall crossed.
void find_next_crossing_trig(double r, double r_lo, double r_hi, double theta, double theta_lo, double theta_hi,
                             double mu, double phi, const CellTrig& trig, PhotonState& out, RayQuantities& ray);

// Azimuth phi in [0, 2 pi) of the direction at the ray point s (ray quantities b, d_z, z0), where w2 > 0
// is the squared distance of that point from the axis: phi = asin(x) for phi_in > 0, else pi - asin(x),
// with x = (d_z b^2 - z0 s) / (sqrt(w2) b) the sine of the azimuth (limited to [-1, 1]).
double local_azimuth(double s, double w2, double b, double d_z, double z0, double phi_in);

// ---- The walker's form of the crossing geometry: angles evaluated where they are needed
// Of a package's local state at a sphere crossing the walk needs the polar angle and the azimuth themselves
// only rarely: the next crossing continues the same ray (b, d_z, z0), the row of the new cell is the old
// one, and what the geometry and the walker decide from the angles (is theta inside the cell's walls, is
// phi below pi) follows from the cosine of theta and the sign of the sine of phi. acos and asin (a third of
// the time of a crossing) are therefore taken only where a value is read: at the end of a flight, for a
// package put back into the grid, near the axis, and where a decision is too close to call from the
// cosine or sine (then the value decides, as it always did). Every value so evaluated, and every decision,
// is bit for bit what evaluating the angles at the crossing gives.

// Cosine margin by which a pending theta lies inside its cell's walls: c < cos(theta_lo) - 1e-12 and
// c > cos(theta_hi) + 1e-12 (the wall cosines as wall_trig_of gives them). acos has a slope of at least 1
// in magnitude and an error below one unit in the last place, as has the wall cosine, so acos(c) then lies
// strictly between theta_lo and theta_hi: no comparison of the angle with a wall can come out otherwise.
inline constexpr double COS_CLEAR_OF_WALL = 1e-12;

// The polar angle and the azimuth of a package in the form the crossing geometry found them.
//   theta_pending  theta is acos(clamp_unit(cos_theta)) (a sphere crossing away from the axis); cos_theta
//                  lies inside the walls of the cell it was found in by COS_CLEAR_OF_WALL, so theta is
//                  strictly between those walls and below pi/2. PhotonState::theta is not set.
//   phi_pending    phi is azimuth_from_sine(az_num, az_w2, az_b, az_pos), with az_num = d_z b^2 - z0 s and
//                  az_w2 = w2 at the crossing point s and az_b = b (local_azimuth's form), and 2 pi minus
//                  that when az_mirrored (the mirror image at the equator). PhotonState::phi is not set.
// Where a flag is false the PhotonState holds the value.
struct PendingAngles {
    bool theta_pending = false;
    bool phi_pending = false;
    bool az_pos = true;
    bool az_mirrored = false;
    double cos_theta = 0.0;
    double az_num = 0.0;
    double az_w2 = 0.0;
    double az_b = 0.0;
};

// local_azimuth from its parts: x = clamp_unit(num / (sqrt(w2) b)), phi = asin(x) (phi_in_pos) or pi -
// asin(x), folded into [0, 2 pi).
double azimuth_from_sine(double num, double w2, double b, bool phi_in_pos);

// Evaluate what is pending into p.theta and p.phi, and clear the flags.
void settle_theta(PhotonState& p, PendingAngles& a);
void settle_phi(PhotonState& p, PendingAngles& a);
inline void settle_angles(PhotonState& p, PendingAngles& a) {
    settle_theta(p, a);
    settle_phi(p, a);
}

// What the sign of a pending azimuth's sine x tells of the azimuth phi. x is clearly away from 0 when
// |x| > 1e-12 (taken as az_num^2 > 1e-24 az_w2 az_b^2, without the root and the division): asin(x) then
// has the sign of x and, for x < 0, asin(x) + 2 pi stays below 2 pi (period() does not fold it to 0).
//   low            0 < phi < pi/2 (or just above): x clearly > 0, or a mirror image of x clearly < 0
//   to_half_pi     phi in [0, pi/2], possibly 0 or -0: x >= 0 (or -0), not clearly away from 0
//   high           3 pi/2 <= phi < 2 pi (or just below 3 pi/2): x clearly < 0, or a mirror image of x
//                  clearly > 0
//   unknown        the branch pi - asin(x) (an incoming azimuth of 0), x near 0 with a mirror, or NaN
enum class AzimuthRange : unsigned char { unknown, low, to_half_pi, high };

inline AzimuthRange azimuth_range(const PendingAngles& a) {
    if (!a.az_pos) return AzimuthRange::unknown;
    const bool clear = a.az_num * a.az_num > 1e-24 * (a.az_w2 * (a.az_b * a.az_b));
    if (!a.az_mirrored) {
        if (a.az_num > 0.0 && clear) return AzimuthRange::low;
        if (a.az_num >= 0.0) return AzimuthRange::to_half_pi;
        return clear ? AzimuthRange::high : AzimuthRange::unknown;
    }
    if (!clear) return AzimuthRange::unknown;
    return a.az_num < 0.0 ? AzimuthRange::low : AzimuthRange::high;
}

// A pending cosine c of theta clear of the walls with cosines cos_lo > cos_hi (COS_CLEAR_OF_WALL).
inline bool cos_clear_inside(double c, double cos_lo, double cos_hi) {
    return c < cos_lo - COS_CLEAR_OF_WALL && c > cos_hi + COS_CLEAR_OF_WALL;
}

// The comparisons of phi that the walk makes: phi < pi, phi > pi, phi >= pi and phi > 0. They are decided
// from the sign of az_num where the sine of the azimuth is clearly away from 0 (|x| > 1e-12; asin then
// keeps the sign and period() does not fold it back to 0), else from the value, which is then settled.
// Defined here, inline: they are made at every crossing, and the calls cost as much as the comparisons.
inline bool phi_below_pi(PhotonState& p, PendingAngles& a) {
    if (a.phi_pending) {
        const AzimuthRange k = azimuth_range(a);
        if (k == AzimuthRange::high) return false;
        if (k != AzimuthRange::unknown) return true;
        settle_phi(p, a);
    }
    return p.phi < kPi;
}

inline bool phi_above_pi(PhotonState& p, PendingAngles& a) {
    if (a.phi_pending) {
        const AzimuthRange k = azimuth_range(a);
        if (k == AzimuthRange::high) return true;
        if (k != AzimuthRange::unknown) return false;
        settle_phi(p, a);
    }
    return p.phi > kPi;
}

inline bool phi_at_least_pi(PhotonState& p, PendingAngles& a) {
    if (a.phi_pending) {
        const AzimuthRange k = azimuth_range(a);
        if (k == AzimuthRange::high) return true;
        if (k != AzimuthRange::unknown) return false;
        settle_phi(p, a);
    }
    return p.phi >= kPi;
}

inline bool phi_above_zero(PhotonState& p, PendingAngles& a) {
    if (a.phi_pending) {
        const AzimuthRange k = azimuth_range(a);
        if (k == AzimuthRange::low || k == AzimuthRange::high) return true;
        settle_phi(p, a);
    }
    return p.phi > 0.0;
}

// How the ray of a crossing starts: from the package's local state, or along the ray of the previous
// crossing (s_now = ray.s_cross; b, d_z, z0 kept, or d_z and z0 negated for the mirror image at the equator)
// for a package that sits unchanged where that crossing left it.
enum class RayStart { local_state, same_ray, mirrored_ray };

// phi = 2 pi - phi (the mirror image at the equator). Returns how the ray goes on: mirrored_ray, or
// same_ray for phi = pi, which the mirror leaves as it is (the package is then found unchanged at the
// crossing, as the ray's own continuation).
RayStart mirror_phi(PhotonState& p, PendingAngles& a);

// theta < theta_lo || theta > theta_hi for the walls with trigonometry lo and hi (false for a NaN theta):
// false where theta is pending and its cosine clear of both walls, else from the (settled) value.
inline bool theta_outside(PhotonState& p, PendingAngles& a, double theta_lo, double theta_hi, const WallTrig& lo,
                          const WallTrig& hi) {
    if (a.theta_pending) {
        if (cos_clear_inside(a.cos_theta, lo.cos_t, hi.cos_t)) return false;
        settle_theta(p, a);
    }
    return p.theta < theta_lo || p.theta > theta_hi;
}

// find_next_crossing_trig for the package (p, a) (which it reads before writing its result to (out, out_a),
// which may be the same objects): the crossing's local state with theta and phi possibly pending. trig's
// theta_known tells whether cos_th and sin_th are given (they are needed only for start = local_state and
// near the axis). A failed crossing (out.r = -1e30) comes back settled, as do crossings near the axis.
// ray.at_cross is not set.
void cross_cell(const PhotonState& p, const PendingAngles& a, double r_lo, double r_hi, double theta_lo,
                double theta_hi, const CellTrig& trig, RayStart start, PhotonState& out, PendingAngles& out_a,
                RayQuantities& ray);

// Near the symmetry axis the local state of a ray point cannot be computed from the ray quantities alone:
// the distance from the axis as s^2 + b^2 - z^2, a difference of nearly equal squares, has an error of a
// few 1e-16 r^2 and so resolves it only to ~1e-8 r (and comes out <= 0 below), and acos(z / r) resolves the
// polar angle only to ~1.5e-8 rad (it is exactly 0 below that). Where that squared distance is below
// NEAR_AXIS_W2 r^2, i.e. within 1e-4 r of the axis, the crossing geometry and the walker take the point's
// distance from the axis from a Cartesian frame of a known point of the ray (near_axis_angles). Farther
// out both ways agree to rounding, and the ordinary formulas are kept there.
inline constexpr double NEAR_AXIS_W2 = 1e-8;

// A known point of a ray and its direction in Cartesian coordinates of the point's meridional plane: the
// point at (x, 0, z) with x = r sin(theta) its distance from the axis, the direction (d_x, d_y, d_z) with d_x
// = mu sin(theta) - sqrt(1 - mu^2) sin(phi) cos(theta) along the cylindrical radius and d_y = sqrt(1 - mu^2)
// cos(phi) around the axis; s is the point's position along the ray.
struct AxisFrame {
    double x;
    double d_x;
    double d_y;
    double s;
};
AxisFrame axis_frame_of(double r, double cos_th, double sin_th, double mu, double sin_dir, double sin_phi,
                        double cos_phi, double s);

// Polar angle theta = atan2(w, z) and azimuth phi (the branch of local_azimuth, from phi_in) at the point s
// of the ray with quantities b, d_z, z0 through the frame f, with the distance from the axis w computed from
// the frame (an error of a few 1e-16 r, not 1e-8 r). Returns false for a point exactly on the axis
// (w = 0), where neither is defined; theta and phi are then unchanged.
bool near_axis_angles(const AxisFrame& f, double s, double b, double d_z, double z0, double phi_in, double& theta,
                      double& phi);

// Count the visit of package photcount.iphot to the real cell (it, ir): nvisit(it, ir) grows by one the
// first time the package is seen there (ilast(it, ir) < iphot), and ilast(it, ir) becomes iphot.
inline void count_cell_visit(int it, int ir) {
    if (photcount.ilast(it, ir) < photcount.iphot) {
        photcount.nvisit(it, ir) += 1;
        photcount.ilast(it, ir) = photcount.iphot;
    }
}

// ---- What a stretch of path leaves in a cell
// The one place where the cell walker, the radial march of a point-star package and the modified random
// walk tally: deposit_in_cell (the first two through add_stretch_tallies). Defined here and always inlined:
// it is the innermost work of the transport, and as a call into another file it costs 4 % of a run's time
// (5 to 6 % against the inlined form).

// The amounts one stretch of path leaves in a real cell, as the tallies take them. Every amount that is 0
// adds nothing.
//   absorbed   every grain population (isize, ispec) of the cell receives
//                enerabs(isize, ispec) += absorbed rho(ispec) kappa(isize, ispec) / alpha_abs     [erg/s]
//              with rho(ispec) = dustdens(1, ispec), kappa(isize, ispec) = kappa[kappa_stride (isize - 1 +
//              DUST_SIZE_MAX (ispec - 1))]: its share of the absorption. Species with dust_quantum = 1
//              receive nothing while the package may still be taken up by quantum-heated grains (iqstate > 0).
//   inu        the frequency of the two terms below (0: none)
//   scattered  scatsrc(inu) += scattered / (cellvol w(inu))
//   meanint    miquant(inu) += meanint / (cellvol w(inu) alpha_meanint 12.566371), only when iqstate != 0
struct CellDeposit {
    double absorbed = 0.0;
    const double* kappa = nullptr;
    std::size_t kappa_stride = 0;
    double alpha_abs = 1.0;
    int inu = 0;
    double scattered = 0.0;
    double meanint = 0.0;
    double alpha_meanint = 1.0;
};

// Add the deposit d to the tallies of the real cell (it, ir). miquant may be null where iqstate is 0.
[[gnu::always_inline]] inline void deposit_in_cell(int it, int ir, const CellDeposit& d, int iqstate,
                                                   CellFreqArray& scatsrc, CellFreqArray* miquant) {
    if (d.absorbed != 0.0) {
        // One base per cell for the per-population arrays (and one index for the (inu, it, ir) arrays below)
        // instead of the arrays' general index computation for every element: about 7 percent less time per
        // cell crossed. (isize, ispec) of one cell are contiguous in enerabs and dustdens, isize fastest.
        const std::size_t pop0 = PopCellArray::offset(1, 1, it, ir);
        double* enerabs = mcarrays.enerabs.data() + pop0;
        const double* rho = dustdenstemp.dustdens.data() + pop0;
        const int nspec = idust.dust_nr_species;
        for (int ispec = 1; ispec <= nspec; ++ispec) {
            if (iqstate > 0 && idust.dust_quantum(ispec) == 1) continue;
            const int pop = DUST_SIZE_MAX * (ispec - 1);
            const double rho_s = rho[pop];  // density of the first grain size, used for every size
            const int nsize = idust.dust_nr_size(ispec);
            for (int isize = 1; isize <= nsize; ++isize) {
                const double kap = d.kappa[d.kappa_stride * std::size_t(isize - 1 + pop)];
                enerabs[isize - 1 + pop] += d.absorbed * rho_s * kap / d.alpha_abs;
            }
        }
    }
    if (d.inu < 1) return;
    const std::size_t k = CellFreqArray::offset(d.inu, it, ir);
    const double vol_w = mcarrays.cellvol(it, ir) * dustopac.dust_freq_wgt(d.inu);
    if (d.scattered != 0.0) scatsrc.data()[k] += d.scattered / vol_w;
    if (iqstate != 0) miquant->data()[k] += d.meanint / (vol_w * d.alpha_meanint * kFourPiMeanIntensity);
}

// The deposit of a stretch of optical depth dtau (geometric length ds) at frequency inu in the real cell
// (it, ir), with the cell's coefficients alpha = {alpha_a, alpha_s, alpha_a + alpha_s, albedo} at inu (as
// alpha_cell_at gives them):
//   enerabs += enphot (1 - albedo) dtau rho(ispec) kappa_a(inu, isize, ispec) / alpha_a      [erg/s]
//   scatsrc += enphot albedo dtau / (cellvol w(inu))
//   miquant += enphot dtau / (cellvol w(inu) (alpha_a + alpha_s) 12.566371)
// with albedo = alpha_s / (alpha_a + alpha_s). A cell without extinction at inu (alpha_a + alpha_s = 0,
// where these are 0/0) receives only the mean intensity of the path, enphot ds / (cellvol w(inu) 12.566371).
[[gnu::always_inline]] inline void add_stretch_tallies(int inu, int it, int ir, const double* alpha, double dtau,
                                                       double ds, double enphot, int iqstate, CellFreqArray& scatsrc,
                                                       CellFreqArray& miquant) {
    const double a_ext = alpha[2];
    if (a_ext == 0.0) {
        // A cell that is transparent at this frequency: nothing is absorbed or scattered (the formulas
        // would give 0/0 = NaN and poison the cell's energy), and the mean intensity follows from the path
        // length itself, which is what dtau / (alpha_a + alpha_s) stands for.
        deposit_in_cell(it, ir, CellDeposit{.inu = inu, .meanint = enphot * ds}, iqstate, scatsrc, &miquant);
        return;
    }
    // alpha_a = 0 with scattering present: the albedo is 1 and the absorbed amount exactly 0, so that
    // enerabs is left alone (its share would be 0/0).
    const double albedo = alpha[3];
    const CellDeposit d{.absorbed = enphot * (1.0 - albedo) * dtau,
                        .kappa = mcarrays.kappa_a.at(inu, 1, 1),
                        .kappa_stride = FRSIZE_FREQ,
                        .alpha_abs = alpha[0],
                        .inu = inu,
                        .scattered = enphot * albedo * dtau,
                        .meanint = enphot * dtau,
                        .alpha_meanint = a_ext};
    deposit_in_cell(it, ir, d, iqstate, scatsrc, &miquant);
}

// ---- Anisotropic scattering (scatter.cpp; keyword iscat, block dustphase)

// The samplers of the scattering angle, henyeygreenstein and sample_table_cos, are dust's (dust/dust.h).

// Turn the direction (mu, phi) of the local frame by the scattering angle of cosine cos_t, at the azimuth
// psi [rad] about the old direction; stable for a direction along the radial vector (mu = 1 or -1). On
// return mu is in (-1, 1] (exactly -1, straight through the centre, becomes the next double above it) and
// phi in [0, 2 pi).
void rotate(double& mu, double& phi, double cos_t, double psi);

// The new direction of a package scattered in cell (it, ir) at frequency inu, for iscat = 1 or 2: the
// species by its share of alpha_s, the scattering angle from its phase function, a uniform azimuth.
void draw_scattered_direction(PhotonState& pkg, int inu, int it, int ir, int& iseed);

// ---- The modified random walk (mrw.cpp; keyword imrw)

// Forget the path spectra kept between steps (prep_monte_carlo_arrays calls it: the opacities, densities
// or temperature grid of the new run may differ).
void mrw_clear_cache();

// Probability that a package diffusing from the centre of a sphere is still inside it at the reduced path
// y = D s / R^2: S(y) = 2 sum_{n>=1} (-1)^(n+1) exp(-n^2 pi^2 y), evaluated from its fast-converging form on
// either side of y = 0.1; 1 for y <= 0.
double mrw_survival(double y);

// The reduced first-passage path y with S(y) = u, for a uniform number u in (0, 1): y of a package that
// leaves the sphere after the path s = y R^2 / D.
double mrw_first_passage_y(double u);

// One step of the modified random walk of a package of iqstate 0 in cell (it, ir), if the cell is thick
// enough for it (see mrw.cpp): the package moves to the surface of a sphere inside the cell, the tallies
// of the skipped path are added, an absorption event in the cell gives it a new frequency (inucur), and it
// leaves the sphere outward. Returns false, drawing nothing and changing nothing, when the step
// does not apply.
bool modified_random_walk_step(int ir, int it, int nth2, PhotonState& pkg, int& inucur, TdustArray& tdust,
                               CellFreqArray& scatsrc, double enphot, int imethod, int ifast, double enthres,
                               int& iseed);

}  // namespace kivor
