// Definition of generate_excitations; included by excitations.per_width.cpp.
#pragma once

#include <vector>

#include "core/excitation_visitor.hpp"
#include "core/excitations.hpp"

namespace velnor_core {

template <class W>
std::vector<DeterminantT<W>> generate_excitations(const DeterminantT<W>& det, int n_orb) {
    std::vector<DeterminantT<W>> out;
    const std::uint64_t count = count_excitations(det, n_orb);
    // The count matches what the visitor emits, so push_back never reallocates after the reserve.
    // From 2^32 up, where it may be saturated, the vector grows on demand instead.
    if (count < (std::uint64_t{1} << 32)) out.reserve(count);
    for_each_excitation(det, n_orb, [&](const DeterminantT<W>& d) { out.push_back(d); });
    return out;
}

}  // namespace velnor_core
