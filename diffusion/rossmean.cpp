// Rosseland means: the temperature derivative of the Planck function, a trapezoidal integral over a
// tabulated function and the Rosseland mean of the total extinction of one cell.
#include <cmath>

#include "diffusion/diffusion.h"
#include "core/ffio.h"
#include "core/stop.h"

namespace kivor {

namespace {
constexpr double HH2_OVER_CCK = 7.07661334104e-58;  // 2 h^2 / (c^2 k) [cgs]
constexpr double H_OVER_K = 4.7989e-11;             // h / k [K s]
constexpr double EXP_LARGE = 1e33;                  // above this exp(x), exp(x) - 1 is taken as exp(x)
constexpr double DBDT_FLOOR = 1e-290;               // keeps dB/dT strictly positive (it divides)
}  // namespace

double bplanckdt(double temp, double nu) {
    const double x = H_OVER_K * nu / temp;
    const double e = std::exp(x);
    // nu^4 and temp^2 as products: the square of the square, as an integer power is evaluated.
    const double nu2 = nu * nu;
    const double nu4 = nu2 * nu2;
    const double t2 = temp * temp;
    // Written as "not below" so that a not-a-number e (e.g. temp = 0 and nu = 0) takes this branch too.
    if (!(e < EXP_LARGE)) return HH2_OVER_CCK * nu4 / (e * t2) + DBDT_FLOOR;
    const double em1 = e - 1.0;
    return HH2_OVER_CCK * nu4 * e / (em1 * em1 * t2) + DBDT_FLOOR;
}

double integrate(int n, const double* x, const double* f) {
    if (n <= 1) return 0.0;
    double sum = 0.0;
    for (int i = 2; i <= n; ++i) sum += 0.5 * (f[i - 1] + f[i - 2]) * (x[i - 1] - x[i - 2]);
    return x[n - 1] > x[0] ? sum : -sum;
}

double rossmeanalp(double temp, int n, const double* nu, const double* alpha_a, const double* alpha_s) {
    if (n > FRSIZE_FREQ) {
        say("ERROR: rossmeanalp called with ", n, " frequencies, more than its capacity ", FRSIZE_FREQ);
        stop_plain();
    }
    double d[FRSIZE_FREQ];
    double g[FRSIZE_FREQ];
    bool any_extinction = false;
    for (int i = 1; i <= n; ++i) {
        const double alpha = alpha_a[i - 1] + alpha_s[i - 1];
        if (alpha == 0.0) {
            // No extinction at this frequency: radiation streams freely there and does not diffuse. The
            // frequency is left out of both integrals instead of driving the harmonic mean to 0.
            d[i - 1] = 0.0;
            g[i - 1] = 0.0;
        } else {
            d[i - 1] = bplanckdt(temp, nu[i - 1]);
            g[i - 1] = d[i - 1] / alpha;
            any_extinction = true;
        }
    }
    if (!any_extinction) {
        say("ERROR: Rosseland mean of a cell without extinction at any frequency");
        say("       (absorption plus scattering is 0 everywhere): check the dust opacities");
        stop_plain();
    }
    // A grid of a single frequency has no interval to integrate over (both integrals are 0, their ratio
    // 0/0): the mean over one frequency is the extinction at that frequency, the grey limit of the mean.
    if (n == 1) return alpha_a[0] + alpha_s[0];
    return integrate(n, nu, d) / integrate(n, nu, g);
}

}  // namespace kivor
