// Davidson solver of the fast expansion: the lowest n_states eigenpairs of a
// real symmetric operator known through its diagonal and a product. Block
// Davidson with diagonal preconditioning; the projected problem is solved by
// cyclic Jacobi.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "fast_expansion/davidson_params.hpp"
#include "fast_expansion/davidson_result.hpp"

namespace velnor_core::fe {

// output = H input (the solver zero-fills output before each call).
using MatVec = std::function<void(const double* input, double* output, std::size_t n)>;
// output[j] = H input[j] for j < count.
using BlockMatVec = std::function<void(const double* const* input, double* const* output,
                                       std::size_t n, int count)>;

// Refuses n = 0, invalid params (max_iter < 1 among them), n_states > n, a
// diagonal not of length n and start vectors not of length n
// (std::invalid_argument). Start vectors are used when there are at least
// n_states of them; a start vector that orthogonalises to (nearly) nothing is
// replaced by the next unit vector on the lowest diagonal. Converged means
// every state passed: the largest residual norm below residual_tol, or (from
// the second iteration on) the largest change of a Ritz value below
// energy_tol. A Ritz value or residual norm that is not finite raises
// std::runtime_error.
DavidsonResult davidson_solve(const MatVec& matvec, const std::vector<double>& diag,
                              std::size_t n, const DavidsonParams& params,
                              const std::vector<std::vector<double>>& initial_guesses,
                              const BlockMatVec& block_matvec = {});

// Raises std::runtime_error for a Ritz value or residual norm of a solve that
// is not finite: the product gave NaN or infinity, which no convergence test
// may read as a result.
void check_finite_ritz(const char* solver, int iteration, int state, double value,
                       double residual_norm);

// Cyclic Jacobi on the symmetric m x m matrix a (row-major, overwritten: its
// diagonal holds the eigenvalues); q receives the eigenvectors as columns.
void jacobi_eigen(std::vector<double>& a, int m, std::vector<double>& q);

// Indices 0..n-1 ordered by diagonal value, ascending (NaN last, ties by
// index); only the first `count` are ordered.
std::vector<std::size_t> lowest_diagonal_indices(const std::vector<double>& diag,
                                                 std::size_t count);

}  // namespace velnor_core::fe
