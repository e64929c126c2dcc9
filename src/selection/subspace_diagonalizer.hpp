// Ground state of the Hamiltonian restricted to a list of determinants.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "screening/sparsity_info.hpp"

namespace velnor_core {

// Lowest eigenvalue and its unit eigenvector (one coefficient per determinant,
// in list order). Up to two determinants are solved in closed form from exact
// matrix elements; longer lists go through the sparse build and the Davidson
// solver, which alone use the remaining arguments. n_orb <= 0 stands for the
// row count of h1. An empty list gives (0.0, {}). init_mode "warm" starts
// from initial_guess when it holds one usable value per determinant, else
// from a random vector (davidson_sparse).
// Throws std::invalid_argument when a determinant is listed twice.
template <class W>
std::pair<double, std::vector<double>> diagonalize_subspace_davidson(
    const std::vector<DeterminantT<W>>& dets, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, bool quantization, int max_iter, double tol, int verbosity,
    int n_orb, const std::vector<double>& initial_guess, const SparsityInfo* sparsity,
    const std::string& init_mode);

}  // namespace velnor_core
