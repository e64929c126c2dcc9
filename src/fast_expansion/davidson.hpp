// Davidson solver of the fast expansion: the lowest n_states eigenpairs of a
// real symmetric operator known through its diagonal and a product. Block
// Davidson with diagonal preconditioning; the projected problem is solved by
// cyclic Jacobi.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "distributed/communicator.hpp"
#include "fast_expansion/davidson_params.hpp"
#include "fast_expansion/davidson_result.hpp"

namespace velnor_core::fe {

// The vectors of a solve divided among ranks: rank r holds entries
// blocks.first(r) .. of each.
struct DividedVectors {
    dist::Communicator& comm;
    const dist::Blocks& blocks;
};

// output = H input (the solver zero-fills output before each call).
using MatVec = std::function<void(const double* input, double* output, std::size_t n)>;
// output[j] = H input[j] for j < count.
using BlockMatVec = std::function<void(const double* const* input, double* const* output,
                                       std::size_t n, int count)>;

// block[a * count + b] = H(idx[a], idx[b]) for a, b < count: the matrix of a
// few chosen indices, for a start vector when the caller gives too few.
using SubmatrixFn = std::function<void(const std::size_t* idx, std::size_t count, double* block)>;

// Refuses n = 0, invalid params (max_iter < 1 among them), n_states > n, a
// diagonal not of length n and start vectors not of length n
// (std::invalid_argument).
//
// Start: with at least n_states start vectors, the given ones. With fewer,
// the given ones are kept and completed up to n_states + kSpareStarts vectors
// (at most max(n_states, max_subspace / 2)): with `submatrix`, by the lowest
// eigenvectors of H over the (up to kPSpaceSize) indices of lowest diagonal,
// then (or without it) by unit vectors on the lowest diagonal. A start
// vector that orthogonalises to (nearly) nothing is replaced by the next
// candidate (among the first n_states) or dropped.
//
// Start vectors beyond n_states are spares: the solver follows as many Ritz
// pairs as it has start vectors and returns the lowest n_states. The pairs
// above them are refined like the returned ones until spare_settled: a spare
// that holds a lower state than those returned descends and takes its place.
// The spares of a completed start also hold a seeded random part
// (kSpareSeededShare times their norm, the same at any thread count), so that a
// state whose symmetry or spin no other start vector holds still enters the
// basis. Before a completed start reports convergence, a check looks for a
// lower state beside the followed pairs: a basis of its own, orthogonal to
// them, from a seeded vector and the Ritz vectors above them, refined for up
// to kProbeSteps products. A Ritz value of it below the highest returned one
// (by more than max(energy_tol, 1e-10)) joins the solve's basis, which goes
// on; converged is reported only once the check finds none.
//
// Each correction is shifted by min(theta_k, lowest diagonal - kShiftMargin),
// so that a start far above the lowest states (a random one) descends to them
// instead of settling on an interior eigenpair. Converged means every state
// passed: the largest residual norm below residual_tol, or (from the second
// iteration on, not right after a restart) the largest change of a Ritz value
// below energy_tol while the residual norm of every state above the lowest lies
// below energy_test_residual_bound(energy_tol): an excited Ritz value can stall
// while its residual is large. The lowest state is not held to it, since
// dressed operators leave residual norms of 1e-3 at their converged energy.
// Every spare must be settled or pass the same residual bound as the excited
// states. A Ritz value or residual norm that is not finite raises
// std::runtime_error.
//
// With `divided`, the ranks of its communicator solve together (every rank
// calls with the same arguments): each keeps its block of every vector, the
// products take and give that block, and the sums of the dot products are
// added in rank order, so every rank takes the same steps; diag and the
// start vectors are whole, and so are the returned eigenvectors.
DavidsonResult davidson_solve(const MatVec& matvec, const std::vector<double>& diag,
                              std::size_t n, const DavidsonParams& params,
                              const std::vector<std::vector<double>>& initial_guesses,
                              const BlockMatVec& block_matvec = {},
                              const SubmatrixFn& submatrix = {},
                              const DividedVectors* divided = nullptr);

// Start vectors davidson_solve takes from `guesses` given vectors, the spares
// of a completed start among them.
std::size_t start_vector_count(std::size_t n, const DavidsonParams& params, std::size_t guesses);

// Bytes davidson_solve takes for n determinants under params (its basis,
// their images and its work vectors) from `guesses` start vectors (by default
// none: a completed start, which bounds every solve given fewer start vectors
// than n_states), saturated.
std::size_t davidson_memory_bytes(std::size_t n, const DavidsonParams& params,
                                  std::size_t guesses = 0);

inline constexpr std::size_t kPSpaceSize = 400;
inline constexpr int kSpareStarts = 3;
// The seeded part's norm over the candidate's: small, since a spare's own
// part can hold the ground state (at 3, C2/STO-3G at 1.40 A with two frozen
// orbitals lost it at two states).
inline constexpr double kSpareSeededShare = 0.3;
inline constexpr std::uint64_t kSpareSeed = 0x243f6a8885a308d3ULL;
// The check of a completed start: products it may take, Ritz vectors of the
// solve's basis it starts from, and its seeded streams.
inline constexpr int kProbeSteps = 12;
inline constexpr int kProbeThick = 4;
inline constexpr std::uint64_t kProbeStream = 1000;
inline constexpr double kShiftMargin = 0.1;

// The residual norm below which an excited state lets the energy test end a
// solve: where the squared norm is within energy_tol / 10, so that the Ritz
// value's error (about the squared norm over the gap to the other states)
// stays near energy_tol for gaps down to a few hundredths.
inline double energy_test_residual_bound(double energy_tol) {
    return std::sqrt(std::max(0.0, 0.1 * energy_tol));
}

// The `count` lowest eigenvectors (ascending) of H over the min(n, kPSpaceSize)
// indices of lowest diagonal, as vectors of n values; fewer when that set is
// smaller than count.
std::vector<std::vector<double>> lowest_pspace_vectors(const std::vector<double>& diag,
                                                       const SubmatrixFn& submatrix,
                                                       std::size_t count);

// sum_i r_i^2 / (diag_i - shift), shift below every diag_i: the second-order
// estimate of how far a Ritz value with residual r descends when its pair is
// refined with corrections of that shift.
double second_order_lowering(const double* r, const double* diag, double shift, std::size_t n);

// A spare Ritz pair (theta, its second-order lowering) hides no state below
// the highest returned Ritz value theta_top: theta lowered by kSpareMargin
// times that estimate stays above theta_top - max(energy_tol, 0). The margin
// covers estimates that fall short of the descent.
inline constexpr double kSpareMargin = 2.0;
inline bool spare_settled(double theta, double lowering, double theta_top, double energy_tol) {
    return theta - kSpareMargin * lowering > theta_top - std::max(energy_tol, 0.0);
}

// The shift of a correction for Ritz value theta: theta itself once it lies
// below the lowest diagonal element by kShiftMargin, else that bound.
inline double correction_shift(double theta, double lowest_diagonal) {
    const double bound = lowest_diagonal - kShiftMargin;
    return theta < bound ? theta : bound;
}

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
