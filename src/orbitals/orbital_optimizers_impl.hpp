#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "orbitals/connection_lists.hpp"
#include "orbitals/orbital_optimizers.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "orbitals/orbopt_step.hpp"
#include "selection/subspace_diagonalizer.hpp"

namespace velnor_core {

namespace orbopt_detail {

// The densities of a coefficient vector over the fixed determinant list.
using DensityEvaluator = std::function<PackedDensities(const std::vector<double>&)>;

// (h1, eri, guess) -> (energy, coefficients), coefficients one per determinant.
using EnergySolver = std::function<std::pair<double, std::vector<double>>(
    const OneBodyIntegrals&, const std::vector<double>&, const std::vector<double>&)>;

// What both optimisers share of a checked call.
struct OrbOptSetup {
    const OneBodyIntegrals& h1;
    const std::vector<double>& eri;
    const std::vector<double>& coeffs;
    int n = 0;
    int max_iter = 0;
    double grad_tol = 0.0;
    double energy_tol = 0.0;
    double step_scale = 1.0;
    double min_hess = 0.0;
    double max_param = 0.0;
    bool line_search = true;
    int ls_max_iter = 1;
    double ls_shrink = 0.5;
    double ls_energy_tol = 0.0;
    bool rotate_integrals = true;
    bool record_trace = false;
};

struct BfgsOptions {
    double damp = 0.0;
    double update_tol = 0.0;
    double step_factor = 0.0;
    double step_decay = 0.0;
    double step_min = 0.0;
    double init_div = 1.0;
};

// The width-independent optimisation loops.
OrbOptResult run_approx_newton(const OrbOptSetup& setup, const DensityEvaluator& evaluate,
                               const EnergySolver& solve);
// profile_line: print the "[OrbOpt Profile]" line at the end.
OrbOptResult run_bfgs(const OrbOptSetup& setup, const BfgsOptions& bfgs,
                      const DensityEvaluator& evaluate, const EnergySolver& solve,
                      bool profile_line);

OrbOptResult empty_orbopt_result();

// Checks shared by both optimiser entries; returns the resolved counts. The
// step factor is positive, every line search makes at least one trial and
// each rejected trial shortens the step.
template <class W>
OrbitalProblem check_optimizer_arguments(const std::vector<DeterminantT<W>>& dets,
                                         const std::vector<double>& coeffs,
                                         const OneBodyIntegrals& h1,
                                         const std::vector<double>& eri, int n_orb, int n_alpha,
                                         int n_beta, int davidson_max_iter, double step_scale,
                                         int ls_max_iter, double ls_shrink) {
    const OrbitalProblem pb =
        check_orbital_problem(dets, coeffs, h1, eri, n_orb, n_alpha, n_beta, true, true);
    check_at_least(davidson_max_iter, 1, "davidson_max_iter");
    check_positive_finite(step_scale, "step_scale");
    check_at_least(ls_max_iter, 1, "ls_max_iter");
    check_open_interval(ls_shrink, 0.0, 1.0, "ls_shrink");
    return pb;
}

// Densities over connection lists built on first use (after the memory check).
template <class W>
DensityEvaluator density_evaluator(const std::vector<DeterminantT<W>>& dets,
                                   const OrbitalProblem& pb) {
    auto lists = std::make_shared<std::optional<ConnectionLists>>();
    return [&dets, pb, lists](const std::vector<double>& c) {
        if (!*lists) {
            lists->emplace(build_connection_lists(dets, pb.n_orb));
            std::size_t pairs = 0;
            for (const auto& l : **lists) pairs += l.size();
            require_memory(orbital_optimizer_memory_bytes(pb.n_orb, 1, pairs),
                           "the orbital optimisation of " + std::to_string(dets.size()) +
                               " determinants (" + std::to_string(pairs) +
                               " connected pairs) over " + std::to_string(pb.n_orb) +
                               " orbitals");
        }
        return evaluate_orbital_densities(dets, c, pb, **lists);
    };
}

// The subspace diagonaliser, started from the guess when it has one value per
// determinant and from the lowest diagonal element otherwise.
template <class W>
EnergySolver builtin_solver(const std::vector<DeterminantT<W>>& dets, int n, double tol,
                            int max_iter) {
    return [&dets, n, tol, max_iter](const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                     const std::vector<double>& guess) {
        return diagonalize_subspace_davidson<W>(dets, h1, eri, false, max_iter, tol, 0, n, guess,
                                                nullptr,
                                                subspace_start_mode(guess.size(), dets.size()));
    };
}

// The caller's callback; a result of the wrong length is refused before the
// densities read it.
inline EnergySolver callback_solver(const OrbOptEnergyCallback& callback, std::size_t n_dets) {
    return [&callback, n_dets](const OneBodyIntegrals& h1, const std::vector<double>& eri,
                               const std::vector<double>& guess) {
        auto [energy, c] = callback(h1, eri, guess);
        if (c.size() != n_dets)
            throw std::invalid_argument(
                "the energy callback returned " + std::to_string(c.size()) +
                " coefficients for " + std::to_string(n_dets) + " determinants");
        return std::pair<double, std::vector<double>>(energy, std::move(c));
    };
}

}  // namespace orbopt_detail

template <class W>
OrbOptResult orbital_approx_newton_optimize(
    const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb, int n_alpha,
    int n_beta, int max_iter, double grad_tol, double energy_tol, double step_scale,
    double min_hess, double max_param, bool line_search, int ls_max_iter, double ls_shrink,
    double ls_energy_tol, double davidson_tol, int davidson_max_iter, bool rotate_integrals,
    bool record_trace) {
    using namespace orbopt_detail;
    if (dets.empty() || h1.empty()) return empty_orbopt_result();
    const OrbitalProblem pb =
        check_optimizer_arguments(dets, coeffs, h1, eri, n_orb, n_alpha, n_beta,
                                  davidson_max_iter, step_scale, ls_max_iter, ls_shrink);
    const std::vector<double> no_guess;
    const OrbOptSetup setup{h1,         eri,        no_guess,      pb.n_orb,        max_iter,
                            grad_tol,   energy_tol, step_scale,    min_hess,        max_param,
                            line_search, ls_max_iter, ls_shrink,   ls_energy_tol,   rotate_integrals,
                            record_trace};
    return run_approx_newton(setup, density_evaluator(dets, pb),
                             builtin_solver(dets, pb.n_orb, davidson_tol, davidson_max_iter));
}

template <class W>
OrbOptResult orbital_bfgs_optimize(
    const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb, int n_alpha,
    int n_beta, int max_iter, double grad_tol, double energy_tol, double step_scale,
    double min_hess, double max_param, double bfgs_damp, double bfgs_update_tol,
    double bfgs_step_factor, double bfgs_step_decay, double bfgs_step_min, double bfgs_init_div,
    bool line_search, int ls_max_iter, double ls_shrink, double ls_energy_tol,
    double davidson_tol, int davidson_max_iter, bool rotate_integrals, bool record_trace,
    const OrbOptEnergyCallback& energy_callback, bool profile_line) {
    using namespace orbopt_detail;
    if (dets.empty() || h1.empty()) return empty_orbopt_result();
    const OrbitalProblem pb =
        check_optimizer_arguments(dets, coeffs, h1, eri, n_orb, n_alpha, n_beta,
                                  davidson_max_iter, step_scale, ls_max_iter, ls_shrink);
    check_nonnegative_finite(bfgs_damp, "bfgs_damp");
    check_positive_finite(bfgs_init_div, "bfgs_init_div");
    const OrbOptSetup setup{h1,         eri,        coeffs,        pb.n_orb,        max_iter,
                            grad_tol,   energy_tol, step_scale,    min_hess,        max_param,
                            line_search, ls_max_iter, ls_shrink,   ls_energy_tol,   rotate_integrals,
                            record_trace};
    const BfgsOptions bfgs{bfgs_damp,       bfgs_update_tol, bfgs_step_factor,
                           bfgs_step_decay, bfgs_step_min,   bfgs_init_div};
    const EnergySolver solve =
        energy_callback ? callback_solver(energy_callback, dets.size())
                        : builtin_solver(dets, pb.n_orb, davidson_tol, davidson_max_iter);
    return run_bfgs(setup, bfgs, density_evaluator(dets, pb), solve, profile_line);
}

}  // namespace velnor_core
