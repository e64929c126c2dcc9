// Open-addressing hash containers (keyed by determinants, strings or indices).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/determinant_hash.hpp"
#include "core/memory_budget.hpp"

namespace velnor_core {

template <class Key, class Value, class Hash = MixedDeterminantHash>
using FlatMap = boost::unordered_flat_map<Key, Value, Hash>;

template <class Key, class Hash = MixedDeterminantHash>
using FlatSet = boost::unordered_flat_set<Key, Hash>;

// Before one insertion: refuses a growth of the container (a rehash to about
// twice its buckets) that the available memory cannot hold.
template <class Container>
void check_growth_memory(const Container& c, const char* what) {
    if (c.size() + 1 > c.max_load())
        require_memory(2 * (c.bucket_count() + 16) * (sizeof(typename Container::value_type) + 1),
                       what);
}

}  // namespace velnor_core
