// The workflow over the engine's services.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "screening/double_excitation_table.hpp"
#include "screening/pool_build.hpp"
#include "screening/sparsity_detection.hpp"
#include "selection/subspace_diagonalizer.hpp"
#include "selection/zarn.hpp"
#include "workflow/iterative_workflow.hpp"
#include "workflow/workflow_driver.hpp"

namespace velnor_core {

// Adapts the engine's free functions to the Services interface that run_iterative_workflow
// expects, and starts the loop with them. The adapter has no data members: the sparsity analysis
// and the double-excitation table are returned to the loop, which owns them and hands them back by
// reference to the later calls. The methods therefore mostly reorder arguments, turn those
// references into the pointers the engine takes, and fix the options the loop does not choose.
template <class W>
struct EngineWorkflowServices {
    using Det = DeterminantT<W>;
    using PoolConfig = PoolBuildConfig;
    using ExcTable = DoubleExcTable;

    SparsityInfo sparsity(int n_orb, const OneBodyIntegrals& h1, const std::vector<double>& eri) {
        return detect_sparsity(n_orb, h1, eri);
    }
    ExcTable double_exc_table(int n_orb, const std::vector<double>& eri,
                              const std::vector<int>& orbitals, double cutoff) {
        return precompute_double_exc_table(n_orb, eri, orbitals, cutoff);
    }
    std::size_t table_entries(const ExcTable& table) { return table.size(); }

    // The coefficients arrive by value and are moved on, so the caller's vector is copied only if
    // it was not moved in. The addresses of sparsity and table are valid because both objects
    // belong to the loop and outlive this call. The second value of the pair is the threshold the
    // build ended with, from which the loop may start its next round.
    std::pair<std::vector<Det>, double> build_pool(
        const std::vector<Det>& core, std::vector<double> coeffs, int n_orb,
        const OneBodyIntegrals& h1, const std::vector<double>& eri, double threshold,
        std::uint64_t target, const std::vector<int>& attentive, int verbosity,
        const PoolConfig& config, const SparsityInfo& sparsity, const ExcTable& table) {
        return pool_build<W>(core, std::move(coeffs), n_orb, h1, eri, threshold, target,
                             attentive, verbosity, config, &sparsity, &table);
    }

    std::tuple<double, std::vector<Det>, std::vector<double>> zarn(
        const std::vector<Det>& pool, const OneBodyIntegrals& h1, const std::vector<double>& eri,
        const std::string& name, int n_elec, double tol, int n_orb,
        const std::vector<int>& group_sizes, const std::vector<int>& keep_sizes,
        bool quantization, const std::vector<Det>& core, int verbosity,
        const SparsityInfo& sparsity, const std::vector<double>& core_coeffs,
        const std::string& init_mode) {
        return run_zarn<W>(pool, h1, eri, name, n_elec, tol, n_orb, group_sizes, keep_sizes,
                           quantization, core, verbosity, &sparsity, core_coeffs, init_mode);
    }

    // The fourth engine argument is fixed to false here and cannot be set from the loop. The guess
    // belongs to dets by position, so a caller that reorders one must reorder the other.
    std::pair<double, std::vector<double>> diagonalize(
        const std::vector<Det>& dets, const OneBodyIntegrals& h1, const std::vector<double>& eri,
        int max_iter, double tol, int verbosity, int n_orb, const std::vector<double>& guess,
        const SparsityInfo& sparsity, const std::string& init_mode) {
        return diagonalize_subspace_davidson<W>(dets, h1, eri, false, max_iter, tol, verbosity,
                                                n_orb, guess, &sparsity, init_mode);
    }
};

template <class W>
IterativeWorkflowResult<W> iterative_workflow(const OneBodyIntegrals& h1,
                                              const std::vector<double>& eri, int n_alpha,
                                              int n_beta, int n_orb,
                                              const std::string& system_name,
                                              const std::vector<DeterminantT<W>>& initial_dets,
                                              const std::vector<double>& initial_coeffs,
                                              double nuclear_repulsion,
                                              const IterativeWorkflowParams& params) {
    EngineWorkflowServices<W> services;
    // The loop takes its services by non-const reference, hence the named local object instead of
    // a temporary. Only W is spelled out; the Services type is deduced from the last argument.
    return run_iterative_workflow<W>(h1, eri, n_alpha, n_beta, n_orb, system_name, initial_dets,
                                     initial_coeffs, nuclear_repulsion, params, services);
}

}  // namespace velnor_core
