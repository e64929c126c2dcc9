#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orbitals/packed_2rdm_accumulate.hpp"

using namespace velnor_core;

namespace {

std::vector<double> packed_buffer(int n) {
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    return std::vector<double>(nn * (nn + 1) / 2, 0.0);
}

TEST(Packed2rdmAccumulate, IndexCases) {
    struct Case {
        int n;
        std::uint32_t p, q, r, s;
        long long element;  // -1: upper triangle, nothing written
    };
    const Case cases[] = {
        {2, 1, 0, 0, 0, 3},         // P = 2, Q = 0
        {2, 0, 1, 0, 0, -1},        // (q, p, s, r): P = 0, Q = 2
        {2, 1, 1, 0, 0, 5},         // P = Q = 2: diagonal of the triangle
        {3, 2, 2, 2, 2, 44},        // the last element, n^2 (n^2 + 1) / 2 - 1
        {3, 0, 0, 0, 0, 0},
        {3, 1, 2, 0, 1, -1},        // P = 4, Q = 6
        {3, 2, 0, 1, 1, 7 * 8 / 2 + 1},  // P = 7, Q = 1
    };
    const std::vector<double> coeffs = {0.5, -2.0, 3.0};
    for (const auto& c : cases) {
        std::vector<double> buffer = packed_buffer(c.n);
        packed_2rdm_accumulate(coeffs, c.n, c.p, c.q, c.r, c.s, 0.25, 1, 2, buffer);
        for (std::size_t e = 0; e < buffer.size(); ++e)
            EXPECT_EQ(buffer[e], static_cast<long long>(e) == c.element ? -1.5 : 0.0)
                << "n=" << c.n << " element " << e;
    }
}

TEST(Packed2rdmAccumulate, ZeroWeightOrCoefficientLeavesValue) {
    std::vector<double> buffer = packed_buffer(2);
    buffer[3] = 7.0;
    packed_2rdm_accumulate({1.0, 0.0}, 2, 1, 0, 0, 0, 1.0, 0, 1, buffer);
    packed_2rdm_accumulate({1.0, 2.0}, 2, 1, 0, 0, 0, 0.0, 0, 1, buffer);
    EXPECT_EQ(buffer[3], 7.0);
    packed_2rdm_accumulate({1.0, 2.0}, 2, 1, 0, 0, 0, 0.5, 1, 1, buffer);
    EXPECT_EQ(buffer[3], 9.0);
}

// Every quadruple (p, q, r, s) maps to one pair (P, Q); those with P >= Q
// cover each packed element exactly once.
TEST(Packed2rdmAccumulate, QuadruplesCoverTheTriangleOnce) {
    const int n = 4;
    std::vector<double> buffer = packed_buffer(n);
    std::vector<int> hits(buffer.size(), 0);
    const std::vector<double> coeffs = {1.0};
    for (std::uint32_t p = 0; p < n; ++p)
        for (std::uint32_t q = 0; q < n; ++q)
            for (std::uint32_t r = 0; r < n; ++r)
                for (std::uint32_t s = 0; s < n; ++s) {
                    const std::uint64_t P = p * n + s, Q = q * n + r;
                    const double tag = static_cast<double>(P * 100 + Q);
                    packed_2rdm_accumulate(coeffs, n, p, q, r, s, tag, 0, 0, buffer);
                }
    for (std::uint64_t P = 0; P < n * n; ++P)
        for (std::uint64_t Q = 0; Q <= P; ++Q)
            EXPECT_EQ(buffer[P * (P + 1) / 2 + Q], static_cast<double>(P * 100 + Q));
}

}  // namespace
