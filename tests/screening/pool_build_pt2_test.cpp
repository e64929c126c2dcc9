// Pool building in the PT2 modes: candidates ranked by |c H_ij|, the best
// candidate_goal of them admitted, the pool scored by the PT2 contribution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/slater_condon.hpp"
#include "pool_build_fixtures.hpp"
#include "pool_build_reference.hpp"
#include "screening/pool_build.hpp"
#include "screening/pool_build_pt2_impl.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

const Integrals& system7() { return shared_random_integrals<7, 17>(); }
const Integrals& system8() { return shared_random_integrals<8, 18>(); }

std::uint64_t count_after(const std::string& text, const std::string& prefix) {
    const auto pos = text.find(prefix);
    EXPECT_NE(pos, std::string::npos) << prefix;
    if (pos == std::string::npos) return 0;
    return std::stoull(text.substr(pos + prefix.size()));
}

}  // namespace

// Stage 1 keeps the candidate_goal best records of the whole frontier (which
// is expanded in several slices here), ties at the cut aside; every child of
// a kept record that is new to the pool is admitted.
TEST(PoolBuildPt2, AdmitsTheChildrenOfTheBestRecords) {
    using W = SpinString<1>;
    const Integrals& ints = system8();
    BruteForceSpace<W> bf(ints, 3, 3);
    std::mt19937 rng(5);
    const auto initial = random_determinants<W>(8, 3, 3, 400, rng);
    const auto initial_set = as_set(initial);
    const double t = 0.02;

    std::vector<double> scores;
    std::map<DeterminantT<W>, double> best_record;
    for (const auto& p : initial)
        for (const auto& [child, h] : bf.children(p, t, 1e-10)) {
            scores.push_back(std::fabs(h));
            double& b = best_record[child];
            b = std::max(b, std::fabs(h));
        }
    std::sort(scores.rbegin(), scores.rend());

    for (const std::string mode : {"heat_bath_pt2", "pt2"}) {
        for (int factor : {1, 3}) {
            PoolBuildConfig cfg;
            cfg.screening_mode = mode;
            cfg.strategy_factor = factor;
            cfg.e0 = -30.0;
            const std::uint64_t target = 401;
            const std::uint64_t goal = target * factor;
            ASSERT_GT(scores.size(), goal) << "needs a cut";
            const auto [pool, thr, out] = logged_build(initial, {}, ints, t, target, cfg, 2);
            EXPECT_EQ(thr, t);
            EXPECT_EQ(count_after(out, "[PoolBuild] PT2 candidate buffer: "), scores.size());
            EXPECT_EQ(count_after(out, "[PoolBuild] Stage 1 collected "), scores.size());
            EXPECT_EQ(count_after(out, "[PoolBuild] Stage 2: computing PT2 for top "), goal);

            const double cut = scores[goal - 1];
            const double tol = 1e-12 * cut;
            const auto pool_set = as_set(pool);
            EXPECT_EQ(pool_set.size(), pool.size());
            for (const auto& d : initial) EXPECT_TRUE(pool_set.count(d));
            for (const auto& [child, s] : best_record) {
                if (initial_set.count(child)) continue;
                if (s > cut + tol) {
                    EXPECT_TRUE(pool_set.count(child)) << "child of a kept record missing";
                } else if (s < cut - tol) {
                    EXPECT_FALSE(pool_set.count(child)) << "child of a dropped record admitted";
                }
            }
            for (const auto& d : pool) EXPECT_TRUE(initial_set.count(d) || best_record.count(d));
            EXPECT_GT(pool.size(), initial.size());
        }
    }
}

// The PT2 score of an admitted child is (c H)^2 / |e0 - H_jj| of its best
// record ("heat_bath_pt2") or summed over its records ("pt2"); strict
// truncation keeps the best-scored ones.
TEST(PoolBuildPt2, StrictTruncationRanksByThePt2Score) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    BruteForceSpace<W> bf(ints, 3, 3);
    const std::vector<DeterminantT<W>> initial = {
        det_of<W>({0, 1, 2}, {0, 1, 2}), det_of<W>({0, 1, 3}, {0, 1, 3}),
        det_of<W>({0, 2, 3}, {0, 1, 2}), det_of<W>({0, 1, 2}, {1, 2, 4})};
    const std::vector<double> coeffs = {0.9, -0.3, 0.2, 0.1};
    const auto initial_set = as_set(initial);
    const double e0 = compute_H_ij(initial[0], initial[0], ints.h1, ints.eri) - 0.3;
    const double t = 0.004;
    const double h_max = h_max_of(ints, initial);

    // Records of the filtered frontier.
    std::map<DeterminantT<W>, std::vector<double>> records;
    for (std::size_t i = 0; i < initial.size(); ++i) {
        if (!(std::fabs(coeffs[i]) >= t / h_max)) continue;
        for (const auto& [child, h] : bf.children(initial[i], t / std::fabs(coeffs[i]), 1e-10))
            if (!initial_set.count(child)) records[child].push_back(std::fabs(coeffs[i] * h));
    }
    std::size_t shared = 0;
    for (const auto& r : records) shared += r.second.size() > 1;
    ASSERT_GT(shared, 5u) << "needs children with several parents";

    for (const std::string mode : {"heat_bath_pt2", "hb-pt2", "pt2"}) {
        std::map<DeterminantT<W>, double> scored;
        for (const auto& [child, s] : records) {
            double best = 0.0, sum = 0.0;
            for (double x : s) {
                best = std::max(best, x);
                sum += x * x;
            }
            const double den = std::max(
                std::fabs(e0 - compute_H_ij(child, child, ints.h1, ints.eri)), 1e-10);
            scored[child] = (mode == "pt2" ? sum : best * best) / den;
        }
        PoolBuildConfig cfg;
        cfg.screening_mode = mode;
        cfg.strategy_factor = 1000000;  // every record reaches the second stage
        cfg.max_rounds = 1;
        cfg.e0 = e0;
        cfg.strict_target_size = true;
        const std::uint64_t target = 40;
        ASSERT_GT(records.size() + initial.size(), target);
        const auto [pool, thr] = quiet_build(initial, coeffs, ints, t, target, cfg);
        ASSERT_EQ(pool.size(), target);
        std::set<DeterminantT<W>> kept;
        for (const auto& d : pool)
            if (!initial_set.count(d)) kept.insert(d);
        EXPECT_EQ(kept.size(), target - initial.size());
        expect_best_by_score(kept, scored, target - initial.size());
    }
}

// A child whose diagonal element equals e0 takes the denominator floor; a
// floor that is zero, negative or NaN still gives no division by zero and
// no NaN, and ranks that child first.
TEST(PoolBuildPt2, DenominatorFloor) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    BruteForceSpace<W> bf(ints, 3, 3);
    const auto hf = det_of<W>({0, 1, 2}, {0, 1, 2});
    const double t = 0.01;
    const auto children = bf.children(hf, t, 1e-10);
    ASSERT_GT(children.size(), 5u);
    // The weakest child: any other one would win without the floor.
    auto weakest = children[0];
    for (const auto& c : children)
        if (std::fabs(c.second) < std::fabs(weakest.second)) weakest = c;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double e0 = compute_H_ij(weakest.first, weakest.first, ints.h1, ints.eri);
    // Children with the same diagonal up to rounding (spin-flipped images)
    // share the floor; every other one lies far from e0.
    std::set<DeterminantT<W>> at_e0;
    for (const auto& c : children) {
        const double d = std::fabs(compute_H_ij(c.first, c.first, ints.h1, ints.eri) - e0);
        if (d <= 1e-9)
            at_e0.insert(c.first);
        else
            ASSERT_GT(d, 1e-4);
    }
    for (double floor : {1e-10, 0.0, -1.0, nan}) {
        PoolBuildConfig cfg;
        cfg.screening_mode = "pt2";
        cfg.strategy_factor = 1000000;
        cfg.e0 = e0;
        cfg.pt2_denominator_floor = floor;
        cfg.strict_target_size = true;
        const auto [pool, thr] =
            quiet_build(std::vector<DeterminantT<W>>{hf}, {}, ints, t, 1 + at_e0.size(), cfg);
        ASSERT_EQ(pool.size(), 1 + at_e0.size()) << floor;
        for (const auto& d : at_e0) EXPECT_TRUE(as_set(pool).count(d)) << "floor " << floor;
    }
}

// "hb-pt2" and "heat_bath_pt2" build the same pool; so does "pt2" when every
// record reaches the second stage.
TEST(PoolBuildPt2, ModeAliasesAgree) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const std::vector<DeterminantT<W>> initial = {det_of<W>({0, 1, 2}, {0, 1, 2}),
                                                  det_of<W>({0, 1, 4}, {0, 1, 3})};
    const std::vector<double> coeffs = {0.95, 0.2};
    std::set<DeterminantT<W>> first;
    double first_thr = 0.0;
    for (const std::string mode : {"heat_bath_pt2", "hb-pt2", "pt2"}) {
        PoolBuildConfig cfg;
        cfg.screening_mode = mode;
        cfg.e0 = -12.0;
        cfg.strategy_factor = 1000000;
        cfg.min_threshold = 1e-3;
        const auto [pool, thr] = quiet_build(initial, coeffs, ints, 0.02, 200, cfg);
        if (first.empty()) {
            first = as_set(pool);
            first_thr = thr;
            EXPECT_GT(first.size(), 2u);
        } else {
            EXPECT_EQ(as_set(pool), first) << mode;
            EXPECT_EQ(thr, first_thr) << mode;
        }
    }
}

// An empty frontier round reports zero candidates and admits nothing.
TEST(PoolBuildPt2, NothingAboveTheThreshold) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const std::vector<DeterminantT<W>> initial = {det_of<W>({0, 1, 2}, {0, 1, 2})};
    PoolBuildConfig cfg;
    cfg.screening_mode = "heat_bath_pt2";
    cfg.min_threshold = 5.0;
    const auto [pool, thr, out] = logged_build(initial, {}, ints, 10.0, 50, cfg, 2);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(thr, 2.5);
    EXPECT_NE(out.find("[PoolBuild] PT2 candidate buffer: 0 (0 MB)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[PoolBuild] Stage 1 collected 0 candidates (need 49)\n"),
              std::string::npos);
    EXPECT_NE(out.find("[PoolBuild] Stage 2: computing PT2 for top 0 candidates\n"),
              std::string::npos);
}

// Grouping of the kept candidates by child, split over key ranges: the same
// totals as a plain ordered map, for any number of parts.
TEST(PoolBuildPt2, GroupingByChildMatchesAPlainMap) {
    using W = SpinString<2>;
    using C = Pt2Candidate<W>;
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<unsigned long> word(0, 2000);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<C> records(50000);
    for (auto& c : records) {
        c.child.alpha = {word(rng), word(rng) % 3};
        c.child.beta = {7, 1};
        c.score = u(rng);
        c.parent_abs_coeff = u(rng);
    }
    ShardedFlatMap<DeterminantT<W>, double> pool_map;
    for (int i = 0; i < 300; ++i) pool_map.try_emplace(records[i * 97].child, 1.0);

    for (bool sum : {false, true}) {
        std::map<DeterminantT<W>, std::pair<double, double>> expected;  // value, coeff
        std::map<DeterminantT<W>, double> best;
        for (const auto& c : records) {
            if (pool_map.contains(c.child)) continue;
            auto it = expected.find(c.child);
            if (it == expected.end()) {
                expected[c.child] = {sum ? c.score * c.score : c.score, c.parent_abs_coeff};
                best[c.child] = c.score;
                continue;
            }
            if (sum) it->second.first += c.score * c.score;
            if (c.score > best[c.child]) {
                best[c.child] = c.score;
                it->second.second = c.parent_abs_coeff;
                if (!sum) it->second.first = c.score;
            }
        }
        for (int threads : {1, 3, 8}) {
            auto copy = records;
            const auto grouped =
                pool_build_pt2_detail::group_new_children(copy, pool_map, sum, threads);
            std::size_t n = 0;
            const DeterminantT<W>* previous = nullptr;
            for (const C& c : grouped) {
                ++n;
                if (previous) {
                    EXPECT_TRUE(*previous < c.child) << "not in key order";
                }
                previous = &c.child;
                auto it = expected.find(c.child);
                ASSERT_NE(it, expected.end());
                EXPECT_NEAR(c.score, it->second.first, 1e-12 * (1 + it->second.first));
                EXPECT_EQ(c.parent_abs_coeff, it->second.second);
            }
            EXPECT_EQ(n, expected.size()) << threads;
        }
    }
}

// Selection of the best records by score through the histogram of their
// bins: exactly the best `goal` (ties at the cut in some way), NaN last, in
// their original order, for one block or several; the larger list also moves
// its kept blocks in parallel windows.
TEST(PoolBuildPt2, HistogramSelectionKeepsTheBest) {
    struct Rec {
        double score;
        std::size_t id;
    };
    for (std::size_t n : {std::size_t{300000}, std::size_t{1200000}}) {
        std::mt19937_64 rng(21);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Rec> records(n);
        for (std::size_t i = 0; i < records.size(); ++i) {
            double x = std::pow(10.0, -8.0 * u(rng));
            if (i % 7 == 0) x = 1e-4;  // many exact ties
            if (i % 1001 == 0) x = std::numeric_limits<double>::quiet_NaN();
            if (i % 3001 == 0) x = 0.0;
            records[i] = {x, i};
        }
        std::vector<double> sorted;
        for (const Rec& r : records) sorted.push_back(r.score);
        std::sort(sorted.begin(), sorted.end(), descending_nan_last);
        for (std::uint64_t goal : {std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{50000},
                                   std::uint64_t{7 * n / 10}, std::uint64_t{n - 1000},
                                   std::uint64_t{n}}) {
            for (int threads : {1, 8}) {
                auto copy = records;
                pool_build_pt2_detail::ScoreHistogram histogram;
                histogram.keep_best(copy, goal, threads);
                ASSERT_EQ(copy.size(), std::min<std::size_t>(goal, records.size()));
                std::vector<double> kept;
                for (std::size_t i = 0; i < copy.size(); ++i) {
                    kept.push_back(copy[i].score);
                    if (i > 0) {
                        ASSERT_LT(copy[i - 1].id, copy[i].id) << "order changed";
                    }
                }
                std::sort(kept.begin(), kept.end(), descending_nan_last);
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    if (std::isnan(kept[i]) && std::isnan(sorted[i])) continue;
                    ASSERT_EQ(kept[i], sorted[i]) << "n " << n << " goal " << goal << " rank " << i;
                }
            }
        }
    }
}
