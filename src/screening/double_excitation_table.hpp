// Same-spin double excitations per occupied orbital pair, largest
// antisymmetrised integral first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velnor_core {

// Target pair (a, b), a from the earlier position of the orbital list, with
// value = (ia|jb) - (ib|ja) for the key (i, j).
struct DoubleExcEntry {
    double value = 0.0;
    std::int32_t b = 0;
    std::int32_t a = 0;
};

struct OrbitalPairHash {
    std::size_t operator()(const std::pair<int, int>& k) const noexcept {
        return static_cast<std::size_t>(static_cast<long>(k.first)) ^
               (static_cast<std::size_t>(static_cast<long>(k.second)) << 1);
    }
};

// Key (i, j) with i from the earlier list position; every stored list is
// non-empty and sorted by |value| descending.
using DoubleExcTable =
    std::unordered_map<std::pair<int, int>, std::vector<DoubleExcEntry>, OrbitalPairHash>;

// Orbital list: attentive_orbitals sorted ascending (repeats kept), or
// 0 .. n_orb-1 when it is empty. Keeps every target pair with
// |value| > cutoff. Throws std::invalid_argument when an attentive orbital
// lies outside 0 .. n_orb-1 or eri holds fewer than n_orb^4 values, and
// std::runtime_error when the table would not fit in the available memory.
DoubleExcTable precompute_double_exc_table(int n_orb, const std::vector<double>& eri,
                                           const std::vector<std::int32_t>& attentive_orbitals,
                                           double cutoff);

}  // namespace velnor_core
