// The cell walker: one flight of a photon package through the mirrored spherical-polar grid.
//
// The package moves along a straight line from cell to cell until it has accumulated the optical depth
// taupath (the interaction point) or leaves through the outer sphere. All ray geometry comes from
// the crossing geometry (cross_cell, the walker's form of find_next_crossing); this file does the
// bookkeeping of cells (which cell comes next, the equator mirror, the empty central hole inside
// mc_ri(1)); what each stretch leaves in its cell is added by add_stretch_tallies (mcinternal.h).
//
// Data flow: `pkg` (PhotonState) is the package, with `pend` (PendingAngles) telling which of its theta
// and phi are still pending. Every call of cross_cell takes a copy of both and writes the state at the
// crossing back into them, so that after the call the package sits on the wall; `ray` (RayQuantities)
// keeps s_now, s_cross, b, d_z, z0, kind and step of the stretch just computed, from which an
// interaction point inside the stretch is placed. Before the flight returns the angles are settled.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/ffio.h"
#include "core/physics.h"
#include "core/stop.h"
#include "montecarlo/counters.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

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
    const WallTrig* trig_lo;  // trigonometry of theta_lo and theta_hi
    const WallTrig* trig_hi;
};

// Trigonometry of the theta walls, slot k for wall k (slot 0 for the 1e-10 wall of the cell at the axis).
// An entry is used only while it was computed from exactly (bit for bit) the wall value asked for, so
// walls changed between runs or by a test are recomputed. Saves the 1 to 3 wall cosines of every crossing
// (and the sine and cosine of the package's polar angle after a crossing of a theta wall).
struct WallTrigEntry {
    std::uint64_t theta_bits;
    bool set;
    WallTrig trig;
};
WallTrigEntry wall_trig_table[FRSIZE_Y2 + 2];

const WallTrig* wall_trig(int k, double theta) {
    WallTrigEntry& e = wall_trig_table[k];
    const auto bits = std::bit_cast<std::uint64_t>(theta);
    if (!e.set || e.theta_bits != bits) {
        e.trig = wall_trig_of(theta);
        e.theta_bits = bits;
        e.set = true;
    }
    return &e.trig;
}

CellTrig cell_trig(double cos_th, double sin_th, const CellWalls& w) {
    return CellTrig{cos_th,           sin_th,           w.trig_lo->cos_t,   w.trig_lo->sin_t,
                    w.trig_hi->cos_t, w.trig_hi->sin_t, w.trig_hi->cos_wide};
}

// Diagnostics of the "out of bounds" and "funny crossing" stops: the package and the extreme walls.
void say_package(const PhotonState& p) { say("r, theta, mu, phi = ", p.r, p.theta, p.mu, p.phi); }

void say_grid_edges(const PhotonState& p, int nr, int nth2) {
    const auto& ri = mcarrays.mc_ri;
    const auto& thi = mcarrays.mc_thetai;
    say(p.r, ri(1), ri(2), ri(nr), ri(nr + 1));
    say(p.theta, thi(1), thi(2), thi(nth2), thi(nth2 + 1));
}

// Ask for the memory the tallies of cell (it, ir) will touch at frequency inu: its coefficients, its
// scattering source (and mean intensity) and its absorbed energies. Issued as soon as the walker knows the
// cell, before the crossing geometry is computed, so that the loads, which mostly miss the caches (a
// flight jumps between cells kilobytes apart), overlap with the trigonometry instead of stalling the
// tallies. Changes nothing that is computed. Always inlined: as a function of its own it has no effect
// the compiler can see (a prefetch is not a side effect) and its calls would be removed.
[[gnu::always_inline]] inline void prefetch_cell(int inu, int it, int ir, int iqstate, const CellFreqArray& scatsrc,
                                                 const CellFreqArray& miquant) {
    const std::size_t k = CellFreqArray::offset(inu, it, ir);
    __builtin_prefetch(mcarrays.alpha_cell.at(1, it, ir, inu));
    __builtin_prefetch(scatsrc.data() + k, 1);
    if (iqstate != 0) __builtin_prefetch(miquant.data() + k, 1);
    __builtin_prefetch(mcarrays.enerabs.at(1, 1, it, ir), 1);
}

// Builds with KIVOR_BOUNDS_CHECK: the wall index k taken for a crossing point x on wall k must be what
// huntalt answers.
inline void check_wall_index([[maybe_unused]] const double* walls, [[maybe_unused]] int n, [[maybe_unused]] double x,
                             [[maybe_unused]] int k) {
#ifdef KIVOR_BOUNDS_CHECK
    int j = k;
    huntalt(walls, n, x, j);
    if (j != k) {
        std::fprintf(stderr, "KIVOR internal error: crossing on wall %d, but the wall search answers %d\n", k, j);
        std::abort();
    }
#endif
}

// The same for a pending theta taken to lie in row k: its value, evaluated on a copy (the walk goes on
// with it pending), must be bracketed by walls k and k + 1.
inline void check_pending_wall_index([[maybe_unused]] const double* walls, [[maybe_unused]] int n,
                                     [[maybe_unused]] const PhotonState& p, [[maybe_unused]] const PendingAngles& a,
                                     [[maybe_unused]] int k) {
#ifdef KIVOR_BOUNDS_CHECK
    PhotonState v = p;
    PendingAngles va = a;
    settle_theta(v, va);
    int j = k;
    huntalt(walls, n, v.theta, j);
    if (j != k) {
        std::fprintf(stderr,
                     "KIVOR internal error: pending theta %.17g taken in row %d, but the wall search answers %d\n",
                     v.theta, k, j);
        std::abort();
    }
#endif
}

}  // namespace

void walk_cells_twodee(int inucur, PhotonState& pkg, int nr, int nth2, int imirt, double taupath,
                       CellFreqArray& scatsrc, CellFreqArray& miquant, double enphot, int ishortcut,
                       int iqstate) {
    const auto& ri = mcarrays.mc_ri;
    const auto& thi = mcarrays.mc_thetai;
    const double* ri_tab = &mcarrays.mc_ri(1);
    const double* thi_tab = &mcarrays.mc_thetai(1);
    const double r_outer = ri(nr + 1);

    // ---- Entry checks.
    if (pkg.phi < 0.0 || pkg.phi > kTwoPi) stop_flight_check(77732);
    if (pkg.r > r_outer) {
        say("R out of bounds");
        say(pkg.r, ri(1), r_outer);
        say_package(pkg);
        stop_flight_check(49201);
    }
    if (pkg.theta > thi(nth2 + 1) || pkg.theta < thi(1)) {
        say("Theta out of bounds");
        say(pkg.theta, thi(1), thi(nth2 + 1));
        say_package(pkg);
        stop_flight_check(49202);
    }
    if (imirt == 0) {
        say("PROBLEM: Monte Carlo still only for Mirror Theta");
        stop_code(13);
    }

    if (mcarrays.alpha_cell_ready != 1) refresh_alpha_cell(nr, nth2);
    KIVOR_COUNT(flights);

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
        if (d < 0.0) stop_flight_check(22139);
        const double* alpha = alpha_cell_at(inucur, it, ir);
        const double a_ext = alpha[2];
        if (d * a_ext * SHORTCUT_FRACTION > taupath) {
            const double ds = taupath / a_ext;
            KIVOR_COUNT(shortcuts);
            // Only the mean intensity of the displacement is tallied.
            if (iqstate != 0)
                deposit_in_cell(it, ir, CellDeposit{.inu = inucur, .meanint = enphot * taupath, .alpha_meanint = a_ext},
                                iqstate, scatsrc, &miquant);
            const double r_old = pkg.r;
            pkg.r = r_old + ds * pkg.mu;
            pkg.theta = pkg.theta - ds * std::sqrt(1.0 - pkg.mu * pkg.mu) * std::sin(pkg.phi) / r_old;
            if (pkg.r < ri(ir) || pkg.r > ri(ir + 1) || pkg.theta < thi(it) || pkg.theta > thi(it + 1)) {
                say("MAJOR PROBLEM OCCURRED:");
                say("  Linear photon movement went astray!");
                say("  Aborting...");
                stop_flight_check(13);
            }
            return;
        }
    }

    // ---- First crossing, from the start cell. From here on the package's theta and phi may be pending
    // (pend: what cross_cell left unevaluated); they are settled wherever a value is read, and before every
    // return, so that the caller sees the angles evaluated at the last crossing.
    CellWalls walls{ri(ir), ri(ir + 1), thi(it), thi(it + 1), wall_trig(it, thi(it)), wall_trig(it + 1, thi(it + 1))};
    RayQuantities ray;
    PendingAngles pend;
    PhotonState stretch_start = pkg;  // the package at the start of the current stretch
    PendingAngles stretch_pend;
    KIVOR_COUNT(crossings);
    cross_cell(pkg, pend, walls.r_lo, walls.r_hi, walls.theta_lo, walls.theta_hi,
               cell_trig(std::cos(pkg.theta), std::sin(pkg.theta), walls), RayStart::local_state, pkg, pend, ray);
    if (pkg.r < 0.0) return;
    if (pkg.r > r_outer) {
        settle_angles(pkg, pend);
        say("R out of bounds");
        say_grid_edges(pkg, nr, nth2);
        stop_flight_check(7491);
    }

    double tau_acc = 0.0;   // optical depth accumulated in this flight
    double dtau = 0.0;      // optical depth of the current stretch
    const double* alpha = nullptr;  // alpha_a, alpha_s of the current cell at inucur (real cells only)
    bool real_cell = true;  // false in the central hole
    int ncross = 1;
    const int ncross_max = 2 * (nr + nth2 + 1);
    int irw = ir;  // wall indices of the crossing point (guesses: the current cell)
    int itw = it;
    const bool walls_rising = mcarrays.walls_rising == 1;

    enum class FlightEnd { interaction, escape };
    FlightEnd end;
    for (;;) {
        // (A pending theta is below pi/2.)
        if (!pend.theta_pending && pkg.theta > kPiHalf) {
            pkg.r = FAILED;
            settle_angles(pkg, pend);
            return;
        }
        // Walls at the crossing point: r lies on or inside sphere irw, theta on or below cone itw. The
        // coordinate of the wall just crossed is that wall's value itself, and on walls that strictly
        // rise the search would answer exactly its index; so only the other coordinate is searched
        // (the wall of the central hole is no grid wall and is searched too).
        if (walls_rising && ray.kind == 1 && (ray.step == 1 || ir >= 1)) {
            irw = ray.step == 1 ? ir + 1 : ir;
            check_wall_index(ri_tab, nr + 1, pkg.r, irw);
        } else {
            huntalt(ri_tab, nr + 1, pkg.r, irw);
        }
        if (walls_rising && ray.kind == 2 && (ray.step == 1 || it >= 1)) {
            itw = ray.step == 1 ? it + 1 : it;
            check_wall_index(thi_tab, nth2 + 1, pkg.theta, itw);
        } else if (walls_rising && pend.theta_pending) {
            // After a sphere crossing with theta pending, theta lies strictly between the walls of the row
            // it was in (thi(it) .. thi(it + 1)): the search would answer it.
            itw = it;
            check_pending_wall_index(thi_tab, nth2 + 1, pkg, pend, itw);
        } else {
            settle_theta(pkg, pend);
            huntalt(thi_tab, nth2 + 1, pkg.theta, itw);
        }
        if (irw > nr + 1) {
            say(ncross, pkg.r, r_outer);
            stop_flight_check(39991);
        }
        if (itw > nth2 + 1) {
            settle_theta(pkg, pend);
            say(ncross, pkg.theta, thi(nth2 + 1));
            stop_flight_check(39992);
        }

        // ---- Physics of the stretch s_now .. s_cross just travelled inside the current cell.
        const double ds = ray.s_cross - ray.s_now;
        const bool indices_real = ir >= 1 && ir <= nr && it >= 1 && it <= nth2;
        if (real_cell) {
            if (!indices_real) stop_flight_check(22371);
            alpha = alpha_cell_at(inucur, it, ir);
            dtau = alpha[2] * ds;
        } else {
            if (indices_real) stop_flight_check(22372);
            dtau = 0.0;
        }
        if (tau_acc + dtau > taupath) {
            end = FlightEnd::interaction;
            break;
        }
        if (real_cell) {
            add_stretch_tallies(inucur, it, ir, alpha, dtau, ds, enphot, iqstate, scatsrc, miquant);
            tau_acc = tau_acc + dtau;
        }

        // ---- Equatorial plane: the mirror image continues, moving away from it in the same cell. A sphere
        // crossing whose polar angle rounds to pi/2 (a ray within ~1e-16 r of the plane there) is no
        // reflection: it is put back just above the plane below.
        // (After a theta-wall crossing theta is the wall's, never pending.)
        RayStart start = RayStart::same_ray;
        if (ray.kind == 2 && pkg.theta == kPiHalf) {
            if (!phi_at_least_pi(pkg, pend)) stop_flight_check(64327);
            if (ray.step != 1) stop_flight_check(64329);
            start = mirror_phi(pkg, pend);
            ray.step = -1;
        }
        // Whether the package was moved off the ray's point (the repairs below): it then starts a ray of its own.
        bool moved = false;

        // ---- Next cell from the kind of wall crossed, the direction and the wall indices.
        {
            const int irw_here = irw;
            int itw_here = itw;
            const bool in_hole = !real_cell;
            ir = UNSET;
            it = UNSET;
            if (ray.kind == 1) {
                // A sphere was crossed: a crossing point exactly on the equator or outside the theta
                // range is put back just inside the grid first.
                // (A pending theta lies inside the row, never in these cases.)
                if (itw_here == nth2 + 1) {
                    pkg.theta = JUST_ABOVE_EQUATOR;
                    itw_here = nth2;
                    moved = true;
                } else if (itw_here < 1 || itw_here > nth2 + 1) {
                    pkg.theta = thi(1) + 1e-12;
                    itw_here = 1;
                    moved = true;
                }
                if (ray.step == 1) {
                    // Outward through sphere irw.
                    if (irw_here == nr + 1) {
                        end = FlightEnd::escape;
                        break;
                    }
                    if (irw_here < 1 || irw_here > nr) stop_flight_check(83761);
                    ir = irw_here;
                    it = itw_here;
                } else if (in_hole && irw_here == 0 && ray.b == 0.0) {
                    // A radial ray (mu = -1 exactly, no impact parameter) meets the small sphere around
                    // the centre inside the hole: it passes through the centre point and comes out on the
                    // far side moving radially outward, at the polar angle pi - theta, which the mirrored
                    // grid folds onto theta itself. Any other ray misses that sphere (its impact parameter
                    // is at least 1e-8 of its distance from the centre).
                    pkg.mu = 1.0;
                    moved = true;
                    ir = 0;
                    it = itw_here;
                } else {
                    // Inward through sphere irw; through mc_ri(1) into the central hole.
                    if (irw_here < 1 || irw_here > nr + 1) stop_flight_check(83771);
                    ir = irw_here - 1;
                    it = itw_here;
                }
                walls.theta_lo = thi(it);
                walls.theta_hi = thi(it + 1);
                walls.trig_lo = wall_trig(it, walls.theta_lo);
                walls.trig_hi = wall_trig(it + 1, walls.theta_hi);
            } else if (ray.kind == 2) {
                if (ray.step == 1) {
                    // Toward the equator through cone itw.
                    if (irw_here < 0 || irw_here > nr) stop_flight_check(83781);
                    if (itw_here < 1 || itw_here > nth2) stop_flight_check(83782);
                    ir = irw_here;
                    it = itw_here;
                    walls.theta_lo = thi(it);
                    walls.theta_hi = thi(it + 1);
                    walls.trig_lo = wall_trig(it, walls.theta_lo);
                    walls.trig_hi = wall_trig(it + 1, walls.theta_hi);
                } else {
                    // Toward the axis through cone itw, or away from the equator after the mirror.
                    if (irw_here < 0 || irw_here > nr) stop_flight_check(83791);
                    if (itw_here < 1 || itw_here > nth2 + 1) stop_flight_check(83792);
                    ir = irw_here;
                    it = itw_here - 1;
                    walls.theta_lo = itw_here == 1 ? 1e-10 : thi(it);
                    walls.theta_hi = thi(itw_here);
                    walls.trig_lo = wall_trig(it, walls.theta_lo);
                    walls.trig_hi = wall_trig(itw_here, walls.theta_hi);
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
        if (ir == UNSET || it == UNSET) stop_flight_check(33377);
        if (pkg.r < walls.r_lo || pkg.r > walls.r_hi ||
            theta_outside(pkg, pend, walls.theta_lo, walls.theta_hi, *walls.trig_lo, *walls.trig_hi)) {
            settle_angles(pkg, pend);
            say("ERROR in Monte Carlo: cell wrong...");
            say(ir, it, ray.kind, ray.step);
            say(pkg.r, walls.r_lo, walls.r_hi);
            say(pkg.theta, walls.theta_lo, walls.theta_hi);
            stop_flight_check(13);
        }
        if (ir > nr) stop_flight_check(87275);
        real_cell = it > 0 && ir > 0;
        if (it > nth2) stop_flight_check(87276);
        if (real_cell) {
            const double r_c = (ri(ir) + ri(ir + 1)) * 0.5;
            const double theta_c = (thi(it) + thi(it + 1)) * 0.5;
            if (r_c < walls.r_lo || r_c > walls.r_hi || theta_c < walls.theta_lo || theta_c > walls.theta_hi) {
                say("ERROR: Cell wrong...");
                say(ir, it, r_c, theta_c);
                stop_flight_check(33732);
            }
            count_cell_visit(it, ir);
            prefetch_cell(inucur, it, ir, iqstate, scatsrc, miquant);
        }

        // ---- Next crossing, from the wall just crossed.
        {
            const double s_cross_prev = ray.s_cross;
            // After a theta-wall crossing the package sits on that wall, whose cosine and sine came with
            // the crossing; after a sphere crossing the geometry computes them if it needs them.
            CellTrig trig = cell_trig(ray.cos_theta, ray.sin_theta, walls);
            trig.theta_known = ray.kind == 2;
            // The package goes on along the ray of the crossing just made (mirrored or not) unless it was moved.
            if (moved) start = RayStart::local_state;
            KIVOR_COUNT(crossings);
            stretch_start = pkg;
            stretch_pend = pend;
            cross_cell(pkg, pend, walls.r_lo, walls.r_hi, walls.theta_lo, walls.theta_hi, trig, start, pkg, pend,
                       ray);
            if (pkg.r < 0.0) return;
            if (pkg.r > r_outer) {
                settle_angles(pkg, pend);
                say("R out of bounds");
                say_grid_edges(pkg, nr, nth2);
                stop_flight_check(49001);
            }
            // A pending theta lies strictly inside the cell's walls, so inside the grid and off its walls.
            if (!pend.theta_pending && (pkg.theta < thi(1) || pkg.theta > thi(nth2 + 1))) {
                settle_angles(pkg, pend);
                say("Theta out of bounds");
                say_grid_edges(pkg, nr, nth2);
                stop_flight_check(49002);
            }
            // (A sphere crossing on the equator itself is put back just above it, as from the first crossing.)
            if (ray.kind == 1 && !pend.theta_pending && pkg.theta == thi(1)) {
                settle_angles(pkg, pend);
                say("Funny thing happening with next crossing (1)");
                say_grid_edges(pkg, nr, nth2);
                stop_flight_check(49003);
            }
            if (ray.kind == 2 && (pkg.r == r_outer || pkg.r == ri(1))) {
                settle_angles(pkg, pend);
                say("Funny thing happening with next crossing (2)");
                say_grid_edges(pkg, nr, nth2);
                stop_flight_check(49004);
            }
            // The new stretch must start where the previous one ended.
            if (std::fabs(s_cross_prev / ray.s_now) - 1.0 > 0.001) stop_flight_check(59232);
            if (s_cross_prev > ray.s_cross) {
                say(s_cross_prev, ray.s_now, ray.s_cross);
                stop_flight_check(59233);
            }
        }

        if (ncross >= ncross_max) {
            say("ERROR in Monte Carlo: Should not have arrived here...");
            stop_flight_check(4444);
        }
        ncross = ncross + 1;
    }

    if (end == FlightEnd::interaction) {
    // The interaction lies on the stretch just travelled: place it on the ray at the fraction of the
    // stretch where the remaining optical depth is used up.
    if (!real_cell) stop_flight_check(94001);
    const double dtau_rem = taupath - tau_acc;
    const double ds_stretch = ray.s_cross - ray.s_now;
    const double ds_rem = dtau_rem / dtau * ds_stretch;
    add_stretch_tallies(inucur, it, ir, alpha, dtau_rem, ds_rem, enphot, iqstate, scatsrc, miquant);
    const double s = ray.s_now + ds_rem;
    const double b = ray.b;
    const double z = s * ray.d_z + ray.z0;
    const double r = std::sqrt(s * s + b * b);
    const double w2 = r * r - z * z;
    if (w2 < NEAR_AXIS_W2 * (r * r)) {
        // Within 1e-4 r of the axis: the polar angle and the azimuth from the point's distance from the
        // axis, in the frame of the package at the start of the stretch. (Not at its end, where the package
        // now is: a local state holds the direction's component around the axis only to ~1e-8 where phi is
        // near pi/2 or 3 pi/2, which a frame far from the interaction point would carry over to it as an
        // error of 1e-8 of the distance.) A point exactly on the axis has neither: the flight fails.
        PhotonState a = stretch_start;
        settle_angles(a, stretch_pend);
        settle_angles(pkg, pend);
        const double sd = std::sqrt(1.0 - a.mu * a.mu);
        const AxisFrame f = axis_frame_of(a.r, std::cos(a.theta), std::sin(a.theta), a.mu, sd, std::sin(a.phi),
                                          std::cos(a.phi), ray.s_now);
        double theta = 0.0;
        double phi = 0.0;
        if (!near_axis_angles(f, s, b, ray.d_z, ray.z0, pkg.phi, theta, phi)) {
            pkg.r = FAILED;
            return;
        }
        pkg.r = r;
        pkg.theta = theta;
        pkg.mu = s / r;
        pkg.phi = phi;
        return;
    }
    // local_azimuth with the incoming azimuth pkg.phi, of which only phi > 0 matters unless b = 0.
    if (b == 0.0) settle_phi(pkg, pend);
    const bool phi_pos = phi_above_zero(pkg, pend);
    pkg.r = r;
    pkg.theta = std::acos(clamp_unit(z / pkg.r));
    pkg.mu = s / pkg.r;
    pkg.phi = b == 0.0 ? pkg.phi : azimuth_from_sine(ray.d_z * (b * b) - ray.z0 * s, w2, b, phi_pos);
    return;
    }

    {
    // At the outer sphere moving outward: the escape angle is the polar angle of the direction, folded
    // into the upper hemisphere.
    settle_angles(pkg, pend);
    const double d_z = pkg.mu * std::cos(pkg.theta) + std::sqrt(1.0 - pkg.mu * pkg.mu) * std::sin(pkg.theta) *
                                                          std::sin(pkg.phi);
    pkg.r = ESCAPED;
    pkg.theta = std::acos(clamp_unit(d_z));
    if (pkg.theta > kPiHalf) pkg.theta = kPi - pkg.theta;
    pkg.mu = 1.0;
    pkg.phi = 0.0;
    return;
}
}

}  // namespace kivor
