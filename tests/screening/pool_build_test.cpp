// Pool building in the streaming modes, against a brute-force enumeration of
// the determinant space.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "pool_build_fixtures.hpp"
#include "pool_build_reference.hpp"
#include "screening/double_excitation_table.hpp"
#include "screening/pool_build.hpp"
#include "screening/pool_build_impl.hpp"
#include "screening/sparsity_detection.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

constexpr std::uint64_t kNoTarget = std::uint64_t{1} << 40;

// 7 orbitals, 3 + 3 electrons: 1225 determinants.
const Integrals& system7() { return shared_random_integrals<7, 7>(); }
// 8 orbitals, 3 + 3 electrons: 3136 determinants.
const Integrals& system8() { return shared_random_integrals<8, 8>(); }

// Reference determinant and a few excitations of it, with coefficients.
template <class W>
std::pair<std::vector<DeterminantT<W>>, std::vector<double>> small_expansion() {
    return {{det_of<W>({0, 1, 2}, {0, 1, 2}), det_of<W>({0, 1, 3}, {0, 1, 3}),
             det_of<W>({0, 1, 2}, {0, 2, 4}), det_of<W>({1, 2, 5}, {0, 1, 2}),
             det_of<W>({0, 3, 4}, {0, 1, 2}), det_of<W>({0, 1, 3}, {0, 1, 3})},
            {0.9, -0.2, 0.1, 0.04, -0.01, -0.2}};
}

template <class W>
void expect_well_formed(const std::vector<DeterminantT<W>>& pool, int n_alpha, int n_beta,
                        int n_orb) {
    EXPECT_EQ(as_set(pool).size(), pool.size()) << "determinant listed twice";
    for (const auto& d : pool) {
        EXPECT_EQ(popcount(d.alpha), n_alpha);
        EXPECT_EQ(popcount(d.beta), n_beta);
        for_each_set_bit(d.alpha, [&](int p) { EXPECT_LT(p, n_orb); });
        for_each_set_bit(d.beta, [&](int p) { EXPECT_LT(p, n_orb); });
    }
}

template <class W>
class PoolBuildWidths : public ::testing::Test {};
using Widths = ::testing::Types<SpinString<1>, SpinString<2>, SpinString<8>>;
TYPED_TEST_SUITE(PoolBuildWidths, Widths);

}  // namespace

// With coefficients and one round per threshold, the pool is the initial
// determinants plus every neighbour D' of a filtered initial D with
// |c_D H| above a threshold of the schedule.
TYPED_TEST(PoolBuildWidths, HeatBathWithCoefficientsMatchesBruteForce) {
    using W = TypeParam;
    const Integrals& ints = system7();
    BruteForceSpace<W> bf(ints, 3, 3);
    const auto [initial, coeffs] = small_expansion<W>();

    struct Case {
        double t0, decay, min_threshold;
    };
    // The last case lowers the threshold forty times: later sweeps expand
    // only the children between two thresholds, and skip determinants with
    // none there.
    for (const Case& c : {Case{0.02, 0.5, 0.005}, Case{0.005, 0.3, 0.001}, Case{0.01, 0.5, 0.01},
                          Case{0.05, 0.9, 0.0008}}) {
        PoolBuildConfig cfg;
        cfg.max_rounds = 1;
        cfg.threshold_decay = c.decay;
        cfg.min_threshold = c.min_threshold;
        const auto [pool, thr] = quiet_build(initial, coeffs, ints, c.t0, kNoTarget, cfg);
        const auto ref = reference_stream_build(bf, ints, initial, coeffs, c.t0, kNoTarget, cfg,
                                                c.min_threshold);
        EXPECT_EQ(as_set(pool), ref.set()) << "t0=" << c.t0;
        EXPECT_GT(ref.set().size(), as_set(initial).size() + 10) << "case too trivial";
        EXPECT_LT(ref.set().size(), bf.space().size()) << "case too trivial";
        EXPECT_EQ(thr, ref.threshold);
        expect_well_formed(pool, 3, 3, ints.n);
    }
}

// Without coefficients every round expands what the round before added, up
// to max_rounds rounds per threshold; the initial list is long enough to be
// expanded in several slices.
TYPED_TEST(PoolBuildWidths, HeatBathRoundsMatchBruteForce) {
    using W = TypeParam;
    const Integrals& ints = system8();
    BruteForceSpace<W> bf(ints, 3, 3);
    std::mt19937 rng(1);
    const auto initial = random_determinants<W>(8, 3, 3, 400, rng);
    const DoubleExcTable table = precompute_double_exc_table(ints.n, ints.eri, {}, 0.0);
    const SparsityInfo sparsity = detect_sparsity(ints.n, ints.h1, ints.eri);

    for (int max_rounds : {0, 1, 2, 3}) {
        for (std::uint64_t target : {kNoTarget, std::uint64_t{600}}) {
            PoolBuildConfig cfg;
            cfg.max_rounds = max_rounds;
            cfg.threshold_decay = 0.5;
            cfg.min_threshold = 0.06;
            // The reference merges whole rounds, as the sweep does when it
            // does not stop at the target early.
            cfg.stop_at_target = false;
            const double t0 = 0.1;
            const auto [pool, thr] =
                quiet_build(initial, {}, ints, t0, target, cfg, {}, &sparsity, &table);
            const auto ref = reference_stream_build(bf, ints, initial, {}, t0, target, cfg, 0.0);
            EXPECT_EQ(as_set(pool), ref.set())
                << "max_rounds=" << max_rounds << " target=" << target;
            EXPECT_LT(ref.set().size(), bf.space().size());
            EXPECT_EQ(thr, ref.threshold);
            expect_well_formed(pool, 3, 3, ints.n);
            if (target == kNoTarget) continue;
            EXPECT_GE(pool.size(), target);
            // Stopping at the target may end the last round early: a part of
            // the full round's pool, still at the target.
            cfg.stop_at_target = true;
            const auto [early, thr_early] =
                quiet_build(initial, {}, ints, t0, target, cfg, {}, &sparsity, &table);
            EXPECT_GE(early.size(), target);
            EXPECT_LE(early.size(), pool.size());
            for (const auto& d : early) EXPECT_TRUE(ref.set().count(d));
            EXPECT_EQ(thr_early, thr);
        }
    }
}

// Attentive orbitals restrict every excitation to the listed orbitals.
TEST(PoolBuild, AttentiveOrbitalsRestrictExcitations) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const auto [initial, coeffs] = small_expansion<W>();
    PoolBuildConfig cfg;
    cfg.max_rounds = 0;
    cfg.min_threshold = 1e-3;
    const std::vector<int> attentive = {1, 2, 3, 5};
    const auto [pool, thr] = quiet_build(initial, {}, ints, 1e-2, kNoTarget, cfg, attentive);
    const auto initial_set = as_set(initial);
    std::size_t added = 0;
    for (const auto& d : pool) {
        if (initial_set.count(d)) continue;
        ++added;
        // Some initial determinant turns into d by moving attentive orbitals only.
        bool reached = false;
        for (const auto& p : pool) {
            const auto moved_a = bit_xor(p.alpha, d.alpha);
            const auto moved_b = bit_xor(p.beta, d.beta);
            bool ok = excitation_degree(p, d) >= 1 && excitation_degree(p, d) <= 2;
            auto listed = [&](int o) { ok = ok && (o == 1 || o == 2 || o == 3 || o == 5); };
            for_each_set_bit(moved_a, listed);
            for_each_set_bit(moved_b, listed);
            reached = reached || ok;
        }
        EXPECT_TRUE(reached);
    }
    EXPECT_GT(added, 0u);
    // Orbitals 4 and 6 never change: their occupation matches an initial determinant's.
    std::set<std::pair<unsigned long, unsigned long>> frozen_patterns;
    const unsigned long frozen = (1UL << 0) | (1UL << 4) | (1UL << 6);
    for (const auto& d : initial) frozen_patterns.insert({d.alpha & frozen, d.beta & frozen});
    for (const auto& d : pool)
        EXPECT_TRUE(frozen_patterns.count({d.alpha & frozen, d.beta & frozen}));
}

// The pool does not depend on the determinant width.
TEST(PoolBuild, WidthsAgree) {
    const Integrals& ints = system7();
    const auto [initial1, coeffs] = small_expansion<SpinString<1>>();
    std::vector<DeterminantT<SpinString<3>>> initial3;
    std::vector<DeterminantT<SpinString<8>>> initial8;
    for (const auto& d : initial1) {
        initial3.push_back(widen<SpinString<3>>(d));
        initial8.push_back(widen<SpinString<8>>(d));
    }
    for (const std::string mode : {"heat_bath", "mi", "heat_bath_pt2", "pt2"}) {
        PoolBuildConfig cfg;
        cfg.screening_mode = mode;
        cfg.strategy_factor = 100000;  // PT2: every candidate reaches stage 2
        cfg.min_threshold = 1e-3;
        cfg.e0 = -20.0;
        const auto [p1, t1] = quiet_build(initial1, coeffs, ints, 0.02, 400, cfg);
        const auto [p3, t3] = quiet_build(initial3, coeffs, ints, 0.02, 400, cfg);
        const auto [p8, t8] = quiet_build(initial8, coeffs, ints, 0.02, 400, cfg);
        std::set<DeterminantT<SpinString<8>>> s1, s3;
        for (const auto& d : p1) s1.insert(widen<SpinString<8>>(d));
        for (const auto& d : p3) s3.insert(widen<SpinString<8>>(d));
        EXPECT_EQ(s1, as_set(p8)) << mode;
        EXPECT_EQ(s3, as_set(p8)) << mode;
        EXPECT_EQ(t1, t8);
        EXPECT_EQ(t3, t8);
        EXPECT_GT(p1.size(), initial1.size());
    }
}

// The streaming build merges in frontier order: the same pool, in the same
// order, for every thread count, also when coefficient estimates of added
// determinants (first parent merged) steer later rounds.
TEST(PoolBuild, StreamingIsIndependentOfTheThreadCount) {
    using W = SpinString<1>;
    // 10 orbitals, 4 + 4 electrons: 44100 determinants, enough for merges
    // that run in parallel.
    const Integrals& ints = shared_random_integrals<10, 10>();
    std::mt19937 rng(9);
    const auto initial = random_determinants<W>(10, 4, 4, 300, rng);
    std::vector<double> coeffs(initial.size());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& c : coeffs) c = u(rng) * u(rng);
    const int default_threads = omp_get_max_threads();
    for (const std::string mode : {"heat_bath", "heat_bath_pt2"}) {
        PoolBuildConfig cfg;
        cfg.screening_mode = mode;
        cfg.max_rounds = 3;
        cfg.e0 = -20.0;
        std::vector<std::pair<std::vector<DeterminantT<W>>, double>> runs;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            runs.push_back(quiet_build(initial, coeffs, ints, 0.002, 30000, cfg));
        }
        omp_set_num_threads(default_threads);
        EXPECT_GT(runs[0].first.size(), 30000u);
        expect_well_formed(runs[0].first, 4, 4, 10);
        for (const auto& r : runs) {
            EXPECT_EQ(r.first, runs[0].first) << mode;
            EXPECT_EQ(r.second, runs[0].second) << mode;
        }
    }
}

// 200 random determinants of ten orbitals with random coefficients, and a
// build of them with one round per threshold from 0.05 under a closure
// schedule: the pool, its final threshold and the log.
struct ClosureCase {
    using W = SpinString<1>;
    const Integrals& ints = shared_random_integrals<10, 10>();
    std::vector<DeterminantT<W>> initial;
    std::vector<double> coeffs;
    ClosureCase() {
        std::mt19937 rng(5);
        initial = random_determinants<W>(10, 4, 4, 200, rng);
        coeffs.resize(initial.size());
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& c : coeffs) c = u(rng) * u(rng) * u(rng);
    }
    std::tuple<std::vector<DeterminantT<W>>, double, std::string> build(
        const std::vector<double>& c, std::uint64_t target, std::int32_t cap,
        pool_build_detail::ClosureSchedule schedule, double decay, double floor,
        std::int64_t stagnation = 1000) const {
        PoolBuildConfig cfg;
        cfg.max_rounds = 1;
        cfg.threshold_decay = decay;
        cfg.min_threshold = floor;
        cfg.max_pool_size = cap;
        cfg.max_stagnant_reductions = stagnation;
        testing::internal::CaptureStdout();
        auto r = pool_build_detail::pool_build_with(initial, c, ints.n, ints.h1, ints.eri, 0.05,
                                                    target, {}, 1, cfg, nullptr, nullptr,
                                                    schedule);
        const std::string out = testing::internal::GetCapturedStdout();
        return {std::move(r.first), r.second, out};
    }
};

// A build whose reductions run out before its target admits in one pass
// every child the sweeps down to the threshold floor would add: the same
// pool and final threshold as sweeping on, with and without coefficients, at
// 1 and 3 threads, whether the pass is tried after a number of reductions or
// because the last sweep's growth is small beside the room left. A target
// or cap that the pass would reach leaves the pool as it was, and the sweeps
// go on to the same end.
TEST(PoolBuild, ClosureGivesThePoolOfTheRemainingSweeps) {
    const ClosureCase cc;
    const auto& initial = cc.initial;
    const auto& coeffs = cc.coeffs;
    const int default_threads = omp_get_max_threads();
    using pool_build_detail::ClosureSchedule;
    auto build = [&](const std::vector<double>& c, std::uint64_t target, std::int32_t cap,
                     ClosureSchedule schedule) { return cc.build(c, target, cap, schedule, 0.8, 2e-4); };
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    const ClosureSchedule never{kNever, kNever, kNever};
    for (const auto& [c, early] : {std::pair{coeffs, ClosureSchedule{4, kNever, kNever}},
                                   std::pair{std::vector<double>{}, ClosureSchedule{4, kNever, kNever}},
                                   std::pair{coeffs, ClosureSchedule{kNever, 1, kNever}},
                                   std::pair{std::vector<double>{}, ClosureSchedule{kNever, 1, kNever}}}) {
        const auto [swept, t_swept, log_swept] = build(c, kNoTarget, 0, never);
        EXPECT_EQ(log_swept.find("Closure"), std::string::npos);
        const std::size_t n = swept.size();
        ASSERT_GT(n, initial.size() + 100) << "case too trivial";
        ASSERT_LT(n, 44100u) << "case too trivial";
        for (int threads : {1, 3}) {
            omp_set_num_threads(threads);
            const auto [closed, t_closed, log_closed] = build(c, kNoTarget, 0, early);
            EXPECT_EQ(as_set(closed), as_set(swept));
            EXPECT_EQ(t_closed, t_swept);
            EXPECT_NE(log_closed.find("[PoolBuild] Closure: +"), std::string::npos) << log_closed;
            EXPECT_NE(log_closed.find("[PoolBuild] threshold too small ("), std::string::npos);
            // Just above the final pool: closed. At it, or capped there: the
            // pass is refused and the sweeps reach the target or cap.
            const auto [near, t_near, log_near] = build(c, n + 1, 0, early);
            EXPECT_EQ(as_set(near), as_set(swept));
            EXPECT_NE(log_near.find("Closure: +"), std::string::npos);
            for (const auto& [target, cap] : {std::pair<std::uint64_t, std::int32_t>{n, 0},
                                              {kNoTarget, static_cast<std::int32_t>(n)}}) {
                const auto [refused, t_refused, log_refused] = build(c, target, cap, early);
                const auto [plain, t_plain, log_plain] = build(c, target, cap, never);
                EXPECT_EQ(refused, plain);
                EXPECT_EQ(t_refused, t_plain);
                EXPECT_EQ(log_refused.find("Closure: +"), std::string::npos);
            }
        }
        omp_set_num_threads(default_threads);
    }
}

// A build with a target closes over the sweeps that should fill part of the
// room left: the same pool and final threshold as sweeping, with and
// without coefficients, at 1 and 3 threads, for targets across the growth,
// and under a cap.
TEST(PoolBuild, PartialClosureGivesThePoolOfTheSweeps) {
    const ClosureCase cc;
    const auto& coeffs = cc.coeffs;
    const int default_threads = omp_get_max_threads();
    using pool_build_detail::ClosureSchedule;
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    auto build = [&](const std::vector<double>& c, std::uint64_t target, std::int32_t cap,
                     ClosureSchedule schedule, std::int64_t stagnation = 1000) {
        return cc.build(c, target, cap, schedule, 0.9, 1e-5, stagnation);
    };
    int closures = 0;
    for (const auto& c : {coeffs, std::vector<double>{}}) {
        for (const auto& [target, cap] : {std::pair<std::uint64_t, std::int32_t>{3000, 0},
                                          {8000, 0}, {20000, 0}, {kNoTarget, 12000}}) {
            SCOPED_TRACE(target);
            const auto [swept, t_swept, log_swept] = build(c, target, cap, {kNever, kNever, kNever});
            EXPECT_EQ(log_swept.find("Closure"), std::string::npos);
            for (int threads : {1, 3}) {
                omp_set_num_threads(threads);
                const auto [closed, t_closed, log_closed] = build(c, target, cap, {kNever, kNever, 2});
                EXPECT_EQ(as_set(closed), as_set(swept));
                EXPECT_EQ(t_closed, t_swept);
                if (log_closed.find("[PoolBuild] Closure: +") != std::string::npos) ++closures;
            }
            omp_set_num_threads(default_threads);
        }
    }
    EXPECT_GE(closures, 8);
    // Without a target, and with the full closure kept out by a short
    // stagnation limit, the room is vast: no pass, and the sweeps' end.
    const auto [swept, t_swept, log_swept] = build(coeffs, kNoTarget, 0, {kNever, kNever, kNever}, 3);
    const auto [closed, t_closed, log_closed] = build(coeffs, kNoTarget, 0, {kNever, 2, 2}, 3);
    EXPECT_EQ(closed, swept);
    EXPECT_EQ(t_closed, t_swept);
}

// An admitted closure pass covers its frontier: every child above its
// threshold is in the pool, and each position's bound caps the children it
// left out. A second pass at a lower threshold, which expands the covered
// positions only below the first, admits what one pass from the start does.
TEST(PoolBuild, AdmittedClosureCoversItsFrontier) {
    using W = SpinString<1>;
    using Det = DeterminantT<W>;
    const ClosureCase cc;
    const Integrals& ints = cc.ints;
    const DoubleExcTable table = precompute_double_exc_table(ints.n, ints.eri, {}, 1e-10);
    const SparsityInfo sparsity = detect_sparsity(ints.n, ints.h1, ints.eri);
    const std::unordered_set<int> none;
    PoolBuildConfig cfg;
    cfg.max_rounds = 1;
    const double inf = std::numeric_limits<double>::infinity();
    const double h_max = 1e6;  // every initial determinant passes the frontier filter
    auto start = [&](PoolBuildState<W>& s) {
        s.use_coeffs = true;
        s.use_frontier_coeffs = true;
        s.unreached.assign(cc.initial.size(), inf);
        s.next_unreached = s.unreached;
        for (const Det& d : cc.initial) s.pool_map.try_emplace(d, inf);
    };
    auto expect_cover = [&](const PoolBuildState<W>& s, double threshold) {
        EXPECT_EQ(s.covered_threshold, threshold);
        std::vector<double> coeffs;
        std::vector<std::int64_t> index;
        const auto frontier =
            filter_frontier(cc.initial, cc.coeffs, true, h_max, 0, threshold, coeffs, &index);
        ASSERT_EQ(frontier.size(), cc.initial.size());
        EXPECT_EQ(s.covered_length, frontier.size());
        for (std::size_t p = 0; p < frontier.size(); ++p) {
            const double t = threshold / pool_parent_scale(coeffs[p], true);
            const double bound = s.unreached[static_cast<std::size_t>(index[p])];
            for (const auto& [child, h] : heat_bath_expand(frontier[p], ints.n, table, ints.h1,
                                                           ints.eri, 0.0, none, &sparsity)) {
                if (std::fabs(h) > t)
                    EXPECT_TRUE(s.pool_map.find(child)) << "position " << p;
                else
                    EXPECT_LE(std::fabs(h), bound) << "position " << p;
            }
        }
    };
    PoolBuildState<W> twice(ints.h1, ints.eri, ints.n, cfg, table, sparsity, none);
    PoolBuildState<W> once(ints.h1, ints.eri, ints.n, cfg, table, sparsity, none);
    start(twice);
    start(once);
    const int default_threads = omp_get_max_threads();
    omp_set_num_threads(3);
    ASSERT_TRUE(pool_build_close(twice, cc.initial, cc.coeffs, h_max, 0.01, kNoTarget));
    const std::size_t after_first = twice.pool_map.size();
    ASSERT_GT(after_first, cc.initial.size() + 100) << "case too trivial";
    expect_cover(twice, 0.01);
    ASSERT_TRUE(pool_build_close(twice, cc.initial, cc.coeffs, h_max, 0.002, kNoTarget));
    ASSERT_GT(twice.pool_map.size(), after_first + 100) << "case too trivial";
    expect_cover(twice, 0.002);
    ASSERT_TRUE(pool_build_close(once, cc.initial, cc.coeffs, h_max, 0.002, kNoTarget));
    omp_set_num_threads(default_threads);
    const auto twice_keys = twice.pool_map.keys(), once_keys = once.pool_map.keys();
    EXPECT_EQ(std::set<Det>(twice_keys.begin(), twice_keys.end()),
              std::set<Det>(once_keys.begin(), once_keys.end()));
}

// A frontier whose children would pass the target many times over stops
// soon after the target, not at the end of its chunk.
TEST(PoolBuild, StopAtTargetBoundsTheOvershoot) {
    using W = SpinString<1>;
    const Integrals& ints = shared_random_integrals<10, 10>();
    std::mt19937 rng(2);
    const auto initial = random_determinants<W>(10, 4, 4, 2000, rng);
    PoolBuildConfig cfg;
    cfg.stop_at_target = false;
    const auto [whole, t_whole] = quiet_build(initial, {}, ints, 0.002, 3000, cfg);
    cfg.stop_at_target = true;
    const auto [early, t_early] = quiet_build(initial, {}, ints, 0.002, 3000, cfg);
    EXPECT_GT(whole.size(), 20000u);
    EXPECT_GE(early.size(), 3000u);
    EXPECT_LT(early.size(), whole.size() / 2);
    const auto whole_set = as_set(whole);
    for (const auto& d : early) EXPECT_TRUE(whole_set.count(d));
}

// Mode strings: aliases, "uniform" and "mi" without a matrix, and unknown
// strings all stream like "heat_bath" (without strict truncation).
TEST(PoolBuild, StreamingModeStringsGiveTheHeatBathPool) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const auto [initial, coeffs] = small_expansion<W>();
    PoolBuildConfig base;
    base.max_rounds = 1;
    base.min_threshold = 2e-3;
    const auto [expected, t_expected] = quiet_build(initial, coeffs, ints, 0.01, kNoTarget, base);
    for (const std::string mode : {"hb", "uniform", "mi", "Heat_Bath", "", "heat bath"}) {
        PoolBuildConfig cfg = base;
        cfg.screening_mode = mode;
        const auto [pool, thr] = quiet_build(initial, coeffs, ints, 0.01, kNoTarget, cfg);
        EXPECT_EQ(as_set(pool), as_set(expected)) << "mode '" << mode << "'";
        EXPECT_EQ(thr, t_expected);
    }
}

TEST(PoolBuild, StartLineShowsModeAsGivenAndItsFactor) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const std::vector<DeterminantT<W>> initial = {det_of<W>({0, 1, 2}, {0, 1, 2})};
    struct Case {
        std::string mode;
        int strategy_factor;
        std::string expected;
    };
    for (const Case& c : {Case{"hb", -1, "mode=hb, factor=1\n"},
                          Case{"uniform", 0, "mode=uniform, factor=1\n"},
                          Case{"mi", -1, "mode=mi, factor=20\n"},
                          Case{"HB", -1, "mode=HB, factor=20\n"},
                          Case{"heat_bath", 3, "mode=heat_bath, factor=3\n"},
                          Case{"hb-pt2", -1, "mode=hb-pt2, factor=20, e0=-1.5\n"},
                          Case{"pt2", 2, "mode=pt2, factor=2, e0=-1.5, attentive_orbitals=3\n"}}) {
        PoolBuildConfig cfg;
        cfg.screening_mode = c.mode;
        cfg.strategy_factor = c.strategy_factor;
        cfg.e0 = -1.5;
        const std::vector<int> attentive =
            c.mode == "pt2" ? std::vector<int>{0, 1, 2} : std::vector<int>{};
        const std::string out = logged_build(initial, {}, ints, 0.5, 1, cfg, 1, attentive).out;
        EXPECT_NE(out.find("[PoolBuild] Starting pool build: target_size=1, threshold=0.5, " +
                           c.expected),
                  std::string::npos)
            << out;
    }
}

// Edge cases of the loop: pools that need no sweep, empty input, repeats.
TEST(PoolBuild, InitialPoolAtTargetRunsNoSweep) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const auto [initial, coeffs] = small_expansion<W>();  // 6 entries, 5 distinct
    for (std::uint64_t target : {0, 3, 5}) {
        for (bool strict : {false, true}) {
            PoolBuildConfig cfg;
            cfg.strict_target_size = strict;
            const auto [pool, thr] = quiet_build(initial, coeffs, ints, 0.01, target, cfg);
            EXPECT_EQ(pool.size(), 5u);
            EXPECT_EQ(as_set(pool), as_set(initial));
            EXPECT_EQ(thr, 0.01);
        }
    }
}

TEST(PoolBuild, EmptyInitialPoolEndsAtTheThresholdFloor) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    PoolBuildConfig cfg;
    cfg.threshold_decay = 0.1;
    cfg.min_threshold = 1e-6;
    const auto [pool, thr, out] =
        logged_build(std::vector<DeterminantT<W>>{}, {}, ints, 1e-3, 10, cfg, 1);
    EXPECT_TRUE(pool.empty());
    double expected = 1e-3;
    while (!(expected < cfg.min_threshold)) expected *= cfg.threshold_decay;
    EXPECT_EQ(thr, expected);
    EXPECT_NE(out.find("[PoolBuild] threshold too small ("), std::string::npos) << out;

    // A decay that never lowers the threshold ends by stagnation.
    cfg.threshold_decay = 1.0;
    cfg.max_stagnant_reductions = 4;
    const auto [pool2, thr2, out2] =
        logged_build(std::vector<DeterminantT<W>>{}, {}, ints, 1e-3, 10, cfg, 1);
    EXPECT_TRUE(pool2.empty());
    EXPECT_EQ(thr2, 1e-3);
    EXPECT_NE(out2.find("[PoolBuild] no progress for 4 threshold reductions, stopping.\n"),
              std::string::npos)
        << out2;
}

// The reductions end for any threshold and decay the builder is handed, the
// tries of the closure included: an infinite threshold (which a decay above 1
// reaches and hands back to the caller) and a decay just below 1, with which
// counting the reductions left down to the floor would not end in practice.
TEST(PoolBuild, ReductionsEndForAnyThresholdAndDecay) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const auto [initial, coeffs] = small_expansion<W>();
    const double inf = std::numeric_limits<double>::infinity();
    const int default_threads = omp_get_max_threads();
    struct Case {
        double threshold, decay;
        bool ends_infinite;
    };
    for (const Case c : {Case{inf, 0.5, true}, Case{1e-3, std::nextafter(1.0, 0.0), false},
                         Case{1e300, 1e10, true}}) {
        for (int threads : {1, 2}) {
            omp_set_num_threads(threads);
            PoolBuildConfig cfg;
            cfg.max_rounds = 1;  // the setting under which the closure is tried
            cfg.threshold_decay = c.decay;
            cfg.max_stagnant_reductions = 40;
            const auto [pool, thr, out] =
                logged_build(initial, coeffs, ints, c.threshold, kNoTarget, cfg, 1);
            for (const auto& d : initial) EXPECT_TRUE(as_set(pool).count(d));
            EXPECT_NE(out.find("[PoolBuild] no progress for 40 threshold reductions, stopping.\n"),
                      std::string::npos)
                << c.threshold << " " << c.decay;
            EXPECT_EQ(thr == inf, c.ends_infinite);
        }
    }
    omp_set_num_threads(default_threads);
}

TEST(PoolBuild, MaxPoolSizeCapsTheStreamingMerge) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const auto [initial, coeffs] = small_expansion<W>();
    PoolBuildConfig cfg;
    cfg.max_pool_size = 40;
    const auto [pool, thr, out] = logged_build(initial, coeffs, ints, 1e-3, kNoTarget, cfg, 1);
    EXPECT_EQ(pool.size(), 40u);
    EXPECT_EQ(thr, 1e-3);
    EXPECT_NE(out.find("[PoolBuild] max_pool_size reached (40), stopping merge.\n"),
              std::string::npos);
    EXPECT_NE(out.find("[PoolBuild] target_size reached, stopping.\n"), std::string::npos);
    for (const auto& d : initial) EXPECT_TRUE(as_set(pool).count(d));
}

// Log lines: the texts of the loop, and no change of the stream's number
// format for later output.
TEST(PoolBuild, LogLinesLeaveTheStreamFormatAlone) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const auto [initial, coeffs] = small_expansion<W>();
    const auto flags = std::cout.flags();
    const auto precision = std::cout.precision();
    for (const std::string mode : {"heat_bath", "pt2", "uniform"}) {
        PoolBuildConfig cfg;
        cfg.screening_mode = mode;
        cfg.strict_target_size = true;
        cfg.min_threshold = 1e-3;
        testing::internal::CaptureStdout();
        pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.05, 300, {}, 2, cfg);
        std::cout << 0.1234567 << "\n";
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::cout.flags(), flags);
        EXPECT_EQ(std::cout.precision(), precision);
        EXPECT_NE(out.find("\n0.123457\n"), std::string::npos) << out;
        EXPECT_NE(out.find("[PoolBuild] Final pool size: "), std::string::npos);
        EXPECT_NE(out.find(", final threshold: "), std::string::npos);
        EXPECT_NE(out.find("[PoolBuild] Round 1: pool_size=5, frontier_size="), std::string::npos);
        EXPECT_NE(out.find("[PoolBuild] use_coeffs: 1, screening_mode: " + mode + "\n"),
                  std::string::npos);
        EXPECT_NE(out.find("[PoolBuild] precompute_double_exc_table: "), std::string::npos);
        EXPECT_NE(out.find("[PoolBuild] RSS after pool_map(reserve+fill 5): "), std::string::npos);
        EXPECT_NE(out.find(" \xE2\x86\x92 "), std::string::npos) << "reduction line";
        EXPECT_NE(out.find("[PoolBuild] Strict truncation: "), std::string::npos);
        if (mode == "pt2")
            EXPECT_NE(out.find("[PoolBuild] Stage 2: computing PT2 for top "), std::string::npos);
        else
            EXPECT_NE(out.find("[PoolBuild] Streamed "), std::string::npos);
    }
    // Verbosity 0 prints nothing.
    EXPECT_EQ(logged_build(initial, coeffs, ints, 0.05, 300, PoolBuildConfig{}, 0).out, "");
}

TEST(PoolBuild, ThresholdLinesUseFourDigitScientific) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const std::vector<DeterminantT<W>> initial = {det_of<W>({0, 1, 2}, {0, 1, 2})};
    PoolBuildConfig cfg;
    cfg.max_rounds = 1;
    cfg.min_threshold = 0.2;
    const std::string out = logged_build(initial, {}, ints, 0.4, kNoTarget, cfg, 1).out;
    EXPECT_NE(out.find(" new), threshold 4.0000e-01 \xE2\x86\x92 2.0000e-01, frontier=1, "
                       "stagnant="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[PoolBuild] threshold too small (1.0000e-01 < 2.0000e-01), stopping to "
                       "prevent infinite loop.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("final threshold: 1.0000e-01\n"), std::string::npos) << out;
}

// Arguments that do not fit together are refused before any work.
TEST(PoolBuild, RefusesInconsistentArguments) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const auto hf = det_of<W>({0, 1, 2}, {0, 1, 2});
    const std::vector<DeterminantT<W>> initial = {hf, det_of<W>({0, 1, 3}, {0, 1, 2})};
    const std::vector<double> coeffs = {0.9, 0.1};
    OneBodyIntegrals ragged = ints.h1;
    ragged[3].pop_back();
    std::vector<double> short_eri = ints.eri;
    short_eri.pop_back();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* what;
        std::vector<DeterminantT<W>> dets;
        std::vector<double> coeffs;
        int n_orb;
        const OneBodyIntegrals* h1;
        const std::vector<double>* eri;
        double threshold;
        std::vector<int> attentive;
        PoolBuildConfig cfg;
    };
    PoolBuildConfig pt2;
    pt2.screening_mode = "hb-pt2";
    PoolBuildConfig pt2_nan = pt2;
    pt2_nan.e0 = nan;
    PoolBuildConfig pt2_inf = pt2;
    pt2_inf.e0 = std::numeric_limits<double>::infinity();
    PoolBuildConfig mi_small;
    mi_small.screening_mode = "mi";
    mi_small.mi_matrix.assign(36, 0.1);
    mi_small.mi_dim = 6;
    PoolBuildConfig mi_short;
    mi_short.mi_matrix.assign(48, 0.1);
    mi_short.mi_dim = 7;
    const std::vector<Case> cases = {
        {"coefficients shorter", initial, {0.9}, 7, &ints.h1, &ints.eri, 0.01, {}, {}},
        {"coefficients longer", initial, {0.9, 0.1, 0.0}, 7, &ints.h1, &ints.eri, 0.01, {}, {}},
        {"n_orb 0", initial, coeffs, 0, &ints.h1, &ints.eri, 0.01, {}, {}},
        {"n_orb beyond width", initial, coeffs, 65, &ints.h1, &ints.eri, 0.01, {}, {}},
        {"n_orb not h1's", initial, coeffs, 6, &ints.h1, &ints.eri, 0.01, {}, {}},
        {"ragged h1", initial, coeffs, 7, &ragged, &ints.eri, 0.01, {}, {}},
        {"short eri", initial, coeffs, 7, &ints.h1, &short_eri, 0.01, {}, {}},
        {"orbital beyond n_orb", {hf, det_of<W>({0, 1, 7}, {0, 1, 2})}, coeffs, 7, &ints.h1,
         &ints.eri, 0.01, {}, {}},
        {"attentive beyond n_orb", initial, coeffs, 7, &ints.h1, &ints.eri, 0.01, {1, 7}, {}},
        {"negative attentive", initial, coeffs, 7, &ints.h1, &ints.eri, 0.01, {-1, 2}, {}},
        {"NaN threshold", initial, coeffs, 7, &ints.h1, &ints.eri, nan, {}, {}},
        {"NaN e0", initial, coeffs, 7, &ints.h1, &ints.eri, 0.01, {}, pt2_nan},
        {"infinite e0", initial, coeffs, 7, &ints.h1, &ints.eri, 0.01, {}, pt2_inf},
        {"mi_dim below n_orb", initial, coeffs, 7, &ints.h1, &ints.eri, 0.01, {}, mi_small},
        {"mi_matrix short", initial, coeffs, 7, &ints.h1, &ints.eri, 0.01, {}, mi_short},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_THROW(pool_build(c.dets, c.coeffs, c.n_orb, *c.h1, *c.eri, c.threshold, 100,
                                c.attentive, 1, c.cfg),
                     std::invalid_argument)
            << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    }
    // A NaN e0 is not read outside the PT2 modes.
    PoolBuildConfig hb_nan;
    hb_nan.e0 = nan;
    EXPECT_NO_THROW(quiet_build(initial, coeffs, ints, 0.05, 20, hb_nan));
}

// A failure inside a parallel region reaches the caller as an exception.
TEST(PoolBuild, ErrorsInsideParallelRegionsReachTheCaller) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    const auto [initial, coeffs] = small_expansion<W>();
    SparsityInfo wrong = detect_sparsity(ints.n, ints.h1, ints.eri);
    wrong.eri_by_orbital.resize(ints.n + 1);  // does not fit n_orb: the kernel refuses it
    for (const std::string mode : {"heat_bath", "heat_bath_pt2"}) {
        PoolBuildConfig cfg;
        cfg.screening_mode = mode;
        testing::internal::CaptureStdout();
        EXPECT_THROW(pool_build(initial, coeffs, ints.n, ints.h1, ints.eri, 0.01, 100, {}, 0, cfg,
                                &wrong),
                     std::invalid_argument)
            << mode;
        testing::internal::GetCapturedStdout();
    }
}

// Mode "mi" multiplies each score by 1 + w * m, m the largest weight among
// the pairs of changed orbitals; strict truncation then keeps by that score.
TEST(PoolBuild, MiWeightsRankTheKeptDeterminants) {
    using W = SpinString<1>;
    const Integrals& ints = system7();
    BruteForceSpace<W> bf(ints, 3, 3);
    const auto [initial, coeffs] = small_expansion<W>();
    PoolBuildConfig cfg;
    cfg.screening_mode = "mi";
    cfg.max_rounds = 1;
    cfg.strict_target_size = true;
    cfg.mi_dim = 9;  // wider than n_orb
    cfg.mi_matrix.assign(81, 0.0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.2, 1.0);
    for (double& v : cfg.mi_matrix) v = u(rng);
    const double t = 0.004;
    const std::uint64_t target = 60;
    const auto [pool, thr] = quiet_build(initial, coeffs, ints, t, target, cfg);
    ASSERT_EQ(pool.size(), target);

    // One round at t: the score of a new determinant is its best record.
    std::map<DeterminantT<W>, double> scored;
    const auto initial_set = as_set(initial);
    const double h_max = h_max_of(ints, initial);
    for (std::size_t i = 0; i < initial.size(); ++i) {
        if (!(std::fabs(coeffs[i]) >= t / h_max)) continue;
        const auto& parent = initial[i];
        const double t_child = t / std::fabs(coeffs[i]);
        for (const auto& [child, h] : bf.children(parent, t_child, cfg.min_threshold)) {
            if (initial_set.count(child)) continue;
            std::vector<int> changed;
            auto add = [&](int p) { changed.push_back(p); };
            for_each_set_bit(bit_andnot(parent.alpha, child.alpha), add);
            for_each_set_bit(bit_andnot(child.alpha, parent.alpha), add);
            for_each_set_bit(bit_andnot(parent.beta, child.beta), add);
            for_each_set_bit(bit_andnot(child.beta, parent.beta), add);
            double m = 0.0;
            for (std::size_t a = 0; a < changed.size(); ++a)
                for (std::size_t b = a + 1; b < changed.size(); ++b)
                    m = std::max(m, cfg.mi_matrix[changed[a] * cfg.mi_dim + changed[b]]);
            const double score = std::fabs(coeffs[i] * h) * (1.0 + cfg.mi_weight * m);
            double& s = scored[child];
            s = std::max(s, score);
        }
    }
    ASSERT_GT(scored.size() + initial_set.size(), target) << "needs a cut";
    std::set<DeterminantT<W>> kept;
    for (const auto& d : pool)
        if (!initial_set.count(d)) kept.insert(d);
    for (const auto& d : initial_set) EXPECT_TRUE(as_set(pool).count(d));
    expect_best_by_score(kept, scored, target - initial_set.size());
}
