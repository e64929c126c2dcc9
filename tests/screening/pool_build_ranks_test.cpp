// Pool building shared by ranks (threads of this process standing in for
// them) builds the pool of a single process: the same determinants in the
// same order and the same final threshold, with and without coefficients,
// up to a target, under a cap, with closures and with two rounds per
// threshold. And frontiers rank coefficients that differ in their last bits
// in list order, whatever the thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../distributed/thread_ranks.hpp"
#include "pool_build_fixtures.hpp"
#include "screening/frontier_filter.hpp"

using namespace velnor_core;
using namespace velnor_test;

TEST(PoolBuildRanks, SharedBuildsGiveTheSingleProcessPool) {
    using W = SpinString<1>;
    const Integrals& ints = shared_random_integrals<10, 10>();
    std::mt19937 rng(5);
    const auto initial = random_determinants<W>(10, 4, 4, 200, rng);
    std::vector<double> coeffs(initial.size());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& c : coeffs) c = u(rng) * u(rng) * u(rng);
    struct Case {
        const char* name;
        bool with_coeffs;
        std::int32_t max_rounds;
        std::uint64_t target;
        std::int32_t cap;
    };
    const Case cases[] = {
        {"closures", true, 1, 40000, 0},
        {"closures, no coefficients", false, 1, 40000, 0},
        {"target", true, 1, 3000, 0},
        {"cap", true, 1, 40000, 2500},
        {"two rounds", true, 2, 6000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolBuildConfig cfg;
        cfg.max_rounds = c.max_rounds;
        cfg.threshold_decay = 0.8;
        cfg.min_threshold = 2e-4;
        cfg.max_pool_size = c.cap;
        const std::vector<double> cs = c.with_coeffs ? coeffs : std::vector<double>{};
        const auto single = logged_build(initial, cs, ints, 0.05, c.target, cfg, 1);
        if (c.max_rounds == 1 && c.cap == 0 && c.target > 10000) {
            EXPECT_NE(single.out.find("[PoolBuild] Closure: +"), std::string::npos);
        }
        for (int size : {2, 3}) {
            std::vector<std::pair<std::vector<DeterminantT<W>>, double>> got(size);
            const auto out = run_ranks(size, [&](dist::Communicator& comm) {
                omp_set_num_threads(2);
                got[static_cast<std::size_t>(comm.rank())] = pool_build(
                    initial, cs, ints.n, ints.h1, ints.eri, 0.05, c.target, {}, 0, cfg, nullptr,
                    nullptr, &comm);
            });
            for (const RankOutcome& o : out) ASSERT_EQ(o.how, RankOutcome::ok) << o.what;
            for (const auto& [pool, threshold] : got) {
                EXPECT_EQ(pool, single.pool);
                EXPECT_EQ(threshold, single.threshold);
            }
        }
    }
}

// Coefficients equal but for their last bits (as rounding leaves a
// determinant and its spin flip), here about values whose low bits are all
// zero, keep the list order, at 1 and 3 threads and
// on lists long enough to be sorted in parallel blocks.
TEST(PoolBuildRanks, FrontierRanksNearlyEqualCoefficientsInListOrder) {
    using W = SpinString<1>;
    std::mt19937 rng(3);
    const auto dets = random_determinants<W>(12, 5, 5, 200000, rng);
    std::vector<double> c(dets.size());
    std::uniform_int_distribution<int> level(1, 40);
    std::uniform_int_distribution<int> ulps(-3, 3);
    for (double& x : c) {
        x = std::ldexp(1.0 + level(rng) / 64.0, -level(rng) % 7);
        x = std::nextafter(x, ulps(rng) > 0 ? 2 * x : 0.0) * (ulps(rng) > 0 ? 1.0 : -1.0);
    }
    std::vector<std::vector<std::int64_t>> orders;
    for (int threads : {1, 3}) {
        omp_set_num_threads(threads);
        std::vector<double> fc;
        std::vector<std::int64_t> index;
        filter_frontier(dets, c, true, 1.0, 0, 1e-9, fc, &index);
        orders.push_back(index);
    }
    omp_set_num_threads(omp_get_num_procs());
    EXPECT_EQ(orders[0], orders[1]);
    const auto& idx = orders[0];
    ASSERT_EQ(idx.size(), dets.size());
    for (std::size_t k = 1; k < idx.size(); ++k) {
        const double a = std::fabs(c[idx[k - 1]]), b = std::fabs(c[idx[k]]);
        EXPECT_GE(a, b * (1 - 1e-9));
        if (std::fabs(a - b) <= 1e-14 * a) {
            EXPECT_LT(idx[k - 1], idx[k]) << k;
        }
    }
}
