// Candidate-pool building: grows a pool of determinants of a target size
// around a wave function by heat-bath screened excitations, lowering the
// screening threshold whenever a frontier is spent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "distributed/communicator.hpp"
#include "screening/double_excitation_table.hpp"
#include "screening/sparsity_info.hpp"

namespace velnor_core {

struct PoolBuildConfig {
    // "heat_bath" (alias "hb"), "heat_bath_pt2" (alias "hb-pt2"), "pt2",
    // "uniform", "mi"; any other string streams like "heat_bath".
    std::string screening_mode = "heat_bath";
    // Reference energy of the PT2 score (PT2 modes only).
    double e0 = 0.0;
    // Sweeps per threshold value; <= 0 unbounded; 1 keeps the frontier's
    // coefficients beside it instead of in a coefficient map.
    std::int32_t max_rounds = 2;
    double threshold_decay = 0.5;
    // The build stops at a reduction that finds the threshold below this;
    // also the cutoff of a double-excitation table built by the call.
    double min_threshold = 1e-10;
    std::int32_t max_stagnant_reductions = 1000;
    // Multiplier of the PT2 candidate goal; <= 0 selects the mode's own.
    std::int32_t strategy_factor = -1;
    // Orbital-pair weights, mi_dim x mi_dim row-major (mode "mi").
    std::vector<double> mi_matrix;
    std::int32_t mi_dim = 0;
    double mi_weight = 10.0;
    // |e0 - H_jj| below this is replaced by it in the PT2 score.
    double pt2_denominator_floor = 1e-10;
    // Cut a pool that grew beyond target_size back to it.
    bool strict_target_size = false;
    // Streaming sweep: end after the chunk that reached target_size.
    bool stop_at_target = true;
    // Streaming sweep: hard cap on the pool size; <= 0 means none.
    std::int32_t max_pool_size = 0;
};

// Grows a pool around initial_pool (which the result always holds, each
// distinct determinant once) and returns it with the final threshold.
// initial_coeff is empty or holds one coefficient per initial determinant.
// sparsity and double_exc_table may be null: the call then builds its own.
// Throws std::invalid_argument for inconsistent arguments.
// With a communicator of several ranks (every rank calling with the same
// arguments), each rank expands its share of every slice of the streaming
// modes' frontiers and of every closure pass, and all merge the children in
// frontier order: the pool is the one a single process builds. The PT2 modes
// build on every rank alone.
template <class W>
std::pair<std::vector<DeterminantT<W>>, double> pool_build(
    const std::vector<DeterminantT<W>>& initial_pool, std::vector<double> initial_coeff,
    int n_orb, const OneBodyIntegrals& h1, const std::vector<double>& eri, double threshold,
    std::uint64_t target_size, const std::vector<int>& attentive_orbitals, int verbosity,
    const PoolBuildConfig& config, const SparsityInfo* sparsity = nullptr,
    const DoubleExcTable* double_exc_table = nullptr, dist::Communicator* comm = nullptr);

}  // namespace velnor_core
