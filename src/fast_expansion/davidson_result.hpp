// Result of the fast-expansion Davidson solvers.
#pragma once

#include <vector>

namespace velnor_core::fe {

struct DavidsonResult {
    std::vector<double> eigenvalues;                // ascending, one per state
    std::vector<std::vector<double>> eigenvectors;  // one per state
    int n_iters = 0;
    bool converged = false;
    double residual_norm = 0.0;  // largest over the states, last iteration
    double ffm_wall_time = 0.0;  // seconds of the sparse solver's final full product
};

}  // namespace velnor_core::fe
