// Calibration and result files: flux densities at the observer's distance, the SED as text and as a FITS
// table, image cubes as FITS (libcfitsio). Every file is written under a temporary name beside its final
// one and renamed only when complete, so a failure leaves no partial file (the text writer of core/ffio
// does the same).
#include "observe/output.h"

#include <fitsio.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/ffio.h"
#include "core/stop.h"
#include "observe/observe.h"

namespace kivor::observe {

// Turns luminosities per unit frequency into flux densities by dividing by d^2. No factor 4 pi is
// applied, so lum has to be given per steradian already. The result keeps the order of lum, and
// twice the distance gives a quarter of the flux.
std::vector<double> Calibration::jansky(const std::vector<double>& lum) const {
    const double d = distance_pc * kParsec;
    const double to_jy = 1.0 / (d * d * kJansky);
    std::vector<double> jy(lum.size());
    for (std::size_t i = 0; i < jy.size(); ++i) jy[i] = lum[i] * to_jy;
    return jy;
}

const char* source_name(SourceForm f) { return f == SourceForm::linear ? "linear" : "constant"; }

// Six significant digits without trailing zeros: 45.0 gives 45 and 1234567 gives 1.23457e+06. The
// longest result fits well within 32 characters.
std::string short_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

namespace {

// One open FITS file under its temporary name; the destructor removes it unless commit() renamed it.
class FitsFile {
public:
    explicit FitsFile(const std::string& path) : path_(path), tmp_(path + ".tmp") {
        // A leftover temporary file is removed first because fits_create_file refuses to overwrite
        // an existing file.
        std::remove(tmp_.c_str());
        fits_create_file(&f_, tmp_.c_str(), &status_);
        check("create");
    }
    ~FitsFile() {
        if (f_) {
            // The close gets a status of its own and its failure is not reported: the destructor
            // may run while another exception is on its way, and a second one would end the
            // program.
            int st = 0;
            fits_close_file(f_, &st);
        }
        if (!committed_) std::remove(tmp_.c_str());
    }
    // A copy would close the same handle a second time and delete the same temporary file.
    FitsFile(const FitsFile&) = delete;
    FitsFile& operator=(const FitsFile&) = delete;

    fitsfile* get() { return f_; }
    int* status() { return &status_; }

    // The overloads choose the FITS type from the C++ type, and each passes the address of a
    // variable of exactly the type its T code names. An int argument would be ambiguous between
    // double and long, so callers convert counts with long(...).
    void key(const char* name, double v, const char* comment) {
        fits_update_key(f_, TDOUBLE, name, &v, comment, &status_);
        check(name);
    }
    void key(const char* name, long v, const char* comment) {
        fits_update_key(f_, TLONG, name, &v, comment, &status_);
        check(name);
    }
    void key(const char* name, const std::string& v, const char* comment) {
        fits_update_key(f_, TSTRING, name, const_cast<char*>(v.c_str()), comment, &status_);
        check(name);
    }
    // A text of any length (continued on CONTINUE cards where it is longer than one card holds).
    void long_key(const char* name, const std::string& v, const char* comment) {
        fits_update_key_longstr(f_, name, const_cast<char*>(v.c_str()), comment, &status_);
        check(name);
    }
    // Most libcfitsio calls return at once when status_ is already non-zero, so several can run in
    // a row with one check after them, and the first error is the one reported.
    void check(const std::string& what) {
        if (status_ == 0) return;
        char text[FLEN_STATUS];
        fits_get_errstatus(status_, text);
        throw std::runtime_error("could not write " + path_ + " (" + what + ": " + text + ")");
    }
    // Must be the last call on the file. Closing writes out what libcfitsio still holds in memory,
    // so its status is checked before the rename puts the file in place. f_ is cleared before that
    // check so that the destructor does not close the handle again if check throws.
    void commit() {
        fits_close_file(f_, &status_);
        f_ = nullptr;
        check("close");
        if (std::rename(tmp_.c_str(), path_.c_str()) != 0)
            throw std::runtime_error("could not rename " + tmp_ + " to " + path_);
        // Set after the rename has succeeded; until then the destructor deletes the temporary
        // file.
        committed_ = true;
    }

private:
    std::string path_;
    std::string tmp_;
    fitsfile* f_ = nullptr;
    int status_ = 0;
    bool committed_ = false;
};

// Compares every step with the first to a relative 1e-9: 1, 2, 3 is even and 1, 2, 4 is not. Fewer
// than three points count as even, since a start and a step describe them fully. wavelength_axis
// and wavelength_table both ask this function, so the header refers to the table exactly when the
// table is written.
bool evenly_spaced(const std::vector<double>& x) {
    if (x.size() < 3) return true;
    const double d = x[1] - x[0];
    for (std::size_t i = 2; i < x.size(); ++i)
        if (std::fabs((x[i] - x[i - 1]) - d) > 1e-9 * std::fabs(d)) return false;
    return true;
}

// Turns the 0-based index into the 1-based number used in the files: FLUX with i = 0 gives FLUX1.
std::string numbered(const char* stem, std::size_t i) { return stem + std::to_string(i + 1); }

// A column of a binary table: its name, its unit and its value in every row.
struct TableColumn {
    std::string name;
    std::string unit;
    // Not owned: the vector has to stay alive and at its address until the column is written.
    const std::vector<double>* values;
};

// The celestial axes 1 and 2 of an image about (0, 0): RA---TAN growing to the east (to the left, as the
// sky is seen), DEC--TAN to the north, pixel_arcsec the pixel scale.
void sky_axes(FitsFile& f, long npix, double pixel_arcsec) {
    // FITS puts pixel centres at whole numbers from 1, so the middle of 100 pixels is 50.5,
    // between two pixels, and that of 101 is pixel 51.
    const double crpix = 0.5 * double(npix + 1);
    f.key("CTYPE1", std::string("RA---TAN"), "offset to the west is to the right");
    f.key("CUNIT1", std::string("deg"), "");
    f.key("CRPIX1", crpix, "the star");
    f.key("CRVAL1", 0.0, "");
    f.key("CDELT1", -pixel_arcsec / 3600.0, "pixel scale [deg]");
    f.key("CTYPE2", std::string("DEC--TAN"), "");
    f.key("CUNIT2", std::string("deg"), "");
    f.key("CRPIX2", crpix, "the star");
    f.key("CRVAL2", 0.0, "");
    f.key("CDELT2", pixel_arcsec / 3600.0, "pixel scale [deg]");
    f.key("RADESYS", std::string("ICRS"), "");
}

// The wavelength axis of an image, axis number `axis`, in micron: WAVE where the wavelengths are evenly spaced,
// else WAVE-TAB from the table that wavelength_table writes.
void wavelength_axis(FitsFile& f, int axis, const std::vector<double>& lambda_um) {
    const std::string n = std::to_string(axis);
    f.key(("CUNIT" + n).c_str(), std::string("um"), "");
    f.key(("CRPIX" + n).c_str(), 1.0, "");
    if (evenly_spaced(lambda_um)) {
        f.key(("CTYPE" + n).c_str(), std::string("WAVE"), "wavelength");
        f.key(("CRVAL" + n).c_str(), lambda_um[0], "first wavelength [um]");
        // A single wavelength has no step, so 1.0 is written; a step of 0 would make the axis
        // impossible to invert.
        f.key(("CDELT" + n).c_str(), lambda_um.size() > 1 ? lambda_um[1] - lambda_um[0] : 1.0, "[um]");
    } else {
        // Wavelengths at no even spacing: the axis is the table of the extension WCS-TAB.
        f.key(("CTYPE" + n).c_str(), std::string("WAVE-TAB"), "wavelength from the table WCS-TAB");
        // With reference pixel, value and step all 1 the axis coordinate equals the plane number,
        // which serves as the index into the table: plane 3 takes the third wavelength.
        f.key(("CRVAL" + n).c_str(), 1.0, "");
        f.key(("CDELT" + n).c_str(), 1.0, "");
        // PSn_0 names the extension and PSn_1 its column, so both texts have to match those in
        // wavelength_table.
        f.key(("PS" + n + "_0").c_str(), std::string("WCS-TAB"), "");
        f.key(("PS" + n + "_1").c_str(), std::string("COORDS"), "");
    }
}

// The extension WCS-TAB with the wavelengths [um] of a WAVE-TAB axis (nothing where they are evenly spaced).
void wavelength_table(FitsFile& f, const std::vector<double>& lambda_um) {
    if (evenly_spaced(lambda_um)) return;
    const long nl = long(lambda_um.size());
    char ttype[] = "COORDS";
    // One row holds the whole list as a single array cell: 5 wavelengths give the format 5D and
    // TDIM1 = (1,5), one coordinate at each of 5 index steps.
    std::string form = std::to_string(nl) + "D";
    char* tt[] = {ttype};
    char* tf[] = {form.data()};
    char tu[] = "um";
    char* tun[] = {tu};
    // The new table becomes the current extension, so this has to run after the image's keys and
    // pixels are written; keys set later land in the table's header.
    fits_create_tbl(f.get(), BINARY_TBL, 1, 1, tt, tf, tun, "WCS-TAB", f.status());
    f.check("WCS-TAB");
    f.key("TDIM1", "(1," + std::to_string(nl) + ")", "");
    fits_write_col(f.get(), TDOUBLE, 1, 1, 1, LONGLONG(nl), const_cast<double*>(lambda_um.data()), f.status());
    f.check("WCS-TAB data");
}

// The provenance of a result (output.h): what is known of it, nothing for what is not.
void provenance_keys(FitsFile& f, const Provenance& p) {
    f.key("CREATOR", std::string("kivor-observe"), "the program that wrote this file");
    if (!p.version.empty()) f.key("TOOLVER", p.version, "its version (KIVOR)");
    if (!p.date.empty()) f.key("DATE", p.date, "when it was written (UTC)");
    if (!p.options.empty()) f.long_key("OBSOPTS", p.options, "options of kivor-observe");
    if (!p.run_id.empty()) f.long_key("RUNID", p.run_id, "run of kivor (kivor_results.info)");
    auto positive = [&](const char* name, double v, const char* comment) {
        // Zero, negative, infinite and NaN values count as unknown and leave no key.
        if (v > 0.0 && std::isfinite(v)) f.key(name, v, comment);
    };
    positive("STAR_R", p.star_r, "stellar radius [R_sun]");
    positive("STAR_M", p.star_m, "stellar mass [M_sun]");
    positive("STAR_L", p.star_l, "stellar luminosity [L_sun] from starspectrum.inp");
    positive("STAR_T", p.star_t, "effective temperature [K] from L and R");
    auto count = [&](const char* name, long v, const char* comment) {
        // Here 0 is a valid value and is written; a negative number marks an unknown one.
        if (v >= 0) f.key(name, v, comment);
    };
    count("GRID_NR", p.grid_nr, "radial cells of the model");
    count("GRID_NT", p.grid_nt, "theta cells listed (the upper half, mirrored)");
    count("GRID_NF", p.grid_nf, "frequencies of the model");
    count("NPHOT", p.nphot, "photon packages of the Monte Carlo run");
    // The seed has its own flag, so a seed of 0 or below is written too.
    if (p.has_seed) f.key("SEED", p.seed, "seed of the random numbers (iseed)");
    if (p.dust_mass >= 0.0 && std::isfinite(p.dust_mass)) f.key("DUSTMASS", p.dust_mass, "dust mass [M_sun] from dustdens.inp");
    count("NSPEC", p.nspec, "dust species");
}

// What an image shows, after its axes: the pixel's size, the field, the distance, the observer's
// direction, the wavelengths, the rays and the source function.
void image_keys(FitsFile& f, const ImageMeta& meta, double pixel_au, double pixel_arcsec) {
    f.key("PIXSCALE", pixel_arcsec, "pixel size [arcsec]");
    f.key("PIXAU", pixel_au, "pixel size [AU]");
    f.key("FOV_AU", meta.size_au, "field of view [AU]");
    f.key("DISTANCE", meta.cal.distance_pc, "distance [pc]");
    f.key("INCL", meta.incl_deg, "inclination [deg]");
    f.key("POSANG", meta.pa_deg, "position angle of the projected axis [deg E of N]");
    f.key("NLAMBDA", long(meta.lambda_um.size()), "number of wavelengths");
    for (std::size_t i = 0; i < meta.lambda_um.size(); ++i)
        f.key(numbered("LAMBDA", i).c_str(), meta.lambda_um[i], "wavelength of image plane [um]");
    f.key("NRAYS", meta.nrays, "rays traced");
    f.key("SRCFUNC", std::string(source_name(meta.source)), "source function inside a cell");
    if (meta.single)
        f.key("SCATMODE", std::string(meta.diffuse ? "mc" : "single"),
              meta.diffuse ? "scattered light: single exact, the rest by packages" : "scattered light: single scattering of the star's");
    f.key("ORIGIN", std::string("KIVOR kivor-observe"), "");
    provenance_keys(f, meta.provenance);
}

// The names of the parts of the flux in the order of RayPart, with or without the external field's.
std::vector<int> written_parts(const SedTable& sed) {
    // This order sets the order of the part columns in both the text and the FITS table, and the
    // ids also pick the block of nl values in the parts of a column. The external field's part is
    // listed when its background is subtracted as well as when it is included.
    if (!sed.parts) return {};
    std::vector<int> p{kPartStar, kPartScattered, kPartThermal};
    if (sed.background != Background::none) p.push_back(kPartBackground);
    return p;
}
const char* part_text(int p) {
    return p == kPartStar ? "star direct" : p == kPartScattered ? "scattered" : p == kPartThermal ? "thermal"
                                                                                                  : "external field";
}
const char* part_column(int p) {
    return p == kPartStar ? "STAR" : p == kPartScattered ? "SCAT" : p == kPartThermal ? "THERM" : "BKG";
}

}  // namespace

// ---- SEDs ----

void write_sed_text(const std::string& path, const SedTable& sed) {
    // The header lines describe the columns in the order in which the data loop below writes them,
    // so a change to one needs the same change to the other.
    TextWriter w(path, TextWriter::Replace::whole);
    w.line("# SED of the model by ray tracing (kivor-observe)");
    w.line("# distance [pc]: " + format_double(sed.cal.distance_pc));
    std::string inc = "# inclination [deg]:";
    for (const SedColumn& c : sed.columns) inc += " " + format_double(c.incl_deg);
    w.line(inc);
    std::string conv = "# rays, largest estimated relative error:";
    for (const SedColumn& c : sed.columns) conv += " " + std::to_string(c.nrays) + " " + short_number(c.change);
    w.line(conv);
    if (sed.background != Background::none)
        w.line(std::string("# external field: ") + (sed.background == Background::subtracted
                                                        ? "its background subtracted"
                                                        : "included as the background behind the model"));
    w.line(std::string("# source function in a cell: ") + source_name(sed.source));
    if (!sed.scattering) w.line("# scattering source term: left out (--no-scattering)");
    if (sed.single && sed.scattering)
        w.line(sed.diffuse ? "# scattered light: the single scattering of the star's light, exact, and the rest from packages at "
                             "the observed wavelengths (--scattered mc)"
                           : "# scattered light: the single scattering of the star's light (--scattered single)");
    const std::vector<int> parts = written_parts(sed);
    const std::size_t nap = sed.aperture_arcsec.size();
    std::string cols = "# columns: lambda [micron], nu [Hz], then F_nu [Jy] at each inclination";
    if (!parts.empty()) {
        cols += "; then at each inclination its parts [Jy]:";
        for (std::size_t i = 0; i < parts.size(); ++i) cols += std::string(i ? "," : "") + " " + part_text(parts[i]);
    }
    if (nap > 0) {
        cols += "; then at each inclination F_nu [Jy] within the aperture of radius [arcsec]";
        for (double r : sed.aperture_arcsec) cols += " " + format_double(r);
    }
    w.line(cols);
    // Two inclinations with three parts, one aperture and Q and U give 2 * (3 + 1 + 2) = 12
    // further columns.
    const std::size_t nextra = sed.columns.size() * (parts.size() + nap + (sed.stokes ? 2 : 0));
    if (nextra > 0) w.line("# columns after the fluxes: " + std::to_string(nextra));
    if (sed.stokes)
        w.line("# polarised flux: Q and U [Jy] at each inclination, the last 2n columns (IAU, Q > 0 along the "
               "projected axis)");
    const std::size_t nl = sed.nu.size();
    for (std::size_t k = 0; k < nl; ++k) {
        std::string line = format_double(sed.lambda_um[k]) + " " + format_double(sed.nu[k]);
        for (const SedColumn& c : sed.columns) line += " " + format_double(c.jy[k]);
        // parts, aperture and stokes hold one block of nl wavelengths per part, radius or Stokes
        // parameter, so the block number is multiplied by nl. With nl = 50, part 2 at k = 7 is
        // entry 107.
        for (const SedColumn& c : sed.columns)
            for (int p : parts) line += " " + format_double(c.parts[std::size_t(p) * nl + k]);
        for (const SedColumn& c : sed.columns)
            for (std::size_t a = 0; a < nap; ++a) line += " " + format_double(c.aperture[a * nl + k]);
        if (sed.stokes)
            for (const SedColumn& c : sed.columns)
                line += " " + format_double(c.stokes[k]) + " " + format_double(c.stokes[nl + k]);
        w.line(line);
    }
    w.close();
}

// Writes a primary header without pixels, then the table extension SED with one row per
// wavelength. The columns are first gathered in cols as names, units and pointers to their values,
// then handed to libcfitsio together. An exception before commit lets the destructor of f delete
// the temporary file.
void write_sed_fits(const std::string& path, const SedTable& sed) {
    const long nl = long(sed.lambda_um.size());
    const std::size_t ninc = sed.columns.size();
    FitsFile f(path);
    fits_create_img(f.get(), DOUBLE_IMG, 0, nullptr, f.status());
    f.check("primary");
    f.key("DISTANCE", sed.cal.distance_pc, "distance [pc]");
    f.key("NINCL", long(ninc), "number of inclinations");
    for (std::size_t i = 0; i < ninc; ++i)
        f.key(numbered("INCL", i).c_str(), sed.columns[i].incl_deg, "inclination [deg]");
    f.key("SRCFUNC", std::string(source_name(sed.source)), "source function inside a cell");
    if (sed.single && sed.scattering)
        f.key("SCATMODE", std::string(sed.diffuse ? "mc" : "single"),
              sed.diffuse ? "scattered light: single exact, the rest by packages" : "scattered light: single scattering of the star's");
    f.key("ORIGIN", std::string("KIVOR kivor-observe"), "");
    provenance_keys(f, sed.provenance);

    // The table's columns in their order: the spectral axis, then the flux of every inclination, its
    // parts, the fluxes within the apertures.
    std::vector<TableColumn> cols{{"WAVELENGTH", "um", &sed.lambda_um}, {"FREQUENCY", "Hz", &sed.nu}};
    for (std::size_t i = 0; i < ninc; ++i) cols.push_back({numbered("FLUX", i), "Jy", &sed.columns[i].jy});
    const std::vector<int> parts = written_parts(sed);
    const std::size_t nap = sed.aperture_arcsec.size();
    std::vector<std::vector<double>> extra;  // the values of the further columns
    // cols keeps pointers to the elements of extra, and growth beyond the reserved size would move
    // them and leave those pointers dangling. The size covers the parts, the apertures and 2 for Q
    // and U at every inclination; a further kind of column has to be added to it.
    extra.reserve(ninc * (parts.size() + nap + 2));
    for (std::size_t i = 0; i < ninc; ++i)
        for (int p : parts) {
            const double* v = sed.columns[i].parts.data() + std::size_t(p) * std::size_t(nl);
            extra.emplace_back(v, v + nl);
            cols.push_back({numbered(part_column(p), i), "Jy", &extra.back()});
        }
    for (std::size_t i = 0; i < ninc; ++i)
        for (std::size_t a = 0; a < nap; ++a) {
            const double* v = sed.columns[i].aperture.data() + a * std::size_t(nl);
            extra.emplace_back(v, v + nl);
            cols.push_back({"AP" + std::to_string(a + 1) + numbered("FLUX", i), "Jy", &extra.back()});
        }
    if (sed.stokes)
        for (std::size_t i = 0; i < ninc; ++i)
            for (int s = 0; s < 2; ++s) {
                const double* v = sed.columns[i].stokes.data() + std::size_t(s) * std::size_t(nl);
                extra.emplace_back(v, v + nl);
                cols.push_back({numbered(s == 0 ? "POLQ" : "POLU", i), "Jy", &extra.back()});
            }
    std::vector<char*> tt;
    std::vector<char*> tf;
    std::vector<char*> tu;
    char form[] = "1D";
    // The loop takes references and starts after cols is complete, because libcfitsio gets
    // pointers into the stored strings, and adding a column later could move them.
    for (TableColumn& c : cols) {
        tt.push_back(c.name.data());
        tf.push_back(form);
        tu.push_back(c.unit.data());
    }
    fits_create_tbl(f.get(), BINARY_TBL, nl, int(cols.size()), tt.data(), tf.data(), tu.data(), "SED", f.status());
    f.check("SED table");
    // The table is now the current extension, so these keys go to its own header and it can be
    // understood without the primary one.
    f.key("DISTANCE", sed.cal.distance_pc, "distance [pc]");
    for (std::size_t i = 0; i < ninc; ++i)
        f.key(numbered("INCL", i).c_str(), sed.columns[i].incl_deg, "inclination of FLUX column [deg]");
    for (std::size_t a = 0; a < nap; ++a)
        f.key(numbered("APRAD", a).c_str(), sed.aperture_arcsec[a], "radius of aperture APj [arcsec]");
    // One check after the loop is enough, since an error stays in status_.
    for (std::size_t c = 0; c < cols.size(); ++c)
        fits_write_col(f.get(), TDOUBLE, int(c + 1), 1, 1, nl, const_cast<double*>(cols[c].values->data()), f.status());
    f.check("SED data");
    f.commit();
}

// The text goes first, so if it fails the FITS file is not attempted. KivorStop is turned into a
// runtime_error, the type that FitsFile throws as well, so a caller can handle a failed write of
// either file in one way.
void write_sed_files(const std::string& base, const SedTable& sed) {
    try {
        write_sed_text(base + ".dat", sed);
    } catch (const KivorStop&) {
        throw std::runtime_error("could not write " + base +
                                 ".dat (the message above says why); nothing was written in its place");
    }
    write_sed_fits(base + ".fits", sed);
}

// ---- Images ----

void write_image_fits(const std::string& path, const std::vector<double>& jy_per_pixel, const ImageMeta& meta) {
    // jy_per_pixel must hold npix * npix * nl * ns values, with the first sky axis running
    // fastest, then the second, the wavelength and the Stokes plane, the order in which FITS
    // stores axes.
    const long npix = meta.npix;
    const long nl = long(meta.lambda_um.size());
    const long ns = meta.nstokes;
    FitsFile f(path);
    long naxes[4] = {npix, npix, nl, ns};
    // For one Stokes plane the image has three axes and the fourth entry of naxes is not used.
    fits_create_img(f.get(), DOUBLE_IMG, ns > 1 ? 4 : 3, naxes, f.status());
    f.check("image");
    // A field of 200 AU over 100 pixels gives 2 AU per pixel, which cal.arcsec turns into an
    // angle.
    const double pix_au = meta.size_au / double(npix);
    const double pix_arcsec = meta.cal.arcsec(pix_au);
    f.key("BUNIT", std::string("Jy/pixel"), "brightness: flux density per pixel");
    f.key("BTYPE", std::string("Intensity"), "");
    sky_axes(f, npix, pix_arcsec);
    wavelength_axis(f, 3, meta.lambda_um);
    if (ns > 1) {
        // The Stokes planes I, Q, U (codes 1, 2, 3); the angle from north through east.
        f.key("CTYPE4", std::string("STOKES"), "planes I, Q, U");
        f.key("CRPIX4", 1.0, "");
        f.key("CRVAL4", 1.0, "the first plane is I");
        f.key("CDELT4", 1.0, "");
        f.key("POLCONV", std::string("IAU"), "polarisation angle from north through east");
    }
    image_keys(f, meta, pix_au, pix_arcsec);
    fits_write_img(f.get(), TDOUBLE, 1, LONGLONG(npix * npix * nl * ns), const_cast<double*>(jy_per_pixel.data()),
                   f.status());
    f.check("data");
    wavelength_table(f, meta.lambda_um);
    f.commit();
}

// An inclination of 45 degrees gives the ending _i45.fits. Inclinations that agree to six
// significant digits get the same name, so they must differ by more than that to land in separate
// files.
std::string image_path(const std::string& base, double incl_deg) {
    return base + "_i" + short_number(incl_deg) + ".fits";
}

}  // namespace kivor::observe
