// Davidson and sparse Davidson solvers: eigenpairs against Eigen on dense
// matrices and on determinant spaces, the restart and repeated-guess
// regressions, the sparse products, and refused inputs.
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fast_expansion/active_set.hpp"
#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/davidson.hpp"
#include "fast_expansion/sparse_davidson.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

namespace {

// Symmetric test matrix with a spread diagonal (like a CI Hamiltonian).
Eigen::MatrixXd test_matrix(int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd(0.0, 0.05);
    Eigen::MatrixXd H(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) H(i, j) = H(j, i) = nd(rng);
    for (int i = 0; i < n; ++i) H(i, i) += 0.1 * i - 1.0;
    return H;
}

MatVec dense_product(const Eigen::MatrixXd& H) {
    return [&H](const double* x, double* y, std::size_t n) {
        Eigen::Map<Eigen::VectorXd>(y, static_cast<Eigen::Index>(n)) =
            H * Eigen::Map<const Eigen::VectorXd>(x, static_cast<Eigen::Index>(n));
    };
}

std::vector<double> diagonal_of(const Eigen::MatrixXd& H) {
    return std::vector<double>(H.diagonal().data(), H.diagonal().data() + H.rows());
}

DavidsonParams tight(int n_states) {
    DavidsonParams p;
    p.n_states = n_states;
    p.residual_tol = 1e-9;
    p.energy_tol = 0.0;
    p.verbose = 0;
    return p;
}

}  // namespace

TEST(FeDavidson, LowestEigenpairsOfDenseMatrices) {
    const Eigen::MatrixXd H = test_matrix(80, 1);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> exact(H);
    const auto block = [&H](const double* const* x, double* const* y, std::size_t n, int m) {
        for (int k = 0; k < m; ++k) dense_product(H)(x[k], y[k], n);
    };
    for (int states = 1; states <= 3; ++states)
        for (int block_size : {1, 3}) {
            SCOPED_TRACE(states * 10 + block_size);
            DavidsonParams p = tight(states);
            p.block_size = block_size;
            const DavidsonResult r = davidson_solve(dense_product(H), diagonal_of(H), 80, p, {},
                                                    block);
            ASSERT_TRUE(r.converged);
            for (int k = 0; k < states; ++k) {
                EXPECT_NEAR(r.eigenvalues[k], exact.eigenvalues()(k), 1e-10);
                const Eigen::Map<const Eigen::VectorXd> x(r.eigenvectors[k].data(), 80);
                EXPECT_NEAR(std::abs(x.dot(exact.eigenvectors().col(k))), 1.0, 1e-8);
            }
        }
}

// An iteration adds at most max_subspace vectors: a larger block runs as a
// block of that size (same products, same energies) instead of trying
// billions of shifted candidates; 1 and below are the single-vector form.
TEST(FeDavidson, BlockSizesBeyondTheSubspaceRunAsTheLargestUsable) {
    const Eigen::MatrixXd H = test_matrix(120, 4);
    struct Run {
        std::vector<double> eigenvalues;
        int n_iters = 0;
        int products = 0;
    };
    const auto solve = [&H](int block_size) {
        Run run;
        const auto single = [&](const double* x, double* y, std::size_t n) {
            ++run.products;
            dense_product(H)(x, y, n);
        };
        const auto block = [&](const double* const* x, double* const* y, std::size_t n, int m) {
            run.products += m;
            for (int k = 0; k < m; ++k) dense_product(H)(x[k], y[k], n);
        };
        DavidsonParams p = tight(1);
        p.max_subspace = 12;
        p.block_size = block_size;
        const DavidsonResult r = davidson_solve(single, diagonal_of(H), 120, p, {}, block);
        EXPECT_TRUE(r.converged) << block_size;
        run.eigenvalues = r.eigenvalues;
        run.n_iters = r.n_iters;
        return run;
    };
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> exact(H);
    const std::vector<std::pair<std::vector<int>, int>> same_as = {
        {{13, 100000, std::numeric_limits<int>::max()}, 12},
        {{0, -3, std::numeric_limits<int>::min()}, 1},
    };
    for (const auto& [sizes, reference] : same_as) {
        const Run ref = solve(reference);
        EXPECT_NEAR(ref.eigenvalues[0], exact.eigenvalues()(0), 1e-9);
        for (int b : sizes) {
            SCOPED_TRACE(b);
            const Run run = solve(b);
            EXPECT_EQ(run.eigenvalues, ref.eigenvalues);
            EXPECT_EQ(run.n_iters, ref.n_iters);
            EXPECT_EQ(run.products, ref.products);
        }
    }
}

// A restart must not count as energy convergence: with max_subspace 4 the
// run still ends at the true eigenvalue. Repeated guesses are replaced.
TEST(FeDavidson, RestartAndRepeatedGuessRegressions) {
    const Eigen::MatrixXd H = test_matrix(60, 2);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> exact(H);
    DavidsonParams p;
    p.max_subspace = 4;
    p.energy_tol = 1e-7;
    p.residual_tol = 1e-12;
    p.verbose = 0;
    const DavidsonResult r = davidson_solve(dense_product(H), diagonal_of(H), 60, p, {});
    EXPECT_TRUE(r.converged);
    EXPECT_GT(r.n_iters, 5);  // not the iteration right after the first restart
    EXPECT_NEAR(r.eigenvalues[0], exact.eigenvalues()(0), 1e-6);

    std::vector<double> g(60, 0.0);
    g[5] = 1.0;
    for (const auto& guesses : {std::vector<std::vector<double>>{g, g},
                                std::vector<std::vector<double>>{g, std::vector<double>(60, 0.0)}}) {
        const DavidsonResult two = davidson_solve(dense_product(H), diagonal_of(H), 60, tight(2),
                                                  guesses);
        ASSERT_TRUE(two.converged);
        EXPECT_NEAR(two.eigenvalues[0], exact.eigenvalues()(0), 1e-10);
        EXPECT_NEAR(two.eigenvalues[1], exact.eigenvalues()(1), 1e-10);
    }
}

TEST(FeDavidson, EdgeCasesAndRefusedInputs) {
    const Eigen::MatrixXd H = test_matrix(5, 3);

    // One state of a 1 x 1 problem.
    const Eigen::MatrixXd one = Eigen::MatrixXd::Constant(1, 1, -2.5);
    EXPECT_DOUBLE_EQ(davidson_solve(dense_product(one), {-2.5}, 1, tight(1), {}).eigenvalues[0],
                     -2.5);

    struct Case {
        const char* name;
        std::size_t n;
        int states;
        int max_subspace;
        int max_iter;
        std::vector<std::vector<double>> guesses;
    };
    for (const Case& c : std::vector<Case>{{"n = 0", 0, 1, 40, 500, {}},
                                           {"n_states > n", 5, 6, 40, 500, {}},
                                           {"n_states 0", 5, 0, 40, 500, {}},
                                           {"no room", 5, 2, 2, 500, {}},
                                           {"no iteration", 5, 1, 40, 0, {}},
                                           {"negative max_iter", 5, 1, 40, -1, {}},
                                           {"guess length", 5, 1, 40, 500, {{1.0, 2.0}}}}) {
        SCOPED_TRACE(c.name);
        DavidsonParams q = tight(c.states);
        q.max_subspace = c.max_subspace;
        q.max_iter = c.max_iter;
        EXPECT_THROW(davidson_solve(dense_product(H), std::vector<double>(c.n, 0.0), c.n, q,
                                    c.guesses),
                     std::invalid_argument);
    }
}

// A product that yields NaN or infinity is an error, never "converged" with
// residual 0 (the NaN norm once fell out of the largest-residual maximum).
TEST(FeDavidson, NonFiniteProductsRaise) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        Eigen::MatrixXd H = test_matrix(30, 4);
        H(3, 7) = H(7, 3) = bad;  // reached from the second product on
        for (int states : {1, 2}) {
            EXPECT_THROW(davidson_solve(dense_product(H), diagonal_of(H), 30, tight(states), {}),
                         std::runtime_error);
        }
    }

    using W = SpinString<1>;
    const FeSystem<1>& sys = FeSystem<1>::get();
    const Prepared<W> prep(sys.full, sys.ints, sys.n_orb);
    const std::size_t n = sys.full.size();
    const MatVec nan_product = [](const double*, double* y, std::size_t len) {
        std::fill(y, y + len, std::numeric_limits<double>::quiet_NaN());
    };
    SparseDavidsonParams p;
    p.verbose = 0;
    // Full products only (the space is below sparse_min_active): the first
    // Ritz value is NaN.
    EXPECT_THROW(sparse_davidson_solve(prep.ctx, nan_product, n, p, {}), std::runtime_error);
    // Sparse products from a schedule, then the final full product gives NaN
    // (from a given start: without one the start is refined with full products).
    p.sparse_K_schedule = {100};
    p.sparse_min_active = 10;
    p.sparse_final_full_matvec = true;
    p.max_iter = 5;
    std::vector<double> start(n, 0.0);
    start[lowest_diagonal_indices(prep.diag, 1).front()] = 1.0;
    try {
        sparse_davidson_solve(prep.ctx, nan_product, n, p, start);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("final full product"), std::string::npos)
            << e.what();
    }
    SparseDavidsonParams none;
    none.max_iter = 0;
    EXPECT_THROW(sparse_davidson_solve(prep.ctx, nan_product, n, none, {}),
                 std::invalid_argument);
}

// Converged means every state: a state that is exact from the first
// iteration must not end the solve while the others still move.
TEST(FeDavidson, EveryStateMustSettle) {
    const int n = 60;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
    H(0, 0) = -10.0;
    H.bottomRightCorner(n - 1, n - 1) = test_matrix(n - 1, 5);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> exact(H);
    DavidsonParams p;  // default tolerances: the energy test is on
    p.n_states = 3;
    p.verbose = 0;
    const DavidsonResult r = davidson_solve(dense_product(H), diagonal_of(H), n, p, {});
    ASSERT_TRUE(r.converged);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.eigenvalues[k], exact.eigenvalues()(k), 1e-6) << k;
}

// Solvers on a determinant space: plain Davidson over the matrix-free
// product, and the sparse solver in its variants, against Eigen.
TEST(FeDavidson, SparseSolverEqualsPlainOnBothWidths) {
    const auto run = [](auto width) {
        constexpr int K = decltype(width)::value;
        using W = SpinString<K>;
        const FeSystem<K>& sys = FeSystem<K>::get();
        const Prepared<W> prep(sys.full, sys.ints, sys.n_orb);
        const std::size_t n = sys.full.size();
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> exact(
            dense_hamiltonian(sys.full, sys.ints));
        // The cached product keeps the many products of the variants cheap.
        const ConnCache cache =
            ConnCache::build(prep.index, sys.full, sys.ints.h1, sys.ints.eri, sys.n_orb);
        const MatVec mv = [&](const double* x, double* y, std::size_t len) {
            matvec_cached(cache, prep.diag, x, y, len);
        };
        const DavidsonResult plain = davidson_solve(mv, prep.diag, n, tight(2), {});
        ASSERT_TRUE(plain.converged);
        EXPECT_NEAR(plain.eigenvalues[0], exact.eigenvalues()(0), 1e-10);
        EXPECT_NEAR(plain.eigenvalues[1], exact.eigenvalues()(1), 1e-10);

        // sparse_matvec over all columns is the full product.
        std::vector<std::uint32_t> all(n);
        std::iota(all.begin(), all.end(), 0u);
        const std::vector<double> v = random_vector(n, 9);
        std::vector<double> ws(n, 0.0), wf(n);
        sparse_matvec(prep.ctx, all.data(), n, v.data(), ws.data());
        matvec_full_omp(prep.ctx, v.data(), wf.data(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(ws[i], wf[i], 1e-12);

        struct Variant {
            const char* name;
            std::function<void(SparseDavidsonParams&)> set;
        };
        const std::vector<Variant> variants = {
            {"ratio", [](SparseDavidsonParams&) {}},
            {"schedule", [](SparseDavidsonParams& p) { p.sparse_K_schedule = {100, 50, 200}; }},
            {"block", [](SparseDavidsonParams& p) { p.davidson_block_size = 3; }},
            // Sized by the vectors an iteration can add, not by the option.
            {"block beyond the subspace", [](SparseDavidsonParams& p) {
                 p.davidson_block_size = std::numeric_limits<int>::max();
             }},
            {"ucb, random, rt", [](SparseDavidsonParams& p) {
                 p.sparse_ucb_kappa = 0.5;
                 p.sparse_random_sample_ratio = 0.02;
                 p.sparse_truncation_mode = 2;
                 p.sparse_warm_ratio = 0.5;
             }},
            {"olsen, momentum, thick restart", [](SparseDavidsonParams& p) {
                 p.sparse_olsen_correction = true;
                 p.sparse_momentum_beta = 0.1;
                 p.sparse_thick_restart_size = 3;
                 p.max_subspace = 8;
             }},
            {"adaptive capture", [](SparseDavidsonParams& p) {
                 p.sparse_capture_threshold = 0.99;
                 p.sparse_adaptive_K = true;
                 p.sparse_truncation_mode = 1;
             }},
        };
        for (const Variant& var : variants) {
            SCOPED_TRACE(var.name);
            SparseDavidsonParams p;
            p.verbose = 0;
            p.residual_tol = 1e-9;
            p.energy_tol = 0.0;
            p.sparse_min_active = 10;
            p.sparse_truncation_ratio = 0.2;
            p.sparse_n_warm_iters = 2;
            p.sparse_final_full_matvec = true;
            var.set(p);
            const DavidsonResult r = sparse_davidson_solve(prep.ctx, mv, n, p, {});
            EXPECT_TRUE(r.converged);
            EXPECT_NEAR(r.eigenvalues[0], plain.eigenvalues[0], 1e-9);
            EXPECT_GT(r.ffm_wall_time, 0.0);
        }
        SparseDavidsonParams bad;
        bad.max_subspace = 1;
        EXPECT_THROW(sparse_davidson_solve(prep.ctx, mv, n, bad, {}), std::invalid_argument);
        EXPECT_THROW(sparse_davidson_solve(prep.ctx, mv, n, SparseDavidsonParams{}, {1.0}),
                     std::invalid_argument);
    };
    run(std::integral_constant<int, 1>{});
    run(std::integral_constant<int, 2>{});
}

TEST(FeActiveSet, SizesAndTopK) {
    SparseDavidsonParams p;
    ActiveSizes s = active_sizes(p, 5000);
    EXPECT_EQ(s.k_base, 1000u);
    EXPECT_EQ(s.k_warm, 5000u);
    EXPECT_EQ(s.k0, 0u);
    p.sparse_truncation_ratio = 1e300;  // compared with N in double
    p.sparse_random_sample_ratio = 1e-9;
    p.sparse_min_active = -1;
    s = active_sizes(p, 5000);
    EXPECT_EQ(s.k_base, 5000u);
    EXPECT_EQ(s.n_rand, 1u);

    const double sc[6] = {0.1, -3.0, 2.0, std::nan(""), -0.5, 1.0};
    std::vector<std::uint32_t> a;
    double cap = 0.0;
    top_k_active(a, sc, 6, 2, &cap);
    std::sort(a.begin(), a.end());
    EXPECT_EQ(a, (std::vector<std::uint32_t>{1, 2}));
    top_k_active(a, sc, 6, 9, &cap);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(cap, 1.0);
}

// Huge max_subspace values: the basis estimates are computed in 64 bits (twice
// the subspace wrapped in 32 bits and passed the check) and count the
// projected matrix of the sparse solver.
TEST(FeDavidson, HugeSubspacesAreRefusedWithTheirEstimate) {
    const Eigen::MatrixXd H = test_matrix(5, 3);
    const auto refusal = [](auto&& solve) -> std::string {
        try {
            solve();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    for (const int sub : {1 << 30, 2147483647}) {
        DavidsonParams p = tight(1);
        p.max_subspace = sub;
        // 2 sub basis vectors and images, 3 per start vector (a completed
        // start: 1 + kSpareStarts), the returned one, 2 work vectors and the
        // completed start's check.
        const double check = 2 * (kProbeThick + kProbeSteps + 1) + 5;
        const double need = (2.0 * sub + 3 * (1 + kSpareStarts) + 3 + check) * 5 * 8 +
                            2.0 * sub * sizeof(std::vector<double>);
        std::ostringstream expected;
        expected << "the Davidson basis needs an estimated " << std::fixed << std::setprecision(2)
                 << need / (1 << 30) << " GiB but only";
        const std::string text =
            refusal([&] { davidson_solve(dense_product(H), diagonal_of(H), 5, p, {}); });
        EXPECT_EQ(text.rfind(expected.str(), 0), 0u) << text;
    }
    const FeSystem<1>& sys = FeSystem<1>::get();
    const Prepared<SpinString<1>> prep(sys.full, sys.ints, sys.n_orb);
    const std::size_t n = sys.full.size();
    const MatVec mv = [&](const double* x, double* y, std::size_t len) {
        matvec_full_omp(prep.ctx, x, y, len);
    };
    SparseDavidsonParams p;
    p.verbose = 0;
    p.max_subspace = 1 << 30;
    // 2^31 + 11 vectors and the projected matrix of 2^60 doubles.
    const double need = (2.0 * p.max_subspace + 11) * n * 8 + 8.0 * p.max_subspace * p.max_subspace;
    std::ostringstream expected;
    expected << "the sparse Davidson basis needs an estimated " << std::fixed << std::setprecision(2)
             << need / (1 << 30) << " GiB but only";
    const std::string text = refusal([&] { sparse_davidson_solve(prep.ctx, mv, n, p, {}); });
    EXPECT_EQ(text.rfind(expected.str(), 0), 0u) << text;
    // Beyond 2^64 bytes.
    p.max_subspace = 2147483647;
    EXPECT_EQ(refusal([&] { sparse_davidson_solve(prep.ctx, mv, n, p, {}); })
                  .rfind("the sparse Davidson basis needs an estimated more than 17179869184 GiB",
                         0),
              0u);
}
