// Densities of one evaluation of the orbital optimisation: the spin-summed
// two-body density in pair-packed form and the one-body density.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "core/determinant.hpp"
#include "orbitals/connection_lists.hpp"

namespace velnor_core {

// Length n^2 (n^2 + 1) / 2 of a packed two-body density of n orbitals.
inline std::size_t packed_2rdm_size(int n) {
    const std::size_t m = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    return m * (m + 1) / 2;
}

// The width-independent part of a density evaluation.
//   packed_2rdm: D[P][Q] = sum_{sigma,tau} <a+_{p sigma} a+_{r tau} a_{s tau} a_{q sigma}>
//     for P = p n + q, Q = r n + s (chemists' pair order), symmetric, its lower
//     triangle stored row by row: (P, Q), P >= Q, at Q + P (P + 1) / 2.
//   gamma: gamma(p, q) = sum_sigma <a+_{p sigma} a_{q sigma}>.
// Coefficients are used as given (no normalisation).
struct PackedDensities {
    std::int32_t n_orb = 0;
    std::int32_t n_alpha = 0;
    std::int32_t n_beta = 0;
    Eigen::MatrixXd gamma;
    std::vector<double> packed_2rdm;

    // D[P][Q] for pair indices below n^2.
    double d2(std::uint64_t P, std::uint64_t Q) const {
        return P >= Q ? packed_2rdm[Q + P * (P + 1) / 2] : packed_2rdm[P + Q * (Q + 1) / 2];
    }
};

// One density evaluation of a determinant expansion; refers to the caller's
// determinants and coefficients.
template <class W>
struct OrbOptDensities : PackedDensities {
    const std::vector<DeterminantT<W>>& dets;
    const std::vector<double>& coeffs;

    OrbOptDensities(const std::vector<DeterminantT<W>>& d, const std::vector<double>& c,
                    int n, int na, int nb)
        : dets(d), coeffs(c) {
        n_orb = n;
        n_alpha = na;
        n_beta = nb;
    }

    // Replaces packed_2rdm by the density of the expansion, visiting the
    // pairs of the connection lists of `dets`. Requires every determinant to
    // hold n_alpha and n_beta electrons below n_orb, distinct determinants
    // and one coefficient per determinant. Runs on fewer threads when the
    // per-thread arrays would not fit in memory; throws std::runtime_error
    // with the estimate when one thread does not fit.
    void build_packed_2rdm(const ConnectionLists& lists);
    // The same, each list found anew by `finder` (of `dets`, with `entries`
    // entries in all) instead of being held.
    void build_packed_2rdm(const ConnectionFinder<W>& finder, std::size_t entries);

private:
    // row_of(i, singles, scratch) -> list i.
    template <class RowOf>
    void accumulate_pairs(std::int32_t rows, std::size_t entries, RowOf&& row_of);
};

}  // namespace velnor_core
