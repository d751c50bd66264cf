#include <algorithm>
#include <climits>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {
constexpr int IM1 = 2147483563;
constexpr int IM2 = 2147483399;
constexpr int IMM1 = IM1 - 1;
constexpr int IA1 = 40014;
constexpr int IA2 = 40692;
constexpr int IQ1 = 53668;
constexpr int IQ2 = 52774;
constexpr int IR1 = 12211;
constexpr int IR2 = 3791;
constexpr int NTAB = 32;
constexpr int NDIV = 1 + IMM1 / NTAB;  // 67108862
// 1/IM1 as a single-precision value widened to double: 2^-31 (1 + 2^-23) = 4.656613428188905e-10.
constexpr double AM = 0x1.000002p-31;
// 1 - EPS with EPS = 1.2e-7 held in single precision: 0.9999998800000043.
constexpr double RNMX = 1.0 - double(1.2e-7f);

// Private generator state, persistent between calls.
int idum2 = 123456789;
int iy = 0;
int iv[NTAB] = {};

// One Schrage step s = a*s mod m without leaving the 32-bit range.
inline int schrage(int s, int a, int q, int r, int m) {
    const int k = s / q;
    s = a * (s - k * q) - k * r;
    if (s < 0) s += m;
    return s;
}
}  // namespace

void ran2_reset() {
    idum2 = 123456789;
    iy = 0;
    std::fill(iv, iv + NTAB, 0);
}

double ran2(int& idum) {
    auto& w = randbk.words;
    if (w(1) == 123456) {  // restore the state saved in the mailbox
        // The mailbox may come from a backup file: a shuffle index outside the table would read beyond it.
        if (w(4) < 0 || w(4) > IMM1) {
            say("ERROR: the saved state of the random generator is damaged");
            stop_code(13);
        }
        idum = w(2);
        idum2 = w(3);
        iy = w(4);
        for (int j = 0; j < NTAB; ++j) iv[j] = w(5 + j);
        w(1) = 0;
        return 0.0;
    }
    if (w(1) == -123456) {  // save the state into the mailbox
        w(2) = idum;
        w(3) = idum2;
        w(4) = iy;
        for (int j = 0; j < NTAB; ++j) w(5 + j) = iv[j];
        w(1) = 0;
        return 0.0;
    }
    if (idum <= 0) {
        // -INT_MIN does not exist in 32 bits; as with wrap-around arithmetic it is taken as 1.
        idum = (idum == 0 || idum == INT_MIN) ? 1 : -idum;
        idum2 = idum;
        for (int j = NTAB + 8; j >= 1; --j) {
            idum = schrage(idum, IA1, IQ1, IR1, IM1);
            if (j <= NTAB) iv[j - 1] = idum;
        }
        iy = iv[0];
    }
    idum = schrage(idum, IA1, IQ1, IR1, IM1);
    idum2 = schrage(idum2, IA2, IQ2, IR2, IM2);
    const int j = iy / NDIV;  // 0..31
    iy = iv[j] - idum2;
    iv[j] = idum;
    if (iy < 1) iy += IMM1;
    return std::min(AM * iy, RNMX);
}

}  // namespace kivor
