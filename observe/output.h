// FITS files of kivor-observe (libcfitsio): image cubes (x, y, wavelength) in Jy/pixel and the SED table.
#pragma once

#include <string>
#include <vector>

namespace kivor::observe {

struct ImageMeta {
    int npix = 0;
    double size_au = 0.0;
    double distance_pc = 0.0;
    double incl_deg = 0.0;
    double pa_deg = 0.0;
    long nrays = 0;
    std::vector<double> lambda_um;
    std::string source;  // the form of the source function in a cell: "linear" or "constant"
};

// A cube NAXIS1 = NAXIS2 = npix, NAXIS3 = the wavelengths, values jy_per_pixel[(k * npix + iy) * npix + ix]
// with ix growing to the west, iy to the north. Celestial axes RA---TAN/DEC--TAN about (0, 0) with the
// pixel scale at the distance; the wavelength axis WAVE in micron (a WAVE-TAB table when the wavelengths
// are not evenly spaced); keys PIXSCALE [arcsec], PIXAU, FOV_AU, DISTANCE [pc], INCL, POSANG [deg],
// LAMBDA1..n [um], SRCFUNC (the form of the source function), BUNIT = 'Jy/pixel'. Throws
// std::runtime_error when the file cannot be written; the file then does not exist (it is written under
// PATH.tmp and renamed when complete).
void write_image_fits(const std::string& path, const std::vector<double>& jy_per_pixel, const ImageMeta& meta);

struct SedMeta {
    double distance_pc = 0.0;
    std::vector<double> incl_deg;
    std::vector<double> lambda_um;
    std::vector<double> nu;
    std::string source;
};

// A binary table SED with columns WAVELENGTH [um], FREQUENCY [Hz] and FLUX1..FLUXn [Jy] (jy[i] at
// inclination INCLi) and the key SRCFUNC; written whole or not at all as above.
void write_sed_fits(const std::string& path, const SedMeta& meta, const std::vector<std::vector<double>>& jy);

}  // namespace kivor::observe
