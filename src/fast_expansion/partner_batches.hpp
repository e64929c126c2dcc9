// Partners of a run of rows that share one alpha string, found together.
// Same-alpha partners come from a scan of the rows' alpha group, same-beta
// partners from a scan of each row's beta group. Mixed partners (one alpha and
// one beta electron moved) lie in the groups of the alpha neighbours: a small
// neighbour group is scanned; a large one is entered once into a table by
// beta id, and each row then looks up its beta neighbours there, so that a
// row costs its connections rather than the size of the groups around it.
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

// Which partners j of row i are visited.
enum class PairRule {
    kAll,          // every partner
    kLargerIndex,  // j > i only
    kOnce,         // every connected pair from one of its rows: j > i within the row's
                   // alpha and beta groups, the larger alpha id for mixed partners
};

// Rows that share the alpha string of alpha_id; rows[k] is a determinant
// index. Batches of whole alpha groups also know where their rows stand in
// the alpha-group arrays: rows[k] = alpha_group_dets[first + k].
struct RowBatch {
    std::uint32_t alpha_id;
    std::uint32_t count;
    const std::uint32_t* rows;
    std::uint64_t first = 0;
};

// Channel tags handed to the visitors (compile-time constants).
template <unsigned kChannel>
using ChannelTag = std::integral_constant<unsigned, kChannel>;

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

// What the walkers of one product share, read-only: the longest beta
// neighbour list, and where they are small enough, the beta ids of every
// alpha group as a bit set over the beta ids.
template <class T>
struct PartnerTables {
    std::size_t longest_beta_list = 0;
    std::size_t words = 0;  // 64-bit words per bit set; 0: no bit sets
    std::vector<std::uint64_t> group_bits;
    std::vector<char> repeated;  // with bit sets: the group holds a beta id twice

    explicit PartnerTables(const ABIndex<T>& ix) {
        for (std::size_t b = 0; b < ix.n_beta(); ++b)
            longest_beta_list = std::max<std::size_t>(
                longest_beta_list, ix.beta_nbr_offsets[b + 1] - ix.beta_nbr_offsets[b]);
        if (!bit_sets_pay(ix)) return;
        words = (ix.n_beta() + 63) / 64;
        group_bits.assign(ix.n_alpha() * words, 0);
        repeated.assign(ix.n_alpha(), 0);
        for (std::size_t a = 0; a < ix.n_alpha(); ++a) {
            std::uint64_t* row = group_bits.data() + a * words;
            for (std::uint64_t p = ix.alpha_group_offsets[a]; p < ix.alpha_group_offsets[a + 1];
                 ++p) {
                const std::uint32_t b = ix.alpha_group_beta_ids[p];
                const std::uint64_t bit = std::uint64_t{1} << (b & 63);
                if (row[b >> 6] & bit) repeated[a] = 1;
                row[b >> 6] |= bit;
            }
        }
    }

    // Bit sets are kept when they take no more than a vector of one double
    // per determinant (a rule on sizes alone, so that a product takes the
    // same path whatever the machine).
    static bool bit_sets_pay(const ABIndex<T>& ix) {
        const std::size_t w = (ix.n_beta() + 63) / 64;
        return ix.n_alpha() > 0 && sat_mul(ix.n_alpha(), w) <= ix.n_dets;
    }

    static std::size_t bytes(const ABIndex<T>& ix) {
        return bit_sets_pay(ix) ? sat_mul(ix.n_alpha(), ((ix.n_beta() + 63) / 64) * 8 + 1) : 0;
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
          max_nbrs_(tables.longest_beta_list),
          slot_(ix.n_beta(), kNoSlot),
          codes_(kBatchRows * max_nbrs_),
          coded_(kBatchRows, 0),
          row_bits_(kBatchRows * tables.words, 0),
          row_rank_(kBatchRows * tables.words, 0),
          J_(use_j ? static_cast<std::size_t>(n_orb) * n_orb : 0) {}

    // Bytes one walker takes.
    static std::size_t bytes(const ABIndex<T>& ix, const PartnerTables<T>& tables, int n_orb,
                             bool use_j) {
        const std::size_t j = use_j ? static_cast<std::size_t>(n_orb) * n_orb * sizeof(double) : 0;
        const std::size_t per_row =
            sat_add(sat_mul(tables.longest_beta_list, sizeof(std::uint32_t)),
                    sat_mul(tables.words, sizeof(std::uint64_t) + sizeof(std::uint32_t)));
        return sat_add(sat_add(sat_mul(ix.n_beta(), sizeof(std::uint32_t)),
                               sat_mul<std::size_t>(kBatchRows, per_row)),
                       j + kBatchRows);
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
    void visit(const RowBatch& batch, unsigned channels, Visit&& visit);

private:
    static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kNegative = 0x80000000u;
    // A neighbour group is looked up instead of scanned when it holds more
    // than this many entries per beta neighbour of the row.
    static constexpr std::uint64_t kLookupRatio = 2;
    // A looked-up group is searched by intersecting bit sets when a word of
    // them costs less than this many look-ups.
    static constexpr std::uint64_t kWordsPerLookup = 2;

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
    // Offset pb * n + qb and sign of the beta single B -> each beta neighbour
    // of row k, once per batch.
    const std::uint32_t* beta_codes(std::uint32_t k, std::uint32_t b, const T& B);
    // The beta neighbours of row k as a bit set, with per word the number of
    // neighbours in the words before it; once per batch.
    const std::uint64_t* beta_bits(std::uint32_t k, std::uint32_t b);
    void clear_beta_bits(const RowBatch& batch);
    // Code of the beta single B -> Bn, as beta_codes gives it.
    std::uint32_t code_of(const T& B, const T& Bn) const {
        const int pb = lowest_set_bit(bit_andnot(B, Bn));
        const int qb = lowest_set_bit(bit_andnot(Bn, B));
        return static_cast<std::uint32_t>(pb * n_ + qb) |
               (string_excitation_phase(pb, qb, Bn) < 0 ? kNegative : 0u);
    }

    const ABIndex<T>& ix_;
    const PartnerTables<T>& tables_;
    const OneBodyIntegrals& h1_;
    const std::vector<double>& eri_;
    int n_;
    DenseIntegrals ints_;
    bool use_j_;
    std::size_t max_nbrs_;
    std::vector<std::uint32_t> slot_;
    std::vector<std::uint32_t> codes_;
    std::vector<char> coded_;  // per batch row: 1 codes, 2 bits, 3 both
    std::vector<std::uint64_t> row_bits_;
    std::vector<std::uint32_t> row_rank_;  // per row and word: set bits in the words before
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
void PartnerWalker<T>::visit(const RowBatch& batch, unsigned channels, Visit&& visit) {
    if (channels & kChannelSameAlpha) same_alpha<kRule, kValues>(batch, visit);
    if (channels & kChannelMixed) mixed<kRule, kValues>(batch, visit);
    if (channels & kChannelSameBeta) same_beta<kRule, kValues>(batch, visit);
}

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
                               : connection_element(A, B, A, Bj, kSameAlphaSingle, ints_);
                visit(ChannelTag<kChannelSameAlpha>{}, k, j, p, kSameAlphaSingle, h);
            } else if (d == 4) {
                double h = 0.0;
                if constexpr (kValues) h = connection_element(A, B, A, Bj, kSameAlphaDouble, ints_);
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

template <class T>
const std::uint32_t* PartnerWalker<T>::beta_codes(std::uint32_t k, std::uint32_t b, const T& B) {
    std::uint32_t* out = codes_.data() + static_cast<std::size_t>(k) * max_nbrs_;
    if (coded_[k] & 1) return out;
    const ABIndex<T>& ix = ix_;
    const std::uint64_t bo = ix.beta_nbr_offsets[b], be = ix.beta_nbr_offsets[b + 1];
    for (std::uint64_t t = bo; t < be; ++t) out[t - bo] = code_of(B, ix.beta_strings[ix.beta_nbrs[t]]);
    coded_[k] |= 1;
    return out;
}

template <class T>
const std::uint64_t* PartnerWalker<T>::beta_bits(std::uint32_t k, std::uint32_t b) {
    std::uint64_t* out = row_bits_.data() + static_cast<std::size_t>(k) * tables_.words;
    if (coded_[k] & 2) return out;
    for (std::uint64_t t = ix_.beta_nbr_offsets[b]; t < ix_.beta_nbr_offsets[b + 1]; ++t) {
        const std::uint32_t bn = ix_.beta_nbrs[t];
        out[bn >> 6] |= std::uint64_t{1} << (bn & 63);
    }
    std::uint32_t* rank = row_rank_.data() + static_cast<std::size_t>(k) * tables_.words;
    std::uint32_t before = 0;
    for (std::size_t w = 0; w < tables_.words; ++w) {
        rank[w] = before;
        before += static_cast<std::uint32_t>(__builtin_popcountll(out[w]));
    }
    coded_[k] |= 2;
    return out;
}

template <class T>
void PartnerWalker<T>::clear_beta_bits(const RowBatch& batch) {
    for (std::uint32_t k = 0; k < batch.count; ++k) {
        if (!(coded_[k] & 2)) continue;
        std::uint64_t* out = row_bits_.data() + static_cast<std::size_t>(k) * tables_.words;
        const std::uint32_t b = ix_.det_beta_id[batch.rows[k]];
        for (std::uint64_t t = ix_.beta_nbr_offsets[b]; t < ix_.beta_nbr_offsets[b + 1]; ++t)
            out[ix_.beta_nbrs[t] >> 6] = 0;
    }
}

// Per row and neighbour group the search is fixed by the sizes alone: a scan
// of the group in position order where the group is small beside the row's
// beta neighbours, otherwise look-ups of those neighbours, or an
// intersection of bit sets, both in ascending beta id.
template <class T>
template <PairRule kRule, bool kValues, class Visit>
void PartnerWalker<T>::mixed(const RowBatch& batch, Visit& visit) {
    const ABIndex<T>& ix = ix_;
    const std::uint32_t a = batch.alpha_id;
    const T& A = ix.alpha_strings[a];
    const std::size_t n = static_cast<std::size_t>(n_);
    const std::size_t words = tables_.words;
    std::fill(coded_.begin(), coded_.begin() + batch.count, 0);
    for (std::uint64_t q = ix.alpha_nbr_offsets[a]; q < ix.alpha_nbr_offsets[a + 1]; ++q) {
        const std::uint32_t an = ix.alpha_nbrs[q];
        if (kRule == PairRule::kOnce && an < a) continue;
        const std::uint64_t go = ix.alpha_group_offsets[an], ge = ix.alpha_group_offsets[an + 1];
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
            return ((code & kNegative) ? -sign_a : sign_a) * block[code & ~kNegative];
        };
        bool entered = false;
        bool repeated = words != 0 && tables_.repeated[an];
        for (std::uint32_t k = 0; k < batch.count; ++k) {
            const std::uint32_t i = batch.rows[k];
            const std::uint32_t b = ix.det_beta_id[i];
            const T& B = ix.beta_strings[b];
            const std::uint64_t bo = ix.beta_nbr_offsets[b], be = ix.beta_nbr_offsets[b + 1];
            if (!repeated && kLookupRatio * (be - bo) < ge - go) {
                const bool by_bits = words != 0 && words < kWordsPerLookup * (be - bo);
                if (by_bits) {
                    const std::uint64_t* gb = tables_.group_bits.data() + an * words;
                    const std::uint64_t* rb = beta_bits(k, b);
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
                    if (!entered) entered = enter_group(go, ge);
                    const std::uint32_t* codes = kValues ? beta_codes(k, b, B) : nullptr;
                    const std::uint32_t* rank =
                        row_rank_.data() + static_cast<std::size_t>(k) * words;
                    for (std::size_t w = 0; w < words; ++w) {
                        std::uint64_t x = gb[w] & rb[w];
                        while (x) {
                            const int bit = __builtin_ctzll(x);
                            x &= x - 1;
                            const std::uint32_t p = slot_[64 * w + bit];
                            const std::uint32_t j = ix.alpha_group_dets[p];
                            if (test_index && j <= i) continue;
                            double h = 0.0;
                            if constexpr (kValues) {
                                const std::uint64_t below = (std::uint64_t{1} << bit) - 1;
                                h = element(codes[rank[w] + __builtin_popcountll(rb[w] & below)]);
                            }
                            visit(ChannelTag<kChannelMixed>{}, k, j, std::uint64_t{p},
                                  kMixedDouble, h);
                        }
                    }
                    continue;
                }
                if (!entered) {
                    entered = enter_group(go, ge);
                    repeated = !entered;
                }
                if (entered) {
                    const std::uint32_t* codes = kValues ? beta_codes(k, b, B) : nullptr;
                    for (std::uint64_t t = bo; t < be; ++t) {
                        const std::uint32_t p = slot_[ix.beta_nbrs[t]];
                        if (p == kNoSlot) continue;
                        const std::uint32_t j = ix.alpha_group_dets[p];
                        if (test_index && j <= i) continue;
                        double h = 0.0;
                        if constexpr (kValues) h = element(codes[t - bo]);
                        visit(ChannelTag<kChannelMixed>{}, k, j, std::uint64_t{p}, kMixedDouble, h);
                    }
                    continue;
                }
            }
            for (std::uint64_t p = go; p < ge; ++p) {
                const T& Bj = ix.alpha_group_betas[p];
                if (popcount(bit_xor(B, Bj)) != 2) continue;
                const std::uint32_t j = ix.alpha_group_dets[p];
                if (test_index && j <= i) continue;
                double h = 0.0;
                if constexpr (kValues) {
                    const int pb = lowest_set_bit(bit_andnot(B, Bj));
                    const int qb = lowest_set_bit(bit_andnot(Bj, B));
                    h = sign_a * string_excitation_phase(pb, qb, Bj) *
                        block[static_cast<std::size_t>(pb) * n + qb];
                }
                visit(ChannelTag<kChannelMixed>{}, k, j, p, kMixedDouble, h);
            }
        }
        if (entered) clear_group(go, ge);
    }
    if (words != 0) clear_beta_bits(batch);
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
            const int d = popcount(bit_xor(A, Aj));
            if (d != 2 && d != 4) continue;
            const int type = d == 2 ? kSameBetaSingle : kSameBetaDouble;
            double h = 0.0;
            if constexpr (kValues) h = connection_element(A, B, Aj, B, type, ints_);
            visit(ChannelTag<kChannelSameBeta>{}, k, j, p, type, h);
        }
    }
}

}  // namespace velnor_core::fe
