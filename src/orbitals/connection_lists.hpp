// For every determinant, the determinants of lower or equal index within a
// double excitation of it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_core {

// List i holds, strictly ascending, every j <= i whose determinant differs
// from determinant i by at most a double excitation; i itself is last.
using ConnectionLists = std::vector<std::vector<std::int32_t>>;

// Excited strings use the orbitals below min(n_orb, 64 K). Throws
// std::invalid_argument for 2^31 determinants or more.
template <class W>
ConnectionLists build_connection_lists(const std::vector<DeterminantT<W>>& dets, int n_orb);

}  // namespace velnor_core
