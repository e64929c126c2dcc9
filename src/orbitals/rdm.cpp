#include "orbitals/rdm.hpp"

#include <omp.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "orbitals/rdm_pairs.hpp"

namespace velnor_core {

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
            summed[it->second] += coeffs[i];
        }
    }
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
    e.offset.assign(e.alpha.size() + 1, 0);
    for (std::size_t g = 0; g < count.size(); ++g) e.offset[g + 1] = e.offset[g] + count[g];
    std::vector<std::int64_t> next(e.offset.begin(), e.offset.end() - 1);
    e.beta.resize(unique.size());
    e.coeff.resize(unique.size());
    e.position.reserve(unique.size());
    for (std::size_t i = 0; i < unique.size(); ++i) {
        const std::int64_t m = next[group[i]]++;
        e.beta[m] = unique[i].beta;
        e.coeff[m] = summed[i];
        e.position.emplace(unique[i], m);
    }
    return e;
}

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
    for (unsigned long b : bra.beta) add(b);
    table.ket_slot.resize(ket.beta.size());
    for (std::size_t j = 0; j < ket.beta.size(); ++j) table.ket_slot[j] = add(ket.beta[j]);
    const std::int64_t u = static_cast<std::int64_t>(strings.size());
    const std::int64_t cells = bra.groups() * u;
    const std::int64_t cell_cap = std::max<std::int64_t>(std::int64_t(1) << 24, 8 * bra.members());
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
    for (std::int64_t a = 0; a < u; ++a) {
        if (errors.stopped()) continue;
        errors.run([&] {
            std::int64_t* c = &counts[a * stride];
            for (std::int64_t b = 0; b < u; ++b) {
                const int d = __builtin_popcountl(strings[b] & ~strings[a]);
                if (d <= max_degree) ++c[d + 1];
            }
            std::int64_t next[8] = {0};
            for (int d = 1; d <= max_degree; ++d) next[d] = next[d - 1] + c[d];
            lists[a].resize(static_cast<std::size_t>(next[max_degree] + c[max_degree + 1]));
            for (std::int64_t b = 0; b < u; ++b) {
                const int d = __builtin_popcountl(strings[b] & ~strings[a]);
                if (d <= max_degree) lists[a][next[d]++] = static_cast<std::int32_t>(b);
            }
        });
    }
    errors.rethrow();
    std::int64_t total = 0;
    for (const auto& l : lists) total += static_cast<std::int64_t>(l.size());
    if (total > (std::int64_t(1) << 27)) {
        table.ket_slot = {};
        return table;
    }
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
        lists[a] = {};
    }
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

void check_rdm_n_orb(int n_orb) {
    check_at_least(n_orb, 0, "n_orb");
    check_n_orb_capacity(n_orb, kMaxOrbitals<unsigned long>);
}

void check_expansion(const Dets& dets, const std::vector<double>& coeffs, int n_orb,
                     const char* dets_name, const char* coeffs_name) {
    check_same_length(dets_name, dets.size(), coeffs_name, coeffs.size());
    check_determinants_within(dets, n_orb, dets_name);
}

// All determinants of both lists carry the electron counts of the first one.
void check_common_electron_counts(const Dets& a, const char* a_name, const Dets& b,
                                  const char* b_name) {
    const RdmDeterminant* ref = !a.empty() ? &a.front() : (!b.empty() ? &b.front() : nullptr);
    if (ref == nullptr) return;
    const int n_alpha = popcount(ref->alpha), n_beta = popcount(ref->beta);
    check_electron_counts(a, n_alpha, n_beta, a_name);
    check_electron_counts(b, n_alpha, n_beta, b_name);
}

std::size_t power(std::int64_t n, int k) {
    std::size_t r = 1;
    for (int i = 0; i < k; ++i) r = sat_mul(r, static_cast<std::size_t>(n));
    return r;
}

// Determinant pairs tested per thread at least (a few milliseconds of work).
constexpr std::int64_t kPairsPerThread = std::int64_t(1) << 21;

// The Order-body spin blocks of sum_ij c_i c_j <bra_i| ... |ket_j>, blocks
// ordered by the number of beta positions. max_threads caps the team.
template <int Order>
std::array<RdmBlock, Order + 1> exact_blocks(const Dets& bra_dets,
                                             const std::vector<double>& bra_coeffs,
                                             const Dets& ket_dets,
                                             const std::vector<double>& ket_coeffs, int n_orb,
                                             const char* what, int max_threads) {
    constexpr int n_blocks = Order + 1;
    const std::int64_t n = n_orb;
    const std::size_t block_size = power(n, 2 * Order);
    const std::size_t values = sat_mul(block_size, static_cast<std::size_t>(n_blocks));

    // Results, their copies on the way out and the returned Python lists
    // (~32 bytes per value besides the result itself); each further thread
    // holds its own copy of the blocks.
    const std::size_t index_bytes =
        sat_add(grouped_expansion_bytes(bra_dets.size() + ket_dets.size()),
                beta_partner_table_bytes(bra_dets.size() + ket_dets.size()));
    const std::size_t base = sat_add(sat_mul(values, std::size_t(32)), index_bytes);
    const std::size_t per_thread = sat_mul(values, sizeof(double));
    const std::int64_t pairs = static_cast<std::int64_t>(
        sat_mul(std::max<std::size_t>(bra_dets.size(), 1), std::max<std::size_t>(ket_dets.size(), 1)));
    const int requested =
        threads_for_work(pairs, kPairsPerThread, std::min(omp_get_max_threads(), max_threads));
    // The first thread's copy is the result itself.
    const int n_threads = threads_within_memory(requested, base, per_thread, what);

    const AlphaGroupedExpansion bra = group_by_alpha(bra_dets, bra_coeffs);
    const bool same = &bra_dets == &ket_dets && &bra_coeffs == &ket_coeffs;
    AlphaGroupedExpansion ket_own;
    if (!same) ket_own = group_by_alpha(ket_dets, ket_coeffs);
    const AlphaGroupedExpansion& ket = same ? bra : ket_own;

    std::array<RdmBlock, n_blocks> result;
    for (auto& b : result) b.assign(block_size, 0.0);
    std::vector<std::array<RdmBlock, n_blocks>> extra(static_cast<std::size_t>(n_threads - 1));
    for (auto& t : extra)
        for (auto& b : t) b.assign(block_size, 0.0);
    std::vector<std::array<double*, n_blocks>> blocks(static_cast<std::size_t>(n_threads));
    for (int b = 0; b < n_blocks; ++b) {
        blocks[0][b] = result[b].data();
        for (int t = 1; t < n_threads; ++t) blocks[t][b] = extra[t - 1][b].data();
    }
    std::int64_t stride[2 * Order > 0 ? 2 * Order : 1];
    for (int k = 0; k < 2 * Order; ++k) stride[k] = static_cast<std::int64_t>(power(n, 2 * Order - 1 - k));

    for_each_connected_pair(bra, ket, Order, same, n_threads,
                            [&](int t, const RdmDeterminant& bd, const RdmDeterminant& kd,
                                double w) {
                                const SpinPairOrbitals a(bd.alpha, kd.alpha);
                                const SpinPairOrbitals b(bd.beta, kd.beta);
                                add_pair_to_blocks<Order>(blocks[t].data(), stride, a, b, w);
                            });

    if (n_threads > 1) {
        const std::int64_t size = static_cast<std::int64_t>(block_size);
        const int merge_threads = threads_for_work(
            static_cast<std::int64_t>(sat_mul(values, static_cast<std::size_t>(n_threads))), 200000,
            n_threads);
#pragma omp parallel for schedule(static) num_threads(merge_threads)
        for (std::int64_t e = 0; e < size; ++e)
            for (int b = 0; b < n_blocks; ++b) {
                double sum = result[b][e];
                for (const auto& t : extra) sum += t[b][e];
                result[b][e] = sum;
            }
    }
    if (same) {
        // Pairs were visited once: add the mirror image (upper and lower index
        // groups exchanged), the transpose of the n^Order x n^Order matrix.
        const std::int64_t m = static_cast<std::int64_t>(power(n, Order));
        const int threads = threads_for_work(static_cast<std::int64_t>(values), 200000);
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
        for (std::int64_t u = 0; u < m; ++u)
            for (int b = 0; b < n_blocks; ++b) {
                double* x = result[b].data();
                for (std::int64_t l = u; l < m; ++l) {
                    const double v = x[u * m + l] + x[l * m + u];
                    x[u * m + l] = v;
                    x[l * m + u] = v;
                }
            }
    }
    return result;
}

template <int Order>
std::array<RdmBlock, Order + 1> exact_rdm(const Dets& dets, const std::vector<double>& coeffs,
                                          int n_orb, const char* what,
                                          int max_threads = std::numeric_limits<int>::max()) {
    check_rdm_n_orb(n_orb);
    check_expansion(dets, coeffs, n_orb, "dets", "coeffs");
    check_common_electron_counts(dets, "dets", {}, "dets");
    return exact_blocks<Order>(dets, coeffs, dets, coeffs, n_orb, what, max_threads);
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
    check_common_electron_counts(dets_I, "dets_I", dets_J, "dets_J");
    return exact_blocks<Order>(dets_I, coeffs_I, dets_J, coeffs_J, n_orb, what,
                               std::numeric_limits<int>::max());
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
    for (std::size_t e = 0; e < b[0].size(); ++e) b[0][e] += b[1][e];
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
                    g[e] += bb[e] + ab[e] + ab[((q * n + p) * n + s) * n + r];
                }
    return std::move(g);
}

std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock> compute_3rdm_spin_resolved(
    const Dets& dets, const std::vector<double>& coeffs, int n_orb) {
    // Besides the memory check, per-thread copies stay within 400 GiB.
    const std::size_t per_thread = sat_mul(power(n_orb < 0 ? 0 : n_orb, 6), std::size_t(32));
    const std::size_t cap = std::size_t(0x6400000000);
    const int max_threads =
        per_thread == 0 ? std::numeric_limits<int>::max()
                        : static_cast<int>(std::max<std::size_t>(
                              1, std::min<std::size_t>(cap / per_thread, 1 << 20)));
    auto b = exact_rdm<3>(dets, coeffs, n_orb, "compute_3rdm_spin_resolved", max_threads);
    return {std::move(b[0]), std::move(b[1]), std::move(b[2]), std::move(b[3])};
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
    check_n_orb_matches(n_orb, check_h1(h1));
    check_block_values(gamma.size(), n_orb, 2, "gamma");
    check_block_values(Gamma2.size(), n_orb, 4, "Gamma2");
    check_eri_size(eri.size(), n_orb);
    const std::int64_t n = n_orb;
    double e1 = 0.0;
    for (std::int64_t p = 0; p < n; ++p)
        for (std::int64_t q = 0; q < n; ++q) e1 += h1[p][q] * gamma[p * n + q];
    // Gamma2[p,q,r,s] = <a+_p a+_q a_s a_r> meets (pr|qs).
    double e2 = 0.0;
    const int threads = threads_for_work(n * n * n * n, 200000);
#pragma omp parallel for schedule(static) reduction(+ : e2) num_threads(threads)
    for (std::int64_t p = 0; p < n; ++p)
        for (std::int64_t q = 0; q < n; ++q)
            for (std::int64_t r = 0; r < n; ++r) {
                const double* g = &Gamma2[((p * n + q) * n + r) * n];
                const double* v = &eri[((p * n + r) * n + q) * n];
                for (std::int64_t s = 0; s < n; ++s) e2 += g[s] * v[s];
            }
    return (e1 + 0.5 * e2) + E_nuc;
}

}  // namespace velnor_core
