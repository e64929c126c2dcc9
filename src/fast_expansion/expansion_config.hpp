// Options of one run (or one phase) of the fast expansion.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/field_rules.hpp"
#include "fast_expansion/davidson_params.hpp"
#include "fast_expansion/dressed_ci_config.hpp"
#include "fast_expansion/pt2_config.hpp"

namespace velnor_core::fe {

template <class T>
struct ExpansionConfig {
    double growth_factor = 5.0;
    std::size_t max_n_dets = 100000000;
    int max_expansion_rounds = 10000;
    bool strict_target_size = false;
    std::string screening_mode = "hb";
    double threshold = 0.001;
    double threshold_decay = 0.5;
    DavidsonParams davidson_params;
    double expansion_energy_tol = 1e-6;
    double dets_conv_ratio = 1.001;
    bool use_connection_cache = true;
    bool symmetric_sigma = true;
    int davidson_block_size = 1;  // 1 or below: one correction vector per iteration
    std::string backend = "cpu";
    bool use_morton_sort = false;
    bool use_dual_order = false;
    // Sparse Davidson solver.
    bool use_sparse_update = false;
    double sparse_truncation_ratio = 0.1;
    int sparse_min_active = 1000;
    int sparse_n_warm_iters = 5;
    double sparse_capture_threshold = 0.0;
    bool sparse_adaptive_K = false;
    int sparse_truncation_mode = 0;
    double sparse_warm_ratio = 0.0;
    double sparse_random_sample_ratio = 0.0;
    double sparse_ucb_kappa = 0.0;
    bool sparse_olsen_correction = false;
    int sparse_thick_restart_size = 1;
    double sparse_momentum_beta = 0.0;
    std::vector<std::size_t> sparse_K_schedule;
    bool sparse_final_full_matvec = false;
    bool perturbative_warmstart = false;
    bool no_warm_start = false;
    bool orbital_optimization = false;
    int orbital_opt_max_iter = 20;
    double orbital_opt_grad_tol = 1e-5;
    double orbital_opt_energy_tol = 1e-8;
    std::optional<PT2Config<T>> pt2_config;
    // PT2 only in the round that ends the run (the others push 0.0 onto the
    // PT2 histories).
    bool pt2_final_round_only = false;
    bool dressed_energy = false;
    int dressed_sc_max_iter = 1;
    double dressed_sc_energy_tol = 1e-4;
    std::optional<DressedCIConfig> dressed_ci_config;
    bool evaluate_only = false;
    bool pool_build_only = false;
    std::string checkpoint_dir;
    int checkpoint_round_offset = 0;
    int verbose = 1;
    std::string log_file;
};

// Refuses options no run can use: the growth factor and size limit, a
// non-finite threshold, threshold decay or tolerance, the sparse solver's
// ratios and restart size, a negative orbital iteration limit, the Davidson
// options, the sub-records when set, and with a checkpoint folder a name with
// a NUL character or round numbers beyond the int range.
template <class T>
void check_expansion_config(const ExpansionConfig<T>& c,
                            const std::string& name = "ExpansionConfig") {
    using R = ExpansionConfig<T>;
    static const FieldCheck<R> rules[] = {
        {"growth_factor", &R::growth_factor, FieldRule::positive_finite},
        {"max_n_dets", &R::max_n_dets, FieldRule::at_least, 1},
        {"threshold", &R::threshold, FieldRule::finite},
        {"threshold_decay", &R::threshold_decay, FieldRule::finite},
        {"expansion_energy_tol", &R::expansion_energy_tol, FieldRule::finite},
        {"dets_conv_ratio", &R::dets_conv_ratio, FieldRule::finite},
        {"sparse_truncation_ratio", &R::sparse_truncation_ratio, FieldRule::nonnegative_finite},
        {"sparse_warm_ratio", &R::sparse_warm_ratio, FieldRule::nonnegative_finite},
        {"sparse_random_sample_ratio", &R::sparse_random_sample_ratio,
         FieldRule::nonnegative_finite},
        {"sparse_momentum_beta", &R::sparse_momentum_beta, FieldRule::finite},
        {"orbital_opt_max_iter", &R::orbital_opt_max_iter, FieldRule::at_least, 0},
        {"orbital_opt_grad_tol", &R::orbital_opt_grad_tol, FieldRule::finite},
        {"dressed_sc_energy_tol", &R::dressed_sc_energy_tol, FieldRule::finite},
        {"orbital_opt_energy_tol", &R::orbital_opt_energy_tol, FieldRule::finite},
        {"sparse_capture_threshold", &R::sparse_capture_threshold, FieldRule::finite},
        {"sparse_ucb_kappa", &R::sparse_ucb_kappa, FieldRule::finite},
    };
    check_fields(c, rules, name);
    check_davidson_params(c.davidson_params, name + ".davidson_params");
    if (c.sparse_thick_restart_size >= c.davidson_params.max_subspace)
        argument_error(name + ".sparse_thick_restart_size must be below davidson_params." +
                       "max_subspace = " + std::to_string(c.davidson_params.max_subspace) +
                       ", got " + std::to_string(c.sparse_thick_restart_size));
    if (c.pt2_config) check_pt2_config(*c.pt2_config, name + ".pt2_config");
    if (c.dressed_ci_config) check_dressed_ci_config(*c.dressed_ci_config, name + ".dressed_ci_config");
    check_path_text(c.log_file, (name + ".log_file").c_str());
    if (!c.checkpoint_dir.empty()) {
        check_path_text(c.checkpoint_dir, (name + ".checkpoint_dir").c_str());
        // The file round number of the last round must be an int.
        const long long last = static_cast<long long>(c.checkpoint_round_offset) +
                               (c.max_expansion_rounds > 1 ? c.max_expansion_rounds - 1 : 0);
        if (last > std::numeric_limits<int>::max())
            argument_error(name + ".checkpoint_round_offset + " + name +
                           ".max_expansion_rounds - 1 must be at most " +
                           std::to_string(std::numeric_limits<int>::max()) +
                           " (the last round's file number), got " + std::to_string(last));
    }
}

}  // namespace velnor_core::fe
