// Frontier of a pool-building sweep: the initial determinants whose
// coefficient can still give an excitation above the threshold.
#pragma once

#include <cstdint>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_core {

// Rewrites frontier_coeffs and returns the frontier:
//  - without coefficients (use_coeffs false): the whole initial pool in its
//    order, frontier_coeffs left empty;
//  - with H_max <= 0: the whole initial pool, frontier_coeffs = initial_coeff;
//  - otherwise: the determinants with |c| >= threshold / H_max (NaN never),
//    largest |c| first (magnitudes that agree to about 2e-10 of their size
//    in list order), with their coefficients in frontier_coeffs; at
//    verbosity > 0 one "[PoolBuild] Frontier filtered: " line on stdout.
// With use_coeffs, initial_coeff must hold one value per initial determinant
// (std::invalid_argument otherwise). initial_index, when given, receives the
// position in initial_pool of every frontier entry.
template <class W>
std::vector<DeterminantT<W>> filter_frontier(const std::vector<DeterminantT<W>>& initial_pool,
                                             const std::vector<double>& initial_coeff,
                                             bool use_coeffs, double H_max, int verbosity,
                                             double threshold,
                                             std::vector<double>& frontier_coeffs,
                                             std::vector<std::int64_t>* initial_index = nullptr);

}  // namespace velnor_core
