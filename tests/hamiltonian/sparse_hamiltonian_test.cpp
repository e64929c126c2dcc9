/*
 * Checks a sparse Hamiltonian builder in two ways. Small systems are compared with a dense lower
 * triangle that is evaluated pair by pair, and builds made along different routes (neighbour
 * table, thread count, memory budget, core block, word count) are compared with each other bit for
 * bit. The tests mostly call build(), which forwards to the builder with defaults, and pass the
 * result to expect_same_matrix or same_matrix. The OpenMP thread count and the format of std::cout
 * are process-wide state, so a test that changes them puts them back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>

#include "../core/model_integrals.hpp"
#include "core/slater_condon.hpp"
#include "hamiltonian/sparse_hamiltonian.hpp"
#include "hamiltonian/sparse_hamiltonian_impl.hpp"
#include "selection/alpha_topology.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

template <class W>
using Dets = std::vector<DeterminantT<W>>;

// Stored positions must be the lower triangle, columns ascending per row.
void check_layout(const SparseHamiltonian& H) {
    // same_matrix reads the raw index and value arrays, which hold the entries without gaps only
    // in compressed form. A failed ASSERT leaves just this helper, and the calling test goes on.
    ASSERT_TRUE(H.isCompressed());
    for (int i = 0; i < H.outerSize(); ++i) {
        // Starting at -1 lets column 0 pass the strict comparison. Because the comparison is
        // strict, it also rules out a column stored twice in one row.
        int last = -1;
        for (SparseHamiltonian::InnerIterator it(H, i); it; ++it) {
            ASSERT_LE(it.col(), i);
            ASSERT_GT(it.col(), last);
            last = it.col();
        }
    }
}

// Lower triangle of compute_H_ij with the storage threshold applied.
template <class W>
Eigen::MatrixXd dense_reference(const Dets<W>& dets, const OneBodyIntegrals& h1,
                                const std::vector<double>& eri) {
    const int n = static_cast<int>(dets.size());
    // Elements at or below the threshold keep an exact 0.0, which later stands for "must not be
    // stored". A NaN would also stay 0.0 here, since its comparison is false, so this reference
    // cannot serve for NaN input.
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            const double v = compute_H_ij(dets[i], dets[j], h1, eri);
            if (std::abs(v) > 1e-12) D(i, j) = v;
        }
    return D;
}

// Positions and values equal to the reference (exactly stored where the
// reference is non-zero).
void expect_same_matrix(const SparseHamiltonian& H, const Eigen::MatrixXd& D) {
    // The column order proved here also matters for the count at the end: with no position stored
    // twice, equal counts mean equal sets of positions.
    check_layout(H);
    ASSERT_EQ(H.rows(), D.rows());
    long stored = 0;
    for (int i = 0; i < H.outerSize(); ++i)
        for (SparseHamiltonian::InnerIterator it(H, i); it; ++it) {
            ASSERT_NE(D(i, it.col()), 0.0) << "extra entry " << i << "," << it.col();
            // The tolerance is relative for large elements and absolute below one: 5e-13 for an
            // element of 50, but 1e-14 for one of 0.01.
            ASSERT_NEAR(it.value(), D(i, it.col()), 1e-14 * std::max(1.0, std::abs(D(i, it.col()))))
                << i << "," << it.col();
            ++stored;
        }
    // The loop has shown that each stored entry sits on a non-zero of D, so an equal count leaves
    // no non-zero of D unstored.
    EXPECT_EQ(stored, (D.array() != 0.0).count());
}

bool same_matrix(const SparseHamiltonian& a, const SparseHamiltonian& b) {
    // The sizes have to be compared first, because the std::equal calls below read as many
    // elements from b as a has.
    if (a.rows() != b.rows() || a.nonZeros() != b.nonZeros()) return false;
    const long nnz = a.nonZeros();
    // The row pointer array has one more element than there are rows. Values are compared with ==,
    // without a tolerance, so a matrix holding a NaN would not even equal itself.
    return std::equal(a.outerIndexPtr(), a.outerIndexPtr() + a.rows() + 1, b.outerIndexPtr()) &&
           std::equal(a.innerIndexPtr(), a.innerIndexPtr() + nnz, b.innerIndexPtr()) &&
           std::equal(a.valuePtr(), a.valuePtr() + nnz, b.valuePtr());
}

// W is deduced from dets alone. NonDeduced keeps the table parameter out of deduction, so a plain
// nullptr can be passed for it. The default core_offset of -1 means that there is no core block,
// and any triplets are then ignored.
template <class W>
SparseHamiltonian build(const Dets<W>& dets, const Integrals& ints,
                        const typename NonDeduced<AlphaTopology<W>>::type* table = nullptr, int core_offset = -1,
                        const std::vector<HamiltonianTriplet>* core = nullptr,
                        const SparsityInfo* sparsity = nullptr, bool quantization = false,
                        int verbosity = 0) {
    return build_sparse_hamiltonian(dets, ints.h1, ints.eri, quantization, ints.n, sparsity,
                                    verbosity, core_offset, core, table);
}

// Lists the stored entries row by row with indices that start at 0 in H itself. For a matrix built
// from the core determinants these are positions within the core block, which is how the builder
// expects them; the core offset is not added here.
std::vector<HamiltonianTriplet> triplets_of(const SparseHamiltonian& H) {
    std::vector<HamiltonianTriplet> out;
    for (int i = 0; i < H.outerSize(); ++i)
        for (SparseHamiltonian::InnerIterator it(H, i); it; ++it)
            out.emplace_back(i, it.col(), it.value());
    return out;
}

// Small one-word system: 6 orbitals, 2 alpha and 2 beta electrons.
struct SmallSystem {
    // Members are initialized in the order of declaration, and both ints and dets read orbitals,
    // so it has to stay first.
    std::vector<int> orbitals = {0, 1, 2, 3, 4, 5};
    Integrals ints = model_integrals(6, orbitals, CompactIntegrals::random(6, 21));
    // There are 15 ways to place two electrons in six orbitals, so this gives 15 * 15 = 225
    // determinants.
    Dets<unsigned long> dets = all_determinants<unsigned long>(orbitals, 2, 2);
    SmallSystem() {
        // After the shuffle the index of a determinant says nothing about its strings, so partners
        // are scattered over the rows. The fixed seed repeats the same order in each instance.
        std::mt19937_64 rng(5);
        std::shuffle(dets.begin(), dets.end(), rng);
    }
};

// Typed tests are parameterized by types, so each word count K is wrapped in an integral_constant.
template <class T>
class SparseHamiltonianWidth : public ::testing::Test {};
using Widths = ::testing::Types<std::integral_constant<int, 1>, std::integral_constant<int, 2>,
                                std::integral_constant<int, 3>, std::integral_constant<int, 4>,
                                std::integral_constant<int, 5>, std::integral_constant<int, 6>,
                                std::integral_constant<int, 7>, std::integral_constant<int, 8>>;
TYPED_TEST_SUITE(SparseHamiltonianWidth, Widths);

}  // namespace

// The full sector and a random part of it, with orbitals on both sides of the
// first word boundary (bit 63 for one word), with and without a neighbour
// table, at one and at many threads.
TYPED_TEST(SparseHamiltonianWidth, EqualsDenseMatrixOfElements) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const std::vector<int> orbitals =
        K == 1 ? std::vector<int>{0, 1, 2, 3, 60, 61, 62, 63} : std::vector<int>{0, 1, 2, 61, 62, 63, 64, 65};
    // One more than the highest orbital in the list: 63 for one word, 65 for the wider strings.
    const int n_orb = K == 1 ? 64 : 66;
    const Integrals ints = model_integrals(n_orb, orbitals, CompactIntegrals::random(8, 100 + K));
    // Three electrons in eight orbitals give 56 strings per spin and 56 * 56 = 3136 determinants.
    Dets<W> full = all_determinants<W>(orbitals, 3, 3);
    std::mt19937_64 rng(K);
    std::shuffle(full.begin(), full.end(), rng);
    // Built from the full list and used for the part as well, so in the second round the table
    // also knows determinants that are not in the matrix.
    const AlphaTopology<W> table = build_alpha_topology(full, n_orb);
    const Dets<W> part(full.begin(), full.begin() + 700);

    for (const Dets<W>* dets : std::vector<const Dets<W>*>{&full, &part}) {
        SCOPED_TRACE(dets->size());
        // The reference is a full square of doubles, about 79 MB for 3136 determinants, which
        // limits how far this system can grow.
        const Eigen::MatrixXd D = dense_reference(*dets, ints.h1, ints.eri);
        const SparseHamiltonian H = build(*dets, ints);
        expect_same_matrix(H, D);
        // The table may change how partners are found but not a single bit of the result, hence
        // the exact comparison.
        EXPECT_TRUE(same_matrix(build(*dets, ints, &table), H));
        // The thread count outlives the test, so it is saved here and restored right after the
        // serial build.
        const int saved = omp_get_max_threads();
        omp_set_num_threads(1);
        const SparseHamiltonian serial = build(*dets, ints);
        omp_set_num_threads(saved);
        EXPECT_TRUE(same_matrix(serial, H));
    }
}

TEST(SparseHamiltonian, EmptyAndSingleDeterminant) {
    const SmallSystem sys;
    // Capturing has to begin before the build, because the report is printed during it. Verbosity
    // 2 turns the report on.
    testing::internal::CaptureStdout();
    const SparseHamiltonian empty = build(Dets<unsigned long>{}, sys.ints, nullptr, -1, nullptr,
                                          nullptr, false, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(empty.rows(), 0);
    EXPECT_EQ(empty.nonZeros(), 0);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // text after "maps=" holds timings, which differ from run to run, and is left out.
    EXPECT_EQ(out.rfind("  [BuildH] dim=0 nnz=0 triplets=0 alpha_keys=0 beta_keys=0\n  [BuildH] maps=", 0), 0u)
        << out;

    const Dets<unsigned long> one = {sys.dets[0]};
    const SparseHamiltonian H = build(one, sys.ints);
    ASSERT_EQ(H.nonZeros(), 1);
    // No tolerance is used: the stored diagonal has to be the very number that compute_H_ij
    // returns.
    EXPECT_EQ(H.coeff(0, 0), compute_H_ij(one[0], one[0], sys.ints.h1, sys.ints.eri));
}

TEST(SparseHamiltonian, ThresholdIsStrict) {
    // One electron in two orbitals: H = h1.
    std::vector<int> orbitals = {0, 1};
    for (double h : {1e-12, 1.5e-12}) {
        // The random set only supplies arrays of the right size; both g and h are overwritten
        // below.
        CompactIntegrals c = CompactIntegrals::random(2, 1);
        std::fill(c.g.begin(), c.g.end(), 0.0);
        // Row by row this is h_00 = h, h_01 = h_10 = -h and h_11 = 0, so the negative coupling
        // also tests that the threshold looks at the magnitude.
        c.h = {h, -h, -h, 0.0};
        const Integrals ints = model_integrals(2, orbitals, c);
        // Bit 0 and bit 1 of the alpha string with an empty beta string, so determinant i has its
        // electron in orbital i.
        const Dets<unsigned long> dets = {{1UL, 0UL}, {2UL, 0UL}};
        const SparseHamiltonian H = build(dets, ints);
        // At exactly 1e-12 an element is dropped, and at 1.5e-12 both non-zero ones are kept. A >=
        // in the builder would store two entries in the first round.
        EXPECT_EQ(H.nonZeros(), h > 1e-12 ? 2 : 0) << h;  // H_00 and H_10; H_11 = 0
    }
}

TEST(SparseHamiltonian, NaNElementsAreStored) {
    // One electron in two orbitals: H = h1, with H_00 NaN.
    std::vector<int> orbitals = {0, 1};
    CompactIntegrals c = CompactIntegrals::random(2, 1);
    std::fill(c.g.begin(), c.g.end(), 0.0);
    c.h = {std::nan(""), 0.0, 0.0, 0.5};
    const Integrals ints = model_integrals(2, orbitals, c);
    const Dets<unsigned long> dets = {{1UL, 0UL}, {2UL, 0UL}};
    const SparseHamiltonian H = build(dets, ints);
    // A NaN fails every ordered comparison. A builder that kept an element only when abs(v) >
    // 1e-12 would silently lose it, so the test for dropping has to be the one that is false for
    // NaN.
    EXPECT_EQ(H.nonZeros(), 2);  // H_00 (NaN) and H_11; H_10 = 0
    EXPECT_TRUE(std::isnan(H.coeff(0, 0)));
    EXPECT_EQ(H.coeff(1, 1), 0.5);
}

TEST(SparseHamiltonian, QuantizationRoundsEveryStoredValue) {
    const SmallSystem sys;
    const SparseHamiltonian exact = build(sys.dets, sys.ints);
    const SparseHamiltonian rounded = build(sys.dets, sys.ints, nullptr, -1, nullptr, nullptr, true);
    // This must hold before the loop, which uses the entry count of the exact matrix to index both
    // sets of arrays.
    ASSERT_EQ(rounded.nonZeros(), exact.nonZeros());
    bool changed = false;
    for (long k = 0; k < exact.nonZeros(); ++k) {
        // Rounding leaves the pattern alone: the same positions are stored with and without it.
        EXPECT_EQ(rounded.innerIndexPtr()[k], exact.innerIndexPtr()[k]);
        // A quantized value is the double rounded to float and widened again; 0.1, for example,
        // becomes about 0.100000001.
        EXPECT_EQ(rounded.valuePtr()[k], static_cast<double>(static_cast<float>(exact.valuePtr()[k])));
        changed |= rounded.valuePtr()[k] != exact.valuePtr()[k];
    }
    // Without this the test would also pass if quantization did nothing and the values all
    // happened to fit in a float.
    EXPECT_TRUE(changed);
}

TEST(SparseHamiltonian, OnSiteIntegralsKeepDiagonalAndSingles) {
    const SmallSystem sys;
    SparsityInfo on_site;
    on_site.diagonal = true;
    // General integrals with the flag: no double excitation is stored.
    const SparseHamiltonian H = build(sys.dets, sys.ints, nullptr, -1, nullptr, &on_site);
    long singles = 0;
    for (int i = 0; i < H.outerSize(); ++i)
        for (SparseHamiltonian::InnerIterator it(H, i); it; ++it) {
            const auto &a = sys.dets[i], &b = sys.dets[it.col()];
            // A moved electron changes two bits, one cleared and one set. The degree is therefore
            // 0 on the diagonal, 2 for a single and 4 for a double excitation.
            const int degree = popcount(bit_xor(a.alpha, b.alpha)) + popcount(bit_xor(a.beta, b.beta));
            ASSERT_LE(degree, 2);
            singles += degree == 2;
        }
    // Guards against a build that stores the diagonal alone, which would pass the degree check
    // above.
    EXPECT_GT(singles, 0);

    // On-site two-electron integrals: the shortcut gives the exact matrix.
    Integrals ints = sys.ints;
    // Leaves only the six integrals with four equal indices. A double excitation needs an integral
    // with unequal indices, so these elements are now truly zero and skipping them costs nothing.
    for (int p = 0; p < 6; ++p)
        for (int q = 0; q < 6; ++q)
            for (int r = 0; r < 6; ++r)
                for (int s = 0; s < 6; ++s)
                    if (!(p == q && q == r && r == s)) ints.eri[eri_index(6, p, q, r, s)] = 0.0;
    expect_same_matrix(build(sys.dets, ints, nullptr, -1, nullptr, &on_site),
                       dense_reference(sys.dets, ints.h1, ints.eri));
}

// Builds large enough for several threads evaluate each row once in parallel;
// one thread, and a build inside a parallel loop, on the calling thread; a
// build whose one pass would outgrow its memory share starts again in two
// passes (count, then evaluate into the final matrix). The matrix is the same
// every way, with a core block and with quantized values too.
TEST(SparseHamiltonian, ParallelAndSerialBuildsAgree) {
    const std::vector<int> orbitals = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const Integrals ints = model_integrals(9, orbitals, CompactIntegrals::random(9, 77));
    Dets<unsigned long> dets = all_determinants<unsigned long>(orbitals, 3, 3);  // 7056
    std::shuffle(dets.begin(), dets.end(), std::mt19937_64(9));
    // The last 300 determinants form the core block, so k is 6756.
    const int k = static_cast<int>(dets.size()) - 300;
    const Dets<unsigned long> core_dets(dets.begin() + k, dets.end());
    // Built without a core offset, so the triplets carry rows 0..299, which the builder places
    // from row k on.
    const std::vector<HamiltonianTriplet> core = triplets_of(build(core_dets, ints));
    const int saved = omp_get_max_threads();
    for (bool quantization : {false, true}) {
        SCOPED_TRACE(quantization);
        omp_set_num_threads(4);
        const SparseHamiltonian parallel = build(dets, ints, nullptr, k, &core, nullptr, quantization);
        // Sized before the loop so that each iteration writes its own element and no lock is
        // needed.
        std::vector<SparseHamiltonian> in_loop(2);
#pragma omp parallel for num_threads(2)
        for (int g = 0; g < 2; ++g) {
            SparseHamiltonian h = build(dets, ints, nullptr, k, &core, nullptr, quantization);
            in_loop[g].swap(h);
        }
        // One thread builds while the others wait at the closing barrier of
        // the single construct and take its chunks of rows; with a tight
        // budget the chunks abandon the pass and the build counts and writes.
        SparseHamiltonian helped, helped_two_pass;
#pragma omp parallel num_threads(4)
#pragma omp single
        {
            // h stays local to the thread that runs the single block, and the result is swapped
            // into the shared variable declared outside the region.
            SparseHamiltonian h = build(dets, ints, nullptr, k, &core, nullptr, quantization);
            helped.swap(h);
            // Each budgeted build gets a budget object of its own, so none starts with what
            // another has used up.
            detail::OnePassBudget tight(4096);
            h = detail::build_sparse_hamiltonian_within<unsigned long>(
                dets, ints.h1, ints.eri, quantization, ints.n, nullptr, 0, k,
                detail::CoreBlock{&core}, nullptr, tight);
            helped_two_pass.swap(h);
        }
        // Two limits for the two-pass route: a small one for four threads and zero for the single
        // thread below.
        detail::OnePassBudget small(4096), none(0);
        const SparseHamiltonian two_pass = detail::build_sparse_hamiltonian_within<unsigned long>(
            dets, ints.h1, ints.eri, quantization, ints.n, nullptr, 0, k, detail::CoreBlock{&core},
            nullptr, small);
        omp_set_num_threads(1);
        const SparseHamiltonian serial = build(dets, ints, nullptr, k, &core, nullptr, quantization);
        const SparseHamiltonian serial_two_pass = detail::build_sparse_hamiltonian_within<unsigned long>(
            dets, ints.h1, ints.eri, quantization, ints.n, nullptr, 0, k, detail::CoreBlock{&core},
            nullptr, none);
        // Restored before the checks, because all builds whose thread count matters are finished.
        omp_set_num_threads(saved);
        check_layout(parallel);
        check_layout(two_pass);
        // The parallel build is the common reference. Each route is compared with it bit for bit,
        // so any two of them also agree.
        EXPECT_TRUE(same_matrix(serial, parallel));
        EXPECT_TRUE(same_matrix(two_pass, parallel));
        EXPECT_TRUE(same_matrix(serial_two_pass, parallel));
        for (const auto& h : in_loop) EXPECT_TRUE(same_matrix(h, parallel));
        EXPECT_TRUE(same_matrix(helped, parallel));
        EXPECT_TRUE(same_matrix(helped_two_pass, parallel));
        // The plain build is not quantized, so it can serve as a reference only in the first
        // round.
        if (!quantization) {
            const SparseHamiltonian plain = build(dets, ints);
            // The norm covers the whole matrix, so a result near 1e-12 bounds the error of each
            // single entry too. The difference is put in a matrix of its own before the norm is
            // taken.
            EXPECT_NEAR(SparseHamiltonian(parallel - plain).norm(), 0.0, 1e-12);
        }
    }
}

TEST(SparseHamiltonian, CoreBlockFromTriplets) {
    const SmallSystem sys;
    const int n = static_cast<int>(sys.dets.size());
    // With 225 determinants k is 165, so triplet (0, 0) of the core block belongs at position
    // (165, 165).
    const int k = n - 60;  // the last 60 determinants form the core
    const Dets<unsigned long> core_dets(sys.dets.begin() + k, sys.dets.end());
    const std::vector<HamiltonianTriplet> core = triplets_of(build(core_dets, sys.ints));
    const SparseHamiltonian full = build(sys.dets, sys.ints);

    EXPECT_TRUE(same_matrix(build(sys.dets, sys.ints, nullptr, k, &core), full));
    // Triplets in no row order, and one position given in two parts, which add up.
    std::vector<HamiltonianTriplet> shuffled(core.rbegin(), core.rend());
    // The reversed list starts with the last core triplet. It is cut into a quarter here and three
    // quarters at the far end, so the builder meets the two parts far apart.
    const HamiltonianTriplet split = shuffled.front();
    shuffled.front() = HamiltonianTriplet(split.row(), split.col(), 0.25 * split.value());
    shuffled.emplace_back(split.row(), split.col(), 0.75 * split.value());
    const SparseHamiltonian from_shuffled = build(sys.dets, sys.ints, nullptr, k, &shuffled);
    // The two parts have to merge into one stored entry; kept separately they would raise the
    // count by one.
    EXPECT_EQ(from_shuffled.nonZeros(), full.nonZeros());
    EXPECT_NEAR((SparseHamiltonian(from_shuffled - full)).norm(), 0.0, 1e-12);

    // Without triplets the core rows hold only their couplings to rows before k.
    const SparseHamiltonian no_core = build(sys.dets, sys.ints, nullptr, k, nullptr);
    for (int i = 0; i < n; ++i)
        for (SparseHamiltonian::InnerIterator it(no_core, i); it; ++it) {
            if (i >= k) {
                EXPECT_LT(it.col(), k);
            }
            // Exact equality: leaving out the core block does not disturb the elements computed
            // outside it.
            EXPECT_EQ(it.value(), full.coeff(i, it.col()));
        }
    // The missing entries are exactly the core ones, so nothing outside the core was lost.
    EXPECT_EQ(full.nonZeros() - no_core.nonZeros(), static_cast<long>(core.size()));

    // Core offset 0: the matrix is the core block alone, nothing computed.
    testing::internal::CaptureStdout();
    const SparseHamiltonian only_core = build(core_dets, sys.ints, nullptr, 0, &core, nullptr, false, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(same_matrix(only_core, build(core_dets, sys.ints)));
    // This number counts computed elements and not those taken from the core block. The closing
    // space keeps a longer number from matching.
    EXPECT_NE(out.find(" triplets=0 "), std::string::npos) << out;

    // Core offset -1: the triplets are ignored.
    std::vector<HamiltonianTriplet> junk = {{0, 0, 1e6}};
    EXPECT_TRUE(same_matrix(build(sys.dets, sys.ints, nullptr, -1, &junk), full));
}

TEST(SparseHamiltonian, CoreTripletOutsideTheMatrixIsRefused) {
    const SmallSystem sys;
    const int n = static_cast<int>(sys.dets.size());
    // The core block has five rows. Row 10 lies past its end, (0, 1) is above the diagonal, and -1
    // would land on row 219, a valid row of the whole matrix. The indices therefore have to be
    // checked against the block before the offset is added.
    for (HamiltonianTriplet bad : {HamiltonianTriplet(10, 0, 1.0), HamiltonianTriplet(0, 1, 1.0),
                                   HamiltonianTriplet(-1, -1, 1.0)}) {
        std::vector<HamiltonianTriplet> core = {bad};
        EXPECT_THROW(build(sys.dets, sys.ints, nullptr, n - 5, &core), std::invalid_argument);
    }
}

TEST(SparseHamiltonian, TableGivesTheAlphaSingleBetaSinglePartners) {
    const SmallSystem sys;
    const SparseHamiltonian full = build(sys.dets, sys.ints);
    // A table built over more determinants serves a part of them.
    const AlphaTopology<unsigned long> table = build_alpha_topology(sys.dets, 6);
    const Dets<unsigned long> part(sys.dets.begin(), sys.dets.begin() + 100);
    EXPECT_TRUE(same_matrix(build(part, sys.ints, &table), build(part, sys.ints)));

    // A string missing from the table loses exactly its alpha-single x
    // beta-single elements.
    AlphaTopology<unsigned long> partial = table;
    const unsigned long dropped = sys.dets[0].alpha;
    partial.erase(dropped);
    const SparseHamiltonian H = build(sys.dets, sys.ints, &partial);
    const int n = static_cast<int>(sys.dets.size());
    for (int i = 0; i < n; ++i)
        for (SparseHamiltonian::InnerIterator it(full, i); it; ++it) {
            const auto &a = sys.dets[i], &b = sys.dets[it.col()];
            // One electron moved in each spin. Other elements do not depend on the table and have
            // to survive.
            const bool mixed = popcount(a.alpha ^ b.alpha) == 2 && popcount(a.beta ^ b.beta) == 2;
            // Row i looks its own alpha string up; the pair is met from the larger index.
            const bool lost = mixed && a.alpha == dropped;
            // coeff returns 0.0 for a position that is not stored. An element stays if only the
            // smaller index has the dropped string, because its row looks up a different one.
            EXPECT_EQ(H.coeff(i, it.col()), lost ? 0.0 : it.value()) << i << "," << it.col();
        }
    // Makes sure that something was lost, so the loop did compare the two cases.
    EXPECT_LT(H.nonZeros(), full.nonZeros());
}

TEST(SparseHamiltonian, ReportLinesLeaveTheStreamFormat) {
    const SmallSystem sys;
    // An unusual format is set before the build, so that a builder which changes the stream and
    // fails to restore it is noticed below.
    std::cout << std::scientific;
    std::cout.precision(3);
    testing::internal::CaptureStdout();
    const SparseHamiltonian H = build(sys.dets, sys.ints, nullptr, -1, nullptr, nullptr, false, 2);
    std::string out = testing::internal::GetCapturedStdout();
    std::ostringstream head;
    // Without a core block each stored entry is computed once, so the triplet count equals the
    // number of non-zeros. The 15 keys per spin are the strings of two electrons in six orbitals.
    head << "  [BuildH] dim=" << sys.dets.size() << " nnz=" << H.nonZeros() << " triplets=" << H.nonZeros()
         << " alpha_keys=15 beta_keys=15\n  [BuildH] maps=";
    EXPECT_EQ(out.rfind(head.str(), 0), 0u) << out;
    for (const char* label : {"ms conns=", "ms parallel=", "ms merge=", "ms assemble=", "ms total="})
        EXPECT_NE(out.find(label), std::string::npos) << label;
    EXPECT_EQ(out.back(), '\n');
    // Read after the capture has ended, because the flags and the precision belong to std::cout
    // itself and not to the captured text.
    EXPECT_TRUE(std::cout.flags() & std::ios::scientific);
    EXPECT_EQ(std::cout.precision(), 3);
    // Back to the default notation and, below, the default precision of 6 for later tests.
    std::cout << std::defaultfloat;
    std::cout.precision(6);

    testing::internal::CaptureStdout();
    // Only the printed text matters here, so the matrix is thrown away. Level 1 has to stay
    // silent.
    build(sys.dets, sys.ints, nullptr, -1, nullptr, nullptr, false, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SparseHamiltonian, EveryWidthBuildsTheSameMatrix) {
    const SmallSystem sys;
    std::vector<Determinant<4>> wide;
    // The old string becomes the lowest word and the other three stay zero, so the occupied
    // orbitals and the order of the determinants do not change.
    for (const auto& d : sys.dets) wide.push_back({{d.alpha, 0, 0, 0}, {d.beta, 0, 0, 0}});
    const SparseHamiltonian one = build(sys.dets, sys.ints);
    EXPECT_TRUE(same_matrix(build(wide, sys.ints), one));
    // Still 6 orbitals: the wider string adds capacity and no orbitals.
    const AlphaTopology<SpinString<4>> table = build_alpha_topology(wide, 6);
    EXPECT_TRUE(same_matrix(build(wide, sys.ints, &table), one));
}
