// Matrix-free products; included by the per-width translation unit.
//
// Every product visits the same-alpha and mixed partners of batches of rows
// that share an alpha string (partner_batches.hpp) and the same-beta pairs
// beta group by beta group, reading the input, and writing the symmetric
// products' scratch, in alpha-group or beta-group order, so that a row's
// partners lie together in memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/parallel_rows.hpp"
#include "fast_expansion/partner_batches.hpp"
#include "fast_expansion/sigma.hpp"
#include "string_product/index_products.hpp"

namespace velnor_core::fe {

namespace sigma_detail {

// The walkers of one product: the shared tables, a team size that the
// memory allows beside `extra` bytes per thread, one walker per thread.
template <class T>
struct ProductWalkers {
    PartnerTables<T> tables;
    int threads;
    PartnerWalkers<T> walkers;

    ProductWalkers(const SigmaContext<T>& ctx, std::size_t rows, bool use_j, std::size_t extra,
                   const char* what)
        : tables(ctx.ab_index, ctx.n_orb),
          threads(sigma_threads(
              rows, sat_add(PartnerWalker<T>::bytes(ctx.ab_index, tables, ctx.n_orb, use_j), extra),
              what)),
          walkers(ctx.ab_index, tables, ctx.h1, ctx.eri, ctx.n_orb, threads, use_j) {}
};

// m vectors in the order of the alpha-group arrays (a) and of the beta-group
// arrays (b), side by side per position (entry p * m + l).
struct GroupOrderVectors {
    std::size_t m;
    std::vector<double> a, b;

    template <class T>
    GroupOrderVectors(const ABIndex<T>& ix, std::size_t vectors, const char* what) : m(vectors) {
        require_memory(sat_add(sat_mul(sat_mul<std::size_t>(ix.n_dets, m), 2 * sizeof(double)),
                               PartnerTables<T>::bytes(ix)),
                       what);
        a.resize(ix.n_dets * m);
        b.resize(ix.n_dets * m);
    }

    // Call from every thread of a region.
    template <class T>
    void gather(const ABIndex<T>& ix, const double* const* X) {
        const std::int64_t n = static_cast<std::int64_t>(ix.n_dets);
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < n; ++p)
            for (std::size_t l = 0; l < m; ++l) {
                a[p * m + l] = X[l][ix.alpha_group_dets[p]];
                b[p * m + l] = X[l][ix.beta_group_dets[p]];
            }
    }
};

// Rows [lo, hi) of the full-matrix product of m vectors: Y[l][i - lo].
// A row's sum is diag, then its same-alpha and mixed partners, then the sum
// of its same-beta partners, whatever the range, threads and schedule.
// kVectors is m when known at compile time (one vector), else 0.
template <std::size_t kVectors, class T>
void full_rows(const SigmaContext<T>& ctx, const double* const* X, double* const* Y,
               std::size_t vectors, std::size_t lo, std::size_t hi, const char* what) {
    const std::size_t m = kVectors != 0 ? kVectors : vectors;
    if (lo >= hi || m == 0) return;
    const ABIndex<T>& ix = ctx.ab_index;
    const DenseIntegrals ints(ctx.h1, ctx.eri, static_cast<std::size_t>(ctx.n_orb));
    const std::vector<RowBatch> batches = group_batches(ix, lo, hi);
    ProductWalkers<T> pw(ctx, hi - lo, true, kBatchRows * m * sizeof(double), what);
    const int threads = pw.threads;
    GroupOrderVectors w(ix, m, what);
    std::vector<double> accbuf(static_cast<std::size_t>(threads) * kBatchRows * m);
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
    const std::int64_t n_beta = static_cast<std::int64_t>(ix.n_beta());
#pragma omp parallel num_threads(threads)
    {
        w.gather(ix, X);
        double* acc = accbuf.data() + static_cast<std::size_t>(omp_get_thread_num()) * kBatchRows * m;
        const double* wa = w.a.data();
        const double* wb = w.b.data();
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            for (std::uint32_t k = 0; k < batch.count; ++k)
                for (std::size_t l = 0; l < m; ++l)
                    acc[k * m + l] = ctx.diag[batch.rows[k]] * X[l][batch.rows[k]];
            pw.walkers.mine().template visit<PairRule::kAll, true>(
                batch, kChannelSameAlpha | kChannelMixed,
                [acc, wa, m](auto, std::uint32_t k, std::uint32_t, std::uint64_t p, int, double h) {
                    for (std::size_t l = 0; l < m; ++l) acc[k * m + l] += h * wa[p * m + l];
                });
            for (std::uint32_t k = 0; k < batch.count; ++k)
                for (std::size_t l = 0; l < m; ++l) Y[l][batch.rows[k] - lo] = acc[k * m + l];
        }
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t b = 0; b < n_beta; ++b) {
            const auto [xlo, xhi] = beta_rows_within(ix, static_cast<std::size_t>(b), lo, hi);
            for (std::uint64_t x = xlo; x < xhi; ++x) {
                for (std::size_t l = 0; l < m; ++l) acc[l] = 0.0;
                visit_beta_group<false, true>(
                    ix, ints, static_cast<std::size_t>(b), x, x + 1,
                    [acc, wb, m](std::uint64_t, std::uint64_t y, int, double h) {
                        for (std::size_t l = 0; l < m; ++l) acc[l] += h * wb[y * m + l];
                    });
                const std::uint32_t i = ix.beta_group_dets[x];
                for (std::size_t l = 0; l < m; ++l) Y[l][i - lo] += acc[l];
            }
        }
    }
}

// A partner's contribution in the upper-triangle product: to the partner's
// scratch entry and to the row's sum; counts by connection type when kCount.
template <bool kCount>
struct SymmetricVisit {
    const double* wa;
    double* sa;
    double* acc;
    std::uint64_t first;
    std::uint64_t* counts;

    template <class Tag>
    void operator()(Tag, std::uint32_t k, std::uint32_t, std::uint64_t p, int type, double h) {
        if constexpr (kCount) ++counts[type];
        sa[p] += wa[first + k] * h;
        acc[k] += h * wa[p];
    }
};

// Upper-triangle product: every connected pair once. Same-alpha and mixed
// pairs go into per-thread scratch vectors in alpha-group order; same-beta
// pairs, found beta group by beta group, straight into one vector in
// beta-group order. Counts (5 per thread) when kCount.
// Over all rows (kOnce), or the part of the rows [first, last) (kLargerIndex:
// their diagonal and their pairs (i, j > i) on both sides, zero elsewhere).
template <bool kCount, PairRule kRule = PairRule::kOnce, class T>
void symmetric_product(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n,
                       bool with_j, std::uint64_t* counts, std::size_t first = 0,
                       std::size_t last = SIZE_MAX) {
    static_assert(kRule != PairRule::kAll, "each pair once");
    const ABIndex<T>& ix = ctx.ab_index;
    const DenseIntegrals ints(ctx.h1, ctx.eri, static_cast<std::size_t>(ctx.n_orb));
    last = std::min(last, n);
    first = std::min(first, last);
    const std::vector<RowBatch> batches = group_batches(ix, first, last);
    ProductWalkers<T> pw(ctx, last - first, with_j, sat_mul(n, sizeof(double)),
                         "the symmetric product's scratch vectors");
    const int threads = pw.threads;
    GroupOrderVectors w(ix, 1, "the symmetric product's reordered vectors");
    require_memory(sat_mul(n, sizeof(double)), "the symmetric product's same-beta vector");
    std::vector<double> rb(n, 0.0);
    std::vector<std::vector<double>> scratch(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) scratch[static_cast<std::size_t>(t)].assign(n, 0.0);
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
    const std::int64_t n_beta = static_cast<std::int64_t>(ix.n_beta());
    const std::int64_t rows = static_cast<std::int64_t>(n);
    const double* one[1] = {v};
#pragma omp parallel num_threads(threads)
    {
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        double acc[kBatchRows];
        std::uint64_t* c = kCount ? counts + 5 * t : nullptr;
        SymmetricVisit<kCount> visit{w.a.data(), scratch[t].data(), acc, 0, c};
        w.gather(ix, one);
        // Batches dealt round-robin: each one's pairs land in the same scratch
        // vector at every call, so the sums repeat at a given thread count.
#pragma omp for schedule(static, 1) nowait
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            std::fill(acc, acc + batch.count, 0.0);
            visit.first = batch.first;
            pw.walkers[t].template visit<kRule, true>(batch, kChannelSameAlpha | kChannelMixed,
                                                      visit);
            for (std::uint32_t k = 0; k < batch.count; ++k) visit.sa[batch.first + k] += acc[k];
        }
        const double* wb = w.b.data();
        double* r = rb.data();
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t b = 0; b < n_beta; ++b) {
            const auto [xlo, xhi] = beta_rows_within(ix, static_cast<std::size_t>(b), first, last);
            visit_beta_group<true, true>(ix, ints, static_cast<std::size_t>(b), xlo, xhi,
                                         [c, wb, r](std::uint64_t x, std::uint64_t y, int type,
                                                    double h) {
                                             if constexpr (kCount) ++c[type];
                                             r[x] += h * wb[y];
                                             r[y] += h * wb[x];
                                         });
        }
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < rows; ++p) {
            double sum = 0.0;
            for (int u = 0; u < threads; ++u) sum += scratch[static_cast<std::size_t>(u)][p];
            const std::uint32_t i = ix.alpha_group_dets[p];
            sigma[i] = (i >= first && i < last ? ctx.diag[i] * v[i] : 0.0) + sum;
        }
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < rows; ++p) sigma[ix.beta_group_dets[p]] += rb[p];
    }
}

}  // namespace sigma_detail

template <class T>
void matvec_full_omp(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n) {
    sigma_detail::full_rows<1>(ctx, &v, &sigma, 1, 0, n, "the row product");
}

template <class T>
void matvec_row_sliced(const SigmaContext<T>& ctx, const double* v, double* out,
                       std::size_t row_start, std::size_t row_end) {
    const std::size_t n = ctx.dets.size();
    const std::size_t end = row_end < n ? row_end : n;
    if (row_start >= end) return;
    // Over a product space, the row strings of the slice.
    if (const auto op = string_sigma_of(ctx); op && string_rows_pay(*op, row_start, end)) {
        op->apply_rows(v, out, row_start, end);
        return;
    }
    sigma_detail::full_rows<1>(ctx, &v, &out, 1, row_start, end, "the row product");
}

template <class T>
void matvec_block_omp(const SigmaContext<T>& ctx, const double* const* X, double* const* Y,
                      std::size_t n, int m) {
    if (m <= 0 || n == 0) return;
    sigma_detail::full_rows<0>(ctx, X, Y, static_cast<std::size_t>(m), 0, n, "the block product");
}

template <class T>
void matvec_matfree(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n) {
    sigma_detail::symmetric_product<false>(ctx, v, sigma, n, false, nullptr);
}

template <class T>
void matvec_upper_rows(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t first,
                       std::size_t last) {
    sigma_detail::symmetric_product<false, PairRule::kLargerIndex>(
        ctx, v, sigma, ctx.dets.size(), true, nullptr, first, last);
}

template <class T>
void matvec_dressed(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n) {
    // One report per width and process.
    static std::atomic<int> calls{0};
    if (calls.fetch_add(1) != 0) {
        sigma_detail::symmetric_product<false>(ctx, v, sigma, n, true, nullptr);
        return;
    }
    const int t_max = omp_get_max_threads();
    std::vector<std::uint64_t> counts(5 * static_cast<std::size_t>(t_max), 0);
    const auto start = std::chrono::steady_clock::now();
    sigma_detail::symmetric_product<true>(ctx, v, sigma, n, true, counts.data());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    unsigned long long by_type[5] = {0, 0, 0, 0, 0};
    for (int t = 0; t < t_max; ++t)
        for (int c = 0; c < 5; ++c) by_type[c] += counts[5 * static_cast<std::size_t>(t) + c];
    const unsigned long long total = by_type[0] + by_type[1] + by_type[2] + by_type[3] + by_type[4];
    const auto pct = [&](int c) { return total ? 100.0 * by_type[c] / total : 0.0; };
    std::fprintf(stderr,
                 "\n[matvec_dressed profile] N=%zu, %d threads, main_loop=%.1f ms\n"
                 "  Connections (upper-tri): total=%llu\n"
                 "    Ch1 SAME_ALPHA_S: %llu (%.1f%%)\n"
                 "    Ch1 SAME_ALPHA_D: %llu (%.1f%%)\n"
                 "    Ch3 SAME_BETA_S:  %llu (%.1f%%)\n"
                 "    Ch3 SAME_BETA_D:  %llu (%.1f%%)\n"
                 "    Ch2 MIXED_D:      %llu (%.1f%%)\n"
                 "  Avg connections/det: %.1f\n",
                 n, t_max, ms, total, by_type[0], pct(0), by_type[1], pct(1), by_type[2], pct(2),
                 by_type[3], pct(3), by_type[4], pct(4),
                 n ? static_cast<double>(total) / static_cast<double>(n) : 0.0);
    std::fflush(stderr);
}


// Same-alpha and mixed partners by rows, then the same-beta pairs per beta
// group on vectors gathered into beta-group order: the full-matrix product's
// own passes.
template <class T>
void matvec_dual_order(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n) {
    sigma_detail::full_rows<1>(ctx, &v, &sigma, 1, 0, n, "the dual-order product");
}

}  // namespace velnor_core::fe
