/*
 * Decides the numbers that steer each workflow iteration: whether the options are acceptable, how
 * large the pool and the next core set may be, how the pool is split into groups, and when to
 * stop. Most functions are pure and take the options and current sizes as arguments. ProgressBar
 * and StoppingRules are the exceptions: they carry the drawn length and the stagnation count from
 * one iteration to the next, so their calls must follow iteration order. Sizes are clamped or
 * saturated before narrowing, because the products can exceed the target type.
 */
#include "workflow/workflow_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "core/field_rules.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

std::string workflow_params_error(const IterativeWorkflowParams& params) {
    // Any value below 1 counts as no limit of its own, so a final size or a schedule must be there
    // to end the run.
    if (params.max_iterations < 1 && params.max_final_dets <= 0 &&
        params.core_set_schedule.empty())
        return "max_iterations=-1 requires max_final_dets or core_set_schedule";
    // Zero passes here; the rule table in check_workflow_params sets the stricter minimum of 1.
    for (std::size_t i = 0; i < params.core_set_schedule.size(); ++i)
        if (params.core_set_schedule[i] < 0)
            return "core_set_schedule entries must not be negative (entry " + std::to_string(i) +
                   " is " + std::to_string(params.core_set_schedule[i]) + ")";
    if (params.pool_core_ratio < 0)
        return "pool_core_ratio must not be negative (got " +
               std::to_string(params.pool_core_ratio) + ")";
    if (params.num_groups < 0)
        return "num_groups must not be negative (got " + std::to_string(params.num_groups) + ")";
    return {};
}

void check_workflow_params(const IterativeWorkflowParams& params, const std::string& name) {
    using R = IterativeWorkflowParams;
    // Each row pairs the reported name with a member pointer, so a new floating-point option needs
    // its own row to be checked. The trailing 1 is the bound of the at_least rule.
    static const FieldCheck<R> rules[] = {
        {"energy_threshold", &R::energy_threshold, FieldRule::finite},
        {"core_set_ratio", &R::core_set_ratio, FieldRule::finite},
        {"core_set_schedule", &R::core_set_schedule, FieldRule::at_least, 1},
        {"threshold", &R::threshold, FieldRule::finite},
        {"first_cycle_threshold", &R::first_cycle_threshold, FieldRule::finite},
        {"threshold_decay", &R::threshold_decay, FieldRule::finite},
        {"e0", &R::e0, FieldRule::finite},
        {"noise_strength", &R::noise_strength, FieldRule::finite},
        {"noise_decay", &R::noise_decay, FieldRule::finite},
        {"num_groups_ratio", &R::num_groups_ratio, FieldRule::finite},
        {"local_zarn_keep_ratio", &R::local_zarn_keep_ratio, FieldRule::finite},
        {"keep_ratio", &R::keep_ratio, FieldRule::finite},
    };
    check_fields(params, rules, name);
}

int effective_max_iterations(const IterativeWorkflowParams& params) {
    return params.max_iterations < 1 ? 200000 : params.max_iterations;
}

std::int64_t initial_pool_basis(std::int64_t n_init, const IterativeWorkflowParams& params,
                                std::uint64_t configurations) {
    // Saturates so that a large n_init cannot overflow the signed product.
    const std::int64_t b = sat_mul<std::int64_t>(n_init, params.pool_core_ratio);
    const std::int64_t wanted = std::max<std::int64_t>(b, params.initial_pool_size);
    // Capping at 2^31 - 1 also makes the cast to signed below lossless. With n_init 1, ratio 10,
    // initial size 100 and 400 configurations, wanted is 100 and so is the result; with 36
    // configurations it is 36.
    const std::uint64_t cap =
        std::min<std::uint64_t>(configurations, std::numeric_limits<std::int32_t>::max());
    return std::min<std::int64_t>(static_cast<std::int64_t>(cap), wanted);
}

std::uint64_t pool_target(std::int64_t basis, std::uint64_t configurations) {
    // A negative basis would turn into a huge unsigned number and select the whole space, so it
    // becomes 0.
    const std::uint64_t b = basis > 0 ? static_cast<std::uint64_t>(basis) : 0;
    return std::min(b, configurations);
}

ZarnSizes zarn_sizes(std::int64_t n_core, std::uint64_t target,
                     const IterativeWorkflowParams& params) {
    ZarnSizes z;
    z.m = params.num_groups;
    // The ratio can only raise the count: with num_groups 10 and ratio 0.25, a core of 100 gives
    // 25 groups, while a core of 20 stays at 10.
    if (params.num_groups_ratio > 0.0)
        z.m = std::max(to_int_saturating(static_cast<double>(n_core) * params.num_groups_ratio),
                       params.num_groups);
    // With num_groups 0 the power is target^0 = 1, so everything falls into a single group.
    if (z.m <= 0)
        z.m = to_int_saturating(std::pow(static_cast<double>(target), params.num_groups));
    // Both keep counts below divide by m.
    if (z.m < 1) throw std::invalid_argument("m must be positive");
    if (params.local_zarn_keep_ratio > 0.0) {
        const int inner = to_int_saturating(
            std::ceil(static_cast<double>(n_core) * params.local_zarn_keep_ratio));
        // Rounds up twice so that the groups together keep at least the requested share: 100 core
        // determinants at ratio 0.25 give 25, and over 10 groups 2.5 becomes 3 each.
        z.k = to_int_saturating(std::ceil(static_cast<double>(inner) / z.m));
    } else {
        z.k = to_int_saturating(std::ceil(static_cast<double>(target) * params.keep_ratio / z.m));
    }
    return z;
}

std::string screening_mode_for(const std::string& strategy) {
    // Both uniform strategies share the "hb" screening; any other name passes through unchanged,
    // without a check that it is known.
    if (strategy == "normalized_uniform" || strategy == "uniform") return "hb";
    return strategy;
}

CoreSizeRule next_core_size(int index, std::int64_t n_core, std::int64_t available,
                            const IterativeWorkflowParams& params,
                            const std::vector<double>& ratios) {
    CoreSizeRule rule;
    const auto& schedule = params.core_set_schedule;
    // The schedule takes precedence over the first-cycle size and the ratios. An index past its
    // end falls through to those rules.
    if (!schedule.empty() && static_cast<std::size_t>(index) < schedule.size()) {
        const int entry = schedule[static_cast<std::size_t>(index)];
        // The size must not be negative, since update_core_set casts it to an unsigned reserve
        // count.
        rule.size = std::min<std::int64_t>(available, std::max(entry, 0));
        rule.line = "[C++] Core set (scheduled): " + std::to_string(n_core) + " -> " +
                    std::to_string(rule.size) + " (schedule[" + std::to_string(index) +
                    "]=" + std::to_string(entry) + ")";
        return rule;
    }
    if (index == 0 && params.first_cycle_keep_size > 0) {
        rule.size = std::min<std::int64_t>(available, params.first_cycle_keep_size);
        rule.line = "[C++] Core set: " + std::to_string(n_core) + " -> " +
                    std::to_string(rule.size) + " (first cycle)";
        return rule;
    }
    // Ratios are used in rotation: with {2.0, 1.5}, index 3 picks 1.5.
    const double ratio = ratios.empty() ? 2.0 : ratios[static_cast<std::size_t>(index) % ratios.size()];
    if (ratio > 0.0) {
        double want = std::ceil(static_cast<double>(n_core) * ratio);
        if (std::isnan(want)) want = 0.0;
        // Compares as double before casting, because converting a value outside the int64 range is
        // undefined; the NaN case is removed above for the same reason. A core of 15 at ratio 1.5
        // wants 22.5, rounded up to 23.
        rule.size = want >= static_cast<double>(available) ? available
                                                            : static_cast<std::int64_t>(want);
    } else {
        // A ratio of zero or less still keeps one determinant, if there is one.
        rule.size = std::min<std::int64_t>(available, 1);
    }
    rule.line = "[C++] Core set: " + std::to_string(n_core) + " -> " + std::to_string(rule.size);
    return rule;
}

std::int64_t progress_glyphs(std::int64_t core_size, int max_final_dets) {
    if (max_final_dets <= 0) return 0;
    // Dividing before doubling moves the bar in whole percents of two glyphs: 505 of 1000 gives 50
    // percent, so 100 glyphs.
    return std::min<std::int64_t>(2 * (sat_mul<std::int64_t>(core_size, 100) / max_final_dets),
                                  200);
}

void ProgressBar::start() {
    if (!on_) return;
    out_ << "[Velnor] " << std::flush;
}

void ProgressBar::advance(std::int64_t core_size, int max_final_dets) {
    if (!on_) return;
    const std::int64_t target = progress_glyphs(core_size, max_final_dets);
    for (; drawn_ < target; ++drawn_) out_ << "\u2588" << std::flush;
    drawn_ = target;
}

void ProgressBar::finish() {
    if (!on_) return;
    // 200 is the cap in progress_glyphs, and the two must change together. A run that stops early
    // still ends with a full bar.
    for (; drawn_ < 200; ++drawn_) out_ << "\u2588";
    out_ << " 100%\n" << std::flush;
}

// Call once per iteration, since the stagnation rule updates last_size_ and stagnant_. The first
// matching rule wins, and an earlier match leaves those counters untouched.
StoppingRules::Stop StoppingRules::test(int index, std::int64_t core_size, bool unchanged) {
    const auto& schedule = params_.core_set_schedule;
    // A schedule of three entries stops at index 2, after its last entry has been used.
    if (!schedule.empty() && static_cast<std::int64_t>(index) >=
                                 static_cast<std::int64_t>(schedule.size()) - 1)
        return {"schedule_exhausted", "[C++] Core set schedule exhausted, stopping."};
    if (index == max_iterations_ - 1)
        return {"max_iterations", "[C++] Reached max_iterations, stopping."};
    // A schedule overrides the size limit, so max_final_dets does not end a scheduled run.
    if (schedule.empty() && params_.max_final_dets > 0 && core_size >= params_.max_final_dets)
        return {"max_final_dets", "[C++] Reached max_final_dets, stopping."};
    if (params_.stagnation_limit > 0) {
        // The first call compares with the initial size given to the constructor. With limit 3 and
        // an initial size of 100, three iterations that stay at 100 stop the run.
        if (core_size > last_size_) {
            last_size_ = core_size;
            stagnant_ = 0;
        } else {
            ++stagnant_;
            if (stagnant_ >= params_.stagnation_limit)
                return {"stagnation", "[C++] Core set stagnated for " + std::to_string(stagnant_) +
                                          " iterations, stopping."};
            // A shrunken core becomes the new baseline, so after 50 and 40 a size of 45 counts as
            // growth and resets the counter.
            last_size_ = core_size;
        }
    }
    if (watches_progress() && unchanged)
        return {"no_progress", "[C++] Core set and pool unchanged, stopping."};
    return {};
}

std::string iteration_archive_path(const std::string& output_dir, int iteration) {
    std::string number = std::to_string(iteration);
    // Without the guard, the unsigned 3 - size() would wrap for numbers of four or more digits; 7
    // becomes "007" and 1000 stays as it is.
    if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
    return output_dir + "/iter_" + number + ".npz";
}

}  // namespace velnor_core
