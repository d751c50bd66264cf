// The cell walker: one flight of a photon package through the mirrored spherical-polar grid.
//
// The package moves along a straight line from cell to cell until it has accumulated the optical depth
// taupath (the interaction point) or leaves through the outer sphere. All ray geometry comes from
// find_next_crossing; this file does the bookkeeping of cells (which cell comes next, the equator
// mirror, the empty central hole inside mc_ri(1)) and the physics of each stretch (the tallies).
//
// Data flow: `pkg` (PhotonState) is the package. Every call of find_next_crossing takes copies of its
// four numbers and writes the state at the crossing back into `pkg` itself, so that after the call the
// package sits on the wall; `ray` (RayQuantities) keeps s_now, s_cross, b, d_z, z0, kind and step of the
// stretch just computed, from which an interaction point inside the stretch is placed.
#include <cmath>
#include <cstddef>

#include "main/ffio.h"
#include "main/stop.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

constexpr double PI = 3.141592653589793;
constexpr double PI_HALF = 1.5707963267948966;
constexpr double TWO_PI = 6.283185307179586;

// 4 pi as the mean-intensity tally has always used it: a single-precision 4 pi written out to 8 digits.
// Kept at this value (not 12.566370614359172) so that miquant stays identical to earlier results.
constexpr double FOUR_PI_MEANINT = 12.566371;

// 0.1 taken at single precision and widened: the shortcut's safety fraction of the distance to the wall.
constexpr double SHORTCUT_FRACTION = 0.10000000149011612;

// pi/2 - 1e-12: a package repaired off the equator after a sphere crossing.
constexpr double JUST_ABOVE_EQUATOR = 1.5707963267938965;

constexpr int UNSET = -10001;  // cell index not yet chosen
constexpr double ESCAPED = 1e30;
constexpr double FAILED = -1e30;

// Walls of the cell the package is in. Real cells use the walls of mcarrays; the central hole (ir = 0)
// reaches from 1e-10 mc_ri(1) to mc_ri(1).
struct CellWalls {
    double r_lo;
    double r_hi;
    double theta_lo;
    double theta_hi;
};

// Diagnostics of the "out of bounds" and "funny crossing" stops: the package and the extreme walls.
void say_package(const PhotonState& p) { say("r, theta, mu, phi = ", p.r, p.theta, p.mu, p.phi); }

void say_grid_edges(const PhotonState& p, int nr, int nth2) {
    const auto& ri = mcarrays.mc_ri;
    const auto& thi = mcarrays.mc_thetai;
    say(p.r, ri(1), ri(2), ri(nr), ri(nr + 1));
    say(p.theta, thi(1), thi(2), thi(nth2), thi(nth2 + 1));
}

}  // namespace

void add_stretch_tallies(int inucur, int it, int ir, double dtau, double ds, double enphot, int iqstate,
                         CellFreqArray& scatsrc, CellFreqArray& miquant) {
    // One index for the four (inu, it, ir) arrays and one base per cell for the per-species arrays,
    // instead of the arrays' general index computation (a loop over the dimensions) for every element
    // read or written: about 7 percent less time per cell crossed on the 100 x 50 disk benchmark
    // (best of interleaved runs 147 against 158 ns), with identical results.
    const std::size_t k = CellFreqArray::offset(inucur, it, ir);
    const double a_abs = mcarrays.alpha_a.data()[k];
    const double a_sca = mcarrays.alpha_s.data()[k];
    const double a_ext = a_abs + a_sca;
    const double vol_w = mcarrays.cellvol(it, ir) * dustopac.dust_freq_wgt(inucur);
    if (a_ext == 0.0) {
        // A cell that is transparent at this frequency: nothing is absorbed or scattered (the formulas
        // would give 0/0 = NaN and poison the cell's energy), and the mean intensity follows from the
        // path length itself, which is what dtau / (alpha_a + alpha_s) stands for.
        if (iqstate != 0) miquant.data()[k] += enphot * ds / (vol_w * FOUR_PI_MEANINT);
        return;
    }
    const double albedo = a_sca / a_ext;
    // alpha_a = 0 with scattering present: the absorbed share is exactly 0 (again 0/0 in the formula).
    if (a_abs != 0.0) {
        // (isize, ispec) of one cell are contiguous in enerabs and dustdens, isize fastest; kappa_a runs
        // over (inu, isize, ispec).
        const std::size_t pop0 = PopCellArray::offset(1, 1, it, ir);
        double* enerabs = mcarrays.enerabs.data() + pop0;
        const double* rho = dustdenstemp.dustdens.data() + pop0;
        const double* kappa = mcarrays.kappa_a.at(inucur, 1, 1);
        const int nspec = idust.dust_nr_species;
        for (int ispec = 1; ispec <= nspec; ++ispec) {
            if (iqstate > 0 && idust.dust_quantum(ispec) == 1) continue;
            const int pop = DUST_SIZE_MAX * (ispec - 1);
            const double rho_s = rho[pop];  // density of the first grain size, used for every size
            const int nsize = idust.dust_nr_size(ispec);
            for (int isize = 1; isize <= nsize; ++isize) {
                const double kap = kappa[std::size_t(FRSIZE_FREQ) * std::size_t(isize - 1 + pop)];
                enerabs[isize - 1 + pop] += enphot * (1.0 - albedo) * dtau * rho_s * kap / a_abs;
            }
        }
    }
    scatsrc.data()[k] += enphot * albedo * dtau / vol_w;
    if (iqstate != 0) miquant.data()[k] += enphot * dtau / (vol_w * a_ext * FOUR_PI_MEANINT);
}

void walk_cells_twodee(int inucur, PhotonState& pkg, int nr, int nth2, int imirt, double taupath,
                       CellFreqArray& scatsrc, CellFreqArray& miquant, double enphot, int ishortcut,
                       int iqstate) {
    const auto& ri = mcarrays.mc_ri;
    const auto& thi = mcarrays.mc_thetai;
    const double* ri_tab = &mcarrays.mc_ri(1);
    const double* thi_tab = &mcarrays.mc_thetai(1);
    const double r_outer = ri(nr + 1);

    // ---- Entry checks.
    if (pkg.phi < 0.0 || pkg.phi > TWO_PI) stop_code(77732);
    if (pkg.r > r_outer) {
        say("R out of bounds");
        say(pkg.r, ri(1), r_outer);
        say_package(pkg);
        stop_code(49201);
    }
    if (pkg.theta > thi(nth2 + 1) || pkg.theta < thi(1)) {
        say("Theta out of bounds");
        say(pkg.theta, thi(1), thi(nth2 + 1));
        say_package(pkg);
        stop_code(49202);
    }
    if (imirt == 0) {
        say("PROBLEM: Monte Carlo still only for Mirror Theta");
        stop_code(13);
    }

    // ---- Start cell. theta exactly pi/2 is moved just above the equator into the last row.
    int ir = 0;
    int it = 0;
    huntalt(ri_tab, nr + 1, pkg.r, ir);
    huntalt(thi_tab, nth2 + 1, pkg.theta, it);
    if (it > nth2) {
        pkg.theta = thi(nth2 + 1) - 1e-12;
        it = nth2;
    }
    if (ir < 1 || ir > nr || it < 1 || it > nth2) {
        pkg.r = FAILED;
        return;
    }
    // A package exactly on a wall belongs to the cell on the inner (axis) side and is nudged into it;
    // on the innermost sphere, or on the axis, it is nudged into the first cell instead.
    if (pkg.r == ri(ir)) {
        if (ir > 1) {
            ir = ir - 1;
            pkg.r = pkg.r * 0.999999999999;
        } else {
            pkg.r = pkg.r * 1.000000000001;
        }
    }
    if (pkg.theta == thi(it)) {
        if (it > 1) {
            it = it - 1;
            pkg.theta = pkg.theta - 1e-12;
        } else {
            pkg.theta = pkg.theta + 1e-12;
        }
    }
    count_cell_visit(it, ir);

    // ---- Shortcut: an interaction certainly within a tenth of the distance to the nearest wall is
    // placed by a first-order straight move, without tracing the ray and without enerabs / scatsrc.
    if (ishortcut == 1) {
        const double dists[] = {pkg.r - ri(ir), ri(ir + 1) - pkg.r, (pkg.theta - thi(it)) * pkg.r,
                                pkg.r * (thi(it + 1) - pkg.theta)};
        double d = 1e99;
        for (double x : dists)
            if (x < d) d = x;
        if (d < 0.0) stop_code(22139);
        const double a_ext = mcarrays.alpha_a(inucur, it, ir) + mcarrays.alpha_s(inucur, it, ir);
        if (d * a_ext * SHORTCUT_FRACTION > taupath) {
            const double ds = taupath / a_ext;
            if (iqstate != 0) {
                const double vol_w = mcarrays.cellvol(it, ir) * dustopac.dust_freq_wgt(inucur);
                miquant(inucur, it, ir) += enphot * taupath / (vol_w * a_ext * FOUR_PI_MEANINT);
            }
            const double r_old = pkg.r;
            pkg.r = r_old + ds * pkg.mu;
            pkg.theta = pkg.theta - ds * std::sqrt(1.0 - pkg.mu * pkg.mu) * std::sin(pkg.phi) / r_old;
            if (pkg.r < ri(ir) || pkg.r > ri(ir + 1) || pkg.theta < thi(it) || pkg.theta > thi(it + 1)) {
                say("MAJOR PROBLEM OCCURRED:");
                say("  Linear photon movement went astray!");
                say("  Aborting...");
                stop_code(13);
            }
            return;
        }
    }

    // ---- First crossing, from the start cell.
    CellWalls walls{ri(ir), ri(ir + 1), thi(it), thi(it + 1)};
    RayQuantities ray;
    find_next_crossing(pkg.r, walls.r_lo, walls.r_hi, pkg.theta, walls.theta_lo, walls.theta_hi, pkg.mu, pkg.phi,
                       pkg, ray);
    if (pkg.r < 0.0) return;
    if (pkg.r > r_outer) {
        say("R out of bounds");
        say_grid_edges(pkg, nr, nth2);
        stop_code(7491);
    }

    double tau_acc = 0.0;   // optical depth accumulated in this flight
    double dtau = 0.0;      // optical depth of the current stretch
    bool real_cell = true;  // false in the central hole
    int ncross = 1;
    const int ncross_max = 2 * (nr + nth2 + 1);
    int irw = ir;  // wall indices of the crossing point (guesses: the current cell)
    int itw = it;

    enum class FlightEnd { interaction, escape };
    FlightEnd end;
    for (;;) {
        if (pkg.theta > PI_HALF) {
            pkg.r = FAILED;
            return;
        }
        // Walls at the crossing point: r lies on or inside sphere irw, theta on or below cone itw.
        huntalt(ri_tab, nr + 1, pkg.r, irw);
        huntalt(thi_tab, nth2 + 1, pkg.theta, itw);
        if (irw > nr + 1) {
            say(ncross, pkg.r, r_outer);
            stop_code(39991);
        }
        if (itw > nth2 + 1) {
            say(ncross, pkg.theta, thi(nth2 + 1));
            stop_code(39992);
        }

        // ---- Physics of the stretch s_now .. s_cross just travelled inside the current cell.
        const double ds = ray.s_cross - ray.s_now;
        const bool indices_real = ir >= 1 && ir <= nr && it >= 1 && it <= nth2;
        if (real_cell) {
            if (!indices_real) stop_code(22371);
            const std::size_t k = CellFreqArray::offset(inucur, it, ir);
            dtau = (mcarrays.alpha_a.data()[k] + mcarrays.alpha_s.data()[k]) * ds;
        } else {
            if (indices_real) stop_code(22372);
            dtau = 0.0;
        }
        if (tau_acc + dtau > taupath) {
            end = FlightEnd::interaction;
            break;
        }
        if (real_cell) {
            add_stretch_tallies(inucur, it, ir, dtau, ds, enphot, iqstate, scatsrc, miquant);
            tau_acc = tau_acc + dtau;
        }

        // ---- Equatorial plane: the mirror image continues, moving away from it in the same cell.
        if (pkg.theta == PI_HALF) {
            if (!(pkg.phi >= PI)) stop_code(64327);
            if (ray.kind != 2) stop_code(64328);
            if (ray.step != 1) stop_code(64329);
            pkg.phi = TWO_PI - pkg.phi;
            ray.step = -1;
        }

        // ---- Next cell from the kind of wall crossed, the direction and the wall indices.
        {
            const int irw_here = irw;
            int itw_here = itw;
            ir = UNSET;
            it = UNSET;
            if (ray.kind == 1) {
                // A sphere was crossed: a crossing point exactly on the equator or outside the theta
                // range is put back just inside the grid first.
                if (itw_here == nth2 + 1) {
                    pkg.theta = JUST_ABOVE_EQUATOR;
                    itw_here = nth2;
                } else if (itw_here < 1 || itw_here > nth2 + 1) {
                    pkg.theta = thi(1) + 1e-12;
                    itw_here = 1;
                }
                if (ray.step == 1) {
                    // Outward through sphere irw.
                    if (irw_here == nr + 1) {
                        end = FlightEnd::escape;
                        break;
                    }
                    if (irw_here < 1 || irw_here > nr) stop_code(83761);
                    ir = irw_here;
                    it = itw_here;
                } else {
                    // Inward through sphere irw; through mc_ri(1) into the central hole.
                    if (irw_here < 1 || irw_here > nr + 1) stop_code(83771);
                    ir = irw_here - 1;
                    it = itw_here;
                }
                walls.theta_lo = thi(it);
                walls.theta_hi = thi(it + 1);
            } else if (ray.kind == 2) {
                if (ray.step == 1) {
                    // Toward the equator through cone itw.
                    if (irw_here < 0 || irw_here > nr) stop_code(83781);
                    if (itw_here < 1 || itw_here > nth2) stop_code(83782);
                    ir = irw_here;
                    it = itw_here;
                    walls.theta_lo = thi(it);
                    walls.theta_hi = thi(it + 1);
                } else {
                    // Toward the axis through cone itw, or away from the equator after the mirror.
                    if (irw_here < 0 || irw_here > nr) stop_code(83791);
                    if (itw_here < 1 || itw_here > nth2 + 1) stop_code(83792);
                    ir = irw_here;
                    it = itw_here - 1;
                    walls.theta_lo = itw_here == 1 ? 1e-10 : thi(it);
                    walls.theta_hi = thi(itw_here);
                }
            }
            if (ir == 0) {
                walls.r_lo = 1e-10 * ri(1);
                walls.r_hi = ri(1);
            } else if (ir != UNSET) {
                walls.r_lo = ri(ir);
                walls.r_hi = ri(ir + 1);
            }
        }

        // ---- Checks of the new cell.
        if (ir == UNSET || it == UNSET) stop_code(33377);
        if (pkg.r < walls.r_lo || pkg.r > walls.r_hi || pkg.theta < walls.theta_lo || pkg.theta > walls.theta_hi) {
            say("ERROR in Monte Carlo: cell wrong...");
            say(ir, it, ray.kind, ray.step);
            say(pkg.r, walls.r_lo, walls.r_hi);
            say(pkg.theta, walls.theta_lo, walls.theta_hi);
            stop_code(13);
        }
        if (ir > nr) stop_code(87275);
        real_cell = it > 0 && ir > 0;
        if (it > nth2) stop_code(87276);
        if (real_cell) {
            const double r_c = (ri(ir) + ri(ir + 1)) * 0.5;
            const double theta_c = (thi(it) + thi(it + 1)) * 0.5;
            if (r_c < walls.r_lo || r_c > walls.r_hi || theta_c < walls.theta_lo || theta_c > walls.theta_hi) {
                say("ERROR: Cell wrong...");
                say(ir, it, r_c, theta_c);
                stop_code(33732);
            }
            count_cell_visit(it, ir);
        }

        // ---- Next crossing, from the wall just crossed.
        {
            const double s_cross_prev = ray.s_cross;
            find_next_crossing(pkg.r, walls.r_lo, walls.r_hi, pkg.theta, walls.theta_lo, walls.theta_hi, pkg.mu,
                               pkg.phi, pkg, ray);
            if (pkg.r < 0.0) return;
            if (pkg.r > r_outer) {
                say("R out of bounds");
                say_grid_edges(pkg, nr, nth2);
                stop_code(49001);
            }
            if (pkg.theta < thi(1) || pkg.theta > thi(nth2 + 1)) {
                say("Theta out of bounds");
                say_grid_edges(pkg, nr, nth2);
                stop_code(49002);
            }
            if (ray.kind == 1 && (pkg.theta == thi(nth2 + 1) || pkg.theta == thi(1))) {
                say("Funny thing happening with next crossing (1)");
                say_grid_edges(pkg, nr, nth2);
                stop_code(49003);
            }
            if (ray.kind == 2 && (pkg.r == r_outer || pkg.r == ri(1))) {
                say("Funny thing happening with next crossing (2)");
                say_grid_edges(pkg, nr, nth2);
                stop_code(49004);
            }
            // The new stretch must start where the previous one ended.
            if (std::fabs(s_cross_prev / ray.s_now) - 1.0 > 0.001) stop_code(59232);
            if (s_cross_prev > ray.s_cross) {
                say(s_cross_prev, ray.s_now, ray.s_cross);
                stop_code(59233);
            }
        }

        if (ncross >= ncross_max) {
            say("ERROR in Monte Carlo: Should not have arrived here...");
            stop_code(4444);
        }
        ncross = ncross + 1;
    }

    if (end == FlightEnd::interaction) {
    // The interaction lies on the stretch just travelled: place it on the ray at the fraction of the
    // stretch where the remaining optical depth is used up.
    if (!real_cell) stop_code(94001);
    const double dtau_rem = taupath - tau_acc;
    const double ds_stretch = ray.s_cross - ray.s_now;
    const double ds_rem = dtau_rem / dtau * ds_stretch;
    add_stretch_tallies(inucur, it, ir, dtau_rem, ds_rem, enphot, iqstate, scatsrc, miquant);
    const double s = ray.s_now + ds_rem;
    const double b = ray.b;
    const double z = s * ray.d_z + ray.z0;
    pkg.r = std::sqrt(s * s + b * b);
    pkg.theta = std::acos(clamp_unit(z / pkg.r));
    pkg.mu = s / pkg.r;
    const double w2 = pkg.r * pkg.r - z * z;
    if (w2 <= 0.0) stop_code(81153);
    pkg.phi = local_azimuth(s, w2, b, ray.d_z, ray.z0, pkg.phi);
    return;
    }

    {
    // At the outer sphere moving outward: the escape angle is the polar angle of the direction, folded
    // into the upper hemisphere.
    const double d_z = pkg.mu * std::cos(pkg.theta) + std::sqrt(1.0 - pkg.mu * pkg.mu) * std::sin(pkg.theta) *
                                                          std::sin(pkg.phi);
    pkg.r = ESCAPED;
    pkg.theta = std::acos(clamp_unit(d_z));
    if (pkg.theta > PI_HALF) pkg.theta = PI - pkg.theta;
    pkg.mu = 1.0;
    pkg.phi = 0.0;
    return;
}
}

}  // namespace kivor
