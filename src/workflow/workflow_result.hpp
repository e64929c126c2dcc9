// Per-iteration record and result of the iterative workflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_core {

// Determinant counts are 64-bit.
struct IterationInfo {
    int iteration = 0;
    std::int64_t core_set_size_before = 0;
    std::int64_t target_pool_size = 0;
    std::int64_t actual_pool_size = 0;
    double final_threshold = 0.0;
    double pool_building_time = 0.0;
    // Group count and per-group keep count, int like the fields of ZarnSizes, while the
    // determinant counts around them are 64-bit.
    int zarn_m = 0;
    int zarn_k = 0;
    std::int64_t raw_dets_count = 0;
    double raw_electronic_energy = 0.0;
    double raw_energy = 0.0;
    double energy_change = 0.0;
    bool converged = false;
    std::int64_t core_set_size_after = 0;
    std::int64_t next_target_pool_size = 0;
    double iteration_time = 0.0;
    double cumulative_time = 0.0;
    std::string stop_reason;
};

// Only the determinant list depends on W, so the iteration records stay a plain type shared by
// every instantiation.
template <class W>
struct IterativeWorkflowResult {
    double final_energy = 0.0;
    std::vector<DeterminantT<W>> final_dets;
    std::vector<double> final_coeffs;
    std::vector<IterationInfo> iteration_history;
    double total_time = 0.0;
    int total_iterations = 0;
    // Starts true, so a failure path has to clear it; a default-constructed result reads as a
    // success with no determinants.
    bool success = true;
    std::string error_message;
};

}  // namespace velnor_core
