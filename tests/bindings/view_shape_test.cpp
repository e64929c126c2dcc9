/*
 * Checks the shape given to a flat buffer viewed as a square matrix, including sizes that are not
 * perfect squares.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "bindings/view_shape.hpp"

using velnor_core::square_view_shape;
using Shape = std::vector<std::size_t>;

TEST(SquareViewShape, EmptyIsFlatElseSquareOfTheRootsIntegerPart) {
    struct Case {
        std::size_t size;
        Shape shape;
    };
    // 2^62 - 1 rounds to 2^62 as a double, so an uncorrected floating-point root would give 2^31,
    // one too many.
    const std::size_t big = std::size_t{1} << 31;
    const Case cases[] = {
        {0, {0}},
        {1, {1, 1}},
        {4, {2, 2}},
        {5, {2, 2}},  // a non-square size reads only the leading n^2 values
        {8, {2, 2}},
        {9, {3, 3}},
        {2000u * 2000u, {2000, 2000}},
        {big * big - 1, {big - 1, big - 1}},
        {~std::size_t{0}, {(std::size_t{1} << 32) - 1, (std::size_t{1} << 32) - 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(square_view_shape(c.size), c.shape) << c.size;
}
