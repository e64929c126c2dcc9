// The decisions of one workflow iteration: parameter check, pool target,
// zarn group and keep counts, orbital-pair matrix, core-set update, progress
// bar and stopping rules.
#pragma once

#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/flat_hash.hpp"
#include "workflow/ranking_noise.hpp"
#include "workflow/workflow_helpers.hpp"
#include "workflow/workflow_params.hpp"

namespace velnor_core {

// Empty when the run may start; otherwise the message of the refused
// combination.
std::string workflow_params_error(const IterativeWorkflowParams& params);

// Refuses, with std::invalid_argument naming the field under `name`, an
// option that no run can take: a non-finite number (a NaN ratio keeps
// nothing and a run would report the reference energy as its result) or a
// core_set_schedule entry below 1 (a core set of no determinant).
void check_workflow_params(const IterativeWorkflowParams& params,
                           const std::string& name = "IterativeWorkflowParams");

// Iteration limit of a run whose parameters passed the check.
int effective_max_iterations(const IterativeWorkflowParams& params);

// Pool-target basis of the first iteration:
// min(configurations, 2^31 - 1, max(n_init * pool_core_ratio, initial_pool_size)).
std::int64_t initial_pool_basis(std::int64_t n_init, const IterativeWorkflowParams& params,
                                std::uint64_t configurations);

// Pool target of an iteration: min(basis, configurations).
std::uint64_t pool_target(std::int64_t basis, std::uint64_t configurations);

struct ZarnSizes {
    int m = 0;  // groups
    int k = 0;  // determinants kept per group
};

// Group count from num_groups / num_groups_ratio (or target^num_groups when
// that gives less than 1); keep count from local_zarn_keep_ratio or
// keep_ratio. Throws std::invalid_argument "m must be positive" when no
// group would remain.
ZarnSizes zarn_sizes(std::int64_t n_core, std::uint64_t target,
                     const IterativeWorkflowParams& params);

// Screening mode handed to pool building for a pool_build_strategy.
std::string screening_mode_for(const std::string& strategy);

// Where the next core-set size comes from.
struct CoreSizeRule {
    std::int64_t size = 0;
    std::string line;  // its log line
};

// Size of the next core set from the schedule, the first-cycle size or the
// growth ratio; never more than `available` determinants.
CoreSizeRule next_core_size(int index, std::int64_t n_core, std::int64_t available,
                            const IterativeWorkflowParams& params,
                            const std::vector<double>& ratios);

// Orbital-pair matrix of the "mi" strategy: n_orb x n_orb row-major,
// |E[n_p n_q] - E[n_p] E[n_q]| off the diagonal, 0 on it, with weights c_i^2.
template <class W>
std::vector<double> orbital_pair_matrix(const std::vector<DeterminantT<W>>& dets,
                                        const std::vector<double>& coeffs, int n_orb) {
    const std::size_t n = n_orb > 0 ? static_cast<std::size_t>(n_orb) : 0;
    std::vector<double> e1(n, 0.0), e2(n * n, 0.0);
    std::vector<int> occ;
    std::vector<double> num;
    for (std::size_t i = 0; i < dets.size() && i < coeffs.size(); ++i) {
        const double w = coeffs[i] * coeffs[i];
        occ.clear();
        num.clear();
        const W both = bit_or(dets[i].alpha, dets[i].beta);
        for_each_set_bit(both, [&](int p) {
            if (static_cast<std::size_t>(p) >= n) return;
            occ.push_back(p);
            num.push_back(static_cast<double>(test_bit(dets[i].alpha, p)) +
                          static_cast<double>(test_bit(dets[i].beta, p)));
        });
        for (std::size_t a = 0; a < occ.size(); ++a) {
            e1[occ[a]] += w * num[a];
            for (std::size_t b = a + 1; b < occ.size(); ++b)
                e2[occ[a] * n + occ[b]] += w * num[a] * num[b];
        }
    }
    std::vector<double> m(n * n, 0.0);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = p + 1; q < n; ++q)
            m[p * n + q] = m[q * n + p] = std::fabs(e2[p * n + q] - e1[p] * e1[q]);
    return m;
}

// Ranking noise of a run: the seeded generator and the working strength.
struct NoiseState {
    RankingNoise generator;
    double strength = 0.0;
};

// Ranks the raw determinants by |c| (plus noise while the strength is
// positive), sizes the next core set and replaces core_set and core_coeffs by
// the leading determinants with their raw coefficients, normalised. A
// determinant returned twice is kept once, at its first rank. Returns the new
// size.
template <class W>
std::int64_t update_core_set(const std::vector<DeterminantT<W>>& dets,
                             const std::vector<double>& coeffs, int index,
                             const IterativeWorkflowParams& params,
                             const std::vector<double>& ratios, NoiseState& noise,
                             std::vector<DeterminantT<W>>& core_set,
                             std::vector<double>& core_coeffs) {
    if (dets.size() != coeffs.size())
        throw std::runtime_error("zarn selection returned " + std::to_string(dets.size()) +
                                 " determinants but " + std::to_string(coeffs.size()) +
                                 " coefficients");
    const std::size_t n_raw = dets.size();
    std::vector<double> scores(n_raw);
    if (noise.strength > 0.0) {
        double largest = 0.0;
        for (double c : coeffs)
            if (std::fabs(c) > largest) largest = std::fabs(c);
        const double amplitude = noise.strength * largest;
        for (std::size_t i = 0; i < n_raw; ++i)
            scores[i] = std::fma(noise.generator.next_normal(), amplitude, std::fabs(coeffs[i]));
        if (params.verbosity >= 2)
            print_line("[C++] Noise injection: strength=" + fixed6(noise.strength));
        if (params.noise_decay < 1.0) noise.strength *= params.noise_decay;
    } else {
        for (std::size_t i = 0; i < n_raw; ++i) scores[i] = std::fabs(coeffs[i]);
    }

    // Ranking order without repeated determinants.
    std::vector<std::uint64_t> ranked;
    ranked.reserve(n_raw);
    {
        FlatSet<DeterminantT<W>> seen;
        seen.reserve(n_raw);
        for (std::uint64_t i : argsort_abs_desc(scores))
            if (seen.insert(dets[i]).second) ranked.push_back(i);
    }

    const std::int64_t n_core = static_cast<std::int64_t>(core_set.size());
    const CoreSizeRule rule = next_core_size(index, n_core,
                                             static_cast<std::int64_t>(ranked.size()), params,
                                             ratios);
    if (params.verbosity >= 1) print_line(rule.line);

    std::vector<DeterminantT<W>> next;
    std::vector<double> next_coeffs;
    next.reserve(static_cast<std::size_t>(rule.size));
    next_coeffs.reserve(static_cast<std::size_t>(rule.size));
    for (std::int64_t r = 0; r < rule.size; ++r) {
        next.push_back(dets[ranked[r]]);
        next_coeffs.push_back(coeffs[ranked[r]]);
    }
    normalize_coeffs(next_coeffs);
    core_set = std::move(next);
    core_coeffs = std::move(next_coeffs);
    return rule.size;
}

// Glyph count of the progress bar for a core-set size:
// min(2 * (size * 100 / max_final_dets), 200), integer division first.
std::int64_t progress_glyphs(std::int64_t core_size, int max_final_dets);

// The one-line progress bar shown at verbosity 0 when max_final_dets > 0.
class ProgressBar {
public:
    ProgressBar(std::ostream& out, bool on) : out_(out), on_(on) {}
    bool on() const { return on_; }
    void start();                           // "[Velnor] "
    void advance(std::int64_t core_size, int max_final_dets);
    void finish();                          // fills to 200, then " 100%"
    std::int64_t drawn() const { return drawn_; }

private:
    std::ostream& out_;
    bool on_;
    std::int64_t drawn_ = 0;
};

// The stopping rules, tested in order after each iteration. A run that grows
// freely (no schedule, no stagnation limit) also ends when an iteration
// changed neither the core set nor the pool: every later one would repeat it.
class StoppingRules {
public:
    StoppingRules(const IterativeWorkflowParams& params, int max_iterations,
                  std::int64_t initial_size)
        : params_(params), max_iterations_(max_iterations), last_size_(initial_size) {}

    struct Stop {
        std::string reason;  // empty: go on
        std::string line;
    };
    // Whether the no-progress rule can hold, so the loop needs to compare
    // core sets and pools.
    bool watches_progress() const {
        return params_.core_set_schedule.empty() && params_.stagnation_limit <= 0;
    }
    // `unchanged`: this iteration kept the core set and built the previous
    // iteration's pool.
    Stop test(int index, std::int64_t core_size, bool unchanged = false);

private:
    const IterativeWorkflowParams& params_;
    int max_iterations_;
    std::int64_t last_size_;
    int stagnant_ = 0;
};

// Whether two lists, each without repeats, hold the same determinants in any
// order.
template <class W>
bool same_determinants(const std::vector<DeterminantT<W>>& a,
                       const std::vector<DeterminantT<W>>& b) {
    if (a.size() != b.size()) return false;
    FlatSet<DeterminantT<W>> in_a(a.begin(), a.end());
    for (const DeterminantT<W>& d : b)
        if (!in_a.count(d)) return false;
    return true;
}

// output_dir + "/iter_" + the number padded to three digits + ".npz".
std::string iteration_archive_path(const std::string& output_dir, int iteration);

}  // namespace velnor_core
