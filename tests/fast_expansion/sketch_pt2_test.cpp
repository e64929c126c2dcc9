#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "fast_expansion/corrections.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;

namespace {

// Restores the OpenMP team size when the test ends.
struct ThreadCount {
    int saved = omp_get_max_threads();
    ~ThreadCount() { omp_set_num_threads(saved); }
};

// The thread tables of each pass are merged in thread order; any team size
// gives the same correction and counts (narrow tables, so that several
// threads take part).
TEST(SketchPT2, ThreadCountsAgree) {
    using W = SpinString<1>;
    const auto& sys = velnor_test::FeSystem<1>::get();
    const Eigen::MatrixXd H = velnor_test::dense_hamiltonian(sys.subset, sys.ints);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(H);
    const Eigen::VectorXd v = eig.eigenvectors().col(0);
    const std::vector<double> c(v.data(), v.data() + v.size());
    PT2Config<W> config;
    config.sketch_width = 64;
    config.sketch_depth = 3;
    config.eps_hc_filter = 0.0;
    config.verbose = 0;

    ThreadCount guard;
    std::vector<PT2Result<W>> results;
    for (int threads : {1, 3, 4}) {
        omp_set_num_threads(threads);
        results.push_back(semistoch_sketch_pt2<W>(sys.subset, c, eig.eigenvalues()(0),
                                                  sys.ints.h1, sys.ints.eri, sys.n_orb, config));
    }
    for (const auto& r : results) {
        EXPECT_LT(r.delta_pt2, 0.0);
        EXPECT_NEAR(r.delta_pt2, results[0].delta_pt2, 1e-12 * std::abs(results[0].delta_pt2));
        EXPECT_NEAR(r.variance_ext, results[0].variance_ext, 1e-12 * results[0].variance_ext);
        EXPECT_EQ(r.n_pairs_processed, results[0].n_pairs_processed);
        EXPECT_EQ(r.n_bloom_filtered, results[0].n_bloom_filtered);
        EXPECT_EQ(r.n_unique_external_est, results[0].n_unique_external_est);
    }
}

template <class Width>
class SketchPT2Widths : public ::testing::Test {};
TYPED_TEST_SUITE(SketchPT2Widths, velnor_test::FeWidthTypes);

// C++ callers of either width get the refusal of a repeated determinant too,
// before any output.
TYPED_TEST(SketchPT2Widths, RepeatedDeterminantIsRefused) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const auto& sys = velnor_test::FeSystem<K>::get();
    auto dets = sys.subset;
    dets.push_back(dets[1]);
    const std::vector<double> c = velnor_test::random_vector(dets.size(), 3);
    PT2Config<W> config;
    config.verbose = 1;
    testing::internal::CaptureStdout();
    try {
        semistoch_sketch_pt2<W>(dets, c, -1.0, sys.ints.h1, sys.ints.eri, sys.n_orb, config);
        ADD_FAILURE() << "a repeated determinant was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "the determinants (alpha, beta) lists a determinant "
                                         "twice: entries 1 and " +
                                             std::to_string(dets.size() - 1));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// With stochastic_fraction 0 or below the draws come from
// n_stochastic_samples; 0 of them would drop every sampled determinant from
// the sum, so it is refused whenever a stochastic part remains, before any
// output. A deterministic part that takes every determinant needs no draws.
TYPED_TEST(SketchPT2Widths, SampledPartWithoutDrawsIsRefused) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const auto& sys = velnor_test::FeSystem<K>::get();
    const std::size_t n = sys.subset.size();
    ASSERT_GT(n, 150u);
    const std::vector<double> c = velnor_test::random_vector(n, 5);
    struct Case {
        const char* name;
        double norm_target, deterministic_fraction, stochastic_fraction;
        std::size_t n_deterministic;
        bool refused;
    };
    const Case cases[] = {
        {"norm target", 0.5, 0.0, 0.0, 0, true},
        {"fraction, negative stochastic fraction", 0.0, 0.5, -1.0, 0, true},
        {"count", 0.0, 0.0, 0.0, 50, true},
        {"count of all", 0.0, 0.0, 0.0, n, false},
        {"fraction 1", 0.0, 1.0, 0.0, 0, false},
        {"all by default count", 0.0, 0.0, 0.0, 0, false},
        {"draws from the fraction", 0.5, 0.0, 0.1, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PT2Config<W> config;
        config.norm_target = k.norm_target;
        config.deterministic_fraction = k.deterministic_fraction;
        config.stochastic_fraction = k.stochastic_fraction;
        config.n_deterministic = k.n_deterministic;
        config.n_stochastic_samples = 0;
        config.eps_hc_filter = 1e-7;  // below eps_deterministic: pairs left to sampling
        config.sketch_width = 4096;
        config.verbose = 1;
        testing::internal::CaptureStdout();
        try {
            const PT2Result<W> r = semistoch_sketch_pt2<W>(sys.subset, c, -1.0, sys.ints.h1,
                                                           sys.ints.eri, sys.n_orb, config);
            testing::internal::GetCapturedStdout();
            EXPECT_FALSE(k.refused);
            EXPECT_TRUE(std::isfinite(r.delta_pt2) && r.delta_pt2 != 0.0);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_TRUE(k.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("PT2Config.n_stochastic_samples must be at "
                                                 "least 1"),
                      std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
