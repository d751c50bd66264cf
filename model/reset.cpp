// Return the whole process state to its program-start value (all zero), for tests that run several
// models in one process.
#include <cstring>

#include "core/fingerprint.h"
#include "core/state.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {
template <class T>
void zero(T& block) {
    std::memset(static_cast<void*>(&block), 0, sizeof(T));
}
}  // namespace

void reset_model_state() {
    zero(irsi);
    zero(rsi);
    zero(ifrequencies);
    zero(frequencies);
    zero(idust);
    zero(dustopac);
    zero(idustopac);
    zero(dustphase);
    zero(dustdenstemp);
    zero(radbound);
    zero(qpl);
    zero(emsqt);
    zero(qauntsnew);
    zero(emslc);
    zero(tempmode);
    zero(starsurf);
    zero(mrwalk);
    zero(photcount);
    zero(mcarrays);
    zero(mcescape);
    zero(mcdatabase);
    zero(imcdatabase);
    zero(abshandle);
    zero(randbk);
    zero(comdiffusion);
    zero(icomdiffusion);
    zero(vstr);
    zero(ivstr);
    zero(parsei);
    zero(parses);
    zero(driver_arrays);
    ran2_reset();
    begin_input_fingerprint();  // forget the recorded model input files
    end_input_fingerprint();
}

}  // namespace kivor
