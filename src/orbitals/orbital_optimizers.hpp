// Orbital optimisers of a fixed determinant list: approximate Newton and BFGS,
// each with a backtracking line search that re-diagonalises the list in every
// trial basis.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Dense>

#include "core/determinant.hpp"
#include "core/integrals.hpp"

namespace velnor_core {

// (energy, gradient norm) entries of an optimisation.
using OrbOptTrace = std::vector<std::array<double, 2>>;

// (U, h1, eri, grad_norm, energy, converged, iterations, trace): U the
// accumulated rotation (column i = new orbital i over the old ones), h1 and
// eri the inputs rotated by U (empty without rotate_integrals).
using OrbOptResult = std::tuple<Eigen::MatrixXd, OneBodyIntegrals, std::vector<double>, double,
                                double, bool, int, OrbOptTrace>;

// (h1, eri, guess coefficients) -> (lowest energy, its coefficients, one per
// determinant in list order). An empty function means the built-in solver.
using OrbOptEnergyCallback = std::function<std::tuple<double, std::vector<double>>(
    const OneBodyIntegrals&, const std::vector<double>&, const std::vector<double>&)>;

// What both optimisers share:
// - Only pairs whose rotation can change the energy are rotated (not those
//   the list is closed under: core-core, virtual-virtual, the active pairs of
//   a complete active space); the gradient norm covers every pair.
// - Each trial basis gets only the integrals the list's energy and gradient
//   read (every first index, the others within the occupied orbitals), from
//   the input integrals and the accumulated rotation; the returned integrals
//   are the input rotated by the final U once.
// - The first solve starts from the given coefficients when they hold one
//   value per determinant (BFGS), else from a random vector; later solves
//   start from the current coefficients and run to davidson_tol or to
//   a tenth of the current gradient norm, whichever is tighter; a point
//   whose coefficients turn out looser than that is solved again before its
//   gradient is tested.
// - A trial is accepted when its energy is not above the current one by more
//   than max(1e-12 max(|E|, 1), ls_energy_tol) and, where the change lies
//   within the noise of the solves, when the gradients at both ends put the
//   energy change along the step at or below zero.
// - Converged means a gradient norm below grad_tol; an energy change below
//   energy_tol ends the run only at such a point (without a gradient test,
//   grad_tol <= 0, after a step the line search did not shorten).
// - Step components are held within +-max_param each. A pair of negative
//   diagonal curvature whose gradient is at rounding level (a point that is
//   stationary by symmetry only) is stepped as if its gradient were 1e-7:
//   the escape does not wait for rounding noise to grow.
// Energies exclude the nuclear repulsion. Throws std::invalid_argument for
// inconsistent arguments and std::runtime_error when the working set does not
// fit in memory.

// Approximate Newton: step -g / max(min_hess, h) with the exact Hessian
// diagonal h of the current point. In a convex region the step is
// extrapolated over the last full steps (up to 8; Anderson mixing of the
// steps and the points they started from); otherwise, and when the
// extrapolation does not descend or its line search fails, the plain step
// is taken with its length set by the secant of the last step (0.5 to 10
// times). coeffs is empty or one value per determinant and is not read: the
// run starts from its own diagonalisation.
template <class W>
OrbOptResult orbital_approx_newton_optimize(
    const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb, int n_alpha,
    int n_beta, int max_iter, double grad_tol, double energy_tol, double step_scale,
    double min_hess, double max_param, bool line_search, int ls_max_iter, double ls_shrink,
    double ls_energy_tol, double davidson_tol, int davidson_max_iter, bool rotate_integrals,
    bool record_trace);

// BFGS: in every iteration a dense Hessian model is built from the exact
// diagonal of the current point (floored at min_hess, divided by
// bfgs_init_div in the first iteration) and the last steps with their
// gradient changes (damped where they show too little curvature); the step
// solves the model shifted by bfgs_damp, under the step-norm cap and the
// component bound. After a failed line search the iteration starts again
// from the diagonal model. coeffs (empty or one value per determinant) is the
// guess of the first solve. With energy_callback set, every solve goes
// through it; its coefficients must hold one value per determinant
// (std::invalid_argument otherwise). Prints one profile line unless
// profile_line is false.
template <class W>
OrbOptResult orbital_bfgs_optimize(
    const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb, int n_alpha,
    int n_beta, int max_iter, double grad_tol, double energy_tol, double step_scale,
    double min_hess, double max_param, double bfgs_damp, double bfgs_update_tol,
    double bfgs_step_factor, double bfgs_step_decay, double bfgs_step_min, double bfgs_init_div,
    bool line_search, int ls_max_iter, double ls_shrink, double ls_energy_tol,
    double davidson_tol, int davidson_max_iter, bool rotate_integrals, bool record_trace,
    const OrbOptEnergyCallback& energy_callback, bool profile_line = true);

// B += y y^T / ys - Bs Bs^T / sBs, Bs = B s computed before the update.
void bfgs_hessian_update(Eigen::MatrixXd& B, const Eigen::VectorXd& y, double ys,
                         const Eigen::VectorXd& Bs, double sBs);

// The step p with A p = -g from the Householder QR factors of A (no
// pivoting); a singular A gives non-finite components.
Eigen::VectorXd bfgs_solve_step(const Eigen::HouseholderQR<Eigen::MatrixXd>& qr,
                                const Eigen::VectorXd& g);

// Estimated bytes of an optimisation over n orbitals, n_occupied of them
// occupied in some determinant (all when negative), whose density build runs
// on `threads` threads: one rotation of all integrals, three sets of the
// integrals the gradient reads with the working arrays of their rotation,
// threads + 1 packed two-body densities over the occupied orbitals and three
// m x m matrices, m = n (n - 1) / 2; with the number of connected
// determinant pairs (i >= j) known, their connection lists and the
// diagonaliser's sparse Hamiltonian with its build scratch too. With
// lists_built, only what is still to come once the lists and the first state
// exist; with energy_callback, no Hamiltonian (the callback solves).
std::size_t orbital_optimizer_memory_bytes(int n_orb, int threads,
                                           std::size_t connected_pairs = 0,
                                           int n_occupied = -1, bool lists_built = false,
                                           bool energy_callback = false);

// Throws MemoryLimitExceeded, naming the list and the estimate, when what an
// optimisation of n_dets determinants still needs once its connection lists
// (connected_pairs entries) are built exceeds the available memory.
void require_memory_beside_connection_lists(std::size_t n_dets, std::size_t connected_pairs,
                                            int n_orb, int n_occupied, bool energy_callback,
                                            const std::string& meminfo_path = "/proc/meminfo");

}  // namespace velnor_core
