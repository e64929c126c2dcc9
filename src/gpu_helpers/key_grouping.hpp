// Grouping of determinants by a 64-bit key (one spin string), with the
// partner keys (the other spin string) and input positions of each group.
#pragma once

#include <cstdint>
#include <vector>

#include "core/const_span.hpp"

namespace velnor_core {

struct KeyGroup {
    std::uint64_t key = 0;
    std::vector<std::uint64_t> partner_keys;    // ascending
    std::vector<std::int64_t> global_indices;   // input positions, beside partner_keys
};

// Groups in ascending key order; group_keys[g] and group_ids[g] = g beside them.
struct KeyGrouping {
    std::vector<KeyGroup> groups;
    std::vector<std::uint64_t> group_keys;
    std::vector<std::int64_t> group_ids;
};

// partner_keys must hold at least keys.size entries (std::invalid_argument).
void check_groupby_arguments(ConstSpan<std::uint64_t> keys, ConstSpan<std::uint64_t> partner_keys);

// Sorts by key with parallel_argsort and splits the order into groups; each
// group's members are ordered by partner key (stable). Progress lines tagged
// "groupby_cpp" when verbose.
KeyGrouping groupby_cpp(ConstSpan<std::uint64_t> keys, ConstSpan<std::uint64_t> partner_keys,
                        bool verbose);

}  // namespace velnor_core
