// Matrix-free form of an excitation space: the expansion B of the basis
// states over their unique determinants (the inverse map), the determinant
// energies D and the connected determinant pairs A, so that S = B^T B and
// H = B^T (D + A) B are applied without forming them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hamiltonian/excitation_space.hpp"
#include "solvers/generalized_davidson.hpp"

namespace velnor_core {

struct ScConnection {
    std::int32_t i;  // the smaller determinant of the pair
    std::int32_t j;
    double h;        // <D_i|H|D_j>
};

struct MatfreeGraph {
    InverseMap inverse_map;
    std::vector<UniqueDet> unique_dets;
    std::vector<double> diag;
    std::vector<ScConnection> connections;
    std::size_t n_connections = 0;

    // Throws std::length_error when the unique determinants exceed 2^31 - 1.
    void build_inverse_map(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                           const double* ref_coeffs, std::int64_t n_ref,
                           const std::int32_t* exc_types, const std::int32_t* exc_indices,
                           std::int64_t n_exc);
    // Determinant energies and every connected pair (one or two moves among
    // orbitals 0..n_orb-1), once each.
    void precompute_sc_connections(const double* h1, const double* eri, int n_orb);
};

// y = S x and y = H x over the n_basis basis states.
void matfree_apply_S(const double* x, double* y, std::int64_t n_basis, const MatfreeGraph& graph);
void matfree_apply_H(const double* x, double* y, std::int64_t n_basis, const MatfreeGraph& graph);

// diag_S (exact) and the determinant-diagonal part of H's diagonal.
void matfree_basis_diagonals(const MatfreeGraph& graph, std::int64_t n_basis,
                             std::vector<double>& diag_H, std::vector<double>& diag_S);

// Lowest pair of H c = E S c of the excitation space with n_basis = n_exc + 1
// states; writes "[matfree]" diagnostics to standard error. The solve starts
// at the smallest preconditioner value, or with start_at_reference at basis
// state 0 (reference_start).
DavidsonGepResult matfree_davidson_gep(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                                       const double* ref_coeffs, std::int64_t n_ref,
                                       const std::int32_t* exc_types,
                                       const std::int32_t* exc_indices, std::int64_t n_exc,
                                       std::int64_t n_basis, const double* h1, const double* eri,
                                       int n_orb, int max_iter, double tol, int max_subspace,
                                       int verbose, bool start_at_reference = false);

}  // namespace velnor_core
