// Options of the fast-expansion Davidson solvers.
#pragma once

#include <string>

#include "core/argument_checks.hpp"

namespace velnor_core::fe {

struct DavidsonParams {
    int max_subspace = 40;
    int max_iter = 500;
    double residual_tol = 1e-7;
    double energy_tol = 1e-7;
    int n_states = 1;
    int verbose = 1;
    int block_size = 1;
};

// Refuses options no solve can run with: at least one iteration, n_states >= 1
// and room for at least one correction vector beside the states
// (max_subspace >= n_states + 1). `name` prefixes the field in the message
// ("ExpansionConfig.davidson_params").
inline void check_davidson_params(const DavidsonParams& p,
                                  const std::string& name = "DavidsonParams") {
    check_at_least(p.max_iter, 1, (name + ".max_iter").c_str());
    check_at_least(p.n_states, 1, (name + ".n_states").c_str());
    const long long room = static_cast<long long>(p.n_states) + 1;
    if (p.max_subspace < room)
        argument_error(name + ".max_subspace must be at least n_states + 1 = " +
                       std::to_string(room) + ", got " + std::to_string(p.max_subspace));
}

}  // namespace velnor_core::fe
