// Calibration and result files of kivor-observe. The instruments record the luminosity per steradian
// toward the observer [erg/s/Hz/sr], of the whole model (SEDs) or of each pixel (images); here it becomes
// the flux density at the observer's distance [Jy, Jy/pixel], the pixels get their size on the sky, and
// every format a result is kept in is written: an SED as text (.dat) and as a FITS binary table, an image
// as a FITS cube (libcfitsio). Each file is written under PATH.tmp beside its final name and renamed when
// complete: a result file is whole or absent. A result of a new kind is a table of its own below, filled
// from the instrument's record with the calibration, and a writer for each of its formats.
#pragma once

#include <string>
#include <vector>

#include "observe/observe.h"

namespace kivor::observe {

// The observer's distance and what it makes of what the instruments record.
struct Calibration {
    double distance_pc = 1.0;
    // The flux density [Jy] at the distance d = distance_pc kParsec of each luminosity per steradian
    // L [erg/s/Hz/sr] of a record: L / (d^2 kJansky).
    std::vector<double> jansky(const std::vector<double>& lum) const;
    // The angle [arcsec] that a length [AU] across the line of sight subtends (1 AU at 1 pc: 1 arcsec).
    double arcsec(double au) const { return au / distance_pc; }
};

// The form of the source function inside a cell as the result files name it: "linear" or "constant".
const char* source_name(SourceForm f);

// A number in a message, a header line or a file name: up to 6 significant digits, no trailing zeros.
std::string short_number(double v);

// The model and the run behind a result, as every FITS file states it in its primary header (the keys
// of kivor-tools' own files where they overlap: CREATOR, TOOLVER, DATE, STAR_R, STAR_M, STAR_L, STAR_T,
// GRID_NR, GRID_NT, GRID_NF, NPHOT, SEED, DUSTMASS, NSPEC; and RUNID, OBSOPTS). A value below 0 (a count)
// or not a number, or an empty text, is left out.
struct Provenance {
    std::string version;   // of kivor-observe
    std::string date;      // UTC, YYYY-MM-DDThh:mm:ss
    std::string options;   // the command line
    std::string run_id;    // of kivor's results (kivor_results.info)
    double star_r = -1.0;  // [R_sun]
    double star_m = -1.0;  // [M_sun]
    double star_l = -1.0;  // [L_sun], from the stellar spectrum
    double star_t = -1.0;  // [K], from L and R
    long grid_nr = -1;
    long grid_nt = -1;  // theta cells of the upper half
    long grid_nf = -1;
    long nphot = -1;
    long seed = 0;
    bool has_seed = false;
    double dust_mass = -1.0;  // [M_sun]
    long nspec = -1;
};

// ---- SEDs ----

// One inclination of an SED: the flux density at every wavelength [Jy] and how its rays converged.
struct SedColumn {
    double incl_deg = 0.0;
    std::vector<double> jy;
    long nrays = 0;
    double change = 0.0;  // the estimated relative error, largest over the frequencies
    std::vector<double> parts;     // the parts of jy [part * nlambda + k] (RayPart); empty without them
    std::vector<double> aperture;  // jy within each aperture [aperture * nlambda + k]
    std::vector<double> stokes;    // Stokes Q [Jy] at [k] and U at [nlambda + k]; empty without polarisation
};

// The external field behind the model as the SED's header states it.
enum class Background {
    none,        // the model has no external field
    included,    // its intensity is part of every ray inside the model
    subtracted,  // its intensity was subtracted from every ray (the observer's sky background)
};

// An SED as its files hold it: the wavelengths [micron] and frequencies [Hz] of the observation and one
// column per inclination.
struct SedTable {
    Calibration cal;
    std::vector<double> lambda_um;
    std::vector<double> nu;
    std::vector<SedColumn> columns;
    SourceForm source = SourceForm::linear;
    Background background = Background::none;
    bool parts = false;                   // the columns hold the parts of the flux
    bool scattering = true;               // false: the scattering source term was left out
    bool single = false;                  // the scattered light is the single scattering of the star's light
    bool diffuse = false;                 // ... and the diffuse field at the observed frequencies (--scattered mc)
    std::vector<double> aperture_arcsec;  // radii of the apertures [arcsec]
    bool stokes = false;                  // the columns hold Stokes Q and U of the flux
    Provenance provenance;
};

// PATH as text: "#" header lines (the distance [pc], the inclinations [deg], per inclination its rays and
// estimated error, the external field where there is one, the form of the source function, the columns),
// then per wavelength lambda [micron], nu [Hz] and F_nu [Jy] at each inclination, followed (line "# columns
// after the fluxes: K") by the parts of F_nu at each inclination (star direct, scattered, thermal, and the
// external field's where the model has one), F_nu within each aperture at each inclination and, with
// polarisation, Q and U of F_nu [Jy] at each inclination (Q(1), U(1), Q(2), ...; the line "# polarised
// flux: ..." names them). Stops
// (KivorStop, the free-format writer's message) when the file cannot be written.
void write_sed_text(const std::string& path, const SedTable& sed);

// A binary table SED with columns WAVELENGTH [um], FREQUENCY [Hz] and FLUX1..FLUXn [Jy] (the column of
// inclination INCLi), then STARi, SCATi, THERMi (and BKGi) the parts of FLUXi and APjFLUXi the flux within
// aperture j (radius APRADj [arcsec]), and with polarisation POLQi, POLUi (Stokes Q and U of FLUXi [Jy],
// IAU); the keys DISTANCE [pc], NINCL, INCL1..INCLn [deg], SRCFUNC and the provenance. Throws
// std::runtime_error when the file cannot be written.
void write_sed_fits(const std::string& path, const SedTable& sed);

// Every file of an SED: BASE.dat (write_sed_text) and BASE.fits (write_sed_fits). Throws
// std::runtime_error when one cannot be written.
void write_sed_files(const std::string& base, const SedTable& sed);

// ---- Images ----

// What the file of an image cube says about it besides its pixels.
struct ImageMeta {
    Calibration cal;
    int npix = 0;
    double size_au = 0.0;  // the field of view
    double incl_deg = 0.0;
    double pa_deg = 0.0;
    long nrays = 0;
    std::vector<double> lambda_um;
    SourceForm source = SourceForm::linear;
    int nstokes = 1;  // 3: the planes I, Q, U of polarised light
    bool single = false;  // the scattered light is the single scattering of the star's light (key SCATMODE)
    bool diffuse = false;  // ... and the diffuse field at the observed frequencies (SCATMODE = 'mc')
    Provenance provenance;
};

// A cube NAXIS1 = NAXIS2 = npix, NAXIS3 = the wavelengths, values jy_per_pixel[(k * npix + iy) * npix + ix]
// with ix growing to the west, iy to the north; with meta.nstokes = 3 a fourth axis NAXIS4 = 3, STOKES
// (CRPIX4 = CRVAL4 = CDELT4 = 1: the planes I, Q, U, [((s * nl + k) * npix + iy) * npix + ix]) and POLCONV =
// 'IAU'. Celestial axes RA---TAN/DEC--TAN about (0, 0) with the
// pixel scale at the distance; the wavelength axis WAVE in micron (a WAVE-TAB table when the wavelengths
// are not evenly spaced); keys PIXSCALE [arcsec], PIXAU, FOV_AU, DISTANCE [pc], INCL, POSANG [deg],
// LAMBDA1..n [um], SRCFUNC (the form of the source function), BUNIT = 'Jy/pixel'. Throws
// std::runtime_error when the file cannot be written.
void write_image_fits(const std::string& path, const std::vector<double>& jy_per_pixel, const ImageMeta& meta);

// The file of the image at inclination incl_deg: BASE_i<incl>.fits.
std::string image_path(const std::string& base, double incl_deg);

}  // namespace kivor::observe
