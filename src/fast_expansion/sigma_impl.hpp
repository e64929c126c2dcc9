// Matrix-free products; included by the per-width translation unit.
#pragma once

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

namespace velnor_core::fe {

namespace sigma_detail {

inline std::size_t j_bytes(int n_orb) {
    return static_cast<std::size_t>(n_orb) * static_cast<std::size_t>(n_orb) * sizeof(double);
}

// The walkers of one product: the shared tables, a team size that the
// memory allows beside `extra` bytes per thread, one walker per thread.
template <class T>
struct ProductWalkers {
    PartnerTables<T> tables;
    int threads;
    PartnerWalkers<T> walkers;

    ProductWalkers(const SigmaContext<T>& ctx, std::size_t rows, bool use_j, std::size_t extra,
                   const char* what)
        : tables(ctx.ab_index),
          threads(sigma_threads(
              rows, sat_add(PartnerWalker<T>::bytes(ctx.ab_index, tables, ctx.n_orb, use_j), extra),
              what)),
          walkers(ctx.ab_index, tables, ctx.h1, ctx.eri, ctx.n_orb, threads, use_j) {}
};

// v in the order of the alpha-group arrays (a) and of the beta-group
// arrays (b), so that a row reads its partners' values contiguously, group
// by group. Filled inside the caller's parallel region.
struct GroupOrderVectors {
    std::vector<double> a, b;

    GroupOrderVectors(std::size_t n, const char* what) {
        require_memory(sat_mul(n, 2 * sizeof(double)), what);
        a.resize(n);
        b.resize(n);
    }

    // Call from every thread of a region.
    template <class T>
    void gather(const ABIndex<T>& ix, const double* v) {
        const std::int64_t n = static_cast<std::int64_t>(a.size());
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < n; ++p) {
            a[p] = v[ix.alpha_group_dets[p]];
            b[p] = v[ix.beta_group_dets[p]];
        }
    }

    // The value of the partner at position p of its channel's arrays.
    template <class Tag>
    double at(Tag, std::uint64_t p) const {
        return Tag::value == kChannelSameBeta ? b[p] : a[p];
    }
};

// Rows [lo, hi) of the full-matrix product into out[i - lo].
template <class T>
void full_rows(const SigmaContext<T>& ctx, const double* v, double* out, std::size_t lo,
               std::size_t hi) {
    if (lo >= hi) return;
    const ABIndex<T>& ix = ctx.ab_index;
    const std::vector<RowBatch> batches = group_batches(ix, lo, hi);
    ProductWalkers<T> pw(ctx, hi - lo, true, 0, "the row product");
    const int threads = pw.threads;
    GroupOrderVectors w(ctx.dets.size(), "the row product's reordered vectors");
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
#pragma omp parallel num_threads(threads)
    {
        w.gather(ix, v);
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            double acc[kBatchRows];
            for (std::uint32_t k = 0; k < batch.count; ++k)
                acc[k] = ctx.diag[batch.rows[k]] * v[batch.rows[k]];
            pw.walkers.mine().template visit<PairRule::kAll, true>(
                batch, kAllChannels,
                [&](auto tag, std::uint32_t k, std::uint32_t, std::uint64_t p, int, double h) {
                    acc[k] += h * w.at(tag, p);
                });
            for (std::uint32_t k = 0; k < batch.count; ++k) out[batch.rows[k] - lo] = acc[k];
        }
    }
}

// Upper-triangle product: every connected pair once, into per-thread scratch
// vectors in alpha-group and beta-group order; counts (5 per thread) when not
// null.
template <class T>
void symmetric_product(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n,
                       bool with_j, std::uint64_t* counts) {
    const ABIndex<T>& ix = ctx.ab_index;
    const std::vector<RowBatch> batches = group_batches(ix, 0, n);
    ProductWalkers<T> pw(ctx, n, with_j, sat_mul(n, 2 * sizeof(double)),
                         "the symmetric product's scratch vectors");
    const int threads = pw.threads;
    GroupOrderVectors w(n, "the symmetric product's reordered vectors");
    std::vector<std::vector<double>> scratch_a(static_cast<std::size_t>(threads)),
        scratch_b(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        scratch_a[static_cast<std::size_t>(t)].assign(n, 0.0);
        scratch_b[static_cast<std::size_t>(t)].assign(n, 0.0);
    }
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
    const std::int64_t rows = static_cast<std::int64_t>(n);
#pragma omp parallel num_threads(threads)
    {
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        double* sa = scratch_a[t].data();
        double* sb = scratch_b[t].data();
        std::uint64_t* c = counts ? counts + 5 * t : nullptr;
        w.gather(ix, v);
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            double acc[kBatchRows] = {};
            pw.walkers[t].template visit<PairRule::kOnce, true>(
                batch, kAllChannels,
                [&](auto tag, std::uint32_t k, std::uint32_t, std::uint64_t p, int type, double h) {
                    if (c) ++c[type];
                    const double vi = w.a[batch.first + k];
                    if constexpr (decltype(tag)::value == kChannelSameBeta) {
                        sb[p] += vi * h;
                        acc[k] += h * w.b[p];
                    } else {
                        sa[p] += vi * h;
                        acc[k] += h * w.a[p];
                    }
                });
            for (std::uint32_t k = 0; k < batch.count; ++k) sa[batch.first + k] += acc[k];
        }
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < rows; ++p) {
            double acc = 0.0;
            for (int u = 0; u < threads; ++u) acc += scratch_a[static_cast<std::size_t>(u)][p];
            const std::uint32_t i = ix.alpha_group_dets[p];
            sigma[i] = ctx.diag[i] * v[i] + acc;
        }
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < rows; ++p) {
            double acc = 0.0;
            for (int u = 0; u < threads; ++u) acc += scratch_b[static_cast<std::size_t>(u)][p];
            sigma[ix.beta_group_dets[p]] += acc;
        }
    }
}

}  // namespace sigma_detail

template <class T>
void matvec_full_omp(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n) {
    sigma_detail::full_rows(ctx, v, sigma, 0, n);
}

template <class T>
void matvec_row_sliced(const SigmaContext<T>& ctx, const double* v, double* out,
                       std::size_t row_start, std::size_t row_end) {
    const std::size_t n = ctx.dets.size();
    sigma_detail::full_rows(ctx, v, out, row_start, row_end < n ? row_end : n);
}

template <class T>
void matvec_block_omp(const SigmaContext<T>& ctx, const double* const* X, double* const* Y,
                      std::size_t n, int m) {
    namespace sd = sigma_detail;
    if (m <= 0 || n == 0) return;
    const ABIndex<T>& ix = ctx.ab_index;
    const std::size_t mm = static_cast<std::size_t>(m);
    const std::vector<RowBatch> batches = group_batches(ix, 0, n);
    sd::ProductWalkers<T> pw(ctx, n, true, kBatchRows * mm * sizeof(double), "the block product");
    const int threads = pw.threads;
    // The m vectors side by side per position, in alpha-group and in
    // beta-group order.
    require_memory(sat_mul(sat_mul(n, mm), 2 * sizeof(double)),
                   "the block product's reordered vectors");
    std::vector<double> wa(n * mm), wb(n * mm);
    std::vector<double> accbuf(static_cast<std::size_t>(threads) * kBatchRows * mm);
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
    const std::int64_t rows = static_cast<std::int64_t>(n);
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < rows; ++p)
            for (std::size_t l = 0; l < mm; ++l) {
                wa[p * mm + l] = X[l][ix.alpha_group_dets[p]];
                wb[p * mm + l] = X[l][ix.beta_group_dets[p]];
            }
        double* acc = accbuf.data() + static_cast<std::size_t>(omp_get_thread_num()) * kBatchRows * mm;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            for (std::uint32_t k = 0; k < batch.count; ++k)
                for (std::size_t l = 0; l < mm; ++l)
                    acc[k * mm + l] = ctx.diag[batch.rows[k]] * X[l][batch.rows[k]];
            pw.walkers.mine().template visit<PairRule::kAll, true>(
                batch, kAllChannels,
                [&](auto tag, std::uint32_t k, std::uint32_t, std::uint64_t p, int, double h) {
                    const double* x = (decltype(tag)::value == kChannelSameBeta ? wb.data()
                                                                                 : wa.data()) +
                                      p * mm;
                    for (std::size_t l = 0; l < mm; ++l) acc[k * mm + l] += h * x[l];
                });
            for (std::uint32_t k = 0; k < batch.count; ++k)
                for (std::size_t l = 0; l < mm; ++l) Y[l][batch.rows[k]] = acc[k * mm + l];
        }
    }
}

template <class T>
void matvec_matfree(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n) {
    sigma_detail::symmetric_product(ctx, v, sigma, n, false, nullptr);
}

template <class T>
void matvec_dressed(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n) {
    // One report per width and process.
    static std::atomic<int> calls{0};
    if (calls.fetch_add(1) != 0) {
        sigma_detail::symmetric_product(ctx, v, sigma, n, true, nullptr);
        return;
    }
    const int t_max = omp_get_max_threads();
    std::vector<std::uint64_t> counts(5 * static_cast<std::size_t>(t_max), 0);
    const auto start = std::chrono::steady_clock::now();
    sigma_detail::symmetric_product(ctx, v, sigma, n, true, counts.data());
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

template <class T>
void matvec_dual_order(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n) {
    namespace sd = sigma_detail;
    if (n == 0) return;
    const ABIndex<T>& ix = ctx.ab_index;
    const DenseIntegrals ints(ctx.h1, ctx.eri, static_cast<std::size_t>(ctx.n_orb));
    const std::vector<RowBatch> batches = group_batches(ix, 0, n);
    sd::ProductWalkers<T> pw(ctx, n, true, 0, "the dual-order product");
    const int threads = pw.threads;
    require_memory(sat_mul(n, 2 * sizeof(double)), "the dual-order product's vectors");
    require_memory(sat_mul(n, sizeof(double)), "the dual-order product's alpha-order vector");
    std::vector<double> w(n), r(n, 0.0), wa(n);
    const std::int64_t rows = static_cast<std::int64_t>(n);
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
    const std::int64_t n_beta = static_cast<std::int64_t>(ix.beta_strings.size());
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < rows; ++p) wa[p] = v[ix.alpha_group_dets[p]];
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            double acc[kBatchRows];
            for (std::uint32_t k = 0; k < batch.count; ++k)
                acc[k] = ctx.diag[batch.rows[k]] * v[batch.rows[k]];
            pw.walkers.mine().template visit<PairRule::kAll, true>(
                batch, kChannelSameAlpha | kChannelMixed,
                [&](auto, std::uint32_t k, std::uint32_t, std::uint64_t p, int, double h) {
                    acc[k] += h * wa[p];
                });
            for (std::uint32_t k = 0; k < batch.count; ++k) sigma[batch.rows[k]] = acc[k];
        }
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < rows; ++p) w[p] = v[ix.beta_group_dets[p]];
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t b = 0; b < n_beta; ++b) {
            const std::uint64_t o = ix.beta_group_offsets[b], e = ix.beta_group_offsets[b + 1];
            if (e - o < 2) continue;
            const T& Bs = ix.beta_strings[b];
            for (std::uint64_t x = o; x < e; ++x) {
                const T& Ax = ix.beta_group_alphas[x];
                double acc = 0.0;
                for (std::uint64_t y = o; y < e; ++y) {
                    if (y == x) continue;
                    const T& Ay = ix.beta_group_alphas[y];
                    const int d = popcount(bit_xor(Ax, Ay));
                    if (d != 2 && d != 4) continue;
                    const int type = d == 2 ? kSameBetaSingle : kSameBetaDouble;
                    acc += connection_element(Ax, Bs, Ay, Bs, type, ints) * w[y];
                }
                r[x] += acc;
            }
        }
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < rows; ++p) sigma[ix.beta_group_dets[p]] += r[p];
    }
}

}  // namespace velnor_core::fe
