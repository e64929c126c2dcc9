// Slater determinants of every width and their bit operations.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "core/spin_string.hpp"

namespace velnor_core {

template <class W>
struct DeterminantT {
    W alpha{};
    W beta{};

    // Word-wise equality.
    friend bool operator==(const DeterminantT& x, const DeterminantT& y) {
        const unsigned long* xa = words(x.alpha);
        const unsigned long* ya = words(y.alpha);
        const unsigned long* xb = words(x.beta);
        const unsigned long* yb = words(y.beta);
        for (int i = 0; i < kWords<W>; ++i)
            if (xa[i] != ya[i]) return false;
        for (int i = 0; i < kWords<W>; ++i)
            if (xb[i] != yb[i]) return false;
        return true;
    }
    friend bool operator!=(const DeterminantT& x, const DeterminantT& y) { return !(x == y); }

    // Lexicographic over alpha words 0..K-1, then beta words 0..K-1.
    friend bool operator<(const DeterminantT& x, const DeterminantT& y) {
        const unsigned long* xa = words(x.alpha);
        const unsigned long* ya = words(y.alpha);
        for (int i = 0; i < kWords<W>; ++i)
            if (xa[i] != ya[i]) return xa[i] < ya[i];
        const unsigned long* xb = words(x.beta);
        const unsigned long* yb = words(y.beta);
        for (int i = 0; i < kWords<W>; ++i)
            if (xb[i] != yb[i]) return xb[i] < yb[i];
        return false;
    }
};

template <int K>
using Determinant = DeterminantT<SpinString<K>>;

// Ordered pair key: the smaller determinant first.
template <class W>
inline std::pair<DeterminantT<W>, DeterminantT<W>> pair_key(const DeterminantT<W>& d1,
                                                              const DeterminantT<W>& d2) {
    if (d1 < d2) return {d1, d2};
    return {d2, d1};
}

// Sign of moving one electron between orbitals a and b of the string s: the
// parity of the occupied orbitals strictly between them. s holds at least
// max(a, b) / 64 + 1 words.
inline int excitation_phase(int a, int b, const unsigned long* s) {
    if (a == b) return 1;
    const int lo = a < b ? a : b;
    const int hi = a < b ? b : a;
    const int first = lo + 1;
    const int w0 = first >> 6;
    const int w1 = hi >> 6;
    const unsigned long lo_mask = ~0UL << (first & 63);  // bits at or above first % 64
    const unsigned long hi_mask = (1UL << (hi & 63)) - 1UL;  // bits below hi % 64
    int count;
    if (w0 == w1) {
        count = __builtin_popcountl(s[w0] & lo_mask & hi_mask);
    } else {
        count = __builtin_popcountl(s[w0] & lo_mask);
        for (int w = w0 + 1; w < w1; ++w) count += __builtin_popcountl(s[w]);
        count += __builtin_popcountl(s[w1] & hi_mask);
    }
    return (count & 1) ? -1 : 1;
}

// excitation_phase on a spin string of any width; one word by a mask.
template <class W>
inline int string_excitation_phase(int a, int b, const W& s) {
    if constexpr (kWords<W> == 1) {
        if (a == b) return 1;
        const int lo = a < b ? a : b;
        const int hi = a < b ? b : a;
        const unsigned long between = ((1UL << hi) - 1UL) & ~((2UL << lo) - 1UL);
        return (__builtin_popcountl(s & between) & 1) ? -1 : 1;
    } else {
        return excitation_phase(a, b, words(s));
    }
}

// Sign of the same-spin double move i -> a, j -> b on the K-word string s.
template <int K>
inline int double_excitation_sign(const unsigned long* s, int i, int j, int a, int b) {
    const int s1 = excitation_phase(a, i, s);
    std::array<unsigned long, K> t;
    for (int w = 0; w < K; ++w) t[w] = s[w];
    if (i >= 0 && i < 64 * K) t[i >> 6] &= ~(1UL << (i & 63));
    if (a >= 0 && a < 64 * K) t[a >> 6] |= 1UL << (a & 63);
    const int s2 = excitation_phase(b, j, t.data());
    return s1 * s2;
}

// Occupied orbitals of one spin string, ascending.
template <class W>
inline std::vector<int> occupied_orbitals(const W& s) {
    std::vector<int> out;
    out.reserve(popcount(s));
    for_each_set_bit(s, [&](int p) { out.push_back(p); });
    return out;
}
template <class W>
inline std::vector<int> alpha_occupied_orbitals(const DeterminantT<W>& d) {
    return occupied_orbitals(d.alpha);
}
template <class W>
inline std::vector<int> beta_occupied_orbitals(const DeterminantT<W>& d) {
    return occupied_orbitals(d.beta);
}

// First two set orbitals of a two-word string; slots without a bit keep
// their contents.
inline void two_set_bits(const unsigned long* s, int* out) {
    int n = 0;
    for (int w = 0; w < 2 && n < 2; ++w) {
        unsigned long x = s[w];
        while (x && n < 2) {
            out[n++] = 64 * w + __builtin_ctzl(x);
            x &= x - 1;
        }
    }
}

// Aufbau determinant: orbitals 0..n-1 of each spin occupied.
template <class W>
inline DeterminantT<W> generate_reference_det(int n_alpha, int n_beta) {
    return DeterminantT<W>{low_bits_string<W>(n_alpha), low_bits_string<W>(n_beta)};
}

}  // namespace velnor_core
