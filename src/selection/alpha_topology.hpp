// Alpha-string neighbour table: for every distinct alpha string of a
// determinant list, the alpha strings of the same list that one same-spin
// single excitation reaches. The zarn selection builds it once per round and
// hands it to each group's sparse Hamiltonian build.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"

namespace velnor_core {

// Key: an alpha string; value: its neighbours, ordered by (vacated orbital,
// filled orbital) ascending. Strings without a neighbour have no key.
// Alpha strings per thread, at least, where neighbour lists are found in
// parallel: one string's list costs well under a microsecond.
inline constexpr std::int64_t kAlphaStringsPerThread = 8192;

template <class W>
using AlphaTopology = std::unordered_map<W, std::vector<W>, SpinStringHash>;

// Builds the table over the alpha strings of dets; orbitals at or above n_orb
// are never filled. n_orb is clamped to 0 .. 64 * K.
template <class W>
AlphaTopology<W> build_alpha_topology(const std::vector<DeterminantT<W>>& dets, int n_orb);

}  // namespace velnor_core
