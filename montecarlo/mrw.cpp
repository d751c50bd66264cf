// The modified random walk (keyword imrw = 1): one step instead of thousands of scatterings and
// re-emissions of a package deep inside an optically thick cell.
//
// Where the package's mean free path is far below the distance d to the nearest wall of its cell, its
// walk is a diffusion: it is moved in one step to the surface of a sphere of radius R0 < d around its
// position, in a random direction, and the path length it would have travelled to get there is drawn from
// the first-passage distribution of diffusion out of a sphere. For a package starting at the centre of a
// sphere of radius R with diffusion coefficient D (per unit path, D = l / 3 for mean free path l) the
// probability to be still inside after a path s is
//     S(y) = 2 sum_{n>=1} (-1)^(n+1) exp(-n^2 pi^2 y),   y = D s / R^2,
// or, in the form that converges fast for small y,
//     S(y) = 1 - 2 / sqrt(pi y) sum_{k>=0} exp(-(k + 1/2)^2 / y);
// its mean is y = 1/6, i.e. s = R^2 / (2 l). The discrete walk of exponential flights leaves a sphere of
// optical radius tau later than a diffusion leaves it, as if its radius were larger by the extrapolation
// length 0.7104 l (the Milne-problem value): with R = R0 + 0.7104 l the mean path agrees with the exact
// walk to a few 1e-3 already at tau = 3 (tests/unit/test_mrw.cpp), so the step is taken only from an
// optical radius of MRW_TAU_MIN = 5 on.
//
// Which frequency the package travels at. Along such a walk the package is absorbed and re-emitted many
// times; between two absorptions at frequency nu it travels 1 / alpha_a(nu) on average, and it is
// re-emitted at nu in proportion to j(nu) = sum over species of rho kappa_a(nu) dB_nu/dT, at the
// temperatures the cell has now: immediate re-emission draws every new frequency from the difference of
// the cell's emission before and after the absorption (see do_absorption_event), which is this
// derivative, not from the emission B_nu itself (with B_nu the irradiated inner rim of a disk, at 1300 K
// where 1 micron grains mostly scatter, came out 5-10 % colder than with the exact walk). The fraction of
// its path spent at nu is therefore
//     f(nu) = j(nu) w(nu) / alpha_a(nu) / sum (same)          (w the frequency weights)
// (for one species f is dB_nu/dT w(nu) normalised), and the step uses the path-averaged mean free path
// l = sum f(nu) / (alpha_a + alpha_s)(nu). The tallies of the skipped path of length s are
// the expected tallies of the walk it replaces, as the cell walker adds them for a stretch of path
// (deposit_in_cell adds both):
//     enerabs(isize, ispec) += enphot s rho(ispec) sum_nu f(nu) kappa_a(nu, isize, ispec)
//     scatsrc(nu)           += enphot s f(nu) alpha_s(nu) / (cellvol w(nu))
// (the mean intensity is tallied only for packages that quantum-heated grains may take up, and those never
// take this step: each absorption could hand them over). The step ends where the walk would be at that
// moment, crossing the sphere: the absorbed frequency of its last re-emission is drawn from the
// absorption along the path (in proportion to j(nu) w(nu)), the absorption event of the cell updates its
// temperature from enerabs and gives the package its new frequency, and it leaves the sphere outward, in
// the directions of the first crossings of a surface in a diffusing medium (see the step). The caller
// continues that flight; only after its next interaction may the package take another step (a step
// right away would restart the walk isotropically on the sphere, forgetting that the package moves
// outward). No energy is lost or created: the package keeps enphot, as it does without the step.
//
// The caller offers the step only to packages of iqstate 0 that the cell has just re-emitted (the walk
// of f starts with a re-emission; a package that only scattered may still carry stellar light). The step
// applies in a cell whose temperature is above 0 (its emission defines f), when the optical distance d
// to the nearest wall is at least MRW_TAU_MIN mean free paths at the package's own frequency and in the
// path average (d / l), and when at all frequencies that carry more than 1 % of f together the sphere is
// MRW_TAU_MIN mean free paths and MRW_TAU_MIN diffusion lengths to absorption thick: the walk is a
// thermal diffusion only where every frequency it travels at is thick and absorbed. In the equatorial
// row the equator is no wall: the row below it is the mirror image of the cell, so the sphere may reach
// into it and an exit point below the equator is folded back. The sphere radius is R0 = 0.999 d, so that
// the exit point lies strictly inside the cell.
//
// Random numbers, per step: the path (1), the exit point (cosine, then azimuth), the absorbed frequency
// (1), the absorption event's own draws, then the direction (cosine to the sphere's normal, then
// azimuth). Runs without imrw draw nothing here, so their random sequence is that of the exact walk.
#include <algorithm>
#include <cmath>

#include "core/physics.h"
#include "core/stop.h"
#include "montecarlo/counters.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

// Optical radius from which a step replaces the walk (see the head of this file).
constexpr double MRW_TAU_MIN = 5.0;
// Largest share of the path spectrum at frequencies at which the sphere is thinner than MRW_TAU_MIN, in
// mean free paths or in diffusion lengths to absorption: at such frequencies a package leaves the sphere
// in one flight, or before it is absorbed, instead of diffusing through the thermal mixture f.
constexpr double MRW_THIN_SHARE = 0.01;
// The sphere radius as a fraction of the distance to the nearest wall.
constexpr double MRW_RADIUS_FRACTION = 0.999;
// The extrapolation length of the diffusion out of a sphere, in mean free paths.
constexpr double MRW_EXTRAPOLATION = 0.7104;
// Below this y the small-y form of S is used (both forms are accurate to 1e-16 on either side).
constexpr double Y_SWITCH = 0.1;

constexpr int NPOP = DUST_SIZE_MAX * DUST_SPECIES_MAX;  // grain populations of a cell, isize fastest

// The path fractions f(nu) of a cell, and their cumulative absorption weights, for one step.
struct PathSpectrum {
    double f[FRSIZE_FREQ];
    double cum_abs[FRSIZE_FREQ];  // cumulative j(nu) w(nu): where the absorbed frequency is drawn
    double mfp;                   // path-averaged mean free path l
};

// The temperatures of a cell quantised to the points of the emission database's temperature grid (log
// spaced, 0.5 % apart with the default ntemp): key(pop) = the nearest grid index, 0 for T <= 0. The path
// spectrum is computed at the grid temperatures, so it is a function of the key alone: it can be kept
// between steps (its computation, a Planck function per frequency and population, would otherwise cost as
// much as the step saves) and a resumed run computes exactly what the uninterrupted one used.
struct TempKey {
    int q[NPOP];
    bool operator==(const TempKey& o) const {
        for (int k = 0; k < NPOP; ++k)
            if (q[k] != o.q[k]) return false;
        return true;
    }
};

TempKey temperature_key(int it, int ir, const TdustArray& tdust) {
    TempKey key{};
    const int ntemp = imcdatabase.ntemp;
    const double t0 = mcdatabase.db_temp(1);
    const double lnratio = std::log(mcdatabase.db_temp(ntemp) / t0);
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
            const double t = tdust(isize, ispec, it, ir);
            int q = 0;
            if (t > 0.0) {
                q = 1 + int(std::lround(double(ntemp - 1) * std::log(t / t0) / lnratio));
                if (q < 1) q = 1;
                if (q > ntemp) q = ntemp;
            }
            key.q[isize - 1 + DUST_SIZE_MAX * (ispec - 1)] = q;
        }
    return key;
}

// f(nu) of cell (it, ir) at the quantised temperatures of key; false when the cell emits nothing.
bool compute_path_spectrum(int it, int ir, const TempKey& key, PathSpectrum& ps) {
    const int nfreq = ifrequencies.freq_nr;
    const int nspec = idust.dust_nr_species;
    double sum = 0.0;
    double cum = 0.0;
    for (int inu = 1; inu <= nfreq; ++inu) {
        const double nu = frequencies.nu(inu);
        double j = 0.0;
        for (int ispec = 1; ispec <= nspec; ++ispec) {
            const double rho = dustdenstemp.dustdens(1, ispec, it, ir);
            for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
                const int q = key.q[isize - 1 + DUST_SIZE_MAX * (ispec - 1)];
                if (q > 0) j += rho * mcarrays.kappa_a(inu, isize, ispec) * bplanck3dt(mcdatabase.db_temp(q), nu);
            }
        }
        const double jw = j * dustopac.dust_freq_wgt(inu);
        const double aa = mcarrays.alpha_a(inu, it, ir);
        ps.f[inu - 1] = aa > 0.0 ? jw / aa : 0.0;
        sum += ps.f[inu - 1];
        cum += aa > 0.0 ? jw : 0.0;
        ps.cum_abs[inu - 1] = cum;
    }
    ps.mfp = 0.0;
    if (!(sum > 0.0) || !(cum > 0.0)) return false;
    double mfp = 0.0;
    for (int inu = 1; inu <= nfreq; ++inu) {
        double& f = ps.f[inu - 1];
        f /= sum;
        if (f > 0.0) mfp += f / alpha_cell_at(inu, it, ir)[2];
    }
    ps.mfp = mfp;
    return mfp > 0.0;
}

// What is kept between steps: per cell the key and the mean free path of its last evaluation (enough to
// refuse a step), and the whole path spectrum of the cell evaluated last.
struct MrwCache {
    FArray<int, FRSIZE_Y2, FRSIZE_X> set;
    FArray<TempKey, FRSIZE_Y2, FRSIZE_X> key;
    CellArray mfp;
    int it, ir;  // the cell of `full` (0: none)
    TempKey full_key;
    bool full_ok;
    PathSpectrum full;
};
MrwCache cache;

// The path spectrum of the cell (with only its mean free path when `full` is false); false when the cell
// emits nothing.
const PathSpectrum* path_spectrum(int it, int ir, const TdustArray& tdust, bool full, double& mfp) {
    const TempKey key = temperature_key(it, ir, tdust);
    if (!full && cache.set(it, ir) == 1 && cache.key(it, ir) == key) {
        mfp = cache.mfp(it, ir);
        return nullptr;
    }
    if (!(cache.it == it && cache.ir == ir && cache.full_key == key)) {
        cache.it = it;
        cache.ir = ir;
        cache.full_key = key;
        cache.full_ok = compute_path_spectrum(it, ir, key, cache.full);
        cache.set(it, ir) = 1;
        cache.key(it, ir) = key;
        cache.mfp(it, ir) = cache.full.mfp;
    }
    mfp = cache.full.mfp;
    return cache.full_ok ? &cache.full : nullptr;
}

// Distance from the package to the nearest wall of its cell that bounds the walk: the two spheres and
// the two cones (the axis for the polar row); for the equatorial row the mirrored cone below the equator
// instead of the equator itself.
double distance_to_walls(int it, int ir, int nth2, double r, double theta) {
    const double r_lo = mcarrays.mc_ri(ir);
    const double r_hi = mcarrays.mc_ri(ir + 1);
    const double th_lo = mcarrays.mc_thetai(it);
    const double th_hi = it == nth2 ? kPi - th_lo : mcarrays.mc_thetai(it + 1);
    double d = r - r_lo;
    if (r_hi - r < d) d = r_hi - r;
    const double d_lo = r * std::sin(theta - th_lo);
    if (d_lo < d) d = d_lo;
    const double d_hi = r * std::sin(th_hi - theta);
    if (d_hi < d) d = d_hi;
    return d;
}

// The cosine mu in 0..1 with (mu^2 + mu^3) / 2 = u, by Newton steps from the guess sqrt(u) (the
// function rises and is convex on 0..1, so the steps approach the root from above after the first).
double crossing_cosine(double u) {
    double mu = std::sqrt(u);
    for (int k = 0; k < 40; ++k) {
        const double g = 0.5 * (mu * mu + mu * mu * mu) - u;
        const double dg = mu + 1.5 * mu * mu;
        if (!(dg > 0.0)) break;
        const double next = mu - g / dg;
        if (std::fabs(next - mu) <= 1e-15) return std::min(1.0, std::max(0.0, next));
        mu = next;
    }
    return std::min(1.0, std::max(0.0, mu));
}

}  // namespace

void mrw_clear_cache() {
    cache.set.fill(0);
    cache.it = 0;
    cache.ir = 0;
}

double mrw_survival(double y) {
    if (!(y > 0.0)) return 1.0;
    if (y < Y_SWITCH) {
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) {
            const double h = k + 0.5;
            sum += std::exp(-h * h / y);
        }
        return 1.0 - 2.0 / std::sqrt(kPi * y) * sum;
    }
    double sum = 0.0;
    double sign = 1.0;
    for (int n = 1; n <= 12; ++n) {
        const double t = std::exp(-double(n) * double(n) * kPi * kPi * y);
        sum += sign * t;
        sign = -sign;
        if (t < 1e-18) break;
    }
    return 2.0 * sum;
}

namespace {

// -dS/dy, the density of the reduced first-passage path, in the same two forms as S.
double mrw_density(double y) {
    if (!(y > 0.0)) return 0.0;
    if (y < Y_SWITCH) {
        // d/dy of 1 - 2 (pi y)^(-1/2) sum exp(-h^2 / y), h = k + 1/2
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) {
            const double h = k + 0.5;
            sum += (h * h / (y * y) - 0.5 / y) * std::exp(-h * h / y);
        }
        return 2.0 / std::sqrt(kPi * y) * sum;
    }
    double sum = 0.0;
    double sign = 1.0;
    for (int n = 1; n <= 12; ++n) {
        const double t = double(n) * double(n) * std::exp(-double(n) * double(n) * kPi * kPi * y);
        sum += sign * t;
        sign = -sign;
        if (t < 1e-18) break;
    }
    return 2.0 * kPi * kPi * sum;
}

// S on a grid in log y from 1e-3 to 80 (S(1e-3) is 1 to the last digit, S(80) below 1e-300), for the
// starting point of the inversion: a table look-up instead of some 50 bisection steps of the series.
constexpr int NTAB = 2048;
constexpr double Y_TAB_LO = 1e-3;
constexpr double Y_TAB_HI = 80.0;
struct SurvivalTable {
    double y[NTAB];
    double s[NTAB];
    SurvivalTable() {
        for (int i = 0; i < NTAB; ++i) {
            y[i] = Y_TAB_LO * std::pow(Y_TAB_HI / Y_TAB_LO, double(i) / (NTAB - 1));
            s[i] = mrw_survival(y[i]);
        }
    }
};
const SurvivalTable& survival_table() {
    static const SurvivalTable t;
    return t;
}

}  // namespace

double mrw_first_passage_y(double u) {
    // Bracket u in the table (S falls with y), interpolate linearly in log y, then refine by Newton steps
    // on S(y) = u with the exact series; each step is kept inside the bracket (a bisection otherwise).
    const SurvivalTable& t = survival_table();
    int lo = 0, hi = NTAB - 1;
    if (!(u < t.s[0])) return t.y[0];
    if (!(u > t.s[hi])) return t.y[hi];
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (t.s[mid] > u)
            lo = mid;
        else
            hi = mid;
    }
    double a = t.y[lo], b = t.y[hi];
    const double frac = (t.s[lo] - u) / (t.s[lo] - t.s[hi]);
    double y = a * std::pow(b / a, frac);
    for (int k = 0; k < 30; ++k) {
        const double g = mrw_survival(y) - u;  // falls with y
        if (g > 0.0)
            a = y;
        else
            b = y;
        const double dens = mrw_density(y);
        double next = dens > 0.0 ? y + g / dens : 0.5 * (a + b);
        if (!(next > a && next < b)) next = 0.5 * (a + b);
        if (std::fabs(next - y) <= 1e-15 * y) return next;
        y = next;
    }
    return y;
}

bool modified_random_walk_step(int ir, int it, int nth2, PhotonState& pkg, int& inucur, TdustArray& tdust,
                               CellFreqArray& scatsrc, double enphot, int imethod, int ifast, double enthres,
                               int& iseed) {
    const double d = distance_to_walls(it, ir, nth2, pkg.r, pkg.theta);
    if (!(d * alpha_cell_at(inucur, it, ir)[2] >= MRW_TAU_MIN)) return false;

    double mfp = 0.0;
    path_spectrum(it, ir, tdust, false, mfp);
    if (!(mfp > 0.0) || !(d >= MRW_TAU_MIN * mfp)) return false;
    const PathSpectrum* spectrum = path_spectrum(it, ir, tdust, true, mfp);
    if (spectrum == nullptr) return false;
    const PathSpectrum& ps = *spectrum;
    const int nfreq = ifrequencies.freq_nr;
    // Share of the path at frequencies at which the sphere is not thick, or at which a package would not be
    // absorbed inside it: f assumes that every stay at a frequency ends with an absorption, after the
    // diffusion length 1 / sqrt(3 alpha_a (alpha_a + alpha_s)) (much longer than a mean free path where
    // the dust mostly scatters, as 1 micron grains do near the peak of a 1300 K spectrum).
    const double tau2_min = MRW_TAU_MIN * MRW_TAU_MIN;
    double f_thin = 0.0;
    for (int inu = 1; inu <= nfreq; ++inu) {
        const double* alpha = alpha_cell_at(inu, it, ir);
        if (d * alpha[2] < MRW_TAU_MIN || 3.0 * d * d * alpha[0] * alpha[2] < tau2_min) f_thin += ps.f[inu - 1];
    }
    if (f_thin > MRW_THIN_SHARE) return false;
    KIVOR_COUNT(mrw_steps);

    // The path to the sphere surface.
    const double r0 = MRW_RADIUS_FRACTION * d;
    const double r_eff = r0 + MRW_EXTRAPOLATION * ps.mfp;
    const double y = mrw_first_passage_y(ran2(iseed));
    const double s = 3.0 * y * r_eff * r_eff / ps.mfp;

    // Its tallies: the absorbed energy with the path-averaged opacity of every population, sum_nu f(nu)
    // kappa_a(nu), and the scattering source at every frequency of the path spectrum.
    double kappa_path[NPOP] = {};
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
            double kappa = 0.0;
            for (int inu = 1; inu <= nfreq; ++inu) kappa += ps.f[inu - 1] * mcarrays.kappa_a(inu, isize, ispec);
            kappa_path[isize - 1 + DUST_SIZE_MAX * (ispec - 1)] = kappa;
        }
    deposit_in_cell(it, ir, CellDeposit{.absorbed = enphot * s, .kappa = kappa_path, .kappa_stride = 1}, 0, scatsrc,
                    nullptr);
    for (int inu = 1; inu <= nfreq; ++inu) {
        const double f = ps.f[inu - 1];
        if (f > 0.0)
            deposit_in_cell(it, ir,
                            CellDeposit{.inu = inu, .scattered = enphot * s * f * mcarrays.alpha_s(inu, it, ir)}, 0,
                            scatsrc, nullptr);
    }

    // The exit point, R0 from the start in an isotropic direction n; the position is taken in the
    // meridional plane of the start (x toward the package, z along the axis).
    const double cos_a = 2.0 * ran2(iseed) - 1.0;
    const double beta = kTwoPi * ran2(iseed);
    const double sin_a = std::sqrt(1.0 - cos_a * cos_a);
    const double n[3] = {sin_a * std::cos(beta), sin_a * std::sin(beta), cos_a};
    double p[3] = {pkg.r * std::sin(pkg.theta) + r0 * n[0], r0 * n[1], pkg.r * std::cos(pkg.theta) + r0 * n[2]};
    const bool mirrored = p[2] < 0.0;  // below the equator (equatorial row only): its mirror image
    if (mirrored) p[2] = -p[2];
    const double r_new = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    const double theta_new = std::acos(clamp_unit(p[2] / r_new));
    if (!(r_new > mcarrays.mc_ri(ir) && r_new < mcarrays.mc_ri(ir + 1) && theta_new >= mcarrays.mc_thetai(it) &&
          theta_new <= mcarrays.mc_thetai(it + 1)))
        stop_code(71301);  // the sphere lies inside the cell by construction

    // An absorption at a frequency drawn from the absorption along the path: the cell's temperature
    // follows its absorbed energy, and the package takes a new frequency.
    const double ua = ran2(iseed) * ps.cum_abs[nfreq - 1];
    int inu_abs = 1;
    while (inu_abs < nfreq && ps.cum_abs[inu_abs - 1] < ua) ++inu_abs;
    inucur = inu_abs;
    int iqstate = 0;
    int iqdone = 0;
    do_absorption_event(tdust, enthres, enphot, ir, it, inucur, imethod, ifast, iseed, iqstate, iqdone);

    // The direction in which the walk crosses the sphere, outward: the package is in mid-flight there, and
    // its flight goes on (the caller continues it with an ordinary flight). The first crossings of a
    // surface from inside a diffusing medium are those that would leave a half-space of it, whose
    // intensity rises toward the normal as 1 + (3/2) mu (Eddington): the cosine mu to the normal has the
    // density mu + (3/2) mu^2 on 0..1, with the distribution (mu^2 + mu^3) / 2.
    const double cos_k = crossing_cosine(ran2(iseed));
    const double phi_k = kTwoPi * ran2(iseed);
    const double sin_k = std::sqrt(1.0 - cos_k * cos_k);
    // Two unit vectors perpendicular to n.
    double t1[3];
    if (std::fabs(n[2]) < 0.9) {
        const double l = std::sqrt(n[0] * n[0] + n[1] * n[1]);
        t1[0] = -n[1] / l;
        t1[1] = n[0] / l;
        t1[2] = 0.0;
    } else {
        const double l = std::sqrt(n[1] * n[1] + n[2] * n[2]);
        t1[0] = 0.0;
        t1[1] = -n[2] / l;
        t1[2] = n[1] / l;
    }
    const double t2[3] = {n[1] * t1[2] - n[2] * t1[1], n[2] * t1[0] - n[0] * t1[2], n[0] * t1[1] - n[1] * t1[0]};
    double k[3];
    for (int c = 0; c < 3; ++c) k[c] = cos_k * n[c] + sin_k * (std::cos(phi_k) * t1[c] + std::sin(phi_k) * t2[c]);
    if (mirrored) k[2] = -k[2];
    // In the local frame of the exit point: mu = k.e_r, and k = mu e_r + sqrt(1 - mu^2) (cos(phi) e_az -
    // sin(phi) e_theta).
    const double rho_xy = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    const double cph = rho_xy > 0.0 ? p[0] / rho_xy : 1.0;
    const double sph = rho_xy > 0.0 ? p[1] / rho_xy : 0.0;
    const double ct = p[2] / r_new, st = rho_xy / r_new;
    const double e_r[3] = {st * cph, st * sph, ct};
    const double e_th[3] = {ct * cph, ct * sph, -st};
    const double e_az[3] = {-sph, cph, 0.0};
    const double mu = clamp_unit(k[0] * e_r[0] + k[1] * e_r[1] + k[2] * e_r[2]);
    const double kth = k[0] * e_th[0] + k[1] * e_th[1] + k[2] * e_th[2];
    const double kaz = k[0] * e_az[0] + k[1] * e_az[1] + k[2] * e_az[2];
    double phi = std::atan2(-kth, kaz);
    if (phi < 0.0) phi += kTwoPi;
    if (!(phi < kTwoPi)) phi = 0.0;
    pkg.r = r_new;
    pkg.theta = theta_new;
    pkg.mu = mu;
    pkg.phi = phi;
    return true;
}

}  // namespace kivor
