// Opacity lookup by species, size, frequency and temperature, and the frequency integration weights.
#include <cmath>

#include "dust/dust.h"
#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"
#include "nrecip/nrecip.h"

namespace kivor {

// kappa = F * (w1 * kappa(r1) + w2 * kappa(r2)) [cm^2/g], the absorption (iabs != 0) plus the scattering
// (iscat != 0) opacity of the selected range(s) at frequency point inu.
//
// Tlo = dust_trange_tmin(1, ispec) and Thi = dust_trange_tmax(nr, ispec) bound the table:
//  - temp < Tlo: lower cut-off. Sharp (softness wlo = 0): F = 0. Soft: F = (Tlo/temp)^ln(1 - wlo/Tlo),
//    1 at Tlo and falling towards lower temperatures. A softness wlo >= Tlo leaves the logarithm
//    undefined (or -inf); such a cut-off is treated as sharp, F = 0 below Tlo, so the lookup never
//    returns NaN.
//  - temp >= Thi: upper cut-off. Sharp (whi = 0 and Thi > 0): F = 0. Soft: F = (Thi/temp)^ln(1 + whi/Thi).
//  - otherwise F = 1, and with several ranges the range holding temp is used, or a linear blend of its
//    two neighbours when temp falls into a gap between them.
// A negative iabs or iscat returns the raw table value (F not applied). A soft factor above 1 (only
// possible with a negative softness) stops with code 9932.
double find_dust_kappa(int inu, int isize, int ispec, double temp, int iabs, int iscat) {
    const int nr = idust.dust_nr_trange(ispec);
    const double tlo = dustopac.dust_trange_tmin(1, ispec);
    const double thi = dustopac.dust_trange_tmax(nr, ispec);
    const double wlo = dustopac.dust_temp_low_soft(ispec);
    const double whi = dustopac.dust_temp_high_soft(ispec);

    int r1 = 1;
    int r2 = 1;
    double w1 = 0.0;
    double w2 = 1.0;
    double factor = 1.0;

    if (temp < tlo) {
        r2 = 1;
        if (wlo == 0.0 || wlo >= tlo) {
            factor = 0.0;
        } else {
            factor = std::pow(tlo / temp, std::log(1.0 - wlo / tlo));
            if (factor > 1.0) stop_code(9932);
        }
    } else if (temp >= thi) {
        r2 = nr;
        if (whi == 0.0 && thi > 0.0) {
            factor = 0.0;
        } else {
            factor = std::pow(thi / temp, std::log(1.0 + whi / thi));
            if (factor > 1.0) stop_code(9932);
        }
    } else if (nr > 1) {
        int j = 1;
        hunt(dustopac.dust_trange_tmin.at(1, ispec), nr, temp, j);
        if (temp <= dustopac.dust_trange_tmax(j, ispec)) {
            r1 = j;
            r2 = j;
        } else {
            if (j >= nr) {
                say("BUG: Inconsistency in dust opacity");
                say("     temperature range....");
                stop_code(13);
            }
            r1 = j;
            r2 = j + 1;
            const double f = (temp - dustopac.dust_trange_tmax(j, ispec)) /
                             (dustopac.dust_trange_tmin(j + 1, ispec) - dustopac.dust_trange_tmax(j, ispec));
            w1 = 1.0 - f;
            w2 = f;
        }
    }

    double kappa = 0.0;
    if (iabs != 0)
        kappa = kappa + (w1 * dustopac.dust_kappa_abs(inu, r1, isize, ispec) +
                         w2 * dustopac.dust_kappa_abs(inu, r2, isize, ispec));
    if (iscat != 0)
        kappa = kappa + (w1 * dustopac.dust_kappa_scat(inu, r1, isize, ispec) +
                         w2 * dustopac.dust_kappa_scat(inu, r2, isize, ispec));
    if (iabs >= 0 && iscat >= 0) kappa = kappa * factor;
    return kappa;
}

// Trapezoidal weights on the frequency grid nu(1..n) [Hz], valid for a grid running up or down:
// w(1) = |nu(2) - nu(1)|/2, w(n) = |nu(n) - nu(n-1)|/2, w(i) = |nu(i+1) - nu(i-1)|/2 in between.
// n = 1 gives w(1) = 1. With 2 to 5 frequencies the weights are left as they are (0 at start) after a
// warning: so few points cannot integrate a spectrum. n <= 0 stops with code 99.
void make_dust_freq_weights() {
    const int n = ifrequencies.freq_nr;
    if (n <= 0) {
        say("Zero or negative Number of freqs impossible");
        stop_code(99);
    }
    if (n == 1) {
        dustopac.dust_freq_wgt(1) = 1.0;
        return;
    }
    if (n <= 5) {
        say("WARNING for dust temperature solver: ");
        say("  Too few frequency bins for consistently solving");
        say("  dust temperatures! Continuuing while hoping ");
        say("  for the best....");
        idust.dust_few_freq_warned = 1;
        return;
    }
    const auto& nu = frequencies.nu;
    dustopac.dust_freq_wgt(1) = 0.5 * std::fabs(nu(2) - nu(1));
    dustopac.dust_freq_wgt(n) = 0.5 * std::fabs(nu(n) - nu(n - 1));
    for (int i = 2; i <= n - 1; ++i) dustopac.dust_freq_wgt(i) = 0.5 * std::fabs(nu(i + 1) - nu(i - 1));
    idust.dust_freqwgt_ready = 1;
}

}  // namespace kivor
