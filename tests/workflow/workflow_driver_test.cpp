// The workflow loop's own rules, run over scripted services: pool targets,
// thresholds, zarn sizes, core-set sizes, stopping rules, history, progress
// bar, archives and log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "workflow/iteration_archive.hpp"
#include "workflow/workflow_driver.hpp"
#include "workflow/workflow_steps.hpp"

using namespace velnor_core;
namespace fs = std::filesystem;

namespace {

using Det = DeterminantT<unsigned long>;

// Uses the alpha word as a plain label and leaves beta empty. The occupation need not match the
// electron counts passed to a run, because the scripted services look only at the label.
Det det_of(unsigned long id) { return Det{id, 0UL}; }

// Stands in for the pool builder's configuration, so the field names must be those the driver
// assigns. The defaults differ from the values WorkflowPoolStep expects, so a field the driver
// forgot to set shows up there.
struct FakePoolConfig {
    std::string screening_mode = "heat_bath";
    double e0 = 0.0;
    int max_rounds = 2;
    double threshold_decay = 0.5;
    int strategy_factor = -1;
    std::vector<double> mi_matrix;
    int mi_dim = 0;
    bool strict_target_size = false;
    int max_pool_size = 0;
};

// Arguments of one build_pool call, held as copies because the driver replaces its core set
// between iterations.
struct PoolCall {
    std::vector<Det> core;
    std::vector<double> coeffs;
    double threshold;
    std::uint64_t target;
    FakePoolConfig config;
};

// Arguments of one zarn call. Of the group and keep lists only the first entries are recorded, as
// m and k.
struct ZarnCall {
    std::vector<Det> pool, core;
    std::vector<double> core_coeffs;
    int n_elec, m, k;
    double tol;
    std::string init_mode;
};

// Pool: the core set plus fresh determinants up to the target. Zarn: the
// whole pool, coefficient 1/id, energies -1, -1.01, -1.02, ... unless
// scripted. Diagonalisation: energy -5 (0 without determinants), the guess.
struct FakeServices {
    using PoolConfig = FakePoolConfig;
    using ExcTable = int;

    // Counts on across calls, so fresh determinants are new in each iteration. Starting at 1000
    // keeps them apart from the initial ids, which count up from 1.
    unsigned long next_id = 1000;
    std::vector<PoolCall> pool_calls;
    std::vector<ZarnCall> zarn_calls;
    std::vector<std::vector<Det>> diag_calls;
    // May be shorter than the run: calls beyond its end fall back to the default sequence.
    std::vector<double> energies;                                     // scripted zarn energies
    std::function<std::vector<Det>(const std::vector<Det>&)> select;  // scripted zarn output
    bool fail_pool = false;

    SparsityInfo sparsity(int, const OneBodyIntegrals&, const std::vector<double>&) {
        SparsityInfo s;
        s.h1_density = 0.5;
        s.eri_density = 0.25;
        return s;
    }
    int double_exc_table(int, const std::vector<double>&, const std::vector<int>&, double) {
        // The table is just the number 7, which table_entries hands back; the log test finds it as
        // "7 entries".
        return 7;
    }
    std::size_t table_entries(int t) { return static_cast<std::size_t>(t); }

    std::pair<std::vector<Det>, double> build_pool(
        const std::vector<Det>& core, std::vector<double> coeffs, int, const OneBodyIntegrals&,
        const std::vector<double>&, double threshold, std::uint64_t target,
        const std::vector<int>&, int, const FakePoolConfig& config, const SparsityInfo&,
        const int&) {
        // Thrown before the call is recorded, so a failed call leaves no entry in pool_calls.
        if (fail_pool) throw std::runtime_error("pool failed");
        pool_calls.push_back({core, coeffs, threshold, target, config});
        // The core set always comes first and is not cut, so the pool has max(core size, target)
        // determinants. With 10 core determinants and a target of 100, 90 fresh ones are added;
        // with a target of 10 the pool is the core set itself.
        std::vector<Det> pool = core;
        while (pool.size() < target) pool.push_back(det_of(next_id++));
        // The second value is the threshold for the driver to go on with. Halving it makes the
        // hand-over visible: 0.01 in iteration 2 leads to 0.005 in iteration 3.
        return {pool, threshold * 0.5};
    }

    std::tuple<double, std::vector<Det>, std::vector<double>> zarn(
        const std::vector<Det>& pool, const OneBodyIntegrals&, const std::vector<double>&,
        const std::string&, int n_elec, double tol, int, const std::vector<int>& groups,
        const std::vector<int>& keeps, bool, const std::vector<Det>& core, int,
        const SparsityInfo&, const std::vector<double>& core_coeffs, const std::string& init) {
        // at(0) throws on an empty list, so a driver that passes no groups fails here instead of
        // recording garbage.
        zarn_calls.push_back({pool, core, core_coeffs, n_elec, groups.at(0), keeps.at(0), tol, init});
        const std::size_t call = zarn_calls.size() - 1;
        // Without a script the energy falls by 0.01 per call, so successive iterations differ.
        const double e = call < energies.size() ? energies[call] : -1.0 - 0.01 * call;
        std::vector<Det> out = select ? select(pool) : pool;
        std::vector<double> c;
        // Weights fall with the id, so ranking keeps the oldest determinants first and a core set
        // survives from one iteration to the next. Ids must not be 0 here.
        for (const Det& d : out) c.push_back(1.0 / static_cast<double>(d.alpha));
        return {e, out, c};
    }

    std::pair<double, std::vector<double>> diagonalize(
        const std::vector<Det>& dets, const OneBodyIntegrals&, const std::vector<double>&,
        int max_iter, double tol, int, int, const std::vector<double>& guess,
        const SparsityInfo&, const std::string&) {
        // The driver is expected to pass these two settings unchanged on every final
        // diagonalisation; a run that changes them fails in whichever test makes it.
        EXPECT_EQ(max_iter, 500);
        EXPECT_EQ(tol, 1e-6);
        diag_calls.push_back(dets);
        // Returning the guess as the eigenvector lets final_coeffs reveal what the driver passed
        // in.
        return {dets.empty() ? 0.0 : -5.0, guess};
    }
};

// Verbosity -1 and not 0, because 0 still draws the progress bar when max_final_dets is set.
IterativeWorkflowParams quiet_params() {
    IterativeWorkflowParams p;
    p.verbosity = -1;
    return p;
}

// Ids 1 to n; 0 is left out because the scripted zarn divides by the id.
std::vector<Det> initial_dets(int n) {
    std::vector<Det> d;
    for (int i = 1; i <= n; ++i) d.push_back(det_of(static_cast<unsigned long>(i)));
    return d;
}

struct RunOutcome {
    IterativeWorkflowResult<unsigned long> result;
    std::string output;
};

// 20 orbitals, 5 + 5 electrons: far more configurations than any pool here.
RunOutcome run(const IterativeWorkflowParams& p, FakeServices& s, int n_init = 10,
        double nuclear = 0.75, int n_orb = 20, int n_alpha = 5, int n_beta = 5) {
    const std::vector<Det> dets = initial_dets(n_init);
    // Equal and not normalised, so tests can see the driver's normalisation: 4 ones must become
    // 0.5 each.
    const std::vector<double> coeffs(dets.size(), 1.0);
    testing::internal::CaptureStdout();
    RunOutcome r;
    try {
        // The integrals are empty, since the scripted services ignore them.
        r.result = run_iterative_workflow<unsigned long>({}, {}, n_alpha, n_beta, n_orb, "mol",
                                                         dets, coeffs, nuclear, p, s);
    } catch (...) {
        // Google Test allows one stdout capture at a time. Without ending it here, the next
        // capture after an expected exception would abort the test program.
        testing::internal::GetCapturedStdout();
        throw;
    }
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

std::vector<std::int64_t> sizes_after(const IterativeWorkflowResult<unsigned long>& r) {
    std::vector<std::int64_t> s;
    for (const auto& i : r.iteration_history) s.push_back(i.core_set_size_after);
    return s;
}

// Counts occurrences by searching on from one character after the last match, so overlapping ones
// would count too.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(WorkflowParameterCheck, RefusedCombinationsAreReportedInTheResult) {
    struct Case {
        std::function<void(IterativeWorkflowParams&)> set;
        std::string message;
    };
    // Both 0 and -1 mean no limit and are refused with the same text, which names -1. Entry
    // numbers in the schedule message count from 0.
    const std::vector<Case> cases{
        {[](auto& p) { p.max_iterations = 0; },
         "max_iterations=-1 requires max_final_dets or core_set_schedule"},
        {[](auto& p) { p.max_iterations = -1; },
         "max_iterations=-1 requires max_final_dets or core_set_schedule"},
        {[](auto& p) { p.core_set_schedule = {10, -5}; },
         "core_set_schedule entries must not be negative (entry 1 is -5)"},
        {[](auto& p) { p.pool_core_ratio = -2; },
         "pool_core_ratio must not be negative (got -2)"},
        {[](auto& p) { p.num_groups = -1; }, "num_groups must not be negative (got -1)"},
    };
    for (const Case& c : cases) {
        IterativeWorkflowParams p;  // verbosity 1: still nothing printed
        c.set(p);
        FakeServices s;
        // A refusal comes back as a result with success false and not as an exception, and it
        // happens before any service is called. Input of mismatched lengths, tested below, throws
        // instead.
        const RunOutcome r = run(p, s);
        EXPECT_FALSE(r.result.success);
        EXPECT_EQ(r.result.error_message, c.message);
        EXPECT_TRUE(r.output.empty());
        EXPECT_TRUE(r.result.iteration_history.empty());
        EXPECT_EQ(r.result.total_iterations, 0);
        EXPECT_EQ(r.result.final_energy, 0.0);
        EXPECT_EQ(r.result.total_time, 0.0);
        EXPECT_TRUE(s.pool_calls.empty() && s.diag_calls.empty());
    }
}

TEST(WorkflowParameterCheck, AcceptedLimitsAndInputErrors) {
    {
        IterativeWorkflowParams p;
        p.max_iterations = -1;
        // A final size gives an unlimited run its end, so the combination is accepted. The log
        // then shows 200000 as the iteration limit.
        p.max_final_dets = 500;
        FakeServices s;
        const RunOutcome r = run(p, s);
        EXPECT_TRUE(r.result.success);
        EXPECT_NE(r.output.find("[C++] Iteration 1/200000\n"), std::string::npos);
        EXPECT_NE(r.output.find("[C++] Iteration 2/200000\n"), std::string::npos);
        EXPECT_EQ(r.result.iteration_history.back().stop_reason, "max_final_dets");
    }
    {
        IterativeWorkflowParams p = quiet_params();
        p.max_iterations = -1;
        // A schedule is the other way to bound an unlimited run, here to a single iteration.
        p.core_set_schedule = {20};
        FakeServices s;
        EXPECT_TRUE(run(p, s).result.success);
    }
    FakeServices s;
    const std::vector<Det> dets = initial_dets(3);
    // Three determinants with two coefficients.
    EXPECT_THROW(run_iterative_workflow<unsigned long>({}, {}, 5, 5, 20, "m", dets, {1.0, 1.0},
                                                       0.0, quiet_params(), s),
                 std::invalid_argument);
}

TEST(WorkflowStopping, RulesInTheirOrder) {
    // The sizes after each iteration also fix how many iterations ran, so a rule that fires too
    // early or too late changes the list. run starts with 10 determinants unless told otherwise.
    struct Case {
        const char* name;
        std::function<void(IterativeWorkflowParams&)> set;
        std::vector<std::int64_t> sizes;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"one iteration", [](auto& p) { p.max_iterations = 1; }, {10}, "max_iterations"},
        {"schedule of three",
         [](auto& p) {
             p.core_set_schedule = {20, 40, 80};
             p.max_iterations = 10;
             p.max_final_dets = 30;  // no effect with a schedule
         },
         {20, 40, 80}, "schedule_exhausted"},
        {"schedule longer than the limit",
         [](auto& p) {
             p.core_set_schedule = {20, 40, 80};
             p.max_iterations = 2;
         },
         {20, 40}, "max_iterations"},
        {"schedule that ends with the limit",
         [](auto& p) {
             // In iteration 3 both the schedule and the iteration limit are used up; the schedule
             // is the reason reported.
             p.core_set_schedule = {20, 40, 80};
             p.max_iterations = 3;
         },
         {20, 40, 80}, "schedule_exhausted"},
        {"schedule of one", [](auto& p) { p.core_set_schedule = {15}; }, {15},
         "schedule_exhausted"},
        {"max_final_dets passed over",
         [](auto& p) {
             // The limit is checked after the update: 80 is below 100, the next doubling gives
             // 160, and the run stops there without cutting the core set back to 100.
             p.first_cycle_keep_size = 40;
             p.max_final_dets = 100;
         },
         {40, 80, 160}, "max_final_dets"},
        {"stagnation at equal sizes",
         [](auto& p) {
             // The step from 10 to 20 is growth. Iterations 2 and 3 leave the size at 20, which
             // makes two without growth.
             p.first_cycle_keep_size = 20;
             p.core_set_ratio = {1.0};
             p.stagnation_limit = 2;
         },
         {20, 20, 20}, "stagnation"},
        {"stagnation after a shrink",
         [](auto& p) {
             // Ratios are picked by the zero-based iteration index, wrapping around: index 1 takes
             // 0.75 (20 to 15) and index 2 takes 1.0 (15 to 15). The shrink counts as stagnation
             // just like the unchanged size.
             p.first_cycle_keep_size = 20;
             p.core_set_ratio = {1.0, 0.75};
             p.stagnation_limit = 2;
         },
         {20, 15, 15}, "stagnation"},
        {"max_final_dets before stagnation",
         [](auto& p) {
             // The size stays at the initial 10, so after one iteration both rules are due, and
             // the final size wins.
             p.first_cycle_keep_size = 10;
             p.core_set_ratio = {1.0};
             p.max_final_dets = 10;
             p.stagnation_limit = 1;
         },
         {10}, "max_final_dets"},
        // Pool target = core size: from iteration 2 on the pool is the core set
        // itself, so iteration 3 changes neither the core set nor the pool.
        {"no progress",
         [](auto& p) {
             p.pool_core_ratio = 1;
             p.core_set_ratio = {1.0};
             p.max_final_dets = 1000;
         },
         {10, 10, 10}, "no_progress"},
        {"no progress left to the stagnation limit",
         [](auto& p) {
             // With a stagnation limit set, the no-progress rule stands back. Iteration 1 counts
             // too because the initial core set also has 10 determinants, so four unchanged sizes
             // reach the limit.
             p.pool_core_ratio = 1;
             p.core_set_ratio = {1.0};
             p.stagnation_limit = 4;
         },
         {10, 10, 10, 10}, "stagnation"},
        {"no progress left to the schedule",
         [](auto& p) {
             // Repeated sizes in a schedule are deliberate input, so all four stages run although
             // nothing changes from iteration 3 on.
             p.pool_core_ratio = 1;
             p.core_set_schedule = {10, 10, 10, 10};
         },
         {10, 10, 10, 10}, "schedule_exhausted"},
    };
    for (const Case& c : cases) {
        IterativeWorkflowParams p;
        c.set(p);
        FakeServices s;
        const RunOutcome r = run(p, s);
        EXPECT_EQ(sizes_after(r.result), c.sizes) << c.name;
        ASSERT_FALSE(r.result.iteration_history.empty()) << c.name;
        EXPECT_EQ(r.result.iteration_history.back().stop_reason, c.reason) << c.name;
        // Only the last record may carry a reason; i + 1 < size leaves it out of the loop.
        for (std::size_t i = 0; i + 1 < r.result.iteration_history.size(); ++i)
            EXPECT_TRUE(r.result.iteration_history[i].stop_reason.empty()) << c.name;
        // One closing line per run, even where two rules hold at once.
        EXPECT_EQ(count_of(r.output, "stopping."), 1u) << c.name;
    }
    IterativeWorkflowParams p;
    p.first_cycle_keep_size = 20;
    p.core_set_ratio = {1.0};
    p.stagnation_limit = 2;
    FakeServices s;
    EXPECT_NE(run(p, s).output.find("[C++] Core set stagnated for 2 iterations, stopping.\n"),
              std::string::npos);
    IterativeWorkflowParams q;
    q.pool_core_ratio = 1;
    q.core_set_ratio = {1.0};
    FakeServices t;
    EXPECT_NE(run(q, t).output.find("[C++] Core set and pool unchanged, stopping.\n"),
              std::string::npos);
}

TEST(WorkflowHistory, RecordsAreConsistent) {
    IterativeWorkflowParams p = quiet_params();
    p.max_iterations = 4;
    // This sets the converged flag in the records and does not end the run: iteration 3 converges,
    // yet iteration 4 follows.
    p.energy_threshold = 0.02;
    FakeServices s;
    s.energies = {-1.0, -1.5, -1.51, -1.51};
    const RunOutcome r = run(p, s, 10, 0.75);
    const auto& h = r.result.iteration_history;
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(r.result.total_iterations, 4);
    std::int64_t before = 10;
    for (std::size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(h[i].iteration, static_cast<int>(i + 1));
        EXPECT_EQ(h[i].core_set_size_before, before);
        // Carries the size on, so each record must start where the one before ended.
        before = h[i].core_set_size_after;
        EXPECT_EQ(h[i].raw_electronic_energy, s.energies[i]);
        EXPECT_EQ(h[i].raw_energy, s.energies[i] + 0.75);
        // The default ratio of pool to core is 10. The next target is recorded as soon as the new
        // core size is known.
        EXPECT_EQ(h[i].next_target_pool_size, h[i].core_set_size_after * 10);
        EXPECT_EQ(h[i].actual_pool_size, h[i].target_pool_size);
        // Holds because the scripted zarn returns the whole pool.
        EXPECT_EQ(h[i].raw_dets_count, h[i].actual_pool_size);
        // Clock readings cannot be scripted, so the times are compared only with one another.
        EXPECT_GE(h[i].cumulative_time, h[i].iteration_time);
        EXPECT_GE(h[i].iteration_time, h[i].pool_building_time);
    }
    // The first iteration has no earlier energy to compare with, so its change is 0, and that 0
    // must not count as convergence.
    EXPECT_EQ(h[0].energy_change, 0.0);
    EXPECT_FALSE(h[0].converged);
    EXPECT_DOUBLE_EQ(h[1].energy_change, -0.5);
    EXPECT_FALSE(h[1].converged);
    EXPECT_TRUE(h[2].converged);  // |dE| = 0.01 < 0.02; the run goes on
    EXPECT_TRUE(h[3].converged);
    EXPECT_EQ(h[3].stop_reason, "max_iterations");
    // Sizes: first cycle 10, then doubling.
    EXPECT_EQ(sizes_after(r.result), (std::vector<std::int64_t>{10, 20, 40, 80}));
    EXPECT_GE(r.result.total_time, h.back().cumulative_time);

    // Final diagonalisation over the last core set, nuclear repulsion added.
    ASSERT_EQ(s.diag_calls.size(), 1u);
    EXPECT_EQ(s.diag_calls[0], r.result.final_dets);
    EXPECT_EQ(r.result.final_dets.size(), 80u);
    EXPECT_EQ(r.result.final_energy, -5.0 + 0.75);
    EXPECT_EQ(r.result.final_coeffs.size(), 80u);
    EXPECT_TRUE(r.result.success);
}

TEST(WorkflowPoolStep, TargetsThresholdsAndEnergies) {
    IterativeWorkflowParams p = quiet_params();
    p.max_iterations = 4;
    p.first_cycle_threshold = 0.001;
    p.threshold = 0.01;
    p.e0 = -3.0;
    p.max_rounds = 4;
    p.threshold_decay = 0.7;
    p.strategy_factor = 3;
    p.pool_strict_target_size = true;
    p.max_pool_size = 999;
    FakeServices s;
    // The 0.0 in second place tests the fallback of e0: iteration 3 would take it from there but
    // returns to the configured -3.0, and iteration 4 takes -2.5 from iteration 3.
    s.energies = {-2.0, 0.0, -2.5, -2.6};
    run(p, s, 12);
    ASSERT_EQ(s.pool_calls.size(), 4u);
    // Iteration 1 uses its own threshold and iteration 2 starts the regular one. From then on the
    // value returned by the pool builder counts, which the scripted service halves.
    const std::vector<double> thresholds{0.001, 0.01, 0.005, 0.0025};
    const std::vector<std::uint64_t> targets{120, 100, 200, 400};  // max(12*10, 100), then 10x
    const std::vector<double> e0{-3.0, -2.0, -3.0, -2.5};  // a zarn energy of exactly 0 is skipped
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(s.pool_calls[i].threshold, thresholds[i]) << i;
        EXPECT_EQ(s.pool_calls[i].target, targets[i]) << i;
        EXPECT_EQ(s.pool_calls[i].config.e0, e0[i]) << i;
        EXPECT_EQ(s.pool_calls[i].config.screening_mode, "hb");
        EXPECT_EQ(s.pool_calls[i].config.max_rounds, 4);
        EXPECT_EQ(s.pool_calls[i].config.threshold_decay, 0.7);
        EXPECT_EQ(s.pool_calls[i].config.strategy_factor, 3);
        EXPECT_TRUE(s.pool_calls[i].config.strict_target_size);
        EXPECT_EQ(s.pool_calls[i].config.max_pool_size, 999);
        // The matrix is computed only for the "mi" strategy, tested below.
        EXPECT_TRUE(s.pool_calls[i].config.mi_matrix.empty());
    }
    // The core coefficients reach pool building normalised (12 equal values).
    for (double c : s.pool_calls[0].coeffs) EXPECT_DOUBLE_EQ(c, 1.0 / std::sqrt(12.0));

    // Without a first-cycle threshold iterations 1 and 2 both use threshold.
    IterativeWorkflowParams q = quiet_params();
    // Three iterations are needed, since the first halved threshold appears in the third.
    q.max_iterations = 3;
    FakeServices t;
    run(q, t);
    EXPECT_EQ(t.pool_calls[0].threshold, 0.01);
    EXPECT_EQ(t.pool_calls[1].threshold, 0.01);
    EXPECT_EQ(t.pool_calls[2].threshold, 0.005);
}

TEST(WorkflowPoolStep, TargetsAreCappedByTheConfigurationCount) {
    // 6 orbitals, 3 + 3 electrons: 400 configurations.
    IterativeWorkflowParams p = quiet_params();
    p.max_iterations = 3;
    // The core set grows from 50 to 60, so the uncapped targets, 10 times as large, would be 500
    // and 600. Only 20 * 20 = 400 configurations exist.
    p.first_cycle_keep_size = 60;
    FakeServices s;
    const RunOutcome r = run(p, s, 50, 0.0, 6, 3, 3);
    EXPECT_EQ(s.pool_calls[0].target, 400u);  // basis 500
    EXPECT_EQ(s.pool_calls[1].target, 400u);  // basis 600
    EXPECT_EQ(r.result.iteration_history[1].target_pool_size, 400);
    // The record of the next target keeps the uncapped 600, while target_pool_size in the
    // following record shows the 400 actually requested.
    EXPECT_EQ(r.result.iteration_history[0].next_target_pool_size, 600);
}

TEST(WorkflowPoolStep, StrategiesChooseModeAndCoefficients) {
    struct Case {
        std::string strategy, mode;
        // What pool building must receive from four initial coefficients of 1.0: normalised to 0.5
        // each, or an empty list for "uniform".
        std::vector<double> coeffs;
    };
    // The two uniform strategies map to mode "hb". Other names, such as "Heat_Bath", reach the
    // pool builder as they are, with their capitals.
    const std::vector<Case> cases{
        {"uniform", "hb", {}},
        {"normalized_uniform", "hb", {0.5, 0.5, 0.5, 0.5}},
        {"hb-pt2", "hb-pt2", {0.5, 0.5, 0.5, 0.5}},
        {"Heat_Bath", "Heat_Bath", {0.5, 0.5, 0.5, 0.5}},
    };
    for (const Case& c : cases) {
        IterativeWorkflowParams p;
        p.verbosity = 2;
        p.max_iterations = 1;
        p.pool_build_strategy = c.strategy;
        FakeServices s;
        const RunOutcome r = run(p, s, 4);
        EXPECT_EQ(s.pool_calls[0].config.screening_mode, c.mode) << c.strategy;
        EXPECT_EQ(s.pool_calls[0].coeffs, c.coeffs) << c.strategy;
        EXPECT_EQ(r.output.find("[C++] Using normalized_uniform coeffs: 0.500000\n") !=
                      std::string::npos,
                  c.strategy == "normalized_uniform")
            << c.strategy;
    }
}

TEST(WorkflowPoolStep, OrbitalPairMatrix) {
    // Two determinants of weight 1/2: orbital 0 doubly occupied, or orbital 1.
    const std::vector<Det> two{{0b01UL, 0b01UL}, {0b10UL, 0b10UL}};
    const double c = std::sqrt(0.5);
    const std::vector<double> m = orbital_pair_matrix(two, {c, c}, 3);
    // Orbitals 0 and 1 hold 2 and 0 electrons in turn, so each has mean 1 while their mean product
    // is 0. The covariance 0 - 1 * 1 has magnitude 1, the value at (0, 1) and (1, 0). The diagonal
    // stays 0, as does the row of the empty orbital 2.
    const std::vector<double> want{0, 1, 0, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(m.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want[i], 1e-15) << i;
    // A single determinant has no fluctuation.
    for (double x : orbital_pair_matrix(std::vector<Det>{{0b011UL, 0b101UL}}, {1.0}, 4))
        EXPECT_EQ(x, 0.0);

    // The "mi" strategy hands the matrix over with mi_dim = n_orb.
    IterativeWorkflowParams p = quiet_params();
    p.max_iterations = 1;
    p.pool_build_strategy = "mi";
    FakeServices s;
    // Seven orbitals give a matrix of 7 * 7 = 49 entries.
    run(p, s, 3, 0.0, 7, 2, 2);
    EXPECT_EQ(s.pool_calls[0].config.screening_mode, "mi");
    EXPECT_EQ(s.pool_calls[0].config.mi_dim, 7);
    EXPECT_EQ(s.pool_calls[0].config.mi_matrix.size(), 49u);
}

TEST(WorkflowZarnStep, GroupAndKeepCounts) {
    struct Case {
        int num_groups;
        double groups_ratio, local_keep, keep;
        std::int64_t n_core;
        std::uint64_t target;
        int m, k;
    };
    // A groups ratio can raise m above num_groups but not lower it: 0.05 * 400 = 20 groups, while
    // 0.05 * 100 = 5 leaves 10. k is rounded up, from the target (995 * 0.1 / 10 = 9.95 gives 10)
    // or, with a local ratio, from the core size (101 * 0.5 / 10 = 5.05 gives 6). Zero groups
    // become one.
    const Case cases[] = {
        {10, 0, 0, 0.1, 10, 1000, 10, 10},   {10, 0.05, 0, 0.1, 400, 1000, 20, 5},
        {10, 0.05, 0, 0.1, 100, 1000, 10, 10}, {10, 0, 0.5, 0.1, 101, 1000, 10, 6},
        {10, 0, 0, 0.1, 10, 995, 10, 10},    {0, 0, 0, 0.1, 10, 995, 1, 100},
        {0, 0.001, 0, 0.5, 10, 7, 1, 4},
    };
    for (const Case& c : cases) {
        IterativeWorkflowParams p;
        p.num_groups = c.num_groups;
        p.num_groups_ratio = c.groups_ratio;
        p.local_zarn_keep_ratio = c.local_keep;
        p.keep_ratio = c.keep;
        const ZarnSizes z = zarn_sizes(c.n_core, c.target, p);
        EXPECT_EQ(z.m, c.m) << c.n_core << " " << c.target;
        EXPECT_EQ(z.k, c.k) << c.n_core << " " << c.target;
    }
    // What the zarn selection receives.
    IterativeWorkflowParams p = quiet_params();
    p.max_iterations = 1;
    p.davidson_init = "warm";
    FakeServices s;
    const RunOutcome r = run(p, s, 10, 0.0, 20, 6, 4);
    ASSERT_EQ(s.zarn_calls.size(), 1u);
    EXPECT_EQ(s.zarn_calls[0].m, 10);
    EXPECT_EQ(s.zarn_calls[0].k, 1);  // ceil(100 * 0.1 / 10)
    // 6 alpha and 4 beta electrons; unequal counts show that the sum is passed.
    EXPECT_EQ(s.zarn_calls[0].n_elec, 10);
    EXPECT_EQ(s.zarn_calls[0].tol, 0.001);
    EXPECT_EQ(s.zarn_calls[0].init_mode, "warm");
    // The selection gets the core set from before the update, here still the initial one.
    EXPECT_EQ(s.zarn_calls[0].core, initial_dets(10));
    EXPECT_EQ(s.zarn_calls[0].core_coeffs.size(), 10u);
    EXPECT_EQ(s.zarn_calls[0].pool.size(), 100u);
    EXPECT_EQ(r.result.iteration_history[0].zarn_m, 10);
    EXPECT_EQ(r.result.iteration_history[0].zarn_k, 1);
}

TEST(WorkflowCoreSetUpdate, SizesAndRanking) {
    const std::vector<double> two{2.0};
    auto update = [](const std::vector<double>& raw_coeffs, int index, std::int64_t n_core,
                     const IterativeWorkflowParams& p, const std::vector<double>& ratios,
                     NoiseState& noise) {
        std::vector<Det> raw;
        // Raw ids start at 100, apart from the old core ids that start at 1. Subtracting 100 below
        // turns a kept determinant back into its position in the raw list.
        for (std::size_t i = 0; i < raw_coeffs.size(); ++i) raw.push_back(det_of(100 + i));
        std::vector<Det> core = initial_dets(static_cast<int>(n_core));
        std::vector<double> core_coeffs(core.size(), 1.0);
        testing::internal::CaptureStdout();
        update_core_set(raw, raw_coeffs, index, p, ratios, noise, core, core_coeffs);
        testing::internal::GetCapturedStdout();
        std::vector<unsigned long> ids;
        for (const Det& d : core) ids.push_back(d.alpha - 100);
        return std::make_pair(ids, core_coeffs);
    };
    IterativeWorkflowParams p = quiet_params();
    p.first_cycle_keep_size = 0;
    NoiseState off;

    // Descending |c|; the kept raw coefficients are normalised.
    auto [ids, coeffs] = update({0.1, -0.9, 0.5}, 0, 1, p, {10.0}, off);
    // Ranked by magnitude, 0.9, 0.5, 0.1, so position 1 comes first despite its negative sign. The
    // target of 1 * 10 is cut to the 3 determinants at hand.
    EXPECT_EQ(ids, (std::vector<unsigned long>{1, 2, 0}));
    const double norm = std::sqrt(0.01 + 0.81 + 0.25);
    // The sign survives both ranking and normalisation.
    EXPECT_DOUBLE_EQ(coeffs[0], -0.9 / norm);
    EXPECT_DOUBLE_EQ(coeffs[2], 0.1 / norm);

    std::vector<double> forty(40), twenty(20);
    for (std::size_t i = 0; i < 40; ++i) forty[i] = 1.0 / (1.0 + i);
    for (std::size_t i = 0; i < 20; ++i) twenty[i] = 1.0 / (1.0 + i);
    // 15 * 1.5 = 22.5 becomes 23; in the next line only 20 raw determinants exist, which caps the
    // size.
    EXPECT_EQ(update(forty, 1, 15, p, {1.5}, off).first.size(), 23u);
    EXPECT_EQ(update(twenty, 1, 15, p, {1.5}, off).first.size(), 20u);
    // The index selects the ratio modulo the list length: index 3 takes 3.0 and index 2 wraps to
    // 2.0.
    EXPECT_EQ(update(forty, 3, 10, p, {2.0, 3.0}, off).first.size(), 30u);
    EXPECT_EQ(update(forty, 2, 10, p, {2.0, 3.0}, off).first.size(), 20u);
    // A ratio of 0 still keeps one determinant. Only an empty raw list, as in the next line, gives
    // an empty core set.
    EXPECT_EQ(update(forty, 1, 15, p, {0.0}, off).first.size(), 1u);
    EXPECT_EQ(update({}, 1, 15, p, {-1.0}, off).first.size(), 0u);
    // All-zero kept coefficients stay zero.
    EXPECT_EQ(update({0.0, 0.0}, 1, 1, p, two, off).second, (std::vector<double>{0.0, 0.0}));

    IterativeWorkflowParams first = p;
    first.first_cycle_keep_size = 10;
    // The first-cycle size applies to index 0 and ignores the ratio; from index 1 on the ratio
    // rules, 3 * 2.0 = 6.
    EXPECT_EQ(update(forty, 0, 3, first, two, off).first.size(), 10u);
    EXPECT_EQ(update(forty, 1, 3, first, two, off).first.size(), 6u);
    IterativeWorkflowParams sched = first;
    // A schedule takes precedence over the first-cycle size. Its 50 is capped by the 40 raw
    // determinants, and its 0 empties the core set at this level, although a whole run refuses
    // such a schedule beforehand.
    sched.core_set_schedule = {50, 0};
    EXPECT_EQ(update(forty, 0, 3, sched, two, off).first.size(), 40u);
    EXPECT_EQ(update(forty, 1, 3, sched, two, off).first.size(), 0u);
}

TEST(WorkflowCoreSetUpdate, RepeatedDeterminantsKeptOnce) {
    const std::vector<Det> raw{det_of(5), det_of(6), det_of(5), det_of(7)};
    const std::vector<double> c{0.9, 0.5, 0.8, 0.1};
    std::vector<Det> core = initial_dets(2);
    std::vector<double> core_coeffs{1.0, 1.0};
    IterativeWorkflowParams p = quiet_params();
    p.first_cycle_keep_size = 0;
    NoiseState off;
    // The target is 2 * 2.0 = 4, but id 5 occurs twice, so 3 remain, and the returned size counts
    // them after the removal. Of the two copies the first in rank, with 0.9, sets the place.
    EXPECT_EQ(update_core_set(raw, c, 0, p, {2.0}, off, core, core_coeffs), 3);
    EXPECT_EQ(core, (std::vector<Det>{det_of(5), det_of(6), det_of(7)}));
}

TEST(WorkflowCoreSetUpdate, SeededNoise) {
    std::vector<Det> raw;
    std::vector<double> c;
    for (int i = 0; i < 30; ++i) {
        raw.push_back(det_of(100 + i));
        c.push_back(1.0 / (1.0 + i));
    }
    IterativeWorkflowParams p;
    p.verbosity = 2;
    p.first_cycle_keep_size = 0;
    p.noise_decay = 0.5;

    // Expected ranking from the standard library's normal distribution, which
    // the seeded sequence follows.
    auto expected = [&](int rounds) {
        // The engine is seeded once and replayed through all earlier rounds, because the noise
        // state continues one random sequence across calls. Reseeding per round would match round
        // 1 alone.
        std::mt19937 engine(42);
        std::normal_distribution<double> normal(0.0, 1.0);
        double strength = 0.3;
        std::vector<double> scores;
        for (int r = 0; r < rounds; ++r) {
            // The fused operation rounds once, where a separate product and sum would round twice;
            // the reference needs the same arithmetic for scores that lie close together.
            scores.clear();
            for (double x : c) scores.push_back(std::fma(normal(engine), strength * 1.0, x));
            strength *= 0.5;
        }
        std::vector<Det> want;
        for (std::uint64_t i : argsort_abs_desc(scores)) want.push_back(raw[i]);
        return want;
    };

    NoiseState noise;
    noise.strength = 0.3;
    for (int round = 1; round <= 3; ++round) {
        // 15 * 2.0 = 30 keeps the whole raw list, so the comparison covers the full ranking, and
        // the norm below runs over all of c.
        std::vector<Det> core = initial_dets(15);
        std::vector<double> core_coeffs(15, 1.0);
        testing::internal::CaptureStdout();
        update_core_set(raw, c, 1, p, {2.0}, noise, core, core_coeffs);
        const std::string out = testing::internal::GetCapturedStdout();
#ifdef __GLIBCXX__
        // The C++ standard fixes the output of mt19937 but not the algorithm of
        // normal_distribution, so the exact order is checked only with libstdc++.
        EXPECT_EQ(core, expected(round)) << "round " << round;
#endif
        // The line shows the strength used, before the decay.
        const std::string strength = round == 1 ? "0.300000" : round == 2 ? "0.150000" : "0.075000";
        EXPECT_NE(out.find("[C++] Noise injection: strength=" + strength + "\n"), std::string::npos);
        // Kept coefficients are the raw ones (normalised), never the scores.
        double norm = 0.0;
        for (double x : c) norm += x * x;
        norm = std::sqrt(norm);
        // Asserted before the loop, which uses the ids of the core set as indices into c.
        ASSERT_EQ(core.size(), c.size());
        for (std::size_t i = 0; i < core.size(); ++i)
            EXPECT_DOUBLE_EQ(core_coeffs[i], c[core[i].alpha - 100] / norm);
    }
    // Three rounds of halving: 0.3 * 0.125 = 0.0375.
    EXPECT_DOUBLE_EQ(noise.strength, 0.0375);

    // A decay of 0 leaves only the first iteration noisy; an empty raw list
    // still decays.
    NoiseState once;
    once.strength = 0.3;
    IterativeWorkflowParams q = quiet_params();
    q.noise_decay = 0.0;
    std::vector<Det> core;
    std::vector<double> core_coeffs;
    // The empty braces give no type to deduce, so the word type is named.
    update_core_set<unsigned long>({}, {}, 1, q, {2.0}, once, core, core_coeffs);
    EXPECT_EQ(once.strength, 0.0);
}

TEST(WorkflowProgress, BarAtVerbosityZero) {
    {
        // Core sizes 10, 30, 100 with max_final_dets 100: 20 + 40 + 140 glyphs.
        IterativeWorkflowParams p;
        p.verbosity = 0;
        p.max_final_dets = 100;
        p.core_set_schedule = {10, 30, 100};
        FakeServices s;
        const RunOutcome r = run(p, s, 5);
        EXPECT_EQ(sizes_after(r.result), (std::vector<std::int64_t>{10, 30, 100}));
        std::string bar;
        for (int i = 0; i < 200; ++i) bar += "\u2588";
        // The whole output is compared, so a glyph too many, a second percentage or a stray log
        // line fails the test.
        EXPECT_EQ(r.output, "[Velnor] " + bar + " 100%\n");
    }
    {
        // verbosity 1 with max_final_dets: lines, no bar.
        IterativeWorkflowParams p;
        p.max_final_dets = 100;
        FakeServices s;
        const RunOutcome r = run(p, s, 5);
        EXPECT_EQ(r.output.find("[Velnor]"), std::string::npos);
        EXPECT_EQ(r.output.find("\u2588"), std::string::npos);
    }
    {
        // verbosity 0 without max_final_dets: nothing at all.
        IterativeWorkflowParams p;
        p.verbosity = 0;
        p.max_iterations = 2;
        FakeServices s;
        EXPECT_TRUE(run(p, s).output.empty());
    }
    // 200 glyphs stand for 100 percent, two for each whole percent: 2/3 is cut to 66 percent and
    // gives 132, not 133. Sizes beyond the limit stop at 200.
    EXPECT_EQ(progress_glyphs(2, 3), 132);
    EXPECT_EQ(progress_glyphs(10, 100), 20);
    EXPECT_EQ(progress_glyphs(1000, 100), 200);
    // A shrinking core set lowers the count, so later growth draws again.
    std::ostringstream out;
    ProgressBar bar(out, true);
    bar.start();
    bar.advance(50, 100);
    bar.advance(10, 100);
    // 50 of 100 draws 100 glyphs. The drop to 10 draws nothing and only lowers the count to 20.
    EXPECT_EQ(bar.drawn(), 20);
    bar.advance(60, 100);
    bar.finish();
    // Growth to 60 needs 120 glyphs and draws 120 - 20 = 100 more, and finish fills the last 80 up
    // to 200. Glyphs already written stay in the stream, so the total exceeds 200.
    EXPECT_EQ(count_of(out.str(), "\u2588"), 100u + 100u + 80u);
}

TEST(WorkflowArchives, WrittenEverySavePeriod) {
    const fs::path dir = fs::temp_directory_path() / ("velnor_wf_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    IterativeWorkflowParams p;
    p.max_iterations = 12;
    // The core set stops growing, but a pool of 10 times its size brings fresh determinants every
    // time, so the no-progress rule does not end the run before iteration 12.
    p.core_set_ratio = {1.0};
    p.save_period = 5;
    p.save_initial = true;
    p.save_pool = true;
    p.output_dir = (dir / "a" / "b").string();  // missing parents are created
    FakeServices s;
    const RunOutcome r = run(p, s, 4);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.output_dir)) names.push_back(e.path().filename());
    // directory_iterator returns entries in no fixed order.
    std::sort(names.begin(), names.end());
    // Periods of 5 within 12 iterations give 5 and 10; the last iteration gets no archive of its
    // own. The initial state is numbered -1, padded to three characters.
    EXPECT_EQ(names, (std::vector<std::string>{"iter_-01.npz", "iter_005.npz", "iter_010.npz"}));
    EXPECT_NE(r.output.find("[C++] \U0001F4BE Saved initial state (iter=-1) \u2192 " +
                            p.output_dir + "/iter_-01.npz\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("[C++] \U0001F4BE Saved iteration 5 \u2192 " + p.output_dir +
                            "/iter_005.npz\n"),
              std::string::npos);

    // Contents: the core set after iteration 5 (the core of iteration 6's pool
    // build) with its coefficients, and the pool of iteration 5.
    auto bytes = [](const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        return ByteBuffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const fs::path want = dir / "want.npz";
    // Calls are stored from index 0, so entry 4 belongs to iteration 5 and entry 5 to iteration 6.
    std::vector<Det> pool5 = s.zarn_calls[4].pool;
    // The coefficients come from the zarn call and not the pool call, because a pool strategy may
    // replace those that the pool builder receives. Comparing bytes requires that the writer puts
    // nothing variable, such as the time, into the archive.
    write_iteration_npz(want.string(), s.pool_calls[5].core, s.zarn_calls[5].core_coeffs, &pool5);
    EXPECT_EQ(bytes(fs::path(p.output_dir) / "iter_005.npz"), bytes(want));
    std::vector<double> initial(4, 0.5);
    write_iteration_npz<unsigned long>(want.string(), initial_dets(4), initial, nullptr);
    EXPECT_EQ(bytes(fs::path(p.output_dir) / "iter_-01.npz"), bytes(want));
    // Removed before the next runs, so that finding the directory afterwards would prove that they
    // created it.
    fs::remove_all(dir);

    // No directory and no archive without output_dir or with save_period <= 0.
    for (int period : {0, -3}) {
        // The copy keeps output_dir and save_initial, so a period of 0 or less must switch off the
        // initial archive as well.
        IterativeWorkflowParams q = p;
        q.save_period = period;
        FakeServices t;
        run(q, t, 4);
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST(WorkflowArchives, FailedSavesAreLoggedAndTheRunGoesOn) {
    const fs::path file = fs::temp_directory_path() / ("velnor_wf_file_" + std::to_string(::getpid()));
    // A regular file at the place of the output folder makes creating the folder fail.
    std::ofstream(file) << "not a directory";
    IterativeWorkflowParams p;
    p.max_iterations = 3;
    p.save_period = 1;
    p.save_initial = true;
    p.output_dir = file.string();
    FakeServices s;
    testing::internal::CaptureStderr();
    const RunOutcome r = run(p, s);
    // One failure for the initial state and three for the iterations. All are logged to standard
    // output, while standard error gets a single warning.
    EXPECT_EQ(count_of(r.output, "[C++] \u26A0\uFE0F Failed to save initial state: "), 1u);
    EXPECT_EQ(count_of(r.output, "[C++] \u26A0\uFE0F Failed to save iteration: "), 3u);
    EXPECT_EQ(count_of(r.output, "Saved"), 0u);
    // Standard error names the first archive and why, once per run.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[C++] Warning: workflow archive " + file.string() +
                  "/iter_-01.npz not saved: cannot create the folder " + file.string() +
                  ": Not a directory; the run goes on (later failed saves of this run are not "
                  "repeated here)\n");
    EXPECT_EQ(r.result.total_iterations, 3);
    EXPECT_TRUE(r.result.success);
    fs::remove(file);
}

TEST(WorkflowLog, LinesInOrderAndStreamFormatUntouched) {
    IterativeWorkflowParams p;
    p.verbosity = 2;
    p.max_iterations = 2;
    // The length of the schedule is shown as the iteration limit, and max_iterations is the same
    // here, so the log reads 1/2 and 2/2.
    p.core_set_schedule = {5, 8};
    p.first_cycle_threshold = 0.002;
    p.noise_strength = 0.1;
    // The log prints six fixed decimals. The caller's stream settings are stored here and must be
    // unchanged after the run.
    const auto flags = std::cout.flags();
    const auto precision = std::cout.precision();
    FakeServices s;
    s.energies = {-1.25, -1.5};
    // Electronic energies -1.25 and -1.5 plus 0.5 of nuclear repulsion give the logged -0.75 and
    // -1.0; the final -5.0 becomes -4.5.
    const RunOutcome r = run(p, s, 10, 0.5, 6, 3, 3);
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), precision);
    const std::vector<std::string> lines{
        "[C++ Workflow] Using core_set_schedule with 2 stages",
        "[C++ Workflow] Starting with 10 initial determinants",
        "[C++ Workflow] Total possible configurations: 400",
        "[C++ Workflow] Sparsity detected: h1=0.500000, eri=0.250000",
        "[C++ Workflow] Double exc table: 7 entries in ",
        std::string(60, '='),
        "[C++] Iteration 1/2",
        "[C++] Building pool with 10 core determinants",
        "[C++] Using first_cycle_threshold=0.002000 for iteration 1",
        "[C++] Pool built: 100 dets in ",
        "[C++] Running ZARN with m=10, k=1",
        "[C++] Iteration 1 energy: -0.750000",
        "[C++] Core set: 10, Raw dets: 100",
        "[C++] Noise injection: strength=0.100000",
        "[C++] Core set (scheduled): 10 -> 5 (schedule[0]=5)",
        "[C++] Iteration 1 time: ",
        "[C++] Iteration 2/2",
        "[C++] Iteration 2 energy: -1.000000",
        "[C++] \u0394E = -0.250000",
        "[C++] Core set (scheduled): 5 -> 8 (schedule[1]=8)",
        "[C++] Core set schedule exhausted, stopping.",
        "[C++] Final energy: -4.500000, Total time: ",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = r.output.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        // The next search starts behind this match, which enforces the order. Other lines may
        // stand in between.
        at = found + line.size();
    }
    // The first-cycle threshold must not be announced again once iteration 2 has begun.
    EXPECT_EQ(r.output.find("[C++] Using first_cycle_threshold", r.output.find("Iteration 2/2")),
              std::string::npos);
}

TEST(WorkflowDriver, EdgeCases) {
    {
        // A schedule entry of 0 would leave a core set of no determinant, whose
        // "energy" is the nuclear repulsion: refused before any service runs.
        IterativeWorkflowParams p = quiet_params();
        p.core_set_schedule = {5, 0};
        FakeServices s;
        try {
            run(p, s, 3, 1.25);
            ADD_FAILURE() << "a schedule entry of 0 was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "IterativeWorkflowParams.core_set_schedule[1] must be at least 1, got 0");
        }
        EXPECT_TRUE(s.pool_calls.empty() && s.diag_calls.empty());
    }
    {
        // Repeated initial determinants enter the core set once; coefficients
        // are normalised; overshoot_factor and random_seed change nothing.
        IterativeWorkflowParams p = quiet_params();
        p.max_iterations = 1;
        p.overshoot_factor = 9.0;
        p.random_seed = 1234;
        FakeServices s;
        // The second copy of id 1 is dropped together with its 7.0. That leaves 3 and 4 with norm
        // 5, hence 0.6 and 0.8; merging the copies would give other numbers.
        const std::vector<Det> dets{det_of(1), det_of(2), det_of(1)};
        testing::internal::CaptureStdout();
        run_iterative_workflow<unsigned long>({}, {}, 5, 5, 20, "m", dets, {3.0, 4.0, 7.0}, 0.0,
                                              p, s);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.pool_calls[0].core, (std::vector<Det>{det_of(1), det_of(2)}));
        EXPECT_EQ(s.zarn_calls[0].core_coeffs, (std::vector<double>{0.6, 0.8}));
    }
    {
        // An empty core_set_ratio behaves as [2.0].
        IterativeWorkflowParams p = quiet_params();
        p.max_iterations = 3;
        p.core_set_ratio.clear();
        FakeServices s;
        EXPECT_EQ(sizes_after(run(p, s).result), (std::vector<std::int64_t>{10, 20, 40}));
    }
    {
        // Failures of a service leave the run as exceptions.
        IterativeWorkflowParams p = quiet_params();
        FakeServices s;
        s.fail_pool = true;
        EXPECT_THROW(run(p, s), std::runtime_error);
    }
    // The folder and the name are joined with a plain slash, so a trailing slash in the folder is
    // doubled. Numbers are padded to three digits and longer ones are not cut.
    EXPECT_EQ(iteration_archive_path("out/", 7), "out//iter_007.npz");
    EXPECT_EQ(iteration_archive_path("d", 42), "d/iter_042.npz");
    EXPECT_EQ(iteration_archive_path("d", 1000), "d/iter_1000.npz");
}
