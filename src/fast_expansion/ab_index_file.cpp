// "ABIX" file of a one-word ABIndex: a 224-byte header (magic, version,
// n_dets, n_orb, storage width, sixteen array lengths) and the sixteen arrays
// back to back, little-endian. The string maps are rebuilt on load.
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/saturating.hpp"
#include "fast_expansion/ab_index.hpp"

namespace velnor_core::fe {

void check_u32_count(std::uint64_t n, const char* what) {
    if (n >= (std::uint64_t{1} << 32))
        throw std::length_error(std::string(what) + " holds " + std::to_string(n) +
                                " entries; at most 2^32 - 1 are supported");
}

namespace {

constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kStorageBits = 64;
constexpr int kArrays = 16;

// Calls f(k, array) for the sixteen arrays in file order.
template <class Index, class F>
void for_each_array(Index& ix, F&& f) {
    f(0, ix.alpha_strings);
    f(1, ix.beta_strings);
    f(2, ix.alpha_group_dets);
    f(3, ix.alpha_group_offsets);
    f(4, ix.alpha_group_beta_ids);
    f(5, ix.beta_group_dets);
    f(6, ix.beta_group_offsets);
    f(7, ix.beta_group_alpha_ids);
    f(8, ix.alpha_nbrs);
    f(9, ix.alpha_nbr_offsets);
    f(10, ix.beta_nbrs);
    f(11, ix.beta_nbr_offsets);
    f(12, ix.alpha_group_betas);
    f(13, ix.beta_group_alphas);
    f(14, ix.det_alpha_id);
    f(15, ix.det_beta_id);
}

template <class V>
void write_value(std::ofstream& out, const V& v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof(V));
}

[[noreturn]] void corrupt(const std::string& path) {
    throw std::runtime_error("ABIndex::load: corrupt file " + path);
}

template <class V>
void check_below(const std::vector<V>& a, std::uint64_t bound, const std::string& path) {
    for (const V& x : a)
        if (static_cast<std::uint64_t>(x) >= bound) corrupt(path);
}

// Offsets of `groups` groups: groups + 1 entries from 0 to `total`, non-decreasing.
void check_offsets(const std::vector<std::uint64_t>& off, std::size_t groups, std::uint64_t total,
                   const std::string& path) {
    if (off.size() != groups + 1 || off.front() != 0 || off.back() != total) corrupt(path);
    for (std::size_t i = 1; i < off.size(); ++i)
        if (off[i] < off[i - 1]) corrupt(path);
}

// The invariants the sigma routines rely on (a default, never-built index
// with all arrays empty passes as well).
void check_loaded(const ABIndex<unsigned long>& ix, const std::string& path) {
    bool all_empty = ix.n_dets == 0;
    for_each_array(ix, [&](int, const auto& a) { all_empty = all_empty && a.empty(); });
    if (all_empty) return;
    const std::uint64_t n = ix.n_dets;
    const std::size_t na = ix.alpha_strings.size();
    const std::size_t nb = ix.beta_strings.size();
    if (n >= (std::uint64_t{1} << 32) || na > n || nb > n) corrupt(path);
    for (std::size_t len : {ix.alpha_group_dets.size(), ix.alpha_group_beta_ids.size(),
                            ix.beta_group_dets.size(), ix.beta_group_alpha_ids.size(),
                            ix.alpha_group_betas.size(), ix.beta_group_alphas.size(),
                            ix.det_alpha_id.size(), ix.det_beta_id.size()})
        if (len != n) corrupt(path);
    check_offsets(ix.alpha_group_offsets, na, n, path);
    check_offsets(ix.beta_group_offsets, nb, n, path);
    check_offsets(ix.alpha_nbr_offsets, na, ix.alpha_nbrs.size(), path);
    check_offsets(ix.beta_nbr_offsets, nb, ix.beta_nbrs.size(), path);
    check_below(ix.alpha_group_dets, n, path);
    check_below(ix.beta_group_dets, n, path);
    check_below(ix.alpha_group_beta_ids, nb, path);
    check_below(ix.beta_group_alpha_ids, na, path);
    check_below(ix.alpha_nbrs, na, path);
    check_below(ix.beta_nbrs, nb, path);
    check_below(ix.det_alpha_id, na, path);
    check_below(ix.det_beta_id, nb, path);
}

}  // namespace

template <>
void ABIndex<unsigned long>::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("ABIndex::save: cannot open " + path);
    out.write("ABIX", 4);
    write_value(out, kVersion);
    write_value(out, n_dets);
    write_value(out, static_cast<std::uint32_t>(n_orb));
    write_value(out, std::uint32_t{0});
    write_value(out, kStorageBits);
    write_value(out, std::uint32_t{0});
    for_each_array(*this, [&](int, const auto& a) { write_value(out, std::uint64_t{a.size()}); });
    const char zeros[64] = {};
    out.write(zeros, sizeof zeros);
    for_each_array(*this, [&](int, const auto& a) {
        if (!a.empty())
            out.write(reinterpret_cast<const char*>(a.data()),
                      static_cast<std::streamsize>(a.size() * sizeof(a[0])));
    });
    if (!out) throw std::runtime_error("ABIndex::save: write error on " + path);
}

template <>
ABIndex<unsigned long> ABIndex<unsigned long>::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("ABIndex::load: cannot open " + path);
    in.seekg(0, std::ios::end);
    const std::uint64_t file_size = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0, std::ios::beg);
    const auto read_error = [&]() -> std::runtime_error {
        return std::runtime_error("ABIndex::load: read error on " + path);
    };
    const auto read_raw = [&](void* dst, std::size_t bytes) {
        in.read(static_cast<char*>(dst), static_cast<std::streamsize>(bytes));
        if (static_cast<std::size_t>(in.gcount()) != bytes) throw read_error();
    };
    ABIndex<unsigned long> ix;
    char magic[4];
    read_raw(magic, 4);
    if (std::memcmp(magic, "ABIX", 4) != 0)
        throw std::runtime_error("ABIndex::load: invalid magic in " + path);
    std::uint32_t version = 0, n_orb_u = 0, reserved = 0, storage = 0;
    read_raw(&version, 4);
    if (version != kVersion)
        throw std::runtime_error("ABIndex::load: unsupported version " + std::to_string(version) +
                                 " in " + path);
    read_raw(&ix.n_dets, 8);
    read_raw(&n_orb_u, 4);
    ix.n_orb = static_cast<int>(n_orb_u);
    read_raw(&reserved, 4);
    read_raw(&storage, 4);
    read_raw(&reserved, 4);
    if (storage != kStorageBits)
        throw std::runtime_error("ABIndex::load: StorageType mismatch: file has " +
                                 std::to_string(storage) + " bits, expected 64");
    std::uint64_t count[kArrays];
    read_raw(count, sizeof count);
    char skip[64];
    read_raw(skip, sizeof skip);
    // Every array must fit in the bytes left before anything is allocated.
    std::uint64_t need = 0;
    for_each_array(ix, [&](int k, const auto& a) {
        need = sat_add<std::uint64_t>(need, sat_mul<std::uint64_t>(count[k], sizeof(a[0])));
    });
    if (need > file_size - 224) throw read_error();
    for_each_array(ix, [&](int k, auto& a) {
        a.resize(count[k]);
        if (count[k] != 0) read_raw(a.data(), count[k] * sizeof(a[0]));
    });
    check_loaded(ix, path);
    ix.alpha_map.reserve(ix.alpha_strings.size());
    for (std::size_t i = 0; i < ix.alpha_strings.size(); ++i)
        ix.alpha_map[ix.alpha_strings[i]] = static_cast<std::uint32_t>(i);
    ix.beta_map.reserve(ix.beta_strings.size());
    for (std::size_t i = 0; i < ix.beta_strings.size(); ++i)
        ix.beta_map[ix.beta_strings[i]] = static_cast<std::uint32_t>(i);
    return ix;
}

}  // namespace velnor_core::fe
