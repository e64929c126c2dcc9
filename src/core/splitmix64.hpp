// SplitMix64 generator step and exact multiplication modulo 2^61 - 1.
#pragma once

#include <cstdint>

namespace velnor_core {

// Advances the state by the golden-ratio increment and returns its mix.
inline std::uint64_t splitmix64_next(std::uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline constexpr std::uint64_t kMersenne61 = (std::uint64_t{1} << 61) - 1;

// a * key mod 2^61 - 1 for any 64-bit a and key. The first fold stays in
// 128 bits: (low 61 bits) + (product >> 61) can exceed 2^64.
inline std::uint64_t mulmod_mersenne61(std::uint64_t a, std::uint64_t key) {
    const unsigned __int128 prod = static_cast<unsigned __int128>(a) * key;
    const unsigned __int128 t = (prod & kMersenne61) + (prod >> 61);  // < 2^61 + 2^64
    std::uint64_t u = static_cast<std::uint64_t>(t & kMersenne61) + static_cast<std::uint64_t>(t >> 61);
    if (u >= kMersenne61) u -= kMersenne61;
    return u;
}

// (a * key + b) mod 2^61 - 1 for b < 2^61 - 1.
inline std::uint64_t affine_mersenne61(std::uint64_t a, std::uint64_t b, std::uint64_t key) {
    std::uint64_t u = mulmod_mersenne61(a, key) + b;
    if (u >= kMersenne61) u -= kMersenne61;
    return u;
}

}  // namespace velnor_core
