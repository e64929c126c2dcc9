// Keeps the k determinants of largest |coefficient| outside a core set.
#pragma once

#include <cstdint>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_core {

template <class W>
struct TopKCandidate {
    double abs_coeff = 0.0;
    DeterminantT<W> det{};
};

// The min(k, candidates) non-core determinants of `dets` with the largest
// |coeffs[i]| (NaN ranks last), unordered among themselves; all candidates in
// `dets` order when k covers them. With keep_core the distinct members of
// `core_set` come first. Empty when `dets` is empty, k is 0 or every entry is
// core. Throws std::invalid_argument when `coeffs` is shorter than `dets`.
template <class W>
std::vector<DeterminantT<W>> select_top_k_dets(const std::vector<DeterminantT<W>>& dets,
                                                const std::vector<double>& coeffs,
                                                std::uint64_t k,
                                                const std::vector<DeterminantT<W>>& core_set,
                                                bool keep_core);

}  // namespace velnor_core
