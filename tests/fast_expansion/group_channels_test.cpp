// Group-channel products against sums of compute_H_ij, on groups large enough
// to run in parallel, the same on one and on eight threads.
#include <gtest/gtest.h>
#include <omp.h>

#include "fast_expansion/group_channels.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

// Computes the three products with one thread and with eight, compares the two runs exactly, then
// compares the first run with sums of matrix elements. All three use the same strings and the same
// v, so i and j mean the same row and column throughout.
TEST(FeGroupChannels, EqualElementSumsOnOneAndEightThreads) {
    const int n_orb = 9;
    std::vector<int> orbs(n_orb);
    for (int p = 0; p < n_orb; ++p) orbs[p] = p;
    const Integrals ints = model_integrals(n_orb, orbs, CompactIntegrals::random(n_orb, 5));
    // 126 strings of 4 electrons: beyond the serial group size.
    std::vector<unsigned long> strings;
    // Walks all 512 patterns of nine bits and keeps those with four set, in ascending order.
    for (unsigned long s = 0; s < (1UL << n_orb); ++s)
        if (__builtin_popcountl(s) == 4) strings.push_back(s);
    const std::vector<double> v = random_vector(strings.size(), 2);
    // The strings hold orbitals 0, 1, 4 and 0, 2, 4: the single moves an electron between 1 and 2.
    const unsigned long shared = 0b000010011, partner = 0b000010101;  // one single apart
    // The thread setting outlives this test, so it is saved here and put back after the two runs.
    const int saved = omp_get_max_threads();
    std::vector<double> runs[2][3];
    for (int run = 0; run < 2; ++run) {
        omp_set_num_threads(run == 0 ? 1 : 8);
        runs[run][0] = matvec_same_alpha_group(shared, strings.data(), strings.size(), v.data(),
                                               ints.h1, ints.eri, n_orb);
        runs[run][1] = matvec_same_beta_group(shared, strings.data(), strings.size(), v.data(),
                                              ints.h1, ints.eri, n_orb);
        runs[run][2] = matvec_mixed_pair(shared, strings.data(), strings.size(), partner,
                                         strings.data(), strings.size(), v.data(), ints.eri,
                                         n_orb);
    }
    omp_set_num_threads(saved);
    // Vector equality compares the doubles exactly, with no tolerance: a sum whose rounding
    // depended on the number of threads would fail here.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(runs[0][c], runs[1][c]) << c;
    using D = DeterminantT<unsigned long>;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        double ch1 = 0.0, ch3 = 0.0, ch2 = 0.0;
        for (std::size_t j = 0; j < strings.size(); ++j) {
            // The diagonal element is no part of the two same-group products, so the reference
            // leaves out j == i.
            if (j != i) {
                ch1 += compute_H_ij(D{shared, strings[i]}, D{shared, strings[j]}, ints.h1,
                                    ints.eri) * v[j];
                // Same sum with the spins exchanged: beta is now the shared string and alpha runs
                // over the group.
                ch3 += compute_H_ij(D{strings[i], shared}, D{strings[j], shared}, ints.h1,
                                    ints.eri) * v[j];
            }
            // The mixed product takes only pairs that differ by one single in each spin. Equal
            // strings (XOR count 0) leave a pure alpha single, whose element need not vanish, so
            // the reference has to skip them explicitly.
            if (__builtin_popcountl(strings[i] ^ strings[j]) == 2)
                ch2 += compute_H_ij(D{shared, strings[i]}, D{partner, strings[j]}, ints.h1,
                                    ints.eri) * v[j];
        }
        EXPECT_NEAR(runs[0][0][i], ch1, 1e-12);
        EXPECT_NEAR(runs[0][1][i], ch3, 1e-12);
        EXPECT_NEAR(runs[0][2][i], ch2, 1e-12);
    }
    // One row gives zero; an empty partner group gives zeros.
    EXPECT_EQ(matvec_same_alpha_group(shared, strings.data(), 1, v.data(), ints.h1, ints.eri,
                                      n_orb),
              std::vector<double>{0.0});
    // The result has one entry per row of the first group, here 2, even when the partner group has
    // none.
    EXPECT_EQ(matvec_mixed_pair(shared, strings.data(), 2, partner, strings.data(), 0, v.data(),
                                ints.eri, n_orb),
              (std::vector<double>{0.0, 0.0}));
}

// The mixed channel between groups of each kind of partner list: one large
// enough to be looked up, a small one that is scanned, and a large one with a
// repeated string (scanned as well), against sums of compute_H_ij.
TEST(FeGroupChannels, MixedPairOverLargeSmallAndRepeatedPartnerGroups) {
    const int n_orb = 9;
    std::vector<int> orbs(n_orb);
    for (int p = 0; p < n_orb; ++p) orbs[p] = p;
    const Integrals ints = model_integrals(n_orb, orbs, CompactIntegrals::random(n_orb, 6));
    std::vector<unsigned long> self;
    for (unsigned long s = 0; s < (1UL << n_orb); ++s)
        if (__builtin_popcountl(s) == 4) self.push_back(s);
    // Descending order, unlike self, so a row and its partner string do not share a position. The
    // appended copy of entry 5 makes 127 strings.
    std::vector<unsigned long> repeated(self.rbegin(), self.rend());
    repeated.push_back(repeated[5]);
    // The groups have 126, 30 and 127 strings, in the order large, small, repeated.
    const std::vector<std::vector<unsigned long>> partners = {
        {self.rbegin(), self.rend()}, {self.begin() + 40, self.begin() + 70}, repeated};
    const unsigned long shared = 0b000010011, partner = 0b000010101;
    using D = DeterminantT<unsigned long>;
    for (const auto& group : partners) {
        SCOPED_TRACE(group.size());
        // v follows the partner group in length and order, while the result follows self.
        const std::vector<double> v = random_vector(group.size(), 3);
        const std::vector<double> got = matvec_mixed_pair(
            shared, self.data(), self.size(), partner, group.data(), group.size(), v.data(),
            ints.eri, n_orb);
        for (std::size_t i = 0; i < self.size(); ++i) {
            double ref = 0.0;
            // A repeated partner string is summed once per occurrence, each time with its own
            // entry of v.
            for (std::size_t j = 0; j < group.size(); ++j)
                if (__builtin_popcountl(self[i] ^ group[j]) == 2)
                    ref += compute_H_ij(D{shared, self[i]}, D{partner, group[j]}, ints.h1,
                                        ints.eri) * v[j];
            EXPECT_NEAR(got[i], ref, 1e-12) << i;
        }
    }
}
