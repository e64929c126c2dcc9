// Streaming sweep of pool_build: the frontier is expanded chunk by chunk in
// parallel, and each chunk's scored candidates are merged into the pool on the
// calling thread before the next chunk runs.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <vector>

#include "core/determinant.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/sharded_flat_map.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/pool_build_chunking.hpp"
#include "screening/pool_build_slice_expansion.hpp"
#include "screening/pool_build_state.hpp"
#include "screening/resident_memory.hpp"

namespace velnor_core {

template <class W>
struct StreamCandidate {
    DeterminantT<W> child;
    // |c * H_ij|, times the orbital-pair factor in mode "mi".
    double score;
    // |c| of the frontier determinant that produced the child.
    double parent_abs_coeff;
    // The child's pool-map shard, so that the merge threads need not hash it.
    std::uint8_t shard;
};

namespace pool_build_stream_detail {

// Frontier determinants per chunk of the sweep.
inline constexpr std::uint64_t kChunkSize = 5000000;
// Consecutive chunks without candidates that end a sweep.
inline constexpr std::uint64_t kZeroYieldLimit = 10;
// Candidate records of one slice of a chunk, at least (see slice_budget).
inline constexpr std::uint64_t kMinSliceRecords = std::uint64_t{1} << 21;
// Records whose merge a split over the threads must save (see
// team_for_saved_work): two threads merge 32,768 records or more, four
// 21,846; fewer are merged by the calling thread alone.
inline constexpr std::int64_t kSavedMergeRecords = 16384;

// While a chunk is merged in several slices, the entries it inserted carry
// their score with the sign bit set (scores are magnitudes, so older entries
// never do); later slices of the same chunk tell them from older entries.
inline double mark(double score) { return std::copysign(score, -1.0); }
inline bool marked(double stored) { return std::signbit(stored); }
inline double unmark(double stored) { return std::copysign(stored, 1.0); }

// Largest mi_matrix entry over ordered pairs of the orbitals that turn parent
// into child (alpha vacated, alpha filled, beta vacated, beta filled; at most
// eight), never below 0.
template <class W>
double mi_pair_weight(const DeterminantT<W>& parent, const DeterminantT<W>& child,
                      const double* mi, std::size_t dim) {
    int changed[8];
    int n = 0;
    auto add = [&](const W& bits) {
        for_each_set_bit(bits, [&](int p) {
            if (n < 8) changed[n++] = p;
        });
    };
    add(bit_andnot(parent.alpha, child.alpha));
    add(bit_andnot(child.alpha, parent.alpha));
    add(bit_andnot(parent.beta, child.beta));
    add(bit_andnot(child.beta, parent.beta));
    double m = 0.0;
    for (int p = 0; p < n; ++p)
        for (int q = p + 1; q < n; ++q) {
            const double v = mi[static_cast<std::size_t>(changed[p]) * dim +
                                static_cast<std::size_t>(changed[q])];
            if (v > m) m = v;
        }
    return m;
}

// Records of a slice that the merge inserted carry this in parent_abs_coeff
// (a magnitude otherwise).
inline constexpr double kInsertedRecord = -1.0;

// The determinants a chunk has inserted so far, one list per pool-map shard.
template <class W>
using ShardLists = std::vector<std::vector<DeterminantT<W>>>;

// Merges a slice's records into the maps, in frontier order, but only those
// whose shard belongs to `part` of `parts`; inserted records are flagged and
// listed by shard.
template <class W>
void merge_slice_shards(PoolBuildState<W>& s, std::vector<std::vector<StreamCandidate<W>>>& buffers,
                        const std::vector<FrontierSpan>& spans, ShardLists<W>& inserted_by_shard,
                        int part, int parts) {
    const bool store_coeffs = s.use_coeffs && !s.use_frontier_coeffs;
    for (const FrontierSpan& sp : spans) {
        StreamCandidate<W>* rec = buffers[sp.thread].data() + sp.begin;
        for (std::uint64_t r = 0; r < sp.count; ++r, ++rec) {
            const int shard = rec->shard;
            if (shard % parts != part) continue;
            auto [it, inserted] = s.pool_map.shard(shard).try_emplace(rec->child, mark(rec->score));
            if (inserted) {
                if (store_coeffs) s.coeff_map.shard(shard)[rec->child] = rec->parent_abs_coeff;
                inserted_by_shard[shard].push_back(rec->child);
                rec->parent_abs_coeff = kInsertedRecord;
            } else if (s.use_coeffs) {
                const double stored = unmark(it->second);
                if (rec->score > stored && std::isfinite(stored)) it->second = mark(rec->score);
            }
        }
    }
}

// Clears the marks of the determinants the chunk inserted, shard by shard in
// parallel, and empties the lists.
template <class W>
void unmark_chunk(PoolBuildState<W>& s, ShardLists<W>& inserted_by_shard, int n_threads) {
    std::size_t total = 0;
    for (const auto& list : inserted_by_shard) total += list.size();
    const int team = std::min(n_threads, team_for_saved_work(static_cast<std::int64_t>(total), kSavedMergeRecords));
    const int shards = static_cast<int>(inserted_by_shard.size());
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int shard = 0; shard < shards; ++shard) {
        errors.run([&] {
            auto& map = s.pool_map.shard(shard);
            for (const auto& d : inserted_by_shard[shard]) {
                double& v = map.find(d)->second;
                v = unmark(v);
            }
            inserted_by_shard[shard].clear();
        });
    }
    errors.rethrow();
}

// Appends the children of a slice's inserted records to new_dets, in
// frontier order: counted per frontier position, then copied in parallel.
template <class W>
void append_inserted(PoolBuildState<W>& s,
                     const std::vector<std::vector<StreamCandidate<W>>>& buffers,
                     const std::vector<FrontierSpan>& spans, std::uint64_t records, int n_threads) {
    const std::int64_t n = static_cast<std::int64_t>(spans.size());
    const int team = std::min(n_threads, team_for_saved_work(static_cast<std::int64_t>(records), kSavedMergeRecords));
    std::vector<std::size_t> at(spans.size() + 1, 0);
#pragma omp parallel for schedule(dynamic, 64) num_threads(team)
    for (std::int64_t i = 0; i < n; ++i) {
        const StreamCandidate<W>* rec = buffers[spans[i].thread].data() + spans[i].begin;
        std::size_t c = 0;
        for (std::uint64_t r = 0; r < spans[i].count; ++r) c += rec[r].parent_abs_coeff == kInsertedRecord;
        at[i + 1] = c;
    }
    const std::size_t first = s.new_dets.size();
    for (std::int64_t i = 0; i < n; ++i) at[i + 1] += at[i];
    s.new_dets.resize(first + at[n]);
#pragma omp parallel for schedule(dynamic, 64) num_threads(team)
    for (std::int64_t i = 0; i < n; ++i) {
        const StreamCandidate<W>* rec = buffers[spans[i].thread].data() + spans[i].begin;
        std::size_t j = first + at[i];
        for (std::uint64_t r = 0; r < spans[i].count; ++r)
            if (rec[r].parent_abs_coeff == kInsertedRecord) s.new_dets[j++] = rec[r].child;
    }
}

}  // namespace pool_build_stream_detail

// Expands frontier positions [begin, end) with n_threads threads into
// buffers[thread]; spans[i - begin] tells where position i's records lie.
// Children already in the pool are dropped, except those the current chunk
// inserted: with coefficients they are kept (their merge may raise the
// stored score), without they are only counted.
template <class W>
void pool_build_stream_region(const PoolBuildState<W>& s, std::uint64_t begin, std::uint64_t end,
                              int n_threads, std::vector<std::vector<StreamCandidate<W>>>& buffers,
                              std::vector<FrontierSpan>& spans) {
    namespace detail = pool_build_stream_detail;
    const double* mi = s.config.mi_matrix.data();
    const std::size_t mi_dim = static_cast<std::size_t>(std::max(s.config.mi_dim, 0));
    const double mi_weight = s.config.mi_weight;
    expand_frontier_slice(
        s, begin, end, n_threads, buffers, spans,
        [&](const DeterminantT<W>& parent, const DeterminantT<W>& child, double h, double c,
            std::vector<StreamCandidate<W>>& buf, std::uint64_t& counted) {
            const int shard = ShardedFlatMap<DeterminantT<W>, double>::shard_of(child);
            const auto& map = s.pool_map.shard(shard);
            if (const auto found = map.find(child); found != map.end()) {
                if (!detail::marked(found->second)) return;
                if (!s.use_coeffs) {
                    ++counted;
                    return;
                }
            }
            double score = std::fabs(c * h);
            if (s.mi_active)
                score *= std::fma(mi_weight, detail::mi_pair_weight(parent, child, mi, mi_dim), 1.0);
            buf.push_back({child, score, std::fabs(c), static_cast<std::uint8_t>(shard)});
        });
}

// What a frontier position of a slice brings along besides its records when
// the ranks share the slice.
struct SharedPosition {
    std::uint64_t count;
    std::uint64_t counted;
    double bound;  // its unreached bound, when one is kept
};

// pool_build_stream_region over the ranks of s.comm: each expands an even
// share of [begin, end); then every rank holds all records in frontier order
// in buffers[0] (the other buffers empty), the spans of every position, and
// every position's unreached bound, as if it had expanded the whole slice.
template <class W>
void pool_build_stream_region_shared(const PoolBuildState<W>& s, std::uint64_t begin,
                                     std::uint64_t end, const FrontierSliceSizer& sizer,
                                     int n_threads,
                                     std::vector<std::vector<StreamCandidate<W>>>& buffers,
                                     std::vector<FrontierSpan>& spans) {
    dist::Communicator& comm = *s.comm;
    const dist::Blocks share = dist::even_blocks(end - begin, comm.size());
    const std::uint64_t lo = begin + share.first(comm.rank());
    const std::uint64_t hi = lo + share.count(comm.rank());
    std::vector<FrontierSpan> own(hi - lo);
    pool_build_stream_region(s, lo, hi, sizer.slice_threads(hi - lo, n_threads), buffers, own);
    std::vector<StreamCandidate<W>> records;
    std::vector<SharedPosition> positions(hi - lo);
    std::size_t total = 0;
    for (const FrontierSpan& sp : own) total += sp.count;
    records.reserve(total);
    for (std::uint64_t i = lo; i < hi; ++i) {
        const FrontierSpan& sp = own[i - lo];
        const StreamCandidate<W>* rec = buffers[sp.thread].data() + sp.begin;
        records.insert(records.end(), rec, rec + sp.count);
        const double* bound = s.next_unreached_of(i);
        positions[i - lo] = {sp.count, sp.counted,
                             bound ? *bound : std::numeric_limits<double>::infinity()};
    }
    for (auto& b : buffers) b = {};
    buffers[0] = comm.gather_all(records.data(), records.size());
    records = {};
    const std::vector<SharedPosition> all = comm.gather_all(positions.data(), positions.size());
    std::uint64_t at = 0;
    for (std::uint64_t i = begin; i < end; ++i) {
        const SharedPosition& q = all[i - begin];
        spans[i - begin] = {at, q.count, q.counted, 0};
        at += q.count;
        if (double* bound = s.next_unreached_of(i)) *bound = q.bound;
    }
}

template <class W>
void pool_build_stream_sweep(PoolBuildState<W>& s) {
    namespace detail = pool_build_stream_detail;
    std::ostream& out = std::cout;

    const int n_threads = std::max(1, omp_get_max_threads());
    const std::uint64_t p0 = s.pool_map.size();
    const std::uint64_t n = s.frontier.size();
    const std::uint64_t n_chunks = n / detail::kChunkSize + (n % detail::kChunkSize != 0 ? 1 : 0);
    const std::int32_t cap = s.config.max_pool_size;
    const bool store_coeffs = s.use_coeffs && !s.use_frontier_coeffs;
    std::vector<std::vector<StreamCandidate<W>>> buffers(n_threads);
    std::vector<FrontierSpan> spans;
    detail::ShardLists<W> inserted_by_shard(ShardedFlatMap<DeterminantT<W>, double>::kShards);
    std::uint64_t streamed = 0;
    std::uint64_t k = 0;
    std::uint64_t next_start = 0;
    std::uint64_t expanded = 0;
    bool capped = false;
    std::uint64_t zero_run = 0;
    FrontierSliceSizer sizer(sizeof(StreamCandidate<W>), s.slice_history, s.comm);
    // Records per slice: about the pool's size; with stop_at_target about the
    // room left, so that the pool passes its target by little.
    auto slice_budget = [&]() -> std::uint64_t {
        const std::uint64_t pool = s.pool_map.size();
        std::uint64_t budget = std::max<std::uint64_t>(detail::kMinSliceRecords, pool);
        if (s.config.stop_at_target && pool < s.target_size)
            budget = std::min(budget, std::max<std::uint64_t>(detail::kMinSliceRecords / 32,
                                                              s.target_size - pool));
        return budget;
    };
    auto reached = [&] {
        return s.config.stop_at_target && s.pool_map.size() >= s.target_size;
    };

    while (next_start < n) {
        const std::uint64_t chunk_begin = next_start;
        const std::uint64_t chunk_end =
            n - next_start > detail::kChunkSize ? next_start + detail::kChunkSize : n;
        next_start = chunk_end;
        ++k;
        std::uint64_t chunk_cands = 0;

        // The chunk runs in slices, each merged (in frontier order) before the
        // next is expanded. With stop_at_target the chunk ends at the slice
        // that reaches the target, so a large frontier cannot overshoot it by far.
        for (std::uint64_t pos = chunk_begin; pos < chunk_end && !capped && !reached();) {
            const std::uint64_t len = sizer.next(chunk_end - pos, slice_budget());
            for (auto& b : buffers) b.clear();
            spans.assign(len, FrontierSpan{});
            if (s.comm)
                pool_build_stream_region_shared(s, pos, pos + len, sizer, n_threads, buffers,
                                                spans);
            else
                pool_build_stream_region(s, pos, pos + len, sizer.slice_threads(len, n_threads),
                                         buffers, spans);
            pos += len;
            expanded += len;
            std::uint64_t produced = 0;
            for (const FrontierSpan& sp : spans) produced += sp.count + sp.counted;
            sizer.observe(len, produced);

            // Merge in frontier order. Without a cap in reach, every thread
            // takes the records of its own shards, which it merges in the
            // order the calling thread would; the inserted children then go
            // to new_dets in frontier order.
            std::uint64_t records = 0;
            for (const FrontierSpan& sp : spans) records += sp.count;
            const std::uint64_t pool_now = s.pool_map.size();
            if (!(cap > 0 && pool_now + records >= static_cast<std::uint64_t>(cap))) {
                const int parts = std::min(
                    n_threads, team_for_saved_work(static_cast<std::int64_t>(records), detail::kSavedMergeRecords));
                ParallelErrors errors;
#pragma omp parallel num_threads(parts)
                {
                    const int part = omp_get_thread_num(), team = omp_get_num_threads();
                    errors.run([&] {
                        detail::merge_slice_shards(s, buffers, spans, inserted_by_shard, part, team);
                    });
                }
                errors.rethrow();
                detail::append_inserted(s, buffers, spans, records, n_threads);
                for (const FrontierSpan& sp : spans) chunk_cands += sp.count + sp.counted;
                continue;
            }

            // With the cap in reach the calling thread merges alone, testing
            // the cap before every record, also those that were only counted.
            std::uint64_t pool_size = pool_now;
            auto cap_reached = [&] { return pool_size >= static_cast<std::uint64_t>(cap); };
            for (const FrontierSpan& sp : spans) {
                const StreamCandidate<W>* rec = buffers[sp.thread].data() + sp.begin;
                for (std::uint64_t r = 0; r < sp.count && !capped; ++r, ++rec) {
                    if (cap_reached()) {
                        capped = true;
                        break;
                    }
                    auto [stored, inserted] =
                        s.pool_map.try_emplace(rec->child, detail::mark(rec->score));
                    if (inserted) {
                        ++pool_size;
                        s.new_dets.push_back(rec->child);
                        inserted_by_shard[rec->shard].push_back(rec->child);
                        if (store_coeffs) s.coeff_map[rec->child] = rec->parent_abs_coeff;
                    } else if (s.use_coeffs) {
                        const double old = detail::unmark(*stored);
                        if (rec->score > old && std::isfinite(old))
                            *stored = detail::mark(rec->score);
                    }
                }
                if (!capped && sp.counted > 0 && cap_reached()) capped = true;
                if (capped) {
                    if (s.verbosity >= 1) {
                        out << "[PoolBuild] max_pool_size reached (" << cap << "), stopping merge."
                            << std::endl;
                    }
                    streamed += chunk_cands + sp.count + sp.counted;
                    break;
                }
                chunk_cands += sp.count + sp.counted;
            }
        }
        detail::unmark_chunk(s, inserted_by_shard, n_threads);
        if (capped) {
            s.target_reached.store(true);
            break;
        }

        streamed += chunk_cands;
        if (s.verbosity >= 2) {
            out << "[PoolBuild]   chunk " << k << "/" << n_chunks << ": pool=" << s.pool_map.size()
                << " (+" << s.pool_map.size() - p0 << " new)"
                << ", chunk_cands=" << chunk_cands << ", RSS=" << read_statm_rss_mb() << " MB"
                << std::endl;
        }
        if (reached()) {
            s.target_reached.store(true);
            break;
        }
        if (chunk_cands > 0) {
            zero_run = 0;
        } else if (++zero_run >= detail::kZeroYieldLimit) {
            if (s.verbosity >= 1) {
                out << "[PoolBuild] " << detail::kZeroYieldLimit
                    << " consecutive zero-yield chunks, breaking early at chunk " << k << "/"
                    << n_chunks << std::endl;
            }
            break;
        }
    }

    buffers = std::vector<std::vector<StreamCandidate<W>>>();
    spans = std::vector<FrontierSpan>();
    if (s.verbosity >= 2) {
        out << "[PoolBuild] Streamed " << streamed << " candidates in " << k << "/" << n_chunks
            << " chunks, pool=" << s.pool_map.size() << " (+" << s.pool_map.size() - p0
            << " new)" << std::endl;
    }
    if (s.pool_map.size() >= s.target_size) s.target_reached.store(true);
    s.sweep_complete = expanded == n && !capped;
    s.slice_history = sizer.history();
}

}  // namespace velnor_core
