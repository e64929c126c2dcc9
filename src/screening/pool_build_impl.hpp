// Driver of pool_build: set-up, threshold and round loop, result assembly.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/determinant.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "core/stream_format.hpp"
#include "screening/double_excitation_table.hpp"
#include "screening/frontier_filter.hpp"
#include "screening/pool_build.hpp"
#include "screening/pool_build_closure.hpp"
#include "screening/pool_build_state.hpp"
#include "screening/resident_memory.hpp"
#include "screening/sparsity_detection.hpp"

namespace velnor_core {

namespace pool_build_detail {

// Upper bound on the number of determinants a build can reach from
// initial_pool: excitations keep the electron counts of each spin.
template <class W>
std::uint64_t reachable_space_size(const std::vector<DeterminantT<W>>& initial_pool, int n_orb) {
    std::set<std::pair<int, int>> counts;
    for (const auto& d : initial_pool) counts.insert({popcount(d.alpha), popcount(d.beta)});
    std::uint64_t total = 0;
    for (const auto& [na, nb] : counts)
        total = sat_add(total,
                        sat_mul(binomial_saturating(n_orb, na), binomial_saturating(n_orb, nb)));
    return total;
}

// Checks the arguments of pool_build before any work.
template <class W>
void check_arguments(const std::vector<DeterminantT<W>>& initial_pool,
                     const std::vector<double>& initial_coeff, int n_orb,
                     const OneBodyIntegrals& h1, const std::vector<double>& eri, double threshold,
                     const std::vector<int>& attentive_orbitals, const PoolBuildConfig& config,
                     bool pt2_path) {
    check_n_orb(n_orb, kMaxOrbitals<W>);
    check_n_orb_matches(n_orb, check_h1(h1));
    check_eri_size(eri.size(), n_orb);
    if (!initial_coeff.empty())
        check_same_length("initial_coeff", initial_coeff.size(), "initial_pool",
                          initial_pool.size());
    check_determinants_within(initial_pool, n_orb, "initial_pool");
    check_indices_in_range(attentive_orbitals, n_orb, "attentive_orbitals");
    // An infinite threshold passes: one raised past the double range by a
    // decay above 1 comes back to the caller, who may build from it again.
    check_not_nan(threshold, "threshold");
    check_finite(config.threshold_decay, "threshold_decay");
    if (pt2_path) check_finite(config.e0, "e0");
    if (!config.mi_matrix.empty())
        check_square_matrix_covers(config.mi_matrix.size(), config.mi_dim, n_orb, "mi_matrix",
                                   "mi_dim");
}

// When a build tries its closure (see pool_build_close): at
// `first_reduction` threshold reductions, then at twice as many each time;
// and once before, from the second reduction on, when the last sweep's
// growth would need `projected_sweeps` or more sweeps to fill the room left
// (a closure costs about as much as ten sweeps). Builds that reach their
// target sooner never try it.
// Short of that, from the second reduction on, a build whose growth
// would need `partial_sweeps` or more sweeps to fill the room left closes
// over part of them: one pass admits the children of the sweeps that should
// fill about half the room (a quarter, an eighth, ... after a pass that
// would have filled it), and their reductions run without sweeps.
struct ClosureSchedule {
    std::int64_t first_reduction = 16;
    std::int64_t projected_sweeps = 16;
    std::int64_t partial_sweeps = 4;
};

template <class W>
std::pair<std::vector<DeterminantT<W>>, double> pool_build_with(
    const std::vector<DeterminantT<W>>& initial_pool, std::vector<double> initial_coeff,
    int n_orb, const OneBodyIntegrals& h1, const std::vector<double>& eri, double threshold,
    std::uint64_t target_size, const std::vector<int>& attentive_orbitals, int verbosity,
    const PoolBuildConfig& config, const SparsityInfo* sparsity,
    const DoubleExcTable* double_exc_table, ClosureSchedule closure_schedule,
    dist::Communicator* comm = nullptr) {
    using Det = DeterminantT<W>;
    namespace detail = pool_build_detail;
    std::ostream& out = std::cout;

    // 1-2. Mode, factor and flags.
    std::string mode = config.screening_mode;
    if (mode == "hb")
        mode = "heat_bath";
    else if (mode == "hb-pt2")
        mode = "heat_bath_pt2";
    std::int32_t factor = config.strategy_factor;
    if (factor <= 0) factor = (mode == "uniform" || mode == "heat_bath") ? 1 : 20;
    const bool pt2_path = mode == "heat_bath_pt2" || mode == "pt2";

    detail::check_arguments(initial_pool, initial_coeff, n_orb, h1, eri, threshold,
                            attentive_orbitals, config, pt2_path);

    // 3. Start line.
    if (verbosity >= 1) {
        out << "[PoolBuild] Starting pool build: target_size=" << target_size
            << ", threshold=" << threshold << ", mode=" << config.screening_mode
            << ", factor=" << factor;
        if (pt2_path) out << ", e0=" << config.e0;
        if (!attentive_orbitals.empty())
            out << ", attentive_orbitals=" << attentive_orbitals.size();
        out << std::endl;
    }

    // 4. Attentive-orbital set.
    const std::unordered_set<int> attentive_set(attentive_orbitals.begin(),
                                                attentive_orbitals.end());

    // 5. Double-excitation table.
    std::optional<DoubleExcTable> own_table;
    if (!double_exc_table) {
        const auto t0 = std::chrono::system_clock::now();
        own_table.emplace(
            precompute_double_exc_table(n_orb, eri, attentive_orbitals, config.min_threshold));
        const auto t1 = std::chrono::system_clock::now();
        double_exc_table = &*own_table;
        if (verbosity >= 2) {
            const double seconds =
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1e9;
            out << "[PoolBuild] precompute_double_exc_table: " << seconds
                << "s, entries=" << double_exc_table->size() << std::endl;
        }
    } else if (verbosity >= 2) {
        out << "[PoolBuild] Using precomputed double_exc_table, entries="
            << double_exc_table->size() << std::endl;
    }

    // 6. Sparsity.
    std::optional<SparsityInfo> own_sparsity;
    if (!sparsity) {
        own_sparsity.emplace(detect_sparsity(n_orb, h1, eri));
        sparsity = &*own_sparsity;
    }
    if (verbosity >= 1 && sparsity->is_sparse) {
        out << "[PoolBuild] Sparsity detected: h1=" << sparsity->h1_density
            << ", eri=" << sparsity->eri_density
            << ", diagonal=" << static_cast<int>(sparsity->diagonal) << std::endl;
    }
    if (verbosity >= 2) {
        out << "[PoolBuild] RSS before hash tables: " << read_statm_rss_mb() << " MB" << std::endl;
    }

    PoolBuildState<W> state(h1, eri, n_orb, config, *double_exc_table, *sparsity, attentive_set);
    if (comm && comm->divided()) state.comm = comm;
    state.target_size = target_size;
    state.verbosity = verbosity;
    state.mode = mode;
    state.mi_active = mode == "mi" && !config.mi_matrix.empty();
    state.pt2_sum_per_child = mode == "pt2";
    state.candidate_goal = sat_mul<std::uint64_t>(target_size, static_cast<std::uint64_t>(factor));
    state.threshold = threshold;

    // Reservations are sized for the target but never beyond the space the
    // build can reach, nor beyond a quarter of the available memory (read
    // for reservations past kUncheckedWorkingSetBytes only).
    const std::uint64_t space = detail::reachable_space_size(initial_pool, n_orb);
    auto capped_reserve = [&](std::uint64_t wanted, std::size_t bytes_per_item) {
        std::uint64_t n = std::min(wanted, space);
        if (n > kUncheckedWorkingSetBytes / bytes_per_item) {
            const std::size_t avail = available_memory_bytes();
            if (avail != 0) n = std::min<std::uint64_t>(n, avail / 4 / bytes_per_item);
        }
        return static_cast<std::size_t>(n);
    };
    constexpr std::size_t kMapEntryBytes = sizeof(Det) + sizeof(double) + 1;

    // 7. Pool map.
    state.pool_map.reserve(capped_reserve(target_size, kMapEntryBytes));
    const double inf = std::numeric_limits<double>::infinity();
    for (const Det& d : initial_pool) state.pool_map.try_emplace(d, inf);
    if (verbosity >= 2) {
        out << "[PoolBuild] RSS after pool_map(reserve+fill " << state.pool_map.size()
            << "): " << read_statm_rss_mb() << " MB" << std::endl;
    }

    // 8. Coefficients and the scale of |H_ij| for the frontier filter.
    state.use_coeffs = !initial_coeff.empty();
    state.use_frontier_coeffs = config.max_rounds == 1;
    double h_max = 0.0;
    if (state.use_coeffs && !initial_pool.empty()) {
        double m1 = 0.0;
        for (int i = 0; i < n_orb; ++i)
            for (int j = 0; j < n_orb; ++j) m1 = std::max(m1, std::fabs(h1[i][j]));
        double m2 = 0.0;
        const std::int64_t n_eri = static_cast<std::int64_t>(eri.size());
#pragma omp parallel for reduction(max : m2) schedule(static) if (n_eri > 1000000)
        for (std::int64_t k = 0; k < n_eri; ++k) m2 = std::max(m2, std::fabs(eri[k]));
        const int n_e = static_cast<int>(alpha_occupied_orbitals(initial_pool[0]).size() +
                                         beta_occupied_orbitals(initial_pool[0]).size());
        h_max = n_e * m2 + m1;
    }

    // 9. First frontier.
    auto filter = [&](double t) {
        return filter_frontier(initial_pool, initial_coeff, state.use_coeffs, h_max, verbosity, t,
                               state.frontier_coeffs, &state.frontier_index);
    };
    if (!pt2_path) {
        state.unreached.assign(initial_pool.size(), std::numeric_limits<double>::infinity());
        state.next_unreached = state.unreached;
    }
    state.frontier = filter(state.threshold);
    state.frontier_is_initial = true;

    // 10-11. Coefficient map.
    if (verbosity >= 2) {
        out << "[PoolBuild] use_coeffs: " << static_cast<int>(state.use_coeffs)
            << ", screening_mode: " << config.screening_mode << std::endl;
    }
    if (state.use_coeffs) {
        if (!state.use_frontier_coeffs) {
            state.coeff_map.reserve(capped_reserve(target_size, kMapEntryBytes));
            if (verbosity >= 2) {
                out << "[PoolBuild] RSS after coeff_map reserve: " << read_statm_rss_mb()
                    << " MB" << std::endl;
            }
            for (std::size_t i = 0; i < initial_pool.size(); ++i)
                state.coeff_map[initial_pool[i]] = initial_coeff[i];
            if (verbosity >= 2) {
                out << "[PoolBuild] RSS after coeff_map fill: " << read_statm_rss_mb() << " MB"
                    << std::endl;
            }
        } else if (verbosity >= 2) {
            out << "[PoolBuild] P6: using frontier_coeffs (no coeff_map)" << std::endl;
        }
    }

    // 12-21. Threshold and round loop.
    state.target_reached.store(false);
    auto sci4 = [&out](double v) -> std::ostream& {
        out.setf(std::ios::scientific, std::ios::floatfield);
        out.precision(4);
        return out << v;
    };
    // The closure needs sweeps of the filtered initial determinants alone,
    // each admitting every child above its threshold, and a threshold
    // sequence that reaches the floor.
    const bool closure_allowed = !pt2_path && config.max_rounds == 1 && !state.mi_active &&
                                 config.threshold_decay > 0.0 && config.threshold_decay < 1.0 &&
                                 config.min_threshold > 0.0 && std::isfinite(config.min_threshold);
    // Determinants the pool may still take before its target or cap.
    auto room_left = [&]() -> std::uint64_t {
        const std::uint64_t pool = state.pool_map.size();
        std::uint64_t room = target_size > pool ? target_size - pool : 0;
        if (config.max_pool_size > 0) {
            const std::uint64_t cap = static_cast<std::uint64_t>(config.max_pool_size);
            room = std::min(room, cap > pool ? cap - pool : 0);
        }
        return room;
    };
    // Admits every child above `last` when they leave the pool below its
    // target and cap (see pool_build_close); a refusal leaves it as it was.
    // `skipped` reductions, named by `which`, then run without sweeps.
    auto close_down_to = [&](double last, std::int64_t skipped, const char* which) {
        const std::uint64_t pool = state.pool_map.size();
        const std::uint64_t room = room_left();
        if (room == 0) return false;
        if (pool_build_close(state, initial_pool, initial_coeff, h_max, last, room)) {
            if (verbosity >= 1) {
                StreamFormatGuard guard(out);
                out << "[PoolBuild] Closure: +" << state.pool_map.size() - pool
                    << " new, every child above threshold ";
                sci4(last) << " is in the pool; the " << skipped << " reductions " << which
                           << " run without sweeps" << std::endl;
            }
            return true;
        }
        if (verbosity >= 2) {
            StreamFormatGuard guard(out);
            out << "[PoolBuild] Closure at threshold ";
            sci4(last) << " would add " << room << " or more, sweeping on" << std::endl;
        }
        return false;
    };
    // Tries the closure at the current threshold: the sweeps left run at
    // the thresholds down to the first below min_threshold, the last one
    // sweeping there; it is taken only when the stagnation limit cannot end
    // the build before that and what it adds leaves the pool below its
    // target and cap. The count of those sweeps stops at the stagnation
    // limit, so that it ends for any threshold and decay (an infinite
    // threshold, a decay just below 1).
    auto try_closure = [&](std::int64_t stagnant) {
        double last = state.threshold;
        std::int64_t left = 0;
        auto stagnation_first = [&] {
            return stagnant + left + 1 >= config.max_stagnant_reductions;
        };
        while (!stagnation_first() && !(last < config.min_threshold)) {
            last *= config.threshold_decay;
            ++left;
        }
        if (stagnation_first()) return false;
        return close_down_to(last, left, "left");
    };
    // Tries to close over the next `sweeps` sweeps (this reduction's and the
    // ones after it): returns the number of sweeps closed over, 0 when the
    // pass is refused (or not worth one: fewer than two sweeps, or the last
    // below the threshold floor, which the full closure covers).
    auto try_partial_closure = [&](std::int64_t stagnant, std::int64_t sweeps) -> std::int64_t {
        if (sweeps < 2 || stagnant + sweeps >= config.max_stagnant_reductions) return 0;
        double last = state.threshold;
        for (std::int64_t i = 1; i < sweeps; ++i) {
            last *= config.threshold_decay;
            if (last < config.min_threshold) return 0;
        }
        return close_down_to(last, sweeps - 1, "down to it") ? sweeps : 0;
    };
    if (state.pool_map.size() < target_size) {
        std::uint64_t pool_at_last_reduction = state.pool_map.size();
        std::int64_t stagnant = 0;
        std::int64_t round = 1;
        std::int64_t reductions = 0;
        std::int64_t next_closure = closure_schedule.first_reduction;
        bool projected_tried = false;
        // Every child the remaining reductions could add is in the pool: they
        // run without sweeps, to the same end.
        bool closed = false;
        // Reductions up to this one run without sweeps (a partial closure).
        std::int64_t closed_to = -1;
        // Growth per reduction: of the last sweep, or of the last partial
        // closure spread over its sweeps.
        double rate = 0.0;
        // Share of the room a partial closure aims to fill.
        double partial_share = 0.5;
        for (;;) {
            const bool reduce = state.frontier.empty() ||
                                (config.max_rounds > 0 && round > config.max_rounds);
            if (reduce) {
                if (state.threshold < config.min_threshold) {
                    if (verbosity >= 1) {
                        StreamFormatGuard guard(out);
                        out << "[PoolBuild] threshold too small (";
                        sci4(state.threshold) << " < ";
                        sci4(config.min_threshold)
                            << "), stopping to prevent infinite loop." << std::endl;
                    }
                    break;
                }
                if (state.pool_map.size() == pool_at_last_reduction) {
                    ++stagnant;
                    if (stagnant >= config.max_stagnant_reductions) {
                        if (verbosity >= 1) {
                            out << "[PoolBuild] no progress for " << config.max_stagnant_reductions
                                << " threshold reductions, stopping." << std::endl;
                        }
                        break;
                    }
                } else {
                    stagnant = 0;
                }
                const double old_threshold = state.threshold;
                state.threshold *= config.threshold_decay;
                ++reductions;
                const bool skipping = closed || reductions <= closed_to;
                if (skipping) {
                    state.frontier.clear();
                } else {
                    state.frontier = filter(state.threshold);
                    state.frontier_is_initial = true;
                }
                const std::uint64_t growth = state.pool_map.size() - pool_at_last_reduction;
                pool_at_last_reduction = state.pool_map.size();
                round = 1;
                if (verbosity >= 1) {
                    StreamFormatGuard guard(out);
                    out << "[PoolBuild] pool=" << state.pool_map.size() << "/" << target_size
                        << " (+" << growth << " new), threshold ";
                    sci4(old_threshold) << " \xE2\x86\x92 ";
                    sci4(state.threshold) << ", frontier=" << state.frontier.size()
                                          << ", stagnant=" << stagnant << "/"
                                          << config.max_stagnant_reductions << std::endl;
                }
                // A reduction right after a sweep measures its growth; one
                // after a partial closure keeps that closure's rate.
                if (reductions - 1 > closed_to) rate = static_cast<double>(growth);
                if (closure_allowed && !skipping) {
                    // Sweeps still needed at the last growth.
                    const double needed =
                        static_cast<double>(room_left()) / std::max(rate, 1.0);
                    if (reductions >= next_closure) {
                        next_closure = sat_mul<std::int64_t>(next_closure, 2);
                        closed = try_closure(stagnant);
                    } else if (!projected_tried && reductions >= 2 &&
                               needed >= static_cast<double>(closure_schedule.projected_sweeps)) {
                        projected_tried = true;
                        closed = try_closure(stagnant);
                    }
                    if (!closed && reductions >= 2 &&
                        needed >= static_cast<double>(closure_schedule.partial_sweeps)) {
                        const std::uint64_t before = state.pool_map.size();
                        // (Without a target the room, and so the count, is
                        // vast: capped, it still reaches below the floor.)
                        const std::int64_t sweeps = try_partial_closure(
                            stagnant, static_cast<std::int64_t>(std::min(needed * partial_share, 1e9)));
                        if (sweeps > 0) {
                            closed_to = reductions + sweeps - 1;
                            rate = static_cast<double>(state.pool_map.size() - before) /
                                   static_cast<double>(sweeps);
                            state.frontier.clear();
                        } else {
                            partial_share /= 2;
                        }
                    }
                }
            }
            if (closed || reductions <= closed_to) {
                ++round;
                continue;
            }
            if (verbosity >= 2) {
                out << "[PoolBuild] Round " << round << ": pool_size=" << state.pool_map.size()
                    << ", frontier_size=" << state.frontier.size() << std::endl;
            }
            state.new_dets.clear();
            state.new_dets.reserve(
                capped_reserve(target_size - state.pool_map.size(), sizeof(Det)));
            if (pt2_path) {
                pool_build_pt2_sweep(state);
            } else {
                pool_build_stream_sweep(state);
                if (state.frontier_is_initial && state.sweep_complete) {
                    state.covered_threshold = state.threshold;
                    state.covered_length = state.frontier.size();
                    state.unreached.swap(state.next_unreached);
                }
            }
            state.frontier = std::move(state.new_dets);
            state.frontier_is_initial = false;
            state.new_dets = std::vector<Det>();
            if (state.target_reached.load()) {
                if (verbosity >= 1) out << "[PoolBuild] target_size reached, stopping.\n";
                break;
            }
            ++round;
            if (state.pool_map.size() >= target_size) break;
        }
    }

    // 22. Final line.
    if (verbosity >= 1) {
        StreamFormatGuard guard(out);
        out << "[PoolBuild] Final pool size: " << state.pool_map.size() << "/" << target_size
            << ", final threshold: ";
        sci4(state.threshold) << std::endl;
    }

    // 23-24. Release the coefficients, assemble the pool in map order.
    initial_coeff = std::vector<double>();
    state.frontier_coeffs = std::vector<double>();
    state.frontier = std::vector<Det>();
    state.coeff_map = ShardedFlatMap<Det, double>();
    std::vector<Det> pool = state.pool_map.keys();

    // 25. Strict truncation.
    if (config.strict_target_size && target_size < pool.size())
        pool_build_strict_truncation(state, initial_pool, pool);

    return {std::move(pool), state.threshold};
}

}  // namespace pool_build_detail

template <class W>
std::pair<std::vector<DeterminantT<W>>, double> pool_build(
    const std::vector<DeterminantT<W>>& initial_pool, std::vector<double> initial_coeff,
    int n_orb, const OneBodyIntegrals& h1, const std::vector<double>& eri, double threshold,
    std::uint64_t target_size, const std::vector<int>& attentive_orbitals, int verbosity,
    const PoolBuildConfig& config, const SparsityInfo* sparsity,
    const DoubleExcTable* double_exc_table, dist::Communicator* comm) {
    return pool_build_detail::pool_build_with(
        initial_pool, std::move(initial_coeff), n_orb, h1, eri, threshold, target_size,
        attentive_orbitals, verbosity, config, sparsity, double_exc_table,
        pool_build_detail::ClosureSchedule{}, comm);
}

}  // namespace velnor_core
