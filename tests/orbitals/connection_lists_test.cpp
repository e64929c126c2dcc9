/*
 * Compares the lists of connected determinants with a search over all pairs, at several string
 * widths and at one and four threads. Small hand-written cases then fix the rules for each kind of
 * excitation and for repeated determinants. The last test covers a finder object that can build
 * the lists, predict their size, or feed a density build directly. It checks that these three uses
 * agree with each other.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <vector>

#include "../core/determinant_builders.hpp"
#include "core/memory_budget.hpp"
#include "orbitals/connection_lists.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "orbopt_fixtures.hpp"

using namespace velnor_core;
using velnor_test::det;

namespace {

// Every pair j <= i within a double excitation, by the bit difference.
template <class W>
ConnectionLists all_pairs_lists(const std::vector<DeterminantT<W>>& dets) {
    ConnectionLists out(dets.size());
    // Because j rises to i, each list is ascending and ends with the determinant itself. Four
    // differing bits are two moved electrons, the limit for a double excitation. The cost is
    // quadratic in the number of determinants.
    for (std::size_t i = 0; i < dets.size(); ++i)
        for (std::size_t j = 0; j <= i; ++j)
            if (popcount(bit_xor(dets[i].alpha, dets[j].alpha)) +
                    popcount(bit_xor(dets[i].beta, dets[j].beta)) <=
                4)
                out[i].push_back(static_cast<std::int32_t>(j));
    return out;
}

template <int K>
void check_against_all_pairs(int n_orb, const std::vector<int>& orbitals, int na, int nb,
                             unsigned seed) {
    const auto e = velnor_test::random_expansion<K>(n_orb, orbitals, na, nb, 0.3, seed);
    // Computed once, since the reference does not depend on the thread count.
    const ConnectionLists expected = all_pairs_lists(e.dets);
    const int saved = omp_get_max_threads();
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        // Comparing whole vectors also checks the order within each list, which has to be the same
        // at both thread counts.
        EXPECT_EQ(build_connection_lists(e.dets, n_orb), expected)
            << "K=" << K << " n_orb=" << n_orb << " threads=" << threads;
    }
    omp_set_num_threads(saved);
}

}  // namespace

// The first case is large enough (thousands of determinants) for the
// parallel path.
TEST(ConnectionLists, EqualAllPairsAtEveryWidth) {
    // The wider cases place these seven orbitals in the lowest word, so the upper words are zero.
    const std::vector<int> low{0, 1, 2, 3, 4, 5, 6};
    check_against_all_pairs<1>(9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 4, 4, 1);
    check_against_all_pairs<1>(64, {58, 59, 60, 61, 62, 63, 0}, 3, 2, 2);  // n_orb = 64
    // Orbitals 61 to 66 lie on both sides of the boundary between bits 63 and 64, so one
    // excitation can touch two words.
    check_against_all_pairs<2>(70, {61, 62, 63, 64, 65, 66, 69}, 3, 3, 3);
    check_against_all_pairs<3>(7, low, 3, 3, 4);
    check_against_all_pairs<4>(7, low, 3, 3, 5);
    check_against_all_pairs<5>(7, low, 3, 3, 6);
    check_against_all_pairs<6>(7, low, 3, 3, 7);
    check_against_all_pairs<7>(7, low, 3, 3, 8);
    // Orbitals 505 to 511 fill the top of the eighth word, up to the last bit an eight-word string
    // can hold.
    check_against_all_pairs<8>(512, {505, 506, 507, 508, 509, 510, 511}, 3, 3, 9);
}

TEST(ConnectionLists, SmallCases) {
    struct Case {
        std::vector<Determinant<1>> dets;
        ConnectionLists lists;
    };
    // In the expected lists {{0}, {0, 1}} means that the second determinant is connected to the
    // first, and {{0}, {1}} that each is connected only to itself.
    const Case cases[] = {
        {{det<1>({0}, {0})}, {{0}}},
        // alpha double, same beta
        {{det<1>({0, 1}, {0}), det<1>({2, 3}, {0})}, {{0}, {0, 1}}},
        // alpha single with beta single
        {{det<1>({0}, {0}), det<1>({1}, {2})}, {{0}, {0, 1}}},
        // alpha double with beta single: a triple
        {{det<1>({0, 1}, {0}), det<1>({2, 3}, {1})}, {{0}, {1}}},
        // same alpha, beta double
        {{det<1>({0}, {0, 1}), det<1>({0}, {2, 3})}, {{0}, {0, 1}}},
        // same alpha, beta single
        {{det<1>({0, 1}, {0}), det<1>({0, 1}, {1})}, {{0}, {0, 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(build_connection_lists(c.dets, 4), c.lists);
}

TEST(ConnectionLists, RepeatedDeterminantIsListedOnceByTheLater) {
    // Entries 2 and 5 are equal. They have two alpha electrons where the others have one, and
    // against {0}, {1} they differ in 3 + 2 = 5 bits, so no other entry is within reach of them.
    std::vector<Determinant<2>> dets{det<2>({0}, {1}), det<2>({2}, {3}), det<2>({63, 64}, {0}),
                                      det<2>({5}, {5}), det<2>({6}, {6}),
                                      det<2>({63, 64}, {0})};
    const ConnectionLists lists = build_connection_lists(dets, 70);
    EXPECT_EQ(lists[5], (std::vector<std::int32_t>{2, 5}));
    // The earlier copy does not point forward to index 5, so the pair is met once.
    EXPECT_EQ(lists[2], (std::vector<std::int32_t>{2}));
    EXPECT_TRUE(build_connection_lists(std::vector<Determinant<1>>{}, 4).empty());
}

// What the finder counts before building is what the built lists hold, and
// a density over connections found anew is the density over the lists (the
// same pairs in the same order: equal bits on one thread).
template <int K>
void check_finder_against_lists(int n_orb, const std::vector<int>& orbitals, int na, int nb,
                                unsigned seed) {
    const auto e = velnor_test::random_expansion<K>(n_orb, orbitals, na, nb, 0.6, seed);
    const ConnectionFinder<SpinString<K>> finder(e.dets, n_orb);
    const ConnectionLists lists = finder.build();
    ASSERT_EQ(lists, build_connection_lists(e.dets, n_orb));
    // Bytes are counted from the capacity and not the size, so a list that reserved more than it
    // holds would break the agreement with the prediction.
    std::size_t entries = 0, bytes = 0;
    for (const auto& l : lists) {
        entries += l.size();
        bytes += vector_bytes(l.capacity(), sizeof(std::int32_t));
    }
    const auto size = finder.list_size();
    EXPECT_EQ(size.entries, entries);
    EXPECT_EQ(size.bytes, bytes);

    const int saved = omp_get_max_threads();
    // With several threads the order of a floating-point sum may change its last bits. One thread
    // makes the exact comparison below meaningful.
    omp_set_num_threads(1);
    // The second object is copied before anything is built, so both start from the same state.
    OrbOptDensities<SpinString<K>> held(e.dets, e.coeffs, n_orb, na, nb), anew(held);
    held.build_packed_2rdm(lists);
    // Here the finder supplies the connections itself, and the number of entries it predicted is
    // passed along.
    anew.build_packed_2rdm(finder, size.entries);
    omp_set_num_threads(saved);
    EXPECT_EQ(held.packed_2rdm, anew.packed_2rdm);
}

TEST(ConnectionLists, FinderCountsWhatItBuildsAndServesDensitiesWithoutThem) {
    check_finder_against_lists<1>(9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 4, 3, 21);
    check_finder_against_lists<2>(70, {61, 62, 63, 64, 65, 66, 69}, 3, 3, 22);
}
