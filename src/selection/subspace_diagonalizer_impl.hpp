/*
 * Picks a ground-state method by list length. Up to two determinants are solved directly from
 * their matrix elements, while longer lists get a sparse matrix and Davidson iterations. The size
 * and duplicate checks run first, so they cover the short lists too.
 */
#pragma once

#include <climits>
#include <cmath>
#include <string>

#include "core/argument_checks.hpp"
#include "core/slater_condon.hpp"
#include "hamiltonian/sparse_hamiltonian.hpp"
#include "selection/subspace_diagonalizer.hpp"
#include "solvers/davidson_sparse.hpp"

namespace velnor_core {

namespace subspace_detail {

// Ground state of two determinants from their 2x2 Hamiltonian.
template <class W>
std::pair<double, std::vector<double>> two_determinant_ground_state(
    const DeterminantT<W>& d0, const DeterminantT<W>& d1, const OneBodyIntegrals& h1,
    const std::vector<double>& eri) {
    const double h00 = compute_H_ij(d0, d0, h1, eri);
    const double h11 = compute_H_ij(d1, d1, h1, eri);
    // A single excitation flips two bits and a double flips four; beyond that a two-body
    // Hamiltonian has no coupling, so the element is set to zero without a call.
    const int differing = popcount(bit_xor(d0.alpha, d1.alpha)) + popcount(bit_xor(d0.beta, d1.beta));
    const double h01 = differing <= 4 ? compute_H_ij(d0, d1, h1, eri) : 0.0;
    // Written as a negation so that a NaN coupling also takes this branch; equal energies keep d0.
    if (!(std::fabs(h01) >= 1e-12)) {
        if (h11 < h00) return {h11, {0.0, 1.0}};
        return {h00, {1.0, 0.0}};
    }
    const double delta = h11 - h00;
    const double j = std::sqrt(delta * delta + 4.0 * h01 * h01);
    const double e = 0.5 * (h00 + h11 - j);
    // Unnormalised eigenvector. For h00 = 0, h11 = 3, h01 = 2: delta = 3, j = 5, e = -1, and (4,
    // -2) scales to about (0.894, -0.447).
    const double x = 2.0 * h01, y = delta - j;
    const double norm = std::sqrt(x * x + y * y);
    return {e, {x / norm, y / norm}};
}

}  // namespace subspace_detail

template <class W>
std::pair<double, std::vector<double>> diagonalize_subspace_davidson(
    const std::vector<DeterminantT<W>>& dets, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, bool quantization, int max_iter, double tol, int verbosity,
    int n_orb, const std::vector<double>& initial_guess, const SparsityInfo* sparsity,
    const std::string& init_mode) {
    // Has to come before the size is narrowed to int below.
    if (dets.size() > static_cast<std::size_t>(INT_MAX))
        argument_error("dets holds " + std::to_string(dets.size()) +
                       " determinants, more than the 2^31 - 1 a Hamiltonian can index");
    check_no_duplicates(dets, "dets");
    const int n = static_cast<int>(dets.size());
    if (n == 0) return {0.0, {}};
    if (n == 1) return {compute_H_ij(dets[0], dets[0], h1, eri), {1.0}};
    if (n == 2) return subspace_detail::two_determinant_ground_state(dets[0], dets[1], h1, eri);

    if (n_orb <= 0) n_orb = static_cast<int>(h1.size());
    // The -1 means that no trailing core block is left out of the matrix.
    const SparseHamiltonian h = build_sparse_hamiltonian<W>(dets, h1, eri, quantization, n_orb,
                                                         sparsity, verbosity, -1, nullptr, nullptr);
    auto [energy, coeffs] = davidson_sparse(h, n, max_iter, verbosity, initial_guess, tol, init_mode);
    return {energy, std::move(coeffs)};
}

}  // namespace velnor_core
