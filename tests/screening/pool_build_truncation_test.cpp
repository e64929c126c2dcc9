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

const Integrals& system7() {
    static const Integrals ints = random_integrals(7, 27);
    return ints;
}

using W1 = SpinString<1>;

void expansion(std::vector<DeterminantT<W1>>& dets, std::vector<double>& coeffs) {
    dets = {det_of<W1>({0, 1, 2}, {0, 1, 2}), det_of<W1>({0, 1, 3}, {0, 1, 3}),
            det_of<W1>({0, 1, 2}, {0, 2, 4}), det_of<W1>({1, 2, 5}, {0, 1, 2}),
            det_of<W1>({0, 1, 3}, {0, 1, 3})};
    coeffs = {0.9, -0.25, 0.1, 0.05, -0.25};
}

std::vector<DeterminantT<W1>> quiet_best(const std::vector<DeterminantT<W1>>& initial,
                                         const std::vector<double>& coeffs, const Integrals& ints,
                                         const PoolBuildConfig& cfg) {
    testing::internal::CaptureStdout();
    auto pool = pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.001, 30, {}, 0, cfg).first;
    testing::internal::GetCapturedStdout();
    return pool;
}

}  // namespace

// Heat-bath scores: with coefficients a new determinant's score is its best
// |c H| of the round that added it; the cut keeps every initial determinant
// and the best-scored others, exactly target_size in all.
TEST(PoolBuildTruncation, KeepsInitialAndBestScored) {
    const Integrals& ints = system7();
    BruteForceSpace<W1> bf(ints, 3, 3);
    std::vector<DeterminantT<W1>> initial;
    std::vector<double> coeffs;
    expansion(initial, coeffs);
    const auto initial_set = as_set(initial);
    for (std::uint64_t target : {6, 30, 90}) {
        PoolBuildConfig cfg;
        cfg.max_rounds = 1;
        cfg.strict_target_size = true;
        const double t = 0.001;
        const auto ref = reference_stream_build(bf, ints, initial, coeffs, t, target, cfg, 1e-10);
        ASSERT_EQ(ref.rounds, 1);
        ASSERT_GT(ref.scores.size(), target) << "needs a cut";
        testing::internal::CaptureStdout();
        const auto [pool, thr] =
            pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, t, target, {}, 1, cfg);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(pool.size(), target);
        EXPECT_EQ(thr, t);
        // Initial determinants first, then the chosen ones.
        for (std::size_t i = 0; i < initial_set.size(); ++i) EXPECT_TRUE(initial_set.count(pool[i]));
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
    std::vector<DeterminantT<W1>> initial;
    std::vector<double> coeffs;
    expansion(initial, coeffs);
    PoolBuildConfig cfg;
    cfg.screening_mode = "uniform";
    cfg.max_rounds = 1;
    testing::internal::CaptureStdout();
    const auto [whole, t0] =
        pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.001, 30, {}, 0, cfg);
    cfg.strict_target_size = true;
    const auto [a, ta] = pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.001, 30, {}, 0, cfg);
    std::vector<std::vector<DeterminantT<W1>>> others;
    const int default_threads = omp_get_max_threads();
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        others.push_back(
            pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.001, 30, {}, 0, cfg).first);
    }
    omp_set_num_threads(default_threads);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(whole.size(), 30u);
    EXPECT_EQ(a.size(), 30u);
    for (const auto& b : others) EXPECT_EQ(a, b);
    const auto whole_set = as_set(whole);
    for (const auto& d : a) EXPECT_TRUE(whole_set.count(d));
    for (const auto& d : initial) EXPECT_TRUE(as_set(a).count(d));
    // The sample is not simply the best-scored determinants.
    cfg.screening_mode = "heat_bath";
    const auto best = quiet_best(initial, coeffs, ints, cfg);
    EXPECT_NE(as_set(a), as_set(best));
}

// No cut without the option, nor for a pool that is not above the target;
// an initial pool above the target is kept whole, counted once per
// distinct determinant.
TEST(PoolBuildTruncation, WhenNothingIsCut) {
    const Integrals& ints = system7();
    std::vector<DeterminantT<W1>> initial;
    std::vector<double> coeffs;
    expansion(initial, coeffs);

    PoolBuildConfig loose;
    loose.max_rounds = 1;
    testing::internal::CaptureStdout();
    const auto [whole, t0] =
        pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.003, 30, {}, 1, loose);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GT(whole.size(), 30u);
    EXPECT_EQ(out.find("Strict truncation"), std::string::npos);

    PoolBuildConfig strict = loose;
    strict.strict_target_size = true;
    testing::internal::CaptureStdout();
    const auto [same, t1] = pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.003,
                                       whole.size(), {}, 1, strict);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(as_set(same), as_set(whole));
    EXPECT_EQ(out.find("Strict truncation"), std::string::npos);

    testing::internal::CaptureStdout();
    const auto [only_initial, t2] =
        pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.003, 2, {}, 1, strict);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(as_set(only_initial), as_set(initial));
    EXPECT_EQ(only_initial.size(), 4u);
    EXPECT_NE(out.find("[PoolBuild] Strict truncation: 4 -> 4 (kept 4 initial), "),
              std::string::npos)
        << out;
}
