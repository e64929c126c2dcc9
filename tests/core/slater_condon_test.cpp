/*
 * Checks Hamiltonian matrix elements between determinants against a brute-force oracle and against
 * integral expressions written out by hand. The oracle applies H to a ket once, which gives a
 * whole column as a map from Fock state to value, and bras are then looked up in it.
 * CompactIntegrals::random returns the same numbers for the same size and seed, so the dense
 * arrays and the active-orbital view can describe one Hamiltonian. The screened tests compare the
 * shortcut element with the general one, with the diagonal flag off and on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "determinant_builders.hpp"
#include "core/screened_element.hpp"
#include "core/slater_condon.hpp"
#include "second_quantization.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

// kOther must stay last: it sizes the seen array and ends the loop over the connected classes.
enum PairClass { kDiag, kAlphaSingle, kBetaSingle, kAlphaDouble, kBetaDouble, kMixedDouble, kOther };

template <class W>
PairClass classify(const DeterminantT<W>& i, const DeterminantT<W>& j) {
    // Moving one electron clears one bit and sets another, so each excitation adds 2: {0, 1}
    // against {1, 2} differs in {0, 2} and counts 2. Strings whose electron counts differ by one
    // give an odd count, which falls through to kOther.
    const int da = popcount(bit_xor(i.alpha, j.alpha));
    const int db = popcount(bit_xor(i.beta, j.beta));
    if (da == 0 && db == 0) return kDiag;
    if (da == 2 && db == 0) return kAlphaSingle;
    if (da == 0 && db == 2) return kBetaSingle;
    if (da == 4 && db == 0) return kAlphaDouble;
    if (da == 0 && db == 4) return kBetaDouble;
    if (da == 2 && db == 2) return kMixedDouble;
    return kOther;
}

// Every ket of a sample against every bra of its sector and of the
// neighbouring sectors (which H never reaches): the kernel must equal the
// oracle's <bra|H|ket>. Checks that each connected class was met.
template <int K>
void check_against_oracle(const std::vector<int>& orbitals, int n_alpha, int n_beta,
                          unsigned seed, int ket_stride) {
    using W = SpinString<K>;
    const ActiveIntegrals act(orbitals, CompactIntegrals::random(static_cast<int>(orbitals.size()), seed));
    const auto sector = enumerate_determinants<W>(act, n_alpha, n_beta);
    std::vector<DeterminantT<W>> bras = sector;
    // Two of these sectors flip one spin and two change the electron number by one. In each, some
    // string gains or loses one electron, so classify returns kOther and the expected element is
    // 0.
    for (auto [da, db] : {std::pair{-1, 1}, {1, -1}, {1, 0}, {0, -1}}) {
        const auto other = enumerate_determinants<W>(act, n_alpha + da, n_beta + db);
        bras.insert(bras.end(), other.begin(), other.end());
    }
    int seen[kOther + 1] = {};
    // The stride thins the kets, while each one taken still meets every bra. With 3 alpha and 3
    // beta electrons in 8 orbitals the sector holds 56 * 56 = 3136 determinants, and stride 13
    // takes 242 of them.
    for (std::size_t k = 0; k < sector.size(); k += ket_stride) {
        const auto& ket = sector[k];
        const FockVector col = apply_hamiltonian(to_fock(ket, act), act.c);
        for (const auto& bra : bras) {
            const auto it = col.find(to_fock(bra, act));
            const double expected = it == col.end() ? 0.0 : it->second;
            const double got = slater_condon_element(bra, ket, act);
            ASSERT_NEAR(got, expected, 1e-11) << "class " << classify(bra, ket);
            // A class counts as met only where the oracle's element is non-zero, since agreement
            // on zeros says nothing about signs or integrals.
            if (std::abs(expected) > 1e-12) ++seen[classify(bra, ket)];
        }
    }
    for (int c = kDiag; c < kOther; ++c) EXPECT_GT(seen[c], 0) << "class " << c << " never met";
    EXPECT_EQ(seen[kOther], 0);
}

// Dense integrals of n orbitals with the molecular symmetries.
struct Dense {
    OneBodyIntegrals h1;
    std::vector<double> eri;
    explicit Dense(int n, unsigned seed = 7) {
        const CompactIntegrals c = CompactIntegrals::random(n, seed);
        h1.assign(n, std::vector<double>(n));
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q) h1[p][q] = c.hc(p, q);
        eri = c.g;
    }
    double g(int p, int q, int r, int s) const {
        return eri[eri_index(h1.size(), p, q, r, s)];
    }
};

}  // namespace

TEST(SlaterCondonOracle, OneWordDenseIntegrals) {
    // The dense access path, all 8 orbitals active.
    using W = SpinString<1>;
    const int n = 8;
    // Size and seed must match those of act below, or the two sides would describe different
    // Hamiltonians.
    const Dense dense(n, 11);
    const ActiveIntegrals act({0, 1, 2, 3, 4, 5, 6, 7}, CompactIntegrals::random(n, 11));
    const auto sector = enumerate_determinants<W>(act, 3, 2);
    for (std::size_t k = 0; k < sector.size(); k += 17) {
        const FockVector col = apply_hamiltonian(to_fock(sector[k], act), act.c);
        for (const auto& bra : sector) {
            const auto it = col.find(to_fock(bra, act));
            const double expected = it == col.end() ? 0.0 : it->second;
            ASSERT_NEAR(compute_H_ij(bra, sector[k], dense.h1, dense.eri), expected, 1e-11);
        }
    }
}

TEST(SlaterCondonOracle, OneWordAroundTopBits) {
    check_against_oracle<1>({0, 1, 30, 61, 62, 63}, 3, 2, 1, 1);
}

// A phase may need occupied orbitals from both words: moving 62 to 65 passes 63 in the first and
// 64 in the second.
TEST(SlaterCondonOracle, TwoWordsAcrossBoundaries) {
    check_against_oracle<2>({0, 2, 62, 63, 64, 65, 126, 127}, 3, 3, 2, 13);
}

TEST(SlaterCondonOracle, EightWordsAcrossBoundaries) {
    check_against_oracle<8>({1, 63, 64, 127, 128, 129, 300, 447, 448, 511}, 3, 2, 3, 29);
}

TEST(SlaterCondonOracle, DenseWideTypesMatchOneWord) {
    // The same occupations in every width give the same elements.
    const Dense d(6);
    const auto i1 = det<1>({0, 1, 3}, {1, 2});
    const auto j1 = det<1>({1, 3, 5}, {0, 2});
    const auto i8 = det<8>({0, 1, 3}, {1, 2});
    const auto j8 = det<8>({1, 3, 5}, {0, 2});
    EXPECT_EQ(compute_H_ij(i1, j1, d.h1, d.eri), compute_H_ij(i8, j8, d.h1, d.eri));
    EXPECT_EQ(compute_H_ij(i1, i1, d.h1, d.eri), compute_H_ij(i8, i8, d.h1, d.eri));
}

// Equality is exact here, so the order of the indices matters as well as the formula.
// CompactIntegrals::random adds up the eight permutations in an order that depends on the element,
// so (pq|rs) and (rs|pq) may differ in the last bit.
TEST(SlaterCondon, QuotedValues) {
    const Dense d(4);
    const auto& h = d.h1;
    // Diagonal of alpha {0, 1}, beta {0}, in the stated summation order.
    const double diag = h[0][0] + h[1][1] + h[0][0] + (d.g(0, 0, 1, 1) - d.g(0, 1, 1, 0)) +
                        d.g(0, 0, 0, 0) + d.g(1, 1, 0, 0);
    EXPECT_EQ(compute_H_ij(det<1>({0, 1}, {0}), det<1>({0, 1}, {0}), d.h1, d.eri), diag);
    // Alpha-beta double 0 -> 1, 0 -> 1.
    EXPECT_EQ(compute_H_ij(det<1>({0}, {0}), det<1>({1}, {1}), d.h1, d.eri), d.g(0, 1, 0, 1));
    // Single with no orbital between.
    EXPECT_EQ(compute_H_ij(det<1>({0}, {0}), det<1>({1}, {0}), d.h1, d.eri),
              h[0][1] + d.g(0, 1, 0, 0));
    // Single 0 -> 2 over occupied orbital 1: sign -1.
    EXPECT_EQ(compute_H_ij(det<1>({0, 1}, {}), det<1>({1, 2}, {}), d.h1, d.eri),
              -(h[0][2] + (d.g(0, 2, 1, 1) - d.g(0, 1, 1, 2))));
    // Same-spin double {0, 1} -> {2, 3}: both signs +1.
    EXPECT_EQ(compute_H_ij(det<1>({0, 1}, {}), det<1>({2, 3}, {}), d.h1, d.eri),
              d.g(0, 2, 1, 3) - d.g(0, 3, 1, 2));
    // Empty determinants.
    EXPECT_EQ(compute_H_ij(det<1>({}, {}), det<1>({}, {}), d.h1, d.eri), 0.0);
}

TEST(SlaterCondon, UnconnectedAndUnbalancedPairsAreZero) {
    const Dense d(6);
    struct Case {
        Determinant<2> i, j;
    };
    // A difference of 2 or 4 bits does not by itself make a pair connected. In the third case each
    // string differs in one bit, which adds up to 2 as for a single, yet no electron moved within
    // its own spin.
    const Case cases[] = {
        {det<2>({0}, {0}), det<2>({0, 1}, {0})},           // degree 1
        {det<2>({0, 1}, {0}), det<2>({2, 3}, {1})},        // degree 6 (triple)
        {det<2>({0, 1}, {}), det<2>({1}, {2})},            // degree 2, electron changes spin
        {det<2>({0, 1}, {0}), det<2>({2}, {0, 3})},        // two alpha out, alpha + beta in
        {det<2>({0, 1, 2}, {}), det<2>({3}, {})},          // degree 4, unequal counts
        {det<2>({0, 1}, {0, 1}), det<2>({2, 3}, {2, 3})},  // quadruple
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compute_H_ij(c.i, c.j, d.h1, d.eri), 0.0);
        EXPECT_EQ(compute_H_ij(c.j, c.i, d.h1, d.eri), 0.0);
    }
}

TEST(ScreenedElement, WithoutDiagonalFlagEqualsGeneralElement) {
    const Dense d(6, 5);
    SparsityInfo off;
    off.diagonal = false;
    const ActiveIntegrals act({0, 1, 2, 3, 4, 5}, CompactIntegrals::random(6, 5));
    const auto dets = enumerate_determinants<SpinString<2>>(act, 2, 2);
    for (std::size_t i = 0; i < dets.size(); i += 3)
        for (std::size_t j = 0; j < dets.size(); ++j) {
            const double ref = compute_H_ij(dets[i], dets[j], d.h1, d.eri);
            ASSERT_EQ(compute_H_ij_sparse(dets[i], dets[j], d.h1, d.eri, nullptr), ref);
            ASSERT_EQ(compute_H_ij_sparse(dets[i], dets[j], d.h1, d.eri, &off), ref);
        }
}

TEST(ScreenedElement, OnSiteIntegralsAgreeWithGeneralElement) {
    // Only (pp|pp) non-zero: the shortcut must give the general element.
    const int n = 6;
    Dense d(n, 9);
    for (auto& v : d.eri) v = 0.0;
    // Each orbital gets its own value, from 0.5 for orbital 0 to 1.0 for orbital 5, so using the
    // wrong orbital shows. For p != q, integrals such as (pq|kk) and (pk|kq) are zero, which
    // leaves a single just its h1 term.
    for (int p = 0; p < n; ++p) d.eri[eri_index(n, p, p, p, p)] = 0.5 + 0.1 * p;
    SparsityInfo on;
    on.diagonal = true;
    const ActiveIntegrals act({0, 1, 2, 3, 4, 5}, CompactIntegrals::random(n, 9));
    auto dets = enumerate_determinants<SpinString<1>>(act, 3, 2);
    const auto flipped = enumerate_determinants<SpinString<1>>(act, 2, 3);
    dets.insert(dets.end(), flipped.begin(), flipped.end());
    for (std::size_t i = 0; i < dets.size(); i += 2)
        for (std::size_t j = 0; j < dets.size(); ++j)
            ASSERT_DOUBLE_EQ(compute_H_ij_sparse(dets[i], dets[j], d.h1, d.eri, &on),
                             compute_H_ij(dets[i], dets[j], d.h1, d.eri));
}

TEST(ScreenedElement, ShortcutValues) {
    // These integrals are fully dense, so the shortcut differs from the general element: the
    // diagonal expected below lacks the (00|11) - (01|10) and (11|00) terms that QuotedValues has
    // for the same determinant.
    const Dense d(4, 3);
    SparsityInfo on;
    on.diagonal = true;
    const auto& h = d.h1;
    // Diagonal: one-electron terms and on-site integrals only.
    const auto dd = det<1>({0, 1}, {0});
    EXPECT_EQ(compute_H_ij_sparse(dd, dd, d.h1, d.eri, &on),
              h[0][0] + h[1][1] + h[0][0] + d.g(0, 0, 0, 0));
    EXPECT_EQ(compute_H_ij_sparse(det<1>({}, {}), det<1>({}, {}), d.h1, d.eri, &on), 0.0);
    // Single 0 -> 2 over orbital 1, both directions.
    EXPECT_EQ(compute_H_ij_sparse(det<1>({0, 1}, {}), det<1>({1, 2}, {}), d.h1, d.eri, &on),
              -h[0][2]);
    EXPECT_EQ(compute_H_ij_sparse(det<1>({1, 2}, {}), det<1>({0, 1}, {}), d.h1, d.eri, &on),
              -h[2][0]);
    // Doubles are never short-cut.
    const auto di = det<1>({0, 1}, {0});
    const auto dj = det<1>({2, 3}, {0});
    EXPECT_EQ(compute_H_ij_sparse(di, dj, d.h1, d.eri, &on), compute_H_ij(di, dj, d.h1, d.eri));
    // An electron changing spin is not a single: zero, never a read beyond the masks.
    EXPECT_EQ(compute_H_ij_sparse(det<1>({0, 1}, {}), det<1>({1}, {2}), d.h1, d.eri, &on), 0.0);
    // Orbitals 5 and 7 lie outside the four-orbital integrals, so the zero has to be decided from
    // the bit patterns before any integral is read.
    EXPECT_EQ(compute_H_ij_sparse(det<2>({0}, {5}), det<2>({}, {5, 7}), d.h1, d.eri, &on), 0.0);
}

TEST(ScreenedElement, SingleThreshold) {
    Dense d(3);
    SparsityInfo on;
    on.diagonal = true;
    const auto i = det<1>({0}, {1});
    const auto j = det<1>({2}, {1});
    // Alpha 0 -> 2 passes no occupied alpha orbital, as orbital 1 holds a beta electron, so the
    // element is +h1[0][2]. Only this entry is set, not h1[2][0], which also pins the index order.
    d.h1[0][2] = 5e-15;
    const double small = compute_H_ij_sparse(i, j, d.h1, d.eri, &on);
    EXPECT_EQ(small, 0.0);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(small));
    d.h1[0][2] = -1e-14;
    EXPECT_EQ(compute_H_ij_sparse(i, j, d.h1, d.eri, &on), -1e-14);
    // Ordered comparisons with NaN are false, so a cutoff written as "keep if the magnitude
    // reaches the limit" would turn NaN into zero.
    d.h1[0][2] = std::nan("");
    EXPECT_TRUE(std::isnan(compute_H_ij_sparse(i, j, d.h1, d.eri, &on)));
}

TEST(ScreenedElement, BetaSingleAcrossWordBoundary) {
    // Orbitals 63 -> 64 of a two-word string: no orbital between, sign +1.
    CompactIntegrals c = CompactIntegrals::random(4, 21);
    const ActiveIntegrals act({62, 63, 64, 65}, c);
    SparsityInfo on;
    on.diagonal = true;
    const auto i = det<2>({62}, {63, 65});
    const auto j = det<2>({62}, {64, 65});
    // The active integrals include non-zero two-electron terms, which the shortcut leaves out, so
    // the bare h(63, 64) remains.
    EXPECT_EQ(screened_element(i, j, act, &on), act.h(63, 64));
}
