// Layout of the molecular integrals: h1 as n rows of n values, eri as the
// flat n^4 array in chemists' order, (pq|rs) at ((p*n + q)*n + r)*n + s.
#pragma once

#include <cstddef>
#include <vector>

namespace velnor_core {

using OneBodyIntegrals = std::vector<std::vector<double>>;

inline std::size_t eri_index(std::size_t n, std::size_t p, std::size_t q, std::size_t r,
                             std::size_t s) {
    return ((p * n + q) * n + r) * n + s;
}

}  // namespace velnor_core
