// Morton order: the worked examples and multiset preservation on both widths.
#include <algorithm>

#include <gtest/gtest.h>

#include "fast_expansion/morton_order.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

TEST(FeMorton, WorkedExamples) {
    using D = DeterminantT<unsigned long>;
    const unsigned long a0 = 0b0011, a1 = 0b0101, a2 = 0b1001, b0 = 0b0011, b1 = 0b0110,
                        b2 = 0b1010, b3 = 0b1100;
    std::vector<D> four = {{a0, b0}, {a1, b1}, {a0, b1}, {a1, b0}};
    morton_sort_space(four);
    // The expected orders fit numbering strings by first appearance and interleaving the two
    // numbers, alpha in the lower bit: the codes here are 0, 1, 2, 3.
    EXPECT_EQ(four, (std::vector<D>{{a0, b0}, {a1, b0}, {a0, b1}, {a1, b1}}));

    std::vector<D> five = {{a0, b0}, {a0, b1}, {a0, b2}, {a1, b3}, {a2, b0}};
    morton_sort_space(five);
    EXPECT_EQ(five, (std::vector<D>{{a0, b0}, {a0, b1}, {a2, b0}, {a0, b2}, {a1, b3}}));
    morton_sort_space(five);
    // Sorting again changes the order because a2 now appears before a1 and takes number 1: {a2,
    // b0} drops from code 4 to 1, ahead of {a0, b1} at 2.
    EXPECT_EQ(five, (std::vector<D>{{a0, b0}, {a2, b0}, {a0, b1}, {a0, b2}, {a1, b3}}));

    std::vector<D> one = {{a1, b2}};
    morton_sort_space(one);
    EXPECT_EQ(one, (std::vector<D>{{a1, b2}}));
    // Bit k moves to 2k: bits 0, 1, 3 become 0, 2, 6.
    EXPECT_EQ(spread_bits(0b1011), 0b1000101UL);
}

TEST(FeMorton, KeepsTheMultisetOnTwoWords) {
    auto dets = FeSystem<2>::get().subset;
    dets.push_back(dets[3]);
    auto sorted_before = dets;
    morton_sort_space(dets);
    // The first determinant has number 0 in both spins, hence the smallest code.
    EXPECT_TRUE(dets[0] == sorted_before[0]);
    std::sort(sorted_before.begin(), sorted_before.end());
    auto after = dets;
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, sorted_before);
    // The repeated determinant ends up next to its twin.
    std::size_t adjacent = 0;
    for (std::size_t i = 1; i < dets.size(); ++i) adjacent += dets[i] == dets[i - 1];
    EXPECT_EQ(adjacent, 1u);
}
