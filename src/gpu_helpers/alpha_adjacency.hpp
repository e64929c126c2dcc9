// Adjacency of alpha groups: groups whose strings differ by moving one
// electron between orbitals below n_orb, in compressed-row form.
#pragma once

#include <cstdint>
#include <vector>

namespace velnor_core {

struct AdjacencyCounts {
    std::int64_t candidates = 0;  // (string, p occupied, q empty) below n_orb
    std::int64_t matches = 0;     // candidates whose target string is listed
};

// n_orb within 1..64 and no string occupying an orbital at or beyond it
// (std::invalid_argument); n within int32 neighbour indices
// (std::overflow_error).
void check_adjacency_arguments(const std::uint64_t* strings, std::int64_t n, int n_orb);

// offsets (n + 1 entries) and neighbours (ascending, without repeats per
// row) of the n strings; a repeated string is found under its last index.
// Progress lines tagged "adjacency_cpp" when verbose.
AdjacencyCounts adjacency_cpp(const std::uint64_t* strings, std::int64_t n, int n_orb,
                              std::vector<std::int64_t>& offsets,
                              std::vector<std::int32_t>& neighbours, bool verbose);

}  // namespace velnor_core
