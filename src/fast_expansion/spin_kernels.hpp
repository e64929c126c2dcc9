// Element kernels for pairs whose connection is already known from the
// index walk (same alpha string with a beta single or double, and so on), the
// opposite-spin Coulomb matrix J of a spin string, and the diagonal of a list.
#pragma once

#include <cstddef>
#include <vector>

#include "core/determinant.hpp"
#include "core/integral_view.hpp"
#include "core/slater_condon.hpp"

namespace velnor_core::fe {

// Connection type codes of a pair (Di, Dj).
enum ConnectionType : int {
    kSameAlphaSingle = 0,  // same alpha, beta single
    kSameAlphaDouble = 1,  // same alpha, beta-beta double
    kSameBetaSingle = 2,   // same beta, alpha single
    kSameBetaDouble = 3,   // same beta, alpha-alpha double
    kMixedDouble = 4,      // alpha single and beta single
};

namespace kernel_detail {

// The two lowest set orbitals of x, ascending.
template <class T>
inline void lowest_two(const T& x, int& lo, int& hi) {
    if constexpr (kWords<T> == 1) {
        // Callers pass two set bits; fewer give orbital 0 instead of a
        // count of 64.
        const unsigned long rest = x & (x - 1);
        lo = x ? __builtin_ctzl(x) : 0;
        hi = rest ? __builtin_ctzl(rest) : lo;
    } else {
        int out[2] = {0, 0};
        two_set_bits(words(x), out);
        lo = out[0];
        hi = out[1];
    }
}

// Same-spin double from x (string of Di) to y (string of Dj).
template <class T>
inline double same_spin_double(const T& x, const T& y, const DenseIntegrals& ints) {
    int p1, p2, q1, q2;
    lowest_two(bit_andnot(x, y), p1, p2);
    lowest_two(bit_andnot(y, x), q1, q2);
    return slater_condon_detail::same_spin_double(y, p1, p2, q1, q2, ints);
}

template <class T>
inline double mixed_double(const T& ai, const T& bi, const T& aj, const T& bj,
                           const DenseIntegrals& ints) {
    const int pa = lowest_set_bit(bit_andnot(ai, aj));
    const int qa = lowest_set_bit(bit_andnot(aj, ai));
    const int pb = lowest_set_bit(bit_andnot(bi, bj));
    const int qb = lowest_set_bit(bit_andnot(bj, bi));
    const int sign = string_excitation_phase(pa, qa, aj) * string_excitation_phase(pb, qb, bj);
    return sign * ints.g(pa, qa, pb, qb);
}

// Single excitation x -> y in one spin with `other` the shared string of the
// other spin (its Coulomb sum taken directly).
template <class T>
inline double single(const T& x, const T& other, const T& y, const DenseIntegrals& ints) {
    const int p = lowest_set_bit(bit_andnot(x, y));
    const int q = lowest_set_bit(bit_andnot(y, x));
    return slater_condon_detail::single(x, other, y, p, q, ints);
}

template <class T>
inline double by_type(const T& ai, const T& bi, const T& aj, const T& bj, int type,
                      const DenseIntegrals& ints) {
    switch (type) {
        case kSameAlphaDouble: return same_spin_double(bi, bj, ints);
        case kSameBetaSingle: return single(ai, bi, aj, ints);
        case kSameBetaDouble: return same_spin_double(ai, aj, ints);
        case kMixedDouble: return mixed_double(ai, bi, aj, bj, ints);
        default: return single(bi, ai, bj, ints);
    }
}

}  // namespace kernel_detail

// J[p*n + q] = sum over occupied k of s of (pq|kk); J holds n_orb^2 values.
template <class T>
inline void string_coulomb_matrix(const T& s, const std::vector<double>& eri, int n_orb,
                                  double* J) {
    const std::size_t n = static_cast<std::size_t>(n_orb);
    for (std::size_t x = 0; x < n * n; ++x) J[x] = 0.0;
    for_each_set_bit(s, [&](int k) {
        const std::size_t kk = static_cast<std::size_t>(k) * n + static_cast<std::size_t>(k);
        for (std::size_t pq = 0; pq < n * n; ++pq) J[pq] += eri[pq * n * n + kk];
    });
}

// <Di|H|Dj> for same-spin strings s_i -> s_j one single apart, the other spin
// shared and given through its Coulomb matrix J.
template <class T>
inline double string_single_element(const T& s_i, const T& s_j, const OneBodyIntegrals& h1,
                                    const std::vector<double>& eri, const double* J, int n_orb) {
    const DenseIntegrals ints(h1, eri, static_cast<std::size_t>(n_orb));
    const int p = lowest_set_bit(bit_andnot(s_i, s_j));
    const int q = lowest_set_bit(bit_andnot(s_j, s_i));
    const double part = slater_condon_detail::single(s_i, T{}, s_j, p, q, ints);
    const double j_term = J[static_cast<std::size_t>(p) * n_orb + q];
    return part + string_excitation_phase(p, q, s_j) * j_term;
}

// <Di|H|Dj> of one-word determinants connected as `type` says.
inline double element_by_excitation_type(unsigned long alpha_i, unsigned long beta_i,
                                         const unsigned long& alpha_j, const unsigned long& beta_j,
                                         int type, const OneBodyIntegrals& h1,
                                         const std::vector<double>& eri, int n_orb) {
    return kernel_detail::by_type(alpha_i, beta_i, alpha_j, beta_j, type,
                                  DenseIntegrals(h1, eri, static_cast<std::size_t>(n_orb)));
}

// <Di|H|Dj> of two-word determinants connected as `type` says.
inline double hij_by_connection(const std::array<unsigned long, 2>& alpha_i,
                                const std::array<unsigned long, 2>& beta_i,
                                const std::array<unsigned long, 2>& alpha_j,
                                const std::array<unsigned long, 2>& beta_j, int type,
                                const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                int n_orb) {
    return kernel_detail::by_type(alpha_i, beta_i, alpha_j, beta_j, type,
                                  DenseIntegrals(h1, eri, static_cast<std::size_t>(n_orb)));
}

// Width-generic spelling of the two above.
template <class T>
inline double connection_element(const T& ai, const T& bi, const T& aj, const T& bj, int type,
                                 const DenseIntegrals& ints) {
    return kernel_detail::by_type(ai, bi, aj, bj, type, ints);
}

// H_ii of every determinant, in list order.
template <class T>
std::vector<double> compute_diagonals(const std::vector<DeterminantT<T>>& dets,
                                      const OneBodyIntegrals& h1, const std::vector<double>& eri);

}  // namespace velnor_core::fe
