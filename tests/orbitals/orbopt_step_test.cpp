/*
 * Checks the orbital gradient, Hessian diagonal and approximate Newton step against references
 * that reach the same numbers by another route. Problem supplies random integrals and a unit-norm
 * expansion, and its energy in rotated orbitals feeds finite_differences, which gives reference
 * derivatives. Other references are a full CI ground state, an all-pairs gradient, wider
 * determinants and cases worked by hand. The density route has a fixed order: connection lists,
 * packed two-body density, gamma, Fock matrix, then gradient and Hessian. Vectors over orbital
 * pairs follow the order of rotation_pairs.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <functional>
#include <vector>

#include <Eigen/Dense>

#include "../core/determinant_builders.hpp"
#include "core/ci_energy.hpp"
#include "core/slater_condon.hpp"
#include "orbitals/connection_lists.hpp"
#include "orbitals/orbital_gradient_exact.hpp"
#include "orbitals/orbital_rotation.hpp"
#include "orbitals/orbital_use.hpp"
#include "orbitals/orbopt_step.hpp"
#include "orbopt_fixtures.hpp"

using namespace velnor_core;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using velnor_test::det;

namespace {

// Random symmetric integrals on orbitals 0..n-1 and a partial expansion.
struct Problem {
    velnor_test::Integrals ints;
    velnor_test::Expansion<1> e;
    // Alpha and beta electron counts of the determinants in e. A test that replaces e.dets must
    // keep to them, because they are passed on to the code under test.
    int na, nb;

    // The integrals use seed and the expansion seed + 1. A keep of 1.0 retains the full space,
    // since the draws it is compared with lie in [0, 1).
    Problem(int n, int na_, int nb_, double keep, unsigned seed)
        : ints(velnor_test::model_integrals(n, all(n), velnor_test::CompactIntegrals::random(n, seed))),
          e(velnor_test::random_expansion<1>(n, all(n), na_, nb_, keep, seed + 1)),
          na(na_),
          nb(nb_) {
        // Unit norm makes energy() an expectation value whose size does not depend on how many
        // determinants were drawn. Coefficients 3 and 4 give norm 25 and become 0.6 and 0.8. With
        // no determinants both loops are idle, so nothing is divided by zero.
        double norm = 0.0;
        for (double c : e.coeffs) norm += c * c;
        for (double& c : e.coeffs) c /= std::sqrt(norm);
    }

    // Static, so the constructor's initialiser list can call it before the object is complete, and
    // a test without a Problem can use it too.
    static std::vector<int> all(int n) {
        std::vector<int> o;
        for (int p = 0; p < n; ++p) o.push_back(p);
        return o;
    }

    // Energy of the fixed expansion in the orbitals rotated by exp(K(x)),
    // by the Slater-Condon rules (independent of the density code).
    double energy(const VectorXd& x) const {
        const int n = ints.n;
        OneBodyIntegrals h1;
        std::vector<double> eri;
        // The coefficients stay fixed and the integrals carry the whole rotation, so differences
        // of this function show the orbital response alone.
        rotate_orbital_integrals(ints.h1, ints.eri, rotation_from_step(x, rotation_pairs(n), n),
                                 h1, eri);
        return energy_with(h1, eri);
    }
    // Takes the integrals as arguments so that a test can also evaluate those returned by the step
    // under test. The alpha and beta lists must stay in the order of e.coeffs, which is matched to
    // them by position.
    double energy_with(const OneBodyIntegrals& h1, const std::vector<double>& eri) const {
        std::vector<unsigned long> a, b;
        for (const auto& d : e.dets) {
            a.push_back(d.alpha);
            b.push_back(d.beta);
        }
        return evaluate_ci_energy(a, b, e.coeffs, h1, eri, ints.n);
    }
};

// Gradient and Hessian diagonal by central differences of the energy.
// One thread: the energy sums in a fixed order, so the differences see no
// thread-order rounding.
void finite_differences(const Problem& pb, VectorXd& g, VectorXd& h) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const int n = pb.ints.n;
    // One parameter per unordered pair of orbitals: 6 orbitals give 15.
    const Eigen::Index m = n * (n - 1) / 2;
    const double e0 = pb.energy(VectorXd::Zero(m));
    g.resize(m);
    h.resize(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        VectorXd x = VectorXd::Zero(m);
        x[k] = 1e-4;
        g[k] = (pb.energy(x) - pb.energy(-x)) / 2e-4;
        // The second difference divides the rounding noise of the energies by the step squared. A
        // step of 1e-3 divides by 1e-6; the 1e-4 used for the gradient would divide by 1e-8 and
        // make the noise a hundred times larger.
        x[k] = 1e-3;
        h[k] = (pb.energy(x) - 2.0 * e0 + pb.energy(-x)) / 1e-6;
    }
    omp_set_num_threads(saved);
}

// K appears in no member. It makes each width a distinct type, so code that compares widths has to
// be generic.
template <int K>
struct WidthResults {
    MatrixXd gradient;
    NewtonStepData step;
};

// Widening keeps the coefficients and the order of the determinants, so a deviation from K = 1
// comes from the width or the threads and not from the input.
template <int K>
WidthResults<K> width_results(const Problem& pb) {
    const auto e = velnor_test::widen<K>(pb.e);
    return {orbital_gradient(e.dets, e.coeffs, pb.ints.h1, pb.ints.eri, pb.ints.n, pb.na, pb.nb),
            orbital_gradient_and_hessian_diag(e.dets, e.coeffs, pb.ints.h1, pb.ints.eri,
                                              pb.ints.n, 1e-5, pb.na, pb.nb)};
}

}  // namespace

// Gradient and exact Hessian diagonal against central differences of the
// fixed-coefficient energy under U = exp(K(x)).
TEST(OrbitalGradientAndHessian, MatchCentralDifferences) {
    struct Case {
        int n, na, nb;
        double keep;
    };
    // A partial space, a full space, and one electron of each spin, where no same-spin pair
    // exists.
    for (const Case& c : {Case{6, 3, 2, 0.7}, Case{5, 2, 2, 1.0}, Case{6, 1, 1, 1.0}}) {
        const Problem pb(c.n, c.na, c.nb, c.keep, 31 + c.n);
        VectorXd g_fd, h_fd;
        finite_differences(pb, g_fd, h_fd);
        const int n = pb.ints.n;
        const ConnectionLists lists = build_connection_lists(pb.e.dets, n);
        OrbOptDensities<unsigned long> d(pb.e.dets, pb.e.coeffs, n, pb.na, pb.nb);
        d.build_packed_2rdm(lists);
        gamma_from_packed_2rdm(d);
        MatrixXd F(n, n);
        generalized_fock(d.gamma, d, pb.ints.h1, pb.ints.eri, n, F);
        const RotationPairs pairs = rotation_pairs(n);
        const std::int64_t m = static_cast<std::int64_t>(pairs.size());
        VectorXd g(m), h(m), g_only(m), b0(m);
        // This call fills g and h together; the next two compute each of them alone. The results
        // are compared with EXPECT_EQ, so a change that reorders the arithmetic in just one route
        // fails here even if the difference is only rounding.
        gradient_hessian_diag_pairs(pb.ints.h1, pb.ints.eri, n, pairs, d, F, m, g, h);
        rotation_pair_gradient(pairs, m, g_only, F);
        // The first two arguments are a floor and a divisor: b0 = max(floor, h / divisor). A floor
        // of -1e300 and a divisor of 1 let the raw diagonal through, negative values included.
        rotation_pair_hessian_diag(-1e300, 1.0, pairs, m, b0, d, pb.ints.h1, F, n, pb.ints.eri);
        for (std::int64_t k = 0; k < m; ++k) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " pair " << pairs[k].first << ","
                                              << pairs[k].second);
            // The tolerance is relative above 1 and absolute below, because a difference quotient
            // cannot reach a small relative error on a derivative near zero.
            EXPECT_NEAR(g[k], g_fd[k], 1e-6 * std::max(1.0, std::abs(g_fd[k])));
            EXPECT_NEAR(h[k], h_fd[k], 1e-5 * std::max(1.0, std::abs(h_fd[k])));
            EXPECT_EQ(g_only[k], g[k]);
            EXPECT_EQ(b0[k], h[k]);
        }
        // Scaled and floored starting Hessian.
        rotation_pair_hessian_diag(0.5, 4.0, pairs, m, b0, d, pb.ints.h1, F, n, pb.ints.eri);
        // With floor 0.5 and divisor 4, h = 10 gives 2.5, h = 1 gives 0.25 and is lifted to 0.5,
        // and a negative h gives 0.5 too.
        for (std::int64_t k = 0; k < m; ++k) EXPECT_EQ(b0[k], std::max(0.5, h[k] / 4.0));
    }
}

// The exact ground state of the full space is stationary under rotations.
TEST(OrbitalGradientAndHessian, FullCiGroundStateHasZeroGradient) {
    // keep = 1.0 gives 10 * 10 = 100 determinants. The full space is essential: rotating the
    // orbitals then only mixes determinants that are already present, and the ground state is
    // already the minimum over those.
    Problem pb(5, 2, 2, 1.0, 77);
    const auto& dets = pb.e.dets;
    const Eigen::Index dim = static_cast<Eigen::Index>(dets.size());
    MatrixXd H(dim, dim);
    for (Eigen::Index i = 0; i < dim; ++i)
        for (Eigen::Index j = 0; j < dim; ++j)
            H(i, j) = compute_H_ij(dets[i], dets[j], pb.ints.h1, pb.ints.eri);
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(H);
    // Eigen sorts the eigenvalues in ascending order, so column 0 is the lowest state. H was built
    // in the order of dets, so the vector can replace the coefficients as it stands. Its arbitrary
    // sign cancels in quantities quadratic in the coefficients.
    const VectorXd c0 = es.eigenvectors().col(0);
    pb.e.coeffs.assign(c0.data(), c0.data() + dim);
    const MatrixXd G =
        orbital_gradient(dets, pb.e.coeffs, pb.ints.h1, pb.ints.eri, 5, pb.na, pb.nb);
    EXPECT_LT(G.cwiseAbs().maxCoeff(), 1e-10);
    // 5 * 4 / 2 = 10 pairs. The zero rotation ties energy() to the eigenvalue of the matrix built
    // from compute_H_ij.
    VectorXd x = VectorXd::Zero(10);
    EXPECT_NEAR(pb.energy(x), es.eigenvalues()[0], 1e-10);
}

// Every width gives the results of one word; 1 and 4 threads agree.
TEST(OrbitalGradientAndHessian, WidthsAndThreadsAgree) {
    const Problem pb(7, 3, 3, 0.6, 3);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    // The reference runs on one thread. Width 1 is run again on four threads below, which
    // separates the effect of the threads from that of the width.
    const WidthResults<1> ref = width_results<1>(pb);
    omp_set_num_threads(4);
    const double g_scale = ref.gradient.cwiseAbs().maxCoeff();
    const double s_scale = ref.step.step.cwiseAbs().maxCoeff();
    auto check = [&](const auto& r, int K) {
        EXPECT_LT((r.gradient - ref.gradient).cwiseAbs().maxCoeff(), 1e-13 * g_scale) << K;
        // Steps can be compared by element only if the pairs have the same order. A failed ASSERT
        // leaves just this lambda, so the thread count is still restored afterwards.
        ASSERT_EQ(r.step.pairs, ref.step.pairs);
        EXPECT_LT((r.step.step - ref.step.step).cwiseAbs().maxCoeff(), 1e-12 * s_scale) << K;
        EXPECT_NEAR(r.step.grad_norm, ref.step.grad_norm, 1e-13 * ref.step.grad_norm) << K;
    };
    check(width_results<1>(pb), 1);
    check(width_results<2>(pb), 2);
    check(width_results<3>(pb), 3);
    check(width_results<4>(pb), 4);
    check(width_results<5>(pb), 5);
    check(width_results<6>(pb), 6);
    check(width_results<7>(pb), 7);
    check(width_results<8>(pb), 8);
    omp_set_num_threads(saved);
    // The gradient matrix is antisymmetric with a zero diagonal, and its pair
    // elements have the norm ||G||_F / sqrt(2).
    EXPECT_EQ((ref.gradient + ref.gradient.transpose()).cwiseAbs().maxCoeff(), 0.0);
    // Each pair enters the Frobenius norm twice: a single pair with gradient 3 gives sqrt(18), and
    // dividing by sqrt(2) returns 3.
    EXPECT_NEAR(ref.step.grad_norm, ref.gradient.norm() / std::sqrt(2.0), 1e-12);
}

// The packed route equals the all-pairs gradient of the exact densities, at
// every width.
TEST(OrbitalGradientAndHessian, EqualsTheAllPairsGradient) {
    const Problem pb(6, 3, 2, 0.6, 40);
    auto compare = [&](const auto& e, const auto& h1, const auto& eri, int n, int K) {
        const MatrixXd G = orbital_gradient(e.dets, e.coeffs, h1, eri, n, 3, 2);
        const auto [ref, diag] = compute_orbital_gradient(e.dets, e.coeffs, h1, eri, n, 5, {});
        ASSERT_EQ(ref.size(), static_cast<std::size_t>(n));
        double diff = 0.0, scale = 0.0;
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q) {
                diff = std::max(diff, std::abs(G(p, q) - ref[p][q]));
                scale = std::max(scale, std::abs(ref[p][q]));
            }
        // Requires a gradient of real size, so that the relative bound on the next line does not
        // compare rounding noise with rounding noise.
        EXPECT_GT(scale, 0.1) << K;
        EXPECT_LT(diff, 1e-12 * scale) << "K=" << K;
    };
    compare(pb.e, pb.ints.h1, pb.ints.eri, 6, 1);
    compare(velnor_test::widen<2>(pb.e), pb.ints.h1, pb.ints.eri, 6, 2);
    compare(velnor_test::widen<3>(pb.e), pb.ints.h1, pb.ints.eri, 6, 3);
    compare(velnor_test::widen<4>(pb.e), pb.ints.h1, pb.ints.eri, 6, 4);
    compare(velnor_test::widen<5>(pb.e), pb.ints.h1, pb.ints.eri, 6, 5);
    compare(velnor_test::widen<6>(pb.e), pb.ints.h1, pb.ints.eri, 6, 6);
    compare(velnor_test::widen<7>(pb.e), pb.ints.h1, pb.ints.eri, 6, 7);
    compare(velnor_test::widen<8>(pb.e), pb.ints.h1, pb.ints.eri, 6, 8);
}

// One closed-shell determinant: pairs of two occupied or two empty orbitals
// have zero gradient, Hessian and step.
TEST(OrbitalGradientAndHessian, ClosedShellRedundantPairs) {
    Problem pb(6, 2, 2, 1.0, 5);
    const std::vector<Determinant<1>> dets{det<1>({0, 1}, {0, 1})};
    const NewtonStepData s =
        orbital_gradient_and_hessian_diag(dets, {1.0}, pb.ints.h1, pb.ints.eri, 6, 1e-5, 2, 2);
    // Determinants and coefficients are replaced together, since energy_with matches them by
    // position. The finite differences then describe the same single determinant as s.
    pb.e.dets = dets;
    pb.e.coeffs = {1.0};
    VectorXd g_fd, h_fd;
    finite_differences(pb, g_fd, h_fd);
    for (std::size_t k = 0; k < s.pairs.size(); ++k) {
        const auto [p, q] = s.pairs[k];
        // Orbitals 0 and 1 are occupied, so a pair of 0 and 1 or of 2 and 3 lands here, and one of
        // 0 and 2 in the other branch. A vanishing Hessian is floored at 1e-5, so a step below
        // 1e-9 means a gradient below 1e-14.
        if ((p < 2) == (q < 2)) {
            EXPECT_NEAR(h_fd[k], 0.0, 1e-6);
            EXPECT_NEAR(s.step[k], 0.0, 1e-9) << p << q;
        } else {
            const double want = -g_fd[k] / std::max(1e-5, h_fd[k]);
            EXPECT_NEAR(s.step[k], want, 1e-5 * std::max(1.0, std::abs(want)));
        }
    }
}

TEST(OrbitalApproxNewtonStep, StepRotationAndEnergy) {
    const Problem pb(6, 3, 2, 0.7, 12);
    const auto& e = pb.e;
    const auto& I = pb.ints;
    const double e0 = pb.energy(VectorXd::Zero(15));
    // The Hessian floor is 1.0 here. Blocks that compare with data.step must pass the same floor,
    // or their steps would differ; the zero and NaN blocks do not depend on it.
    const NewtonStepData data =
        orbital_gradient_and_hessian_diag(e.dets, e.coeffs, I.h1, I.eri, 6, 1.0, 3, 2);

    // No cap: the energy returned is that of the rotated integrals.
    {
        // Counts of -1 are taken from the first determinant and must reproduce the 3 and 2 used
        // for data. The last argument, 0.0, switches the cap off.
        auto [U, h1, eri, gnorm, energy] = orbital_approx_newton_step(
            e.dets, e.coeffs, I.h1, I.eri, 6, -1, -1, true, 0.1, 1.0, 0.0);
        EXPECT_LT((U - rotation_from_step(0.1 * data.step, data.pairs, 6)).cwiseAbs().maxCoeff(),
                  1e-12);
        EXPECT_NEAR(energy, pb.energy_with(h1, eri), 1e-10 * std::abs(energy));
        EXPECT_NEAR(gnorm, data.grad_norm, 1e-13 * gnorm);
    }
    // Zero step: identity, the input integrals and the unrotated energy.
    {
        // An n_orb of 0 stands for the size of h1, hence the 6 by 6 result.
        auto [U, h1, eri, gnorm, energy] =
            orbital_approx_newton_step(e.dets, e.coeffs, I.h1, I.eri, 0, 3, 2, true, 0.0, 1e-5, 0.2);
        EXPECT_LT((U - MatrixXd::Identity(6, 6)).cwiseAbs().maxCoeff(), 1e-15);
        EXPECT_NEAR(energy, e0, 1e-10 * std::abs(e0));
        EXPECT_LT(std::abs(eri[123] - I.eri[123]), 1e-14);
    }
    // The cap scales the whole step so that its largest element is max_param.
    {
        const double m = (100.0 * data.step).cwiseAbs().maxCoeff();
        // If the largest element were below 0.2 the cap would not act and this block would prove
        // nothing.
        ASSERT_GT(m, 0.2);
        auto [U, h1, eri, gnorm, energy] = orbital_approx_newton_step(
            e.dets, e.coeffs, I.h1, I.eri, 6, 3, 2, false, 100.0, 1.0, 0.2);
        // With m = 4 the factor is 0.05, so elements 4 and 1 become 0.2 and 0.05: the direction is
        // kept, unlike clipping each element.
        const VectorXd capped = (100.0 * data.step) * (0.2 / m);
        EXPECT_LT((U - rotation_from_step(capped, data.pairs, 6)).cwiseAbs().maxCoeff(), 1e-12);
        // The false flag skips the integral rotation. The energy of 0.0 then only marks that none
        // was computed.
        EXPECT_TRUE(h1.empty() && eri.empty());
        EXPECT_EQ(energy, 0.0);
    }
    // A NaN step becomes the zero step.
    {
        // A NaN multiplier makes every element of the step NaN, whatever the gradient is.
        auto [U, h1, eri, gnorm, energy] = orbital_approx_newton_step(
            e.dets, e.coeffs, I.h1, I.eri, 6, 3, 2, false, std::nan(""), 1e-5, 0.2);
        EXPECT_EQ(U, MatrixXd::Identity(6, 6));
    }
}

TEST(OrbitalApproxNewtonStep, EmptyAndSmallCases) {
    const Problem pb(2, 1, 1, 1.0, 2);
    const std::vector<Determinant<1>> none;
    // No determinants with no coefficients is valid input and gives empty results, not an identity
    // matrix.
    auto [U0, h0, e0, g0, en0] =
        orbital_approx_newton_step(none, {}, pb.ints.h1, pb.ints.eri, 2, -1, -1, true, 1, 1e-5, 0.2);
    EXPECT_EQ(U0.size(), 0);
    EXPECT_TRUE(h0.empty() && e0.empty());
    EXPECT_EQ(orbital_gradient(none, {}, pb.ints.h1, pb.ints.eri, 2, -1, -1).size(), 0);
    EXPECT_TRUE(
        orbital_gradient_and_hessian_diag(none, {}, pb.ints.h1, pb.ints.eri, 2, 1e-5, 1, 1).pairs.empty());

    // One orbital: no pairs, identity, zero gradient.
    velnor_test::Integrals one(1);
    one.h1[0][0] = -1.0;
    one.eri[0] = 0.5;
    const std::vector<Determinant<1>> d1{det<1>({0}, {0})};
    auto [U1, h1, e1, g1, en1] =
        orbital_approx_newton_step(d1, {1.0}, one.h1, one.eri, 1, -1, -1, true, 1, 1e-5, 0.2);
    EXPECT_EQ(U1, MatrixXd::Identity(1, 1));
    EXPECT_EQ(g1, 0.0);
    // Two electrons share the one orbital: twice h1 plus one repulsion, -2.0 + 0.5 = -1.5.
    EXPECT_NEAR(en1, -2.0 + 0.5, 1e-15);
    EXPECT_EQ(orbital_gradient(d1, {1.0}, one.h1, one.eri, 0, -1, -1), MatrixXd::Zero(1, 1));
}

// One row per check of the entries' arguments.
TEST(OrbitalEntries, RejectBadInput) {
    const Problem pb(4, 2, 1, 1.0, 9);
    const auto& h1 = pb.ints.h1;
    const auto& eri = pb.ints.eri;
    const std::vector<Determinant<1>> good{det<1>({0, 1}, {0}), det<1>({0, 2}, {1})};
    // Row 2 loses one entry while the number of rows still equals n_orb, so the row lengths
    // themselves have to be checked.
    OneBodyIntegrals ragged = h1;
    ragged[2].pop_back();
    // 65 is one more orbital than a single 64-bit word can hold.
    const OneBodyIntegrals big_h1(65, std::vector<double>(65, 0.0));
    const std::vector<double> no_eri;
    struct Case {
        const char* what;
        std::vector<Determinant<1>> dets;
        std::vector<double> coeffs;
        // Pointers let the rows share the arrays, which must therefore outlive the table.
        const OneBodyIntegrals* h;
        const std::vector<double>* g;
        int n_orb, na, nb;
    };
    const std::vector<double> short_eri(eri.begin(), eri.end() - 1);
    // With 4 orbitals the valid indices are 0 to 3, so index 4 is the first bad one. The repeated
    // determinant sits at positions 0 and 2, so comparing neighbours in input order would not find
    // it.
    const Case cases[] = {
        {"n_orb differs from h1", good, {1, 1}, &h1, &eri, 5, 2, 1},
        {"h1 not square", good, {1, 1}, &ragged, &eri, 4, 2, 1},
        {"eri size", good, {1, 1}, &h1, &short_eri, 4, 2, 1},
        {"n_orb beyond 64", good, {1, 1}, &big_h1, &no_eri, 65, 2, 1},
        {"coefficient count", good, {1}, &h1, &eri, 4, 2, 1},
        {"coefficients without determinants", {}, {1}, &h1, &eri, 4, 2, 1},
        {"orbital at n_orb", {det<1>({0, 4}, {0})}, {1}, &h1, &eri, 4, 2, 1},
        {"electron counts", {det<1>({0, 1}, {0}), det<1>({0}, {0})}, {1, 1}, &h1, &eri, 4, 2, 1},
        {"one electron", {det<1>({0}, {})}, {1}, &h1, &eri, 4, 1, 0},
        {"repeated determinant", {good[0], good[1], good[0]}, {1, 1, 1}, &h1, &eri, 4, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(orbital_gradient_and_hessian_diag(c.dets, c.coeffs, *c.h, *c.g, c.n_orb, 1e-5,
                                                       c.na, c.nb),
                     std::invalid_argument);
        EXPECT_THROW(orbital_gradient(c.dets, c.coeffs, *c.h, *c.g, c.n_orb, c.na, c.nb),
                     std::invalid_argument);
        EXPECT_THROW(orbital_approx_newton_step(c.dets, c.coeffs, *c.h, *c.g, c.n_orb, c.na, c.nb,
                                                true, 1.0, 1e-5, 0.2),
                     std::invalid_argument);
    }
    // Counts below 1 are taken from the first determinant; (2, 0) counts too.
    EXPECT_NO_THROW(orbital_gradient(good, {1, 1}, h1, eri, 4, 2, 0));
    // This entry refuses the same counts that orbital_gradient accepts, so its callers must pass
    // the real ones, 2 and 1 for `good`.
    EXPECT_THROW(orbital_gradient_and_hessian_diag(good, {1, 1}, h1, eri, 4, 1e-5, 2, 0),
                 std::invalid_argument);
}

// Over a list that leaves orbitals empty, the Fock rows, gradient and exact
// Hessian diagonal from the densities of the occupied orbitals alone and
// the reduced integrals equal those of the full densities and integrals.
TEST(OrbitalGradientAndHessian, OccupiedRowsEqualTheFullOnes) {
    const int n = 7;
    // Orbitals 1 and 4 stay empty. The list is ascending, and row a of a compact quantity belongs
    // to orbitals[a]: row 1 is orbital 2.
    const std::vector<int> orbitals = {0, 2, 3, 5, 6};
    const velnor_test::Integrals ints = velnor_test::model_integrals(
        n, Problem::all(n), velnor_test::CompactIntegrals::random(n, 41));
    const auto e = velnor_test::random_expansion<1>(n, orbitals, 2, 2, 0.8, 42);
    const RotationPairs pairs = rotation_pairs(n);
    const std::int64_t m = static_cast<std::int64_t>(pairs.size());
    const OrbitalUse use = orbital_use(e.dets, n, pairs);
    // The random selection must still occupy all five orbitals; otherwise the compact rows would
    // not line up with `orbitals` below.
    ASSERT_EQ(use.occupied, orbitals);
    const int o = static_cast<int>(orbitals.size());

    OrbOptDensities<unsigned long> d(e.dets, e.coeffs, n, 2, 2);
    d.build_packed_2rdm(build_connection_lists(e.dets, n));
    gamma_from_packed_2rdm(d);
    MatrixXd F(n, n);
    generalized_fock(d.gamma, d, ints.h1, ints.eri, n, F);
    VectorXd g(m), h(m);
    gradient_hessian_diag_pairs(ints.h1, ints.eri, n, pairs, d, F, m, g, h);

    // Orbitals 0, 2, 3, 5, 6 become 0 to 4, so these densities span 5 orbitals instead of 7. The
    // determinants must keep their order because e.coeffs is reused unchanged.
    const auto compact = compact_determinants(e.dets, use.occupied);
    OrbOptDensities<unsigned long> dc(compact, e.coeffs, o, 2, 2);
    dc.build_packed_2rdm(build_connection_lists(compact, o));
    gamma_from_packed_2rdm(dc);
    const ReducedIntegrals r = reduce_integrals(ints.h1, ints.eri, use.occupied, true);
    MatrixXd Fr;
    // Fr has a row per occupied orbital but a column for all n, since a rotation can mix an
    // occupied orbital with an empty one.
    generalized_fock_rows(dc.gamma, dc, r.view(), Fr);
    // The pairs carry full orbital numbers, and this table turns them into compact rows. The pairs
    // also include those with one or both orbitals empty, such as 1 and 4.
    const std::vector<int> index = occupied_index(use.occupied, n);
    VectorXd gr(m), hr(m);
    rotation_pair_gradient_rows(pairs, index, Fr, gr);
    rotation_pair_hessian_rows(pairs, index, dc, r.view(), Fr, hr);
    for (int a = 0; a < o; ++a)
        for (int q = 0; q < n; ++q) EXPECT_NEAR(Fr(a, q), F(orbitals[a], q), 1e-12);
    for (std::int64_t k = 0; k < m; ++k) {
        EXPECT_NEAR(gr[k], g[k], 1e-12) << k;
        EXPECT_NEAR(hr[k], h[k], 1e-12) << k;
    }
}
