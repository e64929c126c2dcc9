// A connection cache built only when it fits beside the work that is to use
// it; otherwise the caller's products run on the fly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/davidson.hpp"

namespace velnor_core::fe {

// A cache that did not fit: its size and the room it had, both with its row
// offsets, and the memory kept beside it for the work that was to use it.
struct CacheShortage {
    std::size_t cache_bytes = 0;
    std::size_t room_bytes = 0;
    std::size_t kept_bytes = 0;
};

// What a Davidson solve over n determinants takes beside a connection cache:
// `solver_bytes` (its basis and work vectors), its start vectors and two more
// vectors (a warm start's product, the scratch of a one-thread cached product).
inline std::size_t solve_beside_cache_bytes(std::size_t n, std::size_t solver_bytes,
                                            int n_states) {
    const std::size_t vectors = static_cast<std::size_t>(std::max(n_states, 1)) + kSpareStarts + 2;
    return sat_add(solver_bytes, sat_mul(sat_mul(n, sizeof(double)), vectors));
}

// Builds the connection cache of `dets` (of its rows first <= i < last)
// into `cache` unless its elements exceed the available memory less
// `kept_bytes`; then `cache` stays empty and the shortage, with the size of
// the cache, is returned.
template <class T>
std::optional<CacheShortage> build_cache_within_memory(
    ConnCache& cache, const ABIndex<T>& index, const std::vector<DeterminantT<T>>& dets,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb, std::size_t kept_bytes,
    std::size_t first = 0, std::size_t last = SIZE_MAX) {
    try {
        cache = ConnCache::build(index, dets, h1, eri, n_orb, kept_bytes, first, last);
        return std::nullopt;
    } catch (const ConnCacheTooLarge& e) {
        cache = ConnCache();
        // The row offsets were allocated when the room was read.
        const std::size_t rows = std::min(last, dets.size()) - std::min(first, dets.size());
        const std::size_t offsets = sat_mul<std::size_t>(rows + 1, sizeof(std::uint64_t));
        return CacheShortage{sat_add(e.estimate_bytes(), offsets),
                             sat_add(e.available_bytes(), offsets), kept_bytes};
    }
}

// "connection cache of 1.20 GiB does not fit in 0.80 GiB available"
std::string cache_shortage_text(const CacheShortage& s);

// Says on standard error, once per run, that the connection cache of `owner`
// ("round 3") did not fit and that the on-the-fly product `label` replaces it.
void report_cache_shortage(const CacheShortage& s, const std::string& owner,
                           const std::string& label);

}  // namespace velnor_core::fe
