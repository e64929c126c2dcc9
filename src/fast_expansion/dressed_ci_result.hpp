// Result of the dressed CI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velnor_core::fe {

template <class T>
struct DressedCIResult {
    double cKc_sketch = 0.0;
    double delta_pt2 = 0.0;
    double variance_ext = 0.0;
    std::size_t n_external = 0;
    std::size_t n_intruder_skipped = 0;
    double sketch_memory_mb = 0.0;
    double cKc_exact = 0.0;
    double K_sketch_rel_error = 0.0;
    std::vector<double> K_exact_matrix;   // N_core x N_core, row-major
    std::vector<double> K_sketch_matrix;  // N_core x N_core, row-major
    double energy_dressed = 0.0;
    double energy_var = 0.0;
    double energy_improvement = 0.0;  // energy_dressed - (energy_var + delta_pt2)
    std::vector<double> coefficients_dressed;
    int davidson_iters = 0;
    bool davidson_converged = false;
    double cKc_dressed = 0.0;
    double energy_var_dressed = 0.0;
    double delta_pt2_dressed = 0.0;
    std::vector<double> external_H_aa;
    // One entry per exported coupling, in parallel.
    std::vector<std::int32_t> coupling_ext_idx;
    std::vector<std::int32_t> coupling_core_idx;
    std::vector<double> coupling_H_ia;
    double time_sketches = 0.0;
    double time_exact_K = 0.0;
    double time_davidson = 0.0;
    double time_pt2_dressed = 0.0;
    double time_total = 0.0;
    // Accepted externals below the reference energy (H_aa < energy_var): the
    // one-shot sketches carry |E - H_aa| for them, so K_sketch and the exact K
    // differ in sign there.
    std::size_t n_external_below_energy = 0;
};

}  // namespace velnor_core::fe
