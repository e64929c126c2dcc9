// Options of the fast-expansion Davidson solvers.
#pragma once

#include <string>

#include "core/argument_checks.hpp"
#include "core/field_rules.hpp"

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

// Refuses options no solve can run with: at least one iteration, n_states >= 1,
// finite tolerances (a negative one switches its test off) and room for at
// least one correction vector beside the states (max_subspace >= n_states + 1).
// `name` prefixes the field in the message ("ExpansionConfig.davidson_params").
inline void check_davidson_params(const DavidsonParams& p,
                                  const std::string& name = "DavidsonParams") {
    using R = DavidsonParams;
    static const FieldCheck<R> rules[] = {
        {"max_iter", &R::max_iter, FieldRule::at_least, 1},
        {"n_states", &R::n_states, FieldRule::at_least, 1},
        {"residual_tol", &R::residual_tol, FieldRule::finite},
        {"energy_tol", &R::energy_tol, FieldRule::finite},
    };
    check_fields(p, rules, name);
    const long long room = static_cast<long long>(p.n_states) + 1;
    if (p.max_subspace < room)
        argument_error(name + ".max_subspace must be at least n_states + 1 = " +
                       std::to_string(room) + ", got " + std::to_string(p.max_subspace));
}

}  // namespace velnor_core::fe
