// Pieces of the diffusion solver that its tests and benchmarks use directly. Not part of the unit's
// public interface (diffusion.h).
#pragma once

#include "core/state.h"

namespace kivor {

// One row k of the diffusion system A x = rhs: the diagonal A(k, k) and up to four off-diagonal entries
// A(k, col[j]) = val[j], j < noff (list indices from 1). A boundary cell's row is the identity row.
struct DiffusionRow {
    double diag;
    int noff;
    int col[4];
    double val[4];
};

// Solve the n x n system of rows(1..n) (rows[0] is row 1) for x (x[0..n-1]) with the dense Crout LU of
// ludcmp / lubksb. The matrix is built in the leading n x n block of `a` (column-major, leading dimension
// np >= n), a copy of it in the same block of `lu`, which the decomposition overwrites; indx receives n
// pivot rows. Stops as ludcmp does.
void solve_diffusion_dense(int n, const DiffusionRow* rows, const double* rhs, double* x, double* a, double* lu,
                           int np, int* indx);

// The same system with the sparse direct LU (Eigen's SparseLU, columns ordered by COLAMD), for any n. A
// system that the decomposition finds singular prints a message and stops with the text "singular matrix
// in the sparse diffusion solver".
void solve_diffusion_sparse(int n, const DiffusionRow* rows, const double* rhs, double* x);

// Replace every value x(k) <= 0 of x(1..n) (x[0] is x(1)) by 0.01 times the largest value (at least 0),
// printing the four lines "In diffusion:", "Zero or negative temperature...", "k ir it value" (ir, it of
// list entry k, ir[0] for k = 1) and "Correcting..." for each. Returns true when a value was replaced.
bool correct_nonpositive_solution(int n, double* x, const int* ir, const int* it);

// The boundary value x = T^4 of the boundary cell (ir, it) from its column (set_diffusion_boundary_depth):
// the visit-weighted mean of T^4 (species 1) over the rows jt = 1..nth2 of column ir whose Rosseland optical
// depth from the pole, at the cell centre, is at least min(tau, max(tau_mid / 2, tau(it))). The optical
// depth counts 1 / D of every row (rossmeanalp at the row's temperature, T_START where it has none; 0 for a
// row without extinction) times r(ir) times the row's width in theta, the walls halfway between the
// centres, the first at the pole, the last at the equator. Without a visit in those rows, or in a column
// without extinction, the cell's own T^4. r and theta point at r(1) and theta(1).
double column_boundary_value(int ir, int it, int nth2, double tau, int freq_nr, const double* r,
                             const double* theta, const double* nu, const CellFreqArray& alpha_a,
                             const CellFreqArray& alpha_s, const TdustArray& tdust);

}  // namespace kivor
