// Orbital-rotation gradient of a CI expansion from its exact one- and
// two-body densities, for every determinant width.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"

namespace velnor_core {

// Densities of an expansion over the m orbitals occupied in at least one
// determinant (`orbitals`, ascending; every other element is zero), summed as
// sum_IJ c_I c_J <D_J| ... |D_I> over all ordered pairs (coefficients used as
// given), flat and row-major with p, q, r, s positions in `orbitals`:
//   gamma[p*m + q]                    = sum_s <a+_ps a_qs>
//   Gamma_aa[((p*m + q)*m + r)*m + s] = <a+_pa a+_qa a_sa a_ra>, Gamma_bb alike,
//   Gamma_ab[((p*m + q)*m + r)*m + s] = <a+_pa a+_qb a_sb a_ra>.
// With the same-spin blocks combined, Gamma_aa holds Gamma_aa + Gamma_bb and
// Gamma_bb is empty.
struct OrbitalGradientDensities {
    std::vector<int> orbitals;
    std::vector<double> gamma;
    std::vector<double> Gamma_aa;
    std::vector<double> Gamma_bb;
    std::vector<double> Gamma_ab;
};

// Accumulates the densities over the determinant pairs within a double
// excitation; pairs with |c_I c_J| < 1e-15, and pairs whose determinants hold
// different electron counts of a spin, contribute nothing. Threads are bounded
// by the available memory (three, or two combined, m^4 buffers per thread).
// Requires: coeffs at least as long as dets.
template <class W>
OrbitalGradientDensities orbital_gradient_densities(const std::vector<DeterminantT<W>>& dets,
                                                    const std::vector<double>& coeffs,
                                                    bool combine_same_spin = false);

// Checks the arguments of compute_orbital_gradient for a width of
// `capacity` orbitals; throws std::invalid_argument naming the argument.
// h1 n x n with n == n_orb in 1..capacity, eri of n^4 values, one coefficient
// per determinant, no orbital at or beyond n_orb, every determinant with the
// electron counts of dets[0], attentive orbitals in range and distinct.
template <class W>
void check_orbital_gradient_arguments(const std::vector<DeterminantT<W>>& dets,
                                      const std::vector<double>& coeffs,
                                      const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                      int n_orb, const std::vector<int>& attentive_orbitals);

// The gradient G[p][q] = 2 (F[q*n + p] - F[p*n + q]) and the diagonal
// F[p*n + p] of the generalized Fock matrix
//   F[p*n + q] = sum_k h1[p][k] gamma[k*n + q] + sum_jkl (pj|kl) d[q,j,k,l],
// d the spin-summed two-body density in chemists' order. An empty
// attentive list computes everything; otherwise only rows and columns of the
// listed orbitals (read as a set, entries outside 0..n_orb-1 ignored) are
// filled and every other entry is 0. n_elec is not used. An empty dets
// returns two empty lists. Bad arguments are refused as by
// check_orbital_gradient_arguments; RuntimeError when one thread's working
// arrays do not fit in the available memory.
template <class W>
std::pair<OneBodyIntegrals, std::vector<double>> compute_orbital_gradient(
    const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb, int n_elec,
    const std::vector<int>& attentive_orbitals);

// Width-independent steps on the densities (n = n_orb, `attentive` sorted,
// distinct and within range; used when `restricted`): the gradient and the
// Fock diagonal.
std::pair<OneBodyIntegrals, std::vector<double>> orbital_gradient_from_densities(
    const OrbitalGradientDensities& densities, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, int n_orb, const std::vector<int>& attentive,
    bool restricted);

}  // namespace velnor_core
