// Builds the integral sparsity summary.
#pragma once

#include <vector>

#include "core/integrals.hpp"
#include "screening/sparsity_info.hpp"

namespace velnor_core {

// Scans h1 (n_orb rows of at least n_orb values) and eri (n_orb^4 values).
// Throws std::length_error for a negative n_orb and std::invalid_argument
// when the arrays are smaller than n_orb requires; std::runtime_error when
// the integral lists would not fit in the available memory.
SparsityInfo detect_sparsity(int n_orb, const OneBodyIntegrals& h1,
                             const std::vector<double>& eri);

}  // namespace velnor_core
