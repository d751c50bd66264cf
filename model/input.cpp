// The model input reader: radial and theta grids (with ghost points and cell walls), frequency grid, dust
// opacities, dust density, star and stellar spectrum, then the optional source inputs.
//
// Every count read from a file is checked against the capacity of the arrays it fills, and every header
// count that must match the grid is checked, before any value is read into the model state.
#include "model/input.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dust/dust.h"
#include "core/ffio.h"
#include "core/physics.h"
#include "model/sources.h"
#include "core/state.h"
#include "core/stop.h"

namespace kivor {

namespace {

// The mirrored half of the theta grid and the ghost points beyond the far pole use pi and 2 pi at the
// digits this system's grid has always had: kPiMirror and kTwoPiGhost (core/physics.h).

// Relative distance from pi/2 within which a listed polar angle still counts as the equator (as the
// transport accepts the equator wall).
constexpr double kEquatorTolerance = 1e-6;

// Lowest stored dust density [g/cm^3].
constexpr double kDensityFloor = 1e-90;

// The sentence of a count beyond a build-time capacity.
std::string capacity_sentence(const char* file, long long n, const char* what, const char* capacity, int value) {
    return std::string(file) + " gives " + std::to_string(n) + " " + what + ", more than this build holds (" +
           capacity + " = " + std::to_string(value) + "): rebuild with cmake -D" + capacity + "=" +
           std::to_string(n) + " or more (see Capacities in README.md), or use a coarser grid.";
}

// radius.inp: nr, then r(1..nr) [cm]. The two ghost points at each end continue the grid with the ratio
// of its first or last interval; the walls are the geometric means of neighbouring points.
// At least two radial points are needed (the ghost points are built from the first two and last two),
// every radius must be positive (the ghost-point formulas divide by the radii and the walls take square
// roots of their products), the radii must strictly increase, and the walls must come out positive,
// finite and increasing (cells of no volume would give temperatures that are not numbers): otherwise the
// run stops with code 13.
void read_radius_grid() {
    FFReader f("radius.inp");
    int nr = 0;
    f.read(nr);
    if (nr > FRSIZE_X) {
        say("ERROR: radius.inp has more radial gridpoints");
        say("       than FRSIZE_X. ");
        say("       Recompile with larger FRSIZE_X");
        stop_code(13, capacity_sentence("radius.inp", nr, "radial points", "FRSIZE_X", FRSIZE_X));
    }
    if (nr < 2) {
        say("ERROR: radius.inp must have at least 2 radial gridpoints (found ", nr, ")");
        stop_code(13, "radius.inp gives " + std::to_string(nr) + " radial points: give at least 2.");
    }
    f.expect_records(nr);
    irsi.nr = nr;
    auto& r = rsi.r;
    for (int ir = 1; ir <= nr; ++ir) {
        f.read(r(ir));
        if (!(r(ir) > 0.0)) {
            say("ERROR: radius.inp has a radius that is not positive: r(", ir, ") = ", r(ir));
            stop_code(13, "radius.inp gives r(" + std::to_string(ir) + ") = " + format_double(r(ir)) +
                              ": every radius must be a positive number of cm.");
        }
        if (ir > 1 && !(r(ir) > r(ir - 1))) {
            say("ERROR: radius.inp: the radii must increase outward: r(", ir, ") = ", r(ir), " is not above r(",
                ir - 1, ") = ", r(ir - 1));
            stop_code(13, "radius.inp gives r(" + std::to_string(ir) + ") = " + format_double(r(ir)) +
                              " after r(" + std::to_string(ir - 1) + ") = " + format_double(r(ir - 1)) +
                              ": list the radii strictly increasing outward.");
        }
    }
    r(0) = r(1) * r(1) / r(2);
    r(-1) = r(0) * r(0) / r(1);
    r(nr + 1) = r(nr) * r(nr) / r(nr - 1);
    r(nr + 2) = r(nr + 1) * r(nr + 1) / r(nr);
    for (int k = 0; k <= nr + 2; ++k) rsi.ri(k) = std::sqrt(r(k - 1) * r(k));
    // Radii that rise by more than the double range from one point to the next (a subnormal first
    // radius, say) give ghost points and walls of 0 or infinity, on which no cell has a volume.
    for (int k = 1; k <= nr + 1; ++k) {
        const double lo = rsi.ri(k), hi = rsi.ri(k + 1);
        if (!(lo > 0.0 && hi > lo && std::isfinite(hi))) {
            say("ERROR: radius.inp: the cell walls made from the radii are not positive finite and increasing:");
            say("       wall ", k, " = ", lo, ", wall ", k + 1, " = ", hi);
            stop_code(13, "radius.inp gives radii whose cell walls (geometric means of neighbouring radii) are "
                          "not positive, finite and increasing: give radii of ordinary size in cm, each above "
                          "the one before.");
        }
    }
}

// theta.inp: the number of listed points n and the mirror flag, then theta(1..n) [rad from the pole].
// With the mirror flag set the file lists the upper half and the lower half is filled by reflection,
// ntheta = 2n. Ghost points reflect the grid at the pole and the far pole; the walls are arithmetic
// means, so thetai(1) = 0 and thetai(ntheta+1) = kTwoPiGhost/2.
// The grid size is checked against the capacity before the points are read; fewer than two points
// (after mirroring) stop with code 13, since the ghost points need theta(2) and theta(ntheta-1). So do
// angles that are negative, that do not strictly increase, that lie beyond pi/2 (by more than 1e-6
// relative) when the upper half is listed or beyond pi when the whole grid is, and walls that do not
// strictly increase.
void read_theta_grid() {
    FFReader f("theta.inp");
    int n = 0;
    int mirror = 0;
    f.read(n, mirror);
    // Doubled in 64 bits: a count near the int range must not overflow before it is checked.
    const long long ntheta_doubled = (mirror != 0) ? 2LL * n : n;
    if (ntheta_doubled > FRSIZE_Y) {
        say("ERROR: theta.inp has more Theta gridpoints");
        say("       than FRSIZE_Y. ");
        say("       Recompile with larger FRSIZE_Y");
        stop_code(13, capacity_sentence("theta.inp", ntheta_doubled, "polar-angle points over 0..pi (after mirroring)",
                                        "FRSIZE_Y", FRSIZE_Y));
    }
    if (ntheta_doubled < 2) {
        say("ERROR: theta.inp must give at least 2 theta gridpoints (found ", ntheta_doubled, ")");
        stop_code(13, "theta.inp gives " + std::to_string(ntheta_doubled) +
                          " polar-angle points over the whole grid: give at least 1 with the mirror flag set, or 2.");
    }
    const int ntheta = int(ntheta_doubled);
    f.expect_records(n);
    auto& theta = rsi.theta;
    for (int it = 1; it <= n; ++it) {
        f.read(theta(it));
        if (theta(it) < 0.0) {
            say("ERROR: theta.inp has negative values.");
            stop_code(13, "theta.inp gives theta(" + std::to_string(it) + ") = " + format_double(theta(it)) +
                              ": polar angles are counted from the pole, 0 and above (radians).");
        }
        if (it > 1 && !(theta(it) > theta(it - 1))) {
            say("ERROR: theta.inp: the polar angles must increase: theta(", it, ") = ", theta(it),
                " is not above theta(", it - 1, ") = ", theta(it - 1));
            stop_code(13, "theta.inp gives theta(" + std::to_string(it) + ") = " + format_double(theta(it)) +
                              " after theta(" + std::to_string(it - 1) + ") = " + format_double(theta(it - 1)) +
                              ": list the polar angles strictly increasing from the pole.");
        }
    }
    // The listed points lie in the upper half (mirror flag set) or between the poles (whole grid listed);
    // a point beyond the equator by a rounding error (pi/2 written rounded up) is still the equator.
    const bool beyond = (mirror != 0) ? theta(n) > kPiHalf * (1.0 + kEquatorTolerance) : theta(n) > kPi;
    if (beyond) {
        const char* limit = (mirror != 0) ? "pi/2" : "pi";
        say("ERROR: theta.inp: theta(", n, ") = ", theta(n), " lies beyond ", limit,
            (mirror != 0) ? " (the file lists the upper half: mirror flag set)" : " (the file lists the whole grid)");
        stop_code(13, "theta.inp gives theta(" + std::to_string(n) + ") = " + format_double(theta(n)) +
                          ", beyond " + limit + ": with the mirror flag " + (mirror != 0 ? "set" : "0") +
                          " the polar angles must lie in 0 <= theta <= " + limit +
                          (mirror != 0 ? " (the lower half is made by mirroring)." : "."));
    }
    irsi.ntheta = ntheta;
    if (mirror != 0)
        for (int i = 1; i <= n; ++i) theta(2 * n + 1 - i) = kPiMirror - theta(i);
    theta(0) = -theta(1);
    theta(-1) = -theta(2);
    theta(ntheta + 1) = kTwoPiGhost - theta(ntheta);
    theta(ntheta + 2) = kTwoPiGhost - theta(ntheta - 1);
    for (int k = 0; k <= ntheta + 2; ++k) rsi.thetai(k) = (theta(k - 1) + theta(k)) / 2;
    for (int k = 1; k <= ntheta; ++k) {
        if (!(rsi.thetai(k + 1) > rsi.thetai(k))) {
            say("ERROR: theta.inp: the cell walls made from the polar angles do not increase:");
            say("       wall ", k, " = ", rsi.thetai(k), ", wall ", k + 1, " = ", rsi.thetai(k + 1));
            stop_code(13, "theta.inp gives polar angles whose cell walls (midpoints of neighbouring angles, "
                          "mirrored at the equator) do not increase near wall " + std::to_string(k) +
                          ": keep the listed angles clearly inside the upper half (or the whole grid).");
        }
    }
}

// frequency.inp: freq_nr (at least 1), then nu(1..freq_nr) [Hz] in the order given: positive, and
// strictly ascending or strictly descending (the weights and the spectra need distinct ordered points).
void read_frequency_grid() {
    FFReader f("frequency.inp");
    int n = 0;
    f.read(n);
    if (n > FRSIZE_FREQ) {
        say("ERROR: frequency.inp has more gridpoints");
        say("       than FRSIZE_FREQ. ");
        say("       Recompile with larger FRSIZE_FREQ");
        stop_code(13, capacity_sentence("frequency.inp", n, "frequencies", "FRSIZE_FREQ", FRSIZE_FREQ));
    }
    if (n < 1) {
        say("ERROR: frequency.inp must give at least 1 frequency (found ", n, ")");
        stop_code(13, "frequency.inp gives " + std::to_string(n) +
                          " frequencies: give at least one (6 or more for a run with integration weights).");
    }
    f.expect_records(n);
    ifrequencies.freq_nr = n;
    auto& nu = frequencies.nu;
    for (int inu = 1; inu <= n; ++inu) {
        f.read(nu(inu));
        if (!(nu(inu) > 0.0)) {
            say("ERROR: frequency.inp has a frequency that is not positive: nu(", inu, ") = ", nu(inu));
            stop_code(13, "frequency.inp gives nu(" + std::to_string(inu) + ") = " + format_double(nu(inu)) +
                              ": every frequency must be a positive number of Hz.");
        }
        // The grid runs up or down as its first two points do; every step must go the same way.
        if (inu > 2 && !((nu(2) > nu(1)) ? nu(inu) > nu(inu - 1) : nu(inu) < nu(inu - 1))) {
            say("ERROR: frequency.inp: the frequencies must rise or fall throughout: nu(", inu - 1, ") = ",
                nu(inu - 1), ", nu(", inu, ") = ", nu(inu));
            stop_code(13, "frequency.inp is not monotone at nu(" + std::to_string(inu) + ") = " +
                              format_double(nu(inu)) + ": list the frequencies strictly ascending or strictly "
                              "descending, without repeats.");
        }
        if (inu == 2 && nu(2) == nu(1)) {
            say("ERROR: frequency.inp: the frequencies must rise or fall throughout: nu(1) = nu(2) = ", nu(1));
            stop_code(13, "frequency.inp repeats the frequency " + format_double(nu(1)) +
                              ": list the frequencies strictly ascending or strictly descending, without repeats.");
        }
    }
}

// dustdens.inp: "nspec nr ntheta/2 1", then the densities [g/cm^3], species outer, radial column middle,
// theta row inner. A header for another grid stops with code 721 (no message). Every value is stored as
// at least 1e-90; zero, negative and not-a-number values become exactly 1e-90. An infinite density (or one
// beyond the double range) stops with code 13. `name` is dustdens.inp, or the copy of the original density
// that the vertical-structure iteration keeps (dustdens_orig.inp).
void read_density_file(const std::string& name) {
    FFReader f(name);
    int nspec = 0;
    int nr = 0;
    int nrows = 0;
    int unused = 0;
    f.read(nspec, nr, nrows, unused);
    const int nth2 = irsi.ntheta / 2;
    if (nr != irsi.nr || nrows != nth2)
        stop_code(721, name + " is written for a grid of " + std::to_string(nr) + " radii and " +
                           std::to_string(nrows) + " theta rows, but radius.inp and theta.inp give " +
                           std::to_string(irsi.nr) + " and " + std::to_string(nth2) +
                           ": write the density for this grid.");
    if (nspec != idust.dust_nr_species) {
        say("ERROR: In the dustopac.inp file the number");
        say("  of dust species is different from that ");
        say("  specified in ", name);
        stop_code(13, name + " gives densities of " + std::to_string(nspec) + " dust species, dustopac.inp " +
                          std::to_string(idust.dust_nr_species) + ": give both files the same species.");
    }
    f.expect_records((long long)nspec * nr * nth2);
    for (int ispec = 1; ispec <= nspec; ++ispec)
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) {
                double v = 0.0;
                f.read_unchecked(v);
                if (std::isinf(v) && v > 0.0) {
                    say("ERROR: ", name, ", line ", f.line_number(), ": the density of species ", ispec,
                        " in cell ir = ", ir, ", it = ", it, " is infinite");
                    stop_code(13, name + " gives an infinite density (line " + std::to_string(f.line_number()) +
                                      "): give a finite density in g/cm^3 (0 or below stands for empty space).");
                }
                // Written so that NaN fails the comparison and takes the floor.
                dustdenstemp.dustdens(1, ispec, it, ir) = (v > kDensityFloor) ? v : kDensityFloor;
            }
}

// starinfo.inp: an ignored integer, R_star [cm] (positive), M_star [g] (0 or more).
void read_star_info() {
    FFReader f("starinfo.inp");
    f.expect_records(3);
    int unused = 0;
    f.read(unused);
    f.read(radbound.R_star);
    if (!(radbound.R_star > 0.0)) {
        say("ERROR: starinfo.inp: the stellar radius is not positive: R_star = ", radbound.R_star);
        stop_code(13, "starinfo.inp gives the stellar radius R_star = " + format_double(radbound.R_star) +
                          " (record 2): give a positive radius in cm.");
    }
    f.read(radbound.M_star);
    if (radbound.M_star < 0.0) {
        say("ERROR: starinfo.inp: the stellar mass is negative: M_star = ", radbound.M_star);
        stop_code(13, "starinfo.inp gives the stellar mass M_star = " + format_double(radbound.M_star) +
                          " (record 3): give a mass of 0 or more in g.");
    }
}

// starspectrum.inp: the count (must equal freq_nr), then per frequency (nu, F) with F the flux at 1 pc
// [erg/s/cm^2/Hz]. S_star = 3.030841e36 F / R_star^2 is the surface intensity. The frequencies must match
// the grid to 0.001 relative (|f - nu| / (f + nu)); a single-frequency grid is not compared. No flux may be
// negative.
void read_star_spectrum() {
    FFReader f("starspectrum.inp");
    int n = 0;
    f.read(n);
    const int nf = ifrequencies.freq_nr;
    if (n != nf) {
        say("Sorry, stellar spectrum in starspectrum.inp");
        say("does not have the same number of freqs ", "as other input files.");
        stop_code(13, "starspectrum.inp gives " + std::to_string(n) + " frequencies, frequency.inp " +
                          std::to_string(nf) + ": write the stellar spectrum on the grid of frequency.inp.");
    }
    f.expect_records(nf);
    const double rstar2 = radbound.R_star * radbound.R_star;
    auto check_flux = [&f](int inu, double flux) {
        if (flux < 0.0) {
            say("ERROR: starspectrum.inp, line ", f.line_number(), ": the stellar flux is negative: ", flux);
            stop_code(13, "starspectrum.inp gives a negative stellar flux " + format_double(flux) + " (frequency " +
                              std::to_string(inu) + "): give fluxes of 0 or more in erg/s/cm^2/Hz at 1 pc.");
        }
    };
    if (nf == 1) {
        double freq = 0.0;
        double flux = 0.0;
        f.read(freq, flux);
        check_flux(1, flux);
        radbound.S_star(1) = kParsecSquaredOverPi * flux / rstar2;
        return;
    }
    for (int inu = 1; inu <= nf; ++inu) {
        double freq = 0.0;
        double flux = 0.0;
        f.read(freq, flux);
        const double nu = frequencies.nu(inu);
        if (std::fabs(freq - nu) / (freq + nu) > 0.001) {
            say("PROBLEM: Frequency grid of stellar spectrum ", "unequal to frequency.inp");
            say(freq, nu);
            stop_code(13, "starspectrum.inp gives the frequency " + format_double(freq) + " where frequency.inp has " +
                              format_double(nu) + ": write the stellar spectrum on the grid of frequency.inp.");
        }
        check_flux(inu, flux);
        radbound.S_star(inu) = kParsecSquaredOverPi * flux / rstar2;
    }
}

}  // namespace

void read_dust_density(const std::string& name) { read_density_file(name); }

void check_cell_optical_depths() {
    const int nr = irsi.nr;
    const int nth2 = (irsi.ntheta + 1) / 2;
    const int nf = ifrequencies.freq_nr;
    const int nspec = idust.dust_nr_species;
    constexpr double kOpacityTemp = 100.0;  // [K], where the Monte Carlo run takes the opacities
    struct Worst {
        double tau = 0.0;
        int ir = 0, it = 0, inu = 0, ispec = 0;
        double rho = 0.0, kappa = 0.0;
    } worst;
    int nthick = 0;
    for (int ir = 1; ir <= nr; ++ir) {
        for (int it = 1; it <= nth2; ++it) {
            const double size = std::min(rsi.ri(ir + 1) - rsi.ri(ir), rsi.r(ir) * (rsi.thetai(it + 1) - rsi.thetai(it)));
            bool thick = false;
            for (int inu = 1; inu <= nf; ++inu) {
                double alpha = 0.0;
                double top = -1.0;  // largest contribution of one species
                int top_spec = 0;
                double top_kappa = 0.0;
                for (int ispec = 1; ispec <= nspec; ++ispec) {
                    const double rho = dustdenstemp.dustdens(1, ispec, it, ir);
                    double kappa = 0.0;
                    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
                        kappa += find_dust_kappa(inu, isize, ispec, kOpacityTemp, 1, 0) +
                                 find_dust_kappa(inu, isize, ispec, kOpacityTemp, 0, 1);
                    alpha += rho * kappa;
                    if (rho * kappa > top) {
                        top = rho * kappa;
                        top_spec = ispec;
                        top_kappa = kappa;
                    }
                }
                const double tau = alpha * size;
                // Written so that a tau that overflowed to infinity (or NaN) counts as too thick.
                if (!(tau <= kMaxCellOpticalDepth)) {
                    thick = true;
                    if (!(tau <= worst.tau) || worst.ir == 0)
                        worst = {tau, ir, it, inu, top_spec, dustdenstemp.dustdens(1, top_spec, it, ir), top_kappa};
                }
            }
            if (thick) ++nthick;
        }
    }
    if (nthick == 0) return;
    const double nu = frequencies.nu(worst.inu);
    say("ERROR: cell ir = ", worst.ir, ", it = ", worst.it, " is too optically thick for the photon packages:");
    say("       its optical depth across the cell is ", worst.tau, " at ", nu, " Hz (at most ", kMaxCellOpticalDepth,
        ")");
    say("       dust density ", worst.rho, " g/cm^3 of species ", worst.ispec, " (dustdens.inp), opacity ",
        worst.kappa, " cm^2/g");
    if (nthick > 1) say("       (", nthick - 1, " more cells are too thick)");
    stop_code(13, "cell ir = " + std::to_string(worst.ir) + ", it = " + std::to_string(worst.it) +
                      " has an optical depth of " + format_double(worst.tau) + " across it at " + format_double(nu) +
                      " Hz, far beyond the " + format_double(kMaxCellOpticalDepth) +
                      " that photon packages can walk: check its density in dustdens.inp and the opacities of "
                      "species " + std::to_string(worst.ispec) + " (the file dustopac.inp names).");
}

void read_all() {
    read_radius_grid();
    read_theta_grid();
    read_frequency_grid();
    read_dustdata();
    read_density_file("dustdens.inp");
    read_star_info();
    read_star_spectrum();
    read_optional_sources();
}

}  // namespace kivor
