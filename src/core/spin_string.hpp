// Spin strings: one 64-bit word (K = 1) or an array of K words. Orbital p lies
// in word p / 64 at bit p % 64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <velnor/widths.hpp>

namespace velnor_core {

static_assert(sizeof(unsigned long) == 8, "64-bit unsigned long required");

template <int K>
struct WordOfWidth {
    using type = std::array<unsigned long, K>;
};
template <>
struct WordOfWidth<1> {
    using type = unsigned long;
};
// The spin-string type of width K.
template <int K>
using SpinString = typename WordOfWidth<K>::type;

template <class W>
struct SpinTraits;
template <>
struct SpinTraits<unsigned long> {
    static constexpr int K = 1;
};
template <std::size_t N>
struct SpinTraits<std::array<unsigned long, N>> {
    static constexpr int K = static_cast<int>(N);
};
// Number of 64-bit words of a spin-string type.
template <class W>
inline constexpr int kWords = SpinTraits<W>::K;
// Orbital capacity of a spin-string type.
template <class W>
inline constexpr int kMaxOrbitals = 64 * kWords<W>;

inline const unsigned long* words(const unsigned long& s) { return &s; }
inline unsigned long* words(unsigned long& s) { return &s; }
template <std::size_t N>
inline const unsigned long* words(const std::array<unsigned long, N>& s) { return s.data(); }
template <std::size_t N>
inline unsigned long* words(std::array<unsigned long, N>& s) { return s.data(); }

template <class W>
inline int popcount(const W& s) {
    const unsigned long* w = words(s);
    int n = 0;
    for (int i = 0; i < kWords<W>; ++i) n += __builtin_popcountl(w[i]);
    return n;
}

template <class W>
inline bool is_empty(const W& s) {
    const unsigned long* w = words(s);
    unsigned long acc = 0;
    for (int i = 0; i < kWords<W>; ++i) acc |= w[i];
    return acc == 0;
}

template <class W>
inline bool test_bit(const W& s, int p) {
    return (words(s)[p >> 6] >> (p & 63)) & 1UL;
}
template <class W>
inline void set_bit(W& s, int p) {
    words(s)[p >> 6] |= 1UL << (p & 63);
}
template <class W>
inline void clear_bit(W& s, int p) {
    words(s)[p >> 6] &= ~(1UL << (p & 63));
}
template <class W>
inline void flip_bit(W& s, int p) {
    words(s)[p >> 6] ^= 1UL << (p & 63);
}

template <class W>
inline W bit_xor(const W& a, const W& b) {
    W r{};
    for (int i = 0; i < kWords<W>; ++i) words(r)[i] = words(a)[i] ^ words(b)[i];
    return r;
}
template <class W>
inline W bit_and(const W& a, const W& b) {
    W r{};
    for (int i = 0; i < kWords<W>; ++i) words(r)[i] = words(a)[i] & words(b)[i];
    return r;
}
template <class W>
inline W bit_or(const W& a, const W& b) {
    W r{};
    for (int i = 0; i < kWords<W>; ++i) words(r)[i] = words(a)[i] | words(b)[i];
    return r;
}
// a & ~b
template <class W>
inline W bit_andnot(const W& a, const W& b) {
    W r{};
    for (int i = 0; i < kWords<W>; ++i) words(r)[i] = words(a)[i] & ~words(b)[i];
    return r;
}

// Calls f(p) for every set orbital p in ascending order.
template <class W, class F>
inline void for_each_set_bit(const W& s, F&& f) {
    const unsigned long* w = words(s);
    for (int i = 0; i < kWords<W>; ++i) {
        unsigned long x = w[i];
        while (x) {
            f(64 * i + __builtin_ctzl(x));
            x &= x - 1;
        }
    }
}

// Writes the set orbitals in ascending order to out; returns their number.
template <class W>
inline int list_set_bits(const W& s, int* out) {
    int n = 0;
    for_each_set_bit(s, [&](int p) { out[n++] = p; });
    return n;
}

// Lowest set orbital, or -1 for an empty string.
template <class W>
inline int lowest_set_bit(const W& s) {
    const unsigned long* w = words(s);
    for (int i = 0; i < kWords<W>; ++i)
        if (w[i]) return 64 * i + __builtin_ctzl(w[i]);
    return -1;
}

// String with orbitals 0 .. n-1 set (clamped to the capacity; n <= 0 gives 0).
template <class W>
inline W low_bits_string(int n) {
    W s{};
    unsigned long* w = words(s);
    for (int i = 0; i < kWords<W>; ++i) {
        const int lo = 64 * i;
        if (n >= lo + 64)
            w[i] = ~0UL;
        else if (n > lo)
            w[i] = (1UL << (n - lo)) - 1UL;
    }
    return s;
}

}  // namespace velnor_core
