// Generalized Fock matrix, orbital gradient and exact diagonal orbital
// Hessian over the rotation pairs, from the densities of one evaluation.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/integrals.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "orbitals/reduced_integrals.hpp"

namespace velnor_core {

// Orbital pairs (p, q), p < q, p outer and q inner: (0,1), (0,2), ..., (n-2,n-1).
// Pair k indexes every per-pair vector (gradient, Hessian diagonal, step).
using RotationPairs = std::vector<std::pair<std::int32_t, std::int32_t>>;
RotationPairs rotation_pairs(int n);

// gamma = partial trace of packed_2rdm / (N - 1), N = n_alpha + n_beta;
// zero when N <= 1.
void gamma_from_packed_2rdm(PackedDensities& densities);

// F(p, q) = sum_r gamma(p, r) h1[q][r] + sum_rst D2(p n + r, s n + t) (qr|st).
// F must be n x n; every element is overwritten.
void generalized_fock(const Eigen::MatrixXd& gamma, const PackedDensities& densities,
                      const OneBodyIntegrals& h1, const std::vector<double>& eri, int n,
                      Eigen::MatrixXd& F);

// g[k] = 2 (F(p, q) - F(q, p)) for pair k = (p, q); g must hold n_pairs values.
void rotation_pair_gradient(const RotationPairs& pairs, std::int64_t n_pairs, Eigen::VectorXd& g,
                            const Eigen::MatrixXd& F);

// The gradient and the exact diagonal of the orbital Hessian of each pair.
void gradient_hessian_diag_pairs(const OneBodyIntegrals& h1, const std::vector<double>& eri, int n,
                                 const RotationPairs& pairs, const PackedDensities& densities,
                                 const Eigen::MatrixXd& F, std::int64_t n_pairs,
                                 Eigen::VectorXd& g, Eigen::VectorXd& h);

// B0[k] = max(min_hess, h[k] / bfgs_init_div), a NaN quotient staying NaN.
void rotation_pair_hessian_diag(double min_hess, double bfgs_init_div, const RotationPairs& pairs,
                                std::int64_t n_pairs, Eigen::VectorXd& B0,
                                const PackedDensities& densities, const OneBodyIntegrals& h1,
                                const Eigen::MatrixXd& F, int n, const std::vector<double>& eri);

// The same over reduced integrals, for densities over the o orbitals of
// ints.occ (numbered as there): F is o x n, F(p, q) = sum_r gamma(p, r) h(q, r)
// + sum_rst D2(p o + r, s o + t) (q occ_r|occ_s occ_t); the rows of orbitals
// outside occ are zero and not stored.
void generalized_fock_rows(const Eigen::MatrixXd& gamma, const PackedDensities& densities,
                           const ReducedView& ints, Eigen::MatrixXd& F);

// Position of every orbital in occ, -1 for the others (n entries).
std::vector<int> occupied_index(const std::vector<int>& occ, int n);

// g[k] = 2 (F(p, q) - F(q, p)) from the rows of generalized_fock_rows; index
// as from occupied_index.
void rotation_pair_gradient_rows(const RotationPairs& pairs, const std::vector<int>& index,
                                 const Eigen::MatrixXd& F, Eigen::VectorXd& g);

// The exact Hessian diagonal h[k] of every pair from the rows of F, the
// densities over occ and reduced integrals with their Hessian blocks.
void rotation_pair_hessian_rows(const RotationPairs& pairs, const std::vector<int>& index,
                                const PackedDensities& densities, const ReducedView& ints,
                                const Eigen::MatrixXd& F, Eigen::VectorXd& h);

// max(a, b) that keeps a NaN b: a when a > b, else b.
inline double floor_keeping_nan(double a, double b) { return a > b ? a : b; }

// Energy of the densities with the integrals h1 and eri (no nuclear term):
// sum gamma(p, q) h1[p][q] + 1/2 sum_{P,Q} D[P][Q] (ps|qr), P = p n + s, Q = q n + r.
double energy_from_packed_densities(const PackedDensities& densities, const OneBodyIntegrals& h1,
                                    const std::vector<double>& eri);

}  // namespace velnor_core
