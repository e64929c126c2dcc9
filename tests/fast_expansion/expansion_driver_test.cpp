// Pieces of the expansion rounds: target size, growth test, ordering,
// occupation correlation and the connection-cache statistics.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/fallback_notices.hpp"
#include "core/memory_budget.hpp"
#include "fast_expansion/expansion_driver.hpp"
#include "fast_expansion/morton_order.hpp"

namespace fe = velnor_core::fe;
using velnor_core::DeterminantT;

TEST(ExpansionTarget, GrowthAndLimit) {
    struct Case {
        std::uint64_t n;
        double growth;
        std::uint64_t max;
        std::uint64_t target;
    };
    const Case cases[] = {
        {100, 2.0, 1000, 200},  {100, 2.0, 150, 150},   {150, 2.0, 150, 150},
        {100, 1.0, 1000, 1000},  // no growth: straight to the limit
        {100, 0.5, 1000, 1000},  {100, 1.502, 1000, 151},  // 150.2 rounds up
        {0, 3.0, 40, 40},        {5, 1e300, 70, 70},       // saturates before the cut
    };
    for (const Case& c : cases)
        EXPECT_EQ(fe::expansion_target_size(c.n, c.growth, c.max), c.target)
            << c.n << " x " << c.growth << " max " << c.max;
}

TEST(ExpansionGrowth, ConvergenceRulesAndHardGuard) {
    // ratio above 1: a round without growth converges at once from round 1
    int counter = 0;
    auto v = fe::growth_test(10, 10, 0, 1.001, counter);
    EXPECT_FALSE(v.converged);
    EXPECT_EQ(counter, 0);
    v = fe::growth_test(10, 10, 3, 1.001, counter);
    EXPECT_TRUE(v.converged);
    EXPECT_FALSE(v.hard_guard);
    EXPECT_EQ(counter, 1);
    EXPECT_DOUBLE_EQ(v.growth, 1.0);
    v = fe::growth_test(1000, 1005, 4, 1.01, counter);  // grew, but below the ratio
    EXPECT_TRUE(v.converged);
    EXPECT_EQ(counter, 0);
    // ratio 1: the second consecutive zero-growth round trips the hard guard
    counter = 0;
    v = fe::growth_test(10, 10, 1, 1.0, counter);
    EXPECT_FALSE(v.converged);
    EXPECT_EQ(counter, 1);
    v = fe::growth_test(10, 10, 2, 1.0, counter);
    EXPECT_TRUE(v.converged);
    EXPECT_TRUE(v.hard_guard);
    EXPECT_EQ(counter, 2);
    v = fe::growth_test(10, 30, 3, 1.0, counter);
    EXPECT_FALSE(v.converged);
    EXPECT_EQ(counter, 0);
    // an empty space grows by N/0: no convergence, counter reset
    counter = 5;
    v = fe::growth_test(0, 7, 2, 1.001, counter);
    EXPECT_FALSE(v.converged);
    EXPECT_EQ(counter, 0);
}

template <class W>
std::vector<DeterminantT<W>> random_dets(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<DeterminantT<W>> dets(n);
    for (auto& d : dets)
        for (int w = 0; w < velnor_core::kWords<W>; ++w) {
            velnor_core::words(d.alpha)[w] = rng() % 64;  // few values: many ties
            velnor_core::words(d.beta)[w] = rng() % 512;
        }
    return dets;
}

template <class W>
void check_parallel_sort(std::size_t n, int threads) {
    auto a = random_dets<W>(n, 11);
    auto b = a;
    fe::sort_space(a, threads);
    std::sort(b.begin(), b.end());
    EXPECT_TRUE(a == b) << n << " on " << threads;
}

TEST(ExpansionOrdering, ChunkSortEqualsSequentialSort) {
    // 100000 on 8: chunks of 12500, merges of 12500, 25000, 50000; 100003 on 7
    // leaves a short last chunk and pairs whose right run is empty.
    check_parallel_sort<unsigned long>(100000, 8);
    check_parallel_sort<unsigned long>(100003, 7);
    check_parallel_sort<std::array<unsigned long, 2>>(100001, 3);
    check_parallel_sort<unsigned long>(99999, 8);
}

TEST(ExpansionOrdering, MortonBuffersThatDoNotFitGiveAlphaOrder) {
    // Below 100000 determinants the alpha sort runs in place on one thread;
    // the Morton buffers need 1.6 MB, and the address-space limit leaves
    // 0.5 MB. Morton refuses before touching the list, and the round falls
    // back to alpha order, saying so once per run.
    using D = DeterminantT<unsigned long>;
    std::vector<D> space = random_dets<unsigned long>(99999, 5);
    std::vector<D> expected = space;
    std::sort(expected.begin(), expected.end());
    std::vector<D> untouched = space, second = space;
    fe::ExpansionConfig<unsigned long> cfg;
    cfg.use_morton_sort = true;
    cfg.verbose = 1;

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    statm.close();
    const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (512u << 10);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit) GTEST_SKIP();
    rlimit tight = old;
    tight.rlim_cur = limit;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool refused = false;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    try {
        fe::morton_sort_space(untouched);
    } catch (const velnor_core::MemoryLimitExceeded&) {
        refused = true;
    }
    {
        const velnor_core::FallbackNotices run;
        velnor_core::dist::Communicator alone;
        fe::order_round_space(space, cfg, 3, alone);
        fe::order_round_space(second, cfg, 4, alone);
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(untouched == random_dets<unsigned long>(99999, 5));
    EXPECT_TRUE(space == expected);
    EXPECT_TRUE(second == expected);
    const std::string warning = "[FE] Warning: round 3: the Morton ordering needs an estimated ";
    EXPECT_EQ(err.substr(0, warning.size()), warning) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("; such rounds are put in alpha order\n"), std::string::npos) << err;
    for (const char* round : {"[FE Round 3] Sort (alpha; Morton buffers of ",
                              "[FE Round 4] Sort (alpha; Morton buffers of "})
        EXPECT_NE(out.find(round), std::string::npos) << out;
}

TEST(ExpansionCorrelation, WeightedOccupations) {
    using D = DeterminantT<unsigned long>;
    // |0a0b> (orbital 0 doubly) and |1a1b>, weights 0.5 each:
    // <n0> = <n1> = 1, <n0 n1> = 0, so M01 = 1; orbital 2 never occupied.
    const std::vector<D> dets{{1UL, 1UL}, {2UL, 2UL}};
    const double c = std::sqrt(0.5);
    const auto m = fe::occupation_correlation(dets, {c, -c}, 3);
    ASSERT_EQ(m.size(), 9u);
    EXPECT_NEAR(m[0 * 3 + 1], 1.0, 1e-15);
    EXPECT_EQ(m[1 * 3 + 0], m[0 * 3 + 1]);
    EXPECT_EQ(m[0 * 3 + 2], 0.0);
    EXPECT_EQ(m[0], 0.0);
    // no coefficients: weights 1/N give the same here
    const auto u = fe::occupation_correlation(dets, {}, 3);
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_NEAR(u[i], m[i], 1e-15) << i;
}

TEST(ExpansionCorrelation, TopPairsLargestFirstTiesByLargerIndex) {
    // 4 orbitals: pairs (0,1)=0.5 (0,2)=0.5 (0,3)=NaN (1,2)=0.9 (1,3)=0.1 (2,3)=0.5
    std::vector<double> m(16, 0.0);
    auto set = [&](int p, int q, double v) { m[p * 4 + q] = m[q * 4 + p] = v; };
    set(0, 1, 0.5);
    set(0, 2, 0.5);
    set(0, 3, std::numeric_limits<double>::quiet_NaN());
    set(1, 2, 0.9);
    set(1, 3, 0.1);
    set(2, 3, 0.5);
    const auto top = fe::top_correlated_pairs(m, 4, 5);
    ASSERT_EQ(top.size(), 5u);
    const std::pair<int, int> order[] = {{1, 2}, {2, 3}, {0, 2}, {0, 1}, {1, 3}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::get<1>(top[i]), order[i].first) << i;
        EXPECT_EQ(std::get<2>(top[i]), order[i].second) << i;
    }
    EXPECT_TRUE(fe::top_correlated_pairs(std::vector<double>(1, 0.0), 1, 5).empty());
}

TEST(ExpansionCacheStats, DistributionAndRoundTrips) {
    fe::ConnCache cache;
    cache.val = {0.0, 3e-16, 0.5, 3.0};
    cache.col = {1, 2, 3, 4};
    std::ostringstream out;
    out.precision(4);
    fe::print_conn_cache_stats(cache, out);
    const std::string s = out.str();
    EXPECT_NE(s.find("[ConnCache Stats] nnz=4, max|H|=3.000e+00"), std::string::npos) << s;
    EXPECT_NE(s.find("  exactly 0:              1  (25.00%)"), std::string::npos) << s;
    EXPECT_NE(s.find("  |H| < 1e-15:            2  (50.00%)  truncate saves 0 MB"),
              std::string::npos) << s;
    EXPECT_NE(s.find("  |H| < 1e -1:            2  (50.00%)"), std::string::npos) << s;
    EXPECT_NE(s.find("  |H| < 1e  0:            3  (75.00%)"), std::string::npos) << s;
    EXPECT_NE(s.find("  float exact round-trip: 3 / 4 (75.00%)"), std::string::npos) << s;
    // the stream's format is left as it was
    EXPECT_EQ(out.precision(), 4);
    EXPECT_FALSE(out.flags() & std::ios::scientific);

    // values that are not numbers are binned, not converted blindly
    cache.val = {std::numeric_limits<double>::quiet_NaN(),
                 std::numeric_limits<double>::infinity(), 1e-30};
    std::ostringstream odd;
    fe::print_conn_cache_stats(cache, odd);
    EXPECT_NE(odd.str().find("  |H| < 1e-15:            1  (33.33%)"), std::string::npos)
        << odd.str();

    std::ostringstream none;
    fe::print_conn_cache_stats(fe::ConnCache{}, none);
    EXPECT_TRUE(none.str().empty());
}

TEST(ExpansionRotation, ProductOfSquares) {
    const std::vector<double> a{0, 1, -1, 0};  // rotation by 90 degrees
    const auto aa = fe::multiply_square(a, a, 2);
    EXPECT_EQ(aa, (std::vector<double>{-1, 0, 0, -1}));
    EXPECT_EQ(fe::multiply_square(fe::identity_matrix(2), a, 2), a);
}

#include <Eigen/Dense>

#include "fe_fixtures.hpp"

template <int K>
void check_reaches_sector_ground_state() {
    using Sys = velnor_test::FeSystem<K>;
    using W = typename Sys::W;
    const Sys& sys = Sys::get();
    const Eigen::MatrixXd H = velnor_test::dense_hamiltonian(sys.full, sys.ints);
    const double e0 = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(H).eigenvalues()(0);

    fe::ExpansionConfig<W> cfg;
    cfg.verbose = 0;
    cfg.threshold = 1e-6;
    cfg.expansion_energy_tol = 0.0;
    cfg.davidson_params.residual_tol = 1e-9;
    cfg.davidson_params.energy_tol = 1e-13;
    const fe::ExpansionResult<W> r =
        fe::run_expansion<W>({sys.full[0]}, {1.0}, sys.ints.h1, sys.ints.eri, sys.n_orb, cfg);
    EXPECT_NEAR(r.energy_var, e0, 1e-8) << K;
    EXPECT_GT(r.energy_var, e0 - 1e-9) << K;
    // the space stays in the sector of the active orbitals (across the word
    // boundary for two words)
    for (const auto& d : r.dets)
        EXPECT_NE(std::find(sys.full.begin(), sys.full.end(), d), sys.full.end());
    EXPECT_EQ(r.n_rounds, static_cast<int>(r.energy_history.size()));
    EXPECT_EQ(r.ndets_history.back(), r.dets.size());
}

TEST(ExpansionRun, ReachesTheSectorGroundStateOnOneAndTwoWords) {
    check_reaches_sector_ground_state<1>();
    check_reaches_sector_ground_state<2>();
}
