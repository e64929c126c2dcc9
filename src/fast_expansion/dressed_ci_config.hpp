// Options of the sketch-based dressed CI, the tuning of its sketch width to a
// memory budget and the Davidson options of its dressed solve.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "core/argument_checks.hpp"
#include "core/field_rules.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/davidson_params.hpp"
#include "fast_expansion/pt2_config.hpp"

namespace velnor_core::fe {

struct DressedCIConfig {
    std::size_t sketch_width = 10000;
    std::size_t sketch_depth = 5;
    std::size_t sketch_seed = 12345;
    double intruder_threshold = 1e-6;
    int verbose = 1;
    DavidsonParams davidson_params;
    bool compute_exact_K = false;
    bool compute_pt2_dressed = true;
    double memory_budget_mb = 0.0;
    std::size_t auto_tune_w_min = 1000;
    std::size_t auto_tune_w_max = 1000000;
    bool export_external_data = false;
};

// Davidson options of a dressed solve: a max_iter of 0 means 500, a
// max_subspace of 0 means 40, and a positive energy_tol_floor raises
// energy_tol to at least itself.
inline DavidsonParams dressed_solver_params(DavidsonParams p, double energy_tol_floor = 0.0) {
    if (p.max_iter == 0) p.max_iter = 500;
    if (p.max_subspace == 0) p.max_subspace = 40;
    if (energy_tol_floor > 0.0) p.energy_tol = std::max(p.energy_tol, energy_tol_floor);
    return p;
}

// The Davidson options of the one-shot dressed solve.
inline DavidsonParams dressed_davidson_params(const DressedCIConfig& c) {
    return dressed_solver_params(c.davidson_params);
}

// The sketch width for n_core core determinants: with a positive budget,
// floor(budget MiB / (n_core x depth x 8 bytes)) computed in double, raised to
// auto_tune_w_min and then lowered to auto_tune_w_max (which wins when the two
// bounds cross); otherwise sketch_width.
inline std::size_t tuned_sketch_width(const DressedCIConfig& c, std::size_t n_core) {
    if (!(c.memory_budget_mb > 0.0) || n_core == 0) return c.sketch_width;
    const double q = std::floor(c.memory_budget_mb * 1024.0 * 1024.0 /
                                (static_cast<double>(n_core) *
                                 static_cast<double>(c.sketch_depth) * 8.0));
    const std::size_t w = size_saturating(q);
    return std::min(std::max(w, c.auto_tune_w_min), c.auto_tune_w_max);
}

// Refuses options the dressed CI cannot size or solve with. The budget is
// finite (0 or below keeps sketch_width). A sketch holds at least two
// buckets: sketch_width, or with a positive budget both auto-tune bounds,
// between which the width used then lies and which obey the width limit in
// place of sketch_width. The intruder threshold is at least 0; the Davidson
// max_iter at least 0 (0 means 500).
inline void check_dressed_ci_config(const DressedCIConfig& c,
                                    const std::string& name = "DressedCIConfig") {
    using R = DressedCIConfig;
    static const FieldCheck<R> rules[] = {
        {"intruder_threshold", &R::intruder_threshold, FieldRule::nonnegative},
        {"memory_budget_mb", &R::memory_budget_mb, FieldRule::finite},
    };
    static const FieldCheck<R> fixed_width_rules[] = {
        {"sketch_width", &R::sketch_width, FieldRule::at_least, 2},
    };
    static const FieldCheck<R> tuned_width_rules[] = {
        {"auto_tune_w_min", &R::auto_tune_w_min, FieldRule::at_least, 2},
        {"auto_tune_w_max", &R::auto_tune_w_max, FieldRule::at_least, 2},
        {"auto_tune_w_max", &R::auto_tune_w_max, FieldRule::at_most, 0,
         static_cast<long long>(kMaxSketchWidth)},
    };
    check_sketch_size(c.sketch_width, c.sketch_depth, name);
    check_fields(c, rules, name);
    if (c.memory_budget_mb > 0.0)
        check_fields(c, tuned_width_rules, name);
    else
        check_fields(c, fixed_width_rules, name);
    check_at_least(c.davidson_params.max_iter, 0, (name + ".davidson_params.max_iter").c_str());
    check_davidson_params(dressed_davidson_params(c), name + ".davidson_params");
}

}  // namespace velnor_core::fe
