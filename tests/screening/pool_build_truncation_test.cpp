// Strict target-size truncation of a finished pool.
#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pool_build_fixtures.hpp"
#include "pool_build_reference.hpp"
#include "screening/pool_build.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

const Integrals& system7() { return shared_random_integrals<7, 27>(); }

using W1 = SpinString<1>;

std::pair<std::vector<DeterminantT<W1>>, std::vector<double>> expansion() {
    return {{det_of<W1>({0, 1, 2}, {0, 1, 2}), det_of<W1>({0, 1, 3}, {0, 1, 3}),
             det_of<W1>({0, 1, 2}, {0, 2, 4}), det_of<W1>({1, 2, 5}, {0, 1, 2}),
             det_of<W1>({0, 1, 3}, {0, 1, 3})},
            {0.9, -0.25, 0.1, 0.05, -0.25}};
}

}  // namespace

// Heat-bath scores: with coefficients a new determinant's score is its best
// |c H| of the round that added it; the cut keeps every initial determinant
// and the best-scored others, exactly target_size in all.
TEST(PoolBuildTruncation, KeepsInitialAndBestScored) {
    const Integrals& ints = system7();
    BruteForceSpace<W1> bf(ints, 3, 3);
    const auto [initial, coeffs] = expansion();
    const auto initial_set = as_set(initial);
    for (std::uint64_t target : {6, 30, 90}) {
        PoolBuildConfig cfg;
        cfg.max_rounds = 1;
        cfg.strict_target_size = true;
        const double t = 0.001;
        const auto ref = reference_stream_build(bf, ints, initial, coeffs, t, target, cfg, 1e-10);
        ASSERT_EQ(ref.rounds, 1);
        ASSERT_GT(ref.scores.size(), target) << "needs a cut";
        const auto [pool, thr, out] = logged_build(initial, coeffs, ints, t, target, cfg, 1);
        ASSERT_EQ(pool.size(), target);
        EXPECT_EQ(thr, t);
        // Initial determinants first, then the chosen ones.
        for (std::size_t i = 0; i < initial_set.size(); ++i)
            EXPECT_TRUE(initial_set.count(pool[i]));
        std::set<DeterminantT<W1>> kept(pool.begin() + initial_set.size(), pool.end());
        std::map<DeterminantT<W1>, double> candidates;
        for (const auto& [d, s] : ref.scores)
            if (!initial_set.count(d)) candidates[d] = s;
        expect_best_by_score(kept, candidates, target - initial_set.size());
        const std::regex line("\\[PoolBuild\\] Strict truncation: " +
                              std::to_string(ref.scores.size()) + " -> " + std::to_string(target) +
                              " \\(kept 4 initial\\), [0-9]+\\.[0-9]{2}s\n");
        EXPECT_TRUE(std::regex_search(out, line)) << out;
    }
}

// Mode "uniform" keeps a seeded random sample drawn from the untruncated
// pool, the same on every run and for every thread count.
TEST(PoolBuildTruncation, UniformIsRepeatable) {
    const Integrals& ints = system7();
    const auto [initial, coeffs] = expansion();
    PoolBuildConfig cfg;
    cfg.screening_mode = "uniform";
    cfg.max_rounds = 1;
    const auto [whole, t0] = quiet_build(initial, coeffs, ints, 0.001, 30, cfg);
    cfg.strict_target_size = true;
    const auto [a, ta] = quiet_build(initial, coeffs, ints, 0.001, 30, cfg);
    std::vector<std::vector<DeterminantT<W1>>> others;
    const int default_threads = omp_get_max_threads();
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        others.push_back(quiet_build(initial, coeffs, ints, 0.001, 30, cfg).first);
    }
    omp_set_num_threads(default_threads);
    ASSERT_GT(whole.size(), 30u);
    EXPECT_EQ(a.size(), 30u);
    for (const auto& b : others) EXPECT_EQ(a, b);
    const auto whole_set = as_set(whole);
    for (const auto& d : a) EXPECT_TRUE(whole_set.count(d));
    for (const auto& d : initial) EXPECT_TRUE(as_set(a).count(d));
    // The sample is not simply the best-scored determinants.
    cfg.screening_mode = "heat_bath";
    const auto best = quiet_build(initial, coeffs, ints, 0.001, 30, cfg).first;
    EXPECT_NE(as_set(a), as_set(best));
}

// No cut without the option, nor for a pool that is not above the target;
// an initial pool above the target is kept whole, counted once per
// distinct determinant.
TEST(PoolBuildTruncation, WhenNothingIsCut) {
    const Integrals& ints = system7();
    const auto [initial, coeffs] = expansion();

    PoolBuildConfig loose;
    loose.max_rounds = 1;
    const auto [whole, t0, out] = logged_build(initial, coeffs, ints, 0.003, 30, loose, 1);
    EXPECT_GT(whole.size(), 30u);
    EXPECT_EQ(out.find("Strict truncation"), std::string::npos);

    PoolBuildConfig strict = loose;
    strict.strict_target_size = true;
    const auto [same, t1, out1] =
        logged_build(initial, coeffs, ints, 0.003, whole.size(), strict, 1);
    EXPECT_EQ(as_set(same), as_set(whole));
    EXPECT_EQ(out1.find("Strict truncation"), std::string::npos);

    const auto [only_initial, t2, out2] = logged_build(initial, coeffs, ints, 0.003, 2, strict, 1);
    EXPECT_EQ(as_set(only_initial), as_set(initial));
    EXPECT_EQ(only_initial.size(), 4u);
    EXPECT_NE(out2.find("[PoolBuild] Strict truncation: 4 -> 4 (kept 4 initial), "),
              std::string::npos)
        << out2;
}
