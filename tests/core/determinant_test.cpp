/*
 * Checks the bit-string layer under the determinants: excitation signs, ordering, reference
 * construction, bit listing, hashes and text form. Signs are compared with slow orbital-by-orbital
 * counts on random strings, using fixed generator seeds so that a failure repeats. Other tests pin
 * exact values, with many orbitals placed around 63 and 64, where a string passes from one 64-bit
 * word to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "determinant_builders.hpp"
#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/determinant_text.hpp"

using namespace velnor_core;
using velnor_test::string_of;

namespace {

// Parity of occupied orbitals strictly between a and b, orbital by orbital.
template <class W>
int phase_by_walking(int a, int b, const W& s) {
    // Both ends are excluded and their order does not matter; equal or adjacent orbitals leave the
    // loop empty and give +1.
    int lo = std::min(a, b), hi = std::max(a, b), n = 0;
    for (int p = lo + 1; p < hi; ++p) n += test_bit(s, p);
    return (n & 1) ? -1 : 1;
}

}  // namespace

TEST(ExcitationPhase, QuotedCases) {
    // Orbitals 1, 2 and 65 all lie between 0 and 70, an odd count, hence -1 in both directions.
    // Between 2 and 65 nothing is occupied, hence +1.
    const auto s = string_of<2>({1, 2, 65});
    EXPECT_EQ(excitation_phase(0, 70, words(s)), -1);
    EXPECT_EQ(excitation_phase(70, 0, words(s)), -1);
    EXPECT_EQ(excitation_phase(2, 65, words(s)), 1);
    // 63 and 64 are neighbours in different words, so nothing lies between them even though both
    // are occupied.
    const auto full = string_of<2>({10, 62, 63, 64, 65, 100});
    EXPECT_EQ(excitation_phase(63, 64, words(full)), 1);
    EXPECT_EQ(excitation_phase(5, 5, words(full)), 1);
}

TEST(ExcitationPhase, MatchesOrbitalWalkAcrossWords) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 2000; ++trial) {
        SpinString<8> s{};
        // The AND of two draws leaves about a quarter of the bits set, so the strings are sparser
        // than a single draw.
        for (auto& w : s) w = rng() & rng();
        const int a = static_cast<int>(rng() % 512), b = static_cast<int>(rng() % 512);
        ASSERT_EQ(excitation_phase(a, b, words(s)), phase_by_walking(a, b, s)) << a << " " << b;
    }
}

TEST(DoubleExcitationSign, EqualsSequentialMoves) {
    // Remove i, add a, remove j, add b, each counting occupied orbitals below.
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 2000; ++trial) {
        SpinString<3> s{};
        for (auto& w : s) w = rng();
        std::vector<int> occ = occupied_orbitals(s), vir;
        // 192 is the three words of 64 bits each.
        for (int p = 0; p < 192; ++p)
            if (!test_bit(s, p)) vir.push_back(p);
        if (occ.size() < 2 || vir.size() < 2) continue;
        // Shuffling lets i, j, a and b fall in any relative order, so the sign is tested for
        // crossing and nested moves alike.
        std::shuffle(occ.begin(), occ.end(), rng);
        std::shuffle(vir.begin(), vir.end(), rng);
        const int i = occ[0], j = occ[1], a = vir[0], b = vir[1];
        auto t = s;
        int sign = 1;
        // Captures t by reference, so each count sees the string as the earlier moves left it.
        auto below = [&](int p) {
            int n = 0;
            for (int q = 0; q < p; ++q) n += test_bit(t, q);
            return (n & 1) ? -1 : 1;
        };
        // The order of the four moves matters: the count for j already lacks i and includes a.
        sign *= below(i); clear_bit(t, i);
        sign *= below(a); set_bit(t, a);
        sign *= below(j); clear_bit(t, j);
        sign *= below(b); set_bit(t, b);
        ASSERT_EQ(double_excitation_sign<3>(words(s), i, j, a, b), sign);
        // Exchanging the two removed orbitals must flip the sign.
        ASSERT_EQ(double_excitation_sign<3>(words(s), j, i, a, b), -sign);
    }
}

TEST(DeterminantOrder, WordZeroIsMostSignificant) {
    using D = Determinant<2>;
    // Orbital 64 is in word 1, so word 0 compares as 0 against 1 and the determinant with the
    // higher orbital number sorts first.
    const D low{string_of<2>({64}), {}};
    const D high{string_of<2>({0}), {}};
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low < low);
    const D a{string_of<2>({0}), string_of<2>({1})};
    const D b{string_of<2>({0}), string_of<2>({2})};
    EXPECT_TRUE(a < b);  // alpha ties, beta decides
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
}

TEST(PairKey, SmallerFirstAndSymmetric) {
    using D = Determinant<1>;
    // y comes first because alpha 1 is below alpha 3; its larger beta is not consulted.
    const D x{3, 1}, y{1, 7};
    EXPECT_EQ(pair_key(x, y), pair_key(y, x));
    EXPECT_EQ(pair_key(x, y).first, y);
    EXPECT_EQ(pair_key(x, x).first, x);
    EXPECT_EQ(pair_key(x, x).second, x);
}

TEST(ReferenceDeterminant, ClampsCounts) {
    // One word holds 64 orbitals, so 70 is cut to 64. With two words, 70 fits as a full first word
    // and six bits in the second.
    const auto d1 = generate_reference_det<SpinString<1>>(70, 0);
    EXPECT_EQ(d1.alpha, ~0UL);
    EXPECT_EQ(d1.beta, 0UL);
    const auto d2 = generate_reference_det<SpinString<2>>(70, 0);
    EXPECT_EQ(d2.alpha[0], ~0UL);
    EXPECT_EQ(d2.alpha[1], (1UL << 6) - 1);
    // A negative count gives an empty string, and two electrons fill orbitals 0 and 1, which is
    // the value 3.
    const auto d3 = generate_reference_det<SpinString<1>>(-1, 2);
    EXPECT_EQ(d3.alpha, 0UL);
    EXPECT_EQ(d3.beta, 3UL);
    const auto d8 = generate_reference_det<SpinString<8>>(600, 128);
    EXPECT_EQ(popcount(d8.alpha), 512);
    EXPECT_EQ(popcount(d8.beta), 128);
}

TEST(OccupiedOrbitals, AscendingAcrossWords) {
    const Determinant<1> d{0b1010010UL, 0};
    EXPECT_EQ(alpha_occupied_orbitals(d), (std::vector<int>{1, 4, 6}));
    EXPECT_TRUE(beta_occupied_orbitals(d).empty());
    // The builder gets the orbitals out of order, so the ascending result comes from the scan;
    // word 2 is left empty to be skipped.
    EXPECT_EQ(occupied_orbitals(string_of<4>({255, 3, 64, 200})),
              (std::vector<int>{3, 64, 200, 255}));
}

TEST(TwoSetBits, QuotedCases) {
    // The -7 marks show which slots are written: with one bit set, the second slot must keep its
    // old value.
    int out[2] = {-7, -7};
    auto one = string_of<2>({5});
    two_set_bits(words(one), out);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], -7);
    // One bit in each word here, while the next case has both in word 1 and none in word 0.
    auto straddle = string_of<2>({63, 64});
    two_set_bits(words(straddle), out);
    EXPECT_EQ(out[0], 63);
    EXPECT_EQ(out[1], 64);
    auto high = string_of<2>({70, 100});
    two_set_bits(words(high), out);
    EXPECT_EQ(out[0], 70);
    EXPECT_EQ(out[1], 100);
    int untouched[2] = {1, 2};
    SpinString<2> empty{};
    two_set_bits(words(empty), untouched);
    EXPECT_EQ(untouched[0], 1);
    EXPECT_EQ(untouched[1], 2);
}

TEST(Hashes, QuotedValues) {
    EXPECT_EQ(determinant_hash(Determinant<1>{3, 1}), 1u);
    EXPECT_EQ(spin_string_hash(SpinString<2>{}), 0x28cd94bfdeUL);
    EXPECT_EQ(determinant_hash(Determinant<2>{}), 0x7956bdc062UL);
    // Follows from the combine step of the next test: fmix64(0) is 0, so with both strings zero
    // only the added constant remains.
    EXPECT_EQ(mixed_determinant_hash(Determinant<1>{}), 0x9e3779b97f4a7c15UL);
    EXPECT_EQ(fmix64(0), 0UL);
    EXPECT_EQ(std::hash<Determinant<1>>{}(Determinant<1>{3, 1}), 1u);
}

TEST(Hashes, MixedHashOfOneWordUsesTheCombineStep) {
    const Determinant<1> d{5, 9};
    unsigned long h = fmix64(5);
    // The shifts use h as it was before the XOR, so alpha and beta enter the hash differently.
    h ^= fmix64(9) + 0x9e3779b97f4a7c15UL + (h << 6) + (h >> 2);
    EXPECT_EQ(mixed_determinant_hash(d), h);
}

TEST(DeterminantText, FieldLayout) {
    const Determinant<2> d{string_of<2>({0}), string_of<2>({64})};
    const std::string text = format_determinant_repr("Determinant128", d);
    // 21 characters up to the alpha digits, 129 for each string, 7 for ", beta=" and the closing
    // bracket make 287.
    EXPECT_EQ(text.size(), 287u);
    const std::string alpha = text.substr(std::string("Determinant128(alpha=").size(), 129);
    // Words are printed from word 0 on, each with its highest bit first, so orbital 0 is the last
    // digit before the bar.
    EXPECT_EQ(alpha, std::string(63, '0') + "1|" + std::string(64, '0'));
    const std::string beta = text.substr(text.find("beta=") + 5, 129);
    EXPECT_EQ(beta, std::string(64, '0') + "|" + std::string(63, '0') + "1");
    for (int k : {1, 8}) {
        const std::size_t len = k == 1 ? format_determinant_repr("Determinant", Determinant<1>{}).size()
                                       : format_determinant_repr("Determinant512", Determinant<8>{}).size();
        EXPECT_EQ(len, k == 1 ? 154u : 1067u);
    }
}

TEST(SpinString, LowBitsAndMasks) {
    // 130 fills two words and two bits of the third, so orbital 129 is the last one set.
    const auto s = low_bits_string<SpinString<3>>(130);
    EXPECT_EQ(popcount(s), 130);
    EXPECT_TRUE(test_bit(s, 129));
    EXPECT_FALSE(test_bit(s, 130));
    EXPECT_EQ(lowest_set_bit(string_of<3>({150, 170})), 150);
    EXPECT_EQ(lowest_set_bit(SpinString<3>{}), -1);
    EXPECT_TRUE(is_empty(bit_andnot(s, s)));
}
