// Wave functions and brute-force densities for the orbital-optimisation tests.
#pragma once

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "../core/dense_integrals.hpp"
#include "../core/model_integrals.hpp"
#include "../core/second_quantization.hpp"
#include "core/determinant.hpp"

namespace velnor_test {

// A CI expansion on n_orb orbitals of width K.
template <int K>
struct Expansion {
    int n_orb = 0;
    std::vector<velnor_core::Determinant<K>> dets;
    std::vector<double> coeffs;
};

// All determinants with n_alpha and n_beta electrons in `orbitals`, in a
// shuffled order, a random `keep` fraction of them, random coefficients.
template <int K>
Expansion<K> random_expansion(int n_orb, const std::vector<int>& orbitals, int n_alpha,
                              int n_beta, double keep, unsigned seed) {
    Expansion<K> e;
    e.n_orb = n_orb;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const auto& d : all_determinants<velnor_core::SpinString<K>>(orbitals, n_alpha, n_beta))
        if (u(rng) < keep) e.dets.push_back(d);
    std::shuffle(e.dets.begin(), e.dets.end(), rng);
    std::normal_distribution<double> g;
    for (std::size_t i = 0; i < e.dets.size(); ++i) e.coeffs.push_back(g(rng));
    return e;
}

// The same expansion in another width (orbitals below 64).
template <int K2, int K1>
Expansion<K2> widen(const Expansion<K1>& e) {
    Expansion<K2> out;
    out.n_orb = e.n_orb;
    out.coeffs = e.coeffs;
    for (const auto& d : e.dets) {
        velnor_core::Determinant<K2> w{};
        for (int p = 0; p < velnor_core::kMaxOrbitals<velnor_core::SpinString<K1>>; ++p) {
            if (velnor_core::test_bit(d.alpha, p)) velnor_core::set_bit(w.alpha, p);
            if (velnor_core::test_bit(d.beta, p)) velnor_core::set_bit(w.beta, p);
        }
        out.dets.push_back(w);
    }
    return out;
}

// Brute-force densities over the active orbitals (compact indices 0..m-1):
//   d2[((p m + q) m + r) m + s] = sum_{st} <a+_{p s} a+_{r t} a_{s t} a_{q s}>,
//   d1[p m + q] = sum_s <a+_{p s} a_{q s}>.
struct BruteDensities {
    int m = 0;
    std::vector<double> d1, d2;
};

template <int K>
BruteDensities brute_densities(const Expansion<K>& e, const std::vector<int>& orbitals) {
    CompactIntegrals none;
    none.m = static_cast<int>(orbitals.size());
    const ActiveIntegrals act(orbitals, none);
    const int m = act.m();
    std::map<Fock, double> psi;
    for (std::size_t i = 0; i < e.dets.size(); ++i) psi[to_fock(e.dets[i], act)] += e.coeffs[i];
    BruteDensities b;
    b.m = m;
    b.d1.assign(m * m, 0.0);
    b.d2.assign(static_cast<std::size_t>(m) * m * m * m, 0.0);
    auto coeff = [&](Fock f) {
        const auto it = psi.find(f);
        return it == psi.end() ? 0.0 : it->second;
    };
    for (const auto& [ket, c] : psi) {
        for (int s = 0; s < 2; ++s)
            for (int p = 0; p < m; ++p)
                for (int q = 0; q < m; ++q) {
                    Fock f = ket;
                    double amp = c;
                    if (apply_op(f, s * m + q, false, amp) && apply_op(f, s * m + p, true, amp))
                        b.d1[p * m + q] += coeff(f) * amp;
                }
        for_each_two_body_string(ket, m, [&](int, int, int p, int q, int r, int u, Fock f,
                                             double sign) {
            b.d2[((p * m + q) * m + r) * m + u] += coeff(f) * (c * sign);
        });
    }
    return b;
}

}  // namespace velnor_test
