/*
 * Runs detect_sparsity on small integral sets and compares its densities, flags and per-orbital
 * lists with counts worked out by hand or by a direct scan. A value counts as non-zero only when
 * its magnitude exceeds 1e-14. The expected h1 density is a share of the n(n-1) off-diagonal
 * positions, the two-electron density a share of all n^4 positions. A list entry for orbital p
 * needs q != p and r != s, so a value can raise the density without standing in a list. The early
 * tests fix the smallest and plainest inputs, and the later ones cover dense data and refused
 * sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "../core/dense_integrals.hpp"
#include "screening/sparsity_detection.hpp"

using namespace velnor_core;
using velnor_test::Integrals;

// With n = 0 both densities would be 0/0; the expected value is 1.0, which also keeps is_sparse
// false. The diagonal flag holds because no integral contradicts it.
TEST(SparsityDetection, NoOrbitals) {
    const SparsityInfo s = detect_sparsity(0, {}, {});
    EXPECT_TRUE(s.h1_neighbors.empty());
    EXPECT_TRUE(s.eri_by_orbital.empty());
    EXPECT_TRUE(s.diagonal);
    EXPECT_FALSE(s.is_sparse);
    EXPECT_EQ(s.h1_density, 1.0);
    EXPECT_EQ(s.eri_density, 1.0);
}

TEST(SparsityDetection, OneOrbital) {
    // One orbital has no off-diagonal h1 position, so h1_density stays 1.0 whatever h1[0][0]
    // holds. Its only integral is on-site: 0.7 gives density 1/1, while 1e-14 and 0.0 both give
    // 0/1 and make the set sparse.
    for (double v : {0.7, 1e-14, 0.0}) {
        Integrals ints(1);
        ints.h1[0][0] = -1.0;
        ints.g(0, 0, 0, 0) = v;
        const SparsityInfo s = detect_sparsity(1, ints.h1, ints.eri);
        ASSERT_EQ(s.h1_neighbors.size(), 1u);
        ASSERT_EQ(s.eri_by_orbital.size(), 1u);
        EXPECT_TRUE(s.h1_neighbors[0].empty());
        EXPECT_TRUE(s.eri_by_orbital[0].empty());
        EXPECT_EQ(s.h1_density, 1.0);
        EXPECT_TRUE(s.diagonal);
        const bool on = v > 1e-14;
        EXPECT_EQ(s.eri_density, on ? 1.0 : 0.0) << v;
        EXPECT_EQ(s.is_sparse, !on) << v;
    }
}

// Unlike the one-orbital case, three orbitals have 6 off-diagonal h1 positions, so the expected h1
// density is 0/6 = 0 and not the 1.0 of an empty denominator.
TEST(SparsityDetection, AllZero) {
    Integrals ints(3);
    const SparsityInfo s = detect_sparsity(3, ints.h1, ints.eri);
    EXPECT_TRUE(s.diagonal);
    EXPECT_TRUE(s.is_sparse);
    EXPECT_EQ(s.eri_density, 0.0);
    EXPECT_EQ(s.h1_density, 0.0);
    for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(s.h1_neighbors[p].empty());
        EXPECT_TRUE(s.eri_by_orbital[p].empty());
    }
}

// On-site (ii|ii) only, with a tridiagonal h1: the Hubbard-like case.
TEST(SparsityDetection, DiagonalOnly) {
    const int n = 5;
    Integrals ints(n);
    for (int i = 0; i < n; ++i) {
        ints.g(i, i, i, i) = 4.0;
        ints.h1[i][i] = 0.5 * i;
        if (i + 1 < n) ints.set_h1(i, i + 1, -1.0);
    }
    ints.set_h1(0, 2, 1e-14);  // at the threshold: zero
    const SparsityInfo s = detect_sparsity(n, ints.h1, ints.eri);
    EXPECT_TRUE(s.diagonal);
    // Five on-site values stand among 5^4 = 625 positions. The four bonds of the open chain fill 8
    // of the 20 off-diagonal h1 positions; the 0-2 element would make it 10 if the threshold let
    // it through.
    EXPECT_EQ(s.eri_density, 5.0 / 625.0);
    EXPECT_EQ(s.h1_density, 8.0 / 20.0);
    EXPECT_TRUE(s.is_sparse);
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(s.eri_by_orbital[i].empty());
        // Neighbours are compared as a vector, so their ascending order is part of the check. For
        // orbital 0 the list is {1}, which also shows that the 0-2 element was dropped.
        std::vector<std::int32_t> expect;
        if (i > 0) expect.push_back(i - 1);
        if (i + 1 < n) expect.push_back(i + 1);
        EXPECT_EQ(s.h1_neighbors[i], expect) << "orbital " << i;
    }
}

// 4 orbitals, 10 non-zero values out of 256: sparse whatever h1 holds.
TEST(SparsityDetection, SparseTwoElectronPart) {
    Integrals ints(4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) ints.h1[i][j] = i == j ? 0.0 : 0.1 * (1 + i + j);  // dense
    ints.g(0, 0, 0, 0) = 1.0;
    ints.g(3, 3, 3, 3) = 1.0;
    ints.set_symmetric(0, 1, 2, 3, -0.5);  // 8 positions, all with q != p and r != s
    const SparsityInfo s = detect_sparsity(4, ints.h1, ints.eri);
    EXPECT_EQ(s.h1_density, 1.0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.h1_neighbors[i].size(), 3u);
    EXPECT_EQ(s.eri_density, 10.0 / 256.0);
    EXPECT_TRUE(s.is_sparse);
    EXPECT_FALSE(s.diagonal);
    // The two on-site values count in the density but in no list, so 10 non-zero values leave 8
    // entries, two for each leading orbital.
    std::size_t entries = 0;
    for (int p = 0; p < 4; ++p)
        for (const SparseEriEntry& e : s.eri_by_orbital[p]) {
            ++entries;
            EXPECT_EQ(e.value, -0.5);  // sign kept
            EXPECT_EQ(e.value, ints.g(p, e.q, e.r, e.s));
        }
    EXPECT_EQ(entries, 8u);
    EXPECT_EQ(s.eri_by_orbital[0].size(), 2u);  // (01|23) and (01|32)
}

// (pp|rs) with r != s clears the on-site flag and counts, but stands in no list.
TEST(SparsityDetection, CoulombLikeIntegralClearsDiagonalWithoutListEntry) {
    Integrals ints(3);
    ints.set_symmetric(0, 0, 1, 2, 0.3);
    const SparsityInfo s = detect_sparsity(3, ints.h1, ints.eri);
    EXPECT_FALSE(s.diagonal);
    // Swapping the equal pair 0,0 gives the same position, so the eight permutations of (00|12)
    // collapse to four, out of 3^4 = 81.
    EXPECT_EQ(s.eri_density, 4.0 / 81.0);
    // (12|00) and (21|00) have r = s; (00|12) and (00|21) have q = p.
    for (int p = 0; p < 3; ++p) EXPECT_TRUE(s.eri_by_orbital[p].empty());
}

// A dense set: every list holds exactly the non-zero off-diagonal positions of
// its orbital, by magnitude descending.
TEST(SparsityDetection, DenseListsCompleteAndSorted) {
    const int n = 5;
    Integrals ints(n);
    // A small generator with a fixed start keeps the data the same on every run; the unsigned
    // product wraps by definition. The remainder 0..2000 maps to -1.0..1.0 in steps of 0.001, so
    // an exact zero can turn up and the non-zero count below is taken by scanning.
    unsigned x = 12345;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return static_cast<double>((x >> 8) % 2001) / 1000.0 - 1.0;
    };
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q) ints.set_h1(p, q, next());
    // Positions related by symmetry are written several times and the last write wins. Because
    // each call sets all the related positions together, the final set is still symmetric.
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s < n; ++s) ints.set_symmetric(p, q, r, s, next());
    ints.set_symmetric(0, 1, 2, 3, 0.0);  // a few holes
    ints.set_symmetric(1, 4, 1, 4, -1e-14);
    const SparsityInfo s = detect_sparsity(n, ints.h1, ints.eri);
    EXPECT_FALSE(s.diagonal);
    EXPECT_FALSE(s.is_sparse);
    std::size_t nonzero = 0;
    for (double v : ints.eri) nonzero += std::fabs(v) > 1e-14;
    EXPECT_EQ(s.eri_density, static_cast<double>(nonzero) / 625.0);
    for (int p = 0; p < n; ++p) {
        // Counts how often each (q, r, s) occurs in the list of p, so the comparison with 0 or 1
        // below catches duplicates as well as missing and surplus entries.
        std::vector<int> seen(n * n * n, 0);
        const auto& list = s.eri_by_orbital[p];
        for (std::size_t k = 0; k < list.size(); ++k) {
            const SparseEriEntry& e = list[k];
            ASSERT_NE(e.q, p);
            ASSERT_NE(e.r, e.s);
            EXPECT_EQ(e.value, ints.g(p, e.q, e.r, e.s));
            // Only the magnitudes are ordered; entries of equal magnitude may stand in either
            // order.
            if (k > 0) {
                EXPECT_GE(std::fabs(list[k - 1].value), std::fabs(e.value));
            }
            ++seen[(e.q * n + e.r) * n + e.s];
        }
        for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
                for (int t = 0; t < n; ++t) {
                    const bool expected = q != p && r != t && std::fabs(ints.g(p, q, r, t)) > 1e-14;
                    EXPECT_EQ(seen[(q * n + r) * n + t], expected ? 1 : 0)
                        << "(" << p << q << "|" << r << t << ")";
                }
    }
}

TEST(SparsityDetection, RefusesBadSizes) {
    Integrals ints(3);
    EXPECT_THROW(detect_sparsity(-1, ints.h1, ints.eri), std::length_error);
    EXPECT_THROW(detect_sparsity(4, ints.h1, ints.eri), std::invalid_argument);
    auto short_eri = ints.eri;
    short_eri.pop_back();
    EXPECT_THROW(detect_sparsity(3, ints.h1, short_eri), std::invalid_argument);
    auto short_row = ints.h1;
    // Only the last row is shortened, so a check of the row count or of the first row alone would
    // not notice it.
    short_row[2].pop_back();
    EXPECT_THROW(detect_sparsity(3, short_row, ints.eri), std::invalid_argument);
    // Larger arrays are read only within n_orb.
    EXPECT_NO_THROW(detect_sparsity(2, ints.h1, ints.eri));
}
