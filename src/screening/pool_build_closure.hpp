// Closure of a pool build whose threshold reductions run out before the pool
// reaches its target: one pass finds every child the remaining reductions
// would add, and admits them all at once when they are too few to reach the
// target (or the cap), in place of dozens of sweeps that each find a few.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"
#include "core/sharded_flat_map.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "screening/frontier_filter.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/pool_build_chunking.hpp"
#include "screening/pool_build_state.hpp"

namespace velnor_core {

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
    std::vector<double> coeffs;
    const std::vector<Det> frontier = filter_frontier(initial_pool, initial_coeff, s.use_coeffs,
                                                      h_max, 0, last_threshold, coeffs);
    if (room == 0) return false;
    const std::int64_t n = static_cast<std::int64_t>(frontier.size());
    const int n_threads = team_for_saved_work(n, kPoolSavedDets);
    // Children go straight into their shard of `added`, under the shard's
    // lock: what the pass collects, and whether it reaches `room`, does not
    // depend on the order of the insertions, and one region per pass keeps
    // its waits for the scheduler few on a loaded machine.
    using Added = ShardedFlatMap<Det, double>;
    Added added;
    struct alignas(64) ShardLock {
        std::mutex m;
    };
    std::vector<ShardLock> locks(Added::kShards);
    std::atomic<std::uint64_t> distinct{0};
    std::atomic<bool> refused{false};
    ParallelErrors errors;
#pragma omp parallel num_threads(n_threads)
    {
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t i = 0; i < n; ++i) {
            if (errors.stopped() || refused.load(std::memory_order_relaxed)) continue;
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
                for (const auto& [child, h] : children) {
                    if (!(std::fabs(h) > t) || s.pool_map.find(child)) continue;
                    // Each shard keeps the largest score of every child.
                    const double score = std::fabs(c * h);
                    const int shard = Added::shard_of(child);
                    std::lock_guard<std::mutex> lock(locks[static_cast<std::size_t>(shard)].m);
                    auto [it, inserted] = added.shard(shard).try_emplace(child, score);
                    if (!inserted) {
                        if (score > it->second) it->second = score;
                    } else if (distinct.fetch_add(1, std::memory_order_relaxed) + 1 >= room) {
                        refused.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
            });
        }
        // Admitted: every shard goes into the pool's shard of the same
        // number in determinant order, as inserting them all in that order
        // would (both maps shard alike). The loop's barrier has made the
        // refusal, written only by the loop, known to every thread, so that
        // all of them take this loop or none does.
        if (!refused.load()) {
#pragma omp for schedule(dynamic, 1)
            for (int shard = 0; shard < Added::kShards; ++shard) {
                if (errors.stopped()) continue;
                errors.run([&] {
                    std::vector<std::pair<Det, double>> sorted(added.shard(shard).begin(),
                                                               added.shard(shard).end());
                    std::sort(sorted.begin(), sorted.end(),
                              [](const auto& x, const auto& y) { return x.first < y.first; });
                    auto& into = s.pool_map.shard(shard);
                    for (const auto& [child, score] : sorted) into.try_emplace(child, score);
                });
            }
        }
    }
    errors.rethrow();
    return !refused.load();
}

}  // namespace velnor_core
