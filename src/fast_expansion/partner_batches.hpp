// Partners of a run of rows that share one alpha string, found together.
// Same-alpha partners come from a scan of the rows' alpha group, same-beta
// partners from a scan of each row's beta group (or of whole beta groups at
// once, visit_beta_group). Mixed partners (one alpha and one beta electron
// moved) lie in the groups of the alpha neighbours: a small neighbour group
// is scanned; in a larger one the row's beta neighbours are looked up, or its
// bit set of beta neighbours is intersected with the group's, so that a row
// costs about its connections rather than the size of the groups around it.
//
// Which partners a row visits and in which order depends on the row and the
// index only, never on the other rows of its batch, so a row gives the same
// sum bit for bit in any batch and on any number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "core/determinant.hpp"
#include "core/integral_view.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/ab_index.hpp"
#include "fast_expansion/spin_kernels.hpp"

namespace velnor_core::fe {

// Channels of the partners of a row.
enum PartnerChannel : unsigned {
    kChannelSameAlpha = 1,  // same alpha string: beta singles and doubles
    kChannelMixed = 2,      // alpha single with a beta single
    kChannelSameBeta = 4,   // same beta string: alpha singles and doubles
    kAllChannels = 7,
};

// Channel tags handed to the visitors (compile-time constants).
template <unsigned kChannel>
using ChannelTag = std::integral_constant<unsigned, kChannel>;

// Which partners j of row i are visited.
enum class PairRule {
    kAll,          // every partner
    kLargerIndex,  // j > i only
    kOnce,         // every connected pair from one of its rows: j > i within the row's
                   // alpha and beta groups; mixed pairs from the rows of the smaller of
                   // the two alpha groups (of the lower alpha id when equal)
};

// Rows that share the alpha string of alpha_id, in ascending order; rows[k]
// is a determinant index. Batches of whole alpha groups also know where their
// rows stand in the alpha-group arrays: rows[k] = alpha_group_dets[first + k].
struct RowBatch {
    std::uint32_t alpha_id;
    std::uint32_t count;
    const std::uint32_t* rows;
    std::uint64_t first = 0;
};

// Most rows in one batch.
inline constexpr std::uint32_t kBatchRows = 64;

// Batches covering the rows lo <= i < hi, alpha group by alpha group, each
// in ascending row order (the rows point into the index's alpha groups).
template <class T>
std::vector<RowBatch> group_batches(const ABIndex<T>& ix, std::size_t lo, std::size_t hi) {
    std::vector<RowBatch> out;
    const std::size_t n_alpha = ix.n_alpha();
    const bool whole = lo == 0 && hi >= ix.n_dets;
    for (std::size_t a = 0; a < n_alpha; ++a) {
        const std::uint32_t* first = ix.alpha_group_dets.data() + ix.alpha_group_offsets[a];
        const std::uint32_t* last = ix.alpha_group_dets.data() + ix.alpha_group_offsets[a + 1];
        if (!whole) {
            first = std::lower_bound(first, last, lo);
            last = std::lower_bound(first, last, hi);
        }
        for (; first < last; first += kBatchRows) {
            const std::size_t m = std::min<std::size_t>(kBatchRows, last - first);
            out.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(m), first,
                           static_cast<std::uint64_t>(first - ix.alpha_group_dets.data())});
        }
    }
    return out;
}

// Batches over an arbitrary list of rows: `sorted` receives the rows ordered
// by alpha id (ascending rows within one id), and the batches point into it.
template <class T>
std::vector<RowBatch> list_batches(const ABIndex<T>& ix, const std::uint32_t* rows,
                                   std::size_t count, std::vector<std::uint32_t>& sorted) {
    sorted.assign(rows, rows + count);
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t x, std::uint32_t y) {
        const std::uint32_t ax = ix.det_alpha_id[x], ay = ix.det_alpha_id[y];
        return ax != ay ? ax < ay : x < y;
    });
    std::vector<RowBatch> out;
    for (std::size_t b = 0; b < count;) {
        const std::uint32_t a = ix.det_alpha_id[sorted[b]];
        std::size_t e = b + 1;
        while (e < count && e - b < kBatchRows && ix.det_alpha_id[sorted[e]] == a) ++e;
        out.push_back({a, static_cast<std::uint32_t>(e - b), sorted.data() + b});
        b = e;
    }
    return out;
}

// A visitor that counts the partners of each row of a batch.
struct PartnerCounter {
    std::uint64_t count[kBatchRows] = {};

    template <class Tag>
    void operator()(Tag, std::uint32_t k, std::uint32_t, std::uint64_t, int, double) {
        ++count[k];
    }
    void bulk(std::uint32_t k, std::uint64_t c) { count[k] += c; }
};

namespace partner_detail {

inline constexpr std::uint32_t kNegative = 0x80000000u;

inline std::size_t words_of(std::size_t bits) { return (bits + 63) / 64; }

inline void set_bit_of(std::uint64_t* bits, std::uint32_t b) {
    bits[b >> 6] |= std::uint64_t{1} << (b & 63);
}

// The set bits of bits[w] below the lowest set bit of x (a subset of bits[w]).
inline std::uint32_t bits_below(const std::uint64_t* bits, std::size_t w, std::uint64_t x) {
    return static_cast<std::uint32_t>(__builtin_popcountll(bits[w] & ((x & (~x + 1)) - 1)));
}

}  // namespace partner_detail

// What the walkers of one product share, read-only: per beta neighbour entry
// of the index the offset pb * n + qb and sign of its beta single, and where
// they are small enough, bit sets over the beta ids: per alpha group its beta
// ids, the number of its bits before each word and its positions in
// ascending beta id (so that the position of the group's determinant with a
// given beta id is a rank in the bit set), and per beta string its
// neighbours with the same counts.
template <class T>
struct PartnerTables {
    std::vector<std::uint32_t> beta_codes;  // beside ABIndex::beta_nbrs
    std::size_t words = 0;                  // 64-bit words per bit set; 0: no bit sets
    std::vector<std::uint64_t> group_bits;
    std::vector<std::uint32_t> group_rank;
    std::vector<std::uint32_t> by_beta;  // positions of each group, in ascending beta id
    std::vector<char> repeated;          // the group holds a beta id twice (bits unusable)
    std::vector<std::uint64_t> nbr_bits;
    std::vector<std::uint32_t> nbr_rank;

    PartnerTables(const ABIndex<T>& ix, int n_orb) : beta_codes(ix.beta_nbrs.size()) {
        for (std::size_t b = 0; b < ix.n_beta(); ++b)
            for (std::uint64_t t = ix.beta_nbr_offsets[b]; t < ix.beta_nbr_offsets[b + 1]; ++t)
                beta_codes[t] = code_of(ix.beta_strings[b], ix.beta_strings[ix.beta_nbrs[t]], n_orb);
        if (!bit_sets_pay(ix)) return;
        namespace pd = partner_detail;
        words = pd::words_of(ix.n_beta());
        group_bits.assign(ix.n_alpha() * words, 0);
        group_rank.assign(ix.n_alpha() * words, 0);
        by_beta.assign(ix.n_dets, 0);
        repeated.assign(ix.n_alpha(), 0);
        std::vector<std::uint32_t> slot(ix.n_beta());
        for (std::size_t a = 0; a < ix.n_alpha(); ++a) {
            std::uint64_t* bits = group_bits.data() + a * words;
            const std::uint64_t go = ix.alpha_group_offsets[a], ge = ix.alpha_group_offsets[a + 1];
            for (std::uint64_t p = go; p < ge; ++p) {
                const std::uint32_t b = ix.alpha_group_beta_ids[p];
                if ((bits[b >> 6] >> (b & 63)) & 1) repeated[a] = 1;
                pd::set_bit_of(bits, b);
                slot[b] = static_cast<std::uint32_t>(p);
            }
            std::uint32_t* rank = group_rank.data() + a * words;
            std::uint64_t q = go;
            for (std::size_t w = 0; w < words; ++w) {
                rank[w] = static_cast<std::uint32_t>(q - go);
                for (std::uint64_t x = bits[w]; x; x &= x - 1)
                    by_beta[q++] = slot[64 * w + static_cast<std::size_t>(__builtin_ctzll(x))];
            }
        }
        nbr_bits.assign(ix.n_beta() * words, 0);
        nbr_rank.assign(ix.n_beta() * words, 0);
        for (std::size_t b = 0; b < ix.n_beta(); ++b) {
            std::uint64_t* bits = nbr_bits.data() + b * words;
            for (std::uint64_t t = ix.beta_nbr_offsets[b]; t < ix.beta_nbr_offsets[b + 1]; ++t)
                pd::set_bit_of(bits, ix.beta_nbrs[t]);
            std::uint32_t* rank = nbr_rank.data() + b * words;
            std::uint32_t before = 0;
            for (std::size_t w = 0; w < words; ++w) {
                rank[w] = before;
                before += static_cast<std::uint32_t>(__builtin_popcountll(bits[w]));
            }
        }
    }

    // Bit sets are kept when they take no more than 32 bytes per determinant
    // (a rule on sizes alone, so that a product takes the same path whatever
    // the machine).
    static bool bit_sets_pay(const ABIndex<T>& ix) {
        const std::size_t w = partner_detail::words_of(ix.n_beta());
        return ix.n_alpha() > 0 &&
               sat_mul(ix.n_alpha() + ix.n_beta(), w) <= sat_mul<std::size_t>(ix.n_dets, 4);
    }

    static std::size_t bytes(const ABIndex<T>& ix) {
        const std::size_t codes = sat_mul<std::size_t>(ix.beta_nbrs.size(), 4);
        if (!bit_sets_pay(ix)) return codes;
        const std::size_t w = partner_detail::words_of(ix.n_beta());
        return sat_add(sat_add(codes, sat_mul(ix.n_alpha() + ix.n_beta(), w * 12 + 1)),
                       sat_mul<std::size_t>(ix.n_dets, 4));
    }

    // Offset pb * n + qb of the beta single B -> Bn, with kNegative set when
    // its sign is -1.
    static std::uint32_t code_of(const T& B, const T& Bn, int n_orb) {
        const int pb = lowest_set_bit(bit_andnot(B, Bn));
        const int qb = lowest_set_bit(bit_andnot(Bn, B));
        return static_cast<std::uint32_t>(pb * n_orb + qb) |
               (string_excitation_phase(pb, qb, Bn) < 0 ? partner_detail::kNegative : 0u);
    }
};

// One thread's tables for visiting the partners of batches. Built before a
// parallel region, one per thread; reused for every batch.
template <class T>
class PartnerWalker {
public:
    // use_j: beta singles of large alpha groups read the alpha string's
    // Coulomb matrix, computed once per batch.
    PartnerWalker(const ABIndex<T>& ix, const PartnerTables<T>& tables, const OneBodyIntegrals& h1,
                  const std::vector<double>& eri, int n_orb, bool use_j)
        : ix_(ix),
          tables_(tables),
          h1_(h1),
          eri_(eri),
          n_(n_orb),
          ints_(h1, eri, static_cast<std::size_t>(n_orb)),
          use_j_(use_j),
          slot_(tables.words != 0 ? 0 : ix.n_beta(), kNoSlot),
          hit_words_(tables.words + 1, 0),
          J_(use_j ? static_cast<std::size_t>(n_orb) * n_orb : 0) {}

    // Bytes one walker takes.
    static std::size_t bytes(const ABIndex<T>& ix, const PartnerTables<T>& tables, int n_orb,
                             bool use_j) {
        const std::size_t j = use_j ? static_cast<std::size_t>(n_orb) * n_orb * sizeof(double) : 0;
        const std::size_t slots = tables.words != 0 ? 0 : ix.n_beta();
        return sat_add(sat_mul(slots + tables.words + 1, sizeof(std::uint32_t)), j);
    }

    // visit(tag, k, j, p, type, h) for every partner j of row batch.rows[k]
    // in the given channels, as `kRule` selects; tag is the ChannelTag of the
    // channel, p the partner's position in the alpha-group arrays (same alpha
    // and mixed) or in the beta-group arrays (same beta), h = H_ij when
    // kValues, else 0. Per row the channels come in the order same alpha,
    // mixed (alpha neighbours ascending), same beta. Without kValues the
    // visitor only counts: it also takes bulk(k, count) for `count`
    // partners of row k at once.
    template <PairRule kRule, bool kValues, class Visit>
    void visit(const RowBatch& batch, unsigned channels, Visit&& visit) {
        if (channels & kChannelSameAlpha) same_alpha<kRule, kValues>(batch, visit);
        if (channels & kChannelMixed) mixed<kRule, kValues>(batch, visit);
        if (channels & kChannelSameBeta) same_beta<kRule, kValues>(batch, visit);
    }

private:
    static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
    // Without bit sets, a neighbour group is looked up instead of scanned
    // when it holds more than this many entries per beta neighbour of the row
    // (a look-up of the slot table costs about two scanned entries).
    static constexpr std::uint64_t kLookupRatio = 2;

    template <PairRule kRule, bool kValues, class Visit>
    void same_alpha(const RowBatch& batch, Visit& visit);
    template <PairRule kRule, bool kValues, class Visit>
    void mixed(const RowBatch& batch, Visit& visit);
    template <PairRule kRule, bool kValues, class Visit>
    void same_beta(const RowBatch& batch, Visit& visit);

    // Enters the beta ids of positions [go, ge) into the slot table; false
    // (table left empty) when a beta id occurs twice there.
    bool enter_group(std::uint64_t go, std::uint64_t ge);
    void clear_group(std::uint64_t go, std::uint64_t ge);

    const ABIndex<T>& ix_;
    const PartnerTables<T>& tables_;
    const OneBodyIntegrals& h1_;
    const std::vector<double>& eri_;
    int n_;
    DenseIntegrals ints_;
    bool use_j_;
    std::vector<std::uint32_t> slot_;       // without bit sets: position per beta id
    std::vector<std::uint32_t> hit_words_;  // words of a bit-set intersection that hold partners
    std::vector<double> J_;
};

// One walker per thread of a region, built before it (threads as the
// caller sized them, for instance from PartnerWalker::bytes).
template <class T>
class PartnerWalkers {
public:
    PartnerWalkers(const ABIndex<T>& ix, const PartnerTables<T>& tables,
                   const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                   int threads, bool use_j) {
        of_thread_.reserve(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) of_thread_.emplace_back(ix, tables, h1, eri, n_orb, use_j);
    }

    PartnerWalker<T>& operator[](std::size_t t) { return of_thread_[t]; }
    // The calling thread's walker, inside the region.
    PartnerWalker<T>& mine() { return of_thread_[static_cast<std::size_t>(omp_get_thread_num())]; }

private:
    std::vector<PartnerWalker<T>> of_thread_;
};

template <class T>
template <PairRule kRule, bool kValues, class Visit>
void PartnerWalker<T>::same_alpha(const RowBatch& batch, Visit& visit) {
    const ABIndex<T>& ix = ix_;
    const std::uint32_t a = batch.alpha_id;
    const T& A = ix.alpha_strings[a];
    const std::uint64_t go = ix.alpha_group_offsets[a], ge = ix.alpha_group_offsets[a + 1];
    // J pays for itself where the group is large enough to hold many singles.
    const bool with_j = kValues && use_j_ && ge - go >= static_cast<std::uint64_t>(n_);
    if (with_j) string_coulomb_matrix(A, eri_, n_, J_.data());
    const std::uint32_t* dets = ix.alpha_group_dets.data();
    for (std::uint32_t k = 0; k < batch.count; ++k) {
        const std::uint32_t i = batch.rows[k];
        const T& B = ix.beta_strings[ix.det_beta_id[i]];
        // The group is in ascending index: partners j > i follow the row.
        const std::uint64_t from =
            kRule == PairRule::kAll ? go : std::upper_bound(dets + go, dets + ge, i) - dets;
        for (std::uint64_t p = from; p < ge; ++p) {
            const std::uint32_t j = dets[p];
            if (kRule == PairRule::kAll && j == i) continue;
            const T& Bj = ix.alpha_group_betas[p];
            const int d = popcount(bit_xor(B, Bj));
            if (d == 2) {
                double h = 0.0;
                if constexpr (kValues)
                    h = with_j ? string_single_element(B, Bj, h1_, eri_, J_.data(), n_)
                               : kernel_detail::single(B, A, Bj, ints_);
                visit(ChannelTag<kChannelSameAlpha>{}, k, j, p, kSameAlphaSingle, h);
            } else if (d == 4) {
                double h = 0.0;
                if constexpr (kValues) h = kernel_detail::same_spin_double(B, Bj, ints_);
                visit(ChannelTag<kChannelSameAlpha>{}, k, j, p, kSameAlphaDouble, h);
            }
        }
    }
}

template <class T>
bool PartnerWalker<T>::enter_group(std::uint64_t go, std::uint64_t ge) {
    for (std::uint64_t p = go; p < ge; ++p) {
        std::uint32_t& s = slot_[ix_.alpha_group_beta_ids[p]];
        if (s != kNoSlot) {  // a determinant listed twice
            clear_group(go, p);
            return false;
        }
        s = static_cast<std::uint32_t>(p);
    }
    return true;
}

template <class T>
void PartnerWalker<T>::clear_group(std::uint64_t go, std::uint64_t ge) {
    for (std::uint64_t p = go; p < ge; ++p) slot_[ix_.alpha_group_beta_ids[p]] = kNoSlot;
}

// Per row and neighbour group the search follows from the sizes alone, the
// cheapest of: a scan of the group (in position order); with the tables' bit
// sets, a test of each beta neighbour of the row against the group's bits, or
// an intersection of the row's and the group's bit sets; without them,
// look-ups of the beta neighbours in a table of the group's beta ids. The
// last three give the partners in ascending beta id.
template <class T>
template <PairRule kRule, bool kValues, class Visit>
void PartnerWalker<T>::mixed(const RowBatch& batch, Visit& visit) {
    namespace pd = partner_detail;
    const ABIndex<T>& ix = ix_;
    const PartnerTables<T>& tb = tables_;
    const std::uint32_t a = batch.alpha_id;
    const T& A = ix.alpha_strings[a];
    const std::size_t n = static_cast<std::size_t>(n_);
    const std::size_t words = tb.words;
    const std::uint64_t own = ix.alpha_group_offsets[a + 1] - ix.alpha_group_offsets[a];
    for (std::uint64_t q = ix.alpha_nbr_offsets[a]; q < ix.alpha_nbr_offsets[a + 1]; ++q) {
        const std::uint32_t an = ix.alpha_nbrs[q];
        const std::uint64_t go = ix.alpha_group_offsets[an], ge = ix.alpha_group_offsets[an + 1];
        const std::uint64_t g = ge - go;
        // Each mixed pair once, searched from the side with fewer rows.
        if (kRule == PairRule::kOnce && (g < own || (g == own && an < a))) continue;
        // Groups are in ascending index: one that lies wholly below the
        // batch's rows holds no partner j > i, and one wholly above needs no
        // test (in an alpha-ordered list every group is one or the other).
        bool test_index = kRule == PairRule::kLargerIndex;
        if (kRule == PairRule::kLargerIndex) {
            if (ix.alpha_group_dets[ge - 1] <= batch.rows[0]) continue;
            test_index = ix.alpha_group_dets[go] <= batch.rows[batch.count - 1];
        }
        const T& Aj = ix.alpha_strings[an];
        // The alpha half of the element is shared by the whole group.
        const int pa = lowest_set_bit(bit_andnot(A, Aj));
        const int qa = lowest_set_bit(bit_andnot(Aj, A));
        const double sign_a = string_excitation_phase(pa, qa, Aj);
        const double* block = eri_.data() + (static_cast<std::size_t>(pa) * n + qa) * n * n;
        const auto element = [&](std::uint32_t code) {
            return ((code & pd::kNegative) ? -sign_a : sign_a) * block[code & ~pd::kNegative];
        };
        const bool by_tables = words != 0 && !tb.repeated[an];
        const std::uint64_t* gb = by_tables ? tb.group_bits.data() + an * words : nullptr;
        const std::uint32_t* group_rank = by_tables ? tb.group_rank.data() + an * words : nullptr;
        bool entered = false, repeated = words != 0 && !by_tables;
        for (std::uint32_t k = 0; k < batch.count; ++k) {
            const std::uint32_t i = batch.rows[k];
            const std::uint32_t b = ix.det_beta_id[i];
            const std::uint64_t bo = ix.beta_nbr_offsets[b], be = ix.beta_nbr_offsets[b + 1];
            const std::uint64_t nb = be - bo;
            const std::uint32_t* codes = tb.beta_codes.data() + bo;
            // One partner of the row at position p, its element from `code`.
            const auto hit = [&](std::uint32_t p, auto code) {
                const std::uint32_t j = ix.alpha_group_dets[p];
                if (test_index && j <= i) return;
                double h = 0.0;
                if constexpr (kValues) h = element(code());
                visit(ChannelTag<kChannelMixed>{}, k, j, std::uint64_t{p}, kMixedDouble, h);
            };
            if (by_tables && words <= nb && words <= g) {
                const std::uint64_t* rb = tb.nbr_bits.data() + b * words;
                if constexpr (!kValues) {
                    // Counting only: the partners need no position.
                    if (!test_index) {
                        std::uint64_t c = 0;
                        for (std::size_t w = 0; w < words; ++w)
                            c += static_cast<std::uint64_t>(__builtin_popcountll(gb[w] & rb[w]));
                        visit.bulk(k, c);
                        continue;
                    }
                }
                const std::uint32_t* row_rank = tb.nbr_rank.data() + b * words;
                // The words that hold partners first, without a branch per word.
                std::size_t found = 0;
                for (std::size_t w = 0; w < words; ++w) {
                    hit_words_[found] = static_cast<std::uint32_t>(w);
                    found += (gb[w] & rb[w]) != 0;
                }
                for (std::size_t z = 0; z < found; ++z) {
                    const std::size_t w = hit_words_[z];
                    for (std::uint64_t x = gb[w] & rb[w]; x; x &= x - 1) {
                        const std::uint32_t p =
                            tb.by_beta[go + group_rank[w] + pd::bits_below(gb, w, x)];
                        hit(p, [&] { return codes[row_rank[w] + pd::bits_below(rb, w, x)]; });
                    }
                }
                continue;
            }
            if (by_tables && nb < g) {
                for (std::uint64_t t = 0; t < nb; ++t) {
                    const std::uint32_t bn = ix.beta_nbrs[bo + t];
                    const std::size_t w = bn >> 6;
                    const std::uint64_t bit = std::uint64_t{1} << (bn & 63);
                    if (!(gb[w] & bit)) continue;
                    hit(tb.by_beta[go + group_rank[w] + pd::bits_below(gb, w, bit)],
                        [&] { return codes[t]; });
                }
                continue;
            }
            if (!by_tables && !repeated && kLookupRatio * nb < g) {
                if (!entered) {
                    entered = enter_group(go, ge);
                    repeated = !entered;
                }
                if (entered) {
                    for (std::uint64_t t = 0; t < nb; ++t) {
                        const std::uint32_t p = slot_[ix.beta_nbrs[bo + t]];
                        if (p != kNoSlot) hit(p, [&] { return codes[t]; });
                    }
                    continue;
                }
            }
            const T& B = ix.beta_strings[b];
            for (std::uint64_t p = go; p < ge; ++p) {
                const T& Bj = ix.alpha_group_betas[p];
                if (popcount(bit_xor(B, Bj)) != 2) continue;
                hit(static_cast<std::uint32_t>(p),
                    [&] { return PartnerTables<T>::code_of(B, Bj, n_); });
            }
        }
        if (entered) clear_group(go, ge);
    }
}

// Same-beta partners: an alpha single or double within beta group b.
template <class T>
inline int same_beta_type(const T& Ai, const T& Aj) {
    const int d = popcount(bit_xor(Ai, Aj));
    return d == 2 ? kSameBetaSingle : d == 4 ? kSameBetaDouble : -1;
}

template <class T>
inline double same_beta_element(const T& Ai, const T& B, const T& Aj, int type,
                                const DenseIntegrals& ints) {
    return type == kSameBetaSingle ? kernel_detail::single(Ai, B, Aj, ints)
                                   : kernel_detail::same_spin_double(Ai, Aj, ints);
}

template <class T>
template <PairRule kRule, bool kValues, class Visit>
void PartnerWalker<T>::same_beta(const RowBatch& batch, Visit& visit) {
    const ABIndex<T>& ix = ix_;
    const T& A = ix.alpha_strings[batch.alpha_id];
    const std::uint32_t* dets = ix.beta_group_dets.data();
    for (std::uint32_t k = 0; k < batch.count; ++k) {
        const std::uint32_t i = batch.rows[k];
        const std::uint32_t b = ix.det_beta_id[i];
        const T& B = ix.beta_strings[b];
        const std::uint64_t go = ix.beta_group_offsets[b], ge = ix.beta_group_offsets[b + 1];
        const std::uint64_t from =
            kRule == PairRule::kAll ? go : std::upper_bound(dets + go, dets + ge, i) - dets;
        for (std::uint64_t p = from; p < ge; ++p) {
            const std::uint32_t j = dets[p];
            if (kRule == PairRule::kAll && j == i) continue;
            const T& Aj = ix.beta_group_alphas[p];
            const int type = same_beta_type(A, Aj);
            if (type < 0) continue;
            double h = 0.0;
            if constexpr (kValues) h = same_beta_element(A, B, Aj, type, ints_);
            visit(ChannelTag<kChannelSameBeta>{}, k, j, p, type, h);
        }
    }
}

// The positions of beta group b whose determinants lie in [lo, hi).
template <class T>
std::pair<std::uint64_t, std::uint64_t> beta_rows_within(const ABIndex<T>& ix, std::size_t b,
                                                         std::size_t lo, std::size_t hi) {
    const std::uint32_t* dets = ix.beta_group_dets.data();
    const std::uint32_t* first = dets + ix.beta_group_offsets[b];
    const std::uint32_t* last = dets + ix.beta_group_offsets[b + 1];
    if (lo != 0 || hi < ix.n_dets) {
        first = std::lower_bound(first, last, lo);
        last = std::lower_bound(first, last, hi);
    }
    return {static_cast<std::uint64_t>(first - dets), static_cast<std::uint64_t>(last - dets)};
}

// The same-beta pairs of beta group b, group by group instead of row by row:
// visit(x, y, type, h) for the positions x in [xlo, xhi) of the group (in
// the beta-group arrays) and every partner position y != x of the group, or
// only y > x when kUpper; h = H of the pair when kValues, else 0.
template <bool kUpper, bool kValues, class T, class Visit>
void visit_beta_group(const ABIndex<T>& ix, const DenseIntegrals& ints, std::size_t b,
                      std::uint64_t xlo, std::uint64_t xhi, Visit&& visit) {
    const T& B = ix.beta_strings[b];
    const std::uint64_t ge = ix.beta_group_offsets[b + 1];
    const std::uint64_t go = ix.beta_group_offsets[b];
    for (std::uint64_t x = xlo; x < xhi; ++x) {
        const T& Ax = ix.beta_group_alphas[x];
        for (std::uint64_t y = kUpper ? x + 1 : go; y < ge; ++y) {
            if (!kUpper && y == x) continue;
            const T& Ay = ix.beta_group_alphas[y];
            const int type = same_beta_type(Ax, Ay);
            if (type < 0) continue;
            double h = 0.0;
            if constexpr (kValues) h = same_beta_element(Ax, B, Ay, type, ints);
            visit(x, y, type, h);
        }
    }
}

}  // namespace velnor_core::fe
