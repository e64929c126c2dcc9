/*
 * Pins down what generate_excitations returns: the exact sequence on small hand-written
 * determinants, and on larger ones the properties that must hold whatever the sequence.
 * check_properties compares the output with count_excitations and with the parent determinant. The
 * remaining tests cover empty results, agreement between word widths, the step from one word to
 * the next, and orbital counts beyond capacity.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "determinant_builders.hpp"
#include "core/excitations.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

// Orbital lists of a K-word determinant, for comparing across widths.
template <class W>
std::pair<std::vector<int>, std::vector<int>> orbitals(const DeterminantT<W>& d) {
    return {occupied_orbitals(d.alpha), occupied_orbitals(d.beta)};
}

template <class W>
void check_properties(const DeterminantT<W>& d, int n_orb) {
    const auto out = generate_excitations(d, n_orb);
    ASSERT_EQ(out.size(), count_excitations(d, n_orb));
    // The set drops repeats, so an equal size proves that no determinant was produced twice; the
    // check after it rules out the parent itself.
    std::set<DeterminantT<W>> distinct(out.begin(), out.end());
    EXPECT_EQ(distinct.size(), out.size());
    EXPECT_EQ(distinct.count(d), 0u);
    for (const auto& e : out) {
        EXPECT_EQ(popcount(e.alpha), popcount(d.alpha));
        EXPECT_EQ(popcount(e.beta), popcount(d.beta));
        const int da = popcount(bit_xor(e.alpha, d.alpha));
        const int db = popcount(bit_xor(e.beta, d.beta));
        // A moved electron clears one bit and sets another, so a single flips 2 bits and a double
        // flips 4, in one spin or split 2 + 2.
        EXPECT_TRUE(da + db == 2 || da + db == 4);
        // Nothing at or above n_orb moves.
        const W inside = low_bits_string<W>(n_orb);
        ASSERT_TRUE(is_empty(bit_andnot(bit_xor(e.alpha, d.alpha), inside)));
        ASSERT_TRUE(is_empty(bit_andnot(bit_xor(e.beta, d.beta), inside)));
    }
}

}  // namespace

TEST(GenerateExcitations, QuotedOrders) {
    const auto out = generate_excitations(det<1>({0, 1}, {}), 4);
    // Holes rise in the outer order and particles in the inner one: 0->2, 0->3, 1->2, 1->3, and
    // the double follows the singles.
    const std::vector<Determinant<1>> expected = {det<1>({1, 2}, {}), det<1>({1, 3}, {}),
                                                  det<1>({0, 2}, {}), det<1>({0, 3}, {}),
                                                  det<1>({2, 3}, {})};
    EXPECT_EQ(out, expected);

    const auto mixed = generate_excitations(det<1>({0}, {0}), 2);
    const std::vector<Determinant<1>> expected_mixed = {det<1>({1}, {0}), det<1>({0}, {1}),
                                                        det<1>({1}, {1})};
    EXPECT_EQ(mixed, expected_mixed);
}

TEST(GenerateExcitations, EmptyResults) {
    for (int n : {0, -3}) EXPECT_TRUE(generate_excitations(det<1>({0, 1}, {0}), n).empty());
    // With no electrons there is nothing to lift, and with three orbitals filled in both spins
    // there is nowhere to go.
    EXPECT_TRUE(generate_excitations(det<2>({}, {}), 10).empty());
    EXPECT_TRUE(generate_excitations(det<1>({0, 1, 2}, {0, 1, 2}), 3).empty());
}

TEST(GenerateExcitations, PropertiesAndSizeFormula) {
    check_properties(det<1>({0, 2, 5}, {1, 2}), 8);
    check_properties(det<1>({3}, {0, 1, 2, 3}), 6);           // no alpha-alpha block
    check_properties(det<1>({0, 1, 9}, {0}), 6);               // bit 9 above n_orb stays
    check_properties(det<2>({60, 62, 63, 100}, {63}), 70);    // across the word boundary
    check_properties(det<8>({300, 511}, {}), 512);
}

TEST(GenerateExcitations, SameSequenceInEveryWidth) {
    const auto one = generate_excitations(det<1>({0, 3, 4}, {1, 4}), 7);
    const auto eight = generate_excitations(det<8>({0, 3, 4}, {1, 4}), 7);
    ASSERT_EQ(one.size(), eight.size());
    for (std::size_t k = 0; k < one.size(); ++k) ASSERT_EQ(orbitals(one[k]), orbitals(eight[k]));
}

TEST(GenerateExcitations, SingleAcrossWordBoundary) {
    // One electron in 65 orbitals has 64 singles and no double. The last target, orbital 64, is
    // bit 0 of the second word.
    const auto out = generate_excitations(det<2>({63}, {}), 65);
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(out.back(), det<2>({64}, {}));
    EXPECT_EQ(out.back().alpha[0], 0UL);
    EXPECT_EQ(out.back().alpha[1], 1UL);
}

TEST(GenerateExcitations, OrbitalCountIsClampedToCapacity) {
    // The engine never reads or writes beyond the determinant's words.
    EXPECT_EQ(generate_excitations(det<1>({0}, {}), 100), generate_excitations(det<1>({0}, {}), 64));
    // One of the 64 orbitals that fit is occupied, which leaves 63 targets.
    EXPECT_EQ(count_excitations(det<1>({0}, {}), 100), 63u);
}
