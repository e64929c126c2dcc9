// Index sort: the permutation that orders n records under a caller's order on
// record indices, without moving the records. From 100000 records and two
// threads on, chunks are sorted in parallel and merged pairwise in passes of
// doubling width.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <omp.h>

#include "core/parallel_errors.hpp"

namespace velnor_core {

constexpr std::int64_t kParallelArgsortMin = 100000;

// Returns idx with less(idx[k+1], idx[k]) false for every k. The order of
// indices of equal records is unspecified.
template <class Less>
std::vector<std::int64_t> parallel_argsort(std::int64_t n, Less less) {
    std::vector<std::int64_t> idx(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    std::iota(idx.begin(), idx.end(), std::int64_t{0});
    const int slots = omp_get_max_threads();
    if (slots < 2 || n < kParallelArgsortMin) {
        std::sort(idx.begin(), idx.end(), less);
        return idx;
    }
    const std::int64_t chunk = (n + slots - 1) / slots;
    std::int64_t* const base = idx.data();
    ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(slots)
    for (int t = 0; t < slots; ++t) {
        errors.run([&] {
            const std::int64_t lo = std::min<std::int64_t>(t * chunk, n);
            const std::int64_t hi = std::min<std::int64_t>(lo + chunk, n);
            std::sort(base + lo, base + hi, less);
        });
    }
    errors.rethrow();
    // One region around all merge passes: each pass ends at the loop's
    // implicit barrier, so the next pass sees the merged runs.
#pragma omp parallel num_threads(slots)
    for (std::int64_t w = chunk; w < n; w *= 2) {
        const std::int64_t pairs = (n + 2 * w - 1) / (2 * w);
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t p = 0; p < pairs; ++p) {
            errors.run([&] {
                const std::int64_t lo = p * 2 * w;
                const std::int64_t mid = std::min(lo + w, n);
                const std::int64_t hi = std::min(lo + 2 * w, n);
                if (lo < mid && mid < hi)
                    std::inplace_merge(base + lo, base + mid, base + hi, less);
            });
        }
    }
    errors.rethrow();
    return idx;
}

}  // namespace velnor_core
