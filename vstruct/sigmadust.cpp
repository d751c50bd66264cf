// Surface densities and dust masses of the input model, and the species selection of the vertical
// structure iteration (vstruct.inp).
#include <cmath>

#include "core/ffio.h"
#include "core/physics.h"
#include "core/state.h"
#include "core/stop.h"
#include "vstruct/vstruct.h"

namespace kivor {

// vstruct.inp: a format number (unused), the number of species (must equal dust_nr_species), then one
// flag per species, 1 if its density is to be iterated. Without the file every species is iterated.
void read_vstructinp() {
    const int nspec = idust.dust_nr_species;
    if (!optional_input_present("vstruct.inp")) {
        say("Could not find file vstruct.inp. Therefore doing vertical structure for all dust species.");
        for (int ispec = 1; ispec <= nspec; ++ispec) ivstr.vstruct_flag(ispec) = 1;
        return;
    }
    FFReader f("vstruct.inp");
    int iformat = 0;
    f.read(iformat);
    int n = 0;
    f.read(n);
    if (n != nspec) {
        say("ERROR: The nr of dust species specified in");
        say("       vstruct.inp is not equal to that in");
        say("       dustopac.inp");
        stop_plain("vstruct.inp gives " + std::to_string(n) + " dust species, dustopac.inp " + std::to_string(nspec) +
                   ": give one flag per species of dustopac.inp.");
    }
    f.expect_records(nspec);
    for (int ispec = 1; ispec <= nspec; ++ispec) {
        f.read(ivstr.vstruct_flag(ispec));
        if (ivstr.vstruct_flag(ispec) != 0)
            say("...For dust species ", ispec, " I will do vertical structure iteration.");
    }
}

// sigmadust(ir, ispec) = 2 r(ir) sum_it |thetai(it) - thetai(it+1)| rho(it, ir) [g/cm^2] over the
// nth2 = ntheta/2 rows of the upper half (the factor 2 counts the mirrored lower half), and
// dustmass(ispec) = sum_ir pi (ri(ir+1)^2 - ri(ir)^2) sigmadust(ir, ispec) [g], the mass in the annuli;
// dustmass_total is their sum (0 without species).
void calc_sigmadust() {
    const int nr = irsi.nr;
    const int nth2 = irsi.ntheta / 2;
    const int nspec = idust.dust_nr_species;
    double total = 0.0;
    for (int ispec = 1; ispec <= nspec; ++ispec) {
        double mass = 0.0;
        for (int ir = 1; ir <= nr; ++ir) {
            double sum = 0.0;
            for (int it = 1; it <= nth2; ++it)
                sum = sum + std::fabs(rsi.thetai(it) - rsi.thetai(it + 1)) * dustdenstemp.dustdens(1, ispec, it, ir);
            vstr.sigmadust(ir, ispec) = 2.0 * rsi.r(ir) * sum;
            const double ri_in = rsi.ri(ir);
            const double ri_out = rsi.ri(ir + 1);
            mass = mass + kPi * (ri_out * ri_out - ri_in * ri_in) * vstr.sigmadust(ir, ispec);
        }
        vstr.dustmass(ispec) = mass;
        total = total + mass;
    }
    vstr.dustmass_total = total;
}

}  // namespace kivor
