/*
 * Checks the signs of excitations within a single 64-bit occupation word, first on hand-picked
 * cases and then against operators applied one by one. In both, the first annihilator acts first
 * and the first creator acts last, so the order of the orbital lists affects the sign. The random
 * test also compares the special routines for one, two and three electrons with the same
 * reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/determinant.hpp"
#include "../core/second_quantization.hpp"
#include "orbitals/spin_word_phase.hpp"

using namespace velnor_core;

namespace {

// `annihilated` and `created` must have equal lengths, as the test takes the excitation rank from
// the first alone.
struct PhaseCase {
    unsigned long word;
    std::vector<int> annihilated;
    std::vector<int> created;
    int expected;
};

TEST(SpinWordPhase, KnownExcitations) {
    const PhaseCase cases[] = {
        {0b0111, {1}, {3}, -1},          // orbital 2 lies between 1 and 3
        {0b0111, {2}, {3}, +1},
        {0b0011, {0, 1}, {2, 3}, +1},
        {0b0101, {0, 2}, {1, 3}, +1},
        {0b1011, {0, 3}, {2, 4}, -1},
        {0b0011, {0, 1}, {3, 2}, -1},   // creators swapped
        {1UL << 63 | 1UL, {0}, {62}, +1},
        {1UL << 63 | 0b111UL, {0}, {62}, +1},
        {1UL << 63 | 0b110UL, {1}, {62}, -1},
    };
    // For 0b1011, {0, 3} to {2, 4}: removing 0 passes nothing, removing 3 passes orbital 1,
    // creating 4 passes 1, and creating 2 passes 1. Three sign changes give -1.
    for (const auto& c : cases) {
        const int k = static_cast<int>(c.annihilated.size());
        EXPECT_EQ(spin_word_excitation_phase(c.word, c.annihilated.data(), c.created.data(), k),
                  c.expected)
            << "word " << c.word;
    }
    EXPECT_EQ(double_excitation_sign_word(0b11, 0, 1, 2, 3), +1);
    EXPECT_EQ(double_excitation_sign_word(0b11, 0, 1, 3, 2), -1);
}

// Applies the operators one by one through the brute-force Fock-state
// routine: a_{ann[0]} first, a+_{cre[0]} last.
int brute_force_phase(unsigned long w, const std::vector<int>& ann, const std::vector<int>& cre) {
    velnor_test::Fock f = w;
    double amp = 1.0;
    // EXPECT is used because ASSERT cannot return from a function with a result.
    for (int q : ann) EXPECT_TRUE(velnor_test::apply_op(f, q, false, amp));
    for (auto it = cre.rbegin(); it != cre.rend(); ++it)
        EXPECT_TRUE(velnor_test::apply_op(f, *it, true, amp));
    return amp > 0 ? 1 : -1;
}

TEST(SpinWordPhase, AgreesWithOperatorByOperatorApplication) {
    std::mt19937_64 rng(20261216);
    for (int trial = 0; trial < 4000; ++trial) {
        const int k = 1 + trial % 4;
        unsigned long w = rng();
        std::vector<int> occ = occupied_orbitals(w);
        // The excitation needs k occupied and k empty orbitals to draw from.
        if (static_cast<int>(occ.size()) < k || 64 - static_cast<int>(occ.size()) < k) continue;
        std::shuffle(occ.begin(), occ.end(), rng);
        std::vector<int> ann(occ.begin(), occ.begin() + k);
        std::vector<int> empty = occupied_orbitals(~w);
        std::shuffle(empty.begin(), empty.end(), rng);
        // A created orbital may be one just emptied.
        if (trial % 3 == 0) empty[0] = ann[0];
        std::vector<int> cre(empty.begin(), empty.begin() + k);
        if (trial % 2 == 0) {  // the canonical, ascending form
            std::sort(ann.begin(), ann.end());
            std::sort(cre.begin(), cre.end());
        }
        ASSERT_EQ(spin_word_excitation_phase(w, ann.data(), cre.data(), k),
                  brute_force_phase(w, ann, cre));
        if (k == 1) {
            ASSERT_EQ(spin_word_excitation_phase(w, ann.data(), cre.data(), 1),
                      excitation_phase(ann[0], cre[0], &w));
        }
        if (k == 2) {
            ASSERT_EQ(double_excitation_sign_word(w, ann[0], ann[1], cre[0], cre[1]),
                      brute_force_phase(w, ann, cre));
            // k = 2 occurs in odd trials, which skip the sorting above, so ascending pairs come up
            // only by chance of the shuffle.
            if (ann[0] < ann[1] && cre[0] < cre[1]) {  // move ann[0] -> cre[0], then ann[1] -> cre[1]
                ASSERT_EQ(double_excitation_sign_word(w, ann[0], ann[1], cre[0], cre[1]),
                          double_excitation_sign<1>(&w, ann[0], ann[1], cre[0], cre[1]));
            }
        }
        if (k == 3) {
            ASSERT_EQ(triple_excitation_sign_word(w, ann[0], ann[1], ann[2], cre[0], cre[1], cre[2]),
                      brute_force_phase(w, ann, cre));
        }
    }
}

}  // namespace
