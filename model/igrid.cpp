// The grid wall files: radius_i.dat and theta_i.dat.
#include "core/ffio.h"
#include "model/output.h"
#include "core/state.h"

namespace kivor {

// radius_i.dat: nr+1, then the radial walls ri(1..nr+1) [cm], inner edge of the first cell to the outer
// edge of the last. theta_i.dat: ntheta+1, then the theta walls thetai(1..ntheta+1) [rad] over the full
// grid, from 0 at the pole to the far pole.
void write_igrid() {
    const int nr = irsi.nr;
    const int ntheta = irsi.ntheta;
    {
        TextWriter w("radius_i.dat");
        w.record(nr + 1);
        for (int k = 1; k <= nr + 1; ++k) w.record(rsi.ri(k));
        w.close();
    }
    {
        TextWriter w("theta_i.dat");
        w.record(ntheta + 1);
        for (int k = 1; k <= ntheta + 1; ++k) w.record(rsi.thetai(k));
        w.close();
    }
}

}  // namespace kivor
