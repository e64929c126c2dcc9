// A list in a seeded random order.
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_test {

template <class W>
std::vector<velnor_core::DeterminantT<W>> shuffled(std::vector<velnor_core::DeterminantT<W>> d,
                                                   unsigned seed) {
    std::mt19937_64 rng(seed);
    std::shuffle(d.begin(), d.end(), rng);
    return d;
}

}  // namespace velnor_test
