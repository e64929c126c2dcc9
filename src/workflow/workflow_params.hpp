// Options of one run of the iterative workflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velnor_core {

struct IterativeWorkflowParams {
    int max_iterations = 200000;
    double energy_threshold = 1e-12;
    int max_final_dets = -1;
    std::vector<double> core_set_ratio{2.0};
    int initial_pool_size = 100;
    std::vector<int> core_set_schedule;
    int first_cycle_keep_size = 10;
    int pool_core_ratio = 10;
    std::string pool_build_strategy = "hb";
    double threshold = 0.01;
    double first_cycle_threshold = -1.0;
    double threshold_decay = 0.9;
    int max_rounds = 1;
    std::vector<int> attentive_orbitals;
    int strategy_factor = -1;
    double e0 = 0.0;
    bool pool_strict_target_size = false;
    int max_pool_size = 0;
    double overshoot_factor = 1.8;  // kept for callers; the run does not read it
    int stagnation_limit = 0;
    double noise_strength = 0.0;
    double noise_decay = 1.0;
    std::uint64_t random_seed = 0;  // kept for callers; the noise is always seeded with 42
    int num_groups = 10;
    double num_groups_ratio = 0.0;
    double local_zarn_keep_ratio = 0.0;
    double keep_ratio = 0.1;
    std::string davidson_init = "lowest_diag_noise";
    int verbosity = 1;
    int save_period = 1000000;
    bool save_pool = false;
    bool save_initial = false;
    std::string output_dir;
};

}  // namespace velnor_core
