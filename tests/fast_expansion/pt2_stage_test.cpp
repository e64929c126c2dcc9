/*
 * Tests the stage that runs the PT2 correction once per round, appends its results to the
 * histories and, in adaptive mode, picks the threshold of the next round. Most tests replace the
 * PT2 routine by ScriptedPT2, which returns preset numbers and records the options it was given,
 * so the stage's decisions and log lines can be checked without a real system. run_stage wraps
 * such a call and captures what is printed. The threshold passes from round to round through the
 * caller's carried variable, where 0 means that no round has set it yet. The typed test at the end
 * runs the real routine and compares it with direct calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <regex>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "fast_expansion/corrections.hpp"
#include "fast_expansion/pt2_stage.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using W1 = unsigned long;

namespace {

// Stands in for the PT2 routine: returns the scripted corrections in call order
// and records the options of each call.
struct ScriptedPT2 {
    // The parameters carry the names of the members; in the initialiser list the name outside the
    // parentheses is the member and the one inside is the parameter.
    explicit ScriptedPT2(std::vector<double> corrections, double screening_estimate = 0.0,
                         double sampling_estimate = 0.0)
        : corrections(std::move(corrections)),
          screening_estimate(screening_estimate),
          sampling_estimate(sampling_estimate) {}

    std::vector<double> corrections;
    double screening_estimate;
    double sampling_estimate;
    // One entry per call, so its size is both the number of calls made and the position in the
    // script.
    std::vector<PT2Config<W1>> calls;

    // The returned function holds a pointer to this object, so the object has to outlive it and
    // must not be moved in between.
    PT2Routine<W1> routine() {
        return [this](const auto&, const auto&, double, const auto&, const auto&, int,
                      const PT2Config<W1>& c) {
            // Checked before the call is recorded, so an unexpected call throws without being
            // counted and the index into corrections below stays in range.
            if (calls.size() >= corrections.size()) throw std::logic_error("unscripted call");
            calls.push_back(c);
            PT2Result<W1> r;
            r.delta_pt2 = corrections[calls.size() - 1];
            r.variance_ext = 10.0 * static_cast<double>(calls.size());
            r.screening_error_estimate = screening_estimate;
            // Grows with the call count: the history keeps the last run's.
            r.sampling_error_estimate = sampling_estimate * static_cast<double>(calls.size());
            r.time_seconds = 0.25;
            return r;
        };
    }
};

struct StageRun {
    ExpansionResult<W1> result;
    std::string out;
};

// Runs one round with empty determinants, coefficients and integrals, which is enough because the
// scripted routine ignores them. carried is read and updated in place, so a test can pass the same
// variable to several rounds.
StageRun run_stage(ScriptedPT2& pt2, const std::optional<PT2Config<W1>>& config, int verbose,
                   double& carried, int round = 0, double energy = -1.0) {
    StageRun run;
    std::ostringstream out;
    // std::cout is pointed at a local stream and has to be put back on both ways out; otherwise it
    // would keep a pointer to a buffer destroyed on return.
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    try {
        run_pt2_stage<W1>(round, {}, {}, energy, {}, {}, 0, config, verbose, carried, run.result,
                          pt2.routine());
    } catch (...) {
        std::cout.rdbuf(saved);
        throw;
    }
    std::cout.rdbuf(saved);
    run.out = out.str();
    return run;
}

// verbose is 1 here so that a test can tell whether the stage passed the record's own level to the
// routine or replaced it.
PT2Config<W1> adaptive_config(double eps, double target) {
    PT2Config<W1> c;
    c.eps_hc_filter = eps;
    c.screening_error_target = target;
    c.verbose = 1;
    return c;
}

// One run per round: at the carried threshold (eps_hc_filter before the
// first), whose screening estimate sets the next round's: none of the
// kScreeningStep steps below the target, else one per halving of the
// relative error that the target asks for, at most kPT2AdaptiveSteps.
TEST(PT2Stage, AdaptiveTable) {
    const double eps0 = 1e-4;
    struct Case {
        const char* name;
        double target;
        double carried_in;
        double correction;
        double estimate;  // the run's screening error estimate
        double start_eps;
        int steps;
    } cases[] = {
        {"below the target", 0.03, 0.0, -0.1, 0.001, eps0, 0},
        {"rel equal to the target", 0.25, 0.0, -1.0, 0.25, eps0, 1},
        {"four times the target", 0.03, 0.0, -1.0, 0.12, eps0, 3},
        {"far off", 0.03, 0.0, -0.1, 0.1, eps0, kPT2AdaptiveSteps},
        {"zero correction", 0.03, 0.0, 1e-16, 0.5, eps0, 0},
        {"carried start", 0.03, 2e-6, -0.2, 0.0, 2e-6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPT2 pt2{{c.correction}, c.estimate};
        const auto config = adaptive_config(eps0, c.target);
        double carried = c.carried_in;
        const StageRun run = run_stage(pt2, config, 1, carried);
        ASSERT_EQ(pt2.calls.size(), 1u);
        EXPECT_EQ(pt2.calls[0].eps_hc_filter, c.start_eps);
        // In adaptive mode the routine gets a changed copy of the options: the starting threshold,
        // a target of 0, and verbose 0 because the stage itself runs at level 1.
        EXPECT_EQ(pt2.calls[0].screening_error_target, 0.0);
        EXPECT_EQ(pt2.calls[0].verbose, 0);
        // Each step multiplies the threshold by 0.3, so 3 steps take 1e-4 to 2.7e-6.
        const double next = c.start_eps * std::pow(0.3, c.steps);
        EXPECT_NEAR(carried, next, 1e-12 * next);
        EXPECT_EQ(run.result.pt2_history, std::vector<double>{c.correction});
        EXPECT_EQ(run.result.variance_ext_history, std::vector<double>{10.0});
        EXPECT_EQ(run.result.screening_error_history, std::vector<double>{c.estimate});
        EXPECT_EQ(run.out.find(", next eps=") != std::string::npos, c.steps > 0);
        EXPECT_EQ(config.eps_hc_filter, eps0);  // the record itself is not changed
    }
}

// The first round has a relative error of 0.5 and tightens by the full number of steps. The second
// must start from that threshold instead of eps_hc_filter and, with 1e-4 / 0.1 = 0.001 below the
// target, leave it as it is.
TEST(PT2Stage, ThresholdCarriedAcrossRounds) {
    const auto config = adaptive_config(1e-4, 0.03);
    double carried = 0.0;
    ScriptedPT2 far_off{{-1.0}, 0.5};
    run_stage(far_off, config, 0, carried, 0);
    const double after_first = carried;
    EXPECT_NEAR(after_first, 1e-4 * std::pow(0.3, kPT2AdaptiveSteps), 1e-12 * after_first);
    ScriptedPT2 agreeing{{-0.1}, 1e-4};
    const StageRun next = run_stage(agreeing, config, 0, carried, 1);
    EXPECT_EQ(agreeing.calls[0].eps_hc_filter, after_first);
    EXPECT_NEAR(carried, after_first, 1e-12 * after_first);
    EXPECT_EQ(next.out, "");  // verbose 0 prints nothing
}

// Adaptive mode needs both a target and a nonzero filter. With either missing, the options reach
// the routine unchanged, verbose 3 included, and the carried threshold is neither used nor
// altered.
TEST(PT2Stage, PlainModeAndOff) {
    struct Case {
        const char* name;
        double eps;
        double target;
        double estimate;
        double sampling;
    } cases[] = {{"no target", 1e-5, 0.0, 2e-6, 0.0},
                 {"no filter", 0.0, 0.03, 0.0, 0.0},
                 {"sampled", 0.0, 0.0, 0.0, 5e-3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPT2 pt2{{-0.125}, c.estimate, c.sampling};
        auto config = adaptive_config(c.eps, c.target);
        config.verbose = 3;
        // Differs from every threshold in the table, so using it or overwriting it by mistake
        // would show.
        double carried = 7e-7;
        const StageRun run = run_stage(pt2, config, 1, carried, 2, -10.0);
        ASSERT_EQ(pt2.calls.size(), 1u);
        EXPECT_EQ(pt2.calls[0].eps_hc_filter, c.eps);
        EXPECT_EQ(pt2.calls[0].screening_error_target, c.target);
        EXPECT_EQ(pt2.calls[0].verbose, 3);
        EXPECT_EQ(carried, 7e-7);
        EXPECT_EQ(run.result.pt2_history, std::vector<double>{-0.125});
        EXPECT_EQ(run.result.screening_error_history, std::vector<double>{c.estimate});
        EXPECT_EQ(run.result.sampling_error_history, std::vector<double>{c.sampling});
        EXPECT_EQ(run.out.find("[PT2 adaptive]"), std::string::npos);
        EXPECT_NE(run.out.find("[FE Round 2] PT2: ΔE = -0.1250000000, σ²_ext = 10.0000000000, "
                               "E_var+PT2 = -10.1250000000, time="),
                  std::string::npos);
        // The error line appears as soon as one of the two estimates is positive, so the "no
        // filter" row, with both at 0, prints none.
        EXPECT_EQ(run.out.find("PT2 screen err") != std::string::npos,
                  c.estimate > 0.0 || c.sampling > 0.0);
    }
    // An empty script makes any call throw, which shows that a stage without a PT2 record never
    // runs the routine. It still appends a 0 to each history, keeping them at one entry per round.
    ScriptedPT2 unused{std::vector<double>{}};
    double carried = 0.0;
    const StageRun off = run_stage(unused, std::nullopt, 2, carried);
    EXPECT_EQ(off.result.pt2_history, std::vector<double>{0.0});
    EXPECT_EQ(off.result.variance_ext_history, std::vector<double>{0.0});
    EXPECT_EQ(off.result.screening_error_history, std::vector<double>{0.0});
    EXPECT_EQ(off.result.sampling_error_history, std::vector<double>{0.0});
    EXPECT_EQ(off.out, "");
}

TEST(PT2Stage, LogLinesAndFormat) {
    ScriptedPT2 pt2{{-0.0200000000}, 1e-3, 1e-5};
    double carried = 0.0;
    // Format settings belong to std::cout and not to its buffer, so run_stage's redirection does
    // not hide a change the stage leaves behind. An unusual precision makes such a change visible.
    std::cout << std::setprecision(4);
    const auto flags = std::cout.flags();
    const StageRun run = run_stage(pt2, adaptive_config(1e-5, 0.01), 2, carried, 4, -76.5);
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), 4);
    // Back to the stream's default precision, so that later tests print as usual.
    std::cout.precision(6);
    EXPECT_EQ(pt2.calls[0].verbose, 1);  // routine output on above verbose 1
    // The numbers follow from the script: 1e-3 / 0.02 is 5 %, five times the target, which takes 3
    // halvings and gives 1e-5 x 0.027 = 2.7e-07. The routine's time is scripted as 0.25 and prints
    // as 0.2, while the round's time is measured and can only be matched by pattern.
    const std::regex expected(
        R"(\[PT2 adaptive\] eps=1\.0e-05, ΔE_PT2=-0\.0200000000, screen_err=1\.000e-03 \(5\.00%\), time=0\.2s, next eps=2\.7e-07\n)"
        R"(\[FE Round 4\] PT2: ΔE = -0\.0200000000, σ²_ext = 10\.0000000000, E_var\+PT2 = -76\.5200000000, time=\d+\.\ds\n)"
        R"(\[FE Round 4\] PT2 screen err: 1\.000e-03 Ha \(5\.00%\), sampling s\.e\.: 1\.000e-05 Ha \(0\.05%\)\n)");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

TEST(PT2Stage, ExceptionPushesNothing) {
    ScriptedPT2 no_script{std::vector<double>{}};  // the run throws
    double carried = 0.0;
    ExpansionResult<W1> result;
    // Called directly and not through run_stage, whose result would be lost with the exception.
    // Both the histories and the carried threshold must be as they were before the call.
    EXPECT_THROW(run_pt2_stage<W1>(0, {}, {}, -1.0, {}, {}, 0, adaptive_config(1e-5, 0.03), 0,
                                   carried, result, no_script.routine()),
                 std::logic_error);
    EXPECT_TRUE(result.pt2_history.empty());
    EXPECT_EQ(carried, 0.0);
}

// With the real routine: plain mode gives its correction, adaptive mode that
// of the threshold its round starts from.
template <class T>
class PT2StageEngine : public testing::Test {};
using FeWidths = testing::Types<std::integral_constant<int, 1>, std::integral_constant<int, 2>>;
TYPED_TEST_SUITE(PT2StageEngine, FeWidths);

TYPED_TEST(PT2StageEngine, MatchesDirectCalls) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const auto& sys = velnor_test::FeSystem<K>::get();
    const Eigen::MatrixXd H = velnor_test::dense_hamiltonian(sys.subset, sys.ints);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(H);
    // The lowest eigenpair of the dense Hamiltonian supplies a consistent energy and coefficient
    // vector for the subset.
    const double E = eig.eigenvalues()(0);
    const Eigen::VectorXd v = eig.eigenvectors().col(0);
    const std::vector<double> c(v.data(), v.data() + v.size());
    PT2Config<W> config;
    config.sketch_width = 4096;
    config.eps_hc_filter = 1e-3;
    config.screening_error_target = 0.0;
    config.verbose = 0;

    ExpansionResult<W> result;
    double carried = 0.0;
    // With no routine given the stage uses the real one. The target is 0, so this is plain mode
    // and carried stays 0, which lets the adaptive round below start from eps_hc_filter.
    run_pt2_stage<W>(0, sys.subset, c, E, sys.ints.h1, sys.ints.eri, sys.n_orb, config, 0,
                     carried, result);
    const auto direct = semistoch_sketch_pt2<W>(sys.subset, c, E, sys.ints.h1, sys.ints.eri,
                                                sys.n_orb, config);
    EXPECT_LT(direct.delta_pt2, 0.0);
    EXPECT_NEAR(result.pt2_history.at(0), direct.delta_pt2, 1e-12);

    // Adaptive: the run at eps_hc_filter, whose own screening estimate sets
    // the next threshold; the next round runs there, the integral lists kept
    // from the first round's call.
    config.screening_error_target = 1e-9;
    // Declared outside the calls because both adaptive rounds share it; the comparison with direct
    // calls, which get no cache, shows that keeping the lists does not change the result.
    PT2ListCache lists;
    run_pt2_stage<W>(1, sys.subset, c, E, sys.ints.h1, sys.ints.eri, sys.n_orb, config, 0,
                     carried, result, {}, &lists);
    EXPECT_NEAR(result.pt2_history.at(1), direct.delta_pt2, 1e-12);
    EXPECT_EQ(result.screening_error_history.at(1), direct.screening_error_estimate);
    const int steps =
        adaptive_steps(direct.screening_error_estimate / std::fabs(direct.delta_pt2), 1e-9);
    // Without a step the next round would repeat the same threshold and the last comparison would
    // prove nothing about carrying it.
    ASSERT_GT(steps, 0);
    EXPECT_NEAR(carried, 1e-3 * std::pow(0.3, steps), 1e-15);
    run_pt2_stage<W>(2, sys.subset, c, E, sys.ints.h1, sys.ints.eri, sys.n_orb, config, 0,
                     carried, result, {}, &lists);
    auto next = config;
    next.eps_hc_filter = 1e-3 * std::pow(0.3, steps);
    const auto at_next = semistoch_sketch_pt2<W>(sys.subset, c, E, sys.ints.h1, sys.ints.eri,
                                                 sys.n_orb, next);
    EXPECT_NEAR(result.pt2_history.at(2), at_next.delta_pt2, 1e-12);
}

}  // namespace
