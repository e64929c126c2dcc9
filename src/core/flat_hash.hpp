// Open-addressing hash containers (keyed by determinants, strings or indices).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/determinant_hash.hpp"

namespace velnor_core {

template <class Key, class Value, class Hash = MixedDeterminantHash>
using FlatMap = boost::unordered_flat_map<Key, Value, Hash>;

template <class Key, class Hash = MixedDeterminantHash>
using FlatSet = boost::unordered_flat_set<Key, Hash>;

}  // namespace velnor_core
