// Comparison of two spin strings of one spin and the sign of a two-creator,
// two-annihilator operator string on one spin string.
#pragma once

#include <cstdint>

#include "core/determinant.hpp"
#include "orbitals/spin_word_phase.hpp"

namespace velnor_core {

struct ExcitationInfo {
    std::int32_t level = 0;             // emptied orbitals, capped at 2
    std::int32_t holes[2] = {-1, -1};   // lowest two orbitals set in `from`, clear in `to`
    std::int32_t particles[2] = {-1, -1};  // lowest two set in `to`, clear in `from`
    std::int32_t sign = 1;              // 0 when the hole and particle counts differ
};

// How `to` arises from `from`. With more than two holes or particles the two
// lowest of each are reported with the sign of that double move.
template <class W>
inline ExcitationInfo excitation_analysis(const W& from, const W& to) {
    ExcitationInfo e;
    const unsigned long* f = words(from);
    const unsigned long* t = words(to);
    int nh = 0, np = 0;
    for (int w = 0; w < kWords<W>; ++w) {
        unsigned long h = f[w] & ~t[w];
        unsigned long p = t[w] & ~f[w];
        while (h && nh < 2) {
            e.holes[nh++] = 64 * w + __builtin_ctzl(h);
            h &= h - 1;
        }
        while (p && np < 2) {
            e.particles[np++] = 64 * w + __builtin_ctzl(p);
            p &= p - 1;
        }
    }
    e.level = nh < 2 ? nh : 2;
    if (e.level != np) {
        e.sign = 0;
    } else if (e.level == 1) {
        e.sign = excitation_phase(e.particles[0], e.holes[0], f);
    } else if (e.level == 2) {
        W moved = from;
        clear_bit(moved, e.holes[0]);
        set_bit(moved, e.particles[0]);
        e.sign = excitation_phase(e.particles[0], e.holes[0], f) *
                 excitation_phase(e.particles[1], e.holes[1], words(moved));
    }
    return e;
}

// Parity sign of the set orbitals of s below orbital p.
inline int sign_below(int p, const unsigned long* s) { return excitation_phase(-1, p, s); }

// Sign of a+_p a+_q a_r a_t on s (t applied first). Occupancy is not checked:
// clearing a clear orbital or setting a set one leaves the string unchanged.
template <class W>
inline std::int32_t orbital_double_excitation_sign(const W& s, int p, int q, int r, int t) {
    if constexpr (kWords<W> == 1) return double_excitation_sign_word(s, t, r, p, q);
    W c = s;
    int sign = sign_below(t, words(c));
    clear_bit(c, t);
    sign *= sign_below(r, words(c));
    clear_bit(c, r);
    sign *= sign_below(q, words(c));
    set_bit(c, q);
    sign *= sign_below(p, words(c));
    return sign;
}

}  // namespace velnor_core
