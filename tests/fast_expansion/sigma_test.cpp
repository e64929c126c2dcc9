// Every product mode, the connection cache, the row slices and the element
// kernels against the dense Hamiltonian of compute_H_ij, for both widths, on
// a full sector and a random subset listed in random order.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <omp.h>

#include "fast_expansion/active_set.hpp"
#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/parallel_rows.hpp"
#include "fast_expansion/partner_batches.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

namespace {

template <class P>
class FeSigma : public ::testing::Test {};
TYPED_TEST_SUITE(FeSigma, FeWidthTypes);

template <class W>
using Mode = std::function<void(const Prepared<W>&, const double*, double*, std::size_t)>;

template <class W>
std::vector<std::pair<std::string, Mode<W>>> modes() {
    std::vector<std::pair<std::string, Mode<W>>> out = {
        {"full", [](const Prepared<W>& p, const double* v, double* s,
                    std::size_t n) { matvec_full_omp(p.ctx, v, s, n); }},
        {"dressed", [](const Prepared<W>& p, const double* v, double* s,
                       std::size_t n) { matvec_dressed(p.ctx, v, s, n); }},
        {"dual_order", [](const Prepared<W>& p, const double* v, double* s,
                          std::size_t n) { matvec_dual_order(p.ctx, v, s, n); }},
        {"cache", [](const Prepared<W>& p, const double* v, double* s, std::size_t n) {
             const ConnCache c = ConnCache::build(p.index, p.dets, p.ctx.h1, p.ctx.eri,
                                                  p.ctx.n_orb);
             matvec_cached(c, p.diag, v, s, n);
         }},
        {"row_slices", [](const Prepared<W>& p, const double* v, double* s, std::size_t n) {
             const std::size_t k = n / 3;
             matvec_row_sliced(p.ctx, v, s, 0, k);
             matvec_row_sliced(p.ctx, v, s + k, k, n + 10);
         }},
    };
    if constexpr (kWords<W> == 1)
        out.push_back({"matfree", [](const Prepared<W>& p, const double* v, double* s,
                                     std::size_t n) { matvec_matfree(p.ctx, v, s, n); }});
    return out;
}

}  // namespace

TYPED_TEST(FeSigma, EveryModeEqualsDenseProduct) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const FeSystem<K>& sys = FeSystem<K>::get();
    for (const auto* dets : {&sys.full, &sys.subset}) {
        SCOPED_TRACE(dets->size());
        const Prepared<W> p(*dets, sys.ints, sys.n_orb);
        const std::size_t n = dets->size();
        const Eigen::MatrixXd H = dense_hamiltonian(*dets, sys.ints);
        const std::vector<double> v = random_vector(n, 3);
        const Eigen::VectorXd ref = H * Eigen::Map<const Eigen::VectorXd>(v.data(), n);
        for (const auto& [name, mode] : modes<W>()) {
            SCOPED_TRACE(name);
            std::vector<double> s(n, 123.0);  // garbage: every mode overwrites
            mode(p, v.data(), s.data(), n);
            EXPECT_LT(max_diff(s, ref), 1e-12);
        }
        // Block of three vectors.
        std::vector<std::vector<double>> X = {random_vector(n, 4), random_vector(n, 5),
                                              random_vector(n, 6)};
        std::vector<std::vector<double>> Y(3, std::vector<double>(n, 7.0));
        const double* xp[3] = {X[0].data(), X[1].data(), X[2].data()};
        double* yp[3] = {Y[0].data(), Y[1].data(), Y[2].data()};
        matvec_block_omp(p.ctx, xp, yp, n, 3);
        for (int k = 0; k < 3; ++k)
            EXPECT_LT(max_diff(Y[k], H * Eigen::Map<const Eigen::VectorXd>(X[k].data(), n)),
                      1e-12);
    }
}

// Each connection type code against the general Slater-Condon element, and
// the J form of the beta single against its J-free form.
TYPED_TEST(FeSigma, KernelsPerTypeEqualSlaterCondon) {
    constexpr int K = TypeParam::value;
    const FeSystem<K>& sys = FeSystem<K>::get();
    const auto& d = sys.full;
    const DenseIntegrals ints(sys.ints.h1, sys.ints.eri);
    std::vector<double> J(static_cast<std::size_t>(sys.n_orb) * sys.n_orb);
    int seen[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < d.size(); i += 7)
        for (std::size_t j = 0; j < d.size(); ++j) {
            const int da = popcount(bit_xor(d[i].alpha, d[j].alpha));
            const int db = popcount(bit_xor(d[i].beta, d[j].beta));
            int type;
            if (da == 0 && db == 2) type = kSameAlphaSingle;
            else if (da == 0 && db == 4) type = kSameAlphaDouble;
            else if (db == 0 && da == 2) type = kSameBetaSingle;
            else if (db == 0 && da == 4) type = kSameBetaDouble;
            else if (da == 2 && db == 2) type = kMixedDouble;
            else continue;
            ++seen[type];
            const double ref = compute_H_ij(d[i], d[j], sys.ints.h1, sys.ints.eri);
            EXPECT_NEAR(connection_element(d[i].alpha, d[i].beta, d[j].alpha, d[j].beta, type,
                                           ints),
                        ref, 1e-13);
            if (type == kSameAlphaSingle) {
                string_coulomb_matrix(d[i].alpha, sys.ints.eri, sys.n_orb, J.data());
                EXPECT_NEAR(string_single_element(d[i].beta, d[j].beta, sys.ints.h1,
                                                  sys.ints.eri, J.data(), sys.n_orb),
                            ref, 1e-13);
            }
        }
    for (int t = 0; t < 5; ++t) EXPECT_GT(seen[t], 0) << t;
}

// Two determinants one beta single apart, and one determinant; the cache's
// layout on the pair.
TYPED_TEST(FeSigma, SmallSpaces) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const FeSystem<K>& sys = FeSystem<K>::get();
    const auto act = FeSystem<K>::active();
    std::vector<DeterminantT<W>> two(2), one(1);
    set_bit(two[0].alpha, act[0]);
    set_bit(two[0].beta, act[1]);
    two[1] = two[0];
    clear_bit(two[1].beta, act[1]);
    set_bit(two[1].beta, act[5]);
    one[0] = two[0];
    const double h01 = compute_H_ij(two[0], two[1], sys.ints.h1, sys.ints.eri);
    const Prepared<W> p2(two, sys.ints, sys.n_orb);
    const ConnCache c = ConnCache::build(p2.index, two, sys.ints.h1, sys.ints.eri, sys.n_orb);
    EXPECT_EQ(c.row_ptr, (std::vector<std::uint64_t>{0, 1, 1}));
    EXPECT_EQ(std::vector<std::uint32_t>(c.col.begin(), c.col.end()), (std::vector<std::uint32_t>{1}));
    ASSERT_EQ(c.val.size(), 1u);
    EXPECT_NEAR(c.val[0], h01, 1e-14);
    const std::vector<double> v = {0.3, -0.7};
    for (const auto& [name, mode] : modes<W>()) {
        SCOPED_TRACE(name);
        std::vector<double> s(2);
        mode(p2, v.data(), s.data(), 2);
        EXPECT_NEAR(s[0], p2.diag[0] * v[0] + h01 * v[1], 1e-13);
        EXPECT_NEAR(s[1], p2.diag[1] * v[1] + h01 * v[0], 1e-13);
        const Prepared<W> p1(one, sys.ints, sys.n_orb);
        std::vector<double> s1(1);
        mode(p1, v.data(), s1.data(), 1);
        EXPECT_NEAR(s1[0], p1.diag[0] * v[0], 1e-14);
    }
    const std::vector<DeterminantT<W>> none;
    const Prepared<W> p0(none, sys.ints, sys.n_orb);
    EXPECT_EQ(ConnCache::build(p0.index, none, sys.ints.h1, sys.ints.eri, sys.n_orb).row_ptr,
              (std::vector<std::uint64_t>{0}));
}

// Row slices and the symmetric modes on one and on eight threads, on a space
// large enough to run in parallel: slices bit for bit, the rest to rounding.
TYPED_TEST(FeSigma, SameOnOneAndEightThreads) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const int n_orb = K == 1 ? 10 : 66;
    const std::vector<int> active = K == 1 ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 9}
                                           : std::vector<int>{58, 59, 60, 61, 62, 63, 64, 65};
    const Integrals ints = model_integrals(n_orb, active, CompactIntegrals::random(8, 77));
    const std::vector<DeterminantT<W>> dets = all_determinants<W>(active, 3, 3);
    const Prepared<W> p(dets, ints, n_orb);
    const std::size_t n = dets.size();
    ASSERT_GE(n, 2 * kRowsPerThread);
    const std::vector<double> v = random_vector(n, 11);
    const int saved = omp_get_max_threads();
    std::vector<double> slices[2], dressed[2];
    for (int run = 0; run < 2; ++run) {
        omp_set_num_threads(run == 0 ? 1 : 8);
        slices[run].assign(n, 0.0);
        matvec_row_sliced(p.ctx, v.data(), slices[run].data(), 0, n / 2);
        matvec_row_sliced(p.ctx, v.data(), slices[run].data() + n / 2, n / 2, n);
        dressed[run].assign(n, 0.0);
        matvec_dressed(p.ctx, v.data(), dressed[run].data(), n);
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(slices[0], slices[1]);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(dressed[0][i], dressed[1][i], 1e-12);
}

// Alpha groups of more rows than one batch holds beside groups of a few rows,
// with determinants listed twice (in a large group and in a small one), in
// random order: every mode, sparse products over a subset of columns and the
// rows of the cache against the dense matrix, in which a repeated determinant
// is no partner of its copy. Two spaces: three whole groups among sparse ones
// (the partner tables hold bit sets), and one whole group among groups of one
// determinant each, so many that the bit sets would outgrow the list (the
// walk then looks up a table of the group's beta ids).
template <class W>
void check_groups_and_repeats(const std::vector<DeterminantT<W>>& dets, const Integrals& ints,
                              int n_orb, std::mt19937_64& rng) {
    const std::size_t n = dets.size();
    const Prepared<W> p(dets, ints, n_orb);
    Eigen::MatrixXd H = dense_hamiltonian(dets, ints);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && dets[i] == dets[j]) H(i, j) = 0.0;
    const std::vector<double> v = random_vector(n, 21);
    const Eigen::VectorXd ref = H * Eigen::Map<const Eigen::VectorXd>(v.data(), n);
    for (const auto& [name, mode] : modes<W>()) {
        SCOPED_TRACE(name);
        std::vector<double> s(n, 5.0);
        mode(p, v.data(), s.data(), n);
        EXPECT_LT(max_diff(s, ref), 1e-12);
    }
    std::vector<std::vector<double>> X = {random_vector(n, 22), random_vector(n, 23)};
    std::vector<std::vector<double>> Y(2, std::vector<double>(n, 1.0));
    const double* xp[2] = {X[0].data(), X[1].data()};
    double* yp[2] = {Y[0].data(), Y[1].data()};
    matvec_block_omp(p.ctx, xp, yp, n, 2);
    for (int k = 0; k < 2; ++k)
        EXPECT_LT(max_diff(Y[k], H * Eigen::Map<const Eigen::VectorXd>(X[k].data(), n)), 1e-12);

    // Columns of a random third of the list, one and two vectors at once.
    std::vector<std::uint32_t> cols;
    Eigen::VectorXd v_cols = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
    for (std::uint32_t j = 0; j < n; ++j)
        if (rng() % 3 == 0) {
            cols.push_back(j);
            v_cols(j) = v[j];
        }
    std::shuffle(cols.begin(), cols.end(), rng);
    std::vector<double> w(n, 0.0), w2(n, 0.0);
    sparse_matvec(p.ctx, cols.data(), cols.size(), v.data(), w.data());
    EXPECT_LT(max_diff(w, H * v_cols), 1e-12);
    const double* tv[2] = {v.data(), v.data()};
    double* wv[2] = {w.data(), w2.data()};
    std::fill(w.begin(), w.end(), 0.0);
    sparse_block_matvec(p.ctx, cols.data(), cols.size(), tv, wv, 2);
    EXPECT_LT(max_diff(w, H * v_cols), 1e-12);
    EXPECT_LT(max_diff(w2, H * v_cols), 1e-12);

    // Row i of the cache holds every partner j > i once, with its element.
    const ConnCache c = ConnCache::build(p.index, dets, ints.h1, ints.eri, n_orb);
    ASSERT_EQ(c.row_ptr.size(), n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint32_t> expected, got(c.col.begin() + c.row_ptr[i],
                                                 c.col.begin() + c.row_ptr[i + 1]);
        for (std::size_t j = i + 1; j < n; ++j) {
            const int d = popcount(bit_xor(dets[i].alpha, dets[j].alpha)) +
                          popcount(bit_xor(dets[i].beta, dets[j].beta));
            if (d == 2 || d == 4) expected.push_back(static_cast<std::uint32_t>(j));
        }
        for (std::uint64_t q = c.row_ptr[i]; q < c.row_ptr[i + 1]; ++q)
            EXPECT_NEAR(c.val[q], H(i, c.col[q]), 1e-13);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << "row " << i;
    }
}

TYPED_TEST(FeSigma, LargeAndSmallGroupsWithRepeatedDeterminants) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const int n_orb = K == 1 ? 12 : 70;
    std::vector<int> active(12);
    for (int x = 0; x < 12; ++x) active[static_cast<std::size_t>(x)] = (K == 1 ? 0 : 58) + x;
    const Integrals ints = model_integrals(n_orb, active, CompactIntegrals::random(12, 31 + K));
    std::mt19937_64 rng(5 + K);
    {
        SCOPED_TRACE("with bit sets");
        // 45 alpha strings of 120 beta strings each in ten orbitals; three
        // groups kept whole.
        const std::vector<int> ten(active.begin(), active.begin() + 10);
        const std::vector<DeterminantT<W>> all = all_determinants<W>(ten, 2, 3);
        std::vector<DeterminantT<W>> dets;
        for (std::size_t x = 0; x < all.size(); ++x)
            if (x / 120 < 3 || rng() % 12 == 0) dets.push_back(all[x]);
        dets.push_back(dets[40]);
        dets.push_back(dets[dets.size() - 2]);
        std::shuffle(dets.begin(), dets.end(), rng);
        const Prepared<W> p(dets, ints, n_orb);
        ASSERT_TRUE(PartnerTables<W>::bit_sets_pay(p.index));
        check_groups_and_repeats(dets, ints, n_orb, rng);
    }
    {
        SCOPED_TRACE("without bit sets");
        // 220 alpha and 220 beta strings: one group of 219, one determinant
        // of every other alpha string.
        const std::vector<DeterminantT<W>> all = all_determinants<W>(active, 3, 3);
        std::vector<DeterminantT<W>> dets(all.begin() + 1, all.begin() + 220);
        for (std::size_t a = 1; a < 220; ++a) dets.push_back(all[220 * a + rng() % 220]);
        dets.push_back(dets[7]);
        std::shuffle(dets.begin(), dets.end(), rng);
        const Prepared<W> p(dets, ints, n_orb);
        ASSERT_FALSE(PartnerTables<W>::bit_sets_pay(p.index));
        check_groups_and_repeats(dets, ints, n_orb, rng);
    }
}
