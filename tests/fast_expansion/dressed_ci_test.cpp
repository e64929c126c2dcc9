// Sketch-based dressed CI on a six-orbital model with a gap in its orbital
// energies (two electrons of each spin; for two words the orbitals straddle
// the 63|64 boundary): brute force over the whole sector, the exact-space
// limit of a wide sketch, exact partitioning against the dense ground state,
// and the error of narrow sketches.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/Dense>

#include "../core/model_integrals.hpp"
#include "core/slater_condon.hpp"
#include "fast_expansion/corrections.hpp"
#include "fast_expansion/dressed_ci.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

namespace {

// Integrals, determinant list and dense H of one model, shared by the tests of one width. Row a of
// H belongs to full[a], so the positions kept in a Core address both. Two of six orbitals per spin
// give 15 * 15 = 225 determinants.
template <int K>
struct DressedModel {
    using W = SpinString<K>;
    using Det = DeterminantT<W>;

    int n_orb;
    Integrals ints;
    std::vector<Det> full;  // same order for both widths
    Eigen::MatrixXd H;

    // Built on the first call and handed out const, so the dense H is computed once per width and
    // no test can change it for another.
    static const DressedModel& get() {
        static const DressedModel m;
        return m;
    }

    // The n lowest-diagonal determinants with the ground state of their block.
    struct Core {
        // Positions in full; dets[i] and c[i] belong to idx[i], in the same order.
        std::vector<std::size_t> idx;
        std::vector<Det> dets;
        std::vector<double> c;
        double e = 0.0;
    };
    Core lowest(std::size_t n) const {
        Core k;
        std::vector<std::size_t> order(full.size());
        std::iota(order.begin(), order.end(), 0);
        // The stable sort keeps equal diagonals in the order of full, so a tie cannot change which
        // determinants are chosen.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return H(a, a) < H(b, b); });
        order.resize(n);
        return solved(order);
    }
    // Cuts the rows and columns idx out of H and diagonalises that block. Eigen returns
    // eigenvalues in ascending order, so column 0 is the normalised ground state; its overall sign
    // is arbitrary.
    Core solved(const std::vector<std::size_t>& idx) const {
        Core k;
        k.idx = idx;
        const Eigen::Index n = static_cast<Eigen::Index>(idx.size());
        Eigen::MatrixXd h(n, n);
        for (Eigen::Index i = 0; i < n; ++i) {
            k.dets.push_back(full[idx[i]]);
            for (Eigen::Index j = 0; j < n; ++j) h(i, j) = H(idx[i], idx[j]);
        }
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(h);
        k.e = eig.eigenvalues()(0);
        k.c.assign(eig.eigenvectors().col(0).data(), eig.eigenvectors().col(0).data() + n);
        return k;
    }

private:
    static std::vector<int> active() {
        return K == 1 ? std::vector<int>{0, 1, 2, 3, 4, 5} : std::vector<int>{60, 61, 62, 63, 64, 65};
    }
    // Shifts the one-body diagonal by -4.0, -2.5, -1.0, 0.5, 2.0 and 3.5, which separates the
    // orbital levels and with them the diagonals H_aa.
    static CompactIntegrals compact() {
        CompactIntegrals c = CompactIntegrals::random(6, 11, 0.1);
        for (int p = 0; p < 6; ++p) c.h[p * 6 + p] += 1.5 * p - 4.0;
        return c;
    }
    // n_orb is declared before ints and so is set first; model_integrals depends on that order.
    DressedModel() : n_orb(K == 1 ? 6 : 66), ints(model_integrals(n_orb, active(), compact())) {
        full = all_determinants<W>(active(), 2, 2);
        const Eigen::Index n = static_cast<Eigen::Index>(full.size());
        H.resize(n, n);
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j)
                H(i, j) = compute_H_ij(full[i], full[j], ints.h1, ints.eri);
    }
};

// The tolerances are tight so that the error left by the Davidson solve stays below the 1e-8 to
// 1e-9 at which the tests compare energies.
DressedCIConfig quiet_config(std::size_t width, std::size_t depth = 5) {
    DressedCIConfig c;
    c.verbose = 0;
    c.davidson_params.verbose = 0;
    c.davidson_params.residual_tol = 1e-9;
    c.davidson_params.energy_tol = 1e-12;
    c.sketch_width = width;
    c.sketch_depth = depth;
    return c;
}

template <class P>
class DressedCI : public ::testing::Test {};
TYPED_TEST_SUITE(DressedCI, FeWidthTypes);

// Every determinant of the sector outside the core, coupled to a visited core
// determinant by |H| >= 1e-15, classified with the threshold and summed.
struct BruteForce {
    // n_external counts the determinants kept in the sums and n_below those among them with H_aa <
    // E. An intruder is counted in n_intruder alone.
    std::size_t n_external = 0, n_intruder = 0, n_below = 0;
    double delta = 0.0, variance = 0.0;
    // Sum over the kept a of H_ia H_ja / (E - H_aa), indexed by position in the core.
    Eigen::MatrixXd K;
};

template <class M, class Core>
BruteForce brute_force(const M& m, const Core& core, double E, double threshold) {
    const std::size_t N = core.idx.size();
    BruteForce b;
    b.K = Eigen::MatrixXd::Zero(N, N);
    for (std::size_t a = 0; a < m.full.size(); ++a) {
        if (std::find(core.idx.begin(), core.idx.end(), a) != core.idx.end()) continue;
        std::vector<std::pair<std::size_t, double>> h;
        for (std::size_t i = 0; i < N; ++i) {
            // The coefficient only decides whether core determinant i is visited. K carries no
            // factor c_i, so a tiny coefficient that passes the cut still gets a full-sized row.
            const double x = m.H(core.idx[i], a);
            if (std::abs(core.c[i]) >= 1e-15 && std::abs(x) >= 1e-15) h.push_back({i, x});
        }
        if (h.empty()) continue;
        const double d = E - m.H(a, a);
        // Zero is tested on its own because |d| < threshold is false for d = 0 at threshold 0, and
        // the division below would follow.
        if (d == 0.0 || std::abs(d) < threshold) {
            ++b.n_intruder;
            continue;
        }
        ++b.n_external;
        b.n_below += m.H(a, a) < E;
        double num = 0.0;
        // All couplings of one external are collected before squaring: delta needs (sum of c_i
        // H_ia)^2 / d, not a sum of separate squares. This also makes delta equal to c^T K c.
        for (auto [i, x] : h) {
            num += core.c[i] * x;
            for (auto [j, y] : h) b.K(i, j) += x * y / d;
        }
        b.delta += num * num / d;
        b.variance += num * num;
    }
    return b;
}

TYPED_TEST(DressedCI, BruteForceOverTheSector) {
    constexpr int K = TypeParam::value;
    const auto& m = DressedModel<K>::get();
    auto core = m.lowest(40);
    const std::size_t N = core.dets.size();
    // The edited vector is no longer an eigenvector. That does no harm here, since the brute force
    // sums use the same coefficients.
    core.c[N - 1] = 0.0;    // skipped: zero row and column in both K
    core.c[N - 2] = 1e-15;  // visited

    // Distances |E - H_aa| of the sector outside the core, to place a
    // threshold between two of them.
    std::vector<double> gaps;
    for (std::size_t a = 0; a < m.full.size(); ++a)
        if (std::find(core.idx.begin(), core.idx.end(), a) == core.idx.end())
            gaps.push_back(std::abs(core.e - m.H(a, a)));
    std::sort(gaps.begin(), gaps.end());

    struct Case {
        double shift, threshold;
    };
    // The midpoint of gaps[12] and gaps[13] lies above 13 distances, so at most 13 determinants
    // become intruders; uncoupled ones are not counted. Placing limits midway between neighbours
    // keeps rounding from moving a determinant across them.
    const Case cases[] = {
        {0.0, 0.0},
        {0.0, 1e-6},
        {0.0, 0.5 * (gaps[12] + gaps[13])},  // some intruders
        {0.5 * (gaps[20] + gaps[21]), 1e-6},  // E above part of the external space
    };
    for (const Case& k : cases) {
        const double E = core.e + k.shift;
        // The sketch is only checked for symmetry and zero rows in this test, so its width need
        // not make it accurate.
        DressedCIConfig cfg = quiet_config(1 << 10, 3);
        cfg.intruder_threshold = k.threshold;
        cfg.compute_exact_K = true;
        const auto r = compute_dressed_ci(core.dets, core.c, E, m.ints.h1, m.ints.eri, m.n_orb, cfg);
        const BruteForce b = brute_force(m, core, E, k.threshold);
        SCOPED_TRACE(testing::Message() << "shift " << k.shift << ", threshold " << k.threshold);
        EXPECT_EQ(r.n_external, b.n_external);
        EXPECT_EQ(r.n_intruder_skipped, b.n_intruder);
        EXPECT_EQ(r.n_external_below_energy, b.n_below);
        EXPECT_NEAR(r.delta_pt2, b.delta, 1e-11 * std::abs(b.delta));
        EXPECT_NEAR(r.variance_ext, b.variance, 1e-11 * b.variance);
        // Both are the same double sum, once through the matrix and once through the numerators.
        EXPECT_NEAR(r.cKc_exact, r.delta_pt2, 1e-11 * std::abs(b.delta));
        EXPECT_EQ(r.energy_var, E);
        // Compared without tolerance: regrouping E + delta_pt2 on either side could change the
        // last bit and fail here.
        EXPECT_EQ(r.energy_improvement, r.energy_dressed - (E + r.delta_pt2));
        ASSERT_EQ(r.K_exact_matrix.size(), N * N);
        ASSERT_EQ(r.K_sketch_matrix.size(), N * N);
        double worst = 0.0;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                worst = std::max(worst, std::abs(r.K_exact_matrix[i * N + j] - b.K(i, j)));
                EXPECT_EQ(r.K_exact_matrix[i * N + j], r.K_exact_matrix[j * N + i]);
                EXPECT_EQ(r.K_sketch_matrix[i * N + j], r.K_sketch_matrix[j * N + i]);
                // The determinant with coefficient 0 is never visited, so nothing may be written
                // to its row or column, not even rounding noise.
                if (i == N - 1 || j == N - 1) {
                    EXPECT_EQ(r.K_exact_matrix[i * N + j], 0.0);
                    EXPECT_EQ(r.K_sketch_matrix[i * N + j], 0.0);
                }
            }
        EXPECT_LT(worst, 1e-12 * std::max(1.0, b.K.cwiseAbs().maxCoeff()));
        // A coefficient of exactly 1e-15 must still be visited; a cut with > in place of >= would
        // leave this diagonal at 0.
        EXPECT_NE(r.K_exact_matrix[(N - 2) * N + N - 2], 0.0);
        if (k.shift == 0.0) {
            EXPECT_GT(r.n_external, 0u);
            EXPECT_EQ(r.n_external_below_energy, 0u);
            // With E below every kept H_aa the denominators are negative, so each K_ii, a sum of
            // H_ia^2 / (E - H_aa), cannot be positive.
            for (std::size_t i = 0; i < N; ++i) EXPECT_LE(r.K_exact_matrix[i * N + i], 0.0);
        } else {
            EXPECT_GT(r.n_external_below_energy, 0u);
        }
        if (k.threshold > 1e-3) {
            EXPECT_GT(r.n_intruder_skipped, 0u);
        }

        // Cross-check against the other PT2 routine, with its filter at 0 and the same intruder
        // threshold. The config is written for one word, hence the restriction to K == 1.
        if constexpr (K == 1) {
            PT2Config<unsigned long> p;
            p.verbose = 0;
            p.eps_hc_filter = 0.0;
            p.intruder_threshold = k.threshold;
            const auto exact = compute_pt2_exact_for_experiment(core.dets, core.c, E, m.ints.h1,
                                                                m.ints.eri, m.n_orb, p);
            EXPECT_NEAR(r.delta_pt2, exact.delta_pt2, 1e-12 * std::abs(b.delta));
        }
    }
}

// A sketch far wider than the external space reproduces H_CC + K_exact, and
// both widths give the same numbers.
TYPED_TEST(DressedCI, WideSketchIsTheExactDressing) {
    constexpr int K = TypeParam::value;
    const auto& m = DressedModel<K>::get();
    const auto core = m.lowest(30);
    const std::size_t N = core.dets.size();
    // At most 225 - 30 = 195 externals fall into 65536 buckets per row, so collisions are rare and
    // the sketch comes close to the exact sum.
    DressedCIConfig cfg = quiet_config(1 << 16, 3);
    cfg.compute_exact_K = true;
    cfg.export_external_data = true;
    const auto r =
        compute_dressed_ci(core.dets, core.c, core.e, m.ints.h1, m.ints.eri, m.n_orb, cfg);
    ASSERT_EQ(r.n_external_below_energy, 0u);
    ASSERT_TRUE(r.davidson_converged);

    Eigen::MatrixXd Hd(N, N);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j)
            Hd(i, j) = m.H(core.idx[i], core.idx[j]) + r.K_exact_matrix[i * N + j];
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(Hd);
    EXPECT_NEAR(r.energy_dressed, eig.eigenvalues()(0), 1e-8);
    EXPECT_NEAR(r.cKc_sketch, r.delta_pt2, 1e-10 * std::abs(r.delta_pt2));

    // Dressed-vector PT2: <c_d|H_CC|c_d> and the exact numerators.
    const Eigen::Map<const Eigen::VectorXd> cd(r.coefficients_dressed.data(), N);
    Eigen::MatrixXd Hcc(N, N);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) Hcc(i, j) = m.H(core.idx[i], core.idx[j]);
    EXPECT_NEAR(r.energy_var_dressed, cd.dot(Hcc * cd), 1e-8);
    // The exported couplings are a flat list of (external, core, H_ia) entries, so the numerator
    // of each external is gathered through its index.
    std::vector<double> num(r.external_H_aa.size(), 0.0);
    for (std::size_t k = 0; k < r.coupling_H_ia.size(); ++k)
        num[r.coupling_ext_idx[k]] += cd(r.coupling_core_idx[k]) * r.coupling_H_ia[k];
    double cKc = 0.0, pt2 = 0.0;
    // The numerators are shared but the denominators differ: cKc uses the energy K was built with,
    // pt2 the dressed vector's own expectation value of H_CC.
    for (std::size_t a = 0; a < num.size(); ++a) {
        cKc += num[a] * num[a] / (core.e - r.external_H_aa[a]);
        pt2 += num[a] * num[a] / (r.energy_var_dressed - r.external_H_aa[a]);
    }
    EXPECT_NEAR(r.cKc_dressed, cKc, 1e-12);
    EXPECT_NEAR(r.delta_pt2_dressed, pt2, 1e-12);
    // The dressed eigenvalue is c^T (H_CC + K) c, so taking off c^T K c leaves the expectation
    // value of H_CC checked above.
    EXPECT_EQ(r.energy_var_dressed, r.energy_dressed - r.cKc_dressed);

    // The other width on the same model.
    constexpr int K2 = 3 - K;
    // 3 - K turns width 1 into 2 and 2 into 1. The models differ only in where the orbitals sit in
    // the words, so the physics must agree.
    const auto& m2 = DressedModel<K2>::get();
    const auto core2 = m2.lowest(30);
    const auto r2 =
        compute_dressed_ci(core2.dets, core2.c, core2.e, m2.ints.h1, m2.ints.eri, m2.n_orb, cfg);
    EXPECT_EQ(r2.n_external, r.n_external);
    EXPECT_NEAR(r2.delta_pt2, r.delta_pt2, 1e-12);
    EXPECT_NEAR(r2.energy_dressed, r.energy_dressed, 1e-9);
}

// Core = whole sector minus three high-diagonal determinants, pairwise more
// than a double excitation apart: iterating E := energy_dressed reaches the
// ground state of the whole sector.
TYPED_TEST(DressedCI, ExactPartitioningReachesTheGroundState) {
    constexpr int K = TypeParam::value;
    const auto& m = DressedModel<K>::get();
    const std::size_t n = m.full.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return m.H(a, a) > m.H(b, b);
    });
    // Counts differing occupation bits: a single excitation flips 2 and a double 4. Above 4 the
    // Slater-Condon rules give H_ab = 0.
    auto degree = [&](std::size_t a, std::size_t b) {
        return popcount(bit_xor(m.full[a].alpha, m.full[b].alpha)) +
               popcount(bit_xor(m.full[a].beta, m.full[b].beta));
    };
    std::vector<std::size_t> outside;
    // Greedy choice from the highest diagonal down. The first determinant is always taken, since
    // all_of holds on an empty list.
    for (std::size_t a : order) {
        if (outside.size() == 3) break;
        if (std::all_of(outside.begin(), outside.end(), [&](std::size_t b) { return degree(a, b) > 4; }))
            outside.push_back(a);
    }
    ASSERT_EQ(outside.size(), 3u);
    std::vector<std::size_t> idx;
    for (std::size_t a = 0; a < n; ++a)
        if (std::find(outside.begin(), outside.end(), a) == outside.end()) idx.push_back(a);
    const auto core = m.solved(idx);

    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> fci(m.H);
    const double exact = fci.eigenvalues()(0);
    double E = core.e;
    ASSERT_GT(E - exact, 1e-6);  // the three determinants matter
    const DressedCIConfig cfg = quiet_config(256, 3);
    // The externals do not couple to each other, so their block of H is diagonal and K(E) is the
    // exact elimination of that block. A fixed point E = energy_dressed is therefore an eigenvalue
    // of the full H.
    for (int it = 0; it < 40; ++it) {
        const auto r = compute_dressed_ci(core.dets, core.c, E, m.ints.h1, m.ints.eri, m.n_orb, cfg);
        // Losing one of the three to a screen or the intruder test would move the fixed point away
        // from the exact energy.
        ASSERT_EQ(r.n_external, 3u);
        const double next = r.energy_dressed;
        const bool done = std::abs(next - E) < 1e-11;
        E = next;
        if (done) break;
    }
    EXPECT_NEAR(E, exact, 1e-9);
}

// Narrow sketches: cKc_sketch within a few count-sketch standard errors of
// the exact PT2, the error shrinking with the width; thread counts agree.
TEST(DressedCISketch, ErrorShrinksWithWidth) {
    const auto& m = DressedModel<1>::get();
    const auto core = m.lowest(60);
    std::vector<double> mean_error;
    double delta = 0.0;
    // Each width is four times the last, so sqrt(2 / w) halves: 0.354, 0.177, 0.088, 0.044. The
    // bound of four such errors runs from 1.41 down to 0.177.
    for (std::size_t w : {16, 64, 256, 1024}) {
        double sum = 0.0;
        for (std::size_t seed = 1; seed <= 8; ++seed) {
            DressedCIConfig cfg = quiet_config(w, 3);
            cfg.sketch_seed = seed;
            cfg.compute_pt2_dressed = false;
            cfg.davidson_params.max_iter = 1;  // only the sketch pass matters here
            const auto r =
                compute_dressed_ci(core.dets, core.c, core.e, m.ints.h1, m.ints.eri, m.n_orb, cfg);
            delta = r.delta_pt2;
            const double err = std::abs(r.cKc_sketch - delta) / std::abs(delta);
            // Relative standard error of one row is about sqrt(2 / w).
            EXPECT_LT(err, 4.0 * std::sqrt(2.0 / static_cast<double>(w))) << w << " " << seed;
            sum += err;
        }
        mean_error.push_back(sum / 8.0);
    }
    // Strict decrease is asked of the means over eight seeds only, as a single seed may be lucky
    // at a small width.
    for (std::size_t k = 1; k < mean_error.size(); ++k)
        EXPECT_LT(mean_error[k], mean_error[k - 1]);

    DressedCIConfig cfg = quiet_config(1 << 12);
    // The thread count outlives the test, so it is put back for the tests that run afterwards.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto one = compute_dressed_ci(core.dets, core.c, core.e, m.ints.h1, m.ints.eri, m.n_orb, cfg);
    omp_set_num_threads(4);
    const auto four = compute_dressed_ci(core.dets, core.c, core.e, m.ints.h1, m.ints.eri, m.n_orb, cfg);
    omp_set_num_threads(saved);
    // The sketch estimate must match to the last bit on 1 and 4 threads, while the energy from the
    // iterative solve may differ by rounding.
    EXPECT_EQ(one.cKc_sketch, four.cKc_sketch);
    EXPECT_NEAR(one.energy_dressed, four.energy_dressed, 1e-12);
}

TEST(DressedCIEdges, EmptyCoreReturnsTheStartRecord) {
    const auto& m = DressedModel<1>::get();
    DressedCIConfig cfg;  // verbose: still nothing to print
    testing::internal::CaptureStdout();
    const auto r = compute_dressed_ci<unsigned long>({}, {}, -1.5, m.ints.h1, m.ints.eri, m.n_orb, cfg);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.energy_var, -1.5);
    // The dressed energy keeps its initial 0 and is not set to energy_var, so a caller must not
    // read it as a result for an empty core.
    EXPECT_EQ(r.energy_dressed, 0.0);
    EXPECT_TRUE(r.coefficients_dressed.empty());
    EXPECT_EQ(r.time_total, 0.0);
}

}  // namespace
