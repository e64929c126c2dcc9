#include <gtest/gtest.h>

#include <omp.h>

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

// Large products run in parallel; they must equal Eigen's self-adjoint
// product at every thread count.
TEST(SymmetricProduct, EqualsSelfAdjointProduct) {
    for (int n : {1, 50, 30000}) {
        const SparseHamiltonian H = random_lower(n, 12, n);
        Eigen::VectorXd x = Eigen::VectorXd::Random(n);
        const Eigen::VectorXd expected = H.selfadjointView<Eigen::Lower>() * x;
        const int saved = omp_get_max_threads();
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            SymmetricProduct product(H);
            if (n == 30000) {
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
