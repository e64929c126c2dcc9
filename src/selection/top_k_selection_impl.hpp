/*
 * Selects by magnitude with a partial partition instead of a full sort. Core members are filtered
 * out through a hash set and the rest are paired with their |coefficient|. The strongest n are
 * then brought to the front and copied out, after the core if that is wanted.
 */
#pragma once

#include <algorithm>
#include <cmath>

#include "core/argument_checks.hpp"
#include "core/determinant_hash.hpp"
#include "core/flat_hash.hpp"
#include "core/nan_order.hpp"
#include "selection/top_k_selection.hpp"

namespace velnor_core {

template <class W>
std::vector<DeterminantT<W>> select_top_k_dets(const std::vector<DeterminantT<W>>& dets,
                                                const std::vector<double>& coeffs,
                                                std::uint64_t k,
                                                const std::vector<DeterminantT<W>>& core_set,
                                                bool keep_core) {
    using Det = DeterminantT<W>;
    check_min_length("coeffs", coeffs.size(), "dets", dets.size());

    // Open addressing over determinant_hash, whose few distinct values for
    // few orbitals would make long chains in a standard set.
    FlatSet<Det, DeterminantHash> core_lookup;
    core_lookup.reserve(core_set.size());
    for (const Det& d : core_set) core_lookup.insert(d);

    std::vector<Det> result;
    // Returns before any core member is added, so k = 0 gives an empty list even with keep_core.
    if (dets.empty() || k == 0) return result;

    std::vector<TopKCandidate<W>> candidates;
    candidates.reserve(dets.size());
    const bool has_core = !core_lookup.empty();
    for (std::size_t i = 0; i < dets.size(); ++i) {
        if (has_core && core_lookup.count(dets[i])) continue;
        candidates.push_back({std::fabs(coeffs[i]), dets[i]});
    }
    if (candidates.empty()) return result;

    const std::size_t count = candidates.size();
    // Compared in 64 bits, so the huge k that keep_count makes of a negative one selects every
    // candidate.
    const std::size_t n = k < count ? static_cast<std::size_t>(k) : count;
    // For magnitudes 0.1, 0.7, 0.3, 0.5 and n = 2, the first two slots end up holding 0.7 and 0.5
    // in either order.
    if (n < count)
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n),
                         candidates.end(), [](const TopKCandidate<W>& a, const TopKCandidate<W>& b) {
                             return descending_nan_last(a.abs_coeff, b.abs_coeff);
                         });

    if (keep_core) {
        result.reserve(core_lookup.size() + n);
        for (const Det& d : core_lookup) result.push_back(d);
    } else {
        result.reserve(n);
    }
    for (std::size_t i = 0; i < n; ++i) result.push_back(candidates[i].det);
    return result;
}

}  // namespace velnor_core
