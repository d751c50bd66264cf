// Storage of the global data blocks; all have static storage and therefore start zero-filled.
#include "core/state.h"

namespace kivor {

Irsi irsi;
Rsi rsi;
Ifrequencies ifrequencies;
Frequencies frequencies;
Idust idust;
Dustopac dustopac;
Idustopac idustopac;
Dustphase dustphase;
Dustdenstemp dustdenstemp;
Radbound radbound;
Qpl qpl;
Emsqt emsqt;
Qauntsnew qauntsnew;
Emslc emslc;
Tempmode tempmode;
Starsurf starsurf;
Mrwalk mrwalk;
Photcount photcount;
Mcarrays mcarrays;
Mcescape mcescape;
Mcdatabase mcdatabase;
Imcdatabase imcdatabase;
Abshandle abshandle;
Randbk randbk;
Comdiffusion comdiffusion;
Icomdiffusion icomdiffusion;
Vstr vstr;
Ivstr ivstr;
Parsei parsei;
Parses parses;
DriverArrays driver_arrays;

}  // namespace kivor
