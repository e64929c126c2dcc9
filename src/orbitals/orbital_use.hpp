// What a determinant list makes of the orbitals: the ones it occupies, and
// the rotation pairs its ground-state energy depends on.
#pragma once

#include <cstdint>
#include <vector>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"
#include "core/spin_string.hpp"
#include "orbitals/orbopt_fock.hpp"

namespace velnor_core {

struct OrbitalUse {
    // Orbitals occupied in some determinant, ascending; the others are empty
    // in every determinant and enter the energy through no integral.
    std::vector<int> occupied;
    // Per rotation pair: 1 when rotating the pair can change the energy, 0
    // when the list holds, with every determinant, each one the pair's
    // excitations (p -> q, q -> p, either spin) make of it. The rotation
    // then maps the list's space onto itself and leaves its energy as it
    // is: pairs of two orbitals filled in every determinant or empty in
    // every determinant, and the active pairs of a complete active space.
    std::vector<std::uint8_t> rotated;
};

namespace orbital_use_detail {

// Whether every determinant's excitations within pair (p, q) are listed.
template <class W>
bool pair_closed(const std::vector<DeterminantT<W>>& dets,
                 const FlatSet<DeterminantT<W>>& listed, int p, int q) {
    for (const auto& d : dets) {
        for (int spin = 0; spin < 2; ++spin) {
            const W& s = spin == 0 ? d.alpha : d.beta;
            if (test_bit(s, p) == test_bit(s, q)) continue;
            DeterminantT<W> e = d;
            W& t = spin == 0 ? e.alpha : e.beta;
            flip_bit(t, p);
            flip_bit(t, q);
            if (!listed.contains(e)) return false;
        }
    }
    return true;
}

}  // namespace orbital_use_detail

// The use of n orbitals by dets (distinct determinants within n orbitals).
template <class W>
OrbitalUse orbital_use(const std::vector<DeterminantT<W>>& dets, int n,
                       const RotationPairs& pairs) {
    OrbitalUse out;
    W any{}, every{};
    if (!dets.empty()) every = bit_and(dets.front().alpha, dets.front().beta);
    for (const auto& d : dets) {
        any = bit_or(any, bit_or(d.alpha, d.beta));
        every = bit_and(every, bit_and(d.alpha, d.beta));
    }
    for (int p = 0; p < n; ++p)
        if (test_bit(any, p)) out.occupied.push_back(p);
    FlatSet<DeterminantT<W>> listed(dets.begin(), dets.end());
    out.rotated.resize(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const int p = pairs[k].first, q = pairs[k].second;
        const bool both_empty = !test_bit(any, p) && !test_bit(any, q);
        const bool both_filled = test_bit(every, p) && test_bit(every, q);
        out.rotated[k] = !(both_empty || both_filled ||
                           orbital_use_detail::pair_closed(dets, listed, p, q));
    }
    return out;
}

// The determinants over the orbitals occ alone: orbital occ[r] becomes
// orbital r (every occupied orbital of dets must be in occ).
template <class W>
std::vector<DeterminantT<W>> compact_determinants(const std::vector<DeterminantT<W>>& dets,
                                                  const std::vector<int>& occ) {
    std::vector<DeterminantT<W>> out(dets.size());
    for (std::size_t i = 0; i < dets.size(); ++i)
        for (std::size_t r = 0; r < occ.size(); ++r) {
            if (test_bit(dets[i].alpha, occ[r])) set_bit(out[i].alpha, static_cast<int>(r));
            if (test_bit(dets[i].beta, occ[r])) set_bit(out[i].beta, static_cast<int>(r));
        }
    return out;
}

}  // namespace velnor_core
