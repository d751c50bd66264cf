// kivor-observe: the observables of a computed model, by ray tracing the source function.
//
// The program in the order the light takes, one job to a file (this header declares the first three):
// - the observation model, the extinction and emissivity of every cell at the frequencies of the
//   observation (obsmodel.cpp, from kivor's results that results.cpp reads; the source function inside
//   a cell, source.cpp; the phase functions and the star's light for the single scattering, phase.cpp);
// - the formal solution along one ray (formal.cpp), through the pieces that the ray geometry cuts
//   (raygeom.cpp);
// - the instruments, which choose the rays and add up what arrives along them: SEDs (sed.cpp), images
//   (image.cpp);
// - calibration and result files: flux densities at the observer's distance and every file format
//   (output.h, output.cpp);
// - the run that loads a model, observes it and writes the results (run.h, run.cpp), and the command
//   line (cli.h, cli.cpp).
//
// After kivor has computed the dust temperatures and the scattering source of a model, the emergent
// intensity toward a distant observer follows from the formal solution of the transfer equation along
// straight rays, with no photon noise:
//
//   dI/ds = j - alpha I,   j = sum over species of rho kappa_abs B_nu(T) + j_scat,   alpha = alpha_a + alpha_s,
//
// where j_scat = alpha_s J_nu is the isotropic scattering emissivity that kivor wrote to scatsource.dat
// (erg/s/cm^3/Hz/sr). The extinction alpha is constant in a cell. The source function S = j / alpha is
// either constant in a cell (SourceForm::constant), when a ray of length ds gives
//   I_out = I_in exp(-dtau) + S (1 - exp(-dtau)),   dtau = alpha ds,
// or varies inside the cell (SourceForm::linear, source.cpp): the thermal emission follows a linear
// profile of the heating in 1/r and |cos theta| from the neighbouring cells, with the cell's spectrum, and
// the scattering source is linear in 1/r and |cos theta| at every frequency; an optically thick cell then
// shows the source function near its surface rather than its mean. The piece of the ray is cut where r
// or |cos theta| turn or bend, and over each part S is taken linear in tau between its two ends:
//   I_out = I_in exp(-dtau) + S_in [(1 - exp(-dtau)) / dtau - exp(-dtau)] + S_out [1 - (1 - exp(-dtau)) / dtau].
//
// The scattered light is either that isotropic emissivity alone (kivor's jscat) or, with the single
// scattering of the star's light (add_single_scattering, formal.cpp), the exact emissivity
// alpha_s F*(r) p(Theta) of the star's direct light scattered once toward the observer, with the phase
// function of the dust (phase.cpp) and its linear polarisation, and as isotropic emissivity only the light
// other than the star's direct light (set_isotropic_scattering). Only that term is polarised: a ray carries
// its signed polarised intensity P beside I, and the instruments turn it into Stokes Q and U (stokes_qu).
//
// Geometry. The model is axially symmetric and mirrored at the equator: a cell (it, ir) of the upper half
// stands for itself and its mirror image, and a ray meets it in both hemispheres. A ray toward an observer
// at inclination i (angle between the line of sight and the symmetry axis) is p(s) = u e1 + v e2 + s n
// with n = (sin i, 0, cos i), e1 = (0, 1, 0), e2 = (-cos i, 0, sin i): u, v are its image-plane
// coordinates, s runs toward the observer. Its distance from the centre is sqrt(b^2 + s^2) with
// b = sqrt(u^2 + v^2), its height above the equator z0 + s dz with z0 = v sin i and dz = cos i. The
// points where it crosses the spherical walls r = ri(k), the double cones |z| = r cos(thetai(k)) and the
// equatorial plane are the roots of quadratic (or linear) equations in s; between two neighbouring roots
// it lies in one cell, which its midpoint names. So every cell is entered and left exactly at its walls.
//
// The star is a disk of uniform surface intensity S_star (starspectrum.inp) and radius R_star at the
// centre; a ray with b < R_star starts on its near surface. Other rays start behind the model with the
// intensity of the external field (external_meanint.inp, zero without it).
#pragma once

#include <string>
#include <vector>

#include "core/physics.h"

namespace kivor::observe {

// Physical constants [cgs]; pi, c and the parsecs are core's (core/physics.h).
using kivor::kLightSpeed;  // cm/s
using kivor::kPi;
// The distances of kivor-observe are in IAU parsecs (3.0856775814913673e18 cm). kivor's spectrum_all.dat
// is at 1 pc = 3.08572e18 cm (kParsecSpectrum), 1.4e-5 longer: at the same distance in pc its fluxes are
// 2.7e-5 lower than kivor-observe's.
inline constexpr double kParsec = kParsecIau;             // cm
inline constexpr double kAU = 1.495978707e13;             // cm
inline constexpr double kJansky = 1e-23;                  // erg/s/cm^2/Hz
inline constexpr double kRadToArcsec = 206264.80624709636;

// The walls of the mirrored grid as the ray tracer uses them.
struct RayGrid {
    int nr = 0;
    int nth2 = 0;
    std::vector<double> ri;      // radial walls ri(1..nr+1) at [0..nr] [cm]
    std::vector<double> thetai;  // theta walls of the upper half at [0..nth2]: 0 at the pole .. pi/2
    std::vector<double> costh;   // cos(thetai), [0] = 1 .. [nth2] = 0
    int ncell() const { return nr * nth2; }
};

// Index of cell (it, ir), it = 1..nth2, ir = 1..nr, in the per-cell tables.
inline int cell_index(const RayGrid& g, int it, int ir) { return (ir - 1) * g.nth2 + (it - 1); }

// A straight ray toward the observer: impact parameter b [cm], height z0 [cm] of its point of closest
// approach above the equator, and dz, the axial component of its direction (|dz| <= 1).
struct Ray {
    double b;
    double z0;
    double dz;
};

// The ray through image point (u, v) [cm] for an observer at inclination incl [rad].
Ray ray_at(double u, double v, double incl);

// A piece of a ray inside one cell: the cell's index, the length ds [cm], the position s [cm] along the
// ray where it begins, and the wall where it ends: 1/r of the sphere there [1/cm] (0 if it ends on a
// cone), or |cos theta| of the cone there (0 at the equator, -1 if it ends on a sphere).
struct Segment {
    int cell;
    double ds;
    double s;
    double end_rinv;
    double end_mu;
};

// A crossing of a ray with a double cone |cos theta| = mu (mu = 0: the equatorial plane) at s [cm].
struct ConeRoot {
    double s;
    double mu;
};

// The cell containing the point at distance r from the centre and height |z| above the equator, or -1
// inside the central hole (r < ri(1)); a point beyond the outer wall is put in the outermost cell.
int find_cell(const RayGrid& g, double r, double absz);

// The pieces of a ray inside the model from s = s_from (or the point where it enters the outer sphere,
// whichever is later) to the point where it leaves the outer sphere, in the order the ray passes them.
// The central hole has no pieces. `roots` is scratch space, kept by the caller to avoid allocations.
void ray_segments(const RayGrid& g, const Ray& ray, double s_from, std::vector<Segment>& out,
                  std::vector<ConeRoot>& roots);
// The same pieces up to s = s_to only, where that comes before the outer sphere: a flight that needs only
// its first stretch skips the rest. The piece cut at s_to ends on no wall (end_rinv 0, end_mu -1).
void ray_segments(const RayGrid& g, const Ray& ray, double s_from, double s_to, std::vector<Segment>& out,
                  std::vector<ConeRoot>& roots);

// ---- The observation model ----

// How the source function S = j / alpha varies inside a cell.
enum class SourceForm {
    constant,  // one value per cell and frequency: the cell's emission spread evenly over it
    linear,    // linear in 1/r and |mu| = |cos theta| inside the cell, from the neighbouring cells
};

// The varying source function in one cell at one frequency: S = src + grad_rinv (1/r - rinv_bar) +
// grad_mu (|mu| - mubar), and the extinction there.
struct SourceCoef {
    double alpha;      // extinction [1/cm]
    double src;        // the cell's S = j / alpha [erg/s/cm^2/Hz/sr]
    double grad_rinv;  // [S times cm]
    double grad_mu;    // [S]
};

// The frame of a cell for its varying source function: the means of 1/r [1/cm] and |mu| over its volume,
// and how far 1/r and |mu| may depart from linear along a part of a ray in it for S to stay linear along
// the part to 1 % of itself (infinite where S has no slopes).
struct CellFrame {
    double rinv_bar;
    double mubar;
    double bend_rinv;
    double bend_mu;
};

// The phase functions of the dust species at the frequencies of the observation, for the single
// scattering of the star's light (phase.cpp). For a species s at frequency k, p(mu) is the phase function
// normalised to 2 pi int p dmu = 1 [1/sr] and q(mu) its polarised part, q / p = -Z12 / Z11 the linear
// polarisation of unpolarised light scattered through the angle with cos theta = mu (positive:
// perpendicular to the scattering plane):
// - iscat 0: isotropic, p = 1 / (4 pi), q = 0;
// - iscat 1: Henyey-Greenstein, p = (1 - g^2) / (4 pi (1 + g^2 - 2 g mu)^(3/2)), g interpolated linearly in
//   log nu between the model's frequencies, and the approximate polarisation of White (1979),
//   q / p = kHgPolarisationMax (1 - mu^2) / (1 + mu^2);
// - iscat 2: the tabulated Z11 and -Z12 of dustphase_<i>.inp, linear in mu between the grid angles (as the
//   Monte Carlo takes Z11), normalised per model frequency by the integral of Z11 and interpolated
//   linearly in log nu between the model's frequencies.
// A species without a table (one that never scatters) is isotropic.
inline constexpr double kHgPolarisationMax = 0.5;
struct ScatteringPhase {
    int iscat = 0;
    int nspec = 0;
    int nf = 0;
    std::vector<double> g;                 // iscat 1: [species * nf + k]
    std::vector<std::vector<double>> mu;   // iscat 2: per species the cosines of its angles, 1 falling to -1
    std::vector<std::vector<double>> p11;  // iscat 2: per species p at [k * nang + j]
    std::vector<std::vector<double>> q12;  // iscat 2: per species q at [k * nang + j]
    std::vector<double> pmax;              // the largest p of any species at [k]
};

// p and q of species `species` (0-based) at frequency k and cos theta = mu (see ScatteringPhase).
void phase_of(const ScatteringPhase& ph, int species, int k, double mu, double& p, double& q);

// The model as the observer's ray tracer needs it, at the frequencies of the observation.
struct ObsModel {
    RayGrid grid;
    int nf = 0;
    std::vector<double> nu;          // frequencies of the observation [Hz]
    std::vector<double> alpha;       // extinction alpha_a + alpha_s [1/cm] at [cell * nf + k]
    std::vector<double> alpha_scat;  // its scattering part alpha_s [1/cm] at [cell * nf + k]
    std::vector<double> emis;        // emissivity j [erg/s/cm^3/Hz/sr] at [cell * nf + k]
    std::vector<double> star_int;    // stellar surface intensity S_star [erg/s/cm^2/Hz/sr] at [k]
    std::vector<double> background;  // external-field intensity J_ext [erg/s/cm^2/Hz/sr] at [k]
    double r_star = 0.0;             // stellar radius [cm]
    double r_out = 0.0;              // outer wall of the grid [cm]
    bool has_background = false;     // an external field is given
    std::vector<double> jscat;       // the scattering part of emis [erg/s/cm^3/Hz/sr] at [cell * nf + k]
    std::vector<double> heating;     // thermal emission per gram of dust, sum rho int kappa_abs B dnu / sum rho
                                     // over the model's frequency grid [erg/s/g/sr] at [cell]
    std::vector<double> heating_alpha;  // the Planck mean of the extinction at the dust's temperatures [1/cm]
    SourceForm source = SourceForm::constant;
    std::vector<SourceCoef> coef;  // the varying source function (add_source_slopes) at [cell * nf + k]
    std::vector<CellFrame> frame;  // at [cell]
    // The scattering part of coef (its src, grad_rinv and grad_mu; alpha unused), filled by
    // add_source_slopes when `parts` is set: the thermal part is coef minus it.
    bool parts = false;
    std::vector<SourceCoef> coef_scat;
    // The single scattering of the star's direct light (add_single_scattering): traced where `single`.
    bool single = false;
    // The isotropic emissivity is the diffuse field of packages at the observed frequencies (--scattered mc).
    bool diffuse = false;
    ScatteringPhase phase;
    std::vector<double> scat_weight;  // rho_s kappa_scat,s / alpha_s of every species at [(cell * nf + k) * nspec + s]
    std::vector<double> tau_star;     // radial optical depth from the star to the cell's inner wall at [cell * nf + k]
    std::vector<double> star_lum;     // pi S_star R_star^2 [erg/s/Hz/sr] at [k]: F*(r) = star_lum exp(-tau) / r^2
    std::vector<double> ln_scat_lum;  // ln(alpha_s star_lum) at [cell * nf + k] (-infinity where 0)
    // Whether the light carries linear polarisation: the single scattering with an anisotropic phase
    // function (iscat 1 or 2).
    bool polarised() const { return single && phase.iscat >= 1; }
};

// The parts of the light that arrives along a ray (or of a flux), one block of nf values each in this
// order: the star seen directly (its surface intensity times the transmission), the external field seen
// directly, the scattering source term and the dust's thermal emission along the ray. They add up to the
// total intensity.
enum RayPart { kPartStar = 0, kPartBackground = 1, kPartScattered = 2, kPartThermal = 3 };
inline constexpr int kRayParts = 4;

// The varying source function of every cell (see source.cpp) from alpha, emis, jscat and heating, and
// m.source = SourceForm::linear. Its mean over the volume of a cell is the cell's S = j / alpha whatever
// the slopes, so the emission of every cell, and with it the flux of an optically thin model, stays that
// of kivor's cell; it is nowhere negative.
void add_source_slopes(ObsModel& m);

// The observation model from the model state that read_all() filled, the dust temperatures and the
// scattering emissivity of ModelResults (the values of dusttemp_final.dat and scatsource.dat), at the
// frequencies nu_obs [Hz] (each inside the model's frequency grid;
// between grid points the opacities, the mean intensity behind the scattering source and the stellar and
// external spectra are interpolated in log-log, the Planck function is exact), with the source function
// of the given form. A cell whose emission or extinction is not a finite number throws
// std::runtime_error naming the cell with its temperatures and densities.
struct ModelResults {
    int npop = 0;               // dust populations: the grain sizes of every species, species outer
    std::vector<double> tdust;  // [pop * ncell + cell] [K]
    std::vector<double> jscat;  // [cell * freq_nr + inu - 1] [erg/s/cm^3/Hz/sr]
};
// What the observation model holds besides the total emission: the scattering part of the varying
// source function for the parts of an SED (ObsModel::parts), and whether the scattering source term is
// traced at all (without it, the emission is the dust's thermal emission alone; the extinction keeps
// its scattering part, the light that scattering takes out of a ray).
struct ObsModelFlags {
    bool parts = false;
    bool scattering = true;
};
ObsModel make_obs_model(const ModelResults& res, const std::vector<double>& nu_obs,
                        SourceForm form = SourceForm::linear, ObsModelFlags flags = {});

// Replaces the isotropic scattering emissivity of the model by jscat [erg/s/cm^3/Hz/sr] at
// [cell * nf + k]: emis becomes the thermal emission plus jscat, and where the model has the varying source
// function (SourceForm::linear) its slopes are made anew (add_source_slopes), so the model stays whole.
// With the single-scattering term the isotropic emissivity must be that of the light other than the
// star's direct light (0 for the single scattering alone). The thermal emission is taken as emis - jscat:
// exact for a model made without the scattering source (ObsModelFlags::scattering), to the rounding of the
// larger part otherwise.
void set_isotropic_scattering(ObsModel& m, const std::vector<double>& jscat);

// The single scattering of the star's direct light into the line of sight, with the phase functions of
// the model's scattering mode iscat (0, 1, 2; read_dust_phase(iscat) must have read them): the phase
// functions and the species' shares of alpha_s at the observed frequencies, the radial optical depth
// from the star to every cell's inner wall and the star's luminosity per steradian; then m.single is set
// and trace_ray adds the term (see formal.cpp). Needs the model state that read_all() filled.
void add_single_scattering(ObsModel& m, int iscat);

// Where a frequency lies in the model's grid: the two grid points (0-based) and the weight of the
// second in log nu; a frequency within 1e-10 relative of a grid point takes that point alone. Throws
// std::invalid_argument outside the grid.
struct FrequencyBracket {
    int i0;
    int i1;
    double w;
};
FrequencyBracket frequency_bracket(double nu);
// Interpolation in log-log between two positive values at the bracket's points, linear in log nu otherwise.
double interpolate_log(const FrequencyBracket& br, double y0, double y1);

// dusttemp_final.dat and scatsource.dat of the model that read_all() read, checked against its grid,
// frequencies and species. A file for another model, or a value below 0 or not a finite number (named
// with its cell), throws std::runtime_error; an unreadable file stops (KivorStop) with the free-format
// reader's message.
ModelResults read_model_results();

// The grid of the model state (read_all() must have run).
RayGrid grid_from_state();

// ---- The formal solution along one ray ----

// A point of a ray: its position s [cm], 1/r [1/cm] and |cos theta| there.
struct RayPoint {
    double s;
    double rinv;
    double mu;
};

// Per-thread scratch of the ray tracer.
struct TraceScratch {
    std::vector<Segment> segs;
    std::vector<ConeRoot> roots;
    std::vector<RayPoint> ends;  // the end of every piece
    std::vector<double> single;  // the single-scattered intensity and polarised intensity of a ray, 2 nf
    // The single scattering's work space (formal.cpp): per frequency and per frequency of a piece, the
    // points of its sub-pieces; the frequencies' indices; their species' shares; the rest of the ray's light.
    std::vector<double> single_work;
    std::vector<int> single_freq;
    std::vector<const double*> single_weight;
    std::vector<double> single_rest;
};

// Intensity [erg/s/cm^2/Hz/sr] arriving at the observer along one ray at every frequency of the model,
// into intensity[0..nf-1]. with_star: a ray with b < R_star starts on the stellar surface; without, the
// star is left out (the image adds it on its own). With subtract_background the external field's
// intensity is subtracted (the background that an observer removes).
// With `parts` (kRayParts blocks of nf values, m.parts set for the linear source) the parts of the
// intensity (RayPart) too: the subtracted background is taken off the background's part; the total in
// `intensity` is computed as without them.
// With m.single the single scattering of the star's light is added to the intensity (and to the scattered
// part), and `pol`, where given, receives at every frequency the signed polarised intensity P
// [erg/s/cm^2/Hz/sr] of the ray: positive for linear polarisation perpendicular to the plane of the ray
// and the star (the projected radius vector), negative parallel to it; 0 without m.single. Only the
// single-scattering term is polarised.
void trace_ray(const ObsModel& m, const Ray& ray, bool with_star, bool subtract_background, double* intensity,
               TraceScratch& scratch, double* parts = nullptr, double* pol = nullptr);

// Stokes Q and U (IAU: the angle chi from north through east, Q > 0 along north-south, U > 0 along
// north-east) of a polarised intensity P at the image position x (to the west), y (to the north) from the
// star: P > 0 is perpendicular to the radius vector, at chi = phi + 90 deg with phi = atan2(-x, y) its
// position angle, so Q = -P cos 2 phi = P (x^2 - y^2) / rho^2 and U = -P sin 2 phi = 2 P x y / rho^2
// (0 at the star itself).
inline void stokes_qu(double p, double x, double y, double& q, double& u) {
    const double rho2 = x * x + y * y;
    if (!(rho2 > 0.0)) {
        q = 0.0;
        u = 0.0;
        return;
    }
    q = p * (x * x - y * y) / rho2;
    u = p * 2.0 * x * y / rho2;
}

// ---- Instruments ----
//
// An instrument is a function observe_KIND(model, ..., options) in a file of its own. It chooses the
// rays toward the observer, traces each with trace_ray, and records what arrives as the luminosity per
// steradian toward the observer, L_nu,Omega = d^2 F_nu [erg/s/Hz/sr], at every frequency of the
// observation, with the number of rays it took. It neither calibrates nor writes: output.h turns its
// record into flux densities at the observer's distance and writes the result files.

// Run fn(i, thread) for i = 0..n-1 on `threads` threads (thread = 0..threads-1); each i runs once.
template <class F>
void parallel_for(long n, int threads, F fn);

// Spectral energy distributions (sed.cpp).
struct SedOptions {
    double tol = 0.01;             // the estimated relative error to reach at every frequency
    long max_rays = 4000000;       // the most rays one inclination may use
    int threads = 1;
    bool subtract_background = false;
    bool parts = false;              // the parts of the flux too (the model made with ObsModelFlags::parts)
    std::vector<double> apertures;   // radii [cm] in the image plane about the star of circular apertures
    bool stokes = false;             // Stokes Q and U of the flux too (a model with m.single)
};
struct SedResult {
    std::vector<double> flux;  // d^2 F_nu [erg/s/Hz/sr] at every frequency of the model
    std::vector<double> parts;  // with SedOptions::parts: the parts of flux, [part * nf + k] (RayPart)
    std::vector<double> aperture_flux;  // d^2 F_nu within each aperture, [aperture * nf + k]
    // With SedOptions::stokes: d^2 Q at [k] and d^2 U at [nf + k] (IAU, north the projected symmetry
    // axis). U is 0: the mirror image of every ray in the projected axis has the opposite U.
    std::vector<double> stokes;
    double change = 0.0;       // the estimated relative error, largest over the frequencies (infinite,
                               // and never converged, when a flux is not a finite number)
    long nrays = 0;
    bool converged = false;
};
// The flux of the model at inclination incl [rad] as the luminosity per steradian toward the observer,
// L_nu,Omega = d^2 F_nu [erg/s/Hz/sr] at every frequency of the model: divide by d^2 for the flux at
// distance d. Rays are concentric on the star, refined at every radial wall, and doubled in radius or
// azimuth where the flux still changes until the estimated error is below tol at every frequency: from the
// signed changes of the radial intervals' contributions at the last doubling in radius and the larger of
// the last two in azimuth, the magnitude of their sum in radius and in azimuth plus the root of the sum of
// their squares (changes that add up count in full, those of alternating sign, as the Monte Carlo noise of
// the cells gives them, as independent errors; see sed.cpp). The parts of the flux (and Stokes Q) ride along on the same rays
// and weights; they do not enter the refinement, so the total is the same with or without them.
// An aperture's radius inside the model is a further edge of the radial intervals, and the flux within
// it the sum of the intervals inside; its error (the same estimate over the intervals inside) is held
// below tol of its own flux as well.
SedResult observe_sed(const ObsModel& m, double incl, const SedOptions& opt);

// Images (image.cpp).
struct ImageOptions {
    int npix = 256;
    double size = 0.0;      // full field of view [cm]
    double incl = 0.0;      // [rad]
    double pa = 0.0;        // position angle of the projected symmetry axis, from north through east [rad]
    double tol = 0.03;      // error budget of a pixel relative to its value (see image.cpp)
    int max_depth = 7;      // the deepest sub-division of a pixel (2^depth samples along a side)
    int threads = 1;
    bool subtract_background = false;
    // Stokes I, Q, U (IAU, stokes_qu) of the polarised light of a model with m.single: Q and U are
    // integrated over the pixels as I is, and enter the pixel's refinement test with I's budget.
    bool stokes = false;
};
struct ImageResult {
    int npix = 0;
    int nf = 0;
    int nstokes = 1;  // 3 with ImageOptions::stokes: the planes I, Q, U
    // The luminosity per steradian of each pixel [erg/s/Hz/sr] (divide by d^2 for its flux), at
    // [((stokes * nf + k) * npix + iy) * npix + ix]; ix grows to the west (right), iy to the north (up).
    std::vector<double> pix;
    long nrays = 0;
};
ImageResult observe_image(const ObsModel& m, const ImageOptions& opt);

}  // namespace kivor::observe

#include "observe/parallel_impl.h"
