// The model input reader: radial and theta grids (with ghost points and cell walls), frequency grid, dust
// opacities, dust density, star and stellar spectrum, then the optional source inputs.
//
// Every count read from a file is checked against the capacity of the arrays it fills, and every header
// count that must match the grid is checked, before any value is read into the model state.
#include "model/input.h"

#include <cmath>

#include "dust/dust.h"
#include "core/ffio.h"
#include "model/sources.h"
#include "core/state.h"
#include "core/stop.h"

namespace kivor {

namespace {

// pi and 2 pi as this system's grid has always used them: pi rounded to 11 decimals for the mirrored
// half of the theta grid, and 2 pi rounded to single precision for the ghost points beyond the far pole.
constexpr double kPiMirror = 3.14159265359;
constexpr double kTwoPiGhost = 6.283185005187988;

// Square of one parsec [cm^2] divided by pi: turns a flux at 1 pc into the stellar surface intensity
// (times 1/R_star^2).
constexpr double kParsecSquaredOverPi = 3.030841e36;

// Lowest stored dust density [g/cm^3].
constexpr double kDensityFloor = 1e-90;

// radius.inp: nr, then r(1..nr) [cm]. The two ghost points at each end continue the grid with the ratio
// of its first or last interval; the walls are the geometric means of neighbouring points.
// At least two radial points are needed (the ghost points are built from the first two and last two),
// and every radius must be positive (the ghost-point formulas divide by the radii and the walls take
// square roots of their products): otherwise the run stops with code 13.
void read_radius_grid() {
    FFReader f("radius.inp");
    int nr = 0;
    f.read(nr);
    if (nr > FRSIZE_X) {
        say("ERROR: radius.inp has more radial gridpoints");
        say("       than FRSIZE_X. ");
        say("       Recompile with larger FRSIZE_X");
        stop_code(13);
    }
    if (nr < 2) {
        say("ERROR: radius.inp must have at least 2 radial gridpoints (found ", nr, ")");
        stop_code(13);
    }
    f.expect_records(nr);
    irsi.nr = nr;
    auto& r = rsi.r;
    for (int ir = 1; ir <= nr; ++ir) {
        f.read(r(ir));
        if (!(r(ir) > 0.0)) {
            say("ERROR: radius.inp has a radius that is not positive: r(", ir, ") = ", r(ir));
            stop_code(13);
        }
    }
    r(0) = r(1) * r(1) / r(2);
    r(-1) = r(0) * r(0) / r(1);
    r(nr + 1) = r(nr) * r(nr) / r(nr - 1);
    r(nr + 2) = r(nr + 1) * r(nr + 1) / r(nr);
    for (int k = 0; k <= nr + 2; ++k) rsi.ri(k) = std::sqrt(r(k - 1) * r(k));
}

// theta.inp: the number of listed points n and the mirror flag, then theta(1..n) [rad from the pole].
// With the mirror flag set the file lists the upper half and the lower half is filled by reflection,
// ntheta = 2n. Ghost points reflect the grid at the pole and the far pole; the walls are arithmetic
// means, so thetai(1) = 0 and thetai(ntheta+1) = kTwoPiGhost/2.
// The grid size is checked against the capacity before the points are read; fewer than two points
// (after mirroring) stop with code 13, since the ghost points need theta(2) and theta(ntheta-1).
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
        stop_code(13);
    }
    if (ntheta_doubled < 2) {
        say("ERROR: theta.inp must give at least 2 theta gridpoints (found ", ntheta_doubled, ")");
        stop_code(13);
    }
    const int ntheta = int(ntheta_doubled);
    f.expect_records(n);
    auto& theta = rsi.theta;
    for (int it = 1; it <= n; ++it) {
        f.read(theta(it));
        if (theta(it) < 0.0) {
            say("ERROR: theta.inp has negative values.");
            stop_code(13);
        }
    }
    irsi.ntheta = ntheta;
    if (mirror != 0)
        for (int i = 1; i <= n; ++i) theta(2 * n + 1 - i) = kPiMirror - theta(i);
    theta(0) = -theta(1);
    theta(-1) = -theta(2);
    theta(ntheta + 1) = kTwoPiGhost - theta(ntheta);
    theta(ntheta + 2) = kTwoPiGhost - theta(ntheta - 1);
    for (int k = 0; k <= ntheta + 2; ++k) rsi.thetai(k) = (theta(k - 1) + theta(k)) / 2;
}

// frequency.inp: freq_nr, then nu(1..freq_nr) [Hz] in the order given.
void read_frequency_grid() {
    FFReader f("frequency.inp");
    int n = 0;
    f.read(n);
    if (n > FRSIZE_FREQ) {
        say("ERROR: frequency.inp has more gridpoints");
        say("       than FRSIZE_FREQ. ");
        say("       Recompile with larger FRSIZE_FREQ");
        stop_code(13);
    }
    f.expect_records(n);
    ifrequencies.freq_nr = n;
    for (int inu = 1; inu <= n; ++inu) f.read(frequencies.nu(inu));
}

// dustdens.inp: "nspec nr ntheta/2 1", then the densities [g/cm^3], species outer, radial column middle,
// theta row inner. A header for another grid stops with code 721 (no message). Every value is stored as
// at least 1e-90; zero, negative and not-a-number values become exactly 1e-90. An infinite density (or one
// beyond the double range) stops with code 13.
void read_dust_density() {
    FFReader f("dustdens.inp");
    int nspec = 0;
    int nr = 0;
    int nrows = 0;
    int unused = 0;
    f.read(nspec, nr, nrows, unused);
    const int nth2 = irsi.ntheta / 2;
    if (nr != irsi.nr || nrows != nth2) stop_code(721);
    if (nspec != idust.dust_nr_species) {
        say("ERROR: In the dustopac.inp file the number");
        say("  of dust species is different from that ");
        say("  specified in dustdens.inp");
        stop_code(13);
    }
    f.expect_records((long long)nspec * nr * nth2);
    for (int ispec = 1; ispec <= nspec; ++ispec)
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) {
                double v = 0.0;
                f.read_unchecked(v);
                if (std::isinf(v) && v > 0.0) {
                    say("ERROR: dustdens.inp, line ", f.line_number(), ": the density of species ", ispec,
                        " in cell ir = ", ir, ", it = ", it, " is infinite");
                    stop_code(13, "dustdens.inp gives an infinite density (line " + std::to_string(f.line_number()) +
                                      "): give a finite density in g/cm^3 (0 or below stands for empty space).");
                }
                // Written so that NaN fails the comparison and takes the floor.
                dustdenstemp.dustdens(1, ispec, it, ir) = (v > kDensityFloor) ? v : kDensityFloor;
            }
}

// starinfo.inp: an ignored integer, R_star [cm], M_star [g].
void read_star_info() {
    FFReader f("starinfo.inp");
    f.expect_records(3);
    int unused = 0;
    f.read(unused);
    f.read(radbound.R_star);
    f.read(radbound.M_star);
}

// starspectrum.inp: the count (must equal freq_nr), then per frequency (nu, F) with F the flux at 1 pc
// [erg/s/cm^2/Hz]. S_star = 3.030841e36 F / R_star^2 is the surface intensity. The frequencies must match
// the grid to 0.001 relative (|f - nu| / (f + nu)); a single-frequency grid is not compared.
void read_star_spectrum() {
    FFReader f("starspectrum.inp");
    int n = 0;
    f.read(n);
    const int nf = ifrequencies.freq_nr;
    if (n != nf) {
        say("Sorry, stellar spectrum in starspectrum.inp");
        say("does not have the same number of freqs ", "as other input files.");
        stop_code(13);
    }
    f.expect_records(nf);
    const double rstar2 = radbound.R_star * radbound.R_star;
    if (nf == 1) {
        double freq = 0.0;
        double flux = 0.0;
        f.read(freq, flux);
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
            stop_code(13);
        }
        radbound.S_star(inu) = kParsecSquaredOverPi * flux / rstar2;
    }
}

}  // namespace

void read_all() {
    read_radius_grid();
    read_theta_grid();
    read_frequency_grid();
    read_dustdata();
    read_dust_density();
    read_star_info();
    read_star_spectrum();
    read_optional_sources();
}

}  // namespace kivor
