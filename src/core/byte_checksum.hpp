// 64-bit checksum of a byte stream fed in pieces of any length. Each 8-byte
// word enters through a bijective mix, so a change confined to one word always
// changes the value; other changes are missed with probability about 2^-64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/determinant_hash.hpp"

namespace velnor_core {

class ByteChecksum {
public:
    void add(const void* data, std::size_t n) {
        if (n == 0) return;  // data may be null
        const auto* p = static_cast<const unsigned char*>(data);
        length_ += n;
        if (pending_ > 0) {
            const std::size_t take = n < 8 - pending_ ? n : 8 - pending_;
            std::memcpy(tail_ + pending_, p, take);
            pending_ += take;
            p += take;
            n -= take;
            if (pending_ < 8) return;
            mix(load(tail_));
            pending_ = 0;
        }
        for (; n >= 8; p += 8, n -= 8) mix(load(p));
        std::memcpy(tail_, p, n);
        pending_ = n;
    }

    // The checksum of everything added so far (the last partial word padded
    // with zeros, then the length).
    std::uint64_t value() const {
        std::uint64_t h = h_;
        if (pending_ > 0) {
            unsigned char word[8] = {};
            std::memcpy(word, tail_, pending_);
            h = step(h, load(word));
        }
        return fmix64(step(h, length_));
    }

private:
    static std::uint64_t load(const unsigned char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static std::uint64_t step(std::uint64_t h, std::uint64_t w) {
        h ^= fmix64(w);
        h = (h << 29) | (h >> 35);
        return h * 0x9e3779b97f4a7c15ULL;
    }
    void mix(std::uint64_t w) { h_ = step(h_, w); }

    std::uint64_t h_ = 0x6a09e667f3bcc909ULL;
    std::uint64_t length_ = 0;
    unsigned char tail_[8] = {};
    std::size_t pending_ = 0;
};

}  // namespace velnor_core
