// Rotation of the molecular integrals to a new orbital basis.
#pragma once

#include <utility>
#include <vector>

#include "core/integrals.hpp"

namespace velnor_core {

// Integrals in the basis whose orbital p is column p of U (U[old][new]):
//   h1'[a][b]      = sum_pq U[p][a] U[q][b] h1[p][q]
//   (ab|cd)'       = sum_pqrs U[p][a] U[q][b] U[r][c] U[s][d] (pq|rs).
// n is the row count of U; n = 0 gives two empty results. h1' is always the
// full transform. eri' is computed by the cheaper attentive-block route when
// the list names 1..n-1 orbitals and U mixes only those orbitals among
// themselves (identity elsewhere, within rounding); otherwise by the full
// four-index route. Both routes give the same integrals.
// Requires: h1 and U of n rows of n values, eri of n^4 values, attentive
// orbitals distinct and within 0..n-1.
// Throws std::runtime_error when the working arrays would not fit in the
// available memory.
std::pair<OneBodyIntegrals, std::vector<double>> transform_integrals(
    const OneBodyIntegrals& h1, const std::vector<double>& eri, const OneBodyIntegrals& U,
    const std::vector<int>& attentive_orbitals);

// True when U equals the identity outside the attentive block and has no
// entry coupling an attentive with another orbital (within rounding), so the
// attentive-block route rotates eri in the same basis as h1.
bool rotation_within_attentive_block(const OneBodyIntegrals& U,
                                     const std::vector<int>& attentive_orbitals);

}  // namespace velnor_core
