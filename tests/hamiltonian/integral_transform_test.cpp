/*
 * Checks the change of orbital basis for one- and two-electron integrals, which can run over all
 * orbitals or over a block of attentive orbitals when the rotation stays inside it. Both routes
 * are compared with a plain loop implementation of the definition and with each other. Further
 * tests cover which route a given rotation takes, small and empty sizes, and calls made from or
 * split over several threads. The rotations and integrals are random but seeded, so failures
 * repeat.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "../core/dense_integrals.hpp"
#include "core/integrals.hpp"
#include "hamiltonian/integral_transform.hpp"

using namespace velnor_core;
using velnor_test::Integrals;
using velnor_test::max_diff;

namespace {

// Random integrals without any permutational symmetry, so that a mixed-up
// index shows.
Integrals random_integrals(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Integrals x(n);
    for (auto& row : x.h1)
        for (double& v : row) v = u(rng);
    for (double& v : x.eri) v = u(rng);
    return x;
}

// The starting point for the block rotations: orbitals that are not touched afterwards keep a unit
// diagonal and no coupling.
OneBodyIntegrals identity(int n) {
    OneBodyIntegrals U(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i) U[i][i] = 1.0;
    return U;
}

// A random orthogonal rotation among `orbitals`, identity elsewhere.
OneBodyIntegrals block_rotation(int n, const std::vector<int>& orbitals, unsigned seed) {
    const int k = static_cast<int>(orbitals.size());
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    Eigen::MatrixXd A(k, k);
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) A(i, j) = g(rng);
    // The Q factor of a square random matrix is orthogonal, so the block is a true rotation up to
    // reflections.
    const Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(A).householderQ();
    OneBodyIntegrals U = identity(n);
    // Row i and column j of Q belong to the i-th and j-th listed orbital: with orbitals {6, 0},
    // Q(0, 1) goes to U[6][0]. The orbitals must be distinct, or entries would overwrite one
    // another.
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) U[orbitals[i]][orbitals[j]] = Q(i, j);
    return U;
}

OneBodyIntegrals random_matrix(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    OneBodyIntegrals U(n, std::vector<double>(n));
    for (auto& row : U)
        for (double& v : row) v = u(rng);
    return U;
}

// Index-by-index definition, one quarter transform per index.
std::pair<OneBodyIntegrals, std::vector<double>> reference(const Integrals& x,
                                                           const OneBodyIntegrals& U) {
    // The first index of U is the old orbital and the second the new one. The h1 loop applies both
    // factors at once; the eri loop below replaces one index at a time.
    const int n = x.n;
    OneBodyIntegrals h(n, std::vector<double>(n, 0.0));
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            for (int p = 0; p < n; ++p)
                for (int q = 0; q < n; ++q) h[a][b] += U[p][a] * x.h1[p][q] * U[q][b];
    std::vector<double> t = x.eri, next(t.size());
    // Four passes of n^5 steps replace a direct sum of n^8. At n = 30 that is about 97 million
    // steps instead of 656 billion, which keeps the largest test affordable.
    for (int pos = 0; pos < 4; ++pos) {
        std::fill(next.begin(), next.end(), 0.0);
        for (int i0 = 0; i0 < n; ++i0)
            for (int i1 = 0; i1 < n; ++i1)
                for (int i2 = 0; i2 < n; ++i2)
                    for (int i3 = 0; i3 < n; ++i3) {
                        // A copy of the four output indices in which the place at pos is
                        // overwritten by the summation index p; the value a keeps the new orbital
                        // that was there. The result is stored under the untouched i0..i3.
                        int idx[4] = {i0, i1, i2, i3};
                        const int a = idx[pos];
                        double sum = 0.0;
                        for (int p = 0; p < n; ++p) {
                            idx[pos] = p;
                            sum += U[p][a] * t[eri_index(n, idx[0], idx[1], idx[2], idx[3])];
                        }
                        next[eri_index(n, i0, i1, i2, i3)] = sum;
                    }
        // The next pass reads what this one wrote, so after the fourth pass t holds the integrals
        // with all four indices transformed.
        t.swap(next);
    }
    return {h, t};
}

}  // namespace

TEST(IntegralTransform, FullRouteMatchesDefinitionForAnyMatrix) {
    for (int n : {1, 2, 5, 8}) {
        const Integrals x = random_integrals(n, 10 + n);
        // A general matrix tells U apart from the transpose of its inverse, which coincide for an
        // orthogonal one.
        const OneBodyIntegrals U = random_matrix(n, 20 + n);  // not orthogonal
        const auto ref = reference(x, U);
        const auto got = transform_integrals(x.h1, x.eri, U, {});
        EXPECT_LT(max_diff(got.first, ref.first), 1e-12) << "n=" << n;
        EXPECT_LT(max_diff(got.second, ref.second), 1e-11) << "n=" << n;
    }
}

TEST(IntegralTransform, BlockRouteMatchesFullRoute) {
    const int n = 7;
    const Integrals x = random_integrals(n, 3);
    // Unsorted and including both ends of the orbital range.
    for (const std::vector<int>& att :
         {std::vector<int>{3}, std::vector<int>{6, 0}, std::vector<int>{4, 1, 6, 2},
          std::vector<int>{0, 1, 2, 3, 4, 5}}) {
        const OneBodyIntegrals U = block_rotation(n, att, 7 + static_cast<unsigned>(att.size()));
        // Without this the call with att could fall back to the full route, and the test would
        // compare that route with itself.
        ASSERT_TRUE(rotation_within_attentive_block(U, att));
        const auto ref = reference(x, U);
        const auto block = transform_integrals(x.h1, x.eri, U, att);
        const auto full = transform_integrals(x.h1, x.eri, U, {});
        EXPECT_LT(max_diff(block.second, ref.second), 1e-12) << att.size();
        EXPECT_LT(max_diff(block.second, full.second), 1e-12) << att.size();
        EXPECT_LT(max_diff(block.first, ref.first), 1e-12);
    }
}

// With a single attentive orbital the block is one number, so the expected result is known in
// closed form and needs no reference transform.
TEST(IntegralTransform, SingleAttentiveOrbitalScalesEachOfItsIndices) {
    const int n = 4, a = 2;
    const double s = -1.5;
    const Integrals x = random_integrals(n, 5);
    OneBodyIntegrals U = identity(n);
    U[a][a] = s;
    const auto got = transform_integrals(x.h1, x.eri, U, {a});
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
                for (int t = 0; t < n; ++t) {
                    // Counts how many of the four indices are the scaled orbital, since each one
                    // contributes a factor s. Three of them give (-1.5)^3 = -3.375, so an index
                    // handled once too often or too rarely changes size and sign.
                    const int count = (p == a) + (q == a) + (r == a) + (t == a);
                    const std::size_t i = eri_index(n, p, q, r, t);
                    EXPECT_NEAR(got.second[i], std::pow(s, count) * x.eri[i], 1e-14);
                }
    EXPECT_NEAR(got.first[a][a], s * s * x.h1[a][a], 1e-14);
    EXPECT_NEAR(got.first[0][a], s * x.h1[0][a], 1e-14);
}

// A rotation that reaches outside the attentive orbitals must rotate eri in
// the same basis as h1, so it takes the full route.
TEST(IntegralTransform, CouplingOutsideTheBlockTakesTheFullRoute) {
    const int n = 6;
    const Integrals x = random_integrals(n, 8);
    const std::vector<int> att{1, 4};
    // The rotation mixes orbital 5 with 1 and 4, but att lists just 1 and 4. Treating it as a
    // block would drop the terms with 5.
    OneBodyIntegrals U = block_rotation(n, {1, 4, 5}, 9);
    EXPECT_FALSE(rotation_within_attentive_block(U, att));
    const auto ref = reference(x, U);
    const auto got = transform_integrals(x.h1, x.eri, U, att);
    EXPECT_LT(max_diff(got.second, ref.second), 1e-12);
    EXPECT_LT(max_diff(got.first, ref.first), 1e-12);

    // Identity off the block except a scaled other orbital.
    OneBodyIntegrals V = block_rotation(n, att, 2);
    // There is no coupling here, just a diagonal entry other than 1 outside the block, which the
    // block route would also miss.
    V[0][0] = 0.5;
    EXPECT_FALSE(rotation_within_attentive_block(V, att));
    EXPECT_LT(max_diff(transform_integrals(x.h1, x.eri, V, att).second, reference(x, V).second),
              1e-12);
}

TEST(IntegralTransform, RoundingSizedCouplingStaysInTheBlock) {
    const int n = 5;
    const std::vector<int> att{0, 2};
    OneBodyIntegrals U = block_rotation(n, att, 4);
    // Both changes are about the size of double rounding near 1, as left behind by computing a
    // rotation numerically, and must not cost the faster route. The coupling of 1e-9 set below is
    // well above rounding and has to count as real.
    U[1][2] = 3e-16;
    U[3][3] = 1.0 - 2e-16;
    EXPECT_TRUE(rotation_within_attentive_block(U, att));
    U[1][2] = 1e-9;
    EXPECT_FALSE(rotation_within_attentive_block(U, att));
}

TEST(IntegralTransform, IdentityReturnsTheInputOnBothRoutes) {
    const int n = 5;
    const Integrals x = random_integrals(n, 1);
    // The empty list asks for the full route and {2, 0} for the block route.
    for (const std::vector<int>& att : {std::vector<int>{}, std::vector<int>{2, 0}}) {
        const auto got = transform_integrals(x.h1, x.eri, identity(n), att);
        EXPECT_LT(max_diff(got.first, x.h1), 1e-15);
        EXPECT_LT(max_diff(got.second, x.eri), 1e-15);
    }
}

TEST(IntegralTransform, EmptyRotationGivesEmptyIntegrals) {
    const Integrals x = random_integrals(3, 2);
    // The size follows the rotation, not h1: the integrals have three orbitals, the matrix has
    // none, and the result is empty.
    const auto got = transform_integrals(x.h1, x.eri, {}, {});
    EXPECT_TRUE(got.first.empty());
    EXPECT_TRUE(got.second.empty());
}

TEST(IntegralTransform, OneOrbital) {
    const Integrals x = random_integrals(1, 6);
    const OneBodyIntegrals U{{-0.7}};
    const auto got = transform_integrals(x.h1, x.eri, U, {});
    // The negative factor enters twice in h1 and four times in eri, so both factors are positive:
    // 0.49 and 0.7^4 = 0.2401.
    EXPECT_NEAR(got.first[0][0], 0.49 * x.h1[0][0], 1e-15);
    EXPECT_NEAR(got.second[0], 0.7 * 0.7 * 0.7 * 0.7 * x.eri[0], 1e-15);
}

TEST(IntegralTransform, ListOfAllOrbitalsTakesTheFullRoute) {
    const int n = 4;
    const Integrals x = random_integrals(n, 11);
    const OneBodyIntegrals U = random_matrix(n, 12);
    // The order of the list must not matter. The results are compared for exact equality below,
    // which holds if both calls do the same arithmetic in the same order.
    const auto all = transform_integrals(x.h1, x.eri, U, {3, 1, 0, 2});
    const auto none = transform_integrals(x.h1, x.eri, U, {});
    EXPECT_EQ(all.second, none.second);
    EXPECT_EQ(all.first, none.first);
}

// Callers may run the transformation from inside their own parallel loop.
TEST(IntegralTransform, CallsFromParallelThreadsAgree) {
    const int n = 6;
    const Integrals x = random_integrals(n, 13);
    const std::vector<int> att{5, 2, 3};
    const OneBodyIntegrals U = block_rotation(n, att, 14);
    // Both references are computed before the parallel loop, so they come from calls that do not
    // run side by side.
    const auto full_ref = transform_integrals(x.h1, x.eri, U, {});
    const auto block_ref = transform_integrals(x.h1, x.eri, U, att);
    std::vector<double> worst(8, 0.0);
#pragma omp parallel for num_threads(4)
    // Odd iterations take the block route and even ones the full route, so both kinds can run at
    // the same time. Each iteration writes its own element of worst, so the threads need no lock,
    // and the expectations run after the loop.
    for (int t = 0; t < 8; ++t) {
        const auto got = transform_integrals(x.h1, x.eri, U, t % 2 ? att : std::vector<int>{});
        const auto& ref = t % 2 ? block_ref : full_ref;
        double d = 0.0;
        for (std::size_t i = 0; i < ref.second.size(); ++i)
            d = std::max(d, std::abs(got.second[i] - ref.second[i]));
        worst[t] = d;
    }
    for (double d : worst) EXPECT_LT(d, 1e-13);
}

// Large enough for both routes to split their passes over several threads.
TEST(IntegralTransform, ParallelPassesMatchDefinition) {
    const int n = 30;
    const Integrals x = random_integrals(n, 15);
    std::vector<int> att;
    // Gives 29, 26, ..., 2: ten attentive orbitals in descending order with gaps, so the block is
    // not contiguous.
    for (int i = 0; i < 10; ++i) att.push_back(29 - 3 * i);
    const OneBodyIntegrals U = block_rotation(n, att, 16);
    const auto ref = reference(x, U);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    const auto block = transform_integrals(x.h1, x.eri, U, att);
    const auto full = transform_integrals(x.h1, x.eri, U, {});
    // The old thread count is restored before the expectations, so later tests in the same process
    // run with the setting they would have had.
    omp_set_num_threads(saved);
    EXPECT_LT(max_diff(block.second, ref.second), 1e-12);
    EXPECT_LT(max_diff(full.second, ref.second), 1e-12);
    EXPECT_LT(max_diff(full.first, ref.first), 1e-12);
}
