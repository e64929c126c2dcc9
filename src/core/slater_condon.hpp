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
    const int sign = excitation_phase(i, a, words(same_j));
    double v = ints.h(i, a);
    for_each_set_bit(same_i, [&](int k) {
        if (k != i) v += ints.g(i, a, k, k) - ints.g(i, k, k, a);
    });
    for_each_set_bit(other_i, [&](int k) { v += ints.g(i, a, k, k); });
    return sign * v;
}

// Same-spin double {i, j} -> {a, b}, i < j and a < b; same_j is det_j's string.
template <class W, class Ints>
inline double same_spin_double(const W& same_j, int i, int j, int a, int b, const Ints& ints) {
    const int s1 = excitation_phase(i, a, words(same_j));
    W t = same_j;  // det_i's string after j -> b alone
    set_bit(t, i);
    clear_bit(t, a);
    const int s2 = excitation_phase(j, b, words(t));
    return (s1 * s2) * (ints.g(i, a, j, b) - ints.g(i, b, j, a));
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
    int deg_a = 0;
    int deg_b = 0;
    for (int w = 0; w < kWords<W>; ++w) {
        deg_a += __builtin_popcountl(ia[w] ^ ja[w]);
        deg_b += __builtin_popcountl(ib[w] ^ jb[w]);
    }
    const int degree = deg_a + deg_b;
    if (degree == 0) return sc::diagonal(det_i, ints);
    if (degree != 2 && degree != 4) return 0.0;

    // Vacated (in det_i only) and filled (in det_j only) orbitals per spin.
    const W vac_a = bit_andnot(det_i.alpha, det_j.alpha);
    const W vac_b = bit_andnot(det_i.beta, det_j.beta);
    const int hole_a = popcount(vac_a);
    const int hole_b = popcount(vac_b);
    // deg = holes + particles, so equal counts per spin means deg = 2 * holes.
    if (deg_a != 2 * hole_a || deg_b != 2 * hole_b) return 0.0;

    if (degree == 2) {
        if (hole_a == 1) {
            const int i = lowest_set_bit(vac_a);
            const int a = lowest_set_bit(bit_andnot(det_j.alpha, det_i.alpha));
            return sc::single(det_i.alpha, det_i.beta, det_j.alpha, i, a, ints);
        }
        const int i = lowest_set_bit(vac_b);
        const int a = lowest_set_bit(bit_andnot(det_j.beta, det_i.beta));
        return sc::single(det_i.beta, det_i.alpha, det_j.beta, i, a, ints);
    }

    int ij[2];
    int ab[2];
    if (hole_a == 2) {
        list_set_bits(vac_a, ij);
        list_set_bits(bit_andnot(det_j.alpha, det_i.alpha), ab);
        return sc::same_spin_double(det_j.alpha, ij[0], ij[1], ab[0], ab[1], ints);
    }
    if (hole_b == 2) {
        list_set_bits(vac_b, ij);
        list_set_bits(bit_andnot(det_j.beta, det_i.beta), ab);
        return sc::same_spin_double(det_j.beta, ij[0], ij[1], ab[0], ab[1], ints);
    }
    // One alpha and one beta electron moved.
    const int i = lowest_set_bit(vac_a);
    const int a = lowest_set_bit(bit_andnot(det_j.alpha, det_i.alpha));
    const int j = lowest_set_bit(vac_b);
    const int b = lowest_set_bit(bit_andnot(det_j.beta, det_i.beta));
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
