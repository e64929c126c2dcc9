// Shape of a NumPy view of a flat vector that holds a square matrix.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace velnor_core {

// (0,) for an empty vector, otherwise (n, n) with n the integer part of the
// square root of the size (never more than the vector holds).
inline std::vector<std::size_t> square_view_shape(std::size_t size) {
    if (size == 0) return {0};
    std::size_t n = static_cast<std::size_t>(std::sqrt(static_cast<double>(size)));
    while (n > 0 && (n > size / n || n * n > size)) --n;
    return {n, n};
}

}  // namespace velnor_core
