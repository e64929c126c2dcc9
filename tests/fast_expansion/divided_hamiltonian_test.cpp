// Products and solves divided among ranks (threads of this process standing
// in for them): the connection caches of row blocks and their on-the-fly
// parts add up to H v; every rank gets its block of H v from the divided
// Hamiltonian; the divided Davidson solve gives every rank one process's
// eigenpairs, the same bits on all of them.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "../distributed/thread_ranks.hpp"
#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/davidson.hpp"
#include "fast_expansion/determinant_submatrix.hpp"
#include "fast_expansion/divided_hamiltonian.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

namespace {

template <class P>
class FeDivided : public ::testing::Test {};
TYPED_TEST_SUITE(FeDivided, FeWidthTypes);

Eigen::VectorXd as_vector(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

}  // namespace

// Blocks of rows, an empty one and the last row alone among them: the parts
// of the caches of the blocks, and of the on-the-fly products of the same
// rows, add up to H v; the counts of the blocks' rows are the full cache's.
TYPED_TEST(FeDivided, PartsOfRowBlocksAddUpToTheProduct) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const FeSystem<K>& sys = FeSystem<K>::get();
    for (const auto* dets : {&sys.full, &sys.subset}) {
        const std::size_t n = dets->size();
        SCOPED_TRACE(n);
        const Prepared<W> p(*dets, sys.ints, sys.n_orb);
        const std::vector<double> v = random_vector(n, 11);
        const Eigen::VectorXd ref = dense_hamiltonian(*dets, sys.ints) * as_vector(v);
        const ConnCache whole = ConnCache::build(p.index, *dets, sys.ints.h1, sys.ints.eri, sys.n_orb);
        for (const std::vector<std::size_t>& cuts :
             {std::vector<std::size_t>{0, n / 3, 2 * n / 3, n}, {0, 0, n}, {0, n - 1, n}}) {
            std::vector<double> cached(n, 0.0), fly(n, 0.0), part(n);
            std::vector<std::uint64_t> counts;
            for (std::size_t b = 0; b + 1 < cuts.size(); ++b) {
                const ConnCache c = ConnCache::build(p.index, *dets, sys.ints.h1, sys.ints.eri,
                                                     sys.n_orb, 0, cuts[b], cuts[b + 1]);
                EXPECT_EQ(c.first_row, cuts[b]);
                EXPECT_EQ(c.rows(), cuts[b + 1] - cuts[b]);
                std::fill(part.begin(), part.end(), 7.0);  // overwritten
                matvec_cached(c, p.diag, v.data(), part.data(), n);
                for (std::size_t i = 0; i < n; ++i) cached[i] += part[i];
                std::fill(part.begin(), part.end(), 7.0);
                matvec_upper_rows(p.ctx, v.data(), part.data(), cuts[b], cuts[b + 1]);
                for (std::size_t i = 0; i < n; ++i) fly[i] += part[i];
                const auto rows = upper_partner_counts(p.index, sys.ints.h1, sys.ints.eri,
                                                       sys.n_orb, cuts[b], cuts[b + 1]);
                counts.insert(counts.end(), rows.begin(), rows.end());
            }
            EXPECT_LT(max_diff(cached, ref), 1e-12);
            EXPECT_LT(max_diff(fly, ref), 1e-12);
            ASSERT_EQ(counts.size(), n);
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_EQ(counts[i], whole.row_ptr[i + 1] - whole.row_ptr[i]) << i;
        }
    }
}

// On 1, 2 and 3 ranks, with and without connection caches: blocks of about
// equal elements (within the heaviest row), each rank's block of H x, of H
// for two vectors at once, and the whole H x on every rank.
TYPED_TEST(FeDivided, EveryRankGetsItsBlockOfTheProduct) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const FeSystem<K>& sys = FeSystem<K>::get();
    const auto& dets = sys.full;
    const std::size_t n = dets.size();
    const Prepared<W> p(dets, sys.ints, sys.n_orb);
    const Eigen::MatrixXd H = dense_hamiltonian(dets, sys.ints);
    const std::vector<double> x = random_vector(n, 5), y = random_vector(n, 6);
    const Eigen::VectorXd hx = H * as_vector(x), hy = H * as_vector(y);
    const auto rows = upper_partner_counts(p.index, sys.ints.h1, sys.ints.eri, sys.n_orb, 0, n);
    std::uint64_t total = 0, heaviest = 0;
    for (const auto c : rows) {
        total += c;
        heaviest = std::max(heaviest, c);
    }
    for (int size : {1, 2, 3})
        for (bool cache : {true, false}) {
            SCOPED_TRACE(testing::Message() << size << " ranks, cache " << cache);
            const auto out = run_ranks(size, [&](dist::Communicator& c) {
                omp_set_num_threads(2);
                DividedHamiltonian<W> h(c, p.ctx, element_balanced_rows(c, p.ctx), cache, 0);
                const dist::Blocks& b = h.blocks();
                ASSERT_EQ(b.total(), n);
                const std::size_t first = b.first(c.rank()), own = b.count(c.rank());
                const RankShare& mine = h.shares()[static_cast<std::size_t>(c.rank())];
                EXPECT_EQ(mine.rows, own);
                EXPECT_LE(mine.elements, total / static_cast<std::uint64_t>(size) + heaviest);
                EXPECT_EQ(mine.cache_bytes > 0, cache);
                std::vector<double> xs(x.begin() + first, x.begin() + first + own);
                std::vector<double> ys(y.begin() + first, y.begin() + first + own);
                std::vector<double> gx(own), gy(own);
                h.product(xs.data(), gx.data());
                for (std::size_t i = 0; i < own; ++i) EXPECT_NEAR(gx[i], hx(first + i), 1e-12);
                const double* in[2] = {xs.data(), ys.data()};
                double* outs[2] = {gx.data(), gy.data()};
                h.products(in, outs, 2);
                for (std::size_t i = 0; i < own; ++i) {
                    EXPECT_NEAR(gx[i], hx(first + i), 1e-12);
                    EXPECT_NEAR(gy[i], hy(first + i), 1e-12);
                }
                std::vector<double> whole(n);
                h.product_whole(x.data(), whole.data());
                EXPECT_LT(max_diff(whole, hx), 1e-12);
            });
            for (const RankOutcome& o : out) EXPECT_EQ(o.how, RankOutcome::ok) << o.what;
        }
}

// The solve on 2 and 3 ranks (two states; without a start, from the start
// block; from a start vector with block products) ends where one process
// ends, and every rank returns the same bits.
TEST(FeDividedDavidson, EveryRankReturnsTheOneProcessEigenpairs) {
    using W = SpinString<1>;
    const FeSystem<1>& sys = FeSystem<1>::get();
    const auto& dets = sys.full;
    const std::size_t n = dets.size();
    const Prepared<W> p(dets, sys.ints, sys.n_orb);
    const SubmatrixFn block = determinant_submatrix(dets, sys.ints.h1, sys.ints.eri, sys.n_orb);
    DavidsonParams params;
    params.n_states = 2;
    params.verbose = 0;
    params.residual_tol = 1e-7;
    params.energy_tol = 1e-10;
    const std::pair<std::vector<std::vector<double>>, int> cases[] = {{{}, 1},
                                                                      {{random_vector(n, 9)}, 2}};
    for (const auto& [guesses, block_size] : cases) {
        SCOPED_TRACE(testing::Message() << guesses.size() << " starts, block " << block_size);
        DavidsonParams dp = params;
        dp.block_size = block_size;
        const MatVec alone = [&](const double* x, double* y, std::size_t len) {
            matvec_full_omp(p.ctx, x, y, len);
        };
        const BlockMatVec alone_block = [&](const double* const* X, double* const* Y,
                                            std::size_t len, int count) {
            matvec_block_omp(p.ctx, X, Y, len, count);
        };
        const DavidsonResult ref = davidson_solve(alone, p.diag, n, dp, guesses,
                                                  block_size > 1 ? alone_block : BlockMatVec{}, block);
        ASSERT_TRUE(ref.converged);
        for (int size : {2, 3}) {
            std::vector<DavidsonResult> got(static_cast<std::size_t>(size));
            const auto out = run_ranks(size, [&](dist::Communicator& c) {
                omp_set_num_threads(1);
                DividedHamiltonian<W> h(c, p.ctx, element_balanced_rows(c, p.ctx), true, 0);
                const MatVec mv = [&](const double* x, double* y, std::size_t) {
                    h.product(x, y);
                };
                const BlockMatVec bmv = [&](const double* const* X, double* const* Y,
                                            std::size_t, int count) { h.products(X, Y, count); };
                const DividedVectors vectors{c, h.blocks()};
                got[static_cast<std::size_t>(c.rank())] = davidson_solve(
                    mv, p.diag, n, dp, guesses, block_size > 1 ? bmv : BlockMatVec{}, block,
                    &vectors);
            });
            for (const RankOutcome& o : out) ASSERT_EQ(o.how, RankOutcome::ok) << o.what;
            for (const DavidsonResult& g : got) {
                EXPECT_TRUE(g.converged);
                EXPECT_EQ(g.n_iters, got[0].n_iters);
                ASSERT_EQ(g.eigenvectors.size(), 2u);
                for (int k = 0; k < 2; ++k) {
                    EXPECT_NEAR(g.eigenvalues[k], ref.eigenvalues[k], 1e-10);
                    EXPECT_EQ(std::memcmp(g.eigenvectors[k].data(), got[0].eigenvectors[k].data(),
                                          n * sizeof(double)),
                              0);
                    double dot = 0.0;
                    for (std::size_t i = 0; i < n; ++i)
                        dot += g.eigenvectors[k][i] * ref.eigenvectors[k][i];
                    EXPECT_NEAR(std::abs(dot), 1.0, 1e-8);
                }
            }
        }
    }
}
