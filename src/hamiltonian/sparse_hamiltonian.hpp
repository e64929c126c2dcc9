// Sparse Hamiltonian of a determinant list: the lower triangle with the
// diagonal of H_ij = <D_i|H|D_j>, rows and columns in list order, elements
// with |H_ij| > 1e-12 (or NaN) stored. Readers multiply through
// selfadjointView<Eigen::Lower>().
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "core/parallel_work.hpp"
#include "screening/sparsity_info.hpp"
#include "selection/alpha_topology.hpp"

namespace velnor_core {

using SparseHamiltonian = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using HamiltonianTriplet = Eigen::Triplet<double, int>;

// Elements of magnitude at or below this are not stored.
inline constexpr double kStoredElementThreshold = 1e-12;

// Whether an element is stored: above the threshold in magnitude, or NaN,
// which reaches the solver instead of vanishing as a zero.
inline bool stored_element(double v) { return !(std::abs(v) <= kStoredElementThreshold); }

// Threads a build of `rows` determinants runs on: all of them when the split
// saves the time of kSavedRows rows (about 3 ms, what a region can cost in
// waits for the scheduler on loaded cores): two threads from 1,920 rows,
// four from 1,280, eight from 1,098; fewer rows are built on the calling
// thread in one pass, and inside a parallel region too.
inline int sparse_hamiltonian_build_threads(std::int64_t rows) {
    constexpr std::int64_t kSavedRows = 960;
    return team_for_saved_work(rows, kSavedRows);
}

// Keeps a parameter out of template argument deduction, so that callers may
// pass nullptr for the neighbour table.
template <class T>
struct NonDeduced {
    using type = T;
};

// dets: distinct determinants with no orbital at or above n_orb; h1 n_orb x n_orb,
// eri n_orb^4 values in chemists' order.
// quantization: round every stored value to single precision.
// sparsity: integral summary or null; with its diagonal flag set only the
//   diagonal and single excitations are evaluated (on-site shortcut).
// verbosity > 1: two "[BuildH]" lines on standard output.
// core_offset >= 0: dets[core_offset..] form a core block whose pairs are not
//   computed; core_triplets (indices counted from the core block, lower
//   triangle) are inserted in their place. -1: no core block.
// alpha_connections: neighbour table covering the list's alpha strings, or
//   null to enumerate the neighbours here.
// Throws std::invalid_argument for a core triplet outside the matrix or above
// its diagonal, std::length_error when the matrix would exceed 32-bit
// indexing, std::runtime_error when its memory estimate exceeds the available memory.
template <class W>
SparseHamiltonian build_sparse_hamiltonian(const std::vector<DeterminantT<W>>& dets,
                                           const OneBodyIntegrals& h1,
                                           const std::vector<double>& eri, bool quantization,
                                           int n_orb, const SparsityInfo* sparsity,
                                           int verbosity, int core_offset,
                                           const std::vector<HamiltonianTriplet>* core_triplets,
                                           const typename NonDeduced<AlphaTopology<W>>::type* alpha_connections);

}  // namespace velnor_core
