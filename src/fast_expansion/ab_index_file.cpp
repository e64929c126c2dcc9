// "ABIX" file of a one-word ABIndex: a 224-byte header (magic, version,
// n_dets, n_orb, storage width, sixteen array lengths, a checksum in the
// reserved tail) and the sixteen arrays back to back, little-endian. The
// string maps are rebuilt on load. A file without the checksum (written
// before it existed) has every derived array recomputed and compared instead.
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/byte_checksum.hpp"
#include "core/replacing_file.hpp"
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
constexpr std::size_t kHeaderBytes = 224;
// In the header's reserved tail: the tag, then the checksum of header bytes
// 0..159 and of all array bytes in file order.
constexpr std::size_t kChecksumAt = 160;
constexpr char kChecksumTag[8] = {'A', 'B', 'I', 'X', 'S', 'U', 'M', '1'};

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
void put_field(char* header, std::size_t offset, const V& v) {
    std::memcpy(header + offset, &v, sizeof(V));
}

template <class V>
V get_field(const char* header, std::size_t offset) {
    V v;
    std::memcpy(&v, header + offset, sizeof(V));
    return v;
}

// Checksum of header bytes 0..159 and of the arrays.
std::uint64_t file_checksum(const char* header, const ABIndex<unsigned long>& ix) {
    ByteChecksum sum;
    sum.add(header, kChecksumAt);
    for_each_array(ix, [&](int, const auto& a) { sum.add(a.data(), a.size() * sizeof(a[0])); });
    return sum.value();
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

bool never_built(const ABIndex<unsigned long>& ix) {
    bool all_empty = ix.n_dets == 0;
    for_each_array(ix, [&](int, const auto& a) { all_empty = all_empty && a.empty(); });
    return all_empty;
}

// Lengths, offsets and ids in range: what keeps every read of the sigma
// routines inside the arrays (a default, never-built index passes as well).
void check_bounds(const ABIndex<unsigned long>& ix, const std::string& path) {
    if (never_built(ix)) return;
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

// Ids numbered densely in order of first appearance, as build gives them.
bool first_appearance_ids(const std::vector<std::uint32_t>& ids, std::size_t n_strings) {
    std::size_t next = 0;
    for (std::uint32_t id : ids) {
        if (id == next)
            ++next;
        else if (id > next)
            return false;
    }
    return next == n_strings;
}

// The index is what build makes of the determinants its strings and ids
// describe: the ids as build numbers them, and every derived array (groups,
// partner ids and strings, neighbour lists) equal to its recomputation.
void check_derived(const ABIndex<unsigned long>& ix, const std::string& path) {
    if (never_built(ix)) return;
    if (!first_appearance_ids(ix.det_alpha_id, ix.n_alpha()) ||
        !first_appearance_ids(ix.det_beta_id, ix.n_beta()))
        corrupt(path);
    ABIndex<unsigned long> ref;
    ref.n_dets = ix.n_dets;
    ref.alpha_strings = ix.alpha_strings;
    ref.beta_strings = ix.beta_strings;
    ref.det_alpha_id = ix.det_alpha_id;
    ref.det_beta_id = ix.det_beta_id;
    ref.build_from_ids();
    const bool same =
        ix.alpha_group_dets == ref.alpha_group_dets &&
        ix.alpha_group_offsets == ref.alpha_group_offsets &&
        ix.alpha_group_beta_ids == ref.alpha_group_beta_ids &&
        ix.beta_group_dets == ref.beta_group_dets &&
        ix.beta_group_offsets == ref.beta_group_offsets &&
        ix.beta_group_alpha_ids == ref.beta_group_alpha_ids && ix.alpha_nbrs == ref.alpha_nbrs &&
        ix.alpha_nbr_offsets == ref.alpha_nbr_offsets && ix.beta_nbrs == ref.beta_nbrs &&
        ix.beta_nbr_offsets == ref.beta_nbr_offsets &&
        ix.alpha_group_betas == ref.alpha_group_betas &&
        ix.beta_group_alphas == ref.beta_group_alphas;
    if (!same) corrupt(path);
}

}  // namespace

template <>
void ABIndex<unsigned long>::save(const std::string& path) const {
    char header[kHeaderBytes] = {};
    std::memcpy(header, "ABIX", 4);
    put_field(header, 4, kVersion);
    put_field(header, 8, n_dets);
    put_field(header, 16, static_cast<std::uint32_t>(n_orb));
    put_field(header, 24, kStorageBits);
    std::uint64_t bytes = kHeaderBytes;
    for_each_array(*this, [&](int k, const auto& a) {
        put_field(header, 32 + 8 * static_cast<std::size_t>(k), std::uint64_t{a.size()});
        bytes += a.size() * sizeof(a[0]);
    });
    std::memcpy(header + kChecksumAt, kChecksumTag, sizeof kChecksumTag);
    put_field(header, kChecksumAt + 8, file_checksum(header, *this));
    const FileWriteResult written = write_file_replacing(path, bytes, [&](std::ostream& out) {
        out.write(header, sizeof header);
        for_each_array(*this, [&](int, const auto& a) {
            if (!a.empty())
                out.write(reinterpret_cast<const char*>(a.data()),
                          static_cast<std::streamsize>(a.size() * sizeof(a[0])));
        });
    });
    if (written.failure == FileWriteFailure::open)
        throw std::runtime_error("ABIndex::save: cannot open " + path);
    if (!written) throw std::runtime_error("ABIndex::save: write error on " + path);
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
    char header[kHeaderBytes];
    in.read(header, sizeof header);
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    const auto need = [&](std::size_t bytes) {
        if (got < bytes) throw read_error();
    };
    need(4);
    if (std::memcmp(header, "ABIX", 4) != 0)
        throw std::runtime_error("ABIndex::load: invalid magic in " + path);
    need(8);
    const auto version = get_field<std::uint32_t>(header, 4);
    if (version != kVersion)
        throw std::runtime_error("ABIndex::load: unsupported version " + std::to_string(version) +
                                 " in " + path);
    need(32);
    ABIndex<unsigned long> ix;
    ix.n_dets = get_field<std::uint64_t>(header, 8);
    ix.n_orb = static_cast<int>(get_field<std::uint32_t>(header, 16));
    const auto storage = get_field<std::uint32_t>(header, 24);
    if (storage != kStorageBits)
        throw std::runtime_error("ABIndex::load: StorageType mismatch: file has " +
                                 std::to_string(storage) + " bits, expected 64");
    need(kHeaderBytes);
    std::uint64_t count[kArrays];
    std::memcpy(count, header + 32, sizeof count);
    // Every array must fit in the bytes left before anything is allocated.
    std::uint64_t bytes = 0;
    for_each_array(ix, [&](int k, const auto& a) {
        bytes = sat_add<std::uint64_t>(bytes, sat_mul<std::uint64_t>(count[k], sizeof(a[0])));
    });
    if (bytes > file_size - kHeaderBytes) throw read_error();
    for_each_array(ix, [&](int k, auto& a) {
        a.resize(count[k]);
        const std::size_t n = count[k] * sizeof(a[0]);
        if (n != 0) {
            in.read(reinterpret_cast<char*>(a.data()), static_cast<std::streamsize>(n));
            if (static_cast<std::size_t>(in.gcount()) != n) throw read_error();
        }
    });
    const bool summed = std::memcmp(header + kChecksumAt, kChecksumTag, sizeof kChecksumTag) == 0;
    if (summed && get_field<std::uint64_t>(header, kChecksumAt + 8) != file_checksum(header, ix))
        corrupt(path);
    check_bounds(ix, path);
    if (!summed) check_derived(ix, path);
    ix.alpha_map.reserve(ix.alpha_strings.size());
    for (std::size_t i = 0; i < ix.alpha_strings.size(); ++i)
        ix.alpha_map[ix.alpha_strings[i]] = static_cast<std::uint32_t>(i);
    ix.beta_map.reserve(ix.beta_strings.size());
    for (std::size_t i = 0; i < ix.beta_strings.size(); ++i)
        ix.beta_map[ix.beta_strings[i]] = static_cast<std::uint32_t>(i);
    // A string listed twice would map to one id only.
    if (ix.alpha_map.size() != ix.alpha_strings.size() ||
        ix.beta_map.size() != ix.beta_strings.size())
        corrupt(path);
    return ix;
}

}  // namespace velnor_core::fe
