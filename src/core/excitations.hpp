// Every single and double excitation of a determinant within orbitals
// 0 .. n_orb-1.
#pragma once

#include <cstdint>
#include <vector>

#include "core/determinant.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

// Alpha singles, alpha-alpha doubles, beta singles, beta-beta doubles, then
// alpha-beta doubles, each block in the lexicographic order of (occupied,
// virtual) orbitals. Bits at or above n_orb are never moved. n_orb <= 0 gives
// an empty list; n_orb is taken at most up to the width's capacity.
template <class W>
std::vector<DeterminantT<W>> generate_excitations(const DeterminantT<W>& det, int n_orb);

// Number of determinants generate_excitations returns (saturating).
template <class W>
inline std::uint64_t count_excitations(const DeterminantT<W>& det, int n_orb) {
    const int n = n_orb < kMaxOrbitals<W> ? n_orb : kMaxOrbitals<W>;
    if (n <= 0) return 0;
    const W inside = low_bits_string<W>(n);
    const std::uint64_t oa = popcount(bit_and(det.alpha, inside));
    const std::uint64_t ob = popcount(bit_and(det.beta, inside));
    const std::uint64_t va = n - oa;
    const std::uint64_t vb = n - ob;
    auto pairs = [](std::uint64_t k) { return k * (k - (k > 0)) / 2; };
    std::uint64_t total = sat_mul(oa, va);
    total = sat_add(total, sat_mul(pairs(oa), pairs(va)));
    total = sat_add(total, sat_mul(ob, vb));
    total = sat_add(total, sat_mul(pairs(ob), pairs(vb)));
    total = sat_add(total, sat_mul(sat_mul(oa, va), sat_mul(ob, vb)));
    return total;
}

}  // namespace velnor_core
