// <det_i|H|det_j> with a shortcut for integrals whose two-electron part is
// on-site only ((pp|pp)): then the diagonal and the single-excitation
// elements need no loops over the occupied orbitals.
#pragma once

#include <cmath>
#include <vector>

#include "core/determinant.hpp"
#include "core/integral_view.hpp"
#include "core/integrals.hpp"
#include "core/slater_condon.hpp"
#include "screening/sparsity_info.hpp"

namespace velnor_core {

// Single-excitation elements below this magnitude are zero under the shortcut.
inline constexpr double kScreenedSingleThreshold = 1e-14;

template <class W, class Ints>
inline double screened_element(const DeterminantT<W>& det_i, const DeterminantT<W>& det_j,
                               const Ints& ints, const SparsityInfo* sparsity) {
    if (sparsity == nullptr || !sparsity->diagonal)
        return slater_condon_element(det_i, det_j, ints);

    const int degree = popcount(bit_xor(det_i.alpha, det_j.alpha)) +
                       popcount(bit_xor(det_i.beta, det_j.beta));
    if (degree == 0) {
        double acc = 0.0;
        for_each_set_bit(det_i.alpha, [&](int a) { acc += ints.h(a, a); });
        for_each_set_bit(det_i.beta, [&](int b) { acc += ints.h(b, b); });
        for_each_set_bit(bit_and(det_i.alpha, det_i.beta),
                         [&](int a) { acc += ints.g(a, a, a, a); });
        return acc;
    }
    if (degree != 2) return slater_condon_element(det_i, det_j, ints);

    // Only a proper single (one orbital vacated and one filled in the same
    // spin, the other spin unchanged) takes the shortcut.
    const W vac_a = bit_andnot(det_i.alpha, det_j.alpha);
    const W fill_a = bit_andnot(det_j.alpha, det_i.alpha);
    const W vac_b = bit_andnot(det_i.beta, det_j.beta);
    const W fill_b = bit_andnot(det_j.beta, det_i.beta);
    const W* vac;
    const W* fill;
    const W* same_j;
    if (popcount(vac_a) == 1 && popcount(fill_a) == 1) {
        vac = &vac_a;
        fill = &fill_a;
        same_j = &det_j.alpha;
    } else if (popcount(vac_b) == 1 && popcount(fill_b) == 1) {
        vac = &vac_b;
        fill = &fill_b;
        same_j = &det_j.beta;
    } else {
        return slater_condon_element(det_i, det_j, ints);
    }
    const int p = lowest_set_bit(*vac);
    const int q = lowest_set_bit(*fill);
    const double h = ints.h(p, q);
    if (std::abs(h) < kScreenedSingleThreshold) return 0.0;
    return excitation_phase(p, q, words(*same_j)) * h;
}

// compute_H_ij, short-cut when sparsity reports on-site-only two-electron
// integrals; a null sparsity means no summary is available.
template <class W>
inline double compute_H_ij_sparse(const DeterminantT<W>& det_i, const DeterminantT<W>& det_j,
                                  const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                  const SparsityInfo* sparsity) {
    return screened_element(det_i, det_j, DenseIntegrals(h1, eri), sparsity);
}

}  // namespace velnor_core
