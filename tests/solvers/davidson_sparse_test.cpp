#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "solvers/davidson_sparse.hpp"
#include "../selection/model_systems.hpp"

using namespace velnor_core;

namespace {

const std::vector<std::string> kModes = {"lowest_diag", "lowest_diag_noise", "random",
                                         "multi_random", "warm"};

// Lower triangle of a dense symmetric matrix; zero entries are not stored.
SparseHamiltonian lower_of(const Eigen::MatrixXd& A) {
    std::vector<HamiltonianTriplet> t;
    for (int i = 0; i < A.rows(); ++i)
        for (int j = 0; j <= i; ++j)
            if (A(i, j) != 0.0) t.emplace_back(i, j, A(i, j));
    SparseHamiltonian H(A.rows(), A.cols());
    H.setFromTriplets(t.begin(), t.end());
    return H;
}

// Diagonally dominant random symmetric matrix with a sparse pattern, like a
// CI Hamiltonian.
Eigen::MatrixXd random_symmetric(int n, unsigned seed, double fill = 0.3) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        A(i, i) = 0.5 * i + nd(rng);
        for (int j = 0; j < i; ++j)
            if (u(rng) < fill) A(i, j) = A(j, i) = 0.3 * nd(rng);
    }
    return A;
}

double residual(const Eigen::MatrixXd& A, double e, const std::vector<double>& c) {
    const Eigen::Map<const Eigen::VectorXd> x(c.data(), static_cast<Eigen::Index>(c.size()));
    return (A * x - e * x).norm();
}

std::string run_logged(const SparseHamiltonian& H, int n, int max_iter,
                       const std::vector<double>& guess, const std::string& mode) {
    testing::internal::CaptureStdout();
    davidson_sparse(H, n, max_iter, 2, guess, 1e-8, mode);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Every start mode reaches the lowest eigenpair of exact dense diagonalisation.
TEST(DavidsonSparse, LowestPairOfRandomMatricesFromEveryMode) {
    for (int n : {1, 2, 3, 7, 12, 40, 300}) {
        const Eigen::MatrixXd A = random_symmetric(n, 10 + n);
        const SparseHamiltonian H = lower_of(A);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> exact(A);
        const double e0 = exact.eigenvalues()[0];
        std::vector<double> guess(n, 1.0);
        for (const std::string& mode : kModes) {
            auto [e, c] = davidson_sparse(H, n, 500, 0, guess, 1e-9, mode);
            ASSERT_EQ(static_cast<int>(c.size()), n);
            EXPECT_NEAR(e, e0, 1e-9 * std::max(1.0, std::abs(e0))) << "n=" << n << " " << mode;
            EXPECT_NEAR(Eigen::Map<Eigen::VectorXd>(c.data(), n).norm(), 1.0, 1e-12);
            EXPECT_LT(residual(A, e, c), 1e-7) << "n=" << n << " " << mode;
        }
    }
}

TEST(DavidsonSparse, EmptyMatrixForEveryMode) {
    const SparseHamiltonian H(0, 0);
    for (const std::string& mode : kModes) {
        auto [e, c] = davidson_sparse(H, 0, 100, 2, {}, 1e-8, mode);
        EXPECT_EQ(e, 0.0) << mode;
        EXPECT_TRUE(c.empty()) << mode;
    }
}

TEST(DavidsonSparse, OneByOne) {
    const SparseHamiltonian H = lower_of(Eigen::MatrixXd::Constant(1, 1, -2.5));
    auto [e, c] = davidson_sparse(H, 1, 100, 0, {}, 1e-8, "lowest_diag");
    EXPECT_EQ(e, -2.5);
    EXPECT_EQ(c, std::vector<double>{1.0});
    auto [e2, c2] = davidson_sparse(H, 1, 100, 0, {}, 1e-8, "random");
    EXPECT_EQ(e2, -2.5);
    EXPECT_EQ(std::abs(c2[0]), 1.0);
}

TEST(DavidsonSparse, DecoupledPairConvergesOnTheStartVector) {
    Eigen::MatrixXd A(2, 2);
    A << 1.0, 0.0, 0.0, -3.0;
    const std::string out = run_logged(lower_of(A), 2, 100, {}, "lowest_diag");
    EXPECT_EQ(out,
              "  [Davidson] Init: lowest_diag (idx=1, H_ii=-3)\n"
              "  [Davidson] 0: E=-3.0000000000 |r|=0.0000000000e+00\n"
              "  [Davidson] 1: E=-3.0000000000 |r|=0.0000000000e+00\n");
    auto [e, c] = davidson_sparse(lower_of(A), 2, 100, 0, {}, 1e-8, "lowest_diag");
    EXPECT_EQ(e, -3.0);
    EXPECT_EQ(c, (std::vector<double>{0.0, 1.0}));
}

TEST(DavidsonSparse, MissingDiagonalEntryCountsAsZero) {
    Eigen::MatrixXd A(3, 3);
    A << 1.0, 0.5, 0.0, 0.5, 0.0, 0.2, 0.0, 0.2, 2.0;
    const std::string out = run_logged(lower_of(A), 3, 100, {}, "lowest_diag");
    EXPECT_EQ(out.rfind("  [Davidson] Init: lowest_diag (idx=1, H_ii=0)\n", 0), 0u) << out;
}

TEST(DavidsonSparse, OneStepGivesTheRayleighQuotientOfTheStart) {
    const Eigen::MatrixXd A = random_symmetric(6, 3, 1.0);
    std::vector<double> guess = {1, 2, 0, 0, -1, 0.5};
    auto [e, c] = davidson_sparse(lower_of(A), 6, 1, 0, guess, 1e-8, "warm");
    const Eigen::VectorXd g = Eigen::Map<Eigen::VectorXd>(guess.data(), 6).normalized();
    EXPECT_NEAR(e, g.dot(A * g), 1e-12);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(c[i], g[i], 1e-15);
}

TEST(DavidsonSparse, SmallMatrixEndsExactWhenTheBasisSpansIt) {
    // Zero tolerance never converges: the run ends on the room test.
    const Eigen::MatrixXd A = random_symmetric(5, 8, 1.0);
    const std::string out = run_logged(lower_of(A), 5, 100, {}, "lowest_diag");
    int lines = 0;
    for (char ch : out) lines += ch == '\n';
    EXPECT_LE(lines, 1 + 5);
    auto [e, c] = davidson_sparse(lower_of(A), 5, 100, 0, {}, 0.0, "random");
    EXPECT_NEAR(e, Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(A).eigenvalues()[0], 1e-12);
}

TEST(DavidsonSparse, BasisLimitFollowsMaxIter) {
    // With tol 0 the iteration count shows the basis limit: with max_iter 3
    // (limit 1) and a 40-dimensional matrix, every step after the first works
    // in two columns and all three steps run.
    const Eigen::MatrixXd A = random_symmetric(40, 4);
    const std::string out = run_logged(lower_of(A), 40, 3, {}, "lowest_diag");
    EXPECT_NE(out.find("  [Davidson] 2: "), std::string::npos) << out;
    EXPECT_EQ(out.find("  [Davidson] 3: "), std::string::npos) << out;
    // Both 20 and 21 give the same basis limit, so the same iterations.
    std::vector<double> guess(40, 1.0);
    auto [e20, c20] = davidson_sparse(lower_of(A), 40, 20, 0, guess, 0.0, "warm");
    auto [e21, c21] = davidson_sparse(lower_of(A), 40, 21, 0, guess, 0.0, "warm");
    auto [e19, c19] = davidson_sparse(lower_of(A), 40, 19, 0, guess, 0.0, "warm");
    (void)c19;
    (void)c20;
    (void)c21;
    // max_iter 21 runs one step more than 20 with the same limit, so it is at
    // least as low; 19 uses a smaller basis.
    EXPECT_LE(e21, e20 + 1e-12);
    EXPECT_NE(e19, e20);
}

TEST(DavidsonSparse, StartLines) {
    const Eigen::MatrixXd A = random_symmetric(8, 5);
    const SparseHamiltonian H = lower_of(A);
    const std::vector<double> good(8, 0.3);
    struct Case {
        std::string mode;
        std::vector<double> guess;
        std::string first_line;
    };
    const std::vector<Case> cases = {
        {"random", {}, "  [Davidson] Init: random\n"},
        {"warm", good, "  [Davidson] Init: warm start\n"},
        {"warm", {}, "  [Davidson] Init: random (no warm data)\n"},
        {"warm", std::vector<double>(7, 1.0), "  [Davidson] Init: random (no warm data)\n"},
        {"warm", std::vector<double>(9, 1.0), "  [Davidson] Init: random (no warm data)\n"},
        // A zero or non-finite guess counts as absent.
        {"warm", std::vector<double>(8, 0.0), "  [Davidson] Init: random (no warm data)\n"},
        {"warm", {1, 2, 3, std::nan(""), 0, 0, 0, 0}, "  [Davidson] Init: random (no warm data)\n"},
        {"warm", {1, 2, 3, INFINITY, 0, 0, 0, 0}, "  [Davidson] Init: random (no warm data)\n"},
        // Mode names are matched exactly.
        {"Lowest_diag", {}, "  [Davidson] Init: random (no warm data)\n"},
        {"", good, "  [Davidson] Init: warm start\n"},
    };
    for (const Case& c : cases) {
        const std::string out = run_logged(H, 8, 100, c.guess, c.mode);
        EXPECT_EQ(out.substr(0, c.first_line.size()), c.first_line) << c.mode << "\n" << out;
    }
    const std::string multi = run_logged(H, 8, 100, {}, "multi_random");
    EXPECT_EQ(multi.rfind("  [Davidson] Init: multi_random (5 trials, best E=", 0), 0u) << multi;

    // A zero guess still gives the lowest pair.
    auto [e, c] = davidson_sparse(H, 8, 100, 0, std::vector<double>(8, 0.0), 1e-10, "warm");
    EXPECT_NEAR(e, Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(A).eigenvalues()[0], 1e-9);
}

TEST(DavidsonSparse, LogLinesLeaveTheStreamFormat) {
    const SparseHamiltonian H = lower_of(random_symmetric(6, 2));
    testing::internal::CaptureStdout();
    davidson_sparse(H, 6, 100, 1, {}, 1e-8, "lowest_diag");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto precision = std::cout.precision();
    const auto flags = std::cout.flags();
    const std::string out = run_logged(H, 6, 100, {}, "lowest_diag");
    EXPECT_NE(out.find("  [Davidson] 0: E="), std::string::npos);
    EXPECT_EQ(std::cout.precision(), precision);
    EXPECT_EQ(std::cout.flags(), flags);
}

TEST(DavidsonSparse, DimensionMismatchIsRefused) {
    const SparseHamiltonian H = lower_of(random_symmetric(4, 1));
    EXPECT_THROW(davidson_sparse(H, 5, 100, 0, {}, 1e-8, "random"), std::invalid_argument);
    EXPECT_THROW(davidson_sparse(H, 3, 100, 0, {}, 1e-8, "random"), std::invalid_argument);
}

// A matrix split into a part and a block that sits at its last rows gives
// the lowest pair of their sum, from every start mode, the diagonal of the
// block included (the part holds none there); blocks that do not fit are
// refused.
TEST(DavidsonSparse, BlockAtTheLastRowsAddsToTheMatrix) {
    for (int n : {3, 40, 300}) {
        const Eigen::MatrixXd A = random_symmetric(n, 30 + n);
        const int offset = n / 3, rows = n - offset;
        Eigen::MatrixXd part = A;
        part.bottomRightCorner(rows, rows).setZero();
        const SparseHamiltonian H = lower_of(part);
        const SparseHamiltonian block = lower_of(A.bottomRightCorner(rows, rows));
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> exact(A);
        const double e0 = exact.eigenvalues()[0];
        for (const std::string& mode : kModes) {
            auto [e, c] = davidson_sparse_with_block(H, block, offset, n, 500, 0,
                                                     std::vector<double>(n, 1.0), 1e-9, mode);
            ASSERT_EQ(static_cast<int>(c.size()), n);
            EXPECT_NEAR(e, e0, 1e-9 * std::max(1.0, std::abs(e0))) << "n=" << n << " " << mode;
            EXPECT_LT(residual(A, e, c), 1e-7) << "n=" << n << " " << mode;
        }
    }
    const SparseHamiltonian H = lower_of(random_symmetric(6, 1));
    const SparseHamiltonian block = lower_of(random_symmetric(3, 2));
    EXPECT_THROW(davidson_sparse_with_block(H, block, 4, 6, 100, 0, {}, 1e-8, "random"),
                 std::invalid_argument);
    EXPECT_THROW(davidson_sparse_with_block(H, block, -1, 6, 100, 0, {}, 1e-8, "random"),
                 std::invalid_argument);
    const SparseHamiltonian wide(3, 4);
    EXPECT_THROW(davidson_sparse_with_block(H, wide, 0, 6, 100, 0, {}, 1e-8, "random"),
                 std::invalid_argument);
}

// Plain Hubbard ring (t = 1, U = 3, 3 + 3 electrons on 7 sites): near-degenerate
// low states, on which a basis that collapses to one vector stalls above the
// ground state. Every start mode must reach eigh's lowest value on the full
// space and on a 100-determinant subspace whose two lowest states lie closer
// than 1e-2.
TEST(DavidsonSparse, ThickRestartReachesTheGroundStateOfTheHubbardRing) {
    using W = SpinString<1>;
    const velnor_test::ModelSystem ring = velnor_test::hubbard_ring(7, 1.0, 3.0);
    const auto full = velnor_test::full_space<W>(7, 3, 3);
    std::vector<DeterminantT<W>> open_shell;
    for (const auto& d : full)
        if ((d.alpha & d.beta) == 0 && open_shell.size() < 100) open_shell.push_back(d);
    ASSERT_EQ(open_shell.size(), 100u);
    for (const std::vector<DeterminantT<W>>* dets :
         std::vector<const std::vector<DeterminantT<W>>*>{&full, &open_shell}) {
        const int n = static_cast<int>(dets->size());
        SCOPED_TRACE(n);
        const Eigen::MatrixXd A = velnor_test::dense_hamiltonian(*dets, ring);
        const Eigen::VectorXd exact = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(A).eigenvalues();
        if (n == 100) {
            EXPECT_LT(exact[1] - exact[0], 1e-2);
        }
        const SparseHamiltonian H = lower_of(A);
        for (const auto& [mode, runs] : std::vector<std::pair<std::string, int>>{
                 {"lowest_diag", 1}, {"random", 40}, {"lowest_diag_noise", 40}}) {
            double worst = 0.0;
            int unconverged = 0;
            for (int run = 0; run < runs; ++run) {
                DavidsonSparseInfo info;
                auto [e, c] = davidson_sparse(H, n, 200, 0, {}, 1e-8, mode, &info);
                worst = std::max(worst, std::abs(e - exact[0]));
                unconverged += !info.converged;
                EXPECT_LE(info.iterations, 200);
            }
            EXPECT_LT(worst, 1e-8) << mode;
            EXPECT_EQ(unconverged, 0) << mode;
        }
    }
}

TEST(DavidsonSparse, InfoRecordsTheRun) {
    const Eigen::MatrixXd A = random_symmetric(60, 12);
    DavidsonSparseInfo info;
    auto [e, c] = davidson_sparse(lower_of(A), 60, 300, 0, {}, 1e-9, "lowest_diag", &info);
    EXPECT_TRUE(info.converged);
    EXPECT_LT(info.residual_norm, 1e-9);
    EXPECT_GT(info.iterations, 1);
    EXPECT_NEAR(info.residual_norm, residual(A, e, c), 1e-10);
    // tol 0 never converges: the run uses all its steps.
    davidson_sparse(lower_of(A), 60, 25, 0, {}, 0.0, "lowest_diag", &info);
    EXPECT_FALSE(info.converged);
    EXPECT_EQ(info.iterations, 25);
}

// Large solves do their vector work in row blocks, one per thread: the same
// ground state, with a small residual, at one and at several threads, through
// several thick restarts.
TEST(DavidsonSparse, RowBlocksGiveTheSameGroundStateAtAnyThreadCount) {
    const int n = 70000;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<HamiltonianTriplet> t;
    for (int i = 0; i < n; ++i) {
        t.emplace_back(i, i, 1e-3 * i + 0.1 * nd(rng));
        for (int k = 0; k < 6 && i > 0; ++k) t.emplace_back(i, static_cast<int>(rng() % i), 0.05 * nd(rng));
    }
    SparseHamiltonian H(n, n);
    H.setFromTriplets(t.begin(), t.end());
    const int saved = omp_get_max_threads();
    std::vector<double> energies;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        DavidsonSparseInfo info;
        auto [e, c] = davidson_sparse(H, n, 300, 0, {}, 1e-8, "lowest_diag", &info);
        const Eigen::Map<const Eigen::VectorXd> x(c.data(), n);
        const Eigen::VectorXd hx = H.selfadjointView<Eigen::Lower>() * x;
        EXPECT_TRUE(info.converged) << threads;
        EXPECT_GT(info.iterations, 20) << threads;
        EXPECT_LT((hx - e * x).norm(), 1e-7) << threads;
        EXPECT_NEAR(x.norm(), 1.0, 1e-12);
        energies.push_back(e);
    }
    omp_set_num_threads(saved);
    EXPECT_NEAR(energies[0], energies[1], 1e-10);
}

// Starts that lie far above the ground state (a random vector, or the lowest
// diagonal element with noise that outweighs it in a large space) descend
// within a few steps on a matrix shaped like a CI Hamiltonian: one low
// diagonal element, the rest spread over a few hartree above it.
TEST(DavidsonSparse, StartsFarAboveTheGroundStateDescendQuickly) {
    const int n = 60000;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<HamiltonianTriplet> t;
    for (int i = 0; i < n; ++i) {
        t.emplace_back(i, i, i == 0 ? -1.0 : 0.5 + 4.0 * u(rng));
        for (int k = 0; k < 8 && i > 0; ++k) t.emplace_back(i, static_cast<int>(rng() % i), 0.02 * nd(rng));
    }
    SparseHamiltonian H(n, n);
    H.setFromTriplets(t.begin(), t.end());
    auto [e_ref, c_ref] = davidson_sparse(H, n, 500, 0, {}, 1e-9, "lowest_diag");
    for (const std::string mode : {"lowest_diag_noise", "random"}) {
        DavidsonSparseInfo info;
        auto [e, c] = davidson_sparse(H, n, 500, 0, {}, 1e-6, mode, &info);
        EXPECT_TRUE(info.converged) << mode;
        EXPECT_NEAR(e, e_ref, 1e-8) << mode;
        EXPECT_LE(info.iterations, 15) << mode;
    }
}
