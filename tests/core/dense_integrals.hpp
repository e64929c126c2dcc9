// Dense integrals of n orbitals in the engine's layout: h1 n x n, eri n^4 in
// chemists' order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/integrals.hpp"

namespace velnor_test {

struct Integrals {
    int n = 0;
    velnor_core::OneBodyIntegrals h1;
    std::vector<double> eri;

    explicit Integrals(int n_orb)
        : n(n_orb),
          h1(n_orb, std::vector<double>(n_orb, 0.0)),
          eri(static_cast<std::size_t>(n_orb) * n_orb * n_orb * n_orb, 0.0) {}

    double& g(int p, int q, int r, int s) {
        return eri[velnor_core::eri_index(n, p, q, r, s)];
    }
    double g(int p, int q, int r, int s) const {
        return eri[velnor_core::eri_index(n, p, q, r, s)];
    }
    // Sets (pq|rs) and its seven images under the real permutation symmetry.
    void set_symmetric(int p, int q, int r, int s, double v) {
        g(p, q, r, s) = g(q, p, r, s) = g(p, q, s, r) = g(q, p, s, r) = v;
        g(r, s, p, q) = g(s, r, p, q) = g(r, s, q, p) = g(s, r, q, p) = v;
    }
    void set_h1(int p, int q, double v) { h1[p][q] = h1[q][p] = v; }
};

// Largest |a[i] - b[i]|; infinity when the sizes differ.
inline double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

inline double max_diff(const velnor_core::OneBodyIntegrals& a,
                       const velnor_core::OneBodyIntegrals& b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, max_diff(a[i], b[i]));
    return d;
}

}  // namespace velnor_test
