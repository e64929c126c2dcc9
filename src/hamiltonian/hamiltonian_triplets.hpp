// Elements of one row of the sparse Hamiltonian: every j <= i that can couple
// to determinant i, found through the spin-string indices instead of a scan
// over all pairs, with its element when that exceeds the storage threshold.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "core/screened_element.hpp"
#include "hamiltonian/alpha_connections.hpp"
#include "hamiltonian/sparse_hamiltonian.hpp"
#include "hamiltonian/spin_string_index.hpp"
#include "screening/sparsity_info.hpp"

namespace velnor_core {

template <class W>
struct TripletSources {
    const std::vector<DeterminantT<W>>& dets;
    const OneBodyIntegrals& h1;
    const std::vector<double>& eri;
    int n_orb;
    const SparsityInfo* sparsity;
    int core_offset;  // -1: no core block
    const SpinStringIndex<W>& alpha_index;
    const SpinStringIndex<W>& beta_index;
    const AlphaConnectionLists* alpha_connections;  // null: no alpha-single x beta-single pass
    bool on_site_only;
};

namespace detail {

// The first member index that row i no longer takes from a list: `bound`
// (i, or i + 1 where the row's own determinant counts), or the start of the
// core block for a core row, whose core elements come from elsewhere.
inline int row_limit(int bound, int i, int core_offset) {
    return (core_offset >= 0 && i >= core_offset) ? std::min(bound, core_offset) : bound;
}

}  // namespace detail

// Calls emit(j, value) for every j <= i outside the core block whose element
// with row i is stored (stored_element). Each coupling pair of
// distinct determinants is met exactly once over all rows:
//   same beta string (diagonal included), same alpha string, and alpha single
//   x beta single through the alpha connection lists.
template <class W, class Emit>
inline void generate_row_triplets(const TripletSources<W>& src, int i, Emit&& emit) {
    const DeterminantT<W>& di = src.dets[i];

    // Same beta string: j <= i.
    {
        const int slot = src.beta_index.slot_of_det[i];
        const std::vector<int>& list = src.beta_index.members[slot];
        const W* alphas = src.beta_index.partners[slot].data();
        // Lists run in ascending member order: the scan stops at the limit.
        const int limit = detail::row_limit(i + 1, i, src.core_offset);
        const std::size_t size = list.size();
        for (std::size_t k = 0; k < size && list[k] < limit; ++k) {
            const W& alpha_j = alphas[k];
            const int d = popcount(bit_xor(di.alpha, alpha_j));
            if (d > 4 || (d == 4 && src.on_site_only)) continue;
            const DeterminantT<W> dj{alpha_j, di.beta};
            const double v = compute_H_ij_sparse(di, dj, src.h1, src.eri, src.sparsity);
            if (stored_element(v)) emit(list[k], v);
        }
    }
    // Same alpha string: j < i.
    const int alpha_slot = src.alpha_index.slot_of_det[i];
    const int limit = detail::row_limit(i, i, src.core_offset);
    {
        const std::vector<int>& list = src.alpha_index.members[alpha_slot];
        const W* betas = src.alpha_index.partners[alpha_slot].data();
        const std::size_t size = list.size();
        for (std::size_t k = 0; k < size && list[k] < limit; ++k) {
            const W& beta_j = betas[k];
            const int d = popcount(bit_xor(di.beta, beta_j));
            if (d > 4 || (d == 4 && src.on_site_only)) continue;
            const DeterminantT<W> dj{di.alpha, beta_j};
            const double v = compute_H_ij_sparse(di, dj, src.h1, src.eri, src.sparsity);
            if (stored_element(v)) emit(list[k], v);
        }
    }
    // Alpha single x beta single: sign * (pq|rs), j < i. The alpha move and
    // its phase belong to the neighbouring string, so they are taken once per
    // list.
    if (src.on_site_only || src.alpha_connections == nullptr) return;
    const std::size_t n = static_cast<std::size_t>(src.n_orb);
    for (const int slot : (*src.alpha_connections)[alpha_slot]) {
        const W& alpha_j = src.alpha_index.strings[slot];
        const W xa = bit_xor(di.alpha, alpha_j);
        if (popcount(xa) != 2) continue;  // a table entry that is no single excitation
        const int p = lowest_set_bit(bit_and(xa, di.alpha));
        const int q = lowest_set_bit(bit_and(xa, alpha_j));
        const int alpha_sign = excitation_phase(p, q, words(alpha_j));
        const std::vector<int>& list = src.alpha_index.members[slot];
        const W* betas = src.alpha_index.partners[slot].data();
        const std::size_t size = list.size();
        for (std::size_t k = 0; k < size && list[k] < limit; ++k) {
            const W& beta_j = betas[k];
            const W xb = bit_xor(di.beta, beta_j);
            if (popcount(xb) != 2) continue;
            const int r = lowest_set_bit(bit_and(xb, di.beta));
            const int s = lowest_set_bit(bit_and(xb, beta_j));
            const int sign = alpha_sign * excitation_phase(r, s, words(beta_j));
            const double v = sign * src.eri[eri_index(n, p, q, r, s)];
            if (stored_element(v)) emit(list[k], v);
        }
    }
}

}  // namespace velnor_core
