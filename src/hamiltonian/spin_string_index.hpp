// Index of a determinant list by one spin: each distinct string with the
// ascending indices of the determinants that carry it, and beside each index
// the determinant's string of the other spin (so walks over a list read
// contiguous memory instead of gathering determinants).
#pragma once

#include <cstddef>
#include <vector>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"

namespace velnor_core {

template <class W>
struct SpinStringIndex {
    FlatMap<W, int, SpinStringHash> position;  // string -> slot
    std::vector<W> strings;                    // slot -> string, in order of first use
    std::vector<std::vector<int>> members;     // slot -> ascending determinant indices
    std::vector<std::vector<W>> partners;      // slot -> other-spin string of each member
    std::vector<int> slot_of_det;              // determinant index -> slot

    std::size_t size() const { return strings.size(); }

    // Slot of a string, or -1 when no determinant carries it.
    int find(const W& s) const {
        auto it = position.find(s);
        return it == position.end() ? -1 : it->second;
    }
};

// Indexes the alpha (use_alpha) or beta strings of dets: slots first, then
// each slot's lists at their final sizes.
template <class W>
SpinStringIndex<W> index_spin_strings(const std::vector<DeterminantT<W>>& dets, bool use_alpha) {
    SpinStringIndex<W> index;
    index.position.reserve(dets.size());
    index.slot_of_det.resize(dets.size());
    std::vector<int> count;
    for (std::size_t i = 0; i < dets.size(); ++i) {
        const W& s = use_alpha ? dets[i].alpha : dets[i].beta;
        auto [it, inserted] = index.position.try_emplace(s, static_cast<int>(index.strings.size()));
        if (inserted) {
            index.strings.push_back(s);
            count.push_back(0);
        }
        ++count[static_cast<std::size_t>(it->second)];
        index.slot_of_det[i] = it->second;
    }
    const std::size_t slots = index.strings.size();
    index.members.resize(slots);
    index.partners.resize(slots);
    for (std::size_t k = 0; k < slots; ++k) {
        index.members[k].reserve(static_cast<std::size_t>(count[k]));
        index.partners[k].reserve(static_cast<std::size_t>(count[k]));
    }
    for (std::size_t i = 0; i < dets.size(); ++i) {
        const std::size_t k = static_cast<std::size_t>(index.slot_of_det[i]);
        index.members[k].push_back(static_cast<int>(i));
        index.partners[k].push_back(use_alpha ? dets[i].beta : dets[i].alpha);
    }
    return index;
}

}  // namespace velnor_core
