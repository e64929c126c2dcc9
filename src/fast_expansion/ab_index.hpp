// Alpha/beta index of a determinant list: dense ids of the distinct spin
// strings (in order of first appearance), the determinants grouped by alpha id
// and by beta id, and per string the strings of the same spin one single
// excitation away. Built once per list, then shared read-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"

namespace velnor_core::fe {

template <class T>
struct ABIndex {
    using StringMap = FlatMap<T, std::uint32_t, MixedSpinStringHash>;

    std::uint64_t n_dets = 0;
    int n_orb = 0;
    std::vector<T> alpha_strings;
    std::vector<T> beta_strings;
    StringMap alpha_map;
    StringMap beta_map;
    std::vector<std::uint32_t> alpha_group_dets;
    std::vector<std::uint64_t> alpha_group_offsets;
    std::vector<std::uint32_t> alpha_group_beta_ids;
    std::vector<std::uint32_t> beta_group_dets;
    std::vector<std::uint64_t> beta_group_offsets;
    std::vector<std::uint32_t> beta_group_alpha_ids;
    std::vector<std::uint32_t> alpha_nbrs;
    std::vector<std::uint64_t> alpha_nbr_offsets;
    std::vector<std::uint32_t> beta_nbrs;
    std::vector<std::uint64_t> beta_nbr_offsets;
    std::vector<T> alpha_group_betas;
    std::vector<T> beta_group_alphas;
    std::vector<std::uint32_t> det_alpha_id;
    std::vector<std::uint32_t> det_beta_id;

    std::size_t n_alpha() const { return alpha_strings.size(); }
    std::size_t n_beta() const { return beta_strings.size(); }

    // Replaces the whole content by the index of dets. Lists of 2^32 or more
    // determinants are refused (ids are 32-bit).
    void build(const std::vector<DeterminantT<T>>& dets, int n_orb);
    // Groups and neighbour lists from the string arrays and the determinants'
    // string ids (the steps of build after the ids; the maps are not touched).
    void build_from_ids();
    // Neighbour lists of both spins from the string arrays (last step of build).
    void build_abm1();

    // "ABIX" file, one-word strings only.
    void save(const std::string& path) const;
    static ABIndex load(const std::string& path);
};

template <>
void ABIndex<unsigned long>::save(const std::string& path) const;
template <>
ABIndex<unsigned long> ABIndex<unsigned long>::load(const std::string& path);

// Throws std::length_error when n determinants do not fit 32-bit ids.
void check_u32_count(std::uint64_t n, const char* what);

}  // namespace velnor_core::fe
