// Rosseland means: a trapezoidal integral over a tabulated function and the Rosseland mean of the total
// extinction of one cell.
#include <cmath>

#include "diffusion/diffusion.h"
#include "core/ffio.h"
#include "core/physics.h"
#include "core/stop.h"

namespace kivor {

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
