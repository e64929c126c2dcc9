#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "fast_expansion/corrections.hpp"
#include "fast_expansion/pass_progress.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;

namespace {

// Restores the OpenMP team size when the test ends.
struct ThreadCount {
    int saved = omp_get_max_threads();
    ~ThreadCount() { omp_set_num_threads(saved); }
};

// The lowest eigenpair of the one-word fixture's subset.
struct GroundState {
    std::vector<double> c;
    double energy;
};
GroundState subset_ground_state() {
    const auto& sys = velnor_test::FeSystem<1>::get();
    const Eigen::MatrixXd H = velnor_test::dense_hamiltonian(sys.subset, sys.ints);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(H);
    const Eigen::VectorXd v = eig.eigenvectors().col(0);
    return {std::vector<double>(v.data(), v.data() + v.size()), eig.eigenvalues()(0)};
}

// Each bucket's table is filled in the order of the work items; any team
// size gives the same correction and counts.
TEST(SketchPT2, ThreadCountsAgree) {
    using W = SpinString<1>;
    const auto& sys = velnor_test::FeSystem<1>::get();
    const GroundState ground = subset_ground_state();
    const std::vector<double>& c = ground.c;
    const double E = ground.energy;
    PT2Config<W> config;
    config.sketch_width = 64;
    config.sketch_depth = 3;
    config.eps_hc_filter = 0.0;
    config.verbose = 0;

    ThreadCount guard;
    std::vector<PT2Result<W>> results;
    for (int threads : {1, 3, 4}) {
        omp_set_num_threads(threads);
        results.push_back(semistoch_sketch_pt2<W>(sys.subset, c, E, sys.ints.h1, sys.ints.eri,
                                                  sys.n_orb, config));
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

// A semistochastic run: 20 determinants exact, the pairs of the others below
// 1e-3 sampled in 16 batches.
template <class W>
PT2Config<W> sampled_config() {
    PT2Config<W> config;
    config.norm_target = 0.0;
    config.deterministic_fraction = 0.0;
    config.n_deterministic = 20;
    config.eps_hc_filter = 0.0;
    config.eps_deterministic = 1e-3;
    config.verbose = 0;
    return config;
}

void expect_same(const PT2Result<SpinString<1>>& r, const PT2Result<SpinString<1>>& first) {
    EXPECT_NEAR(r.delta_pt2, first.delta_pt2, 1e-12 * std::abs(first.delta_pt2));
    EXPECT_NEAR(r.sampling_error_estimate, first.sampling_error_estimate,
                1e-10 * first.sampling_error_estimate);
    EXPECT_NEAR(r.variance_ext, first.variance_ext, 1e-12 * first.variance_ext);
    EXPECT_NEAR(r.screening_error_estimate, first.screening_error_estimate, 1e-15);
    EXPECT_EQ(r.n_pairs_processed, first.n_pairs_processed);
    EXPECT_EQ(r.n_bloom_filtered, first.n_bloom_filtered);
    EXPECT_EQ(r.n_integral_screened, first.n_integral_screened);
}

// The samples are a function of the seed and of the determinants and their
// coefficients alone: the same at every thread count, for every division of
// the externals into passes over shares of the hash buckets (as ranks would
// divide them), and for any order of the determinants.
TEST(SketchPT2, SamplesDependOnTheSpaceAlone) {
    using W = SpinString<1>;
    const auto& sys = velnor_test::FeSystem<1>::get();
    const GroundState ground = subset_ground_state();
    const std::vector<double>& c = ground.c;
    const double E = ground.energy;
    const PT2Config<W> config = sampled_config<W>();
    auto run = [&](const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
                   std::uint32_t passes) {
        return semistoch_sketch_pt2_of_distinct<W>(dets, coeffs, E, sys.ints.h1, sys.ints.eri,
                                                   sys.n_orb, config,
                                                   PT2RunOptions{false, false, nullptr, passes});
    };
    ThreadCount guard;
    omp_set_num_threads(1);
    const PT2Result<W> first = run(sys.subset, c, 0);
    ASSERT_GT(first.sampling_error_estimate, 0.0);
    for (int threads : {2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        omp_set_num_threads(threads);
        expect_same(run(sys.subset, c, 0), first);
    }
    for (std::uint32_t passes : {2u, 8u}) {
        SCOPED_TRACE(testing::Message() << passes << " passes");
        expect_same(run(sys.subset, c, passes), first);
    }
    std::vector<DeterminantT<W>> reversed(sys.subset.rbegin(), sys.subset.rend());
    std::vector<double> reversed_c(c.rbegin(), c.rend());
    SCOPED_TRACE("reversed order");
    expect_same(run(reversed, reversed_c, 0), first);
    // Another seed draws other batches.
    PT2Config<W> other = config;
    other.stochastic_seed += 1;
    const auto moved = semistoch_sketch_pt2<W>(sys.subset, c, E, sys.ints.h1, sys.ints.eri,
                                               sys.n_orb, other);
    EXPECT_NE(moved.delta_pt2, first.delta_pt2);
}

// Progress lines: none before the first delay, then the first and one more
// whenever the gap since the last has passed, each with the count, the share, the rate and the
// time left; the stream's format is restored.
TEST(SketchPT2, ProgressLines) {
    std::ostringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    std::cout << std::setprecision(3);
    {
        PassProgress quiet(true, 100, 1e9, 0.0);
        quiet.advance(50);
        PassProgress off(false, 100, 0.0, 0.0);
        off.advance(50);
        PassProgress every(true, 200, 0.0, 0.0);
        every.advance(50);
        every.advance(150);
        PassProgress spaced(true, 10, 0.0, 1e9);
        spaced.advance(1);
        spaced.advance(1);
    }
    const int precision = static_cast<int>(std::cout.precision());
    std::cout.rdbuf(saved);
    std::cout.precision(6);
    EXPECT_EQ(precision, 3);
    const std::regex line(R"(  \[Progress\] (\d+)/(\d+) \((\d+\.\d)%\)  \d+ dets/s  ETA=\d+s\n)");
    const std::string text = out.str();
    std::vector<std::string> shares;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
         ++it)
        shares.push_back((*it)[1].str() + "/" + (*it)[2].str() + " " + (*it)[3].str());
    EXPECT_EQ(shares, (std::vector<std::string>{"50/200 25.0", "200/200 100.0", "1/10 10.0"}))
        << text;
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
