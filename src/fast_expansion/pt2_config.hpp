// Options of the PT2 corrections and of the on-the-fly dressed CI, with the
// split of the core determinants into a deterministic and a stochastic part.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/field_rules.hpp"

namespace velnor_core::fe {

template <class T>
struct PT2Config {
    std::size_t sketch_width = 200000;
    std::size_t sketch_depth = 5;
    std::size_t sketch_seed = 42;
    double bloom_fp_rate = 0.001;
    int hll_precision = 14;
    double intruder_threshold = 1e-6;
    std::size_t n_deterministic = 0;
    double deterministic_fraction = 0.2;
    double norm_target = 0.99;
    double stochastic_fraction = 0.02;
    std::size_t n_stochastic_samples = 1000;
    std::size_t stochastic_seed = 12345;
    double eps_hc_filter = 1e-5;
    // Pairs of the sampled determinants with |H_ai c_i| at or above this are
    // summed exactly; 0 or below: all of them are sampled.
    double eps_deterministic = 1e-5;
    // Independent batches of the sampled part (the standard error has one
    // degree of freedom fewer).
    std::size_t n_batches = 16;
    double screening_error_target = 0.03;
    double eps_pt_shci = 0.0;
    std::int64_t dressed_sketch_width = -1;
    double dressed_build_norm_target = 1.0;
    double dressed_query_norm_target = 1.0;
    double dressed_davidson_energy_tol = 1e-4;
    double psf_max_memory_gb = 32.0;
    int verbose = 1;
    std::string sketch_save_path;
};

// Most batches a record may ask for.
inline constexpr long long kMaxPT2Batches = 4096;

// Ratio of two successive screening thresholds: the screening error of a
// correction is estimated against the one at eps_hc_filter / kScreeningStep.
inline constexpr double kScreeningStep = 0.3;

// Largest sketch width a record may ask for (2^40 buckets per row).
inline constexpr std::size_t kMaxSketchWidth = std::size_t{1} << 40;

// The sketch sizes of a record: depth >= 1, width <= 2^40 and the table of
// depth x width doubles countable in bytes. `name` prefixes the fields.
inline void check_sketch_size(std::size_t width, std::size_t depth, const std::string& name) {
    check_count_at_least(depth, 1, (name + ".sketch_depth").c_str());
    check_count_at_most(width, kMaxSketchWidth, (name + ".sketch_width").c_str());
    std::size_t cells = 0;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(width, depth, &cells) ||
        __builtin_mul_overflow(cells, sizeof(double), &bytes))
        argument_error(name + ".sketch_depth x " + name + ".sketch_width x 8 bytes overflows (" +
                       std::to_string(depth) + " x " + std::to_string(width) + ")");
}

// Refuses options that no PT2 engine can size its tables with, a sketch of a
// single bucket (widths 0 and 1), an intruder threshold below 0 or NaN, a
// deterministic fraction or norm target outside [0, 1] (0 switches its rule
// off), a stochastic fraction above 1 or NaN (0 or below draws
// n_stochastic_samples), non-finite screening cut-offs, a stored-entry memory
// limit below 0 or NaN (0 keeps the hybrid dressed CI on the fly), non-finite
// dressed tolerances, a one-bucket dressed sketch, and a sketch path holding a
// NUL character.
template <class T>
void check_pt2_config(const PT2Config<T>& c, const std::string& name = "PT2Config") {
    using R = PT2Config<T>;
    static const FieldCheck<R> rules[] = {
        {"sketch_width", &R::sketch_width, FieldRule::at_least, 2},
        {"bloom_fp_rate", &R::bloom_fp_rate, FieldRule::open_unit_interval},
        {"hll_precision", &R::hll_precision, FieldRule::within, 4, 18},
        {"intruder_threshold", &R::intruder_threshold, FieldRule::nonnegative},
        {"deterministic_fraction", &R::deterministic_fraction, FieldRule::unit_interval},
        {"norm_target", &R::norm_target, FieldRule::unit_interval},
        {"stochastic_fraction", &R::stochastic_fraction, FieldRule::at_most_one},
        {"eps_hc_filter", &R::eps_hc_filter, FieldRule::finite},
        {"eps_deterministic", &R::eps_deterministic, FieldRule::finite},
        {"n_batches", &R::n_batches, FieldRule::at_least, 2},
        {"n_batches", &R::n_batches, FieldRule::at_most, 0, kMaxPT2Batches},
        {"screening_error_target", &R::screening_error_target, FieldRule::finite},
        {"psf_max_memory_gb", &R::psf_max_memory_gb, FieldRule::nonnegative},
        {"eps_pt_shci", &R::eps_pt_shci, FieldRule::finite},
        {"dressed_query_norm_target", &R::dressed_query_norm_target, FieldRule::finite},
        {"dressed_davidson_energy_tol", &R::dressed_davidson_energy_tol, FieldRule::finite},
    };
    check_sketch_size(c.sketch_width, c.sketch_depth, name);
    check_fields(c, rules, name);
    // Below 1 the dressed sketches take sketch_width; 1 would be a single bucket.
    if (c.dressed_sketch_width == 1)
        argument_error(name + ".dressed_sketch_width must be at least 2 (or below 1 for "
                       "sketch_width), got 1");
    check_path_text(c.sketch_save_path, (name + ".sketch_save_path").c_str());
}

// Deterministic part and stochastic samples of the semistochastic PT2.
struct PT2Split {
    std::size_t n_deterministic = 0;    // k: the first k determinants in decreasing |c|
    std::size_t draws_per_sample = 0;   // N_s; 0 when fully deterministic
    bool fully_deterministic = true;    // k == N, no stochastic sample
};

// floor(n * fraction) for fraction > 0, clamped to [0, n] before the conversion.
inline std::size_t fraction_count(std::size_t n, double fraction) {
    const double x = static_cast<double>(n) * fraction;
    if (!(x < static_cast<double>(n))) return n;
    return x > 0.0 ? static_cast<std::size_t>(x) : 0;
}

// Smallest deterministic set of the norm_target and deterministic_fraction
// rules, and fewest draws per sample of the stochastic_fraction rule.
inline constexpr std::size_t kMinDeterministicSet = 100;
inline constexpr std::size_t kMinStochasticDraws = 100;

// Whether norm_target's rule applies: within (0, 1); NaN skips it.
template <class T>
bool uses_norm_target(const PT2Config<T>& c) {
    return c.norm_target > 0.0 && c.norm_target < 1.0;
}

// The fewest of n determinants the deterministic part can take, at most n.
// Rules in turn: norm_target within (0, 1) (its count depends on the
// coefficients, at least kMinDeterministicSet), then deterministic_fraction
// > 0, then n_deterministic (0 = all). A NaN skips its rule.
template <class T>
std::size_t deterministic_floor(const PT2Config<T>& c, std::size_t n) {
    std::size_t k = n;
    if (uses_norm_target(c))
        k = kMinDeterministicSet;
    else if (c.deterministic_fraction > 0.0)
        k = std::max(fraction_count(n, c.deterministic_fraction), kMinDeterministicSet);
    else if (c.n_deterministic > 0)
        k = c.n_deterministic;
    return std::min(k, n);
}

// Whether a core of up to `max_core` determinants can leave some of them to
// the stochastic part (the floor falls below the core size from some size
// on, and stays below).
template <class T>
bool pt2_can_sample(const PT2Config<T>& c, std::size_t max_core) {
    return deterministic_floor(c, max_core) < max_core;
}

// With stochastic_fraction 0 or below the draws per sample are
// n_stochastic_samples; none would drop the stochastic part from the sum.
// `where` says which determinants are left to sampling.
template <class T>
void check_pt2_draws(const PT2Config<T>& c, const std::string& name, const std::string& where) {
    if (c.stochastic_fraction > 0.0 || c.n_stochastic_samples > 0) return;
    argument_error(name + ".n_stochastic_samples must be at least 1 when stochastic_fraction is " +
                   "0 or below and determinants are left to sampling (" + where +
                   "), got 0; set stochastic_fraction above 0, or make the deterministic part " +
                   "take every determinant (norm_target and deterministic_fraction 0, " +
                   "n_deterministic 0)");
}

// The split for N = coeffs.size() core determinants; `order` lists their
// indices by decreasing |c|. The deterministic part follows deterministic_floor,
// with norm_target's count taken from the coefficients. A stochastic part
// without draws is refused.
template <class T>
PT2Split pt2_split(const PT2Config<T>& c, const std::vector<double>& coeffs,
                   const std::vector<std::size_t>& order) {
    const std::size_t n = coeffs.size();
    PT2Split s;
    std::size_t k = deterministic_floor(c, n);
    if (uses_norm_target(c)) {
        double total = 0.0;
        for (double x : coeffs) total += x * x;
        const double goal = c.norm_target * total;
        double partial = 0.0;
        std::size_t reached = n;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const double x = coeffs[order[i]];
            partial += x * x;
            if (partial >= goal) {
                reached = i + 1;
                break;
            }
        }
        k = std::max(k, reached);
    }
    if (k >= n) {
        s.n_deterministic = n;
        return s;
    }
    check_pt2_draws(c, "PT2Config",
                    std::to_string(k) + " of the " + std::to_string(n) +
                        " determinants are deterministic");
    s.n_deterministic = k;
    s.fully_deterministic = false;
    s.draws_per_sample = c.n_stochastic_samples;
    if (c.stochastic_fraction > 0.0)
        s.draws_per_sample =
            std::min(n - k, std::max(fraction_count(n, c.stochastic_fraction), kMinStochasticDraws));
    return s;
}

}  // namespace velnor_core::fe
