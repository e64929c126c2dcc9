// Brute-force second quantisation for checking matrix elements.
//
// A small set of "active" orbitals (any orbital numbers of a width, for
// example around the word boundaries 63/64 and 127/128) is mapped to compact
// indices 0..M-1. A determinant over them becomes a Fock state of 2M modes:
// alpha modes 0..M-1, then beta modes M..2M-1, i.e. the state
// a+_{alpha, ascending} ... a+_{beta, ascending} |0>. Operators are applied
// one creator or annihilator at a time with the fermionic sign of the modes
// in front, so nothing here shares code with the kernels under test.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_test {

using velnor_core::DeterminantT;

// Random real integrals over M compact orbitals with the molecular
// permutation symmetries: h symmetric, (pq|rs) = (qp|rs) = (pq|sr) = (rs|pq).
struct CompactIntegrals {
    int m = 0;
    std::vector<double> h;  // m x m
    std::vector<double> g;  // m^4

    double hc(int p, int q) const { return h[p * m + q]; }
    double gc(int p, int q, int r, int s) const { return g[((p * m + q) * m + r) * m + s]; }

    static CompactIntegrals random(int m, unsigned seed, double scale = 0.3) {
        CompactIntegrals c;
        c.m = m;
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> nd(0.0, 1.0);
        c.h.assign(m * m, 0.0);
        for (int p = 0; p < m; ++p)
            for (int q = 0; q <= p; ++q) c.h[p * m + q] = c.h[q * m + p] = nd(rng);
        c.g.assign(static_cast<std::size_t>(m) * m * m * m, 0.0);
        auto at = [&](int p, int q, int r, int s) -> double& {
            return c.g[((p * m + q) * m + r) * m + s];
        };
        for (int p = 0; p < m; ++p)
            for (int q = 0; q < m; ++q)
                for (int r = 0; r < m; ++r)
                    for (int s = 0; s < m; ++s) at(p, q, r, s) = scale * nd(rng);
        // Average over the eight permutations.
        std::vector<double> sym(c.g.size());
        for (int p = 0; p < m; ++p)
            for (int q = 0; q < m; ++q)
                for (int r = 0; r < m; ++r)
                    for (int s = 0; s < m; ++s)
                        sym[((p * m + q) * m + r) * m + s] =
                            (at(p, q, r, s) + at(q, p, r, s) + at(p, q, s, r) + at(q, p, s, r) +
                             at(r, s, p, q) + at(s, r, p, q) + at(r, s, q, p) + at(s, r, q, p)) /
                            8.0;
        c.g = sym;
        return c;
    }
};

// Integral access over the active orbitals: orbital numbers of the
// determinant are translated to compact indices.
struct ActiveIntegrals {
    std::vector<int> orbitals;  // active orbital numbers, ascending
    std::vector<int> index;     // orbital number -> compact index, -1 if inactive
    CompactIntegrals c;

    ActiveIntegrals(std::vector<int> orbs, CompactIntegrals ints)
        : orbitals(std::move(orbs)), index(512, -1), c(std::move(ints)) {
        for (std::size_t x = 0; x < orbitals.size(); ++x) index[orbitals[x]] = static_cast<int>(x);
    }
    int ix(int p) const {
        const int i = index.at(p);
        if (i < 0) throw std::out_of_range("inactive orbital read");
        return i;
    }
    double h(int p, int q) const { return c.hc(ix(p), ix(q)); }
    double g(int p, int q, int r, int s) const { return c.gc(ix(p), ix(q), ix(r), ix(s)); }
    int m() const { return static_cast<int>(orbitals.size()); }
};

// Fock state of at most 64 modes.
using Fock = std::uint64_t;
using FockVector = std::map<Fock, double>;

// Applies a (create = false) or a+ (create = true) on one mode; returns
// false when the result vanishes.
inline bool apply_op(Fock& f, int mode, bool create, double& amp) {
    const Fock bit = Fock(1) << mode;
    if (create == static_cast<bool>(f & bit)) return false;
    if (__builtin_popcountll(f & (bit - 1)) & 1) amp = -amp;
    f ^= bit;
    return true;
}

template <class W>
Fock to_fock(const DeterminantT<W>& d, const ActiveIntegrals& act) {
    Fock f = 0;
    const int m = act.m();
    for (int x = 0; x < m; ++x) {
        if (velnor_core::test_bit(d.alpha, act.orbitals[x])) f |= Fock(1) << x;
        if (velnor_core::test_bit(d.beta, act.orbitals[x])) f |= Fock(1) << (m + x);
    }
    return f;
}

template <class W>
DeterminantT<W> from_fock(Fock f, const ActiveIntegrals& act) {
    DeterminantT<W> d{};
    const int m = act.m();
    for (int x = 0; x < m; ++x) {
        if (f & (Fock(1) << x)) velnor_core::set_bit(d.alpha, act.orbitals[x]);
        if (f & (Fock(1) << (m + x))) velnor_core::set_bit(d.beta, act.orbitals[x]);
    }
    return d;
}

// Calls visit(s, t, p, q, r, u, f, sign) for every spin pair (s, t) and
// compact orbitals with a+_ps a+_rt a_ut a_qs |ket> = sign |f> != 0.
template <class Visit>
void for_each_two_body_string(Fock ket, int m, Visit&& visit) {
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t)
            for (int p = 0; p < m; ++p)
                for (int q = 0; q < m; ++q)
                    for (int r = 0; r < m; ++r)
                        for (int u = 0; u < m; ++u) {
                            Fock f = ket;
                            double amp = 1.0;
                            if (apply_op(f, s * m + q, false, amp) &&
                                apply_op(f, t * m + u, false, amp) &&
                                apply_op(f, t * m + r, true, amp) &&
                                apply_op(f, s * m + p, true, amp))
                                visit(s, t, p, q, r, u, f, amp);
                        }
}

// H|ket> with H = sum h_pq a+_ps a_qs + 1/2 sum (pq|rs) a+_ps a+_rt a_st a_qs.
inline FockVector apply_hamiltonian(Fock ket, const CompactIntegrals& c) {
    FockVector out;
    const int m = c.m;
    for (int s = 0; s < 2; ++s)
        for (int p = 0; p < m; ++p)
            for (int q = 0; q < m; ++q) {
                Fock f = ket;
                double amp = c.hc(p, q);
                if (apply_op(f, s * m + q, false, amp) && apply_op(f, s * m + p, true, amp))
                    out[f] += amp;
            }
    for_each_two_body_string(ket, m, [&](int, int, int p, int q, int r, int u, Fock f, double sign) {
        out[f] += sign * (0.5 * c.gc(p, q, r, u));
    });
    return out;
}

// S^2|ket> = (S- S+ + Sz (Sz + 1))|ket>, S+ = sum a+_pa a_pb, S- = sum a+_pb a_pa.
inline FockVector apply_s2(Fock ket, int m) {
    FockVector out;
    const Fock alpha_mask = (Fock(1) << m) - 1;
    const double sz = 0.5 * (__builtin_popcountll(ket & alpha_mask) -
                             __builtin_popcountll(ket & ~alpha_mask));
    out[ket] += sz * (sz + 1.0);
    for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q) {
            Fock f = ket;
            double amp = 1.0;
            if (apply_op(f, m + p, false, amp) && apply_op(f, p, true, amp) &&
                apply_op(f, q, false, amp) && apply_op(f, m + q, true, amp))
                out[f] += amp;
        }
    return out;
}

// All determinants with n_alpha and n_beta electrons in the active orbitals.
template <class W>
std::vector<DeterminantT<W>> enumerate_determinants(const ActiveIntegrals& act, int n_alpha,
                                                    int n_beta) {
    std::vector<DeterminantT<W>> out;
    const int m = act.m();
    if (n_alpha < 0 || n_beta < 0 || n_alpha > m || n_beta > m) return out;
    for (Fock a = 0; a < (Fock(1) << m); ++a) {
        if (__builtin_popcountll(a) != n_alpha) continue;
        for (Fock b = 0; b < (Fock(1) << m); ++b) {
            if (__builtin_popcountll(b) != n_beta) continue;
            out.push_back(from_fock<W>(a | (b << m), act));
        }
    }
    return out;
}

}  // namespace velnor_test
