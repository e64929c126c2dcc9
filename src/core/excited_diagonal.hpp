// Diagonal element of a determinant reached by one single or double
// excitation, updated from its parent's diagonal in one pass over the
// parent's occupied orbitals.
#pragma once

#include <cstddef>
#include <vector>

#include "core/determinant.hpp"
#include "core/integral_view.hpp"
#include "core/integrals.hpp"

namespace velnor_core {

// <det_j|H|det_j> from H_ii = <det_i|H|det_i>; occ_alpha / occ_beta are
// det_i's occupied orbitals. The excitation is classified by the numbers of
// vacated and filled orbitals of each spin; anything other than a single or
// a double (including det_j == det_i) gives H_ii unchanged.
template <class W, class Ints>
inline double excited_diagonal(const DeterminantT<W>& det_i, const DeterminantT<W>& det_j,
                               const std::vector<int>& occ_alpha,
                               const std::vector<int>& occ_beta, const Ints& ints,
                               double H_ii) {
    const W vac_a = bit_andnot(det_i.alpha, det_j.alpha);
    const W fill_a = bit_andnot(det_j.alpha, det_i.alpha);
    const W vac_b = bit_andnot(det_i.beta, det_j.beta);
    const W fill_b = bit_andnot(det_j.beta, det_i.beta);
    const int nva = popcount(vac_a);
    const int nfa = popcount(fill_a);
    const int nvb = popcount(vac_b);
    const int nfb = popcount(fill_b);
    if (nva != nfa || nvb != nfb) return H_ii;

    auto J = [&](int p, int q) { return ints.g(p, p, q, q); };
    auto K = [&](int p, int q) { return ints.g(p, q, q, p); };
    auto JK = [&](int p, int q) { return J(p, q) - K(p, q); };

    // Single t -> o in the spin whose occupied list is `same`.
    auto single = [&](int t, int o, const std::vector<int>& same, const std::vector<int>& other) {
        double acc = ints.h(o, o) - ints.h(t, t);
        for (int k : same)
            if (k != t) acc += JK(o, k) - JK(t, k);
        for (int k : other) acc += J(o, k) - J(t, k);
        return acc + H_ii;
    };
    // Same-spin double t, g -> o, N.
    auto same_double = [&](const W& vac, const W& fill, const std::vector<int>& same,
                           const std::vector<int>& other) {
        int tg[2];
        int oN[2];
        list_set_bits(vac, tg);
        list_set_bits(fill, oN);
        const int t = tg[0], g = tg[1], o = oN[0], N = oN[1];
        double acc = ((ints.h(o, o) + ints.h(N, N)) - ints.h(t, t)) - ints.h(g, g);
        for (int k : same)
            if (k != t && k != g) acc += ((JK(o, k) + JK(N, k)) - JK(t, k)) - JK(g, k);
        double v = (JK(o, N) - JK(t, g)) + acc;
        for (int k : other) v += ((J(o, k) + J(N, k)) - J(t, k)) - J(g, k);
        return v + H_ii;
    };

    if (nva == 1 && nvb == 0)
        return single(lowest_set_bit(vac_a), lowest_set_bit(fill_a), occ_alpha, occ_beta);
    if (nva == 0 && nvb == 1)
        return single(lowest_set_bit(vac_b), lowest_set_bit(fill_b), occ_beta, occ_alpha);
    if (nva == 2 && nvb == 0) return same_double(vac_a, fill_a, occ_alpha, occ_beta);
    if (nva == 0 && nvb == 2) return same_double(vac_b, fill_b, occ_beta, occ_alpha);
    if (nva == 1 && nvb == 1) {
        const int t = lowest_set_bit(vac_a), o = lowest_set_bit(fill_a);
        const int w = lowest_set_bit(vac_b), m = lowest_set_bit(fill_b);
        double acc = ((ints.h(o, o) - ints.h(t, t)) + ints.h(m, m)) - ints.h(w, w);
        for (int k : occ_alpha)
            if (k != t) acc += JK(o, k) - JK(t, k);
        for (int k : occ_beta)
            if (k != w) acc += JK(m, k) - JK(w, k);
        for (int k : occ_alpha)
            if (k != t) acc += ints.g(k, k, m, m) - ints.g(k, k, w, w);
        for (int k : occ_beta)
            if (k != w) acc += ints.g(o, o, k, k) - ints.g(t, t, k, k);
        const double v = (J(o, m) - J(t, w)) + acc;
        return v + H_ii;
    }
    return H_ii;
}

// The same with h1 (rows of n_orb values) and eri (n_orb^4 values, chemists'
// order); n_orb is the dimension of every eri index.
template <class W>
inline double compute_excited_diagonal(const DeterminantT<W>& det_i, const DeterminantT<W>& det_j,
                                       const std::vector<int>& occ_alpha,
                                       const std::vector<int>& occ_beta,
                                       const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                       double H_ii, int n_orb) {
    return excited_diagonal(det_i, det_j, occ_alpha, occ_beta,
                            DenseIntegrals(h1, eri, static_cast<std::size_t>(n_orb)), H_ii);
}

}  // namespace velnor_core
