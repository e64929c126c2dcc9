// Strict target-size truncation of a finished pool.
#pragma once

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <random>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"
#include "core/sharded_flat_map.hpp"
#include "core/nan_order.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/stream_format.hpp"
#include "screening/pool_build_state.hpp"

namespace velnor_core {

// Writes (|pool_map score|, i) for every non-initial determinant i, each
// thread of the region over its own contiguous block.
template <class W>
void pool_build_truncation_scores_region(const ShardedFlatMap<DeterminantT<W>, double>& pool_map,
                                         const std::vector<DeterminantT<W>>& non_initial,
                                         std::vector<std::pair<double, std::int64_t>>& scores,
                                         int n_threads) {
    ParallelErrors errors;
    const std::int64_t n = static_cast<std::int64_t>(non_initial.size());
#pragma omp parallel num_threads(n_threads)
    {
        const std::int64_t n_team = omp_get_num_threads();
        const std::int64_t t = omp_get_thread_num();
        // Splits n into contiguous blocks whose sizes differ by at most one; the first n % n_team
        // threads take the extra item. With n = 10 and 4 threads, q = 2 and r = 2, so threads 0
        // and 1 take 3 items from 0 and 3, and threads 2 and 3 take 2 items from 6 and 8. The
        // blocks don't overlap, so writes to scores need no lock.
        std::int64_t q = n / n_team;
        std::int64_t r = n % n_team;
        if (t < r) {
            ++q;
            r = 0;
        }
        const std::int64_t start = t * q + r;
        // An exception must not leave an OpenMP region, so the loop runs inside errors.run and
        // rethrow is called once the threads have joined.
        errors.run([&] {
            for (std::int64_t i = start; i < start + q; ++i) {
                const double* v = pool_map.find(non_initial[i]);
                // A determinant absent from the map scores 0.0. The index travels with the score
                // because the caller reorders scores, not the determinants.
                scores[i] = {v ? std::fabs(*v) : 0.0, i};
            }
        });
    }
    errors.rethrow();
}

// Replaces pool with its initial determinants followed by enough others to reach
// state.target_size. Initial determinants are never dropped, so the result exceeds the target when
// they alone do, and stays below it when the pool is too small.
template <class W>
void pool_build_strict_truncation(const PoolBuildState<W>& state,
                                  const std::vector<DeterminantT<W>>& initial_pool,
                                  std::vector<DeterminantT<W>>& pool) {
    using Det = DeterminantT<W>;
    const auto start = std::chrono::system_clock::now();
    const std::uint64_t target = state.target_size;
    const std::uint64_t before = pool.size();

    FlatSet<Det> initial_set;
    for (const Det& d : initial_pool) initial_set.insert(d);
    std::vector<Det> kept;
    std::vector<Det> non_initial;
    // Both lists keep the order of pool. An initial determinant that is not in pool is not added.
    for (const Det& d : pool) (initial_set.count(d) ? kept : non_initial).push_back(d);
    const std::uint64_t k = kept.size();
    const std::uint64_t n = non_initial.size();

    if (k < target) {
        // The guard above keeps this unsigned subtraction from wrapping. With target 100, 30 kept
        // and 500 others, p is 70; with only 50 others, p is 50.
        const std::uint64_t p = std::min<std::uint64_t>(target - k, n);
        if (state.mode == "uniform") {
            // The seed depends only on n, so with the same standard library an equal list in the
            // same order gives the same choice on each run.
            std::mt19937 engine(static_cast<std::uint32_t>(n + 42));
            std::shuffle(non_initial.begin(), non_initial.end(), engine);
            kept.insert(kept.end(), non_initial.begin(), non_initial.begin() + p);
        } else {
            std::vector<std::pair<double, std::int64_t>> scores(n, {0.0, 0});
            // Look-ups per thread, at least.
            constexpr std::int64_t kLookupsPerThread = 1 << 15;
            pool_build_truncation_scores_region(
                state.pool_map, non_initial, scores,
                team_for_work(static_cast<std::int64_t>(n), kLookupsPerThread));
            // Only the split between the best p and the rest is needed, so a partial selection
            // replaces a full sort, and the chosen ones come out in no particular order. When p
            // equals n everything is taken and no selection is needed.
            if (p < n)
                std::nth_element(scores.begin(), scores.begin() + p, scores.end(),
                                 [](const auto& a, const auto& b) {
                                     return descending_nan_last(a.first, b.first);
                                 });
            for (std::uint64_t j = 0; j < p; ++j) kept.push_back(non_initial[scores[j].second]);
        }
    }

    const auto end = std::chrono::system_clock::now();
    if (state.verbosity > 0) {
        const double seconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1e9;
        StreamFormatGuard guard(std::cout);
        std::cout << "[PoolBuild] Strict truncation: " << before << " -> " << kept.size()
                  << " (kept " << initial_set.size() << " initial), " << std::fixed
                  << std::setprecision(2) << seconds << "s" << std::endl;
    }
    pool = std::move(kept);
}

}  // namespace velnor_core
