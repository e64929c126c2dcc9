// Definition of generate_excitations; included by excitations.per_width.cpp.
#pragma once

#include <vector>

#include "core/excitations.hpp"

namespace velnor_core {

template <class W>
std::vector<DeterminantT<W>> generate_excitations(const DeterminantT<W>& det, int n_orb) {
    using Det = DeterminantT<W>;
    std::vector<Det> out;
    const int n = n_orb < kMaxOrbitals<W> ? n_orb : kMaxOrbitals<W>;
    if (n <= 0) return out;

    std::vector<int> occ_a, vir_a, occ_b, vir_b;
    for (int p = 0; p < n; ++p) {
        (test_bit(det.alpha, p) ? occ_a : vir_a).push_back(p);
        (test_bit(det.beta, p) ? occ_b : vir_b).push_back(p);
    }

    // Singles then same-spin doubles of one spin string.
    auto same_spin = [&](W Det::*spin, const std::vector<int>& occ, const std::vector<int>& vir) {
        for (int i : occ)
            for (int a : vir) {
                Det d = det;
                flip_bit(d.*spin, i);
                flip_bit(d.*spin, a);
                out.push_back(d);
            }
        const std::size_t no = occ.size();
        const std::size_t nv = vir.size();
        for (std::size_t p = 0; p < no; ++p)
            for (std::size_t q = p + 1; q < no; ++q)
                for (std::size_t x = 0; x < nv; ++x)
                    for (std::size_t y = x + 1; y < nv; ++y) {
                        Det d = det;
                        flip_bit(d.*spin, occ[p]);
                        flip_bit(d.*spin, occ[q]);
                        flip_bit(d.*spin, vir[x]);
                        flip_bit(d.*spin, vir[y]);
                        out.push_back(d);
                    }
    };
    same_spin(&Det::alpha, occ_a, vir_a);
    same_spin(&Det::beta, occ_b, vir_b);

    for (int i : occ_a)
        for (int a : vir_a)
            for (int j : occ_b)
                for (int b : vir_b) {
                    Det d = det;
                    flip_bit(d.alpha, i);
                    flip_bit(d.alpha, a);
                    flip_bit(d.beta, j);
                    flip_bit(d.beta, b);
                    out.push_back(d);
                }
    return out;
}

}  // namespace velnor_core
