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
#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

namespace sigma_detail {

constexpr std::uint32_t kNoAlpha = std::numeric_limits<std::uint32_t>::max();

// A thread's Coulomb matrix of the alpha string of its current row.
struct CoulombCache {
    double* J;
    std::uint32_t alpha_id = kNoAlpha;

    template <class T>
    void update(const SigmaContext<T>& ctx, std::uint32_t a) {
        if (J == nullptr || a == alpha_id) return;
        string_coulomb_matrix(ctx.ab_index.alpha_strings[a], ctx.eri, ctx.n_orb, J);
        alpha_id = a;
    }
};

// Element of a visited pair; beta singles through J.
template <class T>
inline double element(const SigmaContext<T>& ctx, const DenseIntegrals& ints, const double* J,
                      const T& A, const T& B, int type, const T& Aj, const T& Bj) {
    if (type == kSameAlphaSingle && J != nullptr)
        return string_single_element(B, Bj, ctx.h1, ctx.eri, J, ctx.n_orb);
    return connection_element(A, B, Aj, Bj, type, ints);
}

// Visits the partners j of row i that `want(j, type)` accepts and calls
// f(j, H_ij); beta singles go through the thread's J when it keeps one.
template <class T, class Want, class F>
inline void walk_row(const SigmaContext<T>& ctx, const DenseIntegrals& ints, std::size_t i,
                     CoulombCache& jc, Want&& want, F&& f) {
    const ABIndex<T>& ix = ctx.ab_index;
    jc.update(ctx, ix.det_alpha_id[i]);
    const T& A = ix.alpha_strings[ix.det_alpha_id[i]];
    const T& B = ix.beta_strings[ix.det_beta_id[i]];
    // The alpha half of a mixed double (orbitals, sign, integral block) is
    // shared by all partners in one neighbour group.
    const std::size_t n = static_cast<std::size_t>(ctx.n_orb);
    const T* last_aj = nullptr;
    double sign_a = 0.0;
    const double* block = nullptr;
    for_each_partner(ix, i, [&](std::uint32_t j, int type, const T& Aj, const T& Bj) {
        if (!want(j, type)) return;
        if (type != kMixedDouble) {
            f(j, element(ctx, ints, jc.J, A, B, type, Aj, Bj));
            return;
        }
        if (&Aj != last_aj) {
            const int pa = lowest_set_bit(bit_andnot(A, Aj));
            const int qa = lowest_set_bit(bit_andnot(Aj, A));
            sign_a = string_excitation_phase(pa, qa, Aj);
            block = ctx.eri.data() + (static_cast<std::size_t>(pa) * n + qa) * n * n;
            last_aj = &Aj;
        }
        const int pb = lowest_set_bit(bit_andnot(B, Bj));
        const int qb = lowest_set_bit(bit_andnot(Bj, B));
        f(j, sign_a * string_excitation_phase(pb, qb, Bj) *
                 block[static_cast<std::size_t>(pb) * n + qb]);
    });
}

inline bool every_partner(std::uint32_t, int) { return true; }

template <class T>
inline DenseIntegrals integrals_of(const SigmaContext<T>& ctx) {
    return DenseIntegrals(ctx.h1, ctx.eri, static_cast<std::size_t>(ctx.n_orb));
}

inline std::size_t j_bytes(int n_orb) {
    return static_cast<std::size_t>(n_orb) * static_cast<std::size_t>(n_orb) * sizeof(double);
}

// Full-matrix row i: diag[i] v[i] + sum_j H_ij v[j].
template <class T>
inline double full_row(const SigmaContext<T>& ctx, const DenseIntegrals& ints, std::size_t i,
                       const double* v, CoulombCache& jc) {
    double acc = ctx.diag[i] * v[i];
    walk_row(ctx, ints, i, jc, every_partner, [&](std::uint32_t j, double h) { acc += h * v[j]; });
    return acc;
}

// Rows [lo, hi) of the full-matrix product into out[i - lo].
template <class T>
void full_rows(const SigmaContext<T>& ctx, const double* v, double* out, std::size_t lo,
               std::size_t hi) {
    if (lo >= hi) return;
    const int threads = sigma_threads(hi - lo, j_bytes(ctx.n_orb), "the row product");
    std::vector<double> jbuf(static_cast<std::size_t>(threads) * j_bytes(ctx.n_orb) /
                             sizeof(double));
    const DenseIntegrals ints = integrals_of(ctx);
    const std::int64_t b = static_cast<std::int64_t>(lo), e = static_cast<std::int64_t>(hi);
#pragma omp parallel num_threads(threads)
    {
        CoulombCache jc{jbuf.data() + static_cast<std::size_t>(omp_get_thread_num()) *
                                          ctx.n_orb * ctx.n_orb};
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t i = b; i < e; ++i)
            out[i - b] = full_row(ctx, ints, static_cast<std::size_t>(i), v, jc);
    }
}

// Upper-triangle product; with_j caches J per thread, counts (5 per thread)
// when not null.
template <class T>
void symmetric_product(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n,
                       bool with_j, std::uint64_t* counts) {
    diagonal_pass(ctx.diag.data(), v, sigma, n);
    const std::size_t per_thread =
        sat_add(sat_mul(n, sizeof(double)), with_j ? j_bytes(ctx.n_orb) : std::size_t{0});
    const int threads = sigma_threads(n, per_thread, "the symmetric product's scratch vectors");
    std::vector<double> jbuf(with_j ? static_cast<std::size_t>(threads) * ctx.n_orb * ctx.n_orb
                                    : 0);
    std::vector<CoulombCache> caches(static_cast<std::size_t>(threads), CoulombCache{nullptr});
    if (with_j)
        for (int t = 0; t < threads; ++t)
            caches[static_cast<std::size_t>(t)].J =
                jbuf.data() + static_cast<std::size_t>(t) * ctx.n_orb * ctx.n_orb;
    const DenseIntegrals ints = integrals_of(ctx);
    symmetric_accumulate(n, threads, sigma, [&](std::size_t i, int t, double* s) {
        const double vi = v[i];
        double acc = 0.0;
        std::uint64_t* c = counts ? counts + 5 * static_cast<std::size_t>(t) : nullptr;
        walk_row(
            ctx, ints, i, caches[static_cast<std::size_t>(t)],
            [&](std::uint32_t j, int type) {
                if (j <= i) return false;
                if (c) ++c[type];
                return true;
            },
            [&](std::uint32_t j, double h) {
                s[j] += vi * h;
                acc += h * v[j];
            });
        s[i] += acc;
    });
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
    const int threads = sigma_threads(n, sd::j_bytes(ctx.n_orb) + m * sizeof(double),
                                      "the block product");
    const std::size_t nn = static_cast<std::size_t>(ctx.n_orb) * ctx.n_orb;
    std::vector<double> jbuf(static_cast<std::size_t>(threads) * nn);
    std::vector<double> accbuf(static_cast<std::size_t>(threads) * m);
    const DenseIntegrals ints = sd::integrals_of(ctx);
    const std::int64_t rows = static_cast<std::int64_t>(n);
#pragma omp parallel num_threads(threads)
    {
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        sd::CoulombCache jc{jbuf.data() + t * nn};
        double* acc = accbuf.data() + t * m;
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ii = 0; ii < rows; ++ii) {
            const std::size_t i = static_cast<std::size_t>(ii);
            for (int k = 0; k < m; ++k) acc[k] = ctx.diag[i] * X[k][i];
            sd::walk_row(ctx, ints, i, jc, sd::every_partner, [&](std::uint32_t j, double h) {
                for (int k = 0; k < m; ++k) acc[k] += h * X[k][j];
            });
            for (int k = 0; k < m; ++k) Y[k][i] = acc[k];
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
    const DenseIntegrals ints = sd::integrals_of(ctx);
    const std::size_t nn = static_cast<std::size_t>(ctx.n_orb) * ctx.n_orb;
    const int threads = sigma_threads(n, sd::j_bytes(ctx.n_orb), "the dual-order product");
    require_memory(sat_mul(n, 2 * sizeof(double)), "the dual-order product's vectors");
    std::vector<double> jbuf(static_cast<std::size_t>(threads) * nn);
    std::vector<double> w(n), r(n, 0.0);
    const std::int64_t rows = static_cast<std::int64_t>(n);
    const std::int64_t n_beta = static_cast<std::int64_t>(ix.beta_strings.size());
#pragma omp parallel num_threads(threads)
    {
        sd::CoulombCache jc{jbuf.data() + static_cast<std::size_t>(omp_get_thread_num()) * nn};
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ii = 0; ii < rows; ++ii) {
            const std::size_t i = static_cast<std::size_t>(ii);
            double acc = ctx.diag[i] * v[i];
            sd::walk_row(
                ctx, ints, i, jc,
                [](std::uint32_t, int type) {
                    return type != kSameBetaSingle && type != kSameBetaDouble;
                },
                [&](std::uint32_t j, double h) { acc += h * v[j]; });
            sigma[i] = acc;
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
