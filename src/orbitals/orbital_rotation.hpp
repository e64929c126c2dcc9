// Orbital rotations: the orthogonal matrix of a step over the rotation
// pairs, and the integrals in the rotated orbitals.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "core/integrals.hpp"
#include "orbitals/orbopt_fock.hpp"
#include "orbitals/reduced_integrals.hpp"

namespace velnor_core {

// U = exp(K) with K(p, q) = -x[k], K(q, p) = x[k] for pair k = (p, q): an
// n x n orthogonal matrix whose column i expands new orbital i in the old
// ones. Throws std::invalid_argument for a non-finite step, a step shorter
// than the pair list, a pair outside 0 <= p < q < n, or a failed
// eigen-decomposition.
Eigen::MatrixXd rotation_from_step(const Eigen::VectorXd& x, const RotationPairs& pairs, int n);

// h1_out = U^T h1 U and eri_out(ab|cd) = sum_pqrs U(p,a) U(q,b) U(r,c) U(s,d) (pq|rs),
// n the row count of h1. The outputs may be the input objects. Throws
// std::invalid_argument when h1 is not square, eri does not hold n^4 values
// or U is not n x n, and std::runtime_error when the two n^4 working arrays
// would not fit in the available memory.
void rotate_orbital_integrals(const OneBodyIntegrals& h1, const std::vector<double>& eri,
                              const Eigen::MatrixXd& U, OneBodyIntegrals& h1_out,
                              std::vector<double>& eri_out);

// The reduced integrals of the basis of h1 and eri (n x n and n^4, unchecked).
ReducedIntegrals reduce_integrals(const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                  const std::vector<int>& occ, bool hessian_blocks);

// The reduced integrals of the basis U (column i = new orbital i over the
// orbitals of h1 and eri), computed from h1 and eri without rotating the
// rest: about n^4 o multiply-adds, twice that with the Hessian blocks,
// against 4 n^5 for all integrals. Sizes as for rotate_orbital_integrals.
ReducedIntegrals rotate_reduced_integrals(const OneBodyIntegrals& h1,
                                          const std::vector<double>& eri,
                                          const Eigen::MatrixXd& U, const std::vector<int>& occ,
                                          bool hessian_blocks);

}  // namespace velnor_core
