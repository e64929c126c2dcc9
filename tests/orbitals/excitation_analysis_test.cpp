/*
 * Checks the routines that describe how one occupation string turns into another, with the
 * orbitals emptied and filled and the fermion sign. A table of hand-worked cases is shifted to
 * different bit positions, so the same expectations also cover strings that cross a word boundary.
 * The sign of a double excitation is checked separately, first on fixed cases and then against
 * creation and annihilation operators applied one at a time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../core/determinant_builders.hpp"
#include "../core/second_quantization.hpp"
#include "orbitals/excitation_analysis.hpp"

using namespace velnor_core;

namespace {

// An unused hole or particle slot holds -1. A sign of 0 marks two strings with different electron
// counts.
struct AnalysisCase {
    std::vector<int> from, to;
    int level, holes[2], particles[2], sign;
};

// The level is the number of holes, capped at two, so moving four electrons still gives level 2
// with the first two holes and particles. For the sign, {0,1,2} to {0,2,3} moves 1 to 3 past the
// electron in 2, which gives -1. In {0,1,2} to {1,3,4}, 0 to 3 passes two electrons and 2 to 4
// passes one, again -1.
const AnalysisCase kAnalysisCases[] = {
    {{0, 1, 2}, {0, 1, 2}, 0, {-1, -1}, {-1, -1}, 1},
    {{0, 1, 2}, {0, 1, 4}, 1, {2, -1}, {4, -1}, 1},
    {{0, 1, 2}, {0, 2, 3}, 1, {1, -1}, {3, -1}, -1},
    {{0, 1}, {2, 3}, 2, {0, 1}, {2, 3}, 1},
    {{0, 1, 2}, {1, 3, 4}, 2, {0, 2}, {3, 4}, -1},
    {{0, 1, 2, 3}, {4, 5, 6, 7}, 2, {0, 1}, {4, 5}, 1},
    {{0, 1}, {0, 1, 5}, 0, {-1, -1}, {5, -1}, 0},
    {{0, 1, 2}, {3}, 2, {0, 1}, {3, -1}, 0},
};

template <int K>
SpinString<K> shifted(const std::vector<int>& orbitals, int shift) {
    // The braces clear all words first, since set_bit only adds bits.
    SpinString<K> s{};
    for (int p : orbitals) set_bit(s, p + shift);
    return s;
}

// The marker -1 must not be shifted, or an empty slot would look like an orbital.
int shifted_orbital(int p, int shift) { return p < 0 ? -1 : p + shift; }

template <int K>
void check_cases(int shift) {
    for (const AnalysisCase& c : kAnalysisCases) {
        const ExcitationInfo e =
            excitation_analysis(shifted<K>(c.from, shift), shifted<K>(c.to, shift));
        SCOPED_TRACE(::testing::Message() << "K=" << K << " shift=" << shift << " case level "
                                          << c.level << " sign " << c.sign);
        EXPECT_EQ(e.level, c.level);
        EXPECT_EQ(e.sign, c.sign);
        // Both slots are compared, the unused ones too, so a stale value in a slot that should be
        // empty is noticed.
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(e.holes[x], shifted_orbital(c.holes[x], shift));
            EXPECT_EQ(e.particles[x], shifted_orbital(c.particles[x], shift));
        }
        // Reversed: holes and particles swap, the sign stays.
        if (c.sign != 0 && c.level > 0) {
            // Skipped for equal strings, which have nothing to swap, and for unequal electron
            // counts. For a single excitation the check of slot 1 compares -1 with -1.
            const ExcitationInfo r =
                excitation_analysis(shifted<K>(c.to, shift), shifted<K>(c.from, shift));
            EXPECT_EQ(r.sign, c.sign);
            EXPECT_EQ(r.holes[0], e.particles[0]);
            EXPECT_EQ(r.particles[1], e.holes[1]);
        }
    }
}

}  // namespace

// The table in one word, and moved so that the strings cross a word boundary.
TEST(ExcitationAnalysis, TableCasesInAndAcrossWords) {
    check_cases<1>(0);
    // The highest orbital in the table is 7, so a shift of 56 reaches bit 63. The shifts 60, 124
    // and 447 put the strings across the boundaries at 64, 128 and 448.
    check_cases<1>(56);
    check_cases<2>(60);
    check_cases<3>(124);
    check_cases<8>(447);
}

TEST(OrbitalDoubleExcitationSign, TableCases) {
    const auto s = velnor_test::string_of<1>({0, 1, 2});
    // The arguments p, q, r, t stand for the product p+ q+ r t, applied from the right. Removing 0
    // and then 1 passes no electron; creating 4 and then 3 each passes the one in 2, and the two
    // minus signs cancel.
    EXPECT_EQ(orbital_double_excitation_sign(s, 3, 4, 1, 0), 1);
    // Removing 1 passes the electron in 0 and gives the only minus sign.
    EXPECT_EQ(orbital_double_excitation_sign(s, 0, 1, 0, 1), -1);
    EXPECT_EQ(orbital_double_excitation_sign(s, 0, 3, 1, 0), -1);
}

// Against operators applied one at a time on a Fock state, over every
// index combination on a string that crosses the 63/64 boundary.
TEST(OrbitalDoubleExcitationSign, MatchesOperatorsAppliedOneByOne) {
    const std::vector<int> orbitals{61, 62, 63, 64, 65, 66};
    const auto s = velnor_test::string_of<2>({61, 63, 64, 66});
    // Only the orbital numbering of act is used here, so the integrals are left unset.
    velnor_test::CompactIntegrals none;
    none.m = 6;
    const velnor_test::ActiveIntegrals act(orbitals, none);
    int compared = 0;
    for (int p : orbitals)
        for (int q : orbitals)
            for (int r : orbitals)
                for (int t : orbitals) {
                    // The operators change the state in place, so each combination starts from a
                    // new copy.
                    velnor_test::Fock f = velnor_test::to_fock(Determinant<2>{s, {}}, act);
                    double amp = 1.0;
                    // The rightmost operator acts first: t, r, q, then p. The chain stops at the
                    // first one that gives zero, and such combinations have no sign to compare.
                    if (!velnor_test::apply_op(f, act.ix(t), false, amp) ||
                        !velnor_test::apply_op(f, act.ix(r), false, amp) ||
                        !velnor_test::apply_op(f, act.ix(q), true, amp) ||
                        !velnor_test::apply_op(f, act.ix(p), true, amp))
                        continue;
                    EXPECT_EQ(orbital_double_excitation_sign(s, p, q, r, t), amp > 0 ? 1 : -1)
                        << p << " " << q << " " << r << " " << t;
                    ++compared;
                }
    // There are 4 * 3 ways to remove two electrons and then 4 * 3 ways to add two, so 144
    // combinations get this far. The bound catches a loop that skips nearly all of them.
    EXPECT_GT(compared, 50);
}
