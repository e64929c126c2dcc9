// Lowest eigenpair of a SparseHamiltonian (lower triangle with diagonal
// stored) by Davidson iteration with a diagonal preconditioner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "hamiltonian/sparse_hamiltonian.hpp"

namespace velnor_core {

// init_mode: "lowest_diag", "lowest_diag_noise", "random", "multi_random", or
// any other text for a warm start from initial_guess (which falls back to a
// random start when it does not hold n finite values of non-zero norm).
// tol bounds the residual norm; the energy change must stay below 0.01 * tol.
// The basis holds at most m = min(max_iter / 2, 10) vectors; a full basis
// restarts from its lowest min(3, m - 2) Ritz vectors and the previous Ritz
// vector (m <= 2: from the current Ritz vector alone).
// Returns (energy, unit coefficient vector of n values); `info`, when given,
// receives the step count, the last residual norm and whether the run met the
// convergence test (or spanned the whole space).
// Throws std::invalid_argument when n differs from the dimension of H, and
// std::runtime_error when its work arrays would not fit in the available memory.
struct DavidsonSparseInfo {
    int iterations = 0;
    double residual_norm = 0.0;
    bool converged = false;
};

std::tuple<double, std::vector<double>> davidson_sparse(const SparseHamiltonian& H, int n,
                                                        int max_iter, int verbosity,
                                                        const std::vector<double>& initial_guess,
                                                        double tol, const std::string& init_mode,
                                                        DavidsonSparseInfo* info = nullptr);

// As davidson_sparse for the sum of H and `block` (a lower triangle with its
// diagonal, like H) placed at rows and columns block_offset and on: several
// matrices can thus share one block instead of each holding a copy. Throws
// std::invalid_argument as well when the block is not square or does not
// fit within n rows from block_offset.
std::tuple<double, std::vector<double>> davidson_sparse_with_block(
    const SparseHamiltonian& H, const SparseHamiltonian& block, int block_offset, int n,
    int max_iter, int verbosity, const std::vector<double>& initial_guess, double tol,
    const std::string& init_mode, DavidsonSparseInfo* info = nullptr);

// As davidson_sparse for the symmetric operator apply (y = A x over
// diag.size() values, at most 2^31 - 1) with diagonal diag.
std::tuple<double, std::vector<double>> davidson_operator(
    const std::function<void(const double*, double*)>& apply, const std::vector<double>& diag,
    int max_iter, int verbosity, const std::vector<double>& initial_guess, double tol,
    const std::string& init_mode, DavidsonSparseInfo* info = nullptr);

// Splitmix64 finaliser of the system clock in nanoseconds: the seed of the
// solver's per-thread random engines.
std::uint64_t clock_seed();

}  // namespace velnor_core
