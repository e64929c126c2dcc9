// Orbital gradient, approximate-Newton step data and one approximate-Newton
// step of a fixed CI expansion, for every determinant width.
#pragma once

#include <tuple>
#include <vector>

#include <Eigen/Dense>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "orbitals/orbopt_fock.hpp"

namespace velnor_core {

// Rotation pairs, the step -g / max(min_hess, h) over them and ||g||.
struct NewtonStepData {
    RotationPairs pairs;
    Eigen::VectorXd step;
    double grad_norm = 0.0;
};

// Orbital and electron counts of an orbital-optimisation call, as checked.
struct OrbitalProblem {
    int n_orb = 0;
    int n_alpha = 0;
    int n_beta = 0;
};

// Checks the arguments of the orbital entries and resolves the counts:
// n_orb < 1 means the row count of h1, otherwise it must equal it, and
// 1 <= n_orb <= 64 K; eri holds n_orb^4 values; one coefficient per
// determinant; with `recount`, n_alpha or n_beta < 1 takes both counts from
// the first determinant; every determinant holds n_alpha and n_beta electrons
// below n_orb, at least two in all; no determinant is listed twice; fewer than
// 2^31 determinants. With `coeffs_optional` an empty coeffs passes too (the
// optimisers then find their own start). Throws std::invalid_argument. dets
// must not be empty.
template <class W>
OrbitalProblem check_orbital_problem(const std::vector<DeterminantT<W>>& dets,
                                     const std::vector<double>& coeffs,
                                     const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                     int n_orb, int n_alpha, int n_beta, bool recount,
                                     bool coeffs_optional = false);

// Packed two-body density and gamma of coeffs over the connection lists of
// dets, with the counts of pb (unchecked).
template <class W>
PackedDensities evaluate_orbital_densities(const std::vector<DeterminantT<W>>& dets,
                                           const std::vector<double>& coeffs,
                                           const OrbitalProblem& pb,
                                           const ConnectionLists& lists);
// The same with the lists found anew by `finder` (of dets, `entries` in all).
template <class W>
PackedDensities evaluate_orbital_densities(const std::vector<DeterminantT<W>>& dets,
                                           const std::vector<double>& coeffs,
                                           const OrbitalProblem& pb,
                                           const ConnectionFinder<W>& finder,
                                           std::size_t entries);

// Connection lists, packed density, gamma, F, then per rotation pair the
// gradient g and exact Hessian diagonal h; returns the pairs, the step
// -g[k] / max(min_hess, h[k]) and ||g||. The counts are used as given (and
// checked). Empty dets and coeffs give the empty result.
template <class W>
NewtonStepData orbital_gradient_and_hessian_diag(const std::vector<DeterminantT<W>>& dets,
                                                 const std::vector<double>& coeffs,
                                                 const OneBodyIntegrals& h1,
                                                 const std::vector<double>& eri, int n_orb,
                                                 double min_hess, int n_alpha, int n_beta);

// The n x n orbital gradient 2 (F - F^T); 0 x 0 for an empty expansion.
template <class W>
Eigen::MatrixXd orbital_gradient(const std::vector<DeterminantT<W>>& dets,
                                 const std::vector<double>& coeffs, const OneBodyIntegrals& h1,
                                 const std::vector<double>& eri, int n_orb, int n_alpha,
                                 int n_beta);

// One approximate-Newton step: (U, h1 rotated, eri rotated, ||g|| before the
// step, energy of the unchanged expansion in the rotated orbitals). The step
// is scaled by step_scale, zeroed when not finite, and scaled down so that
// its largest element is max_param when max_param > 0. Without
// rotate_integrals the integrals come back empty and the energy 0.
template <class W>
std::tuple<Eigen::MatrixXd, OneBodyIntegrals, std::vector<double>, double, double>
orbital_approx_newton_step(const std::vector<DeterminantT<W>>& dets,
                           const std::vector<double>& coeffs, const OneBodyIntegrals& h1,
                           const std::vector<double>& eri, int n_orb, int n_alpha, int n_beta,
                           bool rotate_integrals, double step_scale, double min_hess,
                           double max_param);

}  // namespace velnor_core
