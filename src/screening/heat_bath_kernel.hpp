// Screened excitations of one determinant: the singles and doubles whose
// matrix element with it exceeds a threshold in magnitude.
#pragma once

#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "screening/double_excitation_table.hpp"
#include "screening/sparsity_info.hpp"

namespace velnor_core {

// Children paired with their element <det|H|child>, in emission order:
// alpha-alpha doubles, beta-beta doubles, alpha-beta doubles, alpha singles,
// beta singles. Not sorted, not deduplicated.
template <class W>
using ConnectedDeterminants = std::vector<std::pair<DeterminantT<W>, double>>;

// Same-spin doubles come from the table, opposite-spin doubles from the
// sparsity lists (dense integral scan when sparsity is null or has no lists),
// singles from the full element (or +-h1 when sparsity is diagonal-only).
// A value is kept only when |value| > threshold (a NaN threshold keeps
// nothing) and |value| <= ceiling: a caller that already holds the children
// above one threshold asks for those of a lower one alone. `unreached`, when
// given, receives an upper bound on |value| of every child left out for
// being at or below the threshold (0 when there is none), so that a caller
// knows which lower thresholds can still reach one. An empty attentive_set
// means no restriction. Throws std::invalid_argument when det, the
// integrals, the table or the summary do not fit n_orb.
template <class W>
ConnectedDeterminants<W> heat_bath_expand(const DeterminantT<W>& det, int n_orb,
                                          const DoubleExcTable& double_exc_table,
                                          const OneBodyIntegrals& h1,
                                          const std::vector<double>& eri, double threshold,
                                          const std::unordered_set<int>& attentive_set,
                                          const SparsityInfo* sparsity,
                                          double ceiling = std::numeric_limits<double>::infinity(),
                                          double* unreached = nullptr);

}  // namespace velnor_core
