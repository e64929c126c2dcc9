/*
 * Tests the option records of the expansion: copying them, refusing bad field values, and turning
 * them into solver settings, sketch widths and the PT2 split. Refusals go through refusal(), which
 * turns an std::invalid_argument into its message, so that a passing check and a refusing one are
 * both compared as strings. The numeric tests are mostly tables whose rows start from a default
 * record, change a few fields and compare the result with a value worked out by hand. NaN,
 * infinite, huge and zero inputs sit beside ordinary ones, because such values upset comparisons,
 * divisions and casts to integers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "fast_expansion/davidson_params.hpp"
#include "fast_expansion/dressed_ci_config.hpp"
#include "fast_expansion/expansion_config.hpp"
#include "fast_expansion/pt2_config.hpp"

namespace fe = velnor_core::fe;
using Wide = std::array<unsigned long, 2>;

namespace {

// Runs `check` and returns the message it raised ("" when it passed).
std::string refusal(const std::function<void()>& check) {
    // Only std::invalid_argument becomes a message; an exception of another type leaves refusal()
    // and fails the calling test.
    try {
        check();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The record nests strings, a vector and two optional records. Each kind is set, copied, changed
// in the source and then read back from the copy.
TEST(ExpansionConfigRecord, CopyIsDeep) {
    fe::ExpansionConfig<Wide> source;
    source.screening_mode = "heat_bath_pt2";
    source.log_file = "run.log";
    source.sparse_K_schedule = {10, 20, 30};
    source.davidson_params.max_iter = 7;
    fe::PT2Config<Wide> pt2;
    pt2.sketch_save_path = "sketch";
    pt2.sketch_depth = 3;
    source.pt2_config = pt2;
    fe::DressedCIConfig dressed;
    dressed.davidson_params.n_states = 2;
    source.dressed_ci_config = dressed;

    const fe::ExpansionConfig<Wide> copy = source;
    // These edits work on the source's own storage, so a copy that shared a buffer or the content
    // of an optional would show them.
    source.screening_mode[0] = 'X';
    source.log_file.clear();
    source.sparse_K_schedule[0] = 99;
    source.davidson_params.max_iter = 8;
    source.pt2_config->sketch_save_path += "_changed";
    source.pt2_config->sketch_depth = 4;
    source.dressed_ci_config->davidson_params.n_states = 5;

    EXPECT_EQ(copy.screening_mode, "heat_bath_pt2");
    EXPECT_EQ(copy.log_file, "run.log");
    // The outer parentheses keep the commas of the braced list from being taken as separators of
    // macro arguments.
    EXPECT_EQ(copy.sparse_K_schedule, (std::vector<std::size_t>{10, 20, 30}));
    EXPECT_EQ(copy.davidson_params.max_iter, 7);
    // ASSERT rather than EXPECT: the next lines dereference the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(copy.pt2_config.has_value());
    EXPECT_EQ(copy.pt2_config->sketch_save_path, "sketch");
    EXPECT_EQ(copy.pt2_config->sketch_depth, 3u);
    ASSERT_TRUE(copy.dressed_ci_config.has_value());
    EXPECT_EQ(copy.dressed_ci_config->davidson_params.n_states, 2);
}

// Default records must pass, the expansion record for both determinant widths. After that each row
// spoils a default record, and the message has to open with the full path of the field, including
// the name of the nested record.
TEST(OptionChecks, DefaultsPassAndBadFieldsAreNamed) {
    EXPECT_EQ(refusal([] { fe::check_davidson_params(fe::DavidsonParams{}); }), "");
    EXPECT_EQ(refusal([] { fe::check_pt2_config(fe::PT2Config<unsigned long>{}); }), "");
    EXPECT_EQ(refusal([] { fe::check_dressed_ci_config(fe::DressedCIConfig{}); }), "");
    EXPECT_EQ(refusal([] { fe::check_expansion_config(fe::ExpansionConfig<unsigned long>{}); }), "");
    EXPECT_EQ(refusal([] { fe::check_expansion_config(fe::ExpansionConfig<Wide>{}); }), "");

    using E = fe::ExpansionConfig<unsigned long>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* field;  // expected at the start of the message
        std::function<void(E&)> spoil;
    };
    // Some rows are reported under another field than the one they change: n_states of 40 or
    // INT_MAX is refused through max_subspace, and a sketch_depth of 2^45 through the message
    // starting "sketch_depth x", whose longer prefix tells it from the plain refusal of depth 0.
    // NaN has rows of its own because every ordered comparison with it is false, so a test like x
    // < 0 alone would let it pass.
    const Case cases[] = {
        {"ExpansionConfig.growth_factor", [](E& c) { c.growth_factor = 0.0; }},
        {"ExpansionConfig.growth_factor", [&](E& c) { c.growth_factor = nan; }},
        {"ExpansionConfig.growth_factor", [&](E& c) { c.growth_factor = inf; }},
        {"ExpansionConfig.sparse_truncation_ratio", [](E& c) { c.sparse_truncation_ratio = -0.1; }},
        {"ExpansionConfig.sparse_warm_ratio", [&](E& c) { c.sparse_warm_ratio = nan; }},
        {"ExpansionConfig.sparse_random_sample_ratio",
         [&](E& c) { c.sparse_random_sample_ratio = inf; }},
        {"ExpansionConfig.sparse_thick_restart_size",
         [](E& c) { c.sparse_thick_restart_size = 40; }},
        {"ExpansionConfig.davidson_params.n_states", [](E& c) { c.davidson_params.n_states = 0; }},
        {"ExpansionConfig.davidson_params.max_subspace",
         [](E& c) { c.davidson_params.n_states = 40; }},
        {"ExpansionConfig.davidson_params.max_subspace",
         [](E& c) { c.davidson_params.n_states = std::numeric_limits<int>::max(); }},
        {"ExpansionConfig.pt2_config.sketch_depth",
         [](E& c) { c.pt2_config.emplace().sketch_depth = 0; }},
        {"ExpansionConfig.pt2_config.sketch_width",
         [](E& c) { c.pt2_config.emplace().sketch_width = (std::size_t{1} << 40) + 1; }},
        {"ExpansionConfig.pt2_config.sketch_depth x",
         [](E& c) { c.pt2_config.emplace().sketch_depth = std::size_t{1} << 45; }},
        {"ExpansionConfig.pt2_config.bloom_fp_rate",
         [](E& c) { c.pt2_config.emplace().bloom_fp_rate = 1.0; }},
        {"ExpansionConfig.pt2_config.bloom_fp_rate",
         [&](E& c) { c.pt2_config.emplace().bloom_fp_rate = nan; }},
        {"ExpansionConfig.pt2_config.hll_precision",
         [](E& c) { c.pt2_config.emplace().hll_precision = 19; }},
        {"ExpansionConfig.pt2_config.hll_precision",
         [](E& c) { c.pt2_config.emplace().hll_precision = 3; }},
        {"ExpansionConfig.dressed_ci_config.sketch_depth",
         [](E& c) { c.dressed_ci_config.emplace().sketch_depth = 0; }},
        {"ExpansionConfig.dressed_ci_config.sketch_width",
         [](E& c) { c.dressed_ci_config.emplace().sketch_width = ~std::size_t{0}; }},
        {"ExpansionConfig.dressed_ci_config.auto_tune_w_max",
         [](E& c) {
             // The budget is set along with the bound because auto_tune_w_max only matters when
             // the width is tuned: without a budget tuned_sketch_width returns sketch_width.
             auto& d = c.dressed_ci_config.emplace();
             d.memory_budget_mb = 1.0;
             d.auto_tune_w_max = ~std::size_t{0};
         }},
        {"ExpansionConfig.dressed_ci_config.davidson_params.max_subspace",
         [](E& c) { c.dressed_ci_config.emplace().davidson_params.max_subspace = 1; }},
        {"ExpansionConfig.dressed_ci_config.intruder_threshold",
         [](E& c) { c.dressed_ci_config.emplace().intruder_threshold = -1e-12; }},
        {"ExpansionConfig.dressed_ci_config.intruder_threshold",
         [&](E& c) { c.dressed_ci_config.emplace().intruder_threshold = nan; }},
    };
    for (const Case& k : cases) {
        // A new default record for each row, so that no earlier change can cause the refusal.
        E config;
        k.spoil(config);
        const std::string message = refusal([&] { fe::check_expansion_config(config); });
        // rfind with position 0 can match only at the start, so this is a prefix test. An empty
        // message, meaning the check passed, gives npos and fails the row.
        EXPECT_EQ(message.rfind(k.field, 0), 0u) << k.field << ": got \"" << message << "\"";
    }
}

// In the dressed record a zero max_iter or max_subspace stands for a default, 500 and 40, filled
// in by dressed_davidson_params. The dressed check therefore accepts zeros that
// check_davidson_params refuses in the very same record.
TEST(OptionChecks, DressedZerosMeanSolverDefaults) {
    fe::DressedCIConfig c;
    c.davidson_params.max_iter = 0;
    c.davidson_params.max_subspace = 0;
    const fe::DavidsonParams p = fe::dressed_davidson_params(c);
    EXPECT_EQ(p.max_iter, 500);
    EXPECT_EQ(p.max_subspace, 40);
    EXPECT_EQ(refusal([&] { fe::check_dressed_ci_config(c); }), "");
    // The same zeros elsewhere are refused.
    EXPECT_NE(refusal([&] { fe::check_davidson_params(c.davidson_params); }), "");

    // A positive floor raises the energy tolerance, never lowers it.
    fe::DavidsonParams q;
    q.energy_tol = 1e-8;
    // The result is the larger of tolerance and floor: a floor of 1e-6 replaces 1e-8, while 1e-9
    // and 0 leave 1e-8 in place.
    EXPECT_EQ(fe::dressed_solver_params(q, 1e-6).energy_tol, 1e-6);
    EXPECT_EQ(fe::dressed_solver_params(q, 1e-9).energy_tol, 1e-8);
    EXPECT_EQ(fe::dressed_solver_params(q, 0.0).energy_tol, 1e-8);
    // Infinity passes as a threshold that makes every external an intruder.
    c.intruder_threshold = std::numeric_limits<double>::infinity();
    EXPECT_EQ(refusal([&] { fe::check_dressed_ci_config(c); }), "");
}

// The raw width is the budget in bytes divided by the bytes that one unit of width costs over all
// core determinants, rounded down, then held between w_min and w_max. Without a usable budget or
// core the answer is the untuned sketch_width.
TEST(DressedWidthTuning, BudgetBoundsAndExtremes) {
    struct Case {
        double budget_mb;
        std::size_t n_core, w_min, w_max, expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The divisor 4000 is 40 bytes for each of the 100 core determinants; with 1000000 of them
    // 104857600 / 40000000 gives the raw width 2. In the crossed rows w_max is applied last: 2 is
    // raised to 5000 and then cut to 2000. The 1e300 rows need the bound before the cast, since
    // converting a double outside the range of size_t is undefined; the largest size_t itself
    // rounds up to 2^64 as a double.
    const Case cases[] = {
        {100.0, 100, 1000, 1000000, 26214},   // 104857600 / 4000
        {100.0, 1000000, 1000, 1000000, 1000},  // raw width 2 raised to w_min
        {100.0, 100, 5000, 2000, 2000},       // w_max wins when the bounds cross
        {100.0, 1000000, 5000, 2000, 2000},
        {1e300, 1, 1000, 1000000, 1000000},   // a huge budget gives w_max
        {1e300, 1, 1000, ~std::size_t{0}, ~std::size_t{0}},
        {0.0, 100, 1000, 1000000, 10000},     // no budget: sketch_width
        {nan, 100, 1000, 1000000, 10000},
        {100.0, 0, 1000, 1000000, 10000},     // no core determinants
    };
    for (const Case& k : cases) {
        fe::DressedCIConfig c;
        c.memory_budget_mb = k.budget_mb;
        c.auto_tune_w_min = k.w_min;
        c.auto_tune_w_max = k.w_max;
        EXPECT_EQ(fe::tuned_sketch_width(c, k.n_core), k.expected)
            << k.budget_mb << " MB, " << k.n_core << " dets";
    }
    // Depth 0 makes the cost per unit of width zero; the result must still be finite, namely
    // w_max.
    fe::DressedCIConfig depthless;
    depthless.sketch_depth = 0;
    depthless.memory_budget_mb = 1.0;
    EXPECT_EQ(fe::tuned_sketch_width(depthless, 10), depthless.auto_tune_w_max);
}

// The size of the deterministic part comes from the first rule that applies: the norm target, then
// the fraction, then n_deterministic. A norm target of 0, 1 or NaN hands over to the fraction, and
// a fraction of 0 or NaN hands over to n_deterministic.
TEST(PT2Split, RulesInTurn) {
    // 150 coefficients of decreasing magnitude (order is the identity).
    const std::size_t n = 150;
    std::vector<double> coeffs(n);
    for (std::size_t i = 0; i < n; ++i) coeffs[i] = 1.0 / static_cast<double>(i + 1);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const double nan = std::numeric_limits<double>::quiet_NaN();

    using C = fe::PT2Config<unsigned long>;
    // Here k is the expected size of the deterministic part, draws the expected draws per sample,
    // and all whether nothing is left to sample.
    struct Case {
        const char* what;
        std::function<void(C&)> set;
        std::size_t k, draws;
        bool all;
    };
    // The norm rule does not go below 100: a target of 0.5 is met by the first coefficient alone,
    // 1 / 1.638 = 0.61 of the weight, yet k is 100. The fraction rule gives 0.8 x 150 = 120 and
    // leaves 30 to draw from, and a fraction of 1e300 stops at all 150. With every rule at 0 the
    // whole list is deterministic as well.
    const Case cases[] = {
        // 99 % of the weight lies in the first 43: k = 100, draws min(50, 100).
        {"defaults", [](C&) {}, 100, 50, false},
        {"all rules 0",
         [](C& c) { c.norm_target = 0.0; c.deterministic_fraction = 0.0; c.n_deterministic = 0; },
         150, 0, true},
        {"fraction 0.8", [](C& c) { c.norm_target = 1.0; c.deterministic_fraction = 0.8; }, 120, 30,
         false},
        {"fraction 1e300", [](C& c) { c.norm_target = 1.0; c.deterministic_fraction = 1e300; }, 150,
         0, true},
        {"NaN norm target, NaN fraction: n_deterministic",
         [&](C& c) { c.norm_target = nan; c.deterministic_fraction = nan; c.n_deterministic = 110; },
         110, 40, false},
        {"NaN stochastic fraction: fixed draws",
         [&](C& c) {
             // Both earlier rules are off, so n_deterministic decides k = 140. The NaN fraction
             // then selects the fixed number of draws, 1000, which is not cut to the 10
             // coefficients that remain.
             c.norm_target = 0.0;
             c.deterministic_fraction = 0.0;
             c.n_deterministic = 140;
             c.stochastic_fraction = nan;
         },
         140, 1000, false},
        {"stochastic fraction 1e300 capped at N - k",
         [](C& c) { c.norm_target = 0.5; c.stochastic_fraction = 1e300; }, 100, 50, false},
    };
    for (const Case& t : cases) {
        C c;
        t.set(c);
        const fe::PT2Split s = fe::pt2_split(c, coeffs, order);
        EXPECT_EQ(s.n_deterministic, t.k) << t.what;
        EXPECT_EQ(s.draws_per_sample, t.draws) << t.what;
        EXPECT_EQ(s.fully_deterministic, t.all) << t.what;
    }
}

// The list is long enough for the norm target to decide k above the minimum of 100 seen in
// RulesInTurn, so an answer one too long or too short shows.
TEST(PT2Split, NormTargetCountsTheShortestPrefix) {
    // 300 coefficients: the first 150 carry 99 % of the weight exactly at 150.
    std::vector<double> coeffs(300, 0.0);
    // Weight is the squared coefficient, hence the square roots: each of the first 150 weighs
    // 0.0066 and the total is 1. A prefix of 148 reaches 0.9768 and one of 149 reaches 0.9834, so
    // 149 is the shortest to meet 0.98.
    for (std::size_t i = 0; i < 150; ++i) coeffs[i] = std::sqrt(0.99 / 150.0);
    for (std::size_t i = 150; i < 300; ++i) coeffs[i] = std::sqrt(0.01 / 150.0);
    std::vector<std::size_t> order(coeffs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    fe::PT2Config<Wide> c;
    c.norm_target = 0.98;  // reached inside the first block: 0.98 / (0.99 / 150) = 148.5 -> 149
    const fe::PT2Split s = fe::pt2_split(c, coeffs, order);
    EXPECT_EQ(s.n_deterministic, 149u);
    EXPECT_EQ(s.draws_per_sample, 100u);  // max(floor(300 x 0.02), 100), below N - k
}
