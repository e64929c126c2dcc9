// Determinant-pair machinery of the exact reduced density matrices over
// one-word determinants: expansions grouped by alpha string, the walk over the
// connected (bra, ket) pairs, and the antisymmetric scatter of one pair's
// contribution into spin blocks.
//
// Block layout: a k-body block is a flat row-major array of n^(2k) values,
// upper (creation) indices first, then the lower ones paired with them in
// order; alpha positions precede beta positions on each side. Element
// [p,q,r,s] of a 2-body block is <a+_p a+_q a_s a_r>.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/atomic_add.hpp"
#include "core/determinant.hpp"
#include "core/flat_hash.hpp"
#include "core/parallel_errors.hpp"
#include "orbitals/spin_word_phase.hpp"

namespace velnor_core {

using RdmDeterminant = DeterminantT<unsigned long>;

// A CI expansion with repeated determinants merged (their coefficients
// summed), grouped by alpha string: group g holds the alpha string alpha[g]
// and the members offset[g] .. offset[g+1]-1 with their beta strings and
// coefficients, in list order.
struct AlphaGroupedExpansion {
    std::vector<unsigned long> alpha;
    std::vector<std::int64_t> offset{0};
    std::vector<unsigned long> beta;
    std::vector<double> coeff;
    FlatMap<RdmDeterminant, std::int64_t> position;  // determinant -> member

    std::int64_t groups() const { return static_cast<std::int64_t>(alpha.size()); }
    std::int64_t members() const { return static_cast<std::int64_t>(beta.size()); }
};

AlphaGroupedExpansion group_by_alpha(const std::vector<RdmDeterminant>& dets,
                                     const std::vector<double>& coeffs);

// Approximate bytes of a grouped expansion of n determinants.
inline std::size_t grouped_expansion_bytes(std::size_t n) { return n * 96; }

// Lets the pair walk look bra partners up by beta string instead of testing
// every member of a bra group: the distinct beta strings of both expansions,
// for each the strings within beta degree 0, 1, .. max_degree (nearest
// first), and a dense table bra group x beta string -> bra member. Built only
// where it stays small (usable false otherwise).
struct BetaPartnerTable {
    bool usable = false;
    std::int64_t n_strings = 0;
    std::vector<std::int32_t> ket_slot;   // ket member -> string
    std::vector<std::int32_t> member;     // group * n_strings + string -> bra member, or -1
    std::vector<std::int64_t> near_end;   // string * (max_degree + 2) + d + 1: end of degree <= d
    std::vector<std::int32_t> near;       // strings, by string then degree

    std::int64_t near_begin(std::int32_t s, int stride) const { return near_end[static_cast<std::int64_t>(s) * stride]; }
};

BetaPartnerTable build_beta_partner_table(const AlphaGroupedExpansion& bra,
                                          const AlphaGroupedExpansion& ket, int max_degree,
                                          int n_threads);

// Caps of a partner table: cells of the dense table (or 8 per bra member
// where that is more) and entries of the neighbour lists.
constexpr std::int64_t kPartnerCells = std::int64_t(1) << 23;
constexpr std::int64_t kPartnerNear = std::int64_t(1) << 23;

// Upper bound of a partner table's bytes for expansions of n determinants.
inline std::size_t beta_partner_table_bytes(std::size_t n) {
    return 4 * (std::max<std::size_t>(kPartnerCells, 8 * n) + kPartnerNear) + 8 * n;
}

// Calls visit(thread, bra, ket, g) for every ordered pair of a bra member and
// a ket member whose excitation degree (orbitals occupied in the bra only) is
// at most max_degree and whose coefficient product g satisfies |g| >= 1e-15.
// With lower_half (bra and ket the same object) only pairs with bra member <=
// ket member are visited, a pair of one member with g / 2: adding the mirror
// image of the sum then gives the sum over all pairs.
// Runs n_threads threads (thread numbers 0 .. n_threads-1); visit must not
// throw and writes only to storage of its thread. Both expansions hold
// determinants of one alpha and one beta electron count.
template <class Visit>
void for_each_connected_pair(const AlphaGroupedExpansion& bra, const AlphaGroupedExpansion& ket,
                             int max_degree, bool lower_half, int n_threads, Visit&& visit) {
    // Work items: runs of at most kChunk members of one ket group, shorter
    // for 4-body pairs, whose scatter is costly.
    const std::int64_t kChunk = max_degree >= 4 ? 16 : 128;
    std::vector<std::int64_t> item_group, item_begin;
    for (std::int64_t g = 0; g < ket.groups(); ++g)
        for (std::int64_t b = ket.offset[g]; b < ket.offset[g + 1]; b += kChunk) {
            item_group.push_back(g);
            item_begin.push_back(b);
        }
    const std::int64_t n_items = static_cast<std::int64_t>(item_group.size());
    if (n_items == 0 || bra.groups() == 0) return;
    // Per thread: the bra groups near the current ket alpha string and their
    // alpha degrees.
    std::vector<std::vector<std::int64_t>> near_group(n_threads);
    std::vector<std::vector<int>> near_degree(n_threads);
    for (int t = 0; t < n_threads; ++t) {
        near_group[t].reserve(static_cast<std::size_t>(bra.groups()));
        near_degree[t].reserve(static_cast<std::size_t>(bra.groups()));
    }
    const BetaPartnerTable beta = build_beta_partner_table(bra, ket, max_degree, n_threads);
    const int near_stride = max_degree + 2;
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
    for (std::int64_t k = 0; k < n_items; ++k) {
        if (errors.stopped()) continue;
        errors.run([&] {
            // With lower_half the last items carry the most pairs: they go first.
            const std::int64_t item = lower_half ? n_items - 1 - k : k;
            const int t = omp_get_thread_num();
            const std::int64_t g = item_group[item];
            const unsigned long ka = ket.alpha[g];
            auto& groups = near_group[t];
            auto& degrees = near_degree[t];
            groups.clear();
            degrees.clear();
            for (std::int64_t h = 0; h < bra.groups(); ++h) {
                const int da = __builtin_popcountl(bra.alpha[h] & ~ka);
                if (da <= max_degree) {
                    groups.push_back(h);
                    degrees.push_back(da);
                }
            }
            const std::int64_t end = std::min(item_begin[item] + kChunk, ket.offset[g + 1]);
            for (std::int64_t j = item_begin[item]; j < end; ++j) {
                const RdmDeterminant kd{ka, ket.beta[j]};
                const double cj = ket.coeff[j];
                for (std::size_t x = 0; x < groups.size(); ++x) {
                    const std::int64_t h = groups[x];
                    const int left = max_degree - degrees[x];
                    if (lower_half && bra.offset[h] > j) continue;
                    if (beta.usable) {
                        const std::int32_t sj = beta.ket_slot[j];
                        const std::int64_t k0 = beta.near_begin(sj, near_stride);
                        const std::int64_t k1 = beta.near_end[static_cast<std::int64_t>(sj) * near_stride + left + 1];
                        if (k1 - k0 < bra.offset[h + 1] - bra.offset[h]) {
                            const std::int32_t* row = &beta.member[h * beta.n_strings];
                            for (std::int64_t k = k0; k < k1; ++k) {
                                const std::int32_t i = row[beta.near[k]];
                                if (i < 0 || (lower_half && i > j)) continue;
                                const double w = bra.coeff[i] * cj;
                                if (std::abs(w) < 1e-15) continue;
                                visit(t, RdmDeterminant{bra.alpha[h], bra.beta[i]}, kd,
                                      lower_half && i == j ? 0.5 * w : w);
                            }
                            continue;
                        }
                    }
                    if (left == 0) {  // the bra must carry the ket's beta string
                        const auto it = bra.position.find(RdmDeterminant{bra.alpha[h], kd.beta});
                        if (it == bra.position.end() || (lower_half && it->second > j)) continue;
                        const double w = bra.coeff[it->second] * cj;
                        if (std::abs(w) < 1e-15) continue;
                        visit(t, RdmDeterminant{bra.alpha[h], kd.beta}, kd,
                              lower_half && it->second == j ? 0.5 * w : w);
                        continue;
                    }
                    const std::int64_t last =
                        lower_half ? std::min(bra.offset[h + 1], j + 1) : bra.offset[h + 1];
                    for (std::int64_t i = bra.offset[h]; i < last; ++i) {
                        if (__builtin_popcountl(bra.beta[i] & ~kd.beta) > left) continue;
                        const double w = bra.coeff[i] * cj;
                        if (std::abs(w) < 1e-15) continue;
                        visit(t, RdmDeterminant{bra.alpha[h], bra.beta[i]}, kd,
                              lower_half && i == j ? 0.5 * w : w);
                    }
                }
            }
        });
    }
    errors.rethrow();
}

// The permutations of k = 0..4 indices in lexicographic order, identity
// first, with their signs (parities).
struct IndexPermutations {
    int count = 0;
    int order[24][4] = {};
    int sign[24] = {};
};

constexpr IndexPermutations make_index_permutations(int k) {
    IndexPermutations p;
    if (k == 0) {
        p.count = 1;
        p.sign[0] = 1;
        return p;
    }
    // Every k-digit tuple over 0..k-1 in lexicographic order; keep the permutations.
    int total = 1;
    for (int x = 0; x < k; ++x) total *= k;
    for (int code = 0; code < total; ++code) {
        int digits[4] = {0, 0, 0, 0};
        int rest = code;
        for (int x = k - 1; x >= 0; --x) {
            digits[x] = rest % k;
            rest /= k;
        }
        bool used[4] = {false, false, false, false};
        bool ok = true;
        for (int x = 0; x < k; ++x) {
            if (used[digits[x]]) ok = false;
            used[digits[x]] = true;
        }
        if (!ok) continue;
        int inversions = 0;
        for (int x = 0; x < k; ++x)
            for (int y = x + 1; y < k; ++y)
                if (digits[x] > digits[y]) ++inversions;
        for (int x = 0; x < k; ++x) p.order[p.count][x] = digits[x];
        p.sign[p.count] = (inversions & 1) ? -1 : 1;
        ++p.count;
    }
    return p;
}

inline constexpr IndexPermutations kIndexPermutations[5] = {
    make_index_permutations(0), make_index_permutations(1), make_index_permutations(2),
    make_index_permutations(3), make_index_permutations(4)};

inline const IndexPermutations& index_permutations(int k) { return kIndexPermutations[k]; }

// Adds v to every entry of block that the antisymmetry fixes from the
// canonical tuple: upper (creation) indices up[0..NA+NB-1] and lower indices
// lo[..], alpha positions first; each same-spin group of positions on each
// side is permuted with the permutation's sign. stride[k] belongs to position
// k of the 2(NA+NB) positions. Atomic: the block is shared between threads.
template <int NA, int NB, bool Atomic = false>
inline void scatter_antisymmetric(double* block, const std::int64_t* stride, const int* up,
                                  const int* lo, double v) {
    constexpr int K = NA + NB;
    const IndexPermutations& pa = index_permutations(NA);
    const IndexPermutations& pb = index_permutations(NB);
    // Offsets of both sides under every permutation, with its sign, once.
    constexpr int count = kIndexPermutations[NA].count * kIndexPermutations[NB].count;
    std::int64_t upper[count], lower[count];
    int sign[count];
    for (int ua = 0, x = 0; ua < pa.count; ++ua)
        for (int ub = 0; ub < pb.count; ++ub, ++x) {
            std::int64_t u = 0, l = 0;
            for (int y = 0; y < NA; ++y) {
                u += up[pa.order[ua][y]] * stride[y];
                l += lo[pa.order[ua][y]] * stride[K + y];
            }
            for (int y = 0; y < NB; ++y) {
                u += up[NA + pb.order[ub][y]] * stride[NA + y];
                l += lo[NA + pb.order[ub][y]] * stride[K + NA + y];
            }
            upper[x] = u;
            lower[x] = l;
            sign[x] = pa.sign[ua] * pb.sign[ub];
        }
    if constexpr (Atomic) {
        // Targets first, each fetched ahead: the locked adds that follow
        // would otherwise wait for their cache misses one at a time.
        for (int x = 0; x < count; ++x)
            for (int y = 0; y < count; ++y) __builtin_prefetch(&block[upper[x] + lower[y]], 1);
        for (int x = 0; x < count; ++x)
            for (int y = 0; y < count; ++y)
                atomic_add(block[upper[x] + lower[y]], (sign[x] * sign[y]) * v);
    } else {
        for (int x = 0; x < count; ++x)
            for (int y = 0; y < count; ++y) block[upper[x] + lower[y]] += (sign[x] * sign[y]) * v;
    }
}

// The 4-body scatter of one canonical tuple into a block shared between
// threads, shaped by the block's NA alpha positions per side: 4 (aaaa; bbbb
// has the same shape) 576 additions, 3 (aaab) and 1 (abbb) 36, 2 (aabb) 16.
template <int NA>
inline void scatter_4rdm_permutations(double* block, const std::int64_t* stride,
                                      const int* upper, double v, const int* lower) {
    scatter_antisymmetric<NA, 4 - NA, true>(block, stride, upper, lower, v);
}

template <int D, int R, class F>
inline void subset_level(const int* items, int from, int m, int* chosen, F& f) {
    if constexpr (D == R) {
        f(static_cast<const int*>(chosen));
    } else {
        for (int a = from; a < m; ++a) {
            chosen[D] = items[a];
            subset_level<D + 1, R>(items, a + 1, m, chosen, f);
        }
    }
}

// Calls f(chosen) for every R-element subset of items[0..m-1], ascending.
template <int R, class F>
inline void for_each_subset(const int* items, int m, F&& f) {
    int chosen[R > 0 ? R : 1];
    subset_level<0, R>(items, 0, m, chosen, f);
}

// The (bra, ket) pair of one spin: orbitals created (bra only), annihilated
// (ket only) and shared, each ascending, and the phase of the excitation on
// the ket string.
struct SpinPairOrbitals {
    int created[64], annihilated[64], shared[64];
    int k = 0, n_shared = 0, sign = 1;

    SpinPairOrbitals(unsigned long bra, unsigned long ket) {
        k = list_set_bits(bra & ~ket, created);
        list_set_bits(ket & ~bra, annihilated);
        n_shared = list_set_bits(bra & ket, shared);
        sign = spin_word_excitation_phase(ket, annihilated, created, k);
    }
};

// Where the canonical tuples of a pair go: scattered at once into the blocks
// of one thread.
struct BlockScatter {
    double* const* blocks;
    const std::int64_t* stride;

    template <int NA, int NB>
    void add(int block, const int* up, const int* lo, double v) const {
        scatter_antisymmetric<NA, NB>(blocks[block], stride, up, lo, v);
    }
};

// Hands the pair's value to the sink once per choice of RA shared alpha and RB
// shared beta orbitals, which fill the positions after the created/annihilated ones.
template <int NA, int NB, int RA, int RB, class Sink>
inline void fill_with_spectators(Sink& sink, int block, const SpinPairOrbitals& a,
                                 const SpinPairOrbitals& b, int* up, int* lo, double v) {
    for_each_subset<RA>(a.shared, a.n_shared, [&](const int* sa) {
        for (int x = 0; x < RA; ++x) up[NA - RA + x] = lo[NA - RA + x] = sa[x];
        for_each_subset<RB>(b.shared, b.n_shared, [&](const int* sb) {
            for (int x = 0; x < RB; ++x) up[NA + NB - RB + x] = lo[NA + NB - RB + x] = sb[x];
            sink.template add<NA, NB>(block, up, lo, v);
        });
    });
}

template <int NA, int NB, int RA, int RB = 0, class Sink>
inline void dispatch_beta_spectators(int rb, Sink& sink, int block, const SpinPairOrbitals& a,
                                     const SpinPairOrbitals& b, int* up, int* lo, double v) {
    if constexpr (RB <= NB) {
        if (rb == RB)
            fill_with_spectators<NA, NB, RA, RB>(sink, block, a, b, up, lo, v);
        else
            dispatch_beta_spectators<NA, NB, RA, RB + 1>(rb, sink, block, a, b, up, lo, v);
    }
}

template <int NA, int NB, int RA = 0, class Sink>
inline void dispatch_spectators(int ra, int rb, Sink& sink, int block, const SpinPairOrbitals& a,
                                const SpinPairOrbitals& b, int* up, int* lo, double v) {
    if constexpr (RA <= NA) {
        if (ra == RA)
            dispatch_beta_spectators<NA, NB, RA>(rb, sink, block, a, b, up, lo, v);
        else
            dispatch_spectators<NA, NB, RA + 1>(ra, rb, sink, block, a, b, up, lo, v);
    }
}

// Adds g <bra| ops |ket> of one pair to the Order-body blocks 0..Order (block
// b has Order-b alpha and b beta positions per side) through the sink, one
// canonical tuple at a time. The pair's degree is at most Order.
template <int Order, int B = 0, class Sink>
inline void add_pair_to_blocks(Sink& sink, const SpinPairOrbitals& a, const SpinPairOrbitals& b,
                               double v) {
    if constexpr (B <= Order) {
        constexpr int NA = Order - B, NB = B;
        if (a.k <= NA && b.k <= NB) {
            int up[Order > 0 ? Order : 1], lo[Order > 0 ? Order : 1];
            for (int x = 0; x < a.k; ++x) {
                up[x] = a.created[x];
                lo[x] = a.annihilated[x];
            }
            for (int x = 0; x < b.k; ++x) {
                up[NA + x] = b.created[x];
                lo[NA + x] = b.annihilated[x];
            }
            dispatch_spectators<NA, NB>(NA - a.k, NB - b.k, sink, B, a, b, up, lo,
                                        v * a.sign * b.sign);
        }
        add_pair_to_blocks<Order, B + 1>(sink, a, b, v);
    }
}

// Sorts t[0..k-1] ascending; returns the sign of the permutation applied.
inline int sort_with_sign(int* t, int k) {
    int sign = 1;
    for (int x = 1; x < k; ++x)
        for (int y = x; y > 0 && t[y - 1] > t[y]; --y) {
            std::swap(t[y - 1], t[y]);
            sign = -sign;
        }
    return sign;
}

// The 4-body tuples of one thread awaiting their scatter into blocks shared
// by all threads. Tuples that reach the same entries (equal after sorting
// each same-spin group) are summed first, so the shared blocks see one
// scatter per distinct tuple instead of one per pair. Orbitals below 16.
class PendingTuples4 {
public:
    // Room for `limit` tuples and the most one pair can add on top.
    explicit PendingTuples4(std::size_t limit) : limit_(limit) { sums_.reserve(limit + 4096); }

    template <int NA, int NB>
    void add(int block, const int* up, const int* lo, double v) {
        int u[4] = {up[0], up[1], up[2], up[3]}, l[4] = {lo[0], lo[1], lo[2], lo[3]};
        const int sign = sort_with_sign(u, NA) * sort_with_sign(u + NA, NB) *
                         sort_with_sign(l, NA) * sort_with_sign(l + NA, NB);
        std::uint64_t key = static_cast<std::uint64_t>(block);
        for (int x = 0; x < 4; ++x) key = key << 4 | static_cast<std::uint64_t>(u[x]);
        for (int x = 0; x < 4; ++x) key = key << 4 | static_cast<std::uint64_t>(l[x]);
        sums_[key] += sign * v;
    }

    bool full() const { return sums_.size() >= limit_; }

    // Scatters every pending tuple into blocks[0..4] (atomically when shared)
    // and empties the buffer.
    void flush(double* const* blocks, const std::int64_t* stride, bool shared) {
        for (const auto& [key, v] : sums_) {
            if (v == 0.0) continue;
            int u[4], l[4];
            for (int x = 0; x < 4; ++x) {
                l[x] = static_cast<int>(key >> (4 * (3 - x)) & 15);
                u[x] = static_cast<int>(key >> (16 + 4 * (3 - x)) & 15);
            }
            const int block = static_cast<int>(key >> 32);
            switch (block) {
                case 0: scatter_4(blocks[0], stride, u, l, v, shared, std::integral_constant<int, 4>()); break;
                case 1: scatter_4(blocks[1], stride, u, l, v, shared, std::integral_constant<int, 3>()); break;
                case 2: scatter_4(blocks[2], stride, u, l, v, shared, std::integral_constant<int, 2>()); break;
                case 3: scatter_4(blocks[3], stride, u, l, v, shared, std::integral_constant<int, 1>()); break;
                default: scatter_4(blocks[4], stride, u, l, v, shared, std::integral_constant<int, 0>()); break;
            }
        }
        sums_.clear();
    }

private:
    template <int NA>
    static void scatter_4(double* block, const std::int64_t* stride, const int* u, const int* l,
                          double v, bool shared, std::integral_constant<int, NA>) {
        if (shared)
            scatter_4rdm_permutations<NA>(block, stride, u, v, l);
        else
            scatter_antisymmetric<NA, 4 - NA>(block, stride, u, l, v);
    }

    std::size_t limit_;
    FlatMap<std::uint64_t, double, std::hash<std::uint64_t>> sums_;
};

}  // namespace velnor_core
