// One hydrostatic update of the vertical density structure of every radial column.
#include <cmath>
#include <vector>

#include "core/ffio.h"
#include "core/physics.h"
#include "core/stop.h"
#include "nrecip/nrecip.h"
#include "vstruct/vstruct.h"

namespace kivor {

namespace {
constexpr double GRAV = 6.672e-08;               // gravitational constant [cgs]
constexpr double MU = 2.299999952316284;         // mean molecular weight: 2.3 held in single precision
constexpr double M_PROTON = 1.6726e-24;          // [g]
constexpr double RHO_FLOOR = 1e-90;              // [g/cm^3], as for the input density
constexpr double COARSE_LIMIT = 0.30000001192092896;  // 0.3 held in single precision

std::vector<DrainedMatter> drained;  // of the last update
}  // namespace

const std::vector<DrainedMatter>& vertstruct_drained_matter() { return drained; }

void vertstruct_integrate(TdustArray& tdust, int ivstrt, double& err, int& coarse) {
    const int nspec = idust.dust_nr_species;
    if (ivstrt > nspec) {
        say("ERROR: ivstrt greater than nr of species");
        stop_plain("ivstrt = " + std::to_string(ivstrt) + " in kivor.inp names a dust species beyond the " +
                   std::to_string(nspec) + " of the model: give ivstrt from 1 to " + std::to_string(nspec) + ".");
    }
    if (ivstrt < 1) {
        say("ERROR: ivstrt smaller than 1");
        stop_plain("ivstrt = " + std::to_string(ivstrt) + " in kivor.inp names no dust species: give ivstrt from 1 to " +
                   std::to_string(nspec) + ".");
    }
    err = 0.0;
    coarse = 0;
    drained.clear();

    const int nr = irsi.nr;
    const int nth2 = irsi.ntheta / 2;

    for (int ispec = 1; ispec <= nspec; ++ispec)
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) {
                const double t = tdust(1, ispec, it, ir);
                if (number_invalid(t) != 0) {
                    say("ERROR: Invalid temperature found");
                    say(ir, it, ispec, t);
                    stop_code(5927);
                }
                if (t <= 0.0) {
                    say("ERROR: Zero temperature found");
                    say("   while preparing to do vertical");
                    say("   structure integration.");
                    say(ir, it, ispec, t);
                    stop_code(5928);
                }
            }
    if (nth2 < 1) return;  // a grid without a theta row of the upper half has no column to integrate

    // Work arrays over the theta rows of one column (zi over the walls, one more).
    double z[FRSIZE_Y2 + 1];
    double zi[FRSIZE_Y2 + 2];
    double temp[FRSIZE_Y2 + 1];
    double shape[FRSIZE_Y2 + 1];
    double rho[FRSIZE_Y2 + 1];

    for (int ispec = 1; ispec <= nspec; ++ispec) {
        if (ivstr.vstruct_flag(ispec) == 0) continue;
        DrainedMatter dm;
        dm.ispec = ispec;
        double species_mass = 0.0, drained_mass = 0.0;  // [g], the annulus weights of calc_sigmadust
        for (int ir = 1; ir <= nr; ++ir) {
            const double r = rsi.r(ir);
            // Heights above the midplane of the cell centres and walls.
            for (int it = 1; it <= nth2; ++it) z[it] = (kPiHalf - rsi.theta(it)) * r;
            for (int k = 1; k <= nth2 + 1; ++k) zi[k] = (kPiHalf - rsi.thetai(k)) * r;
            // Square of the Kepler frequency times mu m_p / k: d ln(rho T)/dz = -cgrav z / T.
            const double cgrav = GRAV * radbound.M_star / (r * r * r) * MU * M_PROTON / kBoltzmann;
            for (int it = 1; it <= nth2; ++it) temp[it] = tdust(1, ivstrt, it, ir);

            // Profile from the equatorial row upward, trapezoidal rule for the right-hand side.
            shape[nth2] = 1.0;
            for (int it = nth2 - 1; it >= 1; --it) {
                const double tratio = std::exp(std::log(temp[it + 1]) - std::log(temp[it]));
                shape[it] = shape[it + 1] * tratio *
                            std::exp(-0.5 * cgrav * (z[it] / temp[it] + z[it + 1] / temp[it + 1]) *
                                     (z[it] - z[it + 1]));
            }

            // Column integral over both hemispheres, and the rescaling to the stored surface density.
            double sum = 0.0;
            for (int it = 1; it <= nth2; ++it) sum += std::fabs(zi[it] - zi[it + 1]) * shape[it];
            const double scol = 2.0 * sum;
            const double sigma = vstr.sigmadust(ir, ispec);
            for (int it = 1; it <= nth2; ++it) {
                const double v = sigma * shape[it] / scol;
                rho[it] = v > RHO_FLOOR ? v : RHO_FLOOR;
            }

            // Matter drained from where the new profile holds next to none (see vertstruct_drained_matter).
            double column = 0.0, gone = 0.0;
            int nfloor = 0;
            for (int it = 1; it <= nth2; ++it) {
                const double before = dustdenstemp.dustdens(1, ispec, it, ir);
                const double w = std::fabs(rsi.thetai(it) - rsi.thetai(it + 1)) * before;
                column += w;
                if (rho[it] < kDrainedRatio * before) {
                    gone += w;
                    if (rho[it] <= RHO_FLOOR && before > RHO_FLOOR) ++nfloor;
                }
            }
            const double annulus =
                2.0 * r * (rsi.ri(ir + 1) * rsi.ri(ir + 1) - rsi.ri(ir) * rsi.ri(ir)) * 3.141592653589793;
            species_mass += annulus * column;
            if (column > 0.0 && gone > kDrainedColumnShare * column) {
                if (dm.ncolumns == 0) dm.ir_lo = ir;
                dm.ir_hi = ir;
                dm.ncolumns += 1;
                dm.nfloor += nfloor;
                drained_mass += annulus * gone;
                if (gone / column > dm.worst_share) {
                    dm.worst_share = gone / column;
                    dm.ir_worst = ir;
                }
            }

            const double old = dustdenstemp.dustdens(1, ispec, nth2, ir);
            const double e = 2.0 * std::fabs(rho[nth2] - old) / (rho[nth2] + old);
            if (e > err) err = e;
            for (int it = 1; it <= nth2; ++it) dustdenstemp.dustdens(1, ispec, it, ir) = rho[it];

            if (nth2 >= 2 &&
                std::fabs(rho[nth2] - rho[nth2 - 1]) / (rho[nth2] + rho[nth2 - 1]) > COARSE_LIMIT)
                coarse = 1;
        }
        if (dm.ncolumns > 0) {
            dm.mass_share = species_mass > 0.0 ? drained_mass / species_mass : 0.0;
            drained.push_back(dm);
        }
    }
}

}  // namespace kivor
