/*
 * Copies the adjacency rows of one device's groups out of the full list, and turns group ranges
 * into explicit positions in a full vector. Both jobs keep validation apart from the work: the
 * adjacency check has to pass before the build, which reads rows without bounds tests, and the
 * length function validates the ids and sizes the buffer that the fill then writes. Neighbour
 * values are copied unchanged, so they keep their global numbering.
 */
#include "gpu_helpers/device_indices.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/argument_checks.hpp"
#include "core/flat_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "gpu_helpers/size_limits.hpp"

namespace velnor_core {

namespace {

// Names one array element for error texts: at("sizes", 3) gives sizes[3].
std::string at(const char* name, std::int64_t i) {
    return std::string(name) + "[" + std::to_string(i) + "]";
}

}  // namespace

void check_gpu_adj_csr_arguments(std::int64_t n_groups, ConstSpan<std::int64_t> assigned_gids,
                                 ConstSpan<std::int64_t> adj_sizes,
                                 ConstSpan<std::int64_t> full_adj_offsets,
                                 ConstSpan<std::int32_t> full_adj_list) {
    check_at_least(n_groups, 0, "n_alpha_groups");
    const std::size_t n = static_cast<std::size_t>(n_groups);
    if (adj_sizes.size() < n)
        argument_error("adj_sizes must hold n_alpha_groups = " + std::to_string(n_groups) +
                       " entries, got " + std::to_string(adj_sizes.size()));
    if (full_adj_offsets.size() < n)
        argument_error("full_adj_offsets must hold n_alpha_groups = " + std::to_string(n_groups) +
                       " entries, got " + std::to_string(full_adj_offsets.size()));
    const std::int64_t list_size = static_cast<std::int64_t>(full_adj_list.size());
    for (std::int64_t g : assigned_gids) {
        // The build ignores these ids as well, so no size or offset is read for them.
        if (g < 0 || g >= n_groups) continue;
        const std::int64_t size = adj_sizes[g];
        if (size < 0)
            argument_error(at("adj_sizes", g) + " = " + std::to_string(size) +
                           " must not be negative");
        const std::int64_t begin = full_adj_offsets[g];
        // The size is compared with the space left after begin, because begin + size could
        // overflow. In a list of 10 entries, begin 7 with size 3 passes and size 4 fails. An empty
        // row may carry any offset, since nothing is copied for it.
        if (size > 0 && (begin < 0 || begin > list_size || size > list_size - begin))
            argument_error("row " + std::to_string(g) + " (" + at("full_adj_offsets", g) + " = " +
                           std::to_string(begin) + ", " + std::to_string(size) +
                           " entries) lies outside full_adj_list of " +
                           std::to_string(list_size) + " entries");
    }
}

GpuAdjCsr build_gpu_adj_csr(std::int64_t n_groups, ConstSpan<std::int64_t> assigned_gids,
                            ConstSpan<std::int64_t> adj_sizes,
                            ConstSpan<std::int64_t> full_adj_offsets,
                            ConstSpan<std::int32_t> full_adj_list) {
    // As a set, a repeated id counts once in nnz, which has to equal the number of entries copied
    // below.
    FlatSet<std::int64_t, boost::hash<std::int64_t>> assigned(assigned_gids.begin(), assigned_gids.end());
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(n_groups, 0));
    std::size_t nnz = 0;
    // The total is known before the arrays are allocated. Saturating addition keeps an overflow
    // from wrapping to a small number that would pass the memory check.
    for (std::int64_t g : assigned)
        if (g >= 0 && g < n_groups && adj_sizes[g] > 0)
            nnz = sat_add(nnz, static_cast<std::size_t>(adj_sizes[g]));
    require_memory(sat_mul(nnz, sizeof(std::int32_t)), "the per-device adjacency list");

    GpuAdjCsr csr;
    csr.offsets.resize(n + 1);
    csr.indices.resize(nnz);
    std::int64_t sum = 0;
    // Visits every global group, not just the assigned ones, so that a skipped group ends up with
    // equal neighbouring offsets. Sizes 2, 3, 1 with groups 0 and 2 assigned give offsets 0, 2, 2,
    // 3.
    for (std::size_t g = 0; g < n; ++g) {
        csr.offsets[g] = sum;
        if (!assigned.contains(static_cast<std::int64_t>(g))) continue;
        const std::int64_t size = adj_sizes[g];
        if (size <= 0) continue;
        const std::int32_t* row = full_adj_list.data() + full_adj_offsets[g];
        std::copy(row, row + size, csr.indices.data() + sum);
        sum += size;
    }
    csr.offsets[n] = sum;
    return csr;
}

// Follows the id list as given, so a group listed twice counts twice, just as the fill writes it
// twice.
std::int64_t compact_indices_length(ConstSpan<std::int64_t> original_offsets,
                                    ConstSpan<std::int64_t> group_ids,
                                    ConstSpan<std::int64_t> sizes, bool use_int32) {
    // An id has to be valid in both arrays, so the shorter one sets the limit.
    const std::int64_t n_groups =
        static_cast<std::int64_t>(std::min(original_offsets.size(), sizes.size()));
    std::int64_t length = 0;
    for (std::size_t k = 0; k < group_ids.size(); ++k) {
        const std::int64_t g = group_ids[k];
        if (g < 0 || g >= n_groups)
            argument_error(at("group_ids", static_cast<std::int64_t>(k)) + " = " +
                           std::to_string(g) + " is outside 0.." + std::to_string(n_groups - 1) +
                           " (the groups that both sizes and original_offsets hold)");
        const std::int64_t s = sizes[g];
        if (s < 0)
            argument_error(at("sizes", g) + " = " + std::to_string(s) + " must not be negative");
        // An empty group produces no positions, so its offset is not range-checked.
        if (s == 0) continue;
        const std::int64_t first = original_offsets[g];
        std::int64_t last = 0;
        // Adding s - 1 gives the last position itself, so a range ending exactly at the int64
        // maximum is still accepted.
        if (__builtin_add_overflow(first, s - 1, &last))
            throw std::overflow_error("build_v_compact_indices: positions of group " +
                                      std::to_string(g) + " exceed int64");
        // Positions rise by one within a group, so testing both ends covers the whole range.
        if (use_int32) {
            check_int32_position(first, "build_v_compact_indices with use_int32");
            check_int32_position(last, "build_v_compact_indices with use_int32");
        }
        length = sat_add(length, s);
    }
    const std::size_t item = use_int32 ? sizeof(std::int32_t) : sizeof(std::int64_t);
    require_memory(sat_mul(static_cast<std::size_t>(length), item), "the compact index array");
    return length;
}

// Does no checking of its own: the same arguments must have passed compact_indices_length, and out
// needs room for the length it returned. Offsets 10, 20 with sizes 2, 3 and ids 1, 0 write 20, 21,
// 22, 10, 11.
template <class Index>
void fill_compact_indices(ConstSpan<std::int64_t> original_offsets,
                          ConstSpan<std::int64_t> group_ids, ConstSpan<std::int64_t> sizes,
                          Index* out) {
    for (std::int64_t g : group_ids) {
        const std::int64_t s = sizes[g];
        const std::int64_t first = original_offsets[g];
        for (std::int64_t i = 0; i < s; ++i) *out++ = static_cast<Index>(first + i);
    }
}

// The template body is defined here and not in the header, so both index types have to be
// instantiated explicitly for other translation units to link.
template void fill_compact_indices<std::int32_t>(ConstSpan<std::int64_t>, ConstSpan<std::int64_t>,
                                                 ConstSpan<std::int64_t>, std::int32_t*);
template void fill_compact_indices<std::int64_t>(ConstSpan<std::int64_t>, ConstSpan<std::int64_t>,
                                                 ConstSpan<std::int64_t>, std::int64_t*);

}  // namespace velnor_core
