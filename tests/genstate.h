// Tests that need to know the next random numbers save and restore the generator through its mailbox.
#pragma once

#include "core/state.h"
#include "nrecip/nrecip.h"

namespace kivor::test {

struct GenState {
    int words[RANDBK_WORDS];
};

inline GenState save_gen(int& seed) {
    randbk.words(1) = -123456;
    ran2(seed);
    GenState g;
    for (int k = 1; k <= RANDBK_WORDS; ++k) g.words[k - 1] = randbk.words(k);
    return g;
}

inline void restore_gen(const GenState& g, int& seed) {
    for (int k = 1; k <= RANDBK_WORDS; ++k) randbk.words(k) = g.words[k - 1];
    randbk.words(1) = 123456;
    ran2(seed);
}

// The next random number, without consuming it.
inline double peek_ran2(int& seed) {
    const GenState g = save_gen(seed);
    const double u = ran2(seed);
    restore_gen(g, seed);
    return u;
}

}  // namespace kivor::test
