#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/argument_checks.hpp"
#include "core/elapsed_time.hpp"
#include "core/fallback_notices.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "orbitals/connection_lists.hpp"
#include "orbitals/orbital_optimizers.hpp"
#include "orbitals/orbital_rotation.hpp"
#include "orbitals/orbital_use.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "orbitals/orbopt_step.hpp"
#include "selection/subspace_diagonalizer.hpp"
#include "string_product/orbital_products.hpp"

namespace velnor_core {

namespace orbopt_detail {

// The densities of a coefficient vector over the fixed determinant list, on
// the occupied orbitals alone (numbered as in OrbitalUse::occupied).
using DensityEvaluator = std::function<PackedDensities(const std::vector<double>&)>;

// The list in one orbital basis: its ground-state energy and coefficients,
// and the integrals its gradient reads.
struct BasisState {
    double energy = 0.0;
    std::vector<double> coeffs;
    ReducedIntegrals ints;
};

// (U or null for the input basis, guess, solver tolerance) -> the list's
// state in the basis U, its integrals with the Hessian blocks. The last two
// receive the seconds spent on integrals and on the solve.
using BasisSolver = std::function<BasisState(const Eigen::MatrixXd*, const std::vector<double>&,
                                             double, double&, double&)>;

// What the optimisation loops know of a checked call.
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
    double davidson_tol = 0.0;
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

// The determinant list as the loops see it.
struct OrbOptList {
    OrbitalUse use;
    DensityEvaluator densities;
    BasisSolver solve;
    // Whether solve honours its tolerance (the built-in solver does, a
    // callback solves as it solves).
    bool tolerance_honoured = true;
};

// The width-independent optimisation loops.
OrbOptResult run_approx_newton(const OrbOptSetup& setup, const OrbOptList& list);
// profile_line: print the "[OrbOpt Profile]" line at the end.
OrbOptResult run_bfgs(const OrbOptSetup& setup, const BfgsOptions& bfgs, const OrbOptList& list,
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

// The connections of the list for its densities: lists held when they fit
// beside what the run still needs, else found anew by every evaluation.
template <class W>
struct OrbOptConnections {
    bool ready = false;
    std::optional<ConnectionFinder<W>> finder;
    std::optional<ConnectionLists> lists;
    std::size_t entries = 0;

    // On first use: the list `dets` over its n_occupied orbitals, in an
    // optimisation over n orbitals (with or without an energy callback).
    void prepare(const std::vector<DeterminantT<W>>& dets, int n_occupied, int n,
                 bool with_callback) {
        if (ready) return;
        finder.emplace(dets, n_occupied);
        const auto size = finder->list_size();
        entries = size.entries;
        const std::size_t avail = available_memory_bytes();
        const std::size_t beside =
            orbital_optimizer_memory_bytes(n, 1, entries, n_occupied, true, with_callback);
        if (avail == 0 || sat_add(beside, size.bytes) <= avail) {
            lists.emplace(finder->build());
            finder.reset();
        } else {
            // Refused when the run does not fit even without them.
            require_memory_beside_connection_lists(dets.size(), entries, n, n_occupied,
                                                   with_callback);
            const auto [need, room] = format_memory_pair(size.bytes, avail - std::min(avail, beside));
            const std::size_t kept = MemoryKept::held();
            FallbackNotices::report(
                "orbital connection lists",
                "[OrbOpt] Warning: the connection lists of " + std::to_string(dets.size()) +
                    " determinants (" + need + ") do not fit in the " + room +
                    " available beside the " + format_memory(beside) +
                    " the orbital optimisation still needs" +
                    (kept > 0 ? " and the " + format_memory(kept) + " kept for its energies"
                              : std::string()) +
                    "; each density evaluation finds the connections anew");
        }
        ready = true;
    }

    PackedDensities densities(const std::vector<DeterminantT<W>>& dets,
                              const std::vector<double>& c, const OrbitalProblem& pb) const {
        return lists ? evaluate_orbital_densities(dets, c, pb, *lists)
                     : evaluate_orbital_densities(dets, c, pb, *finder, entries);
    }
};

// The list over its occupied orbitals: the densities come from the
// determinants renumbered onto those orbitals, over connections prepared on
// first use, when what the run still needs beside them is checked against
// the available memory. With no callback, every solve
// works on the occupied orbitals too and needs only the reduced integrals of
// its basis; a callback gets all integrals of the basis.
template <class W>
OrbOptList make_list(const std::vector<DeterminantT<W>>& dets, const OrbitalProblem& pb,
                     const OneBodyIntegrals& h1, const std::vector<double>& eri,
                     int davidson_max_iter, const OrbOptEnergyCallback* callback) {
    OrbOptList list;
    list.use = orbital_use(dets, pb.n_orb, rotation_pairs(pb.n_orb));
    const std::vector<int>& occ = list.use.occupied;
    auto compact = std::make_shared<const std::vector<DeterminantT<W>>>(
        compact_determinants(dets, occ));
    OrbitalProblem cpb = pb;
    cpb.n_orb = static_cast<int>(occ.size());
    const int n = pb.n_orb;
    const bool with_callback = callback && *callback;
    // A product space of strings takes the string products and densities.
    const std::shared_ptr<const ProductSpace> product =
        optimizer_product_space(*compact, cpb.n_orb);
    if (product) {
        require_memory(sat_add(orbital_optimizer_memory_bytes(n, 1, 0, cpb.n_orb, true, true),
                               product_optimizer_bytes(*product)),
                       "the orbital optimisation of " + std::to_string(compact->size()) +
                           " determinants over " + std::to_string(n) + " orbitals");
        list.densities = [product, cpb](const std::vector<double>& c) {
            return product_orbital_densities(*product, c, cpb.n_alpha, cpb.n_beta);
        };
    } else {
        auto connections = std::make_shared<OrbOptConnections<W>>();
        list.densities = [compact, cpb, connections, n, with_callback](const std::vector<double>& c) {
            connections->prepare(*compact, cpb.n_orb, n, with_callback);
            return connections->densities(*compact, c, cpb);
        };
    }
    if (with_callback) {
        list.tolerance_honoured = false;
        const OrbOptEnergyCallback& cb = *callback;
        const std::size_t n_dets = dets.size();
        list.solve = [&cb, &h1, &eri, occ, n_dets](const Eigen::MatrixXd* U,
                                                   const std::vector<double>& guess, double,
                                                   double& t_rotate,
                                                   double& t_solve) {
            OneBodyIntegrals h1u;
            std::vector<double> eriu;
            if (U) {
                const auto t0 = std::chrono::system_clock::now();
                rotate_orbital_integrals(h1, eri, *U, h1u, eriu);
                t_rotate += seconds_since(t0);
            }
            const OneBodyIntegrals& hb = U ? h1u : h1;
            const std::vector<double>& eb = U ? eriu : eri;
            const auto t1 = std::chrono::system_clock::now();
            auto [energy, c] = cb(hb, eb, guess);
            t_solve += seconds_since(t1);
            if (c.size() != n_dets)
                throw std::invalid_argument(
                    "the energy callback returned " + std::to_string(c.size()) +
                    " coefficients for " + std::to_string(n_dets) + " determinants");
            const auto t2 = std::chrono::system_clock::now();
            BasisState out{energy, std::move(c), reduce_integrals(hb, eb, occ, true)};
            t_rotate += seconds_since(t2);
            return out;
        };
    } else {
        list.solve = [compact, product, &h1, &eri, occ, davidson_max_iter](
                         const Eigen::MatrixXd* U, const std::vector<double>& guess, double tol,
                         double& t_rotate, double& t_solve) {
            const auto t0 = std::chrono::system_clock::now();
            BasisState out;
            out.ints = U ? rotate_reduced_integrals(h1, eri, *U, occ, true)
                         : reduce_integrals(h1, eri, occ, true);
            OneBodyIntegrals h1c;
            std::vector<double> eric;
            out.ints.occupied_integrals(h1c, eric);
            t_rotate += seconds_since(t0);
            const auto t1 = std::chrono::system_clock::now();
            auto state = product ? product_ground_state(product, h1c, eric, davidson_max_iter,
                                                        tol, guess)
                                 : std::nullopt;
            if (!state)
                state = diagonalize_subspace_davidson<W>(*compact, h1c, eric, false,
                                                         davidson_max_iter, tol, 0,
                                                         static_cast<int>(occ.size()), guess,
                                                         nullptr, "warm");
            t_solve += seconds_since(t1);
            out.energy = state->first;
            out.coeffs = std::move(state->second);
            return out;
        };
    }
    return list;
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
    const OrbOptSetup setup{h1,          eri,         no_guess,  pb.n_orb,      max_iter,
                            grad_tol,    energy_tol,  step_scale, min_hess,     max_param,
                            line_search, ls_max_iter, ls_shrink, ls_energy_tol, davidson_tol,
                            rotate_integrals, record_trace};
    return run_approx_newton(setup, make_list(dets, pb, h1, eri, davidson_max_iter, nullptr));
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
    const OrbOptSetup setup{h1,          eri,         coeffs,    pb.n_orb,      max_iter,
                            grad_tol,    energy_tol,  step_scale, min_hess,     max_param,
                            line_search, ls_max_iter, ls_shrink, ls_energy_tol, davidson_tol,
                            rotate_integrals, record_trace};
    const BfgsOptions bfgs{bfgs_damp,       bfgs_update_tol, bfgs_step_factor,
                           bfgs_step_decay, bfgs_step_min,   bfgs_init_div};
    return run_bfgs(setup, bfgs,
                    make_list(dets, pb, h1, eri, davidson_max_iter, &energy_callback),
                    profile_line);
}

}  // namespace velnor_core
