// Reading the scattering phase functions: one optional file dustphase_<i>.inp per species, beside the
// species' opacity file dustopac_<i>.inp (same index i), read only when the keyword iscat asks for
// anisotropic scattering; and the samplers of the scattering angle that the Monte Carlo of kivor and the
// diffuse field of kivor-observe both draw from.
//
// Layout (free format, one record per line):
//   the form: 1 (asymmetry parameter g only, for a Henyey-Greenstein phase function) or 2 (scattering matrix)
//   the number of frequencies (that of frequency.inp)
//   form 1: per frequency one value g, -1 < g < 1
//   form 2: the number of angles nang (2 .. DUST_PHASE_ANGLES_MAX); nang scattering angles [deg], one per
//           line, rising strictly from exactly 0 to exactly 180; then per frequency (outer) and angle (inner)
//           one line Z11 Z12 Z22 Z33 Z34 Z44 (the scattering matrix of the grains, averaged over their sizes)
//
// Normalisation. Only the shape of Z11 enters the transport: the reader normalises it per frequency
// itself, so Z11 may be given in any unit (the recommended one, that of kivor-tools opacity, is
// cm^2/g/sr with 2 pi int Z11 sin(theta) dtheta = kappa_scat). Between the grid angles Z11 is taken linear
// in cos(theta); the cumulative distribution of the scattering angle and g = <cos theta> are the exact
// integrals of that interpolation (so a fine grid near 0 degrees resolves a forward peak).
//
// Checks (each failure prints "ERROR while reading file NAME, line N:" and what is wrong, stop 13): a form
// other than 1 or 2, a frequency count that differs from frequency.inp, an angle count outside
// 2 .. DUST_PHASE_ANGLES_MAX, angles that do not rise strictly from 0 to 180, |g| >= 1, a negative Z11, and
// a frequency at which the species scatters (kappa_scat > 0) but its Z11 vanishes at every angle. Every
// value must be a finite number (the free-format reader refuses the others).
#include <cmath>
#include <string>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"
#include "dust/dust.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

constexpr double kDegToRad = 0.017453292519943295;  // pi / 180

[[noreturn]] void refuse_line(const FFReader& f, const std::string& what, const std::string& why) {
    say("ERROR while reading file ", f.name(), ", line ", f.line_number(), ":");
    say("      ", what);
    stop_code(13, f.name() + " (line " + std::to_string(f.line_number()) + "): " + why);
}

// Whether species ispec scatters at frequency inu (some grain size has a positive scattering opacity).
bool species_scatters_at(int ispec, int inu) {
    for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
        for (int itr = 1; itr <= idust.dust_nr_trange(ispec); ++itr)
            if (dustopac.dust_kappa_scat(inu, itr, isize, ispec) > 0.0) return true;
    return false;
}

// x limited to [-1, 1] (NaN passes unchanged): a sampled cosine a unit in the last place beyond 1 in
// magnitude becomes the limiting one.
double clamp_unit(double x) {
    if (x > 1.0) return 1.0;
    if (x < -1.0) return -1.0;
    return x;
}

bool species_scatters(int ispec) {
    for (int inu = 1; inu <= ifrequencies.freq_nr; ++inu)
        if (species_scatters_at(ispec, inu)) return true;
    return false;
}

}  // namespace

double phase_table_integrals(int ispec, int inu) {
    const int nang = dustphase.phase_nang(ispec);
    double tot = 0.0;
    double mom = 0.0;
    dustphase.phase_cum(1, inu, ispec) = 0.0;
    for (int k = 1; k < nang; ++k) {
        const double mu1 = dustphase.phase_mu(k, ispec);
        const double mu2 = dustphase.phase_mu(k + 1, ispec);
        const double z1 = dustphase.phase_z(1, k, inu, ispec);
        const double z2 = dustphase.phase_z(1, k + 1, inu, ispec);
        const double h = mu1 - mu2;  // > 0: the angles rise, their cosines fall
        tot += 0.5 * h * (z1 + z2);
        mom += h * (z1 * (2.0 * mu1 + mu2) + z2 * (mu1 + 2.0 * mu2)) / 6.0;
        dustphase.phase_cum(k + 1, inu, ispec) = tot;
    }
    if (tot > 0.0) {
        for (int k = 2; k < nang; ++k) dustphase.phase_cum(k, inu, ispec) /= tot;
        dustphase.phase_cum(nang, inu, ispec) = 1.0;
        dustphase.phase_g(inu, ispec) = mom / tot;
    } else {
        // No scattering at this frequency: the table is never sampled; isotropic in case it were.
        for (int k = 2; k <= nang; ++k) dustphase.phase_cum(k, inu, ispec) = 0.5 * (1.0 - dustphase.phase_mu(k, ispec));
        dustphase.phase_g(inu, ispec) = 0.0;
    }
    return tot;
}

double henyeygreenstein(double g, double u) {
    // The inverse of the cumulative distribution, cos theta = (1 + g^2 - ((1 - g^2) / D)^2) / (2 g) with
    // D = 1 - g + 2 g u, loses its digits as g -> 0 (a difference of nearly equal terms divided by g).
    // Multiplied out, with w = 1 - u,
    //   cos theta = ((1 + g)^2 u - (1 - g)^2 w - 2 g (1 + g^2) u w) / ((1 + g) u + (1 - g) w)^2,
    // which is u - w = 2u - 1 at g = 0, exactly 1 at u = 1 and -1 at u = 0 for every g, and keeps its
    // digits near both ends also for |g| close to 1 (the denominator has no cancellation).
    const double w = 1.0 - u;
    const double gp = 1.0 + g;
    const double gm = 1.0 - g;
    const double d = gp * u + gm * w;
    const double num = gp * gp * u - gm * gm * w - 2.0 * g * (1.0 + g * g) * u * w;
    return clamp_unit(num / (d * d));
}

double sample_table_cos(int ispec, int inu, double u) {
    const int nang = dustphase.phase_nang(ispec);
    const double* cum = dustphase.phase_cum.at(1, inu, ispec);
    int k = 0;
    hunt(cum, nang, u, k);
    if (k < 1) k = 1;
    if (k > nang - 1) k = nang - 1;
    const double m = cum[k] - cum[k - 1];  // mass of the interval between angles k and k+1
    const double mu1 = dustphase.phase_mu(k, ispec);
    const double mu2 = dustphase.phase_mu(k + 1, ispec);
    if (!(m > 0.0)) return mu1;
    // Z11 = a + (b - a) s across the interval (s from 0 at angle k to 1 at angle k+1): the share q of its
    // mass lies below s where a s + (b - a) s^2 / 2 = q (a + b) / 2, solved in the form that stays exact
    // for b = a and for a = 0.
    const double a = dustphase.phase_z(1, k, inu, ispec);
    const double b = dustphase.phase_z(1, k + 1, inu, ispec);
    double q = (u - cum[k - 1]) / m;
    q = q < 0.0 ? 0.0 : (q > 1.0 ? 1.0 : q);
    double s = q * (a + b) / (a + std::sqrt((1.0 - q) * a * a + q * b * b));
    s = s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
    return clamp_unit(mu1 - s * (mu1 - mu2));
}

void read_dustphase_file(int ispec, const std::string& filename, int iscat) {
    FFReader f(filename, {"Could not open file " + filename});
    const int nfreq_grid = ifrequencies.freq_nr;
    int form = 0;
    f.read(form);
    if (form != 1 && form != 2)
        refuse_line(f, "the form is " + std::to_string(form) + ": 1 (g per frequency) or 2 (scattering matrix)",
                    "the first value is the form of the file: 1 for g(nu) of a Henyey-Greenstein phase function, "
                    "2 for the tabulated scattering matrix.");
    if (form == 1 && iscat == 2)
        refuse_line(f, "iscat = 2 needs the tabulated scattering matrix (form 2), the file gives g only (form 1)",
                    "iscat = 2 in kivor.inp scatters with the tabulated Z11: give the scattering matrix (form 2), "
                    "or set iscat = 1 for the Henyey-Greenstein phase function of g.");
    int nfreq = 0;
    f.read(nfreq);
    if (nfreq != nfreq_grid)
        refuse_line(f,
                    "the number of frequencies " + std::to_string(nfreq) + " is not that of frequency.inp (" +
                        std::to_string(nfreq_grid) + ")",
                    "the phase function is given for " + std::to_string(nfreq) + " frequencies, frequency.inp has " +
                        std::to_string(nfreq_grid) + ": write it on the grid of frequency.inp.");

    if (form == 1) {
        f.expect_records(nfreq);
        for (int inu = 1; inu <= nfreq; ++inu) {
            double g = 0.0;
            f.read(g);
            if (!(std::fabs(g) < 1.0))
                refuse_line(f,
                            "the asymmetry parameter g = " + format_double(g) + " of frequency " + std::to_string(inu) +
                                " is not between -1 and 1",
                            "g = " + format_double(g) + " (frequency " + std::to_string(inu) +
                                ") is no asymmetry parameter: give -1 < g < 1.");
            dustphase.phase_g(inu, ispec) = g;
        }
        dustphase.phase_form(ispec) = 1;
        dustphase.phase_nang(ispec) = 0;
        return;
    }

    int nang = 0;
    f.read(nang);
    if (nang < 2 || nang > DUST_PHASE_ANGLES_MAX)
        refuse_line(f,
                    "the number of angles " + std::to_string(nang) + " is not in 2 .. " +
                        std::to_string(DUST_PHASE_ANGLES_MAX) + " (DUST_PHASE_ANGLES_MAX)",
                    "the table has " + std::to_string(nang) + " angles, this build holds 2 to " +
                        std::to_string(DUST_PHASE_ANGLES_MAX) +
                        ": give at least 0 and 180 degrees, or rebuild with a larger DUST_PHASE_ANGLES_MAX "
                        "(see Capacities in README.md).");
    f.expect_records(nang + (long long)nfreq * nang);
    dustphase.phase_nang(ispec) = nang;
    for (int k = 1; k <= nang; ++k) {
        double a = 0.0;
        f.read(a);
        const double prev = k > 1 ? dustphase.phase_angle(k - 1, ispec) : 0.0;
        const bool bad = (k == 1 && a != 0.0) || (k > 1 && !(a > prev)) || (k == nang && a != 180.0) || a > 180.0;
        if (bad)
            refuse_line(f,
                        "the angle " + format_double(a) + " (number " + std::to_string(k) +
                            ") breaks the grid: angles rise strictly from 0 to 180 degrees",
                        "the scattering angles must rise strictly from exactly 0 to exactly 180 degrees (angle " +
                            std::to_string(k) + " is " + format_double(a) + ").");
        dustphase.phase_angle(k, ispec) = a;
        // The end points exactly: cos(pi) in double is -1 exactly, cos(0) is 1.
        dustphase.phase_mu(k, ispec) = k == 1 ? 1.0 : (k == nang ? -1.0 : std::cos(a * kDegToRad));
    }
    for (int inu = 1; inu <= nfreq; ++inu) {
        for (int k = 1; k <= nang; ++k) {
            double z[6];
            f.read(z[0], z[1], z[2], z[3], z[4], z[5]);
            if (z[0] < 0.0)
                refuse_line(f,
                            "Z11 = " + format_double(z[0]) + " is negative (frequency " + std::to_string(inu) +
                                ", angle " + format_double(dustphase.phase_angle(k, ispec)) + ")",
                            "Z11 is a scattered intensity and cannot be negative (frequency " + std::to_string(inu) +
                                ", angle " + format_double(dustphase.phase_angle(k, ispec)) + " degrees).");
            for (int e = 0; e < 6; ++e) dustphase.phase_z(e + 1, k, inu, ispec) = z[e];
        }
        if (!(phase_table_integrals(ispec, inu) > 0.0) && species_scatters_at(ispec, inu))
            refuse_line(f,
                        "Z11 is 0 at every angle of frequency " + std::to_string(inu) + ", where the species scatters",
                        "the species scatters at frequency " + std::to_string(inu) +
                            " (kappa_scat > 0 in its opacity file) but Z11 is 0 at every angle there: give its "
                            "scattering matrix.");
    }
    dustphase.phase_form(ispec) = 2;
}

void read_dust_phase(int iscat) {
    dustphase.iscat = iscat;
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec) dustphase.phase_form(ispec) = 0;
    if (iscat == 0) return;
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec) {
        const std::string name = make_indexed_filename("dustphase_", idust.dust_file_index(ispec), ".inp");
        if (!optional_input_present(name)) {
            if (!species_scatters(ispec)) continue;  // never scatters: needs no phase function
            say("ERROR: iscat = ", iscat, " in kivor.inp, but there is no file ", name);
            say("       (the phase function of dust species ", ispec, ", which scatters)");
            stop_code(13, "iscat = " + std::to_string(iscat) +
                              " in kivor.inp asks for the phase function of every "
                              "scattering dust species, and " +
                              name + " (species " + std::to_string(ispec) +
                              ") is missing: give it (see Dust opacities in README.md) or set iscat = 0.");
        }
        read_dustphase_file(ispec, name, iscat);
    }
}

}  // namespace kivor
