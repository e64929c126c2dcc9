// Straightforward re-statement of the pool-building rules on a brute-force
// determinant space, for comparison with the engine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pool_build_fixtures.hpp"
#include "screening/pool_build.hpp"

namespace velnor_test {

// max |h1| + (electrons of the first determinant) * max |eri|.
template <class W>
double h_max_of(const Integrals& ints, const std::vector<DeterminantT<W>>& initial) {
    double m1 = 0.0, m2 = 0.0;
    for (const auto& row : ints.h1)
        for (double v : row) m1 = std::max(m1, std::fabs(v));
    for (double v : ints.eri) m2 = std::max(m2, std::fabs(v));
    // The electron count comes from initial[0] without a check, so the list must not be empty;
    // reference_stream_build uses 0 instead of calling this for an empty one. With 3 + 3 electrons
    // the result is 6 * m2 + m1.
    const int n_e =
        velnor_core::popcount(initial[0].alpha) + velnor_core::popcount(initial[0].beta);
    return n_e * m2 + m1;
}

template <class W>
struct ReferencePool {
    // Determinant -> score with which it entered (+inf for initial ones).
    std::map<DeterminantT<W>, double> scores;
    // The floor is tested before each reduction, so this can end below min_threshold: 0.4 with
    // decay 0.5 and floor 0.2 goes to 0.2, then 0.1, and stops there.
    double threshold = 0.0;
    // Counts sweeps over all thresholds, those of an empty frontier included.
    int rounds = 0;

    std::set<DeterminantT<W>> set() const {
        std::set<DeterminantT<W>> s;
        for (const auto& e : scores) s.insert(e.first);
        return s;
    }
};

// Streaming build whose outcome does not depend on the merge order: without
// coefficients (scores then unspecified), or with max_rounds == 1.
template <class W>
ReferencePool<W> reference_stream_build(const BruteForceSpace<W>& bf, const Integrals& ints,
                                        const std::vector<DeterminantT<W>>& initial,
                                        const std::vector<double>& coeff, double threshold,
                                        std::uint64_t target,
                                        const velnor_core::PoolBuildConfig& cfg,
                                        double table_cutoff) {
    using Det = DeterminantT<W>;
    const bool use_coeffs = !coeff.empty();
    // A non-fatal check, since ASSERT_* cannot be used in a function that returns a value.
    EXPECT_TRUE(!use_coeffs || cfg.max_rounds == 1) << "reference needs max_rounds == 1";
    // An h_max of 0 switches the coefficient filter off.
    const double h_max = use_coeffs && !initial.empty() ? h_max_of(ints, initial) : 0.0;
    ReferencePool<W> ref;
    for (const Det& d : initial) ref.scores[d] = std::numeric_limits<double>::infinity();

    std::vector<Det> frontier;
    std::vector<double> frontier_c;
    // Rebuilds the frontier from the initial list alone, never from added determinants. The cutoff
    // t / h_max falls with t, so weaker initial determinants join at later thresholds.
    auto filter = [&](double t) {
        frontier.clear();
        frontier_c.clear();
        std::vector<std::size_t> idx;
        for (std::size_t i = 0; i < initial.size(); ++i)
            if (!use_coeffs || h_max <= 0 || std::fabs(coeff[i]) >= t / h_max) idx.push_back(i);
        for (std::size_t i : idx) {
            frontier.push_back(initial[i]);
            frontier_c.push_back(use_coeffs ? coeff[i] : 1.0);
        }
    };
    filter(threshold);
    if (ref.scores.size() < target) {
        std::size_t at_last = ref.scores.size();
        long stagnant = 0, round = 1;
        for (;;) {
            // A max_rounds of 0 sets no limit: rounds then go on at one threshold until one adds
            // nothing.
            if (frontier.empty() || (cfg.max_rounds > 0 && round > cfg.max_rounds)) {
                if (threshold < cfg.min_threshold) break;
                // Growth is measured since the previous reduction, over all rounds at that
                // threshold, and any growth resets the count.
                if (ref.scores.size() == at_last) {
                    if (++stagnant >= cfg.max_stagnant_reductions) break;
                } else {
                    stagnant = 0;
                }
                threshold *= cfg.threshold_decay;
                filter(threshold);
                at_last = ref.scores.size();
                round = 1;
            }
            ++ref.rounds;
            std::map<Det, double> added;
            std::vector<Det> order;
            for (std::size_t i = 0; i < frontier.size(); ++i) {
                const double c = frontier_c[i];
                // Turns the bound on |c h| into one on |h|: threshold 0.02 with c = -0.2 gives t =
                // 0.1. The 1e-12 avoids a division by zero.
                const double t = threshold / std::max(std::fabs(c), 1e-12);
                for (const auto& [child, h] : bf.children(frontier[i], t, table_cutoff)) {
                    // Skips only what was there before this round, because ref.scores stays
                    // unchanged until the frontier is done. A child reached from two parents with
                    // 0.03 and 0.05 enters once, with 0.05.
                    if (ref.scores.count(child)) continue;
                    const double score = std::fabs(c * h);
                    auto it = added.find(child);
                    if (it == added.end()) {
                        added[child] = score;
                        order.push_back(child);
                    } else {
                        it->second = std::max(it->second, score);
                    }
                }
            }
            for (const auto& [d, s] : added) ref.scores[d] = s;
            // Later rounds expand what this one added; their coefficient is
            // unknown to the reference unless every frontier comes from a filter.
            frontier = order;
            frontier_c.assign(order.size(), 1.0);
            // Tested after a whole round is merged, so the pool may overshoot the target.
            if (ref.scores.size() >= target) break;
            ++round;
        }
    }
    ref.threshold = threshold;
    return ref;
}

// Checks that `chosen` holds `count` items of `scored` that are best by score,
// treating scores within a relative 1e-9 of the cut as ties.
template <class Det>
void expect_best_by_score(const std::set<Det>& chosen, const std::map<Det, double>& scored,
                          std::size_t count) {
    ASSERT_EQ(chosen.size(), count);
    // Without this return, count - 1 below would wrap around.
    if (count == 0) return;
    std::vector<double> sorted;
    for (const auto& e : scored) sorted.push_back(e.second);
    std::sort(sorted.rbegin(), sorted.rend());
    ASSERT_LE(count, sorted.size());
    const double cut = sorted[count - 1];
    // The 1e-300 keeps the tolerance above zero when the cut itself is 0.
    const double tol = 1e-9 * std::max(std::fabs(cut), 1e-300);
    // Entries within tol of the cut may go either way; the size check above still fixes how many
    // are chosen.
    for (const auto& [d, s] : scored) {
        if (s > cut + tol) {
            EXPECT_TRUE(chosen.count(d)) << "a better-scored entry was dropped";
        } else if (s < cut - tol) {
            EXPECT_FALSE(chosen.count(d)) << "a worse-scored entry was kept";
        }
    }
    // The loop above visits only scored entries, so a chosen one outside them would go unnoticed
    // there.
    for (const Det& d : chosen) EXPECT_TRUE(scored.count(d)) << "chosen entry not a candidate";
}

}  // namespace velnor_test
