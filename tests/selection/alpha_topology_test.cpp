/*
 * Checks build_alpha_topology, which maps each alpha string of a determinant list to the other
 * strings in that list reached by moving one electron. Neighbours are ordered by the vacated
 * orbital, then by the filled one, and a string without neighbours gets no key. The filled orbital
 * must lie below n_orb, so the relation need not be mutual. Small cases spell out expected tables,
 * while check_rules rebuilds the table pair by pair for random lists of several string widths. The
 * last test compares a one-thread build with a parallel one.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "selection/alpha_topology.hpp"

using namespace velnor_core;

namespace {

// Starts from an all-zero string, so the order of the orbitals does not matter and an empty list
// gives the empty string.
template <class W>
W string_of(std::initializer_list<int> orbitals) {
    W s{};
    for (int p : orbitals) set_bit(s, p);
    return s;
}

// Every determinant gets the same beta string {0}, since the table is expected to depend on the
// alpha strings alone.
template <class W>
std::vector<DeterminantT<W>> dets_of(const std::vector<W>& alphas) {
    std::vector<DeterminantT<W>> dets;
    for (const W& a : alphas) dets.push_back({a, string_of<W>({0})});
    return dets;
}

// The table's defining rules checked pair by pair on the distinct strings.
template <class W>
void check_rules(const std::vector<DeterminantT<W>>& dets, int n_orb, const AlphaTopology<W>& table) {
    // The search is quadratic, which is fine for a few hundred strings. The order of first
    // appearance has no effect, as each expected list is sorted before use.
    std::vector<W> distinct;
    for (const auto& d : dets)
        if (std::find(distinct.begin(), distinct.end(), d.alpha) == distinct.end())
            distinct.push_back(d.alpha);
    std::size_t keys = 0;
    for (const W& a : distinct) {
        std::vector<std::pair<int, int>> expected;  // (vacated, filled)
        for (const W& b : distinct) {
            // Two differing bits mean one vacated and one filled orbital only if both strings hold
            // equally many electrons, so callers must pass such lists. For a = {0,2} and b = {1,2}
            // the bits 0 and 1 differ, giving k = 0 and l = 1.
            if (popcount(bit_xor(a, b)) != 2) continue;
            const int k = lowest_set_bit(bit_andnot(a, b)), l = lowest_set_bit(bit_andnot(b, a));
            if (l < n_orb) expected.emplace_back(k, l);
        }
        // Pairs sort by vacated orbital first, which is the order the table entries are then
        // compared in, position by position.
        std::sort(expected.begin(), expected.end());
        auto it = table.find(a);
        if (expected.empty()) {
            EXPECT_EQ(it, table.end());
            continue;
        }
        ++keys;
        ASSERT_NE(it, table.end());
        ASSERT_EQ(it->second.size(), expected.size());
        for (std::size_t x = 0; x < expected.size(); ++x) {
            W b = a;
            clear_bit(b, expected[x].first);
            set_bit(b, expected[x].second);
            EXPECT_EQ(it->second[x], b) << "entry " << x;
        }
    }
    // The loop looks up only strings from the list, so a surplus key in the table would show up
    // only in this count.
    EXPECT_EQ(table.size(), keys);
}

// Shuffles the orbitals and fills the first n_elec, so every alpha string holds exactly n_elec
// electrons, as check_rules needs; n_elec must not exceed the number of orbitals. Alpha strings
// can repeat. The result of std::shuffle may differ between standard libraries, so tests should
// not rely on particular strings.
template <class W>
std::vector<DeterminantT<W>> random_dets(const std::vector<int>& orbitals, int n_elec, int count,
                                         unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<DeterminantT<W>> dets;
    for (int c = 0; c < count; ++c) {
        std::vector<int> o = orbitals;
        std::shuffle(o.begin(), o.end(), rng);
        DeterminantT<W> d{};
        for (int e = 0; e < n_elec; ++e) set_bit(d.alpha, o[e]);
        set_bit(d.beta, static_cast<int>(rng() % 3));
        dets.push_back(d);
    }
    return dets;
}

}  // namespace

TEST(AlphaTopology, FourOrbitalExample) {
    using W = unsigned long;
    // These are all six ways to put two electrons in four orbitals. Each string has 2 * 2 = 4
    // neighbours, every other string except its complement: {0,2} reaches all but {1,3}.
    const std::vector<W> alphas = {string_of<W>({0, 2}), string_of<W>({1, 2}), string_of<W>({2, 3}),
                                   string_of<W>({0, 1}), string_of<W>({0, 3}), string_of<W>({1, 3})};
    const auto table = build_alpha_topology(dets_of(alphas), 4);
    EXPECT_EQ(table.at(string_of<W>({0, 2})),
              (std::vector<W>{string_of<W>({1, 2}), string_of<W>({2, 3}), string_of<W>({0, 1}),
                              string_of<W>({0, 3})}));
    EXPECT_EQ(table.at(string_of<W>({1, 3})),
              (std::vector<W>{string_of<W>({0, 3}), string_of<W>({2, 3}), string_of<W>({0, 1}),
                              string_of<W>({1, 2})}));
    EXPECT_EQ(table.size(), 6u);
}

TEST(AlphaTopology, EmptyCases) {
    using W = SpinString<2>;
    EXPECT_TRUE(build_alpha_topology(std::vector<DeterminantT<W>>{}, 10).empty());
    const auto dets = dets_of(std::vector<W>{string_of<W>({0}), string_of<W>({1})});
    // With n_orb = 0 no orbital may be filled, so no move exists; with n_orb = 2 both 0 -> 1 and 1
    // -> 0 are allowed.
    EXPECT_TRUE(build_alpha_topology(dets, 0).empty());
    EXPECT_EQ(build_alpha_topology(dets, 2).size(), 2u);
    // No two strings one move apart; shared alpha strings give one key.
    const auto far = dets_of(std::vector<W>{string_of<W>({0, 1}), string_of<W>({2, 3}),
                                            string_of<W>({2, 3})});
    EXPECT_TRUE(build_alpha_topology(far, 4).empty());
    std::vector<DeterminantT<W>> shared = {{string_of<W>({0}), string_of<W>({0})},
                                           {string_of<W>({0}), string_of<W>({1})},
                                           {string_of<W>({1}), string_of<W>({1})}};
    const auto t = build_alpha_topology(shared, 2);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at(string_of<W>({0})), std::vector<W>{string_of<W>({1})});
}

TEST(AlphaTopology, EmptyAndFullStringsHaveNoKey) {
    using W = unsigned long;
    // {} and the full string {0,1,2} have no neighbours among one-electron
    // strings; {0} and {1} are neighbours.
    const auto dets = dets_of(std::vector<W>{0UL, string_of<W>({0, 1, 2}), string_of<W>({0}),
                                             string_of<W>({1})});
    // {0} and {0,1,2} differ in exactly two bits, yet no single move links them because their
    // electron numbers differ. Counting differing bits alone would wrongly make them neighbours.
    const auto t = build_alpha_topology(dets, 3);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.count(0UL), 0u);
    EXPECT_EQ(t.count(string_of<W>({0, 1, 2})), 0u);
}

TEST(AlphaTopology, OrbitalLimitAtTheTopBit) {
    using W = unsigned long;
    const auto dets = dets_of(std::vector<W>{string_of<W>({5}), string_of<W>({63})});
    // n_orb equals the word width here. An orbital mask formed as 1UL << n_orb would shift by 64,
    // which is undefined, so this limit needs its own case.
    EXPECT_EQ(build_alpha_topology(dets, 64).size(), 2u);
    // Orbital 63 lies beyond n_orb = 63: {5} may not move there, but the
    // string holding it may move down to 5.
    const auto t = build_alpha_topology(dets, 63);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at(string_of<W>({63})), std::vector<W>{string_of<W>({5})});
}

TEST(AlphaTopology, MovesAcrossWords) {
    using W = SpinString<2>;
    const auto dets = dets_of(std::vector<W>{string_of<W>({3, 64}), string_of<W>({64, 70}),
                                             string_of<W>({3, 127})});
    const auto t = build_alpha_topology(dets, 128);
    // Moving 3 -> 70 comes before 64 -> 127 because 3 is the lower vacated orbital. The other two
    // strings differ in four bits and are not neighbours of each other.
    EXPECT_EQ(t.at(string_of<W>({3, 64})),
              (std::vector<W>{string_of<W>({64, 70}), string_of<W>({3, 127})}));
    check_rules(dets, 128, t);
}

TEST(AlphaTopology, RulesHoldOnRandomListsOfEveryWidthTested) {
    // Orbitals around the word boundaries so moves cross words.
    const std::vector<int> one = {0, 1, 2, 3, 4, 60, 61, 62, 63};
    const std::vector<int> wide = {0, 1, 2, 62, 63, 64, 65, 127, 128, 129, 191};
    const auto d1 = random_dets<unsigned long>(one, 4, 120, 1);
    check_rules(d1, 64, build_alpha_topology(d1, 64));
    const auto d3 = random_dets<SpinString<3>>(wide, 4, 200, 3);
    check_rules(d3, 192, build_alpha_topology(d3, 192));
    // The orbitals end at 191, so the upper five of the eight words stay empty while n_orb still
    // spans all 512 bits.
    const auto d8 = random_dets<SpinString<8>>(wide, 3, 150, 4);
    check_rules(d8, 512, build_alpha_topology(d8, 512));
}

TEST(AlphaTopology, SameTableForAnyThreadCount) {
    const std::vector<int> orbitals = {0, 1, 2, 3, 4, 5, 6, 7, 62, 63, 64, 65};
    const auto dets = random_dets<SpinString<2>>(orbitals, 5, 3000, 9);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto serial = build_alpha_topology(dets, 66);
    // Asks for at least four threads, so that the parallel path is requested even where the
    // default is one. The saved count is put back afterwards because the setting would carry over
    // to later tests in the process.
    omp_set_num_threads(std::max(4, saved));
    const auto parallel = build_alpha_topology(dets, 66);
    omp_set_num_threads(saved);
    // Guards against a comparison of two nearly empty tables, which would prove little.
    EXPECT_GT(serial.size(), 100u);
    EXPECT_EQ(serial, parallel);
}
