// Recognition of product spaces and the string tables; included by the
// per-width translation unit.
#pragma once

#include <algorithm>
#include <utility>

#include "core/flat_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "core/spin_string.hpp"
#include "string_product/product_space.hpp"

namespace velnor_core {

namespace product_space_detail {

// Width-independent steps (product_space.cpp).
bool layout_cells(ProductSpace& s, const std::uint32_t* row_id, const std::uint32_t* col_id);
// The occupied orbitals, the pair codes and the coded column singles.
void add_orbital_codes(ProductSpace& s);
// Upper bound of the bytes of a string set's tables and of their build.
std::size_t string_set_bytes(std::uint64_t size, int n_el, int n_orb, std::size_t key_bytes);

template <class W>
struct HoleKey {
    W key;
    std::uint32_t id;
    bool operator<(const HoleKey& o) const { return key < o.key || (key == o.key && id < o.id); }
};

// Every string with `holes` (1 or 2) of its electrons removed, sorted: two
// strings share a key exactly when they keep the same electrons there.
template <class W>
std::vector<HoleKey<W>> hole_keys(const std::vector<W>& strings, int holes) {
    std::vector<HoleKey<W>> keys;
    int occ[kMaxOrbitals<W>];
    for (std::uint32_t id = 0; id < strings.size(); ++id) {
        const int m = list_set_bits(strings[id], occ);
        for (int a = 0; a < m; ++a) {
            W k = strings[id];
            clear_bit(k, occ[a]);
            if (holes == 1) {
                keys.push_back({k, id});
                continue;
            }
            for (int b = a + 1; b < m; ++b) {
                W k2 = k;
                clear_bit(k2, occ[b]);
                keys.push_back({k2, id});
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Per string x, the strings y != x that share a key with it and differ in
// 2 * holes orbitals, ascending: start[x] .. start[x + 1] of `other`.
struct ExcitationPairs {
    std::vector<std::uint64_t> start;
    std::vector<std::uint32_t> other;
};

template <class W>
ExcitationPairs excitation_pairs(const std::vector<W>& strings, int holes) {
    const std::vector<HoleKey<W>> keys = hole_keys(strings, holes);
    const std::size_t size = strings.size();
    // Runs of equal keys; each pair of a run is visited twice, to count and
    // then to fill.
    const auto for_each_pair = [&](auto&& f) {
        for (std::size_t b = 0; b < keys.size();) {
            std::size_t e = b + 1;
            while (e < keys.size() && keys[e].key == keys[b].key) ++e;
            for (std::size_t x = b; x < e; ++x)
                for (std::size_t y = b; y < e; ++y) {
                    if (x == y) continue;
                    if (holes == 1 ||
                        popcount(bit_xor(strings[keys[x].id], strings[keys[y].id])) == 2 * holes)
                        f(keys[x].id, keys[y].id);
                }
            b = e;
        }
    };
    ExcitationPairs p;
    p.start.assign(size + 1, 0);
    for_each_pair([&](std::uint32_t x, std::uint32_t) { ++p.start[x + 1]; });
    for (std::size_t s = 0; s < size; ++s) p.start[s + 1] += p.start[s];
    p.other.resize(p.start[size]);
    std::vector<std::uint64_t> next(p.start.begin(), p.start.end() - 1);
    for_each_pair([&](std::uint32_t x, std::uint32_t y) { p.other[next[x]++] = y; });
    for (std::size_t s = 0; s < size; ++s)
        std::sort(p.other.begin() + static_cast<std::ptrdiff_t>(p.start[s]),
                  p.other.begin() + static_cast<std::ptrdiff_t>(p.start[s + 1]));
    return p;
}

// The string set of distinct strings of n_el electrons each.
template <class W>
StringSet string_set(const std::vector<W>& strings, int n_el) {
    StringSet set;
    set.n_el = n_el;
    set.size = static_cast<std::uint32_t>(strings.size());
    set.occ.resize(static_cast<std::size_t>(set.size) * static_cast<std::size_t>(n_el));
    int occ[kMaxOrbitals<W>];
    for (std::uint32_t id = 0; id < set.size; ++id) {
        list_set_bits(strings[id], occ);
        for (int k = 0; k < n_el; ++k)
            set.occ[static_cast<std::size_t>(id) * n_el + k] = static_cast<std::uint16_t>(occ[k]);
    }

    // Links of every string to the strings `holes` electrons away, each
    // made by link(string, other) into the per-string runs.
    const auto links = [&](int holes, std::vector<std::uint64_t>& start, auto& out,
                           auto&& link) {
        const ExcitationPairs pairs = excitation_pairs(strings, holes);
        start = pairs.start;
        out.resize(pairs.other.size());
        for (std::uint32_t x = 0; x < set.size; ++x)
            for (std::uint64_t k = pairs.start[x]; k < pairs.start[x + 1]; ++k)
                out[k] = link(strings[x], pairs.other[k], strings[pairs.other[k]]);
    };
    links(1, set.single_start, set.singles, [](const W& sx, std::uint32_t y, const W& sy) {
        const int own = lowest_set_bit(bit_andnot(sx, sy));
        const int its = lowest_set_bit(bit_andnot(sy, sx));
        return StringSingle{y, static_cast<std::uint16_t>(own), static_cast<std::uint16_t>(its),
                            static_cast<std::int8_t>(string_excitation_phase(own, its, sx))};
    });
    links(2, set.double_start, set.doubles, [](const W& sx, std::uint32_t y, const W& sy) {
        int own[2], its[2];
        list_set_bits(bit_andnot(sx, sy), own);
        list_set_bits(bit_andnot(sy, sx), its);
        // The first move counted in y, the second in y with the first undone.
        const int s1 = string_excitation_phase(own[0], its[0], sy);
        W y1 = sy;
        clear_bit(y1, its[0]);
        set_bit(y1, own[0]);
        const int s2 = string_excitation_phase(own[1], its[1], y1);
        return StringDouble{y,
                            {static_cast<std::uint16_t>(own[0]), static_cast<std::uint16_t>(own[1])},
                            {static_cast<std::uint16_t>(its[0]), static_cast<std::uint16_t>(its[1])},
                            static_cast<std::int8_t>(s1 * s2)};
    });
    return set;
}

// Every string of the list holds the same number of electrons; -1 otherwise.
template <class W>
int common_electron_count(const std::vector<W>& strings) {
    if (strings.empty()) return -1;
    const int n = popcount(strings[0]);
    for (const W& s : strings)
        if (popcount(s) != n) return -1;
    return n;
}

}  // namespace product_space_detail

template <class W>
std::shared_ptr<const ProductSpace> find_product_space(const std::vector<W>& alpha_strings,
                                                       const std::vector<W>& beta_strings,
                                                       const std::uint32_t* alpha_id,
                                                       const std::uint32_t* beta_id,
                                                       std::uint64_t n_dets, int n_orb) {
    using namespace product_space_detail;
    const std::uint64_t na = alpha_strings.size(), nb = beta_strings.size();
    if (n_dets == 0 || na == 0 || nb == 0 || n_orb < 1 || n_orb > 65535) return nullptr;
    const std::uint64_t cells = sat_mul(na, nb);
    if (static_cast<double>(n_dets) < kMinProductFill * static_cast<double>(cells)) return nullptr;
    const int n_alpha = common_electron_count(alpha_strings);
    const int n_beta = common_electron_count(beta_strings);
    if (n_alpha < 0 || n_beta < 0) return nullptr;

    // Rows are what the products run over in parallel: the spin with more
    // strings, unless alpha already has plenty.
    constexpr std::uint64_t kEnoughRows = 256;
    const bool rows_alpha = na >= nb || na >= kEnoughRows;
    const std::vector<W>& row_strings = rows_alpha ? alpha_strings : beta_strings;
    const std::vector<W>& col_strings = rows_alpha ? beta_strings : alpha_strings;
    const int row_el = rows_alpha ? n_alpha : n_beta, col_el = rows_alpha ? n_beta : n_alpha;

    const std::size_t key_bytes = sizeof(HoleKey<W>);
    const std::size_t need = sat_add(
        sat_add(string_set_bytes(row_strings.size(), row_el, n_orb, key_bytes),
                string_set_bytes(col_strings.size(), col_el, n_orb, key_bytes)),
        sat_mul<std::size_t>(n_dets, sizeof(std::uint64_t)));
    if (need > kUncheckedWorkingSetBytes) {
        const std::size_t room = available_memory_bytes();
        if (room != 0 && need > room) return nullptr;
    }

    auto s = std::make_shared<ProductSpace>();
    s->n_orb = n_orb;
    s->rows_alpha = rows_alpha;
    s->n_dets = n_dets;
    s->rows.size = static_cast<std::uint32_t>(row_strings.size());
    s->cols.size = static_cast<std::uint32_t>(col_strings.size());
    if (!layout_cells(*s, rows_alpha ? alpha_id : beta_id, rows_alpha ? beta_id : alpha_id))
        return nullptr;
    s->rows = string_set(row_strings, row_el);
    s->cols = string_set(col_strings, col_el);
    add_orbital_codes(*s);
    return s;
}

template <class W>
std::shared_ptr<const ProductSpace> find_product_space(const std::vector<DeterminantT<W>>& dets,
                                                       int n_orb) {
    if (dets.empty() || dets.size() >= (std::uint64_t{1} << 32)) return nullptr;
    // String ids in order of first appearance.
    std::vector<W> strings[2];
    std::vector<std::uint32_t> ids[2];
    for (int spin = 0; spin < 2; ++spin) {
        FlatMap<W, std::uint32_t, MixedSpinStringHash> id_of;
        ids[spin].resize(dets.size());
        for (std::size_t i = 0; i < dets.size(); ++i) {
            const W& str = spin == 0 ? dets[i].alpha : dets[i].beta;
            // Runs of one string (the rows of an alpha-major list) need no look-up.
            if (i > 0 && str == (spin == 0 ? dets[i - 1].alpha : dets[i - 1].beta)) {
                ids[spin][i] = ids[spin][i - 1];
                continue;
            }
            const auto [it, added] =
                id_of.try_emplace(str, static_cast<std::uint32_t>(strings[spin].size()));
            if (added) strings[spin].push_back(str);
            ids[spin][i] = it->second;
        }
    }
    return find_product_space(strings[0], strings[1], ids[0].data(), ids[1].data(), dets.size(),
                              n_orb);
}

}  // namespace velnor_core
