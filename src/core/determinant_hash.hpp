// The two hash families of spin strings and determinants.
//  standard: for the standard unordered containers;
//  mixed:    fmix64 per word, for the open-addressing tables.
#pragma once

#include <cstddef>
#include <functional>

#include "core/determinant.hpp"

namespace velnor_core {

// Each step can be undone (xor with its own right shift, multiplication by an odd constant modulo
// 2^64), so distinct inputs give distinct outputs, which ByteChecksum relies on. Zero maps to
// zero.
inline unsigned long fmix64(unsigned long x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdUL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53UL;
    x ^= x >> 33;
    return x;
}

// A one-word string hashes to itself; with more words, h feeds shifted copies of itself back in,
// so word order matters.
template <class W>
inline std::size_t spin_string_hash(const W& s) {
    if constexpr (kWords<W> == 1) {
        return words(s)[0];
    } else {
        unsigned long h = 0;
        for (int i = 0; i < kWords<W>; ++i) h ^= words(s)[i] + 0x9e3779b9UL + (h << 6) + (h >> 2);
        return h;
    }
}

// The shift keeps equal alpha and beta strings from cancelling: one-word strings 3 and 3 give 3 ^
// 6 = 5, not 0.
template <class W>
inline std::size_t determinant_hash(const DeterminantT<W>& d) {
    return spin_string_hash(d.alpha) ^ (spin_string_hash(d.beta) << 1);
}

template <class W>
inline std::size_t mixed_spin_string_hash(const W& s) {
    const unsigned long* w = words(s);
    unsigned long h = fmix64(w[0]);
    for (int i = 1; i < kWords<W>; ++i) h ^= fmix64(w[i]) + 0x9e3779b97f4a7c15UL + (h << 6) + (h >> 2);
    return h;
}

// Shifted copies of the alpha hash enter the sum, so swapping alpha and beta generally changes the
// result.
template <class W>
inline std::size_t mixed_determinant_hash(const DeterminantT<W>& d) {
    unsigned long h = mixed_spin_string_hash(d.alpha);
    h ^= mixed_spin_string_hash(d.beta) + 0x9e3779b97f4a7c15UL + (h << 6) + (h >> 2);
    return h;
}

struct SpinStringHash {
    template <class W>
    std::size_t operator()(const W& s) const { return spin_string_hash(s); }
};
struct DeterminantHash {
    template <class W>
    std::size_t operator()(const DeterminantT<W>& d) const { return determinant_hash(d); }
};
struct MixedSpinStringHash {
    template <class W>
    std::size_t operator()(const W& s) const { return mixed_spin_string_hash(s); }
};
struct MixedDeterminantHash {
    template <class W>
    std::size_t operator()(const DeterminantT<W>& d) const { return mixed_determinant_hash(d); }
};

}  // namespace velnor_core

// Lets the standard unordered containers take determinants as keys without naming a hash; the
// value equals that of DeterminantHash.
template <class W>
struct std::hash<velnor_core::DeterminantT<W>> {
    std::size_t operator()(const velnor_core::DeterminantT<W>& d) const {
        return velnor_core::determinant_hash(d);
    }
};
