// Numerical utilities: table search with a guess, the random generator with a savable state, the dense
// LU solver and the test for unusable numbers.
//
// Tables are passed by their first element: xx[0] is xx(1) of a table xx(1..n). Indices returned are
// 1-based, as everywhere in the model state.
#pragma once

namespace kivor {

// Bracket x in the monotonic table xx(1..n), starting from the guess jlo (a guess outside 1..n means none).
// On return jlo is in 0..n: xx(jlo) <= x < xx(jlo+1) for an ascending table (0: below xx(1), n: above
// xx(n)); descending tables mirror the inequalities. The hunting phase counts a node equal to x as lying at
// or below x, the bisection as lying above it, so exact hits are not normalised (see huntalt).
inline void hunt(const double* xx, int n, double x, int& jlo);

// As hunt, with the conventions: 1 for x == xx(1), n for x == xx(n), k when x == xx(k), 0 below the table
// and n+1 above it (ascending; mirrored for a descending table).
inline void huntalt(const double* xx, int n, double x, int& jlo);

// Both searches are defined here, inline: they run at every cell crossing of the photon walk (two per
// crossing), where the call itself and the set-up of the general search cost as much as the few
// comparisons the search makes from a good guess.

// hunt on the table whose entry xx(j) is X(j), for tables whose entries are computed only where the
// search looks (X is called for j = 1, n and the nodes visited, each time giving the same value).
template <class Table>
inline void hunt_by(const Table& X, int n, double x, int& jlo) {
    const bool ascnd = X(n) > X(1);
    // x is "past" node j when the hunt must go beyond it: x >= xx(j) ascending, x < xx(j) descending.
    auto past = [&](int j) { return ascnd ? (x >= X(j)) : (x < X(j)); };
    int jhi;
    if (jlo <= 0 || jlo > n) {
        jlo = 0;
        jhi = n + 1;
    } else {
        int inc = 1;
        if (past(jlo)) {
            // Hunt upward with increments 1, 2, 4, ...
            for (;;) {
                jhi = jlo + inc;
                if (jhi > n) {
                    jhi = n + 1;
                    break;
                }
                if (!past(jhi)) break;
                jlo = jhi;
                inc += inc;
            }
        } else {
            // Hunt downward.
            jhi = jlo;
            for (;;) {
                jlo = jhi - inc;
                if (jlo < 1) {
                    jlo = 0;
                    break;
                }
                if (past(jlo)) break;
                jhi = jlo;
                inc += inc;
            }
        }
    }
    // Bisection: a node equal to x counts as lying above x.
    while (jhi - jlo != 1) {
        const int jm = (jhi + jlo) / 2;
        if ((x > X(jm)) == ascnd)
            jlo = jm;
        else
            jhi = jm;
    }
}

inline void hunt(const double* xx, int n, double x, int& jlo) {
    hunt_by([xx](int j) { return xx[j - 1]; }, n, x, jlo);
}

inline void huntalt(const double* xx, int n, double x, int& jlo) {
    if (x == xx[0]) {
        jlo = 1;
        return;
    }
    if (x == xx[n - 1]) {
        jlo = n;
        return;
    }
    hunt(xx, n, x, jlo);
    if (jlo >= n) {
        jlo = n + 1;
        return;
    }
    if (jlo <= 0) {
        jlo = 0;
        return;
    }
    if (x == xx[jlo]) jlo = jlo + 1;  // xx[jlo] is xx(jlo+1)
}

// L'Ecuyer's combined generator with a Bays-Durham shuffle of 32 entries. Returns a double in
// [4.656613428188905e-10, 0.9999998800000043], never 0 and never 1. A seed variable <= 0 re-initialises the
// generator. The save/restore commands in word 1 of block randbk (-123456 save, 123456 restore) are
// executed by the next call, which then draws nothing and returns 0.0.
double ran2(int& idum);

// Put the private generator state back to its program-start values (idum2 = 123456789, iy = 0, iv = 0).
void ran2_reset();

// Crout LU decomposition with implicit partial pivoting of the leading n x n block of a, stored by
// columns with leading dimension np (element (i, j) at a[(i-1) + (j-1)*np]). Replaces a by the factors,
// sets the pivot rows indx(1..n) and the parity d. n above the capacity DIFF_NMAX (400 in the default
// build) is a plain stop, with a line on standard error that names the capacity; a row of zeros stops with
// "singular matrix in ludcmp"; a zero pivot is replaced by 1e-20.
void ludcmp(double* a, int n, int np, int* indx, double& d);

// Solve A x = b with the factors of ludcmp; b(1..n) is replaced by x.
void lubksb(const double* a, int n, int np, const int* indx, double* b);

// 0 for a usable finite number; 2 for NaN and magnitudes above half the largest double; 1 for the
// infinities and magnitudes from about 1.576e116 up (where subtracting 1e100 changes nothing).
int number_invalid(double x);

}  // namespace kivor
