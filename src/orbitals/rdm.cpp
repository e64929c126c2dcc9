/*
 * Computes spin-resolved density blocks by scattering weighted determinant pairs into flat n^(2k)
 * arrays. Single expansions are validated first; at 1- and 2-body order, long lists forming a
 * product space of strings take a separate route, and other exact densities run through
 * exact_blocks. There repeats are merged, members are grouped by alpha string, the thread count or
 * memory need is settled before allocation, connected pairs are visited and thread copies are
 * summed. When bra and ket are the same objects, each pair is visited once and a final transpose
 * step supplies the other half. The 5- and 6-body entries keep just the diagonal part and need no
 * pair loop.
 */
#include "orbitals/rdm.hpp"

#include <omp.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/ordered_sum.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "orbitals/rdm_limits.hpp"
#include "orbitals/rdm_pairs.hpp"
#include "string_product/product_space.hpp"
#include "string_product/string_densities.hpp"

namespace velnor_core {

// Merges repeats, then does a counting sort by alpha string, so the members of group g occupy
// offset[g] to offset[g + 1] - 1. Groups and the members inside them keep the order of first
// appearance. Alpha strings A, B, A with distinct betas give offset {0, 2, 3} and place the third
// determinant at position 1.
AlphaGroupedExpansion group_by_alpha(const std::vector<RdmDeterminant>& dets,
                                     const std::vector<double>& coeffs) {
    // Repeated determinants become one entry with the summed coefficient.
    FlatMap<RdmDeterminant, std::int64_t> first;
    first.reserve(dets.size());
    std::vector<RdmDeterminant> unique;
    std::vector<double> summed;
    for (std::size_t i = 0; i < dets.size(); ++i) {
        auto [it, inserted] = first.try_emplace(dets[i], static_cast<std::int64_t>(unique.size()));
        if (inserted) {
            unique.push_back(dets[i]);
            summed.push_back(coeffs[i]);
        } else {
            // Coefficients that cancel leave a member with coefficient zero; it is not removed.
            summed[it->second] += coeffs[i];
        }
    }
    // The merge map is no longer needed, so its memory is released before the grouped arrays are
    // built.
    first = {};

    AlphaGroupedExpansion e;
    FlatMap<unsigned long, std::int64_t, MixedSpinStringHash> group_of;
    std::vector<std::int64_t> group(unique.size());
    std::vector<std::int64_t> count;
    for (std::size_t i = 0; i < unique.size(); ++i) {
        auto [it, inserted] = group_of.try_emplace(unique[i].alpha, e.groups());
        if (inserted) {
            e.alpha.push_back(unique[i].alpha);
            count.push_back(0);
        }
        group[i] = it->second;
        ++count[it->second];
    }
    // The extra entry holds the total, so the last group has an end like the others. Counts {2, 1}
    // become offsets {0, 2, 3}.
    e.offset.assign(e.alpha.size() + 1, 0);
    for (std::size_t g = 0; g < count.size(); ++g) e.offset[g + 1] = e.offset[g] + count[g];
    // Write cursors start at the group starts; the final offset is left out because it starts no
    // group.
    std::vector<std::int64_t> next(e.offset.begin(), e.offset.end() - 1);
    e.beta.resize(unique.size());
    e.coeff.resize(unique.size());
    e.position.reserve(unique.size());
    for (std::size_t i = 0; i < unique.size(); ++i) {
        const std::int64_t m = next[group[i]]++;
        e.beta[m] = unique[i].beta;
        e.coeff[m] = summed[i];
        // Maps a determinant back to its place in the grouped order, which differs from its place
        // in the input.
        e.position.emplace(unique[i], m);
    }
    return e;
}

// Gives each distinct beta string a slot, lists for each slot the slots within max_degree sorted
// by degree, and records which bra member holds a given alpha group and beta slot. When a size
// limit is exceeded it returns early with ket_slot emptied and without setting usable, so callers
// have to test usable before reading the table.
BetaPartnerTable build_beta_partner_table(const AlphaGroupedExpansion& bra,
                                          const AlphaGroupedExpansion& ket, int max_degree,
                                          int n_threads) {
    BetaPartnerTable table;
    FlatMap<unsigned long, std::int32_t, MixedSpinStringHash> slot;
    std::vector<unsigned long> strings;
    auto add = [&](unsigned long b) {
        auto [it, inserted] = slot.try_emplace(b, static_cast<std::int32_t>(strings.size()));
        if (inserted) strings.push_back(b);
        return it->second;
    };
    // Bra strings take the lowest slots. Ket strings already seen reuse theirs, so one numbering
    // serves both sides.
    for (unsigned long b : bra.beta) add(b);
    table.ket_slot.resize(ket.beta.size());
    for (std::size_t j = 0; j < ket.beta.size(); ++j) table.ket_slot[j] = add(ket.beta[j]);
    const std::int64_t u = static_cast<std::int64_t>(strings.size());
    const std::int64_t cells = bra.groups() * u;
    // The dense group-by-slot array may grow with the expansion, up to eight cells per bra member,
    // but a small expansion is still allowed kPartnerCells.
    const std::int64_t cell_cap = std::max<std::int64_t>(kPartnerCells, 8 * bra.members());
    // The first test rejects more than 8192 distinct strings, since 8192^2 is 2^26, which bounds
    // the quadratic scan below. The last one keeps bra member indices within the 32-bit entries of
    // the member array.
    if (u * u > (std::int64_t(1) << 26) || cells > cell_cap ||
        bra.members() >= std::numeric_limits<std::int32_t>::max()) {
        table.ket_slot = {};
        return table;
    }
    // Strings within each degree of every string.
    const int stride = max_degree + 2;
    std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(u));
    std::vector<std::int64_t> counts(static_cast<std::size_t>(u * stride), 0);
    ParallelErrors errors;
    const int threads = std::min(n_threads, threads_for_work(u * u, 1 << 20));
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
    // Each iteration writes only row a of counts and lists[a], so the threads need no locking.
    for (std::int64_t a = 0; a < u; ++a) {
        if (errors.stopped()) continue;
        errors.run([&] {
            std::int64_t* c = &counts[a * stride];
            for (std::int64_t b = 0; b < u; ++b) {
                // Counts the orbitals of b that are missing in a. For strings with equal electron
                // counts this is the excitation degree: a = 0011 and b = 0101 give 0100, hence
                // degree 1.
                const int d = __builtin_popcountl(strings[b] & ~strings[a]);
                // The count for degree d sits at d + 1, leaving c[0] at zero.
                if (d <= max_degree) ++c[d + 1];
            }
            // Start cursor of each degree within the list, so max_degree must not exceed 7. With
            // max_degree 2 and counts 1, 3, 2 the cursors are 0, 1, 4 and the list length is 4 + 2
            // = 6.
            std::int64_t next[8] = {0};
            for (int d = 1; d <= max_degree; ++d) next[d] = next[d - 1] + c[d];
            lists[a].resize(static_cast<std::size_t>(next[max_degree] + c[max_degree + 1]));
            // The second pass repeats the test and places each string at its degree's cursor, so
            // slots ascend within a degree.
            for (std::int64_t b = 0; b < u; ++b) {
                const int d = __builtin_popcountl(strings[b] & ~strings[a]);
                if (d <= max_degree) lists[a][next[d]++] = static_cast<std::int32_t>(b);
            }
        });
    }
    // An exception may not leave an OpenMP region, so errors caught inside the loop are raised
    // again here, before the incomplete lists could be used.
    errors.rethrow();
    std::int64_t total = 0;
    for (const auto& l : lists) total += static_cast<std::int64_t>(l.size());
    if (total > kPartnerNear) {
        table.ket_slot = {};
        return table;
    }
    // In row a, entry 0 is the start in near and entry d + 1 the end of degree d. The partners up
    // to degree d are therefore one contiguous range from entry 0 to entry d + 1.
    table.near_end.resize(counts.size());
    table.near.reserve(static_cast<std::size_t>(total));
    for (std::int64_t a = 0; a < u; ++a) {
        std::int64_t end = static_cast<std::int64_t>(table.near.size());
        table.near_end[a * stride] = end;
        for (int d = 0; d <= max_degree; ++d) {
            end += counts[a * stride + d + 1];
            table.near_end[a * stride + d + 1] = end;
        }
        table.near.insert(table.near.end(), lists[a].begin(), lists[a].end());
        // Each list is freed once copied, so the lists and the flat array do not both stay
        // complete in memory.
        lists[a] = {};
    }
    // A cell of -1 means that the bra has no determinant with that alpha group and beta string.
    // Merged repeats guarantee at most one member per cell.
    table.member.assign(static_cast<std::size_t>(cells), -1);
    for (std::int64_t h = 0; h < bra.groups(); ++h)
        for (std::int64_t i = bra.offset[h]; i < bra.offset[h + 1]; ++i)
            table.member[h * u + slot.find(bra.beta[i])->second] = static_cast<std::int32_t>(i);
    table.n_strings = u;
    table.usable = true;
    return table;
}

namespace {

using Dets = std::vector<RdmDeterminant>;

constexpr const char* kMeminfo = "/proc/meminfo";

void check_rdm_n_orb(int n_orb) {
    check_at_least(n_orb, 0, "n_orb");
    check_n_orb_capacity(n_orb, kMaxOrbitals<unsigned long>);
}

void check_expansion(const Dets& dets, const std::vector<double>& coeffs, int n_orb,
                     const char* dets_name, const char* coeffs_name) {
    check_same_length(dets_name, dets.size(), coeffs_name, coeffs.size());
    check_all_finite(coeffs, coeffs_name);
    check_determinants_within(dets, n_orb, dets_name);
}

// All determinants of both lists carry the electron counts of the first one.
void check_common_electron_counts(const Dets& a, const char* a_name, const Dets& b,
                                  const char* b_name) {
    // The reference comes from the first list that is not empty, so an empty bra still leaves the
    // ket checked against itself. Two empty lists have nothing to compare.
    const RdmDeterminant* ref = !a.empty() ? &a.front() : (!b.empty() ? &b.front() : nullptr);
    if (ref == nullptr) return;
    const int n_alpha = popcount(ref->alpha), n_beta = popcount(ref->beta);
    check_electron_counts(a, n_alpha, n_beta, a_name);
    check_electron_counts(b, n_alpha, n_beta, b_name);
}

// Determinant pairs tested per thread at least (a few milliseconds of work);
// a 4-body pair scatters hundreds of values.
// Distinct 4-body tuples a thread sums before it scatters them.
constexpr std::size_t kPendingTuples = std::size_t(1) << 14;

template <int Order>
constexpr std::int64_t pairs_per_thread() {
    // The grain is 8192 pairs at order 4 and 2097152 pairs at lower orders, because one 4-body
    // pair costs far more.
    return Order >= 4 ? std::int64_t(1) << 13 : std::int64_t(1) << 21;
}

// Adds the thread copies into the result, element by element.
template <std::size_t N>
void add_thread_copies(std::array<RdmBlock, N>& result,
                       const std::vector<std::array<RdmBlock, N>>& extra, std::size_t values) {
    // There are no copies when one thread ran or when the threads shared the blocks.
    if (extra.empty()) return;
    const std::int64_t size = static_cast<std::int64_t>(result[0].size());
    const int threads = threads_for_work(
        static_cast<std::int64_t>(sat_mul(values, extra.size() + 1)), 200000, 1 + static_cast<int>(extra.size()));
#pragma omp parallel for schedule(static) num_threads(threads)
    // Copies are added in index order for each element, so the size of the merging team does not
    // change the rounding.
    for (std::int64_t e = 0; e < size; ++e)
        for (std::size_t b = 0; b < N; ++b) {
            double sum = result[b][e];
            for (const auto& t : extra) sum += t[b][e];
            result[b][e] = sum;
        }
}

// The Order-body spin blocks of sum_ij c_i c_j <bra_i| ... |ket_j>, blocks
// ordered by the number of beta positions. max_threads caps the team.
// Shared: all threads add into the result atomically (no thread copies).
template <int Order, bool Shared = false>
std::array<RdmBlock, Order + 1> exact_blocks(const Dets& bra_dets,
                                             const std::vector<double>& bra_coeffs,
                                             const Dets& ket_dets,
                                             const std::vector<double>& ket_coeffs, int n_orb,
                                             const char* what, int max_threads,
                                             const std::string& meminfo_path) {
    constexpr int n_blocks = Order + 1;
    const std::int64_t n = n_orb;
    // Sizes use saturating arithmetic, so that a huge n_orb yields a huge estimate rather than a
    // small wrapped one. With n_orb = 0 the blocks are empty.
    const std::size_t block_size = sat_pow(n, 2 * Order);
    const std::size_t values = sat_mul(block_size, static_cast<std::size_t>(n_blocks));

    // The result blocks and their returned Python lists; without Shared each
    // further thread holds its own copy of the blocks.
    const std::size_t index_bytes =
        sat_add(grouped_expansion_bytes(bra_dets.size() + ket_dets.size()),
                beta_partner_table_bytes(bra_dets.size() + ket_dets.size()));
    const std::size_t base = sat_add(sat_mul(values, kPythonFloatInListBytes), index_bytes);
    // One full set of blocks. Order 3 with n = 10 has 4 * 10^6 values, or 32 MB for each thread.
    const std::size_t per_thread = sat_mul(values, sizeof(double));
    // An empty list counts as one determinant here, so the work estimate is never zero.
    const std::int64_t pairs = static_cast<std::int64_t>(
        sat_mul(std::max<std::size_t>(bra_dets.size(), 1), std::max<std::size_t>(ket_dets.size(), 1)));
    const int requested =
        threads_for_work(pairs, pairs_per_thread<Order>(), std::min(omp_get_max_threads(), max_threads));
    // The first thread's copy is the result itself.
    int n_threads = requested;
    // Shared blocks need one set whatever the team size, so memory can only accept or refuse the
    // run. With thread copies the team is reduced to what fits.
    if constexpr (Shared)
        require_memory(sat_add(base, per_thread), what, meminfo_path);
    else
        n_threads = threads_within_memory(requested, base, per_thread, what, meminfo_path);
    const std::size_t copies = Shared ? 1 : static_cast<std::size_t>(n_threads);
    const std::size_t estimate = sat_add(base, sat_mul(per_thread, copies));
    return within_memory_estimate(estimate, what, [&] {
        const AlphaGroupedExpansion bra = group_by_alpha(bra_dets, bra_coeffs);
        // Identity is decided by address, not by content. Equal lists in separate objects take the
        // full pair loop, and one object passed as both bra and ket takes the halved loop.
        const bool same = &bra_dets == &ket_dets && &bra_coeffs == &ket_coeffs;
        AlphaGroupedExpansion ket_own;
        if (!same) ket_own = group_by_alpha(ket_dets, ket_coeffs);
        const AlphaGroupedExpansion& ket = same ? bra : ket_own;

        std::array<RdmBlock, n_blocks> result;
        for (auto& b : result) b.assign(block_size, 0.0);
        std::vector<std::array<RdmBlock, n_blocks>> extra(
            Shared ? 0 : static_cast<std::size_t>(n_threads - 1));
        for (auto& t : extra)
            for (auto& b : t) b.assign(block_size, 0.0);
        // One row of block pointers per thread. Thread 0 writes straight into the result; the
        // others write into their own copy or, when Shared, into the same result.
        std::vector<std::array<double*, n_blocks>> blocks(static_cast<std::size_t>(n_threads));
        for (int b = 0; b < n_blocks; ++b) {
            blocks[0][b] = result[b].data();
            for (int t = 1; t < n_threads; ++t)
                blocks[t][b] = Shared ? result[b].data() : extra[t - 1][b].data();
        }
        // Row-major weight of each index position, uppers first. Order 2 with n = 4 gives {64, 16,
        // 4, 1}.
        std::int64_t stride[2 * Order > 0 ? 2 * Order : 1];
        for (int k = 0; k < 2 * Order; ++k) stride[k] = static_cast<std::int64_t>(sat_pow(n, 2 * Order - 1 - k));

        if constexpr (Shared) {
            // Pending tuples per thread, flushed into the shared blocks with
            // atomic adds (plain adds on one thread).
            static_assert(Order == 4, "shared blocks hold the 4-body density");
            const bool atomic = n_threads > 1;
            std::vector<PendingTuples4> pending;
            pending.reserve(static_cast<std::size_t>(n_threads));
            for (int t = 0; t < n_threads; ++t) pending.emplace_back(kPendingTuples);
            // Order also serves as the largest excitation degree, since an Order-body operator
            // cannot connect determinants that differ in more orbitals than that.
            for_each_connected_pair(bra, ket, Order, same, n_threads,
                                    [&](int t, const RdmDeterminant& bd, const RdmDeterminant& kd,
                                        double w) {
                                        const SpinPairOrbitals a(bd.alpha, kd.alpha);
                                        const SpinPairOrbitals b(bd.beta, kd.beta);
                                        add_pair_to_blocks<Order>(pending[t], a, b, w);
                                        // Buffering lets tuples accumulate before they reach the
                                        // shared blocks, which keeps atomic adds out of the
                                        // per-pair work. The test comes after a whole pair has
                                        // been added, not after each tuple.
                                        if (pending[t].full())
                                            pending[t].flush(blocks[t].data(), stride, atomic);
                                    });
#pragma omp parallel for schedule(static, 1) num_threads(n_threads)
            // Buffers that never filled up, or were partly refilled after a flush, still hold
            // contributions; skipping this last flush would lose them.
            for (int t = 0; t < n_threads; ++t) pending[t].flush(blocks[t].data(), stride, atomic);
        } else {
            for_each_connected_pair(bra, ket, Order, same, n_threads,
                                    [&](int t, const RdmDeterminant& bd, const RdmDeterminant& kd,
                                        double w) {
                                        const SpinPairOrbitals a(bd.alpha, kd.alpha);
                                        const SpinPairOrbitals b(bd.beta, kd.beta);
                                        BlockScatter sink{blocks[t].data(), stride};
                                        add_pair_to_blocks<Order>(sink, a, b, w);
                                    });
        }

        // This has to come before the mirror step, which replaces both halves by their sum;
        // contributions added afterwards would lack their transpose.
        add_thread_copies(result, extra, values);
        // An element with u == l is added to itself and comes out doubled, so it has to arrive at
        // half its value: 0.25 becomes 0.5. Distinct bra and ket objects skip this step, since
        // their density is not symmetric in general.
        if (same) {
            // Pairs were visited once: add the mirror image (upper and lower index
            // groups exchanged), the transpose of the n^Order x n^Order matrix,
            // tile by tile.
            constexpr std::int64_t tile = 64;
            const std::int64_t m = static_cast<std::int64_t>(sat_pow(n, Order));
            // Rounds up so that a partial last tile is included: m = 100 gives two tiles, the
            // second covering 64 to 99.
            const std::int64_t tiles = (m + tile - 1) / tile;
            const int threads = threads_for_work(static_cast<std::int64_t>(values), 200000);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
            // Each tile pair with tl >= tu, together with its transpose, belongs to one value of
            // tu. No two threads therefore touch the same element.
            for (std::int64_t tu = 0; tu < tiles; ++tu)
                for (int b = 0; b < n_blocks; ++b) {
                    double* x = result[b].data();
                    const std::int64_t u_end = std::min(m, (tu + 1) * tile);
                    for (std::int64_t tl = tu; tl < tiles; ++tl) {
                        const std::int64_t l_end = std::min(m, (tl + 1) * tile);
                        // On a diagonal tile l starts at u. Visiting the lower triangle as well
                        // would add pairs that have already been summed.
                        for (std::int64_t u = tu * tile; u < u_end; ++u)
                            for (std::int64_t l = std::max(u, tl * tile); l < l_end; ++l) {
                                const double v = x[u * m + l] + x[l * m + u];
                                x[u * m + l] = v;
                                x[l * m + u] = v;
                            }
                    }
                }
        }
        return result;
    });
}

// Lists from this size on that are product spaces of strings take the
// string densities. These add every coefficient product, also those below
// 1e-15 that the pair loop skips (each adds less than 1e-15 to an element);
// a shorter list gains nothing from the strings and keeps the pair loop.
constexpr std::size_t kMinProductDensityDets = 128;

// The 1- or 2-body blocks of an expansion over a product space of strings,
// from its chemists'-order densities.
template <int Order>
std::array<RdmBlock, Order + 1> product_space_blocks(const ProductSpace& space,
                                                     const std::vector<double>& coeffs) {
    // The last argument is true only at order 2, the branch that reads the G arrays.
    ProductDensities d = product_densities(space, coeffs, Order == 2);
    if constexpr (Order == 1) {
        return {std::move(d.gamma_a), std::move(d.gamma_b)};
    } else {
        // Gamma[p,q,r,s] = <a+_p a+_q a_s a_r> = G[(p n + r) n^2 + q n + s].
        const std::int64_t n = d.n;
        std::array<RdmBlock, 3> out;
        const std::vector<double>* from[3] = {&d.G_aa, &d.G_ab, &d.G_bb};
        const int threads = threads_for_work(n * n * n * n, 200000);
        for (int b = 0; b < 3; ++b) {
            out[b].resize(from[b]->size());
            const double* g = from[b]->data();
            double* o = out[b].data();
#pragma omp parallel for schedule(static) num_threads(threads)
            // Swaps the middle two indices. With n = 2, element [0,1,0,1] is written at 5 and read
            // from 3. Each p fills its own slab of n^3 values, so the threads do not overlap.
            for (std::int64_t p = 0; p < n; ++p)
                for (std::int64_t q = 0; q < n; ++q)
                    for (std::int64_t r = 0; r < n; ++r)
                        for (std::int64_t s = 0; s < n; ++s)
                            o[((p * n + q) * n + r) * n + s] = g[((p * n + r) * n + q) * n + s];
        }
        return out;
    }
}

// Checks of a single expansion.
void check_rdm_expansion(const Dets& dets, const std::vector<double>& coeffs, int n_orb) {
    check_rdm_n_orb(n_orb);
    check_expansion(dets, coeffs, n_orb, "dets", "coeffs");
    // The empty second list reduces the check to one expansion whose determinants must all match
    // its first one.
    check_common_electron_counts(dets, "dets", {}, "dets");
}

template <int Order, bool Shared = false>
std::array<RdmBlock, Order + 1> exact_rdm(const Dets& dets, const std::vector<double>& coeffs,
                                          int n_orb, const char* what,
                                          int max_threads = std::numeric_limits<int>::max(),
                                          const std::string& meminfo_path = kMeminfo) {
    check_rdm_expansion(dets, coeffs, n_orb);
    // The product route exists for orders 1 and 2 alone, so the branch is removed at compile time
    // for higher orders.
    if constexpr (Order <= 2) {
        // The length test comes first so that short lists do not pay for the product-space search.
        if (dets.size() >= kMinProductDensityDets)
            if (const auto product = find_product_space(dets, n_orb))
                return product_space_blocks<Order>(*product, coeffs);
    }
    // Passing the same two objects as bra and ket is what makes exact_blocks visit each pair once
    // and mirror the result.
    return exact_blocks<Order, Shared>(dets, coeffs, dets, coeffs, n_orb, what, max_threads,
                                       meminfo_path);
}

// Calls f(offset + sum_x chosen_x * weight[x]) for every ascending r-subset
// chosen of items[0..m-1].
template <class F>
void for_each_weighted_subset(const int* items, int m, int r, const std::int64_t* weight,
                              std::int64_t offset, F&& f) {
    // An empty subset still calls f once with the offset so far. The all-alpha and all-beta blocks
    // depend on this, as one of their two subsets is empty.
    if (r == 0) {
        f(offset);
        return;
    }
    // The bound leaves enough items for the remaining picks, and r > m makes no call. Items {0, 2,
    // 3} with r = 2 and weights {10, 1} give 2, 3 and 23.
    for (int a = 0; a + r <= m; ++a)
        for_each_weighted_subset(items + a + 1, m - a - 1, r - 1, weight + 1,
                                 offset + items[a] * weight[0], f);
}

// The diagonal part of the Body-body density: every determinant (repeats
// merged) adds c^2 to the entry of each occupied subset with Body - b alpha
// and b beta orbitals in block b, upper and lower halves alike.
template <int Body>
std::array<RdmBlock, Body + 1> diagonal_rdm(const Dets& dets, const std::vector<double>& coeffs,
                                            int n_orb, const char* what,
                                            const std::string& meminfo_path) {
    constexpr int n_blocks = Body + 1;
    check_rdm_expansion(dets, coeffs, n_orb);
    const std::int64_t n = n_orb;
    const std::size_t block_size = sat_pow(n, 2 * Body);
    const std::size_t values = sat_mul(block_size, static_cast<std::size_t>(n_blocks));
    // The checks above ensure equal electron counts, so the first determinant stands for all of
    // them in the work estimate.
    const int n_alpha = dets.empty() ? 0 : popcount(dets[0].alpha);
    const int n_beta = dets.empty() ? 0 : popcount(dets[0].beta);
    // Counts the occupied Body-subsets of one determinant. Four alpha and two beta electrons at
    // Body = 5 give 4 * 1 + 1 * 2 = 6 entries, in the blocks with two and one beta positions.
    std::int64_t entries_per_det = 0;
    for (int b = 0; b <= Body; ++b)
        entries_per_det += static_cast<std::int64_t>(
            sat_mul(binomial_saturating(n_alpha, Body - b), binomial_saturating(n_beta, b)));
    const std::int64_t work = static_cast<std::int64_t>(
        sat_mul(dets.size(), static_cast<std::size_t>(entries_per_det)));
    // The result with the returned lists, one copy per further thread.
    const std::size_t base =
        sat_add(sat_mul(values, kPythonFloatInListBytes), grouped_expansion_bytes(dets.size()));
    const int n_threads = threads_within_memory(threads_for_work(work, std::int64_t(1) << 16),
                                                base, sat_mul(values, sizeof(double)), what,
                                                meminfo_path);
    const std::size_t estimate =
        sat_add(base, sat_mul(sat_mul(values, sizeof(double)), static_cast<std::size_t>(n_threads)));
    return within_memory_estimate(estimate, what, [&] {
        // Repeats have to be merged before squaring: two entries of 0.3 contribute 0.6^2 = 0.36,
        // not 0.18.
        const AlphaGroupedExpansion e = group_by_alpha(dets, coeffs);
        // Spreads the group strings over the members, so that the parallel loop can run over a
        // flat index.
        std::vector<unsigned long> alpha_of(static_cast<std::size_t>(e.members()));
        for (std::int64_t g = 0; g < e.groups(); ++g)
            for (std::int64_t i = e.offset[g]; i < e.offset[g + 1]; ++i) alpha_of[i] = e.alpha[g];

        std::array<RdmBlock, n_blocks> result;
        for (auto& b : result) b.assign(block_size, 0.0);
        std::vector<std::array<RdmBlock, n_blocks>> extra(static_cast<std::size_t>(n_threads - 1));
        for (auto& t : extra)
            for (auto& b : t) b.assign(block_size, 0.0);
        // Upper position x and lower position x carry the same orbital.
        std::int64_t weight[Body];
        // One weight moves both halves of the index together. With n = 3 and Body = 5, position 0
        // weighs 3^9 + 3^4 = 19764 and position 4 weighs 3^5 + 1 = 244.
        for (int x = 0; x < Body; ++x)
            weight[x] = static_cast<std::int64_t>(sat_pow(n, 2 * Body - 1 - x) + sat_pow(n, Body - 1 - x));

        const std::int64_t members = e.members();
#pragma omp parallel for schedule(dynamic, 64) num_threads(n_threads)
        for (std::int64_t i = 0; i < members; ++i) {
            const double w = e.coeff[i] * e.coeff[i];
            // Drops members whose coefficient is below about 3.2e-8 in magnitude.
            if (std::abs(w) < 1e-15) continue;
            const int t = omp_get_thread_num();
            int occ_a[64], occ_b[64];
            const int na = list_set_bits(alpha_of[i], occ_a);
            const int nb = list_set_bits(e.beta[i], occ_b);
            for (int b = 0; b <= Body; ++b) {
                const int ra = Body - b;
                // With too few electrons of either spin the block has no subset; leaving early
                // saves walking the other spin's subsets for nothing.
                if (ra > na || b > nb) continue;
                double* block = t == 0 ? result[b].data() : extra[t - 1][b].data();
                for_each_weighted_subset(occ_a, na, ra, weight, 0, [&](std::int64_t upper_alpha) {
                    // Beta positions follow the ra alpha positions, hence the shifted weights. The
                    // alpha part of the index enters as the starting offset.
                    for_each_weighted_subset(occ_b, nb, b, weight + ra, upper_alpha,
                                             [&](std::int64_t idx) { block[idx] += w; });
                });
            }
        }
        // No mirror step follows, because each entry has equal upper and lower halves and so lies
        // on the diagonal.
        add_thread_copies(result, extra, values);
        return result;
    });
}

template <int Order>
std::array<RdmBlock, Order + 1> transition_rdm(const Dets& dets_I,
                                               const std::vector<double>& coeffs_I,
                                               const Dets& dets_J,
                                               const std::vector<double>& coeffs_J, int n_orb,
                                               const char* what) {
    check_rdm_n_orb(n_orb);
    check_expansion(dets_I, coeffs_I, n_orb, "dets_I", "coeffs_I");
    check_expansion(dets_J, coeffs_J, n_orb, "dets_J", "coeffs_J");
    // One electron count is required across both expansions, since these operators conserve the
    // number of electrons of each spin.
    check_common_electron_counts(dets_I, "dets_I", dets_J, "dets_J");
    return exact_blocks<Order>(dets_I, coeffs_I, dets_J, coeffs_J, n_orb, what,
                               std::numeric_limits<int>::max(), kMeminfo);
}

}  // namespace

std::pair<RdmBlock, RdmBlock> compute_1rdm_spin_resolved(const Dets& dets,
                                                         const std::vector<double>& coeffs,
                                                         int n_orb) {
    auto b = exact_rdm<1>(dets, coeffs, n_orb, "compute_1rdm_spin_resolved");
    return {std::move(b[0]), std::move(b[1])};
}

RdmBlock compute_1rdm(const Dets& dets, const std::vector<double>& coeffs, int n_orb) {
    auto b = exact_rdm<1>(dets, coeffs, n_orb, "compute_1rdm");
    // The aa block doubles as the output, so the spin sum needs no third array.
    for (std::size_t e = 0; e < b[0].size(); ++e) b[0][e] += b[1][e];
    // An array element is not moved implicitly on return; without std::move the whole block would
    // be copied.
    return std::move(b[0]);
}

std::tuple<RdmBlock, RdmBlock, RdmBlock> compute_2rdm_spin_resolved(
    const Dets& dets, const std::vector<double>& coeffs, int n_orb) {
    auto b = exact_rdm<2>(dets, coeffs, n_orb, "compute_2rdm_spin_resolved");
    return {std::move(b[0]), std::move(b[1]), std::move(b[2])};
}

RdmBlock compute_2rdm(const Dets& dets, const std::vector<double>& coeffs, int n_orb) {
    auto b = exact_rdm<2>(dets, coeffs, n_orb, "compute_2rdm");
    const std::int64_t n = n_orb;
    RdmBlock& g = b[0];
    const RdmBlock& ab = b[1];
    const RdmBlock& bb = b[2];
    const int threads = threads_for_work(n * n * n * n, 200000);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t p = 0; p < n; ++p)
        for (std::int64_t q = 0; q < n; ++q)
            for (std::int64_t r = 0; r < n; ++r)
                for (std::int64_t s = 0; s < n; ++s) {
                    const std::int64_t e = ((p * n + q) * n + r) * n + s;
                    // The second ab term is the beta-alpha part, obtained by exchanging the two
                    // particles. With n = 2, element [0,1,0,1] at 5 also takes ab[1,0,1,0] at 10.
                    // Updating in place works because g is read only at the element being written.
                    g[e] += bb[e] + ab[e] + ab[((q * n + p) * n + s) * n + r];
                }
    // g is a reference into the array, so the explicit move is needed to avoid a copy.
    return std::move(g);
}

std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_3rdm_spin_resolved(
    const Dets& dets, const std::vector<double>& coeffs, int n_orb) {
    // Besides the memory check, per-thread copies stay within 400 GiB.
    const std::size_t per_thread = sat_mul(sat_pow(n_orb < 0 ? 0 : n_orb, 6), std::size_t(32));
    const std::size_t cap = std::size_t(0x6400000000);
    // A zero size would divide by zero, so it means no cap. For n_orb = 40 a copy takes about 131
    // GB and three threads are allowed; for n_orb = 64 the quotient is zero and is raised to one.
    // The 2^20 ceiling keeps the value within int.
    const int max_threads =
        per_thread == 0 ? std::numeric_limits<int>::max()
                        : static_cast<int>(std::max<std::size_t>(
                              1, std::min<std::size_t>(cap / per_thread, 1 << 20)));
    auto b = exact_rdm<3>(dets, coeffs, n_orb, "compute_3rdm_spin_resolved", max_threads);
    return {std::move(b[0]), std::move(b[1]), std::move(b[2]), std::move(b[3])};
}

std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_4rdm_spin_resolved(
    const Dets& dets, const std::vector<double>& coeffs, int n_orb) {
    return compute_4rdm_spin_resolved(dets, coeffs, n_orb, kMeminfo);
}

std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_4rdm_spin_resolved(
    const Dets& dets, const std::vector<double>& coeffs, int n_orb,
    const std::string& meminfo_path) {
    check_at_least(n_orb, 0, "n_orb");
    // The arguments are the largest n_orb, the body order and the number of blocks. The sign of
    // n_orb is checked first, and both checks come before the determinants are examined.
    check_rdm_storage_limit(n_orb, 14, 4, 5, "compute_4rdm_spin_resolved");
    // No thread copies: the threads add into the shared blocks atomically.
    auto b = exact_rdm<4, true>(dets, coeffs, n_orb, "compute_4rdm_spin_resolved",
                                std::numeric_limits<int>::max(), meminfo_path);
    return {std::move(b[0]), std::move(b[1]), std::move(b[2]), std::move(b[3]), std::move(b[4])};
}

Rdm5Blocks compute_5rdm_spin_resolved(const Dets& dets, const std::vector<double>& coeffs,
                                      int n_orb) {
    return compute_5rdm_spin_resolved(dets, coeffs, n_orb, kMeminfo);
}

Rdm5Blocks compute_5rdm_spin_resolved(const Dets& dets, const std::vector<double>& coeffs,
                                      int n_orb, const std::string& meminfo_path) {
    check_at_least(n_orb, 0, "n_orb");
    // At the limit of five orbitals the six blocks hold 6 * 5^10 = 58593750 values.
    check_rdm_storage_limit(n_orb, 5, 5, 6, "compute_5rdm_spin_resolved");
    auto b = diagonal_rdm<5>(dets, coeffs, n_orb, "compute_5rdm_spin_resolved", meminfo_path);
    return {std::move(b[0]), std::move(b[1]), std::move(b[2]),
            std::move(b[3]), std::move(b[4]), std::move(b[5])};
}

Rdm6Blocks compute_6rdm_spin_resolved(const Dets& dets, const std::vector<double>& coeffs,
                                      int n_orb) {
    return compute_6rdm_spin_resolved(dets, coeffs, n_orb, kMeminfo);
}

Rdm6Blocks compute_6rdm_spin_resolved(const Dets& dets, const std::vector<double>& coeffs,
                                      int n_orb, const std::string& meminfo_path) {
    check_at_least(n_orb, 0, "n_orb");
    // At the limit of four orbitals the seven blocks hold 7 * 4^12 = 117440512 values.
    check_rdm_storage_limit(n_orb, 4, 6, 7, "compute_6rdm_spin_resolved");
    auto b = diagonal_rdm<6>(dets, coeffs, n_orb, "compute_6rdm_spin_resolved", meminfo_path);
    return {std::move(b[0]), std::move(b[1]), std::move(b[2]), std::move(b[3]),
            std::move(b[4]), std::move(b[5]), std::move(b[6])};
}

std::pair<RdmBlock, RdmBlock> compute_transition_1rdm_spin_resolved(
    const Dets& dets_I, const std::vector<double>& coeffs_I, const Dets& dets_J,
    const std::vector<double>& coeffs_J, int n_orb) {
    auto b = transition_rdm<1>(dets_I, coeffs_I, dets_J, coeffs_J, n_orb,
                               "compute_transition_1rdm_spin_resolved");
    return {std::move(b[0]), std::move(b[1])};
}

std::tuple<RdmBlock, RdmBlock, RdmBlock> compute_transition_2rdm_spin_resolved(
    const Dets& dets_I, const std::vector<double>& coeffs_I, const Dets& dets_J,
    const std::vector<double>& coeffs_J, int n_orb) {
    auto b = transition_rdm<2>(dets_I, coeffs_I, dets_J, coeffs_J, n_orb,
                               "compute_transition_2rdm_spin_resolved");
    return {std::move(b[0]), std::move(b[1]), std::move(b[2])};
}

double energy_from_rdm(const std::vector<double>& gamma, const std::vector<double>& Gamma2,
                       const OneBodyIntegrals& h1, const std::vector<double>& eri, double E_nuc,
                       int n_orb) {
    check_at_least(n_orb, 0, "n_orb");
    // The dimension returned by check_h1 has to equal n_orb before h1 is indexed below.
    check_n_orb_matches(n_orb, check_h1(h1));
    check_block(gamma, n_orb, 2, "gamma");
    check_block(Gamma2, n_orb, 4, "Gamma2");
    check_eri(eri, n_orb);
    check_finite(E_nuc, "E_nuc");
    const std::int64_t n = n_orb;
    double e1 = 0.0;
    for (std::int64_t p = 0; p < n; ++p)
        for (std::int64_t q = 0; q < n; ++q) e1 += h1[p][q] * gamma[p * n + q];
    // Gamma2[p,q,r,s] = <a+_p a+_q a_s a_r> meets (pr|qs).
    const int threads = threads_for_work(n * n * n * n, 200000);
    // Each p produces its own partial sum, and ordered_sum combines them into the two-body total.
    const double e2 = ordered_sum(n, threads, [&](std::int64_t p) {
        double e = 0.0;
        for (std::int64_t q = 0; q < n; ++q)
            for (std::int64_t r = 0; r < n; ++r) {
                // Both pointers run contiguously in s, although q and r trade places between the
                // two layouts. With n = 2 and p, q, r = 0, 1, 0 the density row starts at 4 and
                // the integral row at 2.
                const double* g = &Gamma2[((p * n + q) * n + r) * n];
                const double* v = &eri[((p * n + r) * n + q) * n];
                for (std::int64_t s = 0; s < n; ++s) e += g[s] * v[s];
            }
        return e;
    });
    // The two-body sum runs over ordered index pairs and so counts each electron pair twice, hence
    // the factor of one half.
    return (e1 + 0.5 * e2) + E_nuc;
}

}  // namespace velnor_core
