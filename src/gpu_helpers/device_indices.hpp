// Per-device restrictions of a grouped determinant space: the alpha-group
// adjacency kept for the groups one device owns, and gather/scatter indices
// of group ranges in a full vector.
#pragma once

#include <cstdint>
#include <vector>

#include "core/const_span.hpp"

namespace velnor_core {

// Compressed rows indexed by the global group number; rows of groups not
// assigned to the device are empty.
struct GpuAdjCsr {
    std::vector<std::int64_t> offsets;  // n_groups + 1 entries
    std::vector<std::int32_t> indices;  // global group indices
};

// std::invalid_argument unless n_groups >= 0, adj_sizes and full_adj_offsets
// hold n_groups entries, and every assigned row (ids outside 0..n_groups-1
// are ignored) has a size >= 0 and lies inside full_adj_list.
void check_gpu_adj_csr_arguments(std::int64_t n_groups, ConstSpan<std::int64_t> assigned_gids,
                                 ConstSpan<std::int64_t> adj_sizes,
                                 ConstSpan<std::int64_t> full_adj_offsets,
                                 ConstSpan<std::int32_t> full_adj_list);

// Rows of the assigned groups copied from the full adjacency (a group listed
// twice is taken once). Expects checked arguments.
GpuAdjCsr build_gpu_adj_csr(std::int64_t n_groups, ConstSpan<std::int64_t> assigned_gids,
                            ConstSpan<std::int64_t> adj_sizes,
                            ConstSpan<std::int64_t> full_adj_offsets,
                            ConstSpan<std::int32_t> full_adj_list);

// Checks the compact-index arguments and returns the result length: group ids
// index both sizes and original_offsets, listed sizes are >= 0
// (std::invalid_argument), positions fit int64 and, with use_int32, int32
// (std::overflow_error); the length's memory is checked (std::runtime_error).
std::int64_t compact_indices_length(ConstSpan<std::int64_t> original_offsets,
                                    ConstSpan<std::int64_t> group_ids,
                                    ConstSpan<std::int64_t> sizes, bool use_int32);

// Writes original_offsets[g] + i, i = 0..sizes[g]-1, for each g of group_ids
// in order into out (compact_indices_length entries).
template <class Index>
void fill_compact_indices(ConstSpan<std::int64_t> original_offsets,
                          ConstSpan<std::int64_t> group_ids, ConstSpan<std::int64_t> sizes,
                          Index* out);

template <class Index>
std::vector<Index> build_v_compact_indices(ConstSpan<std::int64_t> original_offsets,
                                           ConstSpan<std::int64_t> group_ids,
                                           ConstSpan<std::int64_t> sizes) {
    const bool narrow = sizeof(Index) < sizeof(std::int64_t);
    std::vector<Index> out(static_cast<std::size_t>(
        compact_indices_length(original_offsets, group_ids, sizes, narrow)));
    fill_compact_indices(original_offsets, group_ids, sizes, out.data());
    return out;
}

}  // namespace velnor_core
