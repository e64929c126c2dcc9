// Closure of a pool build whose threshold reductions run out before the pool
// reaches its target: one pass finds every child the remaining reductions
// would add, and admits them all at once when they are too few to reach the
// target (or the cap), in place of dozens of sweeps that each find a few.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"
#include "core/sharded_flat_map.hpp"
#include "core/parallel_errors.hpp"
#include "screening/frontier_filter.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/pool_build_state.hpp"

namespace velnor_core {

namespace pool_build_closure_detail {

// Frontier determinants each thread expands before the first merge; every
// later block is twice as long, so that a refused pass stops early and an
// admitted one opens few regions.
inline constexpr std::int64_t kBlockPerThread = 64;

}  // namespace pool_build_closure_detail

// Sweeps of a build with one round per threshold (max_rounds 1) expand the
// filtered initial determinants only, so the determinants its reductions
// reach by the sweep at `last_threshold` are the children of the initial
// determinants that pass the filter there with |c H_ij| above it. Collects
// those not yet in the pool; when there are fewer than `room`, inserts them
// (in determinant order, with their largest |c H_ij|) and returns true.
// Otherwise stops as soon as `room` are found, leaves the pool as it was and
// returns false.
template <class W>
bool pool_build_close(PoolBuildState<W>& s, const std::vector<DeterminantT<W>>& initial_pool,
                      const std::vector<double>& initial_coeff, double h_max,
                      double last_threshold, std::uint64_t room) {
    using Det = DeterminantT<W>;
    namespace detail = pool_build_closure_detail;
    std::vector<double> coeffs;
    const std::vector<Det> frontier = filter_frontier(initial_pool, initial_coeff, s.use_coeffs,
                                                      h_max, 0, last_threshold, coeffs);
    const std::int64_t n = static_cast<std::int64_t>(frontier.size());
    const int n_threads = std::max(1, omp_get_max_threads());
    std::int64_t block = detail::kBlockPerThread * n_threads;
    using Added = ShardedFlatMap<Det, double>;
    // What each thread finds, by shard of `added`, so that the shards merge
    // in parallel.
    std::vector<std::vector<std::vector<std::pair<Det, double>>>> found(
        static_cast<std::size_t>(n_threads),
        std::vector<std::vector<std::pair<Det, double>>>(Added::kShards));
    Added added;

    for (std::int64_t b0 = 0; b0 < n; b0 += block, block *= 2) {
        const std::int64_t b1 = std::min(n, b0 + block);
        ParallelErrors errors;
#pragma omp parallel num_threads(n_threads)
        {
            auto& mine = found[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 4)
            for (std::int64_t i = b0; i < b1; ++i) {
                if (errors.stopped()) continue;
                errors.run([&] {
                    // The coefficient and child threshold of the sweeps.
                    const bool stored = s.use_coeffs && static_cast<std::size_t>(i) < coeffs.size();
                    const double c = stored ? coeffs[static_cast<std::size_t>(i)] : 1.0;
                    const double t = last_threshold / pool_parent_scale(c, stored);
                    if (std::isnan(t)) return;
                    const auto children =
                        heat_bath_expand(frontier[static_cast<std::size_t>(i)], s.n_orb,
                                         s.double_exc_table, s.h1, s.eri, t, s.attentive_set,
                                         &s.sparsity);
                    for (const auto& [child, h] : children)
                        if (std::fabs(h) > t && !s.pool_map.find(child))
                            mine[static_cast<std::size_t>(Added::shard_of(child))].emplace_back(
                                child, std::fabs(c * h));
                });
            }
            // Each shard keeps the largest score of every child.
#pragma omp for schedule(dynamic, 1)
            for (int shard = 0; shard < Added::kShards; ++shard) {
                if (errors.stopped()) continue;
                errors.run([&] {
                    auto& into = added.shard(shard);
                    for (auto& lists : found) {
                        auto& list = lists[static_cast<std::size_t>(shard)];
                        for (const auto& [child, score] : list) {
                            auto [it, inserted] = into.try_emplace(child, score);
                            if (!inserted && score > it->second) it->second = score;
                        }
                        list.clear();
                    }
                });
            }
        }
        errors.rethrow();
        if (added.size() >= room) return false;
    }

    std::vector<std::pair<Det, double>> sorted;
    sorted.reserve(added.size());
    added.for_each([&](const Det& child, double score) { sorted.emplace_back(child, score); });
    added = Added();
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [child, score] : sorted) s.pool_map.try_emplace(child, score);
    return true;
}

}  // namespace velnor_core
