// Physical and mathematical constants [cgs] and the Planck function, for every unit.
//
// Several constants are kept at rounded digits: the files and results of this system were computed with
// them, and a more exact value would change every result. Each such value has a name of its own, with what
// it is used for; the exact value beside it is for everything else.
#pragma once

namespace kivor {

// ---- pi and its multiples, to double precision.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kPiHalf = 1.5707963267948966;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kTwoPiThird = 2.0943951023931953;  // volume of a ring cell = 2 pi / 3 d(r^3) d(cos theta)

// ---- pi at the digits that the grid and the tallies have always used.
// pi rounded to 11 decimals: the lower half of the theta grid is the mirror image theta -> 3.14159265359 - theta
// of the listed upper half.
inline constexpr double kPiMirror = 3.14159265359;
// 2 pi rounded to single precision: the ghost points beyond the far pole, theta -> 6.283185005187988 - theta.
inline constexpr double kTwoPiGhost = 6.283185005187988;
// 4 pi of the mean-intensity tally (miquant): a single-precision 4 pi written out to 8 digits.
inline constexpr double kFourPiMeanIntensity = 12.566371;

// ---- The constants of the Planck function B_nu(T) = (2h/c^2) nu^3 / (exp(h nu / k T) - 1).
// Their digits are those of the emission tables, the temperatures and every spectrum computed so far.
// 2h/c^2 to 6 digits, from h = 6.6262e-27 erg s and c = 2.9979e10 cm/s [erg s^3/cm^2].
inline constexpr double kTwoHOverC2 = 1.47455e-47;
// h/k to 5 digits [K s] (the h and k named here give 4.7992e-11).
inline constexpr double kHOverK = 4.7989e-11;
// 2h^2/(c^2 k), from h = 6.6262e-27, c = 2.9979e10 and k = 1.3807e-16: the factor of dB_nu/dT [erg s^4 K/cm^2].
inline constexpr double kTwoH2OverC2K = 7.07661334104e-58;

// ---- Further constants.
inline constexpr double kBoltzmann = 1.3807e-16;      // k [erg/K], as the vertical structure uses it
inline constexpr double kLightSpeed = 2.99792458e10;  // c [cm/s], exact (SI definition)

// ---- The parsec. The two programs use different values: kivor's is 1.4e-5 longer than the IAU parsec of
// kivor-observe, so a flux at 1 pc in spectrum_all.dat is 2.7e-5 lower than kivor-observe's at 1 pc.
// kivor's spectra (spectrum_all.dat) are flux densities at 1 pc = 3.08572e18 cm, the value that the
// stellar spectra of starspectrum.inp and every spectrum written so far refer to.
inline constexpr double kParsecSpectrum = 3.08572e18;
// 2 pi kParsecSpectrum^2 [cm^2] as the spectra are normalised with it (the last digit is that of the
// stored value, one unit below the product computed in double precision).
inline constexpr double kTwoPiParsecSquared = 5.982640396473411e+37;
// kParsecSpectrum^2 / pi [cm^2] rounded to 7 digits: turns the flux at 1 pc of starspectrum.inp into the
// stellar surface intensity (times 1 / R_star^2).
inline constexpr double kParsecSquaredOverPi = 3.030841e36;
// The IAU parsec (648000 / pi au, au = 1.495978707e13 cm): the distances of kivor-observe's SEDs and images.
inline constexpr double kParsecIau = 3.0856775814913673e18;

// Planck function B_nu(T) [erg/s/cm^2/Hz/sr] at temperature temp [K] and frequency nu [Hz] (see physics.cpp).
double bplanck3(double temp, double nu);

// dB_nu/dT [erg/s/cm^2/Hz/sr/K] at temperature temp [K] and frequency nu [Hz]:
//   x = 4.7989e-11 nu / temp, e = exp(x),
//   7.07661334104e-58 nu^4 e / ((e - 1)^2 temp^2) + 1e-290, or, when e >= 1e33 or e is not a number,
//   7.07661334104e-58 nu^4 / (e temp^2) + 1e-290 (the -1 dropped; an overflowing e gives exactly 1e-290).
// The added 1e-290 keeps the result strictly positive. The Rosseland means weight with it.
double bplanckdt(double temp, double nu);

// dB_nu/dT [erg/s/cm^2/Hz/sr/K] from bplanck3: B x e^x / ((e^x - 1) T) with x = 4.7989e-11 nu / temp, and
// 0 for x > 700. The modified random walk weights its path spectrum with it. Agrees with bplanckdt to
// rounding, but is not the same arithmetic (and has no floor), so neither replaces the other.
double bplanck3dt(double temp, double nu);

}  // namespace kivor
