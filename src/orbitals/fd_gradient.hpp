// Forward finite-difference gradient of the ground-state energy of a fixed
// one-word determinant list with respect to orbital-rotation parameters.
#pragma once

#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"

namespace velnor_core {

// Rotation parameters: x[t] belongs to the orbital pair (i, j), i < j, in row
// order, t = i*n - i*(i+1)/2 + (j - i - 1). The generator K has
// K[i][j] = +x[t], K[j][i] = -x[t]; the rotation is U = sum_{m=0..20} K^m/m!,
// returned as n rows (U[old][new]). Reads the first n(n-1)/2 entries of y.
OneBodyIntegrals fd_rotation(const std::vector<double>& y, int n_orb);

// Energies of the displaced points x + eps * e_{active_indices[k]} into
// energies[k]: the integrals rotated by U(x + eps e_t) and the list
// re-diagonalised, each solve starting from `start` (one value per
// determinant; otherwise a random vector). Points run in
// parallel on `threads` threads; the first failure of any point is raised
// after the loop.
void fd_gradient_points(const std::vector<DeterminantT<unsigned long>>& dets,
                        const OneBodyIntegrals& h1, const std::vector<double>& eri,
                        const std::vector<double>& x, const std::vector<int>& active_indices,
                        double eps, double davidson_tol, int davidson_max_iter, int n_orb,
                        const std::vector<double>& start, std::vector<double>& energies,
                        int threads);

// result[t] = (E(x + eps e_t) - E(x)) / eps for every t in active_indices (a
// position listed twice keeps its later value), 0.0 elsewhere; as long as x.
// E is the lowest eigenvalue over `dets` after rotating the integrals by
// U(y). The reference solve starts from a random vector, the displaced ones
// from the reference eigenvector.
// Throws std::invalid_argument for: h1 not n x n or eri not n^4 values,
// n_orb != n or outside 1..64, an orbital at or beyond n_orb, a repeated
// determinant, x shorter than n(n-1)/2, an active index outside x, eps not
// finite or zero, davidson_max_iter < 1. Throws std::runtime_error when one
// point's working arrays do not fit in the available memory.
std::vector<double> compute_fd_gradient_parallel(
    const std::vector<DeterminantT<unsigned long>>& dets, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, const std::vector<double>& x,
    const std::vector<int>& active_indices, double eps, double davidson_tol, int n_orb,
    int davidson_max_iter);

}  // namespace velnor_core
