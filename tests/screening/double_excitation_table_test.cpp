/*
 * Tests the table that maps an orbital pair to its double-excitation targets, each with its
 * antisymmetrised integral. Seeded integrals feed the builder, and a direct loop over all pairs
 * then recomputes what each key must hold. Small hand-set cases cover short lists, values equal to
 * the cutoff, ties, repeated orbitals and rejected input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include "../core/dense_integrals.hpp"
#include "screening/double_excitation_table.hpp"

using namespace velnor_core;
using velnor_test::Integrals;

namespace {

Integrals pseudo_random_integrals(int n, unsigned seed) {
    Integrals ints(n);
    unsigned x = seed;
    auto next = [&x] {
        // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on each run.
        // The remainder 0..2000 maps to -1..1 in steps of 0.001; 1500 becomes 0.5.
        x = x * 1103515245u + 12345u;
        return static_cast<double>((x >> 8) % 2001) / 1000.0 - 1.0;
    };
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s < n; ++s) ints.set_symmetric(p, q, r, s, next());
    return ints;
}

// Exchanging a and b flips the sign and a = b gives zero, so looking at targets with a < b loses
// nothing.
double antisymmetrised(const Integrals& ints, int i, int j, int a, int b) {
    return ints.g(i, a, j, b) - ints.g(i, b, j, a);
}

// Every key of the orbital list (ascending, distinct) holds exactly its target
// pairs above the cutoff, largest first; pairs without one have no key.
void expect_complete(const DoubleExcTable& table, const Integrals& ints,
                     const std::vector<int>& orbitals, double cutoff) {
    std::size_t keys = 0;
    for (std::size_t x = 0; x < orbitals.size(); ++x)
        for (std::size_t y = x + 1; y < orbitals.size(); ++y) {
            const int i = orbitals[x], j = orbitals[y];
            std::map<std::pair<int, int>, double> expected;
            // Targets come from the same list as the sources and may share orbitals with them,
            // even (i, j) itself.
            for (std::size_t u = 0; u < orbitals.size(); ++u)
                for (std::size_t v = u + 1; v < orbitals.size(); ++v) {
                    const int a = orbitals[u], b = orbitals[v];
                    const double val = antisymmetrised(ints, i, j, a, b);
                    if (std::fabs(val) > cutoff) expected[{a, b}] = val;
                }
            const auto it = table.find({i, j});
            if (expected.empty()) {
                EXPECT_TRUE(it == table.end()) << i << "," << j;
                // A pair with no value above the cutoff must be absent, not present with an empty
                // list.
                continue;
            }
            ++keys;
            ASSERT_TRUE(it != table.end()) << i << "," << j;
            const auto& list = it->second;
            ASSERT_EQ(list.size(), expected.size()) << i << "," << j;
            for (std::size_t k = 0; k < list.size(); ++k) {
                const auto e = expected.find({list[k].a, list[k].b});
                ASSERT_TRUE(e != expected.end());
                // Exact equality: the table value must match this difference of two integrals to
                // the last bit.
                EXPECT_EQ(list[k].value, e->second);
                if (k > 0) {
                    // Only magnitudes are ordered, and equal ones may stand in either order.
                    EXPECT_GE(std::fabs(list[k - 1].value), std::fabs(list[k].value));
                }
            }
        }
    // Equal counts rule out extra keys, such as a reversed pair or an orbital outside the list.
    EXPECT_EQ(table.size(), keys);
}

}  // namespace

TEST(DoubleExcTable, CompleteAboveCutoffAndSorted) {
    const Integrals ints = pseudo_random_integrals(7, 99);
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6};
    for (double cutoff : {0.0, 0.3, 0.9, 5.0}) {
        // An empty orbital list selects all orbitals.
        const DoubleExcTable table = precompute_double_exc_table(7, ints.eri, {}, cutoff);
        expect_complete(table, ints, all, cutoff);
        // Each integral lies in -1..1, so a difference is at most 2 in magnitude and nothing can
        // exceed 5.
        if (cutoff == 5.0) {
            EXPECT_TRUE(table.empty());
        }
    }
}

TEST(DoubleExcTable, AttentiveListRestrictsSourcesAndTargets) {
    const Integrals ints = pseudo_random_integrals(7, 7);
    // The list is passed unsorted, yet the keys and targets are expected in ascending form.
    const DoubleExcTable table = precompute_double_exc_table(7, ints.eri, {5, 1, 3, 6}, 0.1);
    expect_complete(table, ints, {1, 3, 5, 6}, 0.1);
    for (const auto& kv : table) {
        EXPECT_LT(kv.first.first, kv.first.second);
        for (const DoubleExcEntry& e : kv.second) {
            EXPECT_TRUE(e.a == 1 || e.a == 3 || e.a == 5 || e.a == 6);
            EXPECT_TRUE(e.b == 1 || e.b == 3 || e.b == 5 || e.b == 6);
        }
    }
}

TEST(DoubleExcTable, SmallOrbitalLists) {
    Integrals ints(4);
    ints.set_symmetric(0, 0, 1, 1, 0.6);
    ints.set_symmetric(0, 1, 1, 0, 0.2);
    EXPECT_TRUE(precompute_double_exc_table(0, {}, {}, 0.0).empty());
    // A single orbital forms no pair. The negative cutoff would let even zeros through, so the
    // empty result comes from the missing pair and not from screening.
    EXPECT_TRUE(precompute_double_exc_table(4, ints.eri, {2}, -1.0).empty());
    // List {0, 1}: one pair whose only target is (0, 1), value (00|11) - (01|10).
    const DoubleExcTable t = precompute_double_exc_table(4, ints.eri, {1, 0}, 0.0);
    ASSERT_EQ(t.size(), 1u);
    const auto& list = t.at({0, 1});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].a, 0);
    EXPECT_EQ(list[0].b, 1);
    // 0.6 - 0.2 is rounded in binary, hence the tolerant comparison. The check below reuses the
    // stored value as cutoff so that equality is exact.
    EXPECT_DOUBLE_EQ(list[0].value, 0.4);
    // A magnitude equal to the cutoff is dropped.
    EXPECT_TRUE(precompute_double_exc_table(4, ints.eri, {0, 1}, list[0].value).empty());
}

TEST(DoubleExcTable, OppositeSignsOfEqualMagnitudeBothKept) {
    Integrals ints(4);
    // Pair (0, 1): target (2, 3) gets (02|13) - (03|12) = 0.5, target (0, 2)
    // gets (00|12) - (02|10) = -0.5; every other target 0.
    ints.set_symmetric(0, 2, 1, 3, 0.5);
    ints.set_symmetric(0, 0, 1, 2, -0.5);
    const DoubleExcTable t = precompute_double_exc_table(4, ints.eri, {}, 0.1);
    const auto& list = t.at({0, 1});
    ASSERT_EQ(list.size(), 2u);
    // The order within a tie is left open, so the test checks the magnitude and that the two signs
    // cancel.
    EXPECT_EQ(std::fabs(list[0].value), 0.5);
    EXPECT_EQ(list[0].value + list[1].value, 0.0);
}

TEST(DoubleExcTable, RepeatedAttentiveOrbital) {
    const Integrals ints = pseudo_random_integrals(5, 3);
    const DoubleExcTable t = precompute_double_exc_table(5, ints.eri, {1, 3, 3}, 0.0);
    // Pairs (1,3), (1,3), (3,3): key (1, 3) once, holding target (1, 3) twice.
    ASSERT_TRUE(t.count({1, 3}));
    const auto& list = t.at({1, 3});
    // The repeated 3 makes two position pairs with the same orbitals, and the target appears once
    // for each.
    ASSERT_EQ(list.size(), 2u);
    for (const DoubleExcEntry& e : list) {
        EXPECT_EQ(e.a, 1);
        EXPECT_EQ(e.b, 3);
    }
    EXPECT_EQ(t.count({3, 3}), 0u);  // symmetric integrals: all its values are 0
    EXPECT_EQ(t.size(), 1u);
}

TEST(DoubleExcTable, RefusesOrbitalsOutsideTheIntegrals) {
    const Integrals ints = pseudo_random_integrals(4, 1);
    // Valid orbitals are 0..3, so 4 is one past the end and -1 lies before the start.
    EXPECT_THROW(precompute_double_exc_table(4, ints.eri, {0, 4}, 0.0), std::invalid_argument);
    EXPECT_THROW(precompute_double_exc_table(4, ints.eri, {-1, 2}, 0.0), std::invalid_argument);
    // Here the list is empty, but the stated five orbitals do not fit integrals built for four.
    EXPECT_THROW(precompute_double_exc_table(5, ints.eri, {}, 0.0), std::invalid_argument);
}
