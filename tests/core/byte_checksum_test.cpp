/*
 * Checks that the checksum depends on the bytes alone and not on how they are split across calls,
 * and that small changes to the input alter it.
 */
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/byte_checksum.hpp"

using velnor_core::ByteChecksum;

namespace {

// The piece length must be positive for non-empty input, or the loop would not advance.
std::uint64_t checksum_in_pieces(const std::string& bytes, std::size_t piece) {
    ByteChecksum sum;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        sum.add(bytes.data() + at, std::min(piece, bytes.size() - at));
    // An empty add with a null pointer must be accepted.
    sum.add(nullptr, 0);
    return sum.value();
}

TEST(ByteChecksum, PiecesOfAnyLengthGiveTheSameValue) {
    std::string bytes;
    // 203 bytes leave a tail of three after 25 groups of eight.
    for (int i = 0; i < 203; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    const std::uint64_t whole = checksum_in_pieces(bytes, bytes.size());
    for (std::size_t piece : {1, 3, 7, 8, 9, 64})
        EXPECT_EQ(checksum_in_pieces(bytes, piece), whole) << piece;
}

// Every change of one byte, and a trailing zero byte, changes the value.
TEST(ByteChecksum, EveryByteChangeIsSeen) {
    const std::string bytes(45, '\0');
    std::set<std::uint64_t> values{checksum_in_pieces(bytes, 5)};
    for (std::size_t at = 0; at < bytes.size(); ++at)
        for (int mask : {1, 0x80, 0xff}) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ mask);
            values.insert(checksum_in_pieces(changed, 5));
        }
    values.insert(checksum_in_pieces(bytes + '\0', 5));
    // The set merges equal checksums, so any collision lowers the count below 1 + 135 + 1 = 137.
    EXPECT_EQ(values.size(), 1 + 45 * 3 + 1u);
}

}  // namespace
