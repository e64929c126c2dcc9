// Cost-balanced packing of one sigma step's work into mini-tasks over the
// three Hamiltonian channels: 1 (same alpha group), 3 (same beta group) and
// 2 (an alpha group with one adjacent alpha group). A unit's cost is its
// number of rows; units above the target cost T are cut into ranges of T.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/const_span.hpp"

namespace velnor_core {

struct ManifestItem {
    std::uint8_t ch = 0;
    std::int32_t gid = 0;
    std::int32_t adj = -1;  // neighbouring alpha group (channel 2), else -1
    std::int64_t rs = 0;    // first row
    std::int64_t re = 0;    // end of the range (exclusive)
};

// A task's items are items[first_item .. end_item) of its manifest.
struct MiniTask {
    std::int64_t first_item = 0;
    std::int64_t end_item = 0;
    std::int64_t cost = 0;
};

struct MiniTaskManifest {
    std::vector<ManifestItem> items;  // in generation order, task after task
    std::vector<MiniTask> tasks;      // channel 1, then 3, then 2
    std::int64_t n_mt_ch1 = 0;
    std::int64_t n_mt_ch3 = 0;
    std::int64_t n_mt_ch2 = 0;
    std::int64_t total_cost = 0;  // saturating
    std::int64_t n_atoms_ch2 = 0;

    ConstSpan<ManifestItem> items_of(const MiniTask& t) const {
        return {items.data() + t.first_item, static_cast<std::size_t>(t.end_item - t.first_item)};
    }
};

// std::invalid_argument unless mini_task_cost >= 1, sizes >= 0, adj_offsets
// holds n_alpha + 1 entries and every range read (groups of size > 0) lies
// inside adj_list.
void check_manifest_arguments(ConstSpan<std::int64_t> alpha_sizes,
                              ConstSpan<std::int64_t> beta_sizes,
                              ConstSpan<std::int64_t> adj_offsets, ConstSpan<std::int32_t> adj_list,
                              std::int64_t mini_task_cost);

// Number of items the packing emits (saturating).
std::int64_t manifest_item_count(ConstSpan<std::int64_t> alpha_sizes,
                                 ConstSpan<std::int64_t> beta_sizes,
                                 ConstSpan<std::int64_t> adj_offsets, std::int64_t mini_task_cost);

// Bytes of the Python result of a manifest (per-task dicts of arrays).
std::size_t manifest_result_bytes(std::size_t items, std::size_t tasks);

// Packs the channels; tasks never exceed the cap floor(3T/2) and close once
// they reach T. Group counts beyond int32 raise std::overflow_error, an
// item count beyond the available memory std::runtime_error. Lines tagged
// "manifest_cpp" when verbose.
MiniTaskManifest manifest_cpp(ConstSpan<std::int64_t> alpha_sizes,
                              ConstSpan<std::int64_t> beta_sizes,
                              ConstSpan<std::int64_t> adj_offsets, ConstSpan<std::int32_t> adj_list,
                              std::int64_t mini_task_cost, bool verbose);

}  // namespace velnor_core
