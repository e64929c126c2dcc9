/*
 * Exercises filter_frontier, which cuts a determinant pool by coefficient magnitude, sorts the
 * survivors and hands back their coefficients in a parallel list. Pools come from numbered_pool,
 * which writes each determinant's index into its bits, and number_of reads it back, so a test can
 * tell which input ended up at which output position. Expected cuts are threshold divided by the
 * bound H_max, and captured standard output is checked alongside the results where logging
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "screening/frontier_filter.hpp"

using namespace velnor_core;

namespace {

template <class W>
std::vector<DeterminantT<W>> numbered_pool(std::size_t n) {
    std::vector<DeterminantT<W>> pool(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Storing i + 1 keeps index 0 distinct from an empty alpha string; number_of subtracts the
        // one again.
        words(pool[i].alpha)[0] = i + 1;
        // The last beta word carries data too, so comparing pools or moving determinants covers
        // the full width of a multi-word string.
        words(pool[i].beta)[kWords<W> - 1] = 3 * i;
    }
    return pool;
}

template <class W>
std::size_t number_of(const DeterminantT<W>& d) {
    return words(d.alpha)[0] - 1;
}

}  // namespace

TEST(FrontierFilter, WithoutCoefficientsTheWholePoolInOrder) {
    const auto pool = numbered_pool<SpinString<1>>(5);
    // Starts non-empty so that the test shows the output list being cleared, not merely left
    // alone.
    std::vector<double> fc = {9.0};
    for (double t : {1e-3, 0.0, -1.0}) {
        testing::internal::CaptureStdout();
        const auto out = filter_frontier(pool, std::vector<double>{}, false, 2.0, 3, t, fc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(out, pool);
        EXPECT_TRUE(fc.empty());
    }
}

TEST(FrontierFilter, NoBoundKeepsPoolAndCoefficients) {
    const auto pool = numbered_pool<SpinString<1>>(4);
    const std::vector<double> c = {0.1, -0.5, 0.0, 0.3};
    std::vector<double> fc;
    // Dividing by such a bound gives no usable cut, so pool and coefficients must come back
    // unsorted and unlogged, even at verbosity 3.
    for (double h_max : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        testing::internal::CaptureStdout();
        const auto out = filter_frontier(pool, c, true, h_max, 3, 1.0, fc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(out, pool);
        EXPECT_EQ(fc, c);
    }
}

TEST(FrontierFilter, CutSortAndLogLine) {
    // 12 determinants, H_max = 2, threshold 0.5: cut 0.25; five pass (one exactly at the cut).
    const auto pool = numbered_pool<SpinString<3>>(12);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Indices 1, 2, 4, 7 and 8 pass; 5 misses narrowly with 0.2499, and the NaN at 3 fails because
    // no comparison with it holds.
    const std::vector<double> c = {0.1, -0.9, 0.25, nan, 0.3, -0.2499, 0.0, 0.5, -0.3, 0.01,
                                   -0.24, 1e-8};
    std::vector<double> fc;
    std::cout << std::defaultfloat << std::setprecision(6);
    testing::internal::CaptureStdout();
    const auto out = filter_frontier(pool, c, true, 2.0, 1, 0.5, fc);
    // If the log line's scientific format leaked into the stream, this would print as 1.25e-01.
    std::cout << 0.125 << "\n";
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text,
              "[PoolBuild] Frontier filtered: 12 -> 5 (|c_i| >= 2.50e-01), sorted by |c_i| desc\n"
              "0.125\n");  // the format of later output is untouched

    ASSERT_EQ(out.size(), 5u);
    ASSERT_EQ(fc.size(), 5u);
    EXPECT_EQ(number_of(out[0]), 1u);
    EXPECT_EQ(number_of(out[1]), 7u);
    // Coefficients 0.3 and -0.3 tie in magnitude, and the order of ties is left open.
    EXPECT_TRUE((number_of(out[2]) == 4 && number_of(out[3]) == 8) ||
                (number_of(out[2]) == 8 && number_of(out[3]) == 4));
    EXPECT_EQ(number_of(out[4]), 2u);
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(fc[k], c[number_of(out[k])]);
}

TEST(FrontierFilter, NonPositiveThresholdKeepsEveryNumber) {
    const auto pool = numbered_pool<SpinString<1>>(4);
    // With a cut of zero or less each real number passes, both zeros included, but NaN still fails
    // the comparison, so three of four remain.
    const std::vector<double> c = {0.0, std::numeric_limits<double>::quiet_NaN(), -0.0, 0.2};
    std::vector<double> fc;
    for (double t : {0.0, -1.0}) {
        const auto out = filter_frontier(pool, c, true, 1.0, 0, t, fc);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(number_of(out[0]), 3u);
        for (const auto& d : out) EXPECT_NE(number_of(d), 1u);
    }
}

TEST(FrontierFilter, RefusesCoefficientListOfOtherLength) {
    const auto pool = numbered_pool<SpinString<1>>(3);
    std::vector<double> fc;
    EXPECT_THROW(filter_frontier(pool, std::vector<double>{1.0, 2.0}, true, 1.0, 0, 0.1, fc),
                 std::invalid_argument);
    // H_max is 0 here, so the length check must come before the shortcut that skips the cut.
    EXPECT_THROW(filter_frontier(pool, std::vector<double>{1, 2, 3, 4}, true, 0.0, 0, 0.1, fc),
                 std::invalid_argument);
}

// Above 100000 kept determinants the sort runs in parallel blocks and merges;
// the order must be the serial one up to ties, and nothing lost or repeated.
TEST(FrontierFilter, ParallelSortMatchesSerialOrder) {
    for (std::size_t m : {99999u, 100000u, 262147u}) {
        const auto pool = numbered_pool<SpinString<1>>(m);
        std::mt19937_64 rng(m);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> c(m);
        // Rounding leaves 1001 possible magnitudes, so at 262147 entries each occurs about 260
        // times; hence the two runs are compared by magnitude, not by determinant.
        for (auto& x : c) x = std::round(u(rng) * 1000.0) / 1000.0;  // many ties
        std::vector<double> fc_par, fc_ser;
        const int threads = omp_get_max_threads();
        omp_set_num_threads(std::max(threads, 4));
        const auto par = filter_frontier(pool, c, true, 1.0, 0, -1.0, fc_par);
        omp_set_num_threads(1);
        const auto ser = filter_frontier(pool, c, true, 1.0, 0, -1.0, fc_ser);
        // Restored before the assertions, since a failing ASSERT returns at once and would leave
        // later tests on one thread.
        omp_set_num_threads(threads);
        ASSERT_EQ(par.size(), m);
        ASSERT_EQ(ser.size(), m);
        std::vector<char> seen(m, 0);
        for (std::size_t k = 0; k < m; ++k) {
            ASSERT_EQ(std::fabs(fc_par[k]), std::fabs(fc_ser[k])) << "position " << k;
            // The signed value must still belong to its determinant; with the seen flags and the
            // size check this makes the output a permutation of the input.
            ASSERT_EQ(fc_par[k], c[number_of(par[k])]);
            ASSERT_FALSE(seen[number_of(par[k])]);
            seen[number_of(par[k])] = 1;
        }
    }
}
