// Model Hamiltonians and an exact dense reference for the selection tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "core/slater_condon.hpp"

namespace velnor_test {

using velnor_core::DeterminantT;
using velnor_core::OneBodyIntegrals;

// Integrals for n_orb orbitals. eri is a flat array of n_orb^4 values addressed through eri_index,
// with every symmetry-related position stored, so code that changes one value must also write its
// permutations.
struct ModelSystem {
    int n_orb = 0;
    OneBodyIntegrals h1;
    std::vector<double> eri;
};

// Random real integrals with the molecular permutation symmetries; orbital
// energies rise with the orbital index so the low orbitals dominate.
inline ModelSystem random_molecule(int n, unsigned seed, double scale = 0.3) {
    ModelSystem s;
    s.n_orb = n;
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    s.h1.assign(n, std::vector<double>(n, 0.0));
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q) s.h1[p][q] = s.h1[q][p] = 0.3 * nd(rng);
    // Adds the rising levels -2.0, -1.3, -0.6 and so on to the random diagonal, whose spread is
    // only 0.3.
    for (int p = 0; p < n; ++p) s.h1[p][p] += -2.0 + 0.7 * p;
    const std::size_t nn = static_cast<std::size_t>(n);
    std::vector<double> raw(nn * nn * nn * nn);
    for (double& x : raw) x = scale * nd(rng);
    auto at = [&](int p, int q, int r, int t) { return raw[velnor_core::eri_index(nn, p, q, r, t)]; };
    // The average reads raw and writes to a separate array; averaging in place would mix finished
    // values into later sums. Summing over all eight permutations gives related positions the same
    // value up to rounding.
    s.eri.assign(raw.size(), 0.0);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
                for (int t = 0; t < n; ++t)
                    s.eri[velnor_core::eri_index(nn, p, q, r, t)] =
                        (at(p, q, r, t) + at(q, p, r, t) + at(p, q, t, r) + at(q, p, t, r) +
                         at(r, t, p, q) + at(t, r, p, q) + at(r, t, q, p) + at(t, r, q, p)) / 8.0;
    // (pp|pp) is its own image under every permutation, so this shift leaves the symmetry intact.
    for (int p = 0; p < n; ++p) s.eri[velnor_core::eri_index(nn, p, p, p, p)] += 1.0;
    return s;
}

// Hubbard ring: hopping -t between neighbours, on-site repulsion U only. A
// non-zero disorder adds site energies drawn from [-disorder, disorder], which
// lifts the ring's degeneracies.
inline ModelSystem hubbard_ring(int n, double t, double u, double disorder = 0.0,
                                unsigned seed = 1) {
    ModelSystem s;
    s.n_orb = n;
    s.h1.assign(n, std::vector<double>(n, 0.0));
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> site(-disorder, disorder);
    if (disorder > 0.0)
        for (int p = 0; p < n; ++p) s.h1[p][p] = site(rng);
    // Assignment, not addition, matters for n = 2, where both bonds are the same pair and the
    // hopping stays -t. For n = 1 the neighbour is the orbital itself, and the test keeps the site
    // energy from being overwritten.
    for (int p = 0; p < n; ++p) {
        const int q = (p + 1) % n;
        if (q != p) s.h1[p][q] = s.h1[q][p] = -t;
    }
    const std::size_t nn = static_cast<std::size_t>(n);
    s.eri.assign(nn * nn * nn * nn, 0.0);
    for (int p = 0; p < n; ++p) s.eri[velnor_core::eri_index(nn, p, p, p, p)] = u;
    return s;
}

// Copies bits 0 to 63 only; in wider strings the higher orbitals stay empty.
template <class W>
W string_of_mask(unsigned long mask) {
    W s{};
    for (int p = 0; p < 64; ++p)
        if ((mask >> p) & 1UL) velnor_core::set_bit(s, p);
    return s;
}

// Every determinant with n_alpha and n_beta electrons in n orbitals.
template <class W>
std::vector<DeterminantT<W>> full_space(int n, int n_alpha, int n_beta) {
    // Walks all 2^n masks for each spin, so n must be small and below 64. Alpha is the outer loop
    // and both masks ascend; 6 orbitals with 3 and 2 electrons give 20 * 15 = 300 determinants.
    std::vector<DeterminantT<W>> out;
    for (unsigned long a = 0; a < (1UL << n); ++a) {
        if (__builtin_popcountl(a) != n_alpha) continue;
        for (unsigned long b = 0; b < (1UL << n); ++b)
            if (__builtin_popcountl(b) == n_beta)
                out.push_back({string_of_mask<W>(a), string_of_mask<W>(b)});
    }
    return out;
}

template <class W>
Eigen::MatrixXd dense_hamiltonian(const std::vector<DeterminantT<W>>& dets, const ModelSystem& s) {
    const int n = static_cast<int>(dets.size());
    // Computes the lower triangle and mirrors it, which makes the matrix exactly symmetric.
    Eigen::MatrixXd h(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            h(i, j) = h(j, i) = velnor_core::compute_H_ij(dets[i], dets[j], s.h1, s.eri);
    return h;
}

struct GroundState {
    double energy = 0.0;
    Eigen::VectorXd vector;
};

// Eigen sorts the eigenvalues in ascending order, so column 0 belongs to the lowest. Its sign is
// arbitrary, and for a degenerate lowest level so is the choice of vector, which makes overlaps
// with it meaningful only when that level is single. An empty list gives energy 0 and an empty
// vector.
template <class W>
GroundState dense_ground_state(const std::vector<DeterminantT<W>>& dets, const ModelSystem& s) {
    if (dets.empty()) return {};
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(dense_hamiltonian(dets, s));
    return {solver.eigenvalues()(0), solver.eigenvectors().col(0)};
}

// |<a|b>| for unit vectors: 1 when they agree up to sign.
inline double overlap_magnitude(const std::vector<double>& a, const Eigen::VectorXd& b) {
    // The loop runs over a, so b must have at least as many elements.
    double dot = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b(static_cast<Eigen::Index>(i));
    return std::fabs(dot);
}

// Returns the norm itself, not its square: {3, 4} gives 5.
inline double norm2(const std::vector<double>& a) {
    double s = 0.0;
    for (double x : a) s += x * x;
    return std::sqrt(s);
}

}  // namespace velnor_test
