// Lowest eigenpair of the generalized symmetric problem H c = E S c by
// Davidson iteration in the S metric: dense matrices (davidson_gep) or any
// pair of products (generalized_davidson, used by the matrix-free solver).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <Eigen/Dense>

namespace velnor_core {

struct DavidsonGepResult {
    double energy = 0.0;
    Eigen::VectorXd vector;  // S-normalised Ritz vector, first entry >= 0
    bool converged = false;
    int iterations = 0;
    double residual_norm = 0.0;
    double h_diag_0 = 0.0;  // matrix-free solver only
};

// y = M x for vectors of the problem's dimension.
using GepProduct = std::function<void(const double* x, double* y)>;

// Diagnostics of one solve (standard error): the dense solver's "  Davidson"
// lines or the matrix-free solver's "  [matfree]" lines, whose closing line
// reports the set-up times.
struct GepLog {
    int verbose = 0;
    bool matfree = false;
    std::chrono::system_clock::time_point start{};
    double t_invmap = 0.0, t_precomp = 0.0, t_diag = 0.0;
};

// The shared iteration. d is the preconditioner diagonal; diag_S selects the
// default start (smallest d among states with S_ii > 1e-14) when
// initial_guess does not hold n values of norm above 1e-14. The basis grows
// to max_subspace columns, then restarts from its min(k, 3, valid modes)
// lowest Ritz vectors plus the new direction; products of kept vectors are
// combined from stored ones. Every way out returns the Ritz vector of the
// energy it reports (the unit vector at 0 and energy 0 only when no Ritz
// vector exists); n = 0 gives energy 0 and an empty vector.
DavidsonGepResult generalized_davidson(std::int64_t n, const GepProduct& apply_H,
                                       const GepProduct& apply_S, const Eigen::VectorXd& d,
                                       const Eigen::VectorXd& diag_S,
                                       const Eigen::VectorXd& initial_guess, int max_iter,
                                       double tol, int max_subspace, const GepLog& log);

// Start vector at basis state 0 (the reference of an excitation space) when
// its overlap diag_S[0] exceeds 1e-14, else empty (the solver's own start).
Eigen::VectorXd reference_start(const Eigen::VectorXd& diag_S);

// Dense H and S (n x n each); throws std::invalid_argument "davidson_gep: H
// and S must be square and same size" otherwise.
DavidsonGepResult davidson_gep(const Eigen::MatrixXd& H, const Eigen::MatrixXd& S, int max_iter,
                               double tol, int max_subspace, int verbose,
                               const Eigen::VectorXd& initial_guess);

}  // namespace velnor_core
