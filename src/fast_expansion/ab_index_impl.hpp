// Build of ABIndex<T>; included by the per-width translation unit.
#pragma once

#include <algorithm>
#include <stdexcept>

#include "fast_expansion/ab_index.hpp"

namespace velnor_core::fe {

namespace ab_index_detail {

// Stable counting sort of the determinants by the id of one spin: fills
// offsets, the determinant indices, the other spin's id and string per
// position.
template <class T>
void group_by(const std::vector<std::uint32_t>& id, std::size_t n_ids,
              const std::vector<std::uint32_t>& other_id, const std::vector<T>& other_strings,
              std::vector<std::uint64_t>& offsets, std::vector<std::uint32_t>& dets,
              std::vector<std::uint32_t>& partner_ids, std::vector<T>& partner_strings) {
    const std::size_t n = id.size();
    offsets.assign(n_ids + 1, 0);
    // Counting into slot id + 1 lets the running sum below leave the start of group a in
    // offsets[a] and its end in offsets[a + 1]. Ids {0, 2, 0} with n_ids = 3 count to {0, 2, 0, 1}
    // and sum to {0, 2, 2, 3}, so the unused id 1 gets an empty range.
    for (std::size_t i = 0; i < n; ++i) ++offsets[id[i] + 1];
    for (std::size_t a = 1; a <= n_ids; ++a) offsets[a] += offsets[a - 1];
    dets.resize(n);
    partner_ids.resize(n);
    partner_strings.resize(n);
    // The write positions advance in a copy, because offsets must keep the group starts. Taking i
    // in ascending order keeps the determinants of a group ascending: the ids {0, 2, 0} give dets
    // {0, 2, 1}.
    std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t p = cursor[id[i]]++;
        dets[p] = static_cast<std::uint32_t>(i);
        partner_ids[p] = other_id[i];
        partner_strings[p] = other_strings[other_id[i]];
    }
}

// Neighbour lists of one spin: strings of equal electron count whose XOR has
// two set bits, found through the keys "string with one electron removed".
template <class T>
void neighbour_lists(const std::vector<T>& strings, std::vector<std::uint32_t>& nbrs,
                     std::vector<std::uint64_t>& offsets) {
    const std::size_t m = strings.size();
    nbrs.clear();
    offsets.assign(m + 1, 0);
    if (m == 0) return;
    FlatMap<T, std::vector<std::uint32_t>, MixedSpinStringHash> table;
    // Each string is filed under its keys. 0011 and 0101 meet under 0001, while strings of unequal
    // electron count never meet because their keys differ in count too.
    for (std::size_t s = 0; s < m; ++s)
        for_each_set_bit(strings[s], [&](int b) {
            T key = strings[s];
            clear_bit(key, b);
            table[key].push_back(static_cast<std::uint32_t>(s));
        });
    std::vector<std::uint32_t> found;
    for (std::size_t s = 0; s < m; ++s) {
        found.clear();
        for_each_set_bit(strings[s], [&](int b) {
            T key = strings[s];
            clear_bit(key, b);
            // The lookup needs no end check, since the first pass inserted each of these keys.
            for (std::uint32_t t : table.find(key)->second)
                if (t != s) found.push_back(t);
        });
        // Sorting makes the list ascending in string id, whatever order the keys were visited in.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        nbrs.insert(nbrs.end(), found.begin(), found.end());
        offsets[s + 1] = nbrs.size();
    }
}

// Returns the id of s, adding it when new. The id is the list size before the push, so strings[id]
// == s holds and ids follow first appearance.
template <class T>
std::uint32_t intern(typename ABIndex<T>::StringMap& map, std::vector<T>& strings, const T& s) {
    auto [it, inserted] = map.try_emplace(s, static_cast<std::uint32_t>(strings.size()));
    if (inserted) strings.push_back(s);
    return it->second;
}

}  // namespace ab_index_detail

template <class T>
void ABIndex<T>::build(const std::vector<DeterminantT<T>>& dets, int n_orb_in) {
    namespace d = ab_index_detail;
    // Determinant indices and string ids are stored in 32 bits; a spin has at most as many
    // distinct strings as there are determinants, so this one check covers both.
    check_u32_count(dets.size(), "ABIndex::build: the determinant list");
    n_dets = dets.size();
    n_orb = n_orb_in;
    alpha_map.clear();
    beta_map.clear();
    alpha_strings.clear();
    beta_strings.clear();
    det_alpha_id.resize(n_dets);
    det_beta_id.resize(n_dets);
    for (std::size_t i = 0; i < dets.size(); ++i) {
        det_alpha_id[i] = d::intern<T>(alpha_map, alpha_strings, dets[i].alpha);
        det_beta_id[i] = d::intern<T>(beta_map, beta_strings, dets[i].beta);
    }
    build_from_ids();
}

// Derives the groupings and neighbour lists from the id arrays and string lists alone, which must
// already agree with each other. The second grouping is the first with the spins swapped.
template <class T>
void ABIndex<T>::build_from_ids() {
    namespace d = ab_index_detail;
    d::group_by(det_alpha_id, alpha_strings.size(), det_beta_id, beta_strings,
                alpha_group_offsets, alpha_group_dets, alpha_group_beta_ids, alpha_group_betas);
    d::group_by(det_beta_id, beta_strings.size(), det_alpha_id, alpha_strings, beta_group_offsets,
                beta_group_dets, beta_group_alpha_ids, beta_group_alphas);
    build_abm1();
}

template <class T>
void ABIndex<T>::build_abm1() {
    ab_index_detail::neighbour_lists(alpha_strings, alpha_nbrs, alpha_nbr_offsets);
    ab_index_detail::neighbour_lists(beta_strings, beta_nbrs, beta_nbr_offsets);
}

}  // namespace velnor_core::fe
