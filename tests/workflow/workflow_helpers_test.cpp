/*
 * Pins down the exact behaviour of small numeric and text helpers, a seeded noise generator and
 * the default values of the workflow records. The helper tests pair ordinary inputs with edge
 * cases such as empty vectors, NaN, out-of-range arguments and 64-bit overflow. The noise tests
 * compare doubles for exact equality, so a change in draw order or arithmetic shows up even when
 * the distribution stays the same. Tests share no objects, and each noise test builds its own
 * generator so that it starts at the first draw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "workflow/ranking_noise.hpp"
#include "workflow/workflow_helpers.hpp"
#include "workflow/workflow_params.hpp"
#include "workflow/workflow_result.hpp"

using namespace velnor_core;

TEST(WorkflowHelpers, Binomial) {
    struct Case { int n, k; std::uint64_t want; };
    // An out-of-range k or a negative n must give 0, while 0 over 0 is 1. The 64 over 32 result
    // fits in 64 bits, but reaching it as C(63,31) * 64 / 32 passes through about 5.9e19, above
    // the 1.8e19 limit, so a plain 64-bit multiply before the divide would fail here.
    const Case cases[] = {{5, 2, 10}, {10, 7, 120}, {0, 0, 1}, {7, 7, 1}, {5, 6, 0},
                          {5, -1, 0}, {-1, 0, 0}, {8, 4, 70}, {64, 32, 1832624140942590534ULL},
                          {60, 30, 118264581564861424ULL}};
    for (const Case& c : cases) EXPECT_EQ(binomial(c.n, c.k), c.want) << c.n << " over " << c.k;
    // Beyond 64 bits the value saturates instead of wrapping.
    EXPECT_EQ(binomial(200, 100), std::numeric_limits<std::uint64_t>::max());
    // Close to the boundary: C(68,34) is about 2.8e19, just over the 64-bit maximum.
    EXPECT_EQ(binomial(68, 34), std::numeric_limits<std::uint64_t>::max());
}

TEST(WorkflowHelpers, ConfigurationCount) {
    // The count is the product of two binomials over the same first argument: C(6,3) * C(6,3) = 20
    // * 20 = 400.
    EXPECT_EQ(configuration_count(6, 3, 3), 400u);
    EXPECT_EQ(configuration_count(8, 4, 4), 4900u);
    EXPECT_EQ(configuration_count(8, 5, 3), 56u * 56u);
    // The product of two large coefficients saturates, never falling below the truth.
    EXPECT_EQ(configuration_count(60, 30, 30), std::numeric_limits<std::uint64_t>::max());
}

TEST(WorkflowHelpers, NormalizeCoeffs) {
    std::vector<double> c{3, 4};
    normalize_coeffs(c);
    EXPECT_DOUBLE_EQ(c[0], 0.6);
    EXPECT_DOUBLE_EQ(c[1], 0.8);
    // A norm of zero or close to it must leave the vector untouched, since dividing would give NaN
    // or blow up rounding noise.
    std::vector<double> zeros{0, 0, 0}, empty, tiny{1e-16, 0};
    normalize_coeffs(zeros);
    normalize_coeffs(empty);
    normalize_coeffs(tiny);
    EXPECT_EQ(zeros, (std::vector<double>{0, 0, 0}));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(tiny[0], 1e-16);
    std::vector<double> with_nan{1.0, std::nan("")};
    normalize_coeffs(with_nan);
    // Only the finite entry is compared, because NaN is unequal even to itself.
    EXPECT_EQ(with_nan[0], 1.0);
}

TEST(WorkflowHelpers, ArgsortAbsDesc) {
    EXPECT_EQ(argsort_abs_desc({0.1, -0.9, 0.5}), (std::vector<std::uint64_t>{1, 2, 0}));
    EXPECT_TRUE(argsort_abs_desc({}).empty());
    const double nan = std::nan("");
    // NaN breaks the ordering a sort comparator must provide, so it needs explicit handling: NaNs
    // go last, even after 0.0, and keep their input order (0, then 2).
    EXPECT_EQ(argsort_abs_desc({nan, -2.0, nan, 3.0, 0.0}),
              (std::vector<std::uint64_t>{3, 1, 4, 0, 2}));
}

TEST(WorkflowHelpers, Fixed6) {
    EXPECT_EQ(fixed6(-1.5), "-1.500000");
    EXPECT_EQ(fixed6(0.0000004), "0.000000");
    EXPECT_EQ(fixed6(1234.5678915), "1234.567892");
}

TEST(WorkflowHelpers, PrintLineWritesLineAndKeepsFormat) {
    testing::internal::CaptureStdout();
    print_line("");
    print_line("[C++] x");
    // Streaming a double afterwards exposes leaked stream state: a leftover fixed format would
    // print 1.500000.
    std::cout << 1.5 << "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n[C++] x\n1.5\n");
}

TEST(RankingNoise, ReproducesTheSeededSequence) {
    // First deviates of MT19937 seeded with 42 through the polar method,
    // computed independently (NumPy's MT19937 with the same seeding).
    const double first[] = {-0x1.19b855ed55900p-1, 0x1.07e6d7e33381ap-1, 0x1.e53bc7b7c395cp-2,
                            0x1.5e52bf4920101p+0, -0x1.d56a54f964e50p-1, -0x1.fc81bf85cd950p-4};
    // The default-constructed generator must match seed 42. The polar method yields deviates in
    // pairs, so six values span three pairs and also check the order within each pair.
    RankingNoise noise;
    for (double want : first) EXPECT_EQ(noise.next_normal(), want);
}

#ifdef __GLIBCXX__
// The standard fixes the output of mt19937 but not the algorithm of normal_distribution, so this
// exact comparison is limited to libstdc++.
TEST(RankingNoise, AgreesWithTheStandardNormalDistribution) {
    std::mt19937 engine(42);
    std::normal_distribution<double> normal(0.0, 1.0);
    RankingNoise noise;
    // Stops at the first mismatch, as later draws would probably differ too once the sequences
    // drift apart.
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(noise.next_normal(), normal(engine)) << "draw " << i;
}
#endif

TEST(WorkflowRecords, Defaults) {
    // A const object without an initializer compiles only if the type supplies its own defaults,
    // so plain members cannot be left indeterminate.
    const IterativeWorkflowParams p;
    EXPECT_EQ(p.max_iterations, 200000);
    EXPECT_EQ(p.energy_threshold, 1e-12);
    EXPECT_EQ(p.max_final_dets, -1);
    EXPECT_EQ(p.core_set_ratio, std::vector<double>{2.0});
    EXPECT_EQ(p.initial_pool_size, 100);
    EXPECT_TRUE(p.core_set_schedule.empty());
    EXPECT_EQ(p.first_cycle_keep_size, 10);
    EXPECT_EQ(p.pool_core_ratio, 10);
    EXPECT_EQ(p.pool_build_strategy, "hb");
    EXPECT_EQ(p.threshold, 0.01);
    EXPECT_EQ(p.first_cycle_threshold, -1.0);
    EXPECT_EQ(p.threshold_decay, 0.9);
    EXPECT_EQ(p.max_rounds, 1);
    EXPECT_TRUE(p.attentive_orbitals.empty());
    EXPECT_EQ(p.strategy_factor, -1);
    EXPECT_EQ(p.e0, 0.0);
    EXPECT_FALSE(p.pool_strict_target_size);
    EXPECT_EQ(p.max_pool_size, 0);
    EXPECT_EQ(p.overshoot_factor, 1.8);
    EXPECT_EQ(p.stagnation_limit, 0);
    EXPECT_EQ(p.noise_strength, 0.0);
    EXPECT_EQ(p.noise_decay, 1.0);
    EXPECT_EQ(p.random_seed, 0u);
    EXPECT_EQ(p.num_groups, 10);
    EXPECT_EQ(p.num_groups_ratio, 0.0);
    EXPECT_EQ(p.local_zarn_keep_ratio, 0.0);
    EXPECT_EQ(p.keep_ratio, 0.1);
    EXPECT_EQ(p.davidson_init, "lowest_diag_noise");
    EXPECT_EQ(p.verbosity, 1);
    EXPECT_EQ(p.save_period, 1000000);
    EXPECT_FALSE(p.save_pool);
    EXPECT_FALSE(p.save_initial);
    EXPECT_TRUE(p.output_dir.empty());

    const IterationInfo info;
    EXPECT_EQ(info.iteration, 0);
    EXPECT_EQ(info.raw_energy, 0.0);
    EXPECT_FALSE(info.converged);
    EXPECT_TRUE(info.stop_reason.empty());

    const IterativeWorkflowResult<SpinString<2>> r;
    EXPECT_EQ(r.final_energy, 0.0);
    EXPECT_TRUE(r.final_dets.empty() && r.final_coeffs.empty() && r.iteration_history.empty());
    EXPECT_EQ(r.total_iterations, 0);
    // Success starts out true, so a failing path has to clear it explicitly.
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.error_message.empty());
}
