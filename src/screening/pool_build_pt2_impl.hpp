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
#include <iostream>
#include <limits>
#include <numeric>
#include <vector>

#include "core/determinant.hpp"
#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/parallel_errors.hpp"
#include "core/slater_condon.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/pool_build_chunking.hpp"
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
    const double f = floor > std::numeric_limits<double>::min() ? floor
                                                                 : std::numeric_limits<double>::min();
    return f > d ? f : d;
}

inline bool better(double a, double b) { return descending_nan_last(a, b); }

// Per-child totals of the candidates admitted in one sweep.
struct ChildTotals {
    double best_score;
    double best_coeff;
    double sum_sq;
};

// pool_map values of children inserted by the running sweep: -(index + 1)
// into the sweep's list of new children. Scores are magnitudes, so older
// entries never have the sign bit set.
inline double index_mark(std::size_t idx) { return -static_cast<double>(idx + 1); }
inline bool is_index_mark(double stored) { return std::signbit(stored); }
inline std::size_t marked_index(double stored) { return static_cast<std::size_t>(-stored) - 1; }

}  // namespace pool_build_pt2_detail

// Expands frontier positions [begin, end) into buffers[thread]; counts[thread]
// receives the number of screened children. When `full`, children that rank
// below `cut` are counted but not kept.
template <class W>
void pool_build_pt2_candidates_region(const PoolBuildState<W>& s, std::uint64_t begin,
                                      std::uint64_t end, int n_threads, bool full, double cut,
                                      std::vector<std::vector<Pt2Candidate<W>>>& buffers,
                                      std::vector<std::uint64_t>& counts) {
    namespace detail = pool_build_pt2_detail;
    ParallelErrors errors;
    const std::int64_t first = static_cast<std::int64_t>(begin);
    const std::int64_t last = static_cast<std::int64_t>(end);
#pragma omp parallel num_threads(n_threads)
    {
        const int tid = omp_get_thread_num();
        std::vector<Pt2Candidate<W>>& buf = buffers[tid];
        std::uint64_t count = 0;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t i = first; i < last; ++i) {
            if (errors.stopped()) continue;
            errors.run([&] {
                double c, t;
                s.frontier_coefficient(static_cast<std::size_t>(i), c, t);
                if (std::isnan(t)) return;
                const auto children = heat_bath_expand(s.frontier[i], s.n_orb, s.double_exc_table,
                                                       s.h1, s.eri, t, s.attentive_set, &s.sparsity);
                const double abs_c = std::fabs(c);
                for (const auto& [child, h] : children) {
                    if (!(std::fabs(h) > t)) continue;
                    ++count;
                    const double score = std::fabs(c * h);
                    if (full && detail::better(cut, score)) continue;
                    buf.push_back({child, score, abs_c});
                }
            });
        }
        counts[tid] = count;
    }
    errors.rethrow();
}

template <class W>
void pool_build_pt2_sweep(PoolBuildState<W>& s) {
    namespace detail = pool_build_pt2_detail;
    using Det = DeterminantT<W>;
    using Candidate = Pt2Candidate<W>;
    std::ostream& out = std::cout;
    auto rank = [](const Candidate& a, const Candidate& b) { return detail::better(a.score, b.score); };

    const int n_threads = std::max(1, omp_get_max_threads());
    const std::uint64_t goal = s.candidate_goal;
    const std::uint64_t n = s.frontier.size();
    const std::uint64_t pool_before = s.pool_map.size();

    // Stage 1: the best `goal` candidates of the whole frontier by |c * H_ij|.
    std::vector<Candidate> best;
    std::vector<std::vector<Candidate>> buffers(n_threads);
    std::vector<std::uint64_t> counts(n_threads, 0);
    std::uint64_t total = 0;
    std::size_t peak_bytes = 0;
    bool full = false;
    double cut = 0.0;
    FrontierSliceSizer sizer(std::max<std::uint64_t>(std::uint64_t{1} << 20, goal / 2),
                             sizeof(Candidate), n_threads);
    for (std::uint64_t pos = 0; pos < n;) {
        const std::uint64_t len = sizer.next(n - pos);
        for (auto& b : buffers) b.clear();
        std::fill(counts.begin(), counts.end(), 0);
        pool_build_pt2_candidates_region(s, pos, pos + len, n_threads, full, cut, buffers, counts);
        pos += len;
        std::uint64_t incoming = 0;
        std::size_t buffer_capacity = 0;
        for (int t = 0; t < n_threads; ++t) {
            total += counts[t];
            incoming += buffers[t].size();
            buffer_capacity += buffers[t].capacity();
        }
        sizer.observe(len, incoming);
        if (best.size() + incoming > best.capacity()) {
            const std::size_t want = best.size() + incoming;
            require_memory((want - best.capacity()) * sizeof(Candidate),
                           "pool_build PT2 candidate selection");
            best.reserve(want);
        }
        peak_bytes = std::max(peak_bytes, (best.capacity() + buffer_capacity) * sizeof(Candidate));
        for (auto& b : buffers) best.insert(best.end(), b.begin(), b.end());
        if (best.size() > goal) {
            std::nth_element(best.begin(), best.begin() + goal, best.end(), rank);
            best.resize(goal);
            full = true;
            cut = best.front().score;
            for (const Candidate& c : best)
                if (detail::better(cut, c.score)) cut = c.score;
        }
    }
    buffers = std::vector<std::vector<Candidate>>();

    if (s.verbosity >= 2) {
        out << "[PoolBuild] PT2 candidate buffer: " << total << " (" << (peak_bytes >> 20)
            << " MB)" << std::endl;
        out << "[PoolBuild] Stage 1 collected " << total << " candidates (need "
            << s.target_size - pool_before << ")" << std::endl;
        out << "[PoolBuild] Stage 2: computing PT2 for top " << best.size() << " candidates"
            << std::endl;
    }

    // Admission: every kept candidate is offered to the pool; a child already
    // there before this sweep keeps its entry. Per new child the totals of its
    // candidates decide its PT2 score and its coefficient estimate.
    std::vector<detail::ChildTotals> totals;
    for (const Candidate& c : best) {
        auto [it, inserted] = s.pool_map.try_emplace(c.child, detail::index_mark(s.new_dets.size()));
        if (inserted) {
            s.new_dets.push_back(c.child);
            totals.push_back({c.score, c.parent_abs_coeff, c.score * c.score});
        } else if (detail::is_index_mark(it->second)) {
            detail::ChildTotals& tot = totals[detail::marked_index(it->second)];
            tot.sum_sq += c.score * c.score;
            if (detail::better(c.score, tot.best_score)) {
                tot.best_score = c.score;
                tot.best_coeff = c.parent_abs_coeff;
            }
        }
    }
    best = std::vector<Candidate>();

    // Stage 2: PT2 scores (H_ij c)^2 / |e0 - H_jj|, summed over a child's
    // candidates in mode "pt2", of its best candidate otherwise.
    const std::size_t n_new = s.new_dets.size();
    std::vector<double> pt2(n_new, 0.0);
    {
        ParallelErrors errors;
        const std::int64_t m = static_cast<std::int64_t>(n_new);
        const double e0 = s.config.e0;
        const double floor = s.config.pt2_denominator_floor;
#pragma omp parallel for schedule(static) num_threads(n_threads)
        for (std::int64_t j = 0; j < m; ++j) {
            if (errors.stopped()) continue;
            errors.run([&] {
                const Det& child = s.new_dets[j];
                const double h_jj = compute_H_ij(child, child, s.h1, s.eri);
                const double num = s.pt2_sum_per_child ? totals[j].sum_sq
                                                       : totals[j].best_score * totals[j].best_score;
                pt2[j] = std::fabs(num / detail::pt2_denominator(e0, h_jj, floor));
            });
        }
        errors.rethrow();
    }

    // New determinants in admission order, best PT2 score first.
    std::vector<std::size_t> order(n_new);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return detail::better(pt2[a], pt2[b]); });
    const bool store_coeffs = s.use_coeffs && !s.use_frontier_coeffs;
    std::vector<Det> admitted;
    admitted.reserve(n_new);
    for (std::size_t j : order) {
        const Det& child = s.new_dets[j];
        s.pool_map.find(child)->second = pt2[j];
        if (store_coeffs) s.coeff_map[child] = totals[j].best_coeff;
        admitted.push_back(child);
    }
    s.new_dets = std::move(admitted);

    if (s.pool_map.size() >= s.target_size) s.target_reached.store(true);
}

}  // namespace velnor_core
