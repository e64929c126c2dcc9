// Model systems on a few active orbitals of a larger orbital set (for example
// around a word boundary).
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include "core/determinant.hpp"
#include "dense_integrals.hpp"
#include "second_quantization.hpp"

namespace velnor_test {

// Dense integrals of n_orb orbitals whose only non-zero entries are c's, placed
// on the active orbitals.
inline Integrals model_integrals(int n_orb, const std::vector<int>& active,
                                 const CompactIntegrals& c) {
    Integrals ints(n_orb);
    const int m = static_cast<int>(active.size());
    for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q) {
            ints.h1[active[p]][active[q]] = c.hc(p, q);
            for (int r = 0; r < m; ++r)
                for (int s = 0; s < m; ++s)
                    ints.g(active[p], active[q], active[r], active[s]) = c.gc(p, q, r, s);
        }
    return ints;
}

// Every determinant with n_alpha and n_beta electrons in the given orbitals.
template <class W>
std::vector<velnor_core::DeterminantT<W>> all_determinants(const std::vector<int>& orbitals,
                                                           int n_alpha, int n_beta) {
    const int m = static_cast<int>(orbitals.size());
    std::vector<W> alphas, betas;
    for (unsigned long mask = 0; mask < (1UL << m); ++mask) {
        const int c = __builtin_popcountl(mask);
        if (c != n_alpha && c != n_beta) continue;
        W s{};
        for (int x = 0; x < m; ++x)
            if ((mask >> x) & 1UL) velnor_core::set_bit(s, orbitals[x]);
        if (c == n_alpha) alphas.push_back(s);
        if (c == n_beta) betas.push_back(s);
    }
    std::vector<velnor_core::DeterminantT<W>> dets;
    for (const W& a : alphas)
        for (const W& b : betas) dets.push_back({a, b});
    return dets;
}

}  // namespace velnor_test
