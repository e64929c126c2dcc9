// Streaming sweep of pool_build: the frontier is expanded chunk by chunk in
// parallel, and each chunk's scored candidates are merged into the pool on the
// calling thread before the next chunk runs.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "core/determinant.hpp"
#include "core/parallel_errors.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/pool_build_chunking.hpp"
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
};

namespace pool_build_stream_detail {

// Frontier determinants per chunk of the sweep.
inline constexpr std::uint64_t kChunkSize = 5000000;
// Consecutive chunks without candidates that end a sweep.
inline constexpr std::uint64_t kZeroYieldLimit = 10;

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

}  // namespace pool_build_stream_detail

// Expands frontier positions [begin, end) with n_threads threads into
// buffers[thread]. Children already in the pool are dropped, except those the
// current chunk inserted: with coefficients they are kept (their merge may
// raise the stored score), without they are only counted in counted_only.
template <class W>
void pool_build_stream_region(const PoolBuildState<W>& s, std::uint64_t begin, std::uint64_t end,
                              int n_threads, std::vector<std::vector<StreamCandidate<W>>>& buffers,
                              std::vector<std::uint64_t>& counted_only) {
    namespace detail = pool_build_stream_detail;
    ParallelErrors errors;
    const std::int64_t first = static_cast<std::int64_t>(begin);
    const std::int64_t last = static_cast<std::int64_t>(end);
    const double* mi = s.config.mi_matrix.data();
    const std::size_t mi_dim = static_cast<std::size_t>(std::max(s.config.mi_dim, 0));
    const double mi_weight = s.config.mi_weight;
#pragma omp parallel num_threads(n_threads)
    {
        const int tid = omp_get_thread_num();
        std::vector<StreamCandidate<W>>& buf = buffers[tid];
        std::uint64_t counted = 0;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t i = first; i < last; ++i) {
            if (errors.stopped()) continue;
            errors.run([&] {
                double c, t;
                s.frontier_coefficient(static_cast<std::size_t>(i), c, t);
                if (std::isnan(t)) return;
                const DeterminantT<W>& parent = s.frontier[i];
                const auto children = heat_bath_expand(parent, s.n_orb, s.double_exc_table, s.h1,
                                                       s.eri, t, s.attentive_set, &s.sparsity);
                const double abs_c = std::fabs(c);
                for (const auto& [child, h] : children) {
                    if (!(std::fabs(h) > t)) continue;
                    auto it = s.pool_map.find(child);
                    if (it != s.pool_map.end()) {
                        if (!detail::marked(it->second)) continue;
                        if (!s.use_coeffs) {
                            ++counted;
                            continue;
                        }
                    }
                    double score = std::fabs(c * h);
                    if (s.mi_active)
                        score *= std::fma(mi_weight, detail::mi_pair_weight(parent, child, mi, mi_dim),
                                          1.0);
                    buf.push_back({child, score, abs_c});
                }
            });
        }
        counted_only[tid] = counted;
    }
    errors.rethrow();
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
    std::vector<std::uint64_t> counted_only(n_threads, 0);
    std::uint64_t streamed = 0;
    std::uint64_t k = 0;
    std::uint64_t next_start = 0;
    std::uint64_t zero_run = 0;
    FrontierSliceSizer sizer(std::max<std::uint64_t>(std::uint64_t{1} << 21, s.pool_map.size()),
                             sizeof(StreamCandidate<W>), n_threads);

    while (next_start < n) {
        const std::uint64_t chunk_begin = next_start;
        const std::uint64_t chunk_end =
            n - next_start > detail::kChunkSize ? next_start + detail::kChunkSize : n;
        next_start = chunk_end;
        ++k;
        const std::size_t chunk_new_begin = s.new_dets.size();
        std::uint64_t chunk_cands = 0;
        bool capped = false;

        for (std::uint64_t pos = chunk_begin; pos < chunk_end && !capped;) {
            const std::uint64_t len = sizer.next(chunk_end - pos);
            for (auto& b : buffers) b.clear();
            std::fill(counted_only.begin(), counted_only.end(), 0);
            pool_build_stream_region(s, pos, pos + len, n_threads, buffers, counted_only);
            pos += len;
            std::uint64_t produced = 0;
            for (int t = 0; t < n_threads; ++t) produced += buffers[t].size() + counted_only[t];
            sizer.observe(len, produced);

            // Merge, thread by thread, on the calling thread. Records that were
            // only counted find their child present and change nothing, but the
            // cap is tested before each of them too.
            for (int t = 0; t < n_threads && !capped; ++t) {
                const std::uint64_t vector_len = buffers[t].size() + counted_only[t];
                auto cap_reached = [&] {
                    return cap > 0 && s.pool_map.size() >= static_cast<std::uint64_t>(cap);
                };
                for (const StreamCandidate<W>& rec : buffers[t]) {
                    if (cap_reached()) {
                        capped = true;
                        break;
                    }
                    auto [it, inserted] = s.pool_map.try_emplace(rec.child, detail::mark(rec.score));
                    if (inserted) {
                        s.new_dets.push_back(rec.child);
                        if (store_coeffs) s.coeff_map[rec.child] = rec.parent_abs_coeff;
                    } else if (s.use_coeffs) {
                        const double stored = detail::unmark(it->second);
                        if (rec.score > stored && std::isfinite(stored))
                            it->second = detail::mark(rec.score);
                    }
                }
                if (!capped && counted_only[t] > 0 && cap_reached()) capped = true;
                if (capped) {
                    if (s.verbosity >= 1) {
                        out << "[PoolBuild] max_pool_size reached (" << cap << "), stopping merge."
                            << std::endl;
                    }
                    streamed += chunk_cands + vector_len;
                } else {
                    chunk_cands += vector_len;
                }
            }
        }
        for (std::size_t j = chunk_new_begin; j < s.new_dets.size(); ++j) {
            auto it = s.pool_map.find(s.new_dets[j]);
            it->second = detail::unmark(it->second);
        }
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
        if (s.config.stop_at_target && s.pool_map.size() >= s.target_size) {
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
    if (s.verbosity >= 2) {
        out << "[PoolBuild] Streamed " << streamed << " candidates in " << k << "/" << n_chunks
            << " chunks, pool=" << s.pool_map.size() << " (+" << s.pool_map.size() - p0
            << " new)" << std::endl;
    }
    if (s.pool_map.size() >= s.target_size) s.target_reached.store(true);
}

}  // namespace velnor_core
