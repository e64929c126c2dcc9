// Working state of one pool build, shared by the driver and its sweeps.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/determinant.hpp"
#include "core/sharded_flat_map.hpp"
#include "core/integrals.hpp"
#include "distributed/communicator.hpp"
#include "screening/double_excitation_table.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/pool_build.hpp"
#include "screening/pool_build_chunking.hpp"
#include "screening/sparsity_info.hpp"

namespace velnor_core {

// Smallest coefficient magnitude a stored coefficient divides the threshold by.
inline constexpr double kPoolCoeffFloor = 1e-12;

// What a threshold is divided by for the children of a parent with
// coefficient c: |c|, floored at kPoolCoeffFloor when c is a stored one.
inline double pool_parent_scale(double c, bool stored) {
    const double d = std::fabs(c);
    return stored && d < kPoolCoeffFloor ? kPoolCoeffFloor : d;
}

template <class W>
struct PoolBuildState {
    using Det = DeterminantT<W>;

    PoolBuildState(const OneBodyIntegrals& h1_, const std::vector<double>& eri_, int n_orb_,
                   const PoolBuildConfig& config_, const DoubleExcTable& table_,
                   const SparsityInfo& sparsity_, const std::unordered_set<int>& attentive_)
        : h1(h1_), eri(eri_), n_orb(n_orb_), config(config_), double_exc_table(table_),
          sparsity(sparsity_), attentive_set(attentive_) {}

    // Read-only inputs of the call.
    const OneBodyIntegrals& h1;
    const std::vector<double>& eri;
    int n_orb;
    const PoolBuildConfig& config;
    const DoubleExcTable& double_exc_table;
    const SparsityInfo& sparsity;
    const std::unordered_set<int>& attentive_set;

    std::uint64_t target_size = 0;
    int verbosity = 0;
    // screening_mode with the aliases resolved.
    std::string mode;
    bool use_coeffs = false;
    // max_rounds == 1: coefficients of the frontier in frontier_coeffs.
    bool use_frontier_coeffs = false;
    bool mi_active = false;
    // "pt2": PT2 scores are summed per child before admission.
    bool pt2_sum_per_child = false;
    std::uint64_t candidate_goal = 0;
    double threshold = 0.0;

    // Every pool determinant with its score (+inf for the initial ones).
    // Sharded, so that merges can insert from several threads, each into its
    // own shards, in the order a single thread would.
    ShardedFlatMap<Det, double> pool_map;
    // Coefficient estimates of determinants that may enter a frontier,
    // sharded like pool_map.
    ShardedFlatMap<Det, double> coeff_map;
    std::vector<Det> frontier;
    std::vector<double> frontier_coeffs;
    // Determinants the current round inserted, in insertion order.
    std::vector<Det> new_dets;
    std::atomic<bool> target_reached{false};

    // Sweeps over the filtered initial determinants (the frontier after each
    // threshold reduction). Such a frontier lists the largest |c| first, so
    // the frontier of an earlier sweep at a higher threshold is its first
    // covered_length positions; when that sweep expanded all of them and
    // merged every record, all their children above covered_threshold / |c|
    // are in the pool already, and a sweep of the streaming modes expands
    // those positions only down from there, or not at all when none of their
    // children lies between the two thresholds. The two-stage PT2 selection
    // does not admit every candidate, so its sweeps leave the cover unset.
    bool frontier_is_initial = false;
    // Set by the streaming sweep when it expanded its whole frontier and
    // merged every record.
    bool sweep_complete = false;
    double covered_threshold = std::numeric_limits<double>::infinity();
    std::size_t covered_length = 0;
    // Position in the initial determinants of every frontier entry, while
    // the frontier is the filtered initial one.
    std::vector<std::int64_t> frontier_index;
    // Per initial determinant (streaming modes only): an upper bound on
    // |H_ij| of the children the covering sweep left out, and the bounds
    // the current sweep finds, which replace them when it completes. The
    // expansion regions write the latter through the read-only state, each
    // frontier position into its own entry.
    std::vector<double> unreached;
    mutable std::vector<double> next_unreached;
    // The slices of the last streaming sweep, where the next one starts.
    FrontierSliceSizer::History slice_history;
    // Ranks that share the expansions of the streaming sweeps and closures
    // (null: this process alone).
    dist::Communicator* comm = nullptr;

    // Coefficient of frontier position i and the threshold its children
    // must exceed (|H_ij| > threshold / |c|, |c| floored at 1e-12 when
    // stored). The threshold is NaN when c is NaN: nothing passes then.
    // child_ceiling bounds the children still to be found (|H_ij| <=
    // child_ceiling): +infinity unless the position is covered.
    void frontier_coefficient(std::size_t i, double& c, double& child_threshold,
                              double& child_ceiling) const {
        bool stored = false;
        c = 1.0;
        if (use_coeffs) {
            if (use_frontier_coeffs) {
                if (i < frontier_coeffs.size()) {
                    c = frontier_coeffs[i];
                    stored = true;
                }
            } else {
                if (const double* v = coeff_map.find(frontier[i])) {
                    c = *v;
                    stored = true;
                }
            }
        }
        const double d = pool_parent_scale(c, stored);
        child_threshold = threshold / d;
        child_ceiling = covered(i) ? covered_threshold / d : std::numeric_limits<double>::infinity();
    }

    bool covered(std::size_t i) const { return frontier_is_initial && i < covered_length; }

    // Where the bound of frontier position i is kept (null when none is).
    double* next_unreached_of(std::size_t i) const {
        if (!frontier_is_initial || next_unreached.empty()) return nullptr;
        return &next_unreached[static_cast<std::size_t>(frontier_index[i])];
    }
    double unreached_of(std::size_t i) const {
        return unreached[static_cast<std::size_t>(frontier_index[i])];
    }
};

// One round of the streaming modes over state.frontier.
template <class W>
void pool_build_stream_sweep(PoolBuildState<W>& state);

// One round of the modes "heat_bath_pt2" and "pt2" over state.frontier.
template <class W>
void pool_build_pt2_sweep(PoolBuildState<W>& state);

// Cuts pool back to state.target_size, keeping every initial determinant and
// the best-scored (or, in mode "uniform", randomly chosen) others.
template <class W>
void pool_build_strict_truncation(const PoolBuildState<W>& state,
                                  const std::vector<DeterminantT<W>>& initial_pool,
                                  std::vector<DeterminantT<W>>& pool);

}  // namespace velnor_core
