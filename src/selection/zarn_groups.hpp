// The group phase of one zarn round: deal the shuffled free pool into groups
// that all carry the core list, build every group's Hamiltonian, then solve
// the groups in parallel and keep each group's strongest non-core members.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/SparseCore>

#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/flat_hash.hpp"
#include "core/integrals.hpp"
#include "hamiltonian/sparse_hamiltonian.hpp"
#include "screening/sparsity_info.hpp"
#include "selection/alpha_topology.hpp"

namespace velnor_core {

// Open addressing over determinant_hash (see DetSet in zarn_impl.hpp).
template <class W>
using CoreCoefficientMap = FlatMap<DeterminantT<W>, double, DeterminantHash>;

// m groups; group g holds free_pool[perm[p]] for p = g, g + m, ... ascending,
// followed by the whole core list. perm is a permutation of 0 .. n-1, n being
// the free pool's length (a perm of another length is refused).
template <class W>
std::vector<std::vector<DeterminantT<W>>> partition_into_groups(
    const std::vector<DeterminantT<W>>& free_pool, const std::vector<std::uint64_t>& perm, int m,
    const std::vector<DeterminantT<W>>& core_list);

// One Hamiltonian per group (0 x 0 for an empty group) but its core block.
// The last core_h.rows() members of every group are the core, whose rows
// hold only their couplings to the dealt members: the core block is core_h,
// the lower triangle of the core list's Hamiltonian (0 x 0: no core block),
// which every group shares. Throws std::invalid_argument for a non-empty
// group shorter than the core.
template <class W>
std::vector<SparseHamiltonian> build_group_hamiltonians(
    const std::vector<std::vector<DeterminantT<W>>>& groups, const SparseHamiltonian& core_h,
    const AlphaTopology<W>* alpha_connections, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, bool quantization, int n_orb, const SparsityInfo* sparsity);

// Ground state of every non-empty group (in parallel over groups), its
// Hamiltonian the sum of its entry of `hamiltonians` (from
// build_group_hamiltonians) and core_h at its core rows, then its k members
// of largest |c| outside the core list (a negative k keeps them all). Known
// core coefficients seed the start vectors.
template <class W>
std::vector<DeterminantT<W>> solve_groups(const std::vector<std::vector<DeterminantT<W>>>& groups,
                                          const std::vector<SparseHamiltonian>& hamiltonians,
                                          const SparseHamiltonian& core_h, int k,
                                          double tol, const std::string& init_mode,
                                          const std::vector<DeterminantT<W>>& core_list,
                                          const CoreCoefficientMap<W>& core_coeffs);

}  // namespace velnor_core
