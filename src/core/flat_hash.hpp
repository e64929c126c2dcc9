// Open-addressing hash containers (keyed by determinants, strings or indices).
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/determinant_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

template <class Key, class Value, class Hash = MixedDeterminantHash>
using FlatMap = boost::unordered_flat_map<Key, Value, Hash>;

template <class Key, class Hash = MixedDeterminantHash>
using FlatSet = boost::unordered_flat_set<Key, Hash>;

// Bytes of a container reserved for n entries: its slots at the maximal
// load (7/8), rounded up to a power of two, one metadata byte beside each.
template <class Container>
std::size_t flat_table_bytes(std::size_t n) {
    const std::size_t slots = sat_add(sat_mul<std::size_t>(n, 8) / 7, std::size_t{16});
    std::size_t p = 16;
    while (p < slots && p <= SIZE_MAX / 2) p *= 2;
    return sat_mul(p, sizeof(typename Container::value_type) + 1);
}

// Before one insertion: refuses a growth of the container (a rehash to about
// twice its buckets) that the available memory cannot hold.
template <class Container>
void check_growth_memory(const Container& c, const char* what) {
    if (c.size() + 1 > c.max_load())
        require_memory(2 * (c.bucket_count() + 16) * (sizeof(typename Container::value_type) + 1),
                       what);
}

}  // namespace velnor_core
