// Summary of which integrals are non-zero (|x| > 1e-14).
#pragma once

#include <cstdint>
#include <vector>

namespace velnor_core {

// One non-zero (pq|rs) in the list of orbital p: alpha p -> q, beta r -> s.
struct SparseEriEntry {
    double value = 0.0;
    std::int32_t s = 0;
    std::int32_t q = 0;
    std::int32_t r = 0;
};

struct SparsityInfo {
    // h1_neighbors[i]: every j != i with |h1[i][j]| > 1e-14, ascending.
    std::vector<std::vector<std::int32_t>> h1_neighbors;
    // eri_by_orbital[p]: entries (q, r, s) with q != p, r != s, by |value| descending.
    std::vector<std::vector<SparseEriEntry>> eri_by_orbital;
    // Only on-site integrals (pp|pp) are non-zero.
    bool diagonal = false;
    bool is_sparse = false;
    double h1_density = 1.0;
    double eri_density = 1.0;
};

}  // namespace velnor_core
