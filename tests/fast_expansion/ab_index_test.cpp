// The determinant index: edge cases of ids, groups and neighbour lists, and
// every invariant against brute force on random spaces of both widths.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "../core/determinant_builders.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

namespace {

using U32 = std::vector<std::uint32_t>;
using U64 = std::vector<std::uint64_t>;

// Builds a one-word index over 8 orbitals, enough for the small bit patterns of the edge cases.
ABIndex<unsigned long> index_of(const std::vector<DeterminantT<unsigned long>>& dets) {
    ABIndex<unsigned long> ix;
    ix.build(dets, 8);
    return ix;
}

// Every invariant the products rely on, checked by brute force.
template <class W>
void expect_consistent(const ABIndex<W>& ix, const std::vector<DeterminantT<W>>& dets) {
    const std::size_t n = dets.size();
    // Stops here on a mismatch, since the loops below index the arrays by n.
    ASSERT_EQ(ix.n_dets, n);
    // Ids in order of first appearance.
    std::vector<W> first_a, first_b;
    // A plain linear search, so the expected order does not depend on any map like the one under
    // test.
    for (const auto& d : dets) {
        if (std::find(first_a.begin(), first_a.end(), d.alpha) == first_a.end())
            first_a.push_back(d.alpha);
        if (std::find(first_b.begin(), first_b.end(), d.beta) == first_b.end())
            first_b.push_back(d.beta);
    }
    EXPECT_EQ(ix.alpha_strings, first_a);
    EXPECT_EQ(ix.beta_strings, first_b);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(ix.alpha_strings[ix.det_alpha_id[i]] == dets[i].alpha);
        EXPECT_TRUE(ix.beta_strings[ix.det_beta_id[i]] == dets[i].beta);
        // The map must lead back from the string to the same id.
        EXPECT_EQ(ix.alpha_map.at(dets[i].alpha), ix.det_alpha_id[i]);
    }
    for (std::size_t a = 0; a < ix.n_alpha(); ++a) {
        U32 expect;
        // Scanning in list order gives ascending positions, so the comparison below fixes the
        // order within a group as well as its members.
        for (std::size_t i = 0; i < n; ++i)
            if (ix.det_alpha_id[i] == a) expect.push_back(static_cast<std::uint32_t>(i));
        const U32 got(ix.alpha_group_dets.begin() + ix.alpha_group_offsets[a],
                      ix.alpha_group_dets.begin() + ix.alpha_group_offsets[a + 1]);
        EXPECT_EQ(got, expect);
        // The partner arrays run parallel to alpha_group_dets: position p in each of them
        // describes the same determinant.
        for (std::uint64_t p = ix.alpha_group_offsets[a]; p < ix.alpha_group_offsets[a + 1]; ++p) {
            EXPECT_TRUE(ix.alpha_group_betas[p] == dets[ix.alpha_group_dets[p]].beta);
            EXPECT_EQ(ix.alpha_group_beta_ids[p], ix.det_beta_id[ix.alpha_group_dets[p]]);
        }
        // Neighbours differ by one moved electron: 0b00011 and 0b00101 differ in two bits. The
        // count must be compared too, as 0b0001 and 0b0111 also differ in two bits but hold 1 and
        // 3 electrons. A string is not its own neighbour, its difference being 0 bits.
        U32 nb;
        for (std::size_t t = 0; t < ix.n_alpha(); ++t)
            if (popcount(ix.alpha_strings[t]) == popcount(ix.alpha_strings[a]) &&
                popcount(bit_xor(ix.alpha_strings[t], ix.alpha_strings[a])) == 2)
                nb.push_back(static_cast<std::uint32_t>(t));
        EXPECT_EQ(U32(ix.alpha_nbrs.begin() + ix.alpha_nbr_offsets[a],
                      ix.alpha_nbrs.begin() + ix.alpha_nbr_offsets[a + 1]),
                  nb);
    }
    // Beta groups are checked by their properties instead of being rebuilt. Right ids and strictly
    // ascending entries exclude a determinant listed twice; together with the total of n below,
    // none can be missing.
    for (std::size_t b = 0; b < ix.n_beta(); ++b)
        for (std::uint64_t p = ix.beta_group_offsets[b]; p < ix.beta_group_offsets[b + 1]; ++p) {
            EXPECT_EQ(ix.det_beta_id[ix.beta_group_dets[p]], b);
            EXPECT_TRUE(ix.beta_group_alphas[p] == dets[ix.beta_group_dets[p]].alpha);
            if (p > ix.beta_group_offsets[b]) {
                EXPECT_LT(ix.beta_group_dets[p - 1], ix.beta_group_dets[p]);
            }
        }
    EXPECT_EQ(ix.beta_group_offsets.back(), n);
    EXPECT_EQ(ix.beta_nbr_offsets.back(), ix.beta_nbrs.size());
}

}  // namespace

TEST(FeABIndex, MatchesBruteForceOnBothWidths) {
    const auto& s1 = FeSystem<1>::get();
    // 64 orbitals fill a single word to its last bit; the 66 of the wider system need a second
    // one.
    expect_consistent(ABIndex<unsigned long>(Prepared<unsigned long>::built(s1.subset, 64)),
                      s1.subset);
    const auto& s2 = FeSystem<2>::get();
    using W2 = SpinString<2>;
    expect_consistent(ABIndex<W2>(Prepared<W2>::built(s2.subset, 66)), s2.subset);
    expect_consistent(ABIndex<W2>(Prepared<W2>::built(s2.full, 66)), s2.full);
}

TEST(FeABIndex, EdgeCases) {
    // Empty list: offsets [0], everything else empty.
    const ABIndex<unsigned long> empty = index_of({});
    EXPECT_EQ(empty.n_dets, 0u);
    for (const U64* off : {&empty.alpha_group_offsets, &empty.beta_group_offsets,
                           &empty.alpha_nbr_offsets, &empty.beta_nbr_offsets})
        EXPECT_EQ(*off, U64{0});
    EXPECT_TRUE(empty.alpha_strings.empty() && empty.det_alpha_id.empty());

    // Ids follow first appearance; beta group 0 lists 0 and 1.
    const ABIndex<unsigned long> ix = index_of({{0b110, 0b011}, {0b011, 0b011}});
    // The strings stay in the order of arrival and are not sorted: 0b110 comes before the smaller
    // 0b011.
    EXPECT_EQ(ix.alpha_strings, (std::vector<unsigned long>{0b110, 0b011}));
    EXPECT_EQ(ix.beta_group_dets, (U32{0, 1}));
    // 0b110 and 0b011 differ in two bits, so each has the other as its one neighbour and the
    // offsets grow by 1.
    EXPECT_EQ(ix.alpha_nbr_offsets, (U64{0, 1, 2}));

    // 0b00011 and 0b00101 are neighbours, 0b11000 has none; different
    // electron counts never are, nor is the empty string.
    const ABIndex<unsigned long> nb =
        index_of({{0b00011, 0}, {0b00101, 0}, {0b11000, 0}, {0b0001, 0}, {0b0111, 0}});
    // String 0 lists 1 and string 1 lists 0. The other three add nothing, so their offsets stay at
    // 2.
    EXPECT_EQ(nb.alpha_nbrs, (U32{1, 0}));
    EXPECT_EQ(nb.alpha_nbr_offsets, (U64{0, 1, 2, 2, 2, 2}));
    // All five share the empty beta string, so there is one beta id and its neighbour list is
    // empty.
    EXPECT_EQ(nb.beta_nbr_offsets, (U64{0, 0}));

    // A repeated determinant is entered twice.
    const ABIndex<unsigned long> rep = index_of({{1, 1}, {2, 1}, {1, 1}});
    // Alpha group 0 holds determinants 0 and 2, both with string 1, and group 1 holds determinant
    // 1. Nothing is merged, so the group arrays keep one entry per position in the list.
    EXPECT_EQ(rep.alpha_group_dets, (U32{0, 2, 1}));
    EXPECT_EQ(rep.beta_group_dets, (U32{0, 1, 2}));

    // Rebuilding with a shorter list leaves no trace.
    ABIndex<unsigned long> again = index_of({{0b110, 0b011}, {0b011, 0b101}, {0b101, 0b110}});
    // The first build has three alpha strings that are all neighbours of each other, so anything
    // left over would show in the offsets or the map.
    again.build({{0b1, 0b1}}, 8);
    EXPECT_EQ(again.n_dets, 1u);
    EXPECT_EQ(again.alpha_group_offsets, (U64{0, 1}));
    EXPECT_EQ(again.alpha_nbr_offsets, (U64{0, 0}));
    EXPECT_EQ(again.alpha_map.size(), 1u);

    // Two words: {3, 10} and {10, 70} are neighbours, {3, 10} and {70, 71}
    // are not.
    ABIndex<SpinString<2>> two;
    // Orbital 70 lies in the second word, at bit 6. From {3, 10} to {10, 70} one bit changes in
    // each word, so the difference has to be counted over both words together.
    two.build({det<2>({3, 10}, {0}), det<2>({10, 70}, {0}), det<2>({70, 71}, {0})}, 72);
    EXPECT_EQ(U32(two.alpha_nbrs.begin() + two.alpha_nbr_offsets[0],
                  two.alpha_nbrs.begin() + two.alpha_nbr_offsets[1]),
              U32{1});
    // {10, 70} also reaches {70, 71} by moving 10 to 71, so the middle string has neighbours on
    // both sides, in ascending order.
    EXPECT_EQ(U32(two.alpha_nbrs.begin() + two.alpha_nbr_offsets[1],
                  two.alpha_nbrs.begin() + two.alpha_nbr_offsets[2]),
              (U32{0, 2}));
}
