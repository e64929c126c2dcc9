/*
 * Checks that orbital rotations built from a step vector are proper rotations, and that integrals
 * carried into a new basis match independent references. Seeded helpers supply steps and
 * integrals; rotation_from_step turns a step and its pair list into a matrix U, which then feeds
 * the full, block and reduced transforms. References are closed forms, a power series, direct
 * index sums, or one transform compared with another. Tolerances are absolute and loosen where
 * large steps or long sums gather more rounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "../core/dense_integrals.hpp"
#include "hamiltonian/integral_transform.hpp"
#include "orbitals/orbital_rotation.hpp"

using namespace velnor_core;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using velnor_test::max_diff;

namespace {

// Draws one normal number per orbital pair, n(n-1)/2 in all (21 for n = 7), so the length fits
// rotation_pairs(n).
VectorXd random_step(int n, double scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    VectorXd x(n * (n - 1) / 2);
    for (Eigen::Index k = 0; k < x.size(); ++k) x[k] = scale * g(rng);
    return x;
}

// Spells out the sign convention the rotation must follow: for a pair (p, q) with step x, K(p, q)
// = -x and K(q, p) = +x. K is therefore antisymmetric, which is what makes exp(K) orthogonal.
MatrixXd generator(const VectorXd& x, int n) {
    MatrixXd K = MatrixXd::Zero(n, n);
    const RotationPairs pairs = rotation_pairs(n);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        K(pairs[k].first, pairs[k].second) = -x[k];
        K(pairs[k].second, pairs[k].first) = x[k];
    }
    return K;
}

// Every element is drawn independently, so h1 is not symmetric and the two-electron array has no
// permutation symmetry. A transform that swaps two indices then gives different numbers instead of
// passing by symmetry.
velnor_test::Integrals random_integrals(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    velnor_test::Integrals x(n);
    for (auto& row : x.h1)
        for (double& v : row) v = u(rng);
    for (double& v : x.eri) v = u(rng);
    return x;
}

// Copies an Eigen matrix into nested row vectors, the form in which transform_integrals takes its
// matrix.
OneBodyIntegrals rows_of(const MatrixXd& m) {
    OneBodyIntegrals r(m.rows(), std::vector<double>(m.cols()));
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) r[i][j] = m(i, j);
    return r;
}

}  // namespace

// Orthogonal with determinant +1 for steps from tiny to |K| ~ 1e3 (where the
// angles themselves carry rounding of about 1e-13 each).
TEST(RotationFromStep, OrthogonalProperRotation) {
    for (double scale : {1e-9, 1e-3, 0.3, 2.0, 1e3}) {
        const double tol = scale > 10.0 ? 1e-9 : 1e-12;
        for (int n : {3, 7}) {
            const MatrixXd U = rotation_from_step(random_step(n, scale, 5 + n), rotation_pairs(n), n);
            // Finiteness is asserted first because maxCoeff gives no dependable answer on a matrix
            // holding NaN.
            ASSERT_TRUE(U.allFinite()) << scale;
            EXPECT_LT((U.transpose() * U - MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), tol)
                << "scale " << scale << " n " << n;
            // Orthogonality alone would also accept a reflection, whose determinant is -1.
            EXPECT_NEAR(U.determinant(), 1.0, tol) << scale;
        }
    }
}

TEST(RotationFromStep, TwoOrbitalForm) {
    const RotationPairs one = rotation_pairs(2);
    // Both signs of 0.3 pin the direction of rotation; at pi/2 the cosine vanishes and the two
    // orbitals swap, one with a sign change.
    for (double x : {0.3, -0.3, 1.0, M_PI / 2}) {
        const MatrixXd U = rotation_from_step(VectorXd::Constant(1, x), one, 2);
        MatrixXd want(2, 2);
        want << std::cos(x), -std::sin(x), std::sin(x), std::cos(x);
        EXPECT_LT((U - want).cwiseAbs().maxCoeff(), 1e-14) << x;
    }
    // With one or no orbital there are no pairs, so an empty step must give the 1x1 identity or a
    // 0x0 matrix. A zero step over five orbitals has 5 * 4 / 2 = 10 entries.
    EXPECT_EQ(rotation_from_step(VectorXd(0), {}, 1), MatrixXd::Identity(1, 1));
    EXPECT_EQ(rotation_from_step(VectorXd(0), {}, 0).size(), 0);
    EXPECT_LT((rotation_from_step(VectorXd::Zero(10), rotation_pairs(5), 5) -
               MatrixXd::Identity(5, 5)).cwiseAbs().maxCoeff(), 1e-15);
}

// Against the Taylor series of exp(K) for small K, and exp(K) = exp(K/2)^2.
TEST(RotationFromStep, AgreesWithTheExponentialSeries) {
    const int n = 6;
    for (double scale : {1e-6, 1e-2, 0.2}) {
        const VectorXd x = random_step(n, scale, 9);
        const MatrixXd K = generator(x, n);
        MatrixXd series = MatrixXd::Identity(n, n), term = MatrixXd::Identity(n, n);
        for (int k = 1; k < 30; ++k) {
            // After pass k, term holds K^k / k!, so no factorial is formed on its own. The first
            // term left out is K^30 / 30!, with 30! about 2.7e32, far below the tolerance at these
            // scales.
            term = term * K / k;
            series += term;
        }
        const MatrixXd U = rotation_from_step(x, rotation_pairs(n), n);
        EXPECT_LT((U - series).cwiseAbs().maxCoeff(), 1e-14) << scale;
    }
    // At this size the alternating powers in the series would cancel badly, so the result is
    // checked against two half steps instead.
    const VectorXd big = random_step(n, 300.0, 4);
    const MatrixXd half = rotation_from_step(big / 2, rotation_pairs(n), n);
    EXPECT_LT((rotation_from_step(big, rotation_pairs(n), n) - half * half).cwiseAbs().maxCoeff(),
              1e-10);
}

TEST(RotationFromStep, RejectsBadSteps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        VectorXd x;
        RotationPairs pairs;
        int n;
    };
    // The step must be finite, as must its square: 1e200 squared exceeds the double range of about
    // 1.8e308. Pairs must be ascending and inside 0..n-1, so {1, 0} and {0, 3} fail for n = 3
    // although their step length fits. A negative n is refused too.
    const Case cases[] = {
        {VectorXd::Constant(3, nan), rotation_pairs(3), 3},
        {VectorXd::Constant(3, inf), rotation_pairs(3), 3},
        {VectorXd::Constant(3, 1e200), rotation_pairs(3), 3},  // K^2 overflows
        {VectorXd::Zero(2), rotation_pairs(3), 3},             // shorter than the pairs
        {VectorXd::Zero(1), RotationPairs{{1, 0}}, 3},
        {VectorXd::Zero(1), RotationPairs{{0, 3}}, 3},
        {VectorXd::Zero(0), {}, -1},
    };
    for (const Case& c : cases)
        EXPECT_THROW(rotation_from_step(c.x, c.pairs, c.n), std::invalid_argument) << c.n;
}

// Against the summation over all four indices, for a non-orthogonal matrix.
TEST(RotateOrbitalIntegrals, MatchesTheDefinition) {
    // The direct sum costs n^8 steps, 65536 for n = 4, which keeps the reference affordable.
    const int n = 4;
    const velnor_test::Integrals x = random_integrals(n, 2);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MatrixXd U(n, n);
    for (Eigen::Index k = 0; k < U.size(); ++k) U.data()[k] = u(rng);
    OneBodyIntegrals h1;
    std::vector<double> eri;
    rotate_orbital_integrals(x.h1, x.eri, U, h1, eri);
    ASSERT_EQ(eri.size(), x.eri.size());
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            double h = 0.0;
            // The columns of U are the new orbitals: the old index p is summed against U(p, a).
            // Using rows instead would apply the transpose.
            for (int p = 0; p < n; ++p)
                for (int q = 0; q < n; ++q) h += U(p, a) * x.h1[p][q] * U(q, b);
            EXPECT_NEAR(h1[a][b], h, 1e-13);
            for (int c = 0; c < n; ++c)
                for (int d = 0; d < n; ++d) {
                    double g = 0.0;
                    for (int p = 0; p < n; ++p)
                        for (int q = 0; q < n; ++q)
                            for (int r = 0; r < n; ++r)
                                for (int s = 0; s < n; ++s)
                                    g += U(p, a) * U(q, b) * U(r, c) * U(s, d) * x.g(p, q, r, s);
                    EXPECT_NEAR(eri[eri_index(n, a, b, c, d)], g, 1e-12);
                }
        }
}

// Identity, composition U1 U2, outputs aliasing the inputs, and agreement with
// transform_integrals on its attentive-block route.
TEST(RotateOrbitalIntegrals, IdentityCompositionAndAliasing) {
    const int n = 6;
    const velnor_test::Integrals x = random_integrals(n, 7);
    OneBodyIntegrals h1;
    // The output starts with the wrong length, so the call has to resize it and discard the old
    // values.
    std::vector<double> eri(3, 1.0);
    rotate_orbital_integrals(x.h1, x.eri, MatrixXd::Identity(n, n), h1, eri);
    EXPECT_LT(max_diff(h1, x.h1), 1e-15);
    EXPECT_LT(max_diff(eri, x.eri), 1e-15);

    const MatrixXd U1 = rotation_from_step(random_step(n, 0.5, 1), rotation_pairs(n), n);
    const MatrixXd U2 = rotation_from_step(random_step(n, 0.5, 2), rotation_pairs(n), n);
    OneBodyIntegrals h_two = x.h1, h_one;
    std::vector<double> e_two = x.eri, e_one;
    // Inputs and outputs are the same objects here, so results must not overwrite elements still
    // to be read.
    rotate_orbital_integrals(h_two, e_two, U1, h_two, e_two);
    rotate_orbital_integrals(h_two, e_two, U2, h_two, e_two);
    // The first rotation stands on the left, since U2^T (U1^T h U1) U2 = (U1 U2)^T h (U1 U2).
    rotate_orbital_integrals(x.h1, x.eri, U1 * U2, h_one, e_one);
    EXPECT_LT(max_diff(h_two, h_one), 1e-13);
    EXPECT_LT(max_diff(e_two, e_one), 1e-13);

    // A rotation among orbitals 1, 3, 4 only takes transform_integrals' block route.
    VectorXd x3 = VectorXd::Zero(n * (n - 1) / 2);
    const RotationPairs pairs = rotation_pairs(n);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto [p, q] = pairs[k];
        // Pairs are ascending, so this selects (1, 3), (1, 4) and (3, 4) only. The k term gives
        // each a different angle.
        if ((p == 1 || p == 3) && (q == 3 || q == 4)) x3[k] = 0.4 + 0.1 * k;
    }
    const MatrixXd U3 = rotation_from_step(x3, pairs, n);
    // The block's orbitals are passed unsorted, so the result must not depend on their order.
    const auto block = transform_integrals(x.h1, x.eri, rows_of(U3), {4, 1, 3});
    OneBodyIntegrals h3;
    std::vector<double> e3;
    rotate_orbital_integrals(x.h1, x.eri, U3, h3, e3);
    EXPECT_LT(max_diff(block.first, h3), 1e-13);
    EXPECT_LT(max_diff(block.second, e3), 1e-13);
}

TEST(RotateOrbitalIntegrals, RejectsMismatchedSizes) {
    const velnor_test::Integrals x = random_integrals(3, 1);
    OneBodyIntegrals h1;
    std::vector<double> eri;
    EXPECT_THROW(rotate_orbital_integrals(x.h1, x.eri, MatrixXd::Identity(2, 2), h1, eri),
                 std::invalid_argument);
    // Three orbitals need 3^4 = 81 two-electron elements; 80 is one short.
    EXPECT_THROW(rotate_orbital_integrals(x.h1, std::vector<double>(80), MatrixXd::Identity(3, 3),
                                          h1, eri),
                 std::invalid_argument);
    OneBodyIntegrals ragged = x.h1;
    ragged[1].pop_back();
    EXPECT_THROW(rotate_orbital_integrals(ragged, x.eri, MatrixXd::Identity(3, 3), h1, eri),
                 std::invalid_argument);
    // A refused call leaves its outputs untouched.
    EXPECT_TRUE(h1.empty() && eri.empty());
}

// The reduced integrals of a basis U are the blocks of the fully rotated
// integrals with every first index and the other three in occ; in the input
// basis they are copied from the input.
TEST(ReducedIntegrals, AreBlocksOfTheFullRotation) {
    const int n = 7;
    // The occupied orbitals have gaps, so a position in occ differs from the orbital it names:
    // position 2 is orbital 4.
    const std::vector<int> occ = {1, 2, 4, 5};
    const int o = static_cast<int>(occ.size());
    const velnor_test::Integrals x = random_integrals(n, 8);
    const MatrixXd U = rotation_from_step(random_step(n, 0.4, 12), rotation_pairs(n), n);
    OneBodyIntegrals h1;
    std::vector<double> eri;
    rotate_orbital_integrals(x.h1, x.eri, U, h1, eri);
    // The integrals are held by reference, so the arrays they name must outlive the cases.
    struct Case {
        ReducedIntegrals r;
        const OneBodyIntegrals& h1;
        const std::vector<double>& eri;
    };
    const Case cases[] = {{rotate_reduced_integrals(x.h1, x.eri, U, occ, true), h1, eri},
                          {reduce_integrals(x.h1, x.eri, occ, true), x.h1, x.eri}};
    for (const Case& c : cases) {
        const ReducedIntegrals& r = c.r;
        ASSERT_TRUE(r.has_hessian_blocks());
        const auto full = [&](int p, int q, int s, int t) {
            return c.eri[eri_index(n, p, q, s, t)];
        };
        for (int q = 0; q < n; ++q) {
            EXPECT_NEAR(r.h_diag[q], c.h1[q][q], 1e-12);
            for (int a = 0; a < o; ++a) {
                EXPECT_NEAR(r.h(q, a), c.h1[q][occ[a]], 1e-12);
                for (int b = 0; b < o; ++b) {
                    // Row-major position of (q, a, b), where q runs over all orbitals and a, b
                    // over positions in occ. For q = 2, a = 1, b = 3 and o = 4 it is (2 * 4 + 1) *
                    // 4 + 3 = 39, and the matching g elements start at 39 * 4 = 156.
                    const std::size_t qab = (static_cast<std::size_t>(q) * o + a) * o + b;
                    EXPECT_NEAR(r.k[qab], full(q, occ[a], occ[b], q), 1e-12);
                    EXPECT_NEAR(r.j[qab], full(q, q, occ[a], occ[b]), 1e-12);
                    for (int t = 0; t < o; ++t)
                        EXPECT_NEAR(r.g[qab * o + t], full(q, occ[a], occ[b], occ[t]), 1e-12);
                }
            }
        }
    }
    // Without the Hessian blocks only h and g are filled.
    const ReducedIntegrals plain = rotate_reduced_integrals(x.h1, x.eri, U, occ, false);
    EXPECT_FALSE(plain.has_hessian_blocks());
    // Exact equality: asking for the Hessian blocks must not change g even in the last bit.
    EXPECT_EQ(plain.g, cases[0].r.g);
    // The integrals of the list's own orbitals are the rows occ.
    OneBodyIntegrals hc;
    std::vector<double> gc;
    plain.occupied_integrals(hc, gc);
    ASSERT_EQ(gc.size(), static_cast<std::size_t>(o * o * o * o));
    for (int a = 0; a < o; ++a)
        for (int b = 0; b < o; ++b) {
            // Exact again, while the two-electron elements below are sampled only at last
            // positions 0 and 1, which are orbitals 1 and 2.
            EXPECT_EQ(hc[a][b], plain.h(occ[a], b));
            EXPECT_NEAR(gc[eri_index(o, a, b, 0, 1)], eri[eri_index(n, occ[a], occ[b], occ[0], occ[1])],
                        1e-12);
        }
}
