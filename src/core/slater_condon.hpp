// Slater-Condon matrix elements <det_i|H|det_j> of determinants of every width.
//
// Phase convention: a determinant is the product of its alpha creators in
// ascending orbital order followed by its beta creators in ascending order,
// applied to the vacuum. The sign of moving one electron is then the parity
// of the same-spin electrons strictly between the two orbitals.
#pragma once

#include <vector>

#include "core/determinant.hpp"
#include "core/integral_view.hpp"
#include "core/integrals.hpp"

namespace velnor_core {

namespace slater_condon_detail {

// Diagonal element: one-electron terms, then per alpha orbital its same-spin
// pairs (Coulomb minus exchange) and opposite-spin pairs (Coulomb), then the
// beta same-spin pairs.
template <class W, class Ints>
inline double diagonal(const DeterminantT<W>& d, const Ints& ints) {
    int occ_a[kMaxOrbitals<W>];
    int occ_b[kMaxOrbitals<W>];
    const int na = list_set_bits(d.alpha, occ_a);
    const int nb = list_set_bits(d.beta, occ_b);
    double e = 0.0;
    for (int x = 0; x < na; ++x) e += ints.h(occ_a[x], occ_a[x]);
    for (int x = 0; x < nb; ++x) e += ints.h(occ_b[x], occ_b[x]);
    for (int x = 0; x < na; ++x) {
        const int k = occ_a[x];
        for (int y = x + 1; y < na; ++y) {
            const int l = occ_a[y];
            e += ints.g(k, k, l, l) - ints.g(k, l, l, k);
        }
        for (int y = 0; y < nb; ++y) {
            const int m = occ_b[y];
            e += ints.g(k, k, m, m);
        }
    }
    for (int x = 0; x < nb; ++x) {
        const int k = occ_b[x];
        for (int y = x + 1; y < nb; ++y) {
            const int l = occ_b[y];
            e += ints.g(k, k, l, l) - ints.g(k, l, l, k);
        }
    }
    return e;
}

// Single i -> a in spin sigma; same_i / other_i are det_i's strings of sigma
// and of the other spin, same_j is det_j's string of sigma.
template <class W, class Ints>
inline double single(const W& same_i, const W& other_i, const W& same_j, int i, int a,
                     const Ints& ints) {
    const int sign = string_excitation_phase(i, a, same_j);
    double v = ints.h(i, a);
    for_each_set_bit(same_i, [&](int k) {
        if (k != i) v += ints.g(i, a, k, k) - ints.g(i, k, k, a);
    });
    for_each_set_bit(other_i, [&](int k) { v += ints.g(i, a, k, k); });
    return sign * v;
}

// Same-spin double {i, j} -> {a, b}, i < j and a < b; same_j is det_j's string.
// The second sign is that of j -> b on det_j's string with i set and a
// cleared, i.e. det_j's count corrected for i and a.
template <class W, class Ints>
inline double same_spin_double(const W& same_j, int i, int j, int a, int b, const Ints& ints) {
    const int lo = j < b ? j : b;
    const int hi = j < b ? b : j;
    const int moved = (lo < i && i < hi) + (lo < a && a < hi);
    const int sign = string_excitation_phase(i, a, same_j) *
                     string_excitation_phase(j, b, same_j) * ((moved & 1) ? -1 : 1);
    return sign * (ints.g(i, a, j, b) - ints.g(i, b, j, a));
}

// Appends the set bits of x (word w) to out; at most 4 entries are ever
// written since callers pass at most four differing bits in all.
inline void append_bits(unsigned long x, int w, int* out, int& n) {
    while (x) {
        out[n++] = 64 * w + __builtin_ctzl(x);
        x &= x - 1;
    }
}

}  // namespace slater_condon_detail

// <det_i|H|det_j> from any integral access type (see integral_view.hpp).
// Pairs that are not connected by at most a double excitation, or that hold
// different numbers of alpha or beta electrons, give 0.0.
template <class W, class Ints>
inline double slater_condon_element(const DeterminantT<W>& det_i, const DeterminantT<W>& det_j,
                                    const Ints& ints) {
    namespace sc = slater_condon_detail;
    const unsigned long* ia = words(det_i.alpha);
    const unsigned long* ja = words(det_j.alpha);
    const unsigned long* ib = words(det_i.beta);
    const unsigned long* jb = words(det_j.beta);
    // One pass over the words: the excitation degree, leaving as soon as it
    // exceeds 4, and the vacated (in det_i only) and filled (in det_j only)
    // orbitals per spin, ascending; four differing bits at most are listed.
    int degree = 0;
    int hole_a[4] = {}, part_a[4] = {}, hole_b[4] = {}, part_b[4] = {};
    int nha = 0, npa = 0, nhb = 0, npb = 0;
    for (int w = 0; w < kWords<W>; ++w) {
        const unsigned long xa = ia[w] ^ ja[w];
        const unsigned long xb = ib[w] ^ jb[w];
        if ((xa | xb) == 0) continue;
        degree += __builtin_popcountl(xa) + __builtin_popcountl(xb);
        if (degree > 4) return 0.0;
        sc::append_bits(xa & ia[w], w, hole_a, nha);
        sc::append_bits(xa & ja[w], w, part_a, npa);
        sc::append_bits(xb & ib[w], w, hole_b, nhb);
        sc::append_bits(xb & jb[w], w, part_b, npb);
    }
    if (degree == 0) return sc::diagonal(det_i, ints);
    // Odd degrees and unequal electron counts land here too.
    if (nha != npa || nhb != npb) return 0.0;

    if (degree == 2) {
        if (nha == 1)
            return sc::single(det_i.alpha, det_i.beta, det_j.alpha, hole_a[0], part_a[0], ints);
        return sc::single(det_i.beta, det_i.alpha, det_j.beta, hole_b[0], part_b[0], ints);
    }
    if (nha == 2)
        return sc::same_spin_double(det_j.alpha, hole_a[0], hole_a[1], part_a[0], part_a[1], ints);
    if (nhb == 2)
        return sc::same_spin_double(det_j.beta, hole_b[0], hole_b[1], part_b[0], part_b[1], ints);
    // One alpha and one beta electron moved.
    const int i = hole_a[0], a = part_a[0], j = hole_b[0], b = part_b[0];
    const int sign = excitation_phase(i, a, words(det_j.alpha)) *
                     excitation_phase(j, b, words(det_j.beta));
    return sign * ints.g(i, a, j, b);
}

// <det_i|H|det_j> with h1 (n rows of n values) and eri (n^4 values, chemists'
// order), n being the number of rows of h1. Every occupied orbital of both
// determinants must lie below n.
template <class W>
inline double compute_H_ij(const DeterminantT<W>& det_i, const DeterminantT<W>& det_j,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri) {
    return slater_condon_element(det_i, det_j, DenseIntegrals(h1, eri));
}

}  // namespace velnor_core
