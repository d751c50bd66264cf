// The life of one photon package: source choice, launch, flights, scattering, absorption with immediate
// re-emission, and escape.
//
// Every package carries the energy enphot. Its source is drawn in proportion to the source luminosities
// (star, external radiation field, internal heat source qplus, emission of quantum-heated grains); the
// launch draws position, direction and frequency; then flights through the grid (walk_cells_twodee)
// alternate with interactions until the package leaves through the outer sphere.
//
// Random numbers. All draws come from ran2 through the one seed variable iseed, in exactly the order the
// code below makes them; a resumed run reproduces the uninterrupted one only if this order is kept. Per
// package:
//   source choice                      1
//   point star      theta, frequency   2   then the radial march: tau target 1
//   finite star     theta, [mu], phi, frequency   3 or 4 (mu only when the star is not point-like)
//   external field  theta, mu, phi, frequency     4
//   qplus           cell, theta, r, absorption event (its own draws), mu, phi
//   quantum grains  element, theta, r, mu, phi    5
//   every flight    tau target 1
//   interaction     albedo test 1; scattering: mu, phi (iscat > 0: see scatter.cpp); absorption: the
//                   event's draws, then mu, phi
//   modified random walk step (imrw = 1 only; see mrw.cpp): path, exit point 2, absorbed frequency,
//                   the absorption event's draws, then the direction 2
//
// Quantum state iqstate of a package launched from the star or the external field: 1 when iquantum is in
// -9..-1 (the package may still be taken up by quantum-heated grains), -1 for iquantum = -10, 2 for -11,
// 0 otherwise.
#include <cmath>

#include "core/ffio.h"
#include "core/physics.h"
#include "core/stop.h"
#include "montecarlo/counters.h"
#include "montecarlo/mcinternal.h"
#include "montecarlo/montecarlo.h"
#include "montecarlo/parallel.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

// Escape angle of a package that did not escape (dropped, or handed to quantum-heated grains).
constexpr double kNoEscape = -1e30;

int quantum_launch_state(int iquantum) {
    if (iquantum >= -9 && iquantum <= -1) return 1;
    if (iquantum == -10) return -1;
    if (iquantum == -11) return 2;
    return 0;
}

// Isotropic new direction: mu uniform in -1..1, then phi uniform in 0..2 pi (two draws, mu first).
void draw_isotropic_direction(PhotonState& pkg, int& iseed) {
    pkg.mu = 2.0 * ran2(iseed) - 1.0;
    pkg.phi = kTwoPi * ran2(iseed);
}

// Interaction of the package in cell (it, ir): scattering (isotropic, or by the phase function of iscat)
// when the albedo exceeds a uniform number, else an absorption event that re-emits it at a new frequency
// in a new isotropic direction
// (reemitted is then true). Returns true when the absorption event handed the package to quantum-heated
// grains (its life ends).
bool interact(int ir, int it, PhotonState& pkg, int& inucur, int& iqstate, TdustArray& tdust, double enphot,
              int imethod, int ifast, double enthres, int& iseed, bool& reemitted) {
    // alpha_s / (alpha_a + alpha_s), kept in alpha_cell (the cell the flight just ended in, still cached)
    const double albedo = alpha_cell_at(inucur, it, ir)[3];
    reemitted = false;
    if (albedo > ran2(iseed)) {
        KIVOR_COUNT(scatterings);
        if (dustphase.iscat == 0)
            draw_isotropic_direction(pkg, iseed);
        else
            draw_scattered_direction(pkg, inucur, it, ir, iseed);  // the phase function (scatter.cpp)
        return false;
    }
    reemitted = true;
    int iqdone = 0;
    do_absorption_event(tdust, enthres, enphot, ir, it, inucur, imethod, ifast, iseed, iqstate, iqdone);
    draw_isotropic_direction(pkg, iseed);
    if (iqdone != 0) return true;
    if (tempmode.iquantum >= -9) iqstate = 0;
    return false;
}

}  // namespace

McSkip mcskip{};
PackageInFlight package_in_flight{};

void stop_flight_check(int code) { throw FlightCheckStop{{KivorStop::Kind::code, code, {}}}; }

bool skip_package(int check_code) {
    if (check_code != 0 && mcskip.ncheck >= SKIP_CHECKS_ALLOWED &&
        mcskip.ncheck + 1 > photcount.iphot / SKIP_CHECKS_PER) {
        say("ERROR in Monte Carlo: consistency checks failed for ", mcskip.ncheck + 1, " photon packages of ",
            photcount.iphot, ": more than ", SKIP_CHECKS_ALLOWED, " and more than one in ", SKIP_CHECKS_PER);
        return false;
    }
    photcount.nskip += 1;
    if (check_code == 0)
        mcskip.ncross += 1;
    else
        mcskip.ncheck += 1;
    if (mcskip.nshown < SKIP_MESSAGES_SHOWN) {
        mcskip.nshown += 1;
        if (check_code == 0)
            say("Cell interface-crossing algorithm failed for this photon... Skipping it...");
        else
            say("Consistency check ", check_code, " failed for this photon... Skipping it...");
        if (mcskip.nshown == SKIP_MESSAGES_SHOWN)
            say("(Further skipped photon packages are only counted; the count follows at the end of the run)");
        flush_stdout();
    }
    return true;
}

namespace {

// Flights between two looks at the interrupt note (core/interrupt.h) inside a package's life: a package in
// an optically very thick model lives for millions of flights, and the run must answer an interrupt
// within moments, not after the package.
constexpr int kFlightsPerInterruptLook = 256;

// Flights and interactions of the package `f` until it escapes, is dropped or handed to quantum-heated
// grains, or an interrupt stops it between two flights: f is then left as it stands, with f.active = 1,
// for a safety backup from which a resumed run continues it (walk_full_path), and the escape angle is
// that of a package that did not escape. With the modified random walk (imrw = 1), a package that its
// cell has just re-emitted (at its launch from qplus or after an absorption) and that lies deep inside
// the thick cell first takes one step of the walk there, which leaves it on a sphere moving outward; the
// flight then continues from there. (A second step right away would restart the walk from the sphere as
// from an isotropic re-emission, forgetting that the package is moving outward: chained steps lengthen
// the walk, 10 % too much absorbed energy in a shell of 25 mean free paths per cell.)
void follow_flights(PackageInFlight& f, int nr, int nth2, int imirt, TdustArray& tdust, CellFreqArray& scatsrc,
                    CellFreqArray& miquant, double enphot, double& escape_angle, int imethod, int ifast,
                    double enthres, int& iseed) {
    const int ishortcut = ifast > 1 ? 1 : 0;
    const double* mc_ri = mcarrays.mc_ri.at(1);
    const double* mc_thetai = mcarrays.mc_thetai.at(1);
    // The package's state lives in locals, which the tallies written during the flights cannot alias (kept
    // in the global package_in_flight, every store to a tally would reload it: 2 % slower); it goes back
    // into f when the package ends or stops.
    PhotonState pkg = f.pkg;
    int inucur = f.inucur;
    int iqstate = f.iqstate;
    int ir = f.ir;
    int it = f.it;
    bool reemitted = f.reemitted != 0;
    int look = kFlightsPerInterruptLook;
    // The flights count as work of this rank (parallel.h): those since the last look when the package leaves.
    auto leave = [&](int active) {
        f = PackageInFlight{active, pkg, inucur, iqstate, ir, it, reemitted ? 1 : 0};
        add_work(kFlightsPerInterruptLook - look);
    };
    escape_angle = kNoEscape;
    const bool mrw = mrwalk.imrw == 1;
    for (;;) {
        if (--look == 0) {
            look = kFlightsPerInterruptLook;
            add_work(kFlightsPerInterruptLook);
            if (pending_interrupt() != 0) {
                leave(1);
                return;
            }
        }
        if (mrw && reemitted && iqstate == 0 && ir >= 1 && ir <= nr && it >= 1 && it <= nth2)
            modified_random_walk_step(ir, it, nth2, pkg, inucur, tdust, scatsrc, enphot, imethod, ifast, enthres,
                                      iseed);
        reemitted = false;
        const double taupath = -std::log(1.0 - ran2(iseed));
        try {
            walk_cells_twodee(inucur, pkg, nr, nth2, imirt, taupath, scatsrc, miquant, enphot, ishortcut, iqstate);
        } catch (const FlightCheckStop& s) {
            // A consistency check of the flight failed: the package is dropped like one whose crossing
            // failed, unless such failures keep coming back.
            if (!skip_package(s.code)) throw;
            escape_angle = kNoEscape;
            leave(0);
            return;
        }
        if (pkg.r >= 1e29) {
            KIVOR_COUNT(escapes);
            escape_angle = pkg.theta;
            leave(0);
            return;
        }
        if (pkg.r < 0.0) {
            escape_angle = kNoEscape;
            skip_package(0);
            leave(0);
            return;
        }
        huntalt(mc_ri, nr + 1, pkg.r, ir);
        huntalt(mc_thetai, nth2 + 1, pkg.theta, it);
        if (ir < 1 || ir > nr || it < 1 || it > nth2) {
            // An interaction point outside the grid's cells: a failed consistency check of the flight.
            if (!skip_package(16501)) stop_code(16501);
            escape_angle = kNoEscape;
            leave(0);
            return;
        }
        if (interact(ir, it, pkg, inucur, iqstate, tdust, enphot, imethod, ifast, enthres, iseed, reemitted)) {
            escape_angle = kNoEscape;
            leave(0);
            return;
        }
    }
}

}  // namespace

void walk_full_path(int nr, int nth2, int imirt, double rlaunch, TdustArray& tdust, CellFreqArray& scatsrc,
                    CellFreqArray& miquant, double enphot, int& inucur, double& escape_angle, int imethod,
                    int ifast, double enthres, int& iseed) {
    const int iquantum = tempmode.iquantum;
    const int nfreq = ifrequencies.freq_nr;
    const double* mc_thetai = mcarrays.mc_thetai.at(1);

    if (mcarrays.alpha_cell_ready != 1) refresh_alpha_cell(nr, nth2);
    // A package that an interrupt stopped in its life (restored from a safety backup) goes on where it was.
    if (package_in_flight.active == 1) {
        package_in_flight.active = 0;
        follow_flights(package_in_flight, nr, nth2, imirt, tdust, scatsrc, miquant, enphot, escape_angle, imethod,
                       ifast, enthres, iseed);
        inucur = package_in_flight.inucur;
        return;
    }
    KIVOR_COUNT(packages);
    PhotonState pkg{0.0, 0.0, 1.0, 0.0};
    int iqstate = 0;
    int ir = 0;  // cell of the last interaction, the guess of the next cell search
    int it = 0;
    bool reemitted = false;  // the last event was an absorption with re-emission in cell (it, ir)
    escape_angle = kNoEscape;

    // ---- Source choice, in proportion to the luminosities
    const double L_star = radbound.L_star;
    const double L_ext = radbound.L_ext;
    const double L_qplus = qpl.L_qplus;
    const double L_emisloc = emslc.L_emisloc;
    const double L_emisquant = emsqt.L_emisquant;
    const double ltot = L_star + L_ext + L_qplus + L_emisloc + L_emisquant;
    const double usrc = ran2(iseed);

    if (usrc <= L_star / ltot) {
        iqstate = quantum_launch_state(iquantum);
        if (rlaunch <= 0.0) {
            // Point star: the package leaves the centre radially outward at a polar angle uniform in
            // cos(theta) over the upper half; its first flight is the radial march below.
            pkg.mu = 1.0;
            pkg.phi = 0.0;
            pkg.theta = std::acos(ran2(iseed));
            randomfreq(radbound.S_star.at(1), inucur, iseed);
            int itl = 0;
            huntalt(mc_thetai, nth2 + 1, pkg.theta, itl);
            if (itl >= 1 && itl <= nth2 + 1 && pkg.theta == mcarrays.mc_thetai(itl)) stop_code(32001);
            if (itl < 1 || itl > nth2) {
                KIVOR_COUNT(escapes);
                escape_angle = pkg.theta;
                return;
            }
            // Radial march through the theta row itl; the central hole is crossed freely.
            const double taupath = -std::log(1.0 - ran2(iseed));
            double tauacc = 0.0;
            int irm = 1;
            for (; irm <= nr; ++irm) {
                const double dr = mcarrays.mc_ri(irm + 1) - mcarrays.mc_ri(irm);
                const double* alpha = alpha_cell_at(inucur, itl, irm);
                const double dtau = alpha[2] * dr;  // (alpha_a + alpha_s) dr
                if (tauacc + dtau > taupath) {
                    const double ds = dr * (taupath - tauacc) / dtau;
                    pkg.r = mcarrays.mc_ri(irm) + ds;
                    add_stretch_tallies(inucur, itl, irm, alpha, taupath - tauacc, ds, enphot, iqstate, scatsrc,
                                        miquant);
                    break;
                }
                // The path dr gives the mean intensity of a cell without extinction at this frequency.
                add_stretch_tallies(inucur, itl, irm, alpha, dtau, dr, enphot, iqstate, scatsrc, miquant);
                KIVOR_COUNT(crossings);
                // Each package passes a cell of the march once: count it directly.
                photcount.nvisit(itl, irm) += 1;
                tauacc = tauacc + dtau;
            }
            if (irm > nr) {
                KIVOR_COUNT(escapes);
                escape_angle = pkg.theta;
                return;
            }
            ir = irm;
            it = itl;
            if (interact(ir, it, pkg, inucur, iqstate, tdust, enphot, imethod, ifast, enthres, iseed, reemitted))
                return;
        } else {
            // Finite star: the package starts just inside the first cell, in the flux-weighted direction
            // of a ray from a uniformly bright stellar disc of radius rlaunch seen from r0.
            pkg.theta = std::acos(ran2(iseed));
            const double r0 = mcarrays.mc_ri(1) + 0.001 * (mcarrays.mc_ri(2) - mcarrays.mc_ri(1));
            if (r0 > 1000.0 * rlaunch) {
                pkg.mu = 1.0;
            } else {
                if (rlaunch >= r0)
                    stop_code(28670, "the stellar radius R_star in starinfo.inp reaches the first cell of the "
                                     "grid: the inner edge of radius.inp's grid must lie outside the star.");
                const double q = rlaunch / r0;
                pkg.mu = std::sqrt(1.0 - q * q * (1.0 - ran2(iseed)));
            }
            pkg.phi = kTwoPi * ran2(iseed);
            randomfreq(radbound.S_star.at(1), inucur, iseed);
            pkg.r = r0;
        }
    } else if (usrc <= (L_star + L_ext) / ltot) {
        // External field: inward from just inside the outer sphere, cosine-weighted.
        pkg.r = mcarrays.mc_ri(nr + 1) * 0.999999;
        pkg.theta = std::acos(ran2(iseed));
        pkg.mu = -std::sqrt(ran2(iseed));
        pkg.phi = kTwoPi * ran2(iseed);
        randomfreq(radbound.J_ext.at(1), inucur, iseed);
        iqstate = quantum_launch_state(iquantum);
    } else if (usrc <= (L_star + L_ext + L_qplus) / ltot) {
        // Internal heat source: the cell by its share of L_qplus; the energy is first put into the cell
        // as an absorption event, which chooses the frequency.
        if (L_qplus == 0.0) stop_code(34991);
        int k = 0;
        hunt(qpl.qplus_cum.at(1), nr * nth2 + 1, ran2(iseed), k);
        ir = (k - 1) / nth2 + 1;
        it = k - nth2 * (ir - 1);
        if (ir < 1 || ir > nr || it < 1 || it > nth2) {
            say("INTERNAL ERROR: ir or it out of range");
            say("                in qplus picking...");
            stop_plain();
        }
        find_position_in_cell(it, ir, pkg.r, pkg.theta, iseed);
        inucur = -1;
        iqstate = 0;
        int iqdone = 0;
        do_absorption_event(tdust, enthres, enphot, ir, it, inucur, imethod, ifast, iseed, iqstate, iqdone);
        draw_isotropic_direction(pkg, iseed);
        iqstate = iquantum == -10 ? -1 : (iquantum == -11 ? 2 : 0);
        reemitted = true;
    } else if (usrc <= (L_star + L_ext + L_qplus + L_emisloc) / ltot) {
        say("ERROR: INCLUDE_EMISLOC is not defined");
        say("       But somehow local emission is");
        say("       still active...");
        stop_code(89029);
    } else {
        // Emission of quantum-heated grains: cell and frequency by their share of L_emisquant.
        if (iquantum == -10 || iquantum == -11) stop_code(23325);
        if (L_emisquant == 0.0)
            stop_code(34992, "no source has any luminosity (a dark star in starspectrum.inp without external field, "
                             "qplus or quantum-grain emission, or 2 to 5 frequencies without dustopac_fwgt.inp): "
                             "give the model a source.");
        const int ncell = nr * nth2;
        int k = 0;
        hunt(emsqt.emisquant_cum.at(1), nfreq * ncell + 1, ran2(iseed), k);
        inucur = (k - 1) / ncell + 1;
        const int m = (k - 1) - (inucur - 1) * ncell;
        ir = m / nth2 + 1;
        it = k - nth2 * (ir - 1) - ncell * (inucur - 1);
        if (inucur < 1 || inucur > nfreq || ir < 1 || ir > nr || it < 1 || it > nth2) {
            say("INTERNAL ERROR: inu, ir or it out of range");
            say("    in emisquant picking...");
            stop_plain();
        }
        find_position_in_cell(it, ir, pkg.r, pkg.theta, iseed);
        draw_isotropic_direction(pkg, iseed);
        iqstate = 0;
    }

    package_in_flight = PackageInFlight{0, pkg, inucur, iqstate, ir, it, reemitted ? 1 : 0};
    follow_flights(package_in_flight, nr, nth2, imirt, tdust, scatsrc, miquant, enphot, escape_angle, imethod, ifast,
                   enthres, iseed);
    inucur = package_in_flight.inucur;
}

}  // namespace kivor
