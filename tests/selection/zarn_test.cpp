#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/determinant_hash.hpp"
#include "model_systems.hpp"
#include "screening/sparsity_detection.hpp"
#include "selection/zarn.hpp"
#include "selection/zarn_groups.hpp"
#include "selection/zarn_impl.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

template <class W>
using DetList = std::vector<DeterminantT<W>>;
template <class W>
using DetSet = std::unordered_set<DeterminantT<W>, DeterminantHash>;

template <class W>
DetSet<W> as_set(const DetList<W>& v) {
    return DetSet<W>(v.begin(), v.end());
}

// Captures std::cout for the lifetime of the object.
class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// A pool of random determinants of a model system (with some repeats) and a
// core made of the lowest-diagonal determinants, some of them also in the pool.
template <class W>
struct Setup {
    ModelSystem sys;
    DetList<W> pool;
    DetList<W> core;
    DetList<W> pool_and_core;  // distinct, pool order then core
    double full_energy = 0.0;  // ground state of pool_and_core
};

template <class W>
Setup<W> make_setup(ModelSystem sys, int n_alpha, int n_beta, std::size_t pool_size,
                    std::size_t core_size, unsigned seed) {
    Setup<W> s;
    s.sys = std::move(sys);
    auto all = full_space<W>(s.sys.n_orb, n_alpha, n_beta);
    std::vector<double> diag(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        diag[i] = compute_H_ij(all[i], all[i], s.sys.h1, s.sys.eri);
    std::vector<std::size_t> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return diag[a] < diag[b]; });
    for (std::size_t i = 0; i < core_size; ++i) s.core.push_back(all[order[i]]);

    std::mt19937_64 rng(seed);
    std::shuffle(order.begin() + static_cast<long>(core_size), order.end(), rng);
    // Two core members and the rest drawn from outside the core.
    s.pool.push_back(s.core[0]);
    for (std::size_t i = core_size; s.pool.size() < pool_size; ++i) s.pool.push_back(all[order[i]]);
    s.pool.push_back(s.core[1]);
    s.pool.push_back(s.pool[5]);  // a repeat

    DetSet<W> seen;
    for (const auto* list : {&s.pool, &s.core})
        for (const auto& d : *list)
            if (seen.insert(d).second) s.pool_and_core.push_back(d);
    s.full_energy = dense_ground_state(s.pool_and_core, s.sys).energy;
    return s;
}

template <class W>
std::tuple<double, DetList<W>, std::vector<double>> zarn(const Setup<W>& s,
                                                         const std::vector<int>& groups,
                                                         const std::vector<int>& keeps,
                                                         int verbosity = 0,
                                                         const SparsityInfo* info = nullptr,
                                                         const std::vector<double>& core_coeffs = {},
                                                         const std::string& mode = "warm") {
    return run_zarn<W>(s.pool, s.sys.h1, s.sys.eri, "model", 0, 1e-9, s.sys.n_orb, groups, keeps,
                       false, s.core, verbosity, info, core_coeffs, mode);
}

// The result is a set of distinct determinants inside pool and core that holds
// the core, and its energy and vector are the exact ground state of that set.
template <class W>
void expect_consistent(const std::tuple<double, DetList<W>, std::vector<double>>& res,
                       const Setup<W>& s, double energy_tol = 1e-8) {
    const auto& [energy, dets, coeffs] = res;
    const DetSet<W> got = as_set(dets);
    ASSERT_EQ(got.size(), dets.size()) << "repeated determinant in the result";
    const DetSet<W> allowed = as_set(s.pool_and_core);
    for (const auto& d : dets) EXPECT_TRUE(allowed.count(d));
    for (const auto& d : s.core) EXPECT_TRUE(got.count(d));
    ASSERT_EQ(coeffs.size(), dets.size());
    const GroundState ref = dense_ground_state(dets, s.sys);
    EXPECT_NEAR(energy, ref.energy, energy_tol);
    if (energy_tol <= 1e-8) {
        EXPECT_NEAR(overlap_magnitude(coeffs, ref.vector), 1.0, 1e-7);
    }
    // Variational: never below the ground state of everything it chose from.
    EXPECT_GE(energy, s.full_energy - 1e-9);
}

template <class T>
class Zarn : public ::testing::Test {};
using AllWidths = ::testing::Types<SpinString<1>, SpinString<2>, SpinString<3>, SpinString<4>,
                                   SpinString<5>, SpinString<6>, SpinString<7>, SpinString<8>>;
TYPED_TEST_SUITE(Zarn, AllWidths);

}  // namespace

// One group holding the whole pool keeps everything: the exact ground state of
// pool plus core.
TYPED_TEST(Zarn, OneGroupIsExactSubspaceGroundState) {
    using W = TypeParam;
    const auto s = make_setup<W>(random_molecule(6, 31), 3, 3, 200, 12, 1);
    for (int k : {-1, 1000}) {
        const auto res = zarn(s, {1}, {k});
        expect_consistent(res, s);
        EXPECT_EQ(as_set(std::get<1>(res)), as_set(s.pool_and_core));
        EXPECT_NEAR(std::get<0>(res), s.full_energy, 1e-8);
    }
}

// Several groups: every group keeps exactly k when it has k non-core members.
TEST(ZarnOne, SeveralGroupsInvariants) {
    using W = SpinString<1>;
    const auto s = make_setup<W>(random_molecule(7, 8), 3, 3, 600, 25, 2);
    const std::size_t n_core = s.core.size();
    const std::size_t n_free = s.pool_and_core.size() - n_core;

    struct Case {
        int m;
        const char* mode;
    };
    for (const Case& c : {Case{2, "warm"}, Case{16, "warm"}, Case{5, "warm"}, Case{5, "lowest_diag"},
                          Case{5, "lowest_diag_noise"}, Case{5, "random"}, Case{5, "multi_random"}}) {
        SCOPED_TRACE(std::string(c.mode) + ", m = " + std::to_string(c.m));
        const int k = static_cast<int>(n_free / static_cast<std::size_t>(c.m)) / 3;
        const auto res = zarn(s, {c.m}, {k}, 0, nullptr, {}, c.mode);
        expect_consistent(res, s);
        EXPECT_EQ(std::get<1>(res).size(), n_core + static_cast<std::size_t>(c.m * k));
    }
    // Two rounds: the second round chooses from what the first one kept.
    const auto res = zarn(s, {6, 3}, {40, 20});
    expect_consistent(res, s);
    EXPECT_EQ(std::get<1>(res).size(), n_core + 60);
}

// One group keeps the largest coefficients of its own ground state.
TEST(ZarnOne, OneGroupKeepsLargestCoefficients) {
    using W = SpinString<1>;
    const auto s = make_setup<W>(random_molecule(6, 12), 3, 2, 150, 6, 3);
    const GroundState full = dense_ground_state(s.pool_and_core, s.sys);
    const std::size_t n_core = s.core.size();
    const std::size_t n_free = s.pool_and_core.size() - n_core;
    const int k = 30;
    const auto res = zarn(s, {1}, {k});
    expect_consistent(res, s);
    const DetSet<W> kept = as_set(std::get<1>(res));
    ASSERT_EQ(kept.size(), n_core + k);
    // pool_and_core lists the free determinants first, then the core.
    double min_kept = 1e9, max_dropped = 0.0;
    for (std::size_t i = 0; i < n_free; ++i) {
        const double c = std::fabs(full.vector(static_cast<Eigen::Index>(i)));
        if (kept.count(s.pool_and_core[i]))
            min_kept = std::min(min_kept, c);
        else
            max_dropped = std::max(max_dropped, c);
    }
    EXPECT_GE(min_kept, max_dropped - 1e-6);
}

TEST(ZarnOne, KeepSizesZeroNegativeAndMoreGroupsThanDeterminants) {
    using W = SpinString<1>;
    const auto s = make_setup<W>(random_molecule(6, 40), 2, 2, 60, 5, 4);
    // k = 0: only the core is left.
    auto res = zarn(s, {4}, {0});
    expect_consistent(res, s);
    EXPECT_EQ(as_set(std::get<1>(res)), as_set(s.core));
    // A negative k keeps every non-core member.
    res = zarn(s, {3}, {-2});
    EXPECT_EQ(as_set(std::get<1>(res)), as_set(s.pool_and_core));
    // More groups than free determinants: one member per group at most.
    res = zarn(s, {1000}, {1});
    expect_consistent(res, s);
    EXPECT_EQ(as_set(std::get<1>(res)), as_set(s.pool_and_core));
}

TEST(ZarnOne, NoRounds) {
    using W = SpinString<1>;
    const auto s = make_setup<W>(random_molecule(6, 41), 3, 3, 80, 4, 5);
    // The pool alone (deduplicated, core not added) is diagonalised.
    const auto res = zarn(s, {}, {});
    DetList<W> distinct_pool;
    DetSet<W> seen;
    for (const auto& d : s.pool)
        if (seen.insert(d).second) distinct_pool.push_back(d);
    EXPECT_EQ(std::get<1>(res), distinct_pool);
    const GroundState ref = dense_ground_state(distinct_pool, s.sys);
    EXPECT_NEAR(std::get<0>(res), ref.energy, 1e-8);

    const auto empty = run_zarn<W>({}, s.sys.h1, s.sys.eri, "", 0, 1e-6, s.sys.n_orb, {}, {},
                                   false, {}, 0, nullptr, {}, "warm");
    EXPECT_EQ(std::get<0>(empty), 0.0);
    EXPECT_TRUE(std::get<1>(empty).empty());
    EXPECT_TRUE(std::get<2>(empty).empty());
}

TEST(ZarnOne, EmptyPoolOrNoCore) {
    using W = SpinString<1>;
    auto s = make_setup<W>(random_molecule(5, 42), 2, 2, 40, 4, 6);
    // No pool: every round keeps just the core.
    auto only_core = s;
    only_core.pool.clear();
    only_core.pool_and_core = s.core;
    only_core.full_energy = dense_ground_state(s.core, s.sys).energy;
    auto res = zarn(only_core, {3, 2}, {5, 5});
    expect_consistent(res, only_core);
    EXPECT_EQ(as_set(std::get<1>(res)), as_set(s.core));
    // No core: groups are built without a core block.
    auto no_core = s;
    no_core.core.clear();
    no_core.pool_and_core.clear();
    DetSet<W> seen;
    for (const auto& d : no_core.pool)
        if (seen.insert(d).second) no_core.pool_and_core.push_back(d);
    no_core.full_energy = dense_ground_state(no_core.pool_and_core, no_core.sys).energy;
    res = zarn(no_core, {4}, {3});
    expect_consistent(res, no_core);
    EXPECT_EQ(std::get<1>(res).size(), 12u);
}

TEST(ZarnOne, RepeatedCoreEntriesAndCoefficients) {
    using W = SpinString<1>;
    auto s = make_setup<W>(random_molecule(6, 43), 3, 3, 120, 8, 7);
    // Known core coefficients seed the starts; a repeated core entry is one.
    const GroundState core_state = dense_ground_state(s.core, s.sys);
    std::vector<double> coeffs(core_state.vector.data(),
                               core_state.vector.data() + core_state.vector.size());
    auto repeated = s;
    repeated.core.push_back(s.core[2]);
    coeffs.push_back(coeffs[2]);
    for (const auto& c : {coeffs, std::vector<double>{0.5}}) {
        const auto res = zarn(repeated, {3}, {15}, 0, nullptr, c, "warm");
        expect_consistent(res, repeated);
        EXPECT_EQ(std::get<1>(res).size(), s.core.size() + 45);
    }
}

// On-site integrals only: the record is diagonal, no alpha table is built, and
// the given record and the computed one give the same exact result on the
// plain ring, whose low states are near-degenerate.
TEST(ZarnOne, HubbardWithDiagonalSparsity) {
    using W = SpinString<1>;
    const auto s = make_setup<W>(hubbard_ring(7, 1.0, 3.0), 3, 3, 300, 10, 8);
    const SparsityInfo info = detect_sparsity(s.sys.n_orb, s.sys.h1, s.sys.eri);
    ASSERT_TRUE(info.diagonal);
    for (const SparsityInfo* record : {&info, static_cast<const SparsityInfo*>(nullptr)}) {
        for (const char* mode : {"warm", "lowest_diag_noise"}) {
            SCOPED_TRACE(mode);
            expect_consistent(zarn(s, {1}, {-1}, 0, record, {}, mode), s);
            const auto res = zarn(s, {4}, {20}, 0, record, {}, mode);
            expect_consistent(res, s);
            EXPECT_EQ(std::get<1>(res).size(), s.core.size() + 80);
        }
    }
    CoutCapture capture;
    zarn(s, {2}, {5}, 2);
    EXPECT_NE(capture.text().find("[Zarn] Sparsity detected: h1="), std::string::npos);
    EXPECT_NE(capture.text().find(", diagonal=1\n"), std::string::npos);
    EXPECT_NE(capture.text().find("[Zarn] Alpha topology: 0 keys, "), std::string::npos);
}

TEST(ZarnOne, BadRoundSizes) {
    using W = SpinString<1>;
    const auto s = make_setup<W>(random_molecule(5, 44), 2, 2, 40, 4, 9);
    {
        // keep_sizes shorter than group_sizes: refused before anything runs.
        CoutCapture capture;
        EXPECT_THROW(zarn(s, {2, 2}, {3}, 2), std::invalid_argument);
        EXPECT_EQ(capture.text(), "");
    }
    {
        // m = 0 in round 2: round 1 runs, round 2 starts and fails.
        CoutCapture capture;
        try {
            zarn(s, {4, 0}, {3, 3}, 1);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "m must be positive");
        }
        const std::string text = capture.text();
        EXPECT_NE(text.find("[Zarn] Round 1 end. Pool="), std::string::npos);
        EXPECT_NE(text.find("[Zarn] Round 2 (m=0, k=3)"), std::string::npos);
        EXPECT_EQ(text.find("[Zarn] Final"), std::string::npos);
    }
    EXPECT_THROW(zarn(s, {-3}, {3}), std::invalid_argument);
}

TEST(ZarnOne, LogLinesKeepTheStreamFormat) {
    using W = SpinString<1>;
    const auto s = make_setup<W>(random_molecule(5, 45), 2, 2, 60, 4, 10);
    const auto flags = std::cout.flags();
    const auto precision = std::cout.precision();
    std::string text;
    {
        CoutCapture capture;
        zarn(s, {3}, {4}, 2);
        std::cout << 0.5 << "\n";
        text = capture.text();
    }
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), precision);
    for (const char* line :
         {"[Zarn] Start. Pool=62\n", "[Zarn] Core-core H precomputed: 4 dets, ",
          "[Zarn] Round 1 (m=3, k=4)\n", "[Zarn] Pool: removed 2 core dets before partitioning\n",
          "[Zarn] Alpha topology: ", "[Zarn] Phase1(H build)=", "s  Phase2(Davidson+sel)=",
          "[Zarn] Round 1 end. Pool=16\n", "[Zarn] Final diagonalization...\n", "[Zarn] Final E="})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Dense integrals: the computed record is not used and not reported.
    EXPECT_EQ(text.find("Sparsity"), std::string::npos);
    // Ten decimals on the energy, and the next number prints as before.
    const auto at = text.find("[Zarn] Final E=");
    const auto end = text.find('\n', at);
    const std::string energy = text.substr(at + 15, end - at - 15);
    EXPECT_EQ(energy.size() - energy.find('.') - 1, 10u) << energy;
    EXPECT_EQ(text.substr(end + 1), "0.5\n");

    CoutCapture quiet;
    zarn(s, {3}, {4}, 0);
    EXPECT_EQ(quiet.text(), "");
}

// Group g holds perm[g], perm[g + m], ... followed by the core, whatever the
// thread count.
TEST(ZarnOne, PartitionDealsRoundRobin) {
    using W = SpinString<1>;
    DetList<W> free_pool, core;
    for (unsigned long i = 0; i < 3; ++i) core.push_back({1000 + i, 0});
    std::vector<std::uint64_t> perm;
    // A small pool is dealt on the calling thread, a large one in parallel.
    for (const auto& [n, m] : std::vector<std::pair<unsigned long, int>>{
             {103, 1}, {103, 7}, {103, 103}, {103, 150}, {300000, 7}}) {
        free_pool.clear();
        for (unsigned long i = 0; i < n; ++i) free_pool.push_back({i + 1, i});
        perm.resize(free_pool.size());
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), std::mt19937_64(5));
        std::vector<DetList<W>> expected(static_cast<std::size_t>(m));
        for (std::size_t p = 0; p < perm.size(); ++p)
            expected[p % static_cast<std::size_t>(m)].push_back(free_pool[perm[p]]);
        for (auto& g : expected) g.insert(g.end(), core.begin(), core.end());
        for (int threads : {1, 4}) {
            const int old = omp_get_max_threads();
            omp_set_num_threads(threads);
            const auto groups = partition_into_groups<W>(free_pool, perm, m, core);
            omp_set_num_threads(old);
            EXPECT_EQ(groups, expected) << n << " determinants, " << m << " groups, " << threads
                                        << " threads";
        }
    }
    EXPECT_THROW(partition_into_groups<W>(free_pool, perm, 0, core), std::invalid_argument);
    perm.pop_back();
    EXPECT_THROW(partition_into_groups<W>(free_pool, perm, 3, core), std::invalid_argument);
}

// The loop over the groups takes the threads only when all groups together
// hold enough members to pay for them: ten groups of a few dozen (the first
// iterations of a workflow) run on the calling thread.
TEST(ZarnOne, GroupLoopThreadsFollowTheWork) {
    using W = SpinString<1>;
    auto groups_of = [](std::size_t m, std::size_t size) {
        std::vector<DetList<W>> groups(m);
        for (std::size_t g = 0; g < m; ++g)
            for (std::size_t i = 0; i < size; ++i)
                groups[g].push_back({static_cast<unsigned long>(i), static_cast<unsigned long>(g)});
        return groups;
    };
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    EXPECT_EQ(zarn_detail::group_loop_threads<W>(groups_of(10, 30)), 1);
    EXPECT_EQ(zarn_detail::group_loop_threads<W>(groups_of(10, 300)), 4);
    EXPECT_EQ(zarn_detail::group_loop_threads<W>(groups_of(1, 3000)), 1);
    // Fewer groups than threads, each large enough for threads of its own.
    EXPECT_EQ(zarn_detail::group_loop_threads<W>(groups_of(2, 5000)), 1);
    omp_set_num_threads(2);
    EXPECT_EQ(zarn_detail::group_loop_threads<W>(groups_of(10, 150)), 1);
    EXPECT_EQ(zarn_detail::group_loop_threads<W>(groups_of(10, 300)), 2);
    omp_set_num_threads(saved);
}

// The group phase gives the same matrices and selects the same determinants
// at one and at many threads; each group matrix is that group's Hamiltonian.
// Small groups are built and solved in parallel over the groups, each on its
// thread; large groups are built one after another on all threads, eight
// solved in parallel over the groups and the last two one after another with
// parallel products. Built and solved in one pass, they select the same
// determinants too, also when the loop over the groups leaves a last round
// (ten groups on four threads): its groups are solved right after their
// builds (small groups), after the loop with parallel products (groups of
// 468,000 stored elements), or built and solved before the loop on all
// threads (groups whose core block alone holds 392,000).
TEST(ZarnOne, GroupPhaseSameAtAnyThreadCount) {
    using W = SpinString<1>;
    struct Case {
        int n_orb, electrons, core, pool, m;
    };
    for (const Case& c : {Case{8, 3, 40, 1500, 6}, Case{10, 4, 3000, 41100, 10},
                          Case{10, 4, 6500, 3000, 10}}) {
        SCOPED_TRACE(c.core);
        const ModelSystem sys = random_molecule(c.n_orb, 13);
        DetList<W> all = full_space<W>(sys.n_orb, c.electrons, c.electrons);
        std::shuffle(all.begin(), all.end(), std::mt19937_64(3));
        const DetList<W> core(all.begin(), all.begin() + c.core);
        const DetList<W> free_pool(all.begin() + c.core,
                                   all.begin() + std::min<int>(c.core + c.pool, all.size()));
        std::vector<std::uint64_t> perm(free_pool.size());
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), std::mt19937_64(4));
        const auto groups = partition_into_groups<W>(free_pool, perm, c.m, core);
        const SparseHamiltonian core_h =
            build_sparse_hamiltonian<W>(core, sys.h1, sys.eri, false, sys.n_orb, nullptr, 0, -1, nullptr, nullptr);

        const int saved = omp_get_max_threads();
        std::vector<std::vector<SparseHamiltonian>> matrices;
        std::vector<DetList<W>> selected;
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            matrices.push_back(build_group_hamiltonians<W>(groups, core_h, nullptr, sys.h1, sys.eri,
                                                           false, sys.n_orb, nullptr));
            selected.push_back(
                solve_groups<W>(groups, matrices.back(), core_h, 30, 1e-9, "lowest_diag", core, {}));
            std::sort(selected.back().begin(), selected.back().end());
        }
        for (int threads : {1, 3, 4}) {
            SCOPED_TRACE(threads);
            omp_set_num_threads(threads);
            double phase1 = -1.0, phase2 = -1.0;
            DetList<W> one_pass = zarn_detail::build_and_solve_groups<W>(
                groups, core_h, nullptr, sys.h1, sys.eri, false, sys.n_orb, nullptr, 30, 1e-9,
                "lowest_diag", core, {}, phase1, phase2);
            std::sort(one_pass.begin(), one_pass.end());
            EXPECT_EQ(one_pass, selected[0]);
            EXPECT_GE(phase1, 0.0);
            EXPECT_GE(phase2, 0.0);
        }
        omp_set_num_threads(saved);
        EXPECT_EQ(selected[0], selected[1]);
        EXPECT_EQ(selected[0].size(), static_cast<std::size_t>(c.m) * 30u);
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const SparseHamiltonian& a = matrices[0][g];
            const SparseHamiltonian& b = matrices[1][g];
            ASSERT_EQ(a.nonZeros(), b.nonZeros());
            EXPECT_TRUE(std::equal(a.valuePtr(), a.valuePtr() + a.nonZeros(), b.valuePtr()));
            EXPECT_TRUE(std::equal(a.innerIndexPtr(), a.innerIndexPtr() + a.nonZeros(), b.innerIndexPtr()));
            if (g > 0 && c.m == 10) continue;  // one large direct build is enough
            // The group's matrix and the shared core block at its core rows
            // make up the group's Hamiltonian.
            const SparseHamiltonian direct = build_sparse_hamiltonian<W>(
                groups[g], sys.h1, sys.eri, false, sys.n_orb, nullptr, 0, -1, nullptr, nullptr);
            const int offset = static_cast<int>(groups[g].size()) - c.core;
            std::vector<HamiltonianTriplet> shifted;
            for (int r = 0; r < core_h.outerSize(); ++r)
                for (SparseHamiltonian::InnerIterator it(core_h, r); it; ++it)
                    shifted.emplace_back(offset + r, offset + static_cast<int>(it.col()), it.value());
            SparseHamiltonian placed(a.rows(), a.cols());
            placed.setFromTriplets(shifted.begin(), shifted.end());
            EXPECT_NEAR(SparseHamiltonian(a + placed - direct).norm(), 0.0, 1e-12);
        }
    }
}

// Deduplication of large pools runs split by hash over the threads: the same
// first occurrences, in the same order, as one pass over the list.
TEST(ZarnOne, LargePoolsKeepTheirFirstOccurrencesAtAnyThreadCount) {
    using W = SpinString<1>;
    std::mt19937_64 rng(3);
    DetList<W> dets(300000);
    for (auto& d : dets) d = DeterminantT<W>{rng() % 1024, rng() % 64};
    DetList<W> expected;
    DetSet<W> seen;
    for (const auto& d : dets)
        if (seen.insert(d).second) expected.push_back(d);
    ASSERT_LT(expected.size(), dets.size() / 2);
    const int saved = omp_get_max_threads();
    for (int threads : {1, 2, 5}) {
        omp_set_num_threads(threads);
        EXPECT_EQ(zarn_detail::distinct_in_order<W>(dets), expected) << threads;
    }
    omp_set_num_threads(saved);
}
