// Z-order of a determinant list over the grid (alpha id, beta id), ids given
// in order of first appearance; keeps determinants with nearby strings close.
#pragma once

#include <vector>

#include "core/determinant.hpp"

namespace velnor_core::fe {

// Reorders dets in place (same multiset). Buffers that do not fit in the
// available memory raise MemoryLimitExceeded and leave dets as they were.
template <class T>
void morton_sort_space(std::vector<DeterminantT<T>>& dets);

// Bit k of x moved to bit 2k.
inline unsigned long spread_bits(unsigned int x) {
    unsigned long v = x;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFUL;
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFUL;
    v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0FUL;
    v = (v | (v << 2)) & 0x3333333333333333UL;
    v = (v | (v << 1)) & 0x5555555555555555UL;
    return v;
}

}  // namespace velnor_core::fe
