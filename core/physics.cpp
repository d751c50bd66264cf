// The Planck function and its temperature derivatives.
#include "core/physics.h"

#include <cmath>

namespace kivor {

namespace {
constexpr double EXP_LARGE = 1e33;       // above this exp(x), exp(x) - 1 is taken as exp(x)
constexpr double PLANCK_FLOOR = 1e-290;  // keeps B_nu and dB/dT from being exactly 0 (differences, divisions)
}  // namespace

// Planck function B_nu(T) = (2h/c^2) nu^3 / (exp(h nu / k T) - 1) + 1e-290 [erg/s/cm^2/Hz/sr], with
// 2h/c^2 = 1.47455e-47 and h/k = 4.7989e-11 (cgs). temp = 0 gives exactly 0. The added 1e-290 keeps the
// value from being exactly 0 where exp overflows (high nu / low T), so that emission differences stay
// defined; at nu = 1e16 Hz and T = 10 K the result is exactly 1e-290.
double bplanck3(double temp, double nu) {
    if (temp == 0.0) return 0.0;
    const double nu3 = nu * nu * nu;
    return kTwoHOverC2 * nu3 / (std::exp(kHOverK * nu / temp) - 1.0) + PLANCK_FLOOR;
}

double bplanckdt(double temp, double nu) {
    const double x = kHOverK * nu / temp;
    const double e = std::exp(x);
    // nu^4 and temp^2 as products: the square of the square, as an integer power is evaluated.
    const double nu2 = nu * nu;
    const double nu4 = nu2 * nu2;
    const double t2 = temp * temp;
    // Written as "not below" so that a not-a-number e (e.g. temp = 0 and nu = 0) takes this branch too.
    if (!(e < EXP_LARGE)) return kTwoH2OverC2K * nu4 / (e * t2) + PLANCK_FLOOR;
    const double em1 = e - 1.0;
    return kTwoH2OverC2K * nu4 * e / (em1 * em1 * t2) + PLANCK_FLOOR;
}

// B x e^x / ((e^x - 1) T) = B x / ((1 - e^-x) T), with 1 - e^-x from expm1 (exact also for small x).
double bplanck3dt(double temp, double nu) {
    const double x = kHOverK * nu / temp;
    if (x > 700.0) return 0.0;
    return bplanck3(temp, nu) * x / (-std::expm1(-x) * temp);
}

}  // namespace kivor
