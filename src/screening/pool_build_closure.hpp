// Closure of a pool build whose threshold reductions run out before the pool
// reaches its target: one pass finds every child the remaining reductions
// would add, and admits them all at once when they are too few to reach the
// target (or the cap), in place of dozens of sweeps that each find a few.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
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
#include "screening/pool_key_index.hpp"

namespace velnor_core {

// The ranks' parts of a closure pass put together (collective): false when
// one of them found `room` children already; otherwise every rank's `added`
// becomes the union (largest score of each child) and false is returned when
// it holds `room` or more. `bounds` receives every rank's positions [lo, hi).
template <class W>
bool pool_shared_closure(dist::Communicator& comm, ShardedFlatMap<DeterminantT<W>, double>& added,
                         const std::atomic<bool>& refused, std::uint64_t room,
                         std::vector<double>& bounds, std::int64_t lo, std::int64_t hi) {
    using Added = ShardedFlatMap<DeterminantT<W>, double>;
    if (comm.any(refused.load())) return false;
    struct Child {
        DeterminantT<W> det;
        double score;
    };
    std::vector<Child> mine;
    for (int shard = 0; shard < Added::kShards; ++shard)
        for (const auto& [det, score] : added.shard(shard)) mine.push_back({det, score});
    const std::vector<Child> all = comm.gather_all(mine.data(), mine.size());
    mine = {};
    for (const Child& c : all) {
        auto [it, inserted] = added.shard(Added::shard_of(c.det)).try_emplace(c.det, c.score);
        if (!inserted && c.score > it->second) it->second = c.score;
    }
    if (added.size() >= room) return false;
    if (!bounds.empty()) {
        const std::vector<double> every =
            comm.gather_all(bounds.data() + lo, static_cast<std::size_t>(hi - lo));
        bounds = every;
    }
    return true;
}

// Sweeps of a build with one round per threshold (max_rounds 1) expand the
// filtered initial determinants only, so the determinants its reductions
// reach by the sweep at `last_threshold` are the children of the initial
// determinants that pass the filter there with |c H_ij| above it. Collects
// those not yet in the pool; when there are fewer than `room`, inserts them
// (in determinant order, with their largest |c H_ij|) and returns true.
// Otherwise stops soon after `room` are found, leaves the pool as it was and
// returns false.
// Positions that an earlier sweep or pass covers (see PoolBuildState) are
// expanded only below its ceiling, or not at all when their bound shows no
// child between the two thresholds: their children above it are in the pool.
// An admitted pass covers its own frontier at `last_threshold`, so that the
// sweeps after it expand down from there.
// With s.comm, each rank expands an even share of the frontier and the ranks
// pool what they found before the decision: every rank takes it alike.
template <class W>
bool pool_build_close(PoolBuildState<W>& s, const std::vector<DeterminantT<W>>& initial_pool,
                      const std::vector<double>& initial_coeff, double h_max,
                      double last_threshold, std::uint64_t room) {
    using Det = DeterminantT<W>;
    if (room == 0) return false;
    std::vector<double> coeffs;
    std::vector<std::int64_t> index;
    const std::vector<Det> frontier = filter_frontier(initial_pool, initial_coeff, s.use_coeffs,
                                                      h_max, 0, last_threshold, coeffs, &index);
    const std::int64_t n = static_cast<std::int64_t>(frontier.size());
    // The frontier of the cover is a prefix of this one (both list the
    // largest |c| first). Each position's bound goes to `bounds` until the
    // pass is admitted.
    const bool keeps_bounds = !s.unreached.empty();
    const std::size_t covered =
        keeps_bounds ? std::min(s.covered_length, frontier.size()) : std::size_t{0};
    std::vector<double> bounds(keeps_bounds ? frontier.size() : 0,
                               std::numeric_limits<double>::infinity());
    // This rank's positions [lo, hi).
    std::int64_t lo = 0, hi = n;
    if (s.comm) {
        const dist::Blocks share = dist::even_blocks(static_cast<std::size_t>(n), s.comm->size());
        lo = static_cast<std::int64_t>(share.first(s.comm->rank()));
        hi = lo + static_cast<std::int64_t>(share.count(s.comm->rank()));
    }
    const int n_threads = team_for_saved_work(hi - lo, kPoolSavedDets);
    // Each thread gathers children by shard of `added` and moves a shard's
    // batch into it, under the shard's lock, once the batch holds kBatch:
    // what the pass collects, and whether it reaches `room`, does not
    // depend on the order of the batches, and one region per pass keeps its
    // waits for the scheduler few on a loaded machine.
    using Added = ShardedFlatMap<Det, double>;
    constexpr std::size_t kBatch = 32;
    Added added;
    struct alignas(64) ShardLock {
        std::mutex m;
    };
    std::vector<ShardLock> locks(Added::kShards);
    std::atomic<std::uint64_t> distinct{0};
    std::atomic<bool> refused{false};
    ParallelErrors errors;
    // The pool's keys for the membership probes (the pool itself when the
    // index does not fit).
    PoolKeyIndex<W> pool_keys;
    const bool indexed = n > 0 && pool_keys.size_for(s.pool_map);
#pragma omp parallel num_threads(n_threads)
    {
        if (indexed) {
#pragma omp for schedule(dynamic, 1)
            for (int shard = 0; shard < Added::kShards; ++shard)
                errors.run([&] { pool_keys.fill_shard(s.pool_map, shard); });
        }
        // A parent's children above its threshold and their first slots,
        // loaded kAhead probes before their own.
        constexpr std::size_t kAhead = 12;
        std::vector<std::size_t> above;
        std::vector<std::size_t> slots;
        std::vector<std::vector<std::pair<Det, double>>> batches(Added::kShards);
        // Each shard keeps the largest score of every child.
        auto move_batch = [&](int shard) {
            auto& batch = batches[static_cast<std::size_t>(shard)];
            std::uint64_t fresh = 0;
            {
                std::lock_guard<std::mutex> lock(locks[static_cast<std::size_t>(shard)].m);
                auto& into = added.shard(shard);
                for (const auto& [child, score] : batch) {
                    auto [it, inserted] = into.try_emplace(child, score);
                    if (inserted)
                        ++fresh;
                    else if (score > it->second)
                        it->second = score;
                }
            }
            batch.clear();
            if (fresh > 0 && distinct.fetch_add(fresh, std::memory_order_relaxed) + fresh >= room)
                refused.store(true, std::memory_order_relaxed);
        };
#pragma omp for schedule(dynamic, 4) nowait
        for (std::int64_t i = lo; i < hi; ++i) {
            if (errors.stopped() || refused.load(std::memory_order_relaxed)) continue;
            errors.run([&] {
                // The coefficient and child threshold of the sweeps.
                const std::size_t p = static_cast<std::size_t>(i);
                const bool stored = s.use_coeffs && p < coeffs.size();
                const double c = stored ? coeffs[p] : 1.0;
                const double d = pool_parent_scale(c, stored);
                const double t = last_threshold / d;
                if (std::isnan(t)) return;
                double ceiling = std::numeric_limits<double>::infinity();
                if (p < covered) {
                    const double left = s.unreached[static_cast<std::size_t>(index[p])];
                    if (!(left > t)) {
                        bounds[p] = left;
                        return;
                    }
                    ceiling = s.covered_threshold / d;
                }
                const auto children = heat_bath_expand(
                    frontier[p], s.n_orb, s.double_exc_table, s.h1, s.eri, t, s.attentive_set,
                    &s.sparsity, ceiling, keeps_bounds ? &bounds[p] : nullptr);
                above.clear();
                slots.clear();
                for (std::size_t k = 0; k < children.size(); ++k) {
                    if (!(std::fabs(children[k].second) > t)) continue;
                    above.push_back(k);
                    if (indexed) slots.push_back(pool_keys.slot_of(children[k].first));
                }
                for (std::size_t j = 0; j < std::min(kAhead, slots.size()); ++j)
                    pool_keys.prefetch(slots[j]);
                for (std::size_t j = 0; j < above.size(); ++j) {
                    const auto& [child, h] = children[above[j]];
                    if (indexed) {
                        if (j + kAhead < slots.size()) pool_keys.prefetch(slots[j + kAhead]);
                        if (pool_keys.contains(s.pool_map, child, slots[j])) continue;
                    } else if (s.pool_map.find(child)) {
                        continue;
                    }
                    const int shard = Added::shard_of(child);
                    auto& batch = batches[static_cast<std::size_t>(shard)];
                    batch.emplace_back(child, std::fabs(c * h));
                    if (batch.size() >= kBatch) move_batch(shard);
                }
            });
        }
        for (int shard = 0; shard < Added::kShards; ++shard) {
            if (refused.load(std::memory_order_relaxed)) break;
            if (!batches[static_cast<std::size_t>(shard)].empty())
                errors.run([&] { move_batch(shard); });
        }
    }
    errors.rethrow();
    // Every batch is in: the count, and so the refusal, is final.
    if (s.comm && !pool_shared_closure(*s.comm, added, refused, room, bounds, lo, hi)) return false;
    if (refused.load()) return false;
    // Admitted: every shard goes into the pool's shard of the same number in
    // determinant order, as inserting them all in that order would (both
    // maps shard alike).
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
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
    errors.rethrow();
    if (keeps_bounds) {
        for (std::size_t p = 0; p < frontier.size(); ++p)
            s.unreached[static_cast<std::size_t>(index[p])] = bounds[p];
        s.covered_threshold = last_threshold;
        s.covered_length = frontier.size();
    }
    return true;
}

}  // namespace velnor_core
