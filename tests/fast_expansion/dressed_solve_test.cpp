// Pieces shared by the dressed-CI forms: the core Hamiltonian action with and
// without its connection cache, the dressed Davidson solve and its result
// fields, the intruder rule and the 32-bit index guard.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/memory_budget.hpp"

#include "fast_expansion/dressed_solve.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

namespace {

template <class P>
class DressedSolve : public ::testing::Test {};
TYPED_TEST_SUITE(DressedSolve, FeWidthTypes);

TYPED_TEST(DressedSolve, CoreActionAndSolveMatchDenseHamiltonian) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const auto& sys = FeSystem<K>::get();
    const Eigen::MatrixXd H = dense_hamiltonian(sys.subset, sys.ints);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(H);
    const std::vector<double> v = random_vector(sys.subset.size(), 5);
    const Eigen::VectorXd Hv = H * Eigen::Map<const Eigen::VectorXd>(v.data(), v.size());

    // Cached (the default for small spaces), on the fly (limit 0) and on the
    // fly because the cache does not fit (all memory kept for the solve; the
    // machine must give a memory reading).
    struct Case {
        std::size_t limit;
        std::size_t kept;
        bool cached;
        const char* notice;
    };
    const std::size_t all = std::numeric_limits<std::size_t>::max();
    const bool readable = available_memory_bytes() != 0;
    const Case cases[] = {
        {kDressedCacheLimit, 0, true, ""},
        {0, 0, false, ""},
        {kDressedCacheLimit, all, !readable,
         readable ? "[FE] Warning: the connection cache of the dressed-CI core space (" : ""},
    };
    for (const Case& cs : cases) {
        testing::internal::CaptureStderr();
        DressedCoreHamiltonian<W> hcc(sys.subset, sys.ints.h1, sys.ints.eri, sys.n_orb, cs.limit,
                                      cs.kept);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(hcc.cached(), cs.cached);
        EXPECT_EQ(err.substr(0, std::string(cs.notice).size()), cs.notice);
        EXPECT_EQ(err.empty(), std::string(cs.notice).empty()) << err;
        std::vector<double> sigma(v.size(), 7.0);  // overwritten
        hcc.apply(v.data(), sigma.data());
        EXPECT_LT(max_diff(sigma, Hv), 1e-12);
        for (std::size_t i = 0; i < v.size(); ++i)
            EXPECT_DOUBLE_EQ(hcc.diagonal()[i], H(i, i));

        DressedCIResult<W> r;
        DavidsonParams p = dressed_solver_params(DavidsonParams{});
        p.verbose = 0;
        p.residual_tol = 1e-9;
        p.energy_tol = 1e-12;
        const MatVec action = [&](const double* x, double* y, std::size_t) { hcc.apply(x, y); };
        const DavidsonResult dr = solve_dressed(action, hcc.diagonal(), p, v, r);
        EXPECT_NEAR(r.energy_dressed, eig.eigenvalues()(0), 1e-9);
        EXPECT_TRUE(r.davidson_converged);
        EXPECT_EQ(r.davidson_iters, dr.n_iters);
        ASSERT_EQ(r.coefficients_dressed.size(), v.size());
        const Eigen::Map<const Eigen::VectorXd> c(r.coefficients_dressed.data(), v.size());
        EXPECT_NEAR(std::abs(c.dot(eig.eigenvectors().col(0))), 1.0, 1e-8);
        EXPECT_GE(r.time_davidson, 0.0);
    }
}

TEST(DressedRules, IntruderBoundaryAndZeroDenominator) {
    struct Case {
        double denominator, threshold;
        bool intruder;
    };
    const Case cases[] = {
        {0.0, 0.0, true},        // exactly zero is always an intruder
        {-0.0, 1e-6, true},
        {1e-7, 1e-6, true},
        {-1e-7, 1e-6, true},
        {1e-6, 1e-6, false},     // at the threshold: accepted
        {-1e-6, 1e-6, false},
        {1e-300, 0.0, false},
        {0.5, std::numeric_limits<double>::infinity(), true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(is_dressed_intruder(k.denominator, k.threshold), k.intruder)
            << k.denominator << " vs " << k.threshold;
}

TEST(DressedRules, IndexGuardAndSizes) {
    const std::size_t top = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(checked_int32_index(top, "core index"), std::numeric_limits<std::int32_t>::max());
    EXPECT_THROW(checked_int32_index(top + 1, "core index"), std::overflow_error);
    // Width rounded up to a power of two; saturating products.
    EXPECT_EQ(dressed_sketch_bytes(3, 1000, 5), 3u * 1024u * 5u * 8u);
    EXPECT_EQ(dressed_exact_K_bytes(10), 1600u);
    EXPECT_EQ(dressed_exact_K_bytes(std::size_t{1} << 40), std::numeric_limits<std::size_t>::max());
}

}  // namespace
