// Matrix elements of S^2 = Sz (Sz + 1) + S- S+ between determinants, and
// <S^2> of a determinant expansion.
#pragma once

#include <cmath>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_core {

// <det_i|S^2|det_j>. Non-zero off the diagonal only for a spin exchange:
// det_i holds alpha at p and beta at q, det_j alpha at q and beta at p, all
// else equal.
template <class W>
inline double compute_S2_ij(const DeterminantT<W>& det_i, const DeterminantT<W>& det_j) {
    const int a = popcount(bit_xor(det_i.alpha, det_j.alpha));
    const int b = popcount(bit_xor(det_i.beta, det_j.beta));
    if (a == 0 && b == 0) {
        const double sz = (popcount(det_i.alpha) - popcount(det_i.beta)) * 0.5;
        const int beta_only = popcount(bit_andnot(det_i.beta, det_i.alpha));
        return std::fma(sz + 1.0, sz, static_cast<double>(beta_only));
    }
    if (a != 2 || b != 2) return 0.0;
    const W vac_a = bit_andnot(det_i.alpha, det_j.alpha);
    const W fill_a = bit_andnot(det_j.alpha, det_i.alpha);
    const W vac_b = bit_andnot(det_i.beta, det_j.beta);
    const W fill_b = bit_andnot(det_j.beta, det_i.beta);
    if (popcount(vac_a) != 1 || popcount(fill_a) != 1 || popcount(vac_b) != 1 ||
        popcount(fill_b) != 1)
        return 0.0;
    const int p = lowest_set_bit(vac_a);
    const int q = lowest_set_bit(fill_a);
    if (lowest_set_bit(vac_b) != q || lowest_set_bit(fill_b) != p) return 0.0;
    return -static_cast<double>(excitation_phase(p, q, words(det_j.alpha)) *
                                excitation_phase(q, p, words(det_j.beta)));
}

// sum_ij c_i c_j <D_i|S^2|D_j> over the expansion (alpha[i], beta[i], coeffs[i]),
// not normalised. Partners are found by spin exchange and a hash lookup; a
// determinant listed twice is found as a partner at its first position.
// Requires dets_alpha and dets_beta to hold at least coeffs.size() entries.
// Instantiated for one- and two-word strings.
template <class W>
double evaluate_S2(const std::vector<W>& dets_alpha, const std::vector<W>& dets_beta,
                   const std::vector<double>& coeffs);

}  // namespace velnor_core
