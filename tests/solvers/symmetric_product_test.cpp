#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "solvers/symmetric_product.hpp"

using namespace velnor_core;

namespace {

// Random lower triangle with about per_row entries per row, some rows without
// a diagonal entry.
SparseHamiltonian random_lower(int n, int per_row, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<HamiltonianTriplet> t;
    for (int i = 0; i < n; ++i) {
        if (i % 7) t.emplace_back(i, i, nd(rng));
        for (int k = 0; k < per_row && i > 0; ++k) t.emplace_back(i, static_cast<int>(rng() % i), nd(rng));
    }
    SparseHamiltonian H(n, n);
    H.setFromTriplets(t.begin(), t.end());
    return H;
}

}  // namespace

// Large products run in parallel (a product of 8e5 elements pays for 8
// threads); they must equal Eigen's self-adjoint product at every thread count.
TEST(SymmetricProduct, EqualsSelfAdjointProduct) {
    for (int n : {1, 50, 70000}) {
        const SparseHamiltonian H = random_lower(n, 12, n);
        Eigen::VectorXd x = Eigen::VectorXd::Random(n);
        const Eigen::VectorXd expected = H.selfadjointView<Eigen::Lower>() * x;
        const int saved = omp_get_max_threads();
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            SymmetricProduct product(H);
            if (n == 70000) {
                EXPECT_EQ(product.threads(), threads);
            }
            Eigen::VectorXd y = Eigen::VectorXd::Constant(n, 99.0);
            product.apply(x.data(), y.data());
            product.apply(x.data(), y.data());  // buffers are reset between products
            EXPECT_LT((y - expected).cwiseAbs().maxCoeff(), 1e-12) << n << " " << threads;
        }
        omp_set_num_threads(saved);
    }
}

// Inside a parallel loop (zarn's groups) a product stays on its thread, and
// small products run serially whatever the thread count.
TEST(SymmetricProduct, SerialInsideParallelLoopsAndForSmallMatrices) {
    const SparseHamiltonian large = random_lower(70000, 12, 7);
    const SparseHamiltonian small = random_lower(2000, 12, 8);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    EXPECT_EQ(SymmetricProduct(small).threads(), 1);
    EXPECT_GT(SymmetricProduct(large).threads(), 1);
    Eigen::VectorXd x = Eigen::VectorXd::Random(70000);
    const Eigen::VectorXd expected = large.selfadjointView<Eigen::Lower>() * x;
    std::vector<int> threads(2, 0);
    std::vector<double> error(2, 1.0);
#pragma omp parallel for num_threads(2)
    for (int g = 0; g < 2; ++g) {
        SymmetricProduct product(large);
        threads[g] = product.threads();
        Eigen::VectorXd y(70000);
        product.apply(x.data(), y.data());
        error[g] = (y - expected).cwiseAbs().maxCoeff();
    }
    omp_set_num_threads(saved);
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(threads[g], 1);
        EXPECT_LT(error[g], 1e-12);
    }
}

// A product splits when the split saves the time of enough elements: more
// threads split smaller products, two threads keep their half-million bar.
TEST(SymmetricProduct, SplitsWhenTheSavedShareIsLargeEnough) {
    struct Case {
        std::int64_t elements;
        int threads, expected;
    };
    const int saved = omp_get_max_threads();
    for (const Case& c : {Case{480000, 2, 2}, Case{479999, 2, 1}, Case{400000, 4, 4}, Case{300000, 4, 1},
                          Case{300000, 8, 8}, Case{10000000, 1, 1}}) {
        omp_set_num_threads(c.threads);
        EXPECT_EQ(symmetric_product_threads(c.elements), c.expected) << c.elements << " " << c.threads;
    }
    omp_set_num_threads(saved);
}
