// PT2 sweep of pool_build (modes "heat_bath_pt2" and "pt2"): the frontier's
// screened children are ranked by |c * H_ij|, the best candidate_goal of them
// are scored by their Epstein-Nesbet PT2 contribution and admitted best first.
//
// The frontier is expanded in slices; after each slice only the best
// candidate_goal candidates seen so far are kept, so memory follows the goal
// rather than the number of screened children.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/sharded_flat_map.hpp"
#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "core/slater_condon.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/pool_build_chunking.hpp"
#include "screening/pool_build_slice_expansion.hpp"
#include "screening/pool_build_state.hpp"

namespace velnor_core {

template <class W>
struct Pt2Candidate {
    DeterminantT<W> child;
    // |c * H_ij| with the parent's coefficient c.
    double score;
    // |c| of the parent.
    double parent_abs_coeff;
};

namespace pool_build_pt2_detail {

// |e0 - H_jj| raised to the floor when below it; a floor that is not
// positive still keeps the denominator away from zero.
inline double pt2_denominator(double e0, double h_jj, double floor) {
    const double d = std::fabs(e0 - h_jj);
    constexpr double kSmallest = std::numeric_limits<double>::min();
    const double f = floor > kSmallest ? floor : kSmallest;
    return f > d ? f : d;
}

inline bool better(double a, double b) { return descending_nan_last(a, b); }

// Bins of non-negative scores by the top 16 bits of their bit pattern below
// the sign, which the bins order like the scores (relative width 1/32); NaN
// falls into bin 0 with the smallest scores.
class ScoreHistogram {
public:
    static constexpr int kBits = 16;
    static constexpr std::size_t kBins = std::size_t{1} << kBits;

    static std::size_t bin(double x) {
        if (std::isnan(x)) return 0;
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return static_cast<std::size_t>((bits >> (63 - kBits)) & (kBins - 1));
    }
    static double bin_floor(std::size_t b) {
        const std::uint64_t bits = static_cast<std::uint64_t>(b) << (63 - kBits);
        double x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }

    // Drops from `records` every record whose bin lies below the bin of the
    // goal-th best score (so at least `goal` remain, the best among them),
    // keeping their order; returns that bin.
    template <class Record>
    std::size_t keep_best_bins(std::vector<Record>& records, std::uint64_t goal, int n_threads) {
        const std::size_t m = records.size();
        const int parts = parts_for(m, n_threads);
        const std::size_t block = (m + parts - 1) / parts;
        counts_.assign(static_cast<std::size_t>(parts) * kBins, 0);
        ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(parts)
        for (int p = 0; p < parts; ++p)
            errors.run([&] {
                std::uint64_t* c = counts_.data() + static_cast<std::size_t>(p) * kBins;
                for (std::size_t r = p * block; r < std::min(m, (p + 1) * block); ++r)
                    ++c[bin(records[r].score)];
            });
        errors.rethrow();
        std::size_t lowest = 0;
        std::uint64_t above = 0;
        for (std::size_t b = kBins; b-- > 0;) {
            for (int p = 0; p < parts; ++p) above += counts_[p * kBins + b];
            if (above >= goal) {
                lowest = b;
                break;
            }
        }
        compact(records, [lowest](const Record& r) { return bin(r.score) >= lowest; }, n_threads);
        return lowest;
    }

    // Keeps exactly the `goal` best records (ties at the cut in a fixed way),
    // in their order.
    template <class Record>
    void keep_best(std::vector<Record>& records, std::uint64_t goal, int n_threads) {
        if (records.size() <= goal) return;
        const std::size_t lowest = keep_best_bins(records, goal, n_threads);
        if (records.size() <= goal) return;
        // The surplus lies in the lowest kept bin: drop its worst records.
        std::vector<std::pair<double, std::size_t>> boundary;
        for (std::size_t r = 0; r < records.size(); ++r)
            if (bin(records[r].score) == lowest) boundary.push_back({records[r].score, r});
        const std::size_t keep = boundary.size() - (records.size() - goal);
        std::nth_element(boundary.begin(), boundary.begin() + keep, boundary.end(),
                         [](const auto& a, const auto& b) {
                             return descending_nan_last(a.first, b.first);
                         });
        std::vector<char> drop(records.size(), 0);
        for (std::size_t i = keep; i < boundary.size(); ++i) drop[boundary[i].second] = 1;
        const Record* first = records.data();
        compact(records, [&drop, first](const Record& r) { return !drop[&r - first]; }, n_threads);
    }

private:
    static int parts_for(std::size_t m, int n_threads) {
        return static_cast<int>(
            std::max<std::size_t>(1, std::min<std::size_t>(n_threads, m / 65536)));
    }

    // Keeps the records that satisfy `keep`, in their order: each block is
    // compacted in parallel, then the blocks are moved together.
    template <class Record, class Keep>
    static void compact(std::vector<Record>& records, Keep keep, int n_threads) {
        const std::size_t m = records.size();
        const int parts = parts_for(m, n_threads);
        const std::size_t block = (m + parts - 1) / parts;
        std::vector<std::size_t> kept(parts, 0);
        ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(parts)
        for (int p = 0; p < parts; ++p)
            errors.run([&] {
                const std::size_t lo = std::min(m, p * block), hi = std::min(m, (p + 1) * block);
                std::size_t w = lo;
                for (std::size_t r = lo; r < hi; ++r)
                    if (keep(records[r])) {
                        if (w != r) records[w] = records[r];
                        ++w;
                    }
                kept[p] = w - lo;
            });
        errors.rethrow();
        std::size_t size = 0;
        for (int p = 0; p < parts; ++p) {
            const std::size_t lo = std::min(m, p * block);
            if (size < lo) move_left(records.data(), lo, size, kept[p], parts);
            size += kept[p];
        }
        records.resize(size);
    }

    // Moves data[from, from + count) to data[to, to + count), to < from. The
    // move runs in windows no longer than the shift, each copied in parallel:
    // a window's target lies below its own source, in sources already moved.
    template <class Record>
    static void move_left(Record* data, std::size_t from, std::size_t to, std::size_t count,
                          int n_threads) {
        constexpr std::size_t kMinWindow = 65536;
        const std::size_t shift = from - to;
        if (n_threads <= 1 || count < kMinWindow || shift < kMinWindow) {
            std::copy(data + from, data + from + count, data + to);
            return;
        }
        for (std::size_t w = 0; w < count; w += shift) {
            const std::size_t len = std::min(shift, count - w);
            const std::size_t piece = (len + n_threads - 1) / n_threads;
#pragma omp parallel for schedule(static) num_threads(n_threads)
            for (int t = 0; t < n_threads; ++t) {
                const std::size_t a = std::min(len, t * piece), b = std::min(len, a + piece);
                std::copy(data + from + w + a, data + from + w + b, data + to + w + a);
            }
        }
    }

    std::vector<std::uint64_t> counts_;
};

// Appends the records of `spans` to `out`, in span order, copying in parallel.
template <class Record>
void append_in_order(std::vector<Record>& out, const std::vector<std::vector<Record>>& buffers,
                     const std::vector<FrontierSpan>& spans, int n_threads) {
    std::vector<std::size_t> at(spans.size());
    std::size_t size = out.size();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        at[i] = size;
        size += spans[i].count;
    }
    const std::size_t added = size - out.size();
    out.resize(size);
    ParallelErrors errors;
    const std::int64_t n = static_cast<std::int64_t>(spans.size());
#pragma omp parallel for schedule(dynamic, 64) num_threads(added >= 65536 ? n_threads : 1)
    for (std::int64_t i = 0; i < n; ++i) {
        errors.run([&] {
            const FrontierSpan& sp = spans[i];
            const Record* from = buffers[sp.thread].data() + sp.begin;
            std::copy(from, from + sp.count, out.begin() + at[i]);
        });
    }
    errors.rethrow();
}

// Groups `records` by child (sorting them) and returns, in child order, for
// every distinct child that pool_map does not hold, one record: the child,
// its best score (or, when `sum`, the sum of its squared scores) and the |c|
// of its best record (the first of equal best ones). The work is split into
// key ranges, one per part, each walking all sorted blocks.
template <class W>
std::vector<Pt2Candidate<W>> group_new_children(
    std::vector<Pt2Candidate<W>>& records, const ShardedFlatMap<DeterminantT<W>, double>& pool_map,
    bool sum, int n_threads) {
    using Det = DeterminantT<W>;
    using C = Pt2Candidate<W>;
    const std::size_t m = records.size();
    if (m == 0) return {};
    const int parts = static_cast<int>(
        std::max<std::size_t>(1, std::min<std::size_t>(n_threads, m / 4096)));
    const std::size_t block = (m + parts - 1) / parts;
    auto block_begin = [&](int b) { return std::min(m, b * block); };
    auto block_end = [&](int b) { return std::min(m, (b + 1) * block); };
    auto by_child = [](const C& a, const C& b) { return a.child < b.child; };
    ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(parts)
    for (int b = 0; b < parts; ++b)
        errors.run([&] {
            std::sort(records.begin() + block_begin(b), records.begin() + block_end(b), by_child);
        });
    errors.rethrow();

    // Splitters from evenly spaced samples of every block.
    std::vector<Det> samples;
    for (int b = 0; b < parts; ++b) {
        const std::size_t lo = block_begin(b), len = block_end(b) - lo;
        for (int k = 0; k < parts && len > 0; ++k)
            samples.push_back(records[lo + len * k / parts].child);
    }
    std::sort(samples.begin(), samples.end());
    std::vector<Det> split;
    for (int r = 1; r < parts; ++r) split.push_back(samples[samples.size() * r / parts]);

    // Two walks over each part's key range: the first counts the new
    // children, the second stores them into one list allocated in between.
    std::vector<std::size_t> found(parts, 0), at(parts + 1, 0);
    std::vector<C> out;
    auto key_less = [](const C& c, const Det& k) { return c.child < k; };
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            for (int r = 0; r < parts; ++r) at[r + 1] = at[r] + found[r];
            out.resize(at[parts]);
        }
#pragma omp parallel for schedule(dynamic, 1) num_threads(parts)
        for (int r = 0; r < parts; ++r) {
            if (errors.stopped()) continue;
            errors.run([&] {
                std::vector<const C*> cur(parts), end(parts);
                for (int b = 0; b < parts; ++b) {
                    const C* lo = records.data() + block_begin(b);
                    const C* hi = records.data() + block_end(b);
                    cur[b] = r == 0 ? lo : std::lower_bound(lo, hi, split[r - 1], key_less);
                    end[b] = r == parts - 1 ? hi : std::lower_bound(lo, hi, split[r], key_less);
                }
                std::size_t n_new = 0;
                bool open = false;
                C acc{};
                double top = 0.0;
                auto flush = [&] {
                    if (!open || pool_map.contains(acc.child)) return;
                    if (pass == 1) out[at[r] + n_new] = acc;
                    ++n_new;
                };
                for (;;) {
                    int pick = -1;
                    for (int b = 0; b < parts; ++b)
                        if (cur[b] != end[b] && (pick < 0 || cur[b]->child < cur[pick]->child))
                            pick = b;
                    if (pick < 0) break;
                    const C& c = *cur[pick]++;
                    if (!open || !(c.child == acc.child)) {
                        flush();
                        acc = c;
                        top = c.score;
                        if (sum) acc.score = c.score * c.score;
                        open = true;
                        continue;
                    }
                    if (sum) acc.score += c.score * c.score;
                    if (better(c.score, top)) {
                        top = c.score;
                        acc.parent_abs_coeff = c.parent_abs_coeff;
                        if (!sum) acc.score = c.score;
                    }
                }
                flush();
                found[r] = n_new;
            });
        }
        errors.rethrow();
    }
    return out;
}

// Sets map[keys[j]] = value(j) for every j, each thread in its own shards.
template <class W, class F>
void insert_by_shard(const std::vector<DeterminantT<W>>& keys,
                     ShardedFlatMap<DeterminantT<W>, double>& map, int n_threads, F&& value) {
    ParallelErrors errors;
    const int team = keys.size() >= 4096 ? n_threads : 1;
#pragma omp parallel num_threads(team)
    {
        const int part = omp_get_thread_num(), parts = omp_get_num_threads();
        errors.run([&] {
            for (std::size_t j = 0; j < keys.size(); ++j) {
                const int shard = ShardedFlatMap<DeterminantT<W>, double>::shard_of(keys[j]);
                if (shard % parts == part) map.shard(shard)[keys[j]] = value(j);
            }
        });
    }
    errors.rethrow();
}

}  // namespace pool_build_pt2_detail

// Expands frontier positions [begin, end) into buffers[thread];
// spans[i - begin] tells where position i's records lie and how many
// screened children it had. When `full`, children scored below `cut` (or
// NaN) are counted but not kept.
template <class W>
void pool_build_pt2_candidates_region(const PoolBuildState<W>& s, std::uint64_t begin,
                                      std::uint64_t end, int n_threads, bool full, double cut,
                                      std::vector<std::vector<Pt2Candidate<W>>>& buffers,
                                      std::vector<FrontierSpan>& spans) {
    expand_frontier_slice(
        s, begin, end, n_threads, buffers, spans,
        [&](const DeterminantT<W>&, const DeterminantT<W>& child, double h, double c,
            std::vector<Pt2Candidate<W>>& buf, std::uint64_t& counted) {
            ++counted;
            const double score = std::fabs(c * h);
            if (full && !(score >= cut)) return;
            buf.push_back({child, score, std::fabs(c)});
        });
}

template <class W>
void pool_build_pt2_sweep(PoolBuildState<W>& s) {
    namespace detail = pool_build_pt2_detail;
    using Det = DeterminantT<W>;
    using Candidate = Pt2Candidate<W>;
    std::ostream& out = std::cout;

    const int n_threads = std::max(1, omp_get_max_threads());
    const std::uint64_t goal = s.candidate_goal;
    const std::uint64_t n = s.frontier.size();
    const std::uint64_t pool_before = s.pool_map.size();

    // Stage 1: the best `goal` candidates of the whole frontier by |c * H_ij|.
    // Slices are gathered in frontier order. Whenever more than `goal` plus
    // some slack are held, a histogram of the scores finds the bin that holds
    // the goal-th best, and every candidate of a lower bin is dropped, now and
    // in later slices; the exact cut is made once, at the end.
    std::vector<Candidate> best;
    std::vector<std::vector<Candidate>> buffers(n_threads);
    std::vector<FrontierSpan> spans;
    std::uint64_t total = 0;
    std::size_t peak_bytes = 0;
    bool full = false;
    double cut = 0.0;
    FrontierSliceSizer sizer(sizeof(Candidate));
    const std::uint64_t slice_budget = std::max<std::uint64_t>(std::uint64_t{1} << 16, goal / 32);
    const std::uint64_t slack = std::max<std::uint64_t>(goal / 8, slice_budget);
    std::uint64_t prune_at = sat_add(goal, slack);
    detail::ScoreHistogram histogram;
    const std::size_t avail = available_memory_bytes();
    const std::uint64_t record_room =
        avail != 0 ? avail / 4 / sizeof(Candidate) : std::uint64_t{1} << 24;
    for (std::uint64_t pos = 0; pos < n;) {
        const std::uint64_t len = sizer.next(n - pos, slice_budget);
        for (auto& b : buffers) b.clear();
        spans.assign(len, FrontierSpan{});
        pool_build_pt2_candidates_region(s, pos, pos + len, sizer.slice_threads(len, n_threads), full,
                                         cut, buffers, spans);
        pos += len;
        std::uint64_t incoming = 0;
        for (const FrontierSpan& sp : spans) {
            total += sp.counted;
            incoming += sp.count;
        }
        std::size_t buffer_capacity = 0;
        for (const auto& b : buffers) buffer_capacity += b.capacity();
        sizer.observe(len, incoming);
        if (best.size() + incoming > best.capacity()) {
            // Room up to the next cut and two slices beyond it at once (its
            // pages are only used as it fills), growing by a quarter at least,
            // so that the list is seldom copied as it grows.
            const std::uint64_t room = std::max<std::uint64_t>(
                sat_add(prune_at, 2 * slice_budget), best.capacity() + best.capacity() / 4);
            const std::size_t want = std::max<std::size_t>(
                best.size() + incoming, std::min<std::uint64_t>(room, record_room));
            require_memory((want - best.size()) * sizeof(Candidate),
                           "pool_build PT2 candidate selection");
            best.reserve(want);
        }
        peak_bytes = std::max(peak_bytes,
                              (best.size() + incoming + buffer_capacity) * sizeof(Candidate));
        detail::append_in_order(best, buffers, spans, n_threads);
        if (best.size() > prune_at) {
            const std::size_t lowest = histogram.keep_best_bins(best, goal, n_threads);
            cut = detail::ScoreHistogram::bin_floor(lowest);
            full = true;
            prune_at = sat_add(std::max<std::uint64_t>(best.size(), goal), slack);
        }
    }
    histogram.keep_best(best, goal, n_threads);
    buffers = std::vector<std::vector<Candidate>>();
    spans = std::vector<FrontierSpan>();

    if (s.verbosity >= 2) {
        out << "[PoolBuild] PT2 candidate buffer: " << total << " (" << (peak_bytes >> 20)
            << " MB)" << std::endl;
        out << "[PoolBuild] Stage 1 collected " << total << " candidates (need "
            << s.target_size - pool_before << ")" << std::endl;
        out << "[PoolBuild] Stage 2: computing PT2 for top " << best.size() << " candidates"
            << std::endl;
    }

    // Admission: every kept candidate is offered to the pool; a child already
    // there before this sweep keeps its entry. The candidates are grouped by
    // child; per new child j, agg[j] holds its best |c H| ("heat_bath_pt2")
    // or the sum of its squared scores ("pt2"), and coeff[j] the |c| of its
    // best candidate while coefficient estimates are kept.
    const bool sum = s.pt2_sum_per_child;
    const bool track_coeffs = s.use_coeffs && !s.use_frontier_coeffs;
    std::vector<Candidate> grouped = detail::group_new_children(best, s.pool_map, sum, n_threads);
    best = std::vector<Candidate>();
    const std::size_t n_new = grouped.size();
    std::vector<double> agg, coeff;
    s.new_dets.reserve(n_new);
    agg.reserve(n_new);
    if (track_coeffs) coeff.reserve(n_new);
    for (const Candidate& c : grouped) {
        s.new_dets.push_back(c.child);
        agg.push_back(c.score);
        if (track_coeffs) coeff.push_back(c.parent_abs_coeff);
    }
    grouped = std::vector<Candidate>();
    s.pool_map.reserve(s.pool_map.size() + n_new);
    detail::insert_by_shard(s.new_dets, s.pool_map, n_threads,
                            [](std::size_t) { return 0.0; });

    // Stage 2: PT2 scores (H_ij c)^2 / |e0 - H_jj| of the best candidate, or
    // summed over the child's candidates in mode "pt2"; they become the pool
    // scores of the new determinants.
    {
        ParallelErrors errors;
        const std::int64_t m = static_cast<std::int64_t>(n_new);
        const double e0 = s.config.e0;
        const double floor = s.config.pt2_denominator_floor;
        // Diagonal elements per thread, at least.
        constexpr std::int64_t kDiagonalsPerThread = 4096;
#pragma omp parallel for schedule(static) num_threads(std::min(n_threads, team_for_work(m, kDiagonalsPerThread)))
        for (std::int64_t j = 0; j < m; ++j) {
            if (errors.stopped()) continue;
            errors.run([&] {
                const Det& child = s.new_dets[j];
                const double h_jj = compute_H_ij(child, child, s.h1, s.eri);
                const double num = sum ? agg[j] : agg[j] * agg[j];
                agg[j] = std::fabs(num / detail::pt2_denominator(e0, h_jj, floor));
                *s.pool_map.find(child) = agg[j];
            });
        }
        errors.rethrow();
    }

    // A pool at its target ends the build: the new determinants will not be
    // expanded, so they need neither coefficient estimates nor an order.
    if (s.pool_map.size() >= s.target_size) {
        s.target_reached.store(true);
        return;
    }
    if (track_coeffs)
        detail::insert_by_shard(s.new_dets, s.coeff_map, n_threads,
                                [&coeff](std::size_t j) { return coeff[j]; });
    coeff = std::vector<double>();

    // New determinants in admission order, best PT2 score first.
    std::vector<std::pair<double, std::size_t>> ranked(n_new);
    for (std::size_t j = 0; j < n_new; ++j) ranked[j] = {agg[j], j};
    agg = std::vector<double>();
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return detail::better(a.first, b.first); });
    std::vector<Det> admitted;
    admitted.reserve(n_new);
    for (const auto& entry : ranked) admitted.push_back(s.new_dets[entry.second]);
    s.new_dets = std::move(admitted);

    if (s.pool_map.size() >= s.target_size) s.target_reached.store(true);
}

}  // namespace velnor_core
