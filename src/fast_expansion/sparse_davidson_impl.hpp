// Sparse products and the sparse Davidson solver; included by the per-width
// translation unit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/argument_checks.hpp"
#include "core/atomic_add.hpp"
#include "core/elapsed_time.hpp"
#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/active_set.hpp"
#include "fast_expansion/determinant_submatrix.hpp"
#include "fast_expansion/partner_batches.hpp"
#include "fast_expansion/sparse_davidson.hpp"
#include "fast_expansion/vector_kernels.hpp"

namespace velnor_core::fe {

namespace sparse_detail {

// Columns of H over an active list: start(j) for every column j first (false
// skips the column), then add(j, i, H_ij) for every partner i of each column
// that was not skipped.
template <class T, class Start, class Add>
void for_active_columns(const SigmaContext<T>& ctx, const std::uint32_t* active, std::size_t count,
                        Start&& start, Add&& add) {
    const std::int64_t len = static_cast<std::int64_t>(count);
    // The list length, not the size of the determinant space, sets the team, at a grain of 512
    // columns per thread.
    const int threads = threads_for_work(len, 512);
    const ABIndex<T>& ix = ctx.ab_index;
    std::vector<std::uint32_t> sorted;
    const std::vector<RowBatch> batches = list_batches(ix, active, count, sorted);
    const PartnerTables<T> tables(ix, ctx.n_orb);
    // The last argument leaves out the per-thread Coulomb matrix that the full-matrix product asks
    // for.
    PartnerWalkers<T> walkers(ix, tables, ctx.h1, ctx.eri, ctx.n_orb, threads, false);
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
    for (std::int64_t x = 0; x < nb; ++x) {
        const RowBatch& batch = batches[static_cast<std::size_t>(x)];
        bool on[kBatchRows];
        // The whole batch is started before its partners are visited, because the visitor names a
        // column by its position k in the batch and needs the flag of that column by then.
        for (std::uint32_t k = 0; k < batch.count; ++k) on[k] = start(batch.rows[k]);
        walkers.mine().template visit<PairRule::kAll, true>(
                batch, kAllChannels,
                [&](auto, std::uint32_t k, std::uint32_t i, std::uint64_t, int, double h) {
                    // Under kAll a pair with both members in the list is met from each side, once
                    // per column, so add must write the partner's entry alone. Partners outside
                    // the list are reported too.
                    if (on[k]) add(batch.rows[k], i, h);
                });
    }
}

}  // namespace sparse_detail

// Adds to w the columns of H named in `active`, each times its entry of v. The caller clears w
// first and sees to it that v vanishes outside the list, as other entries are not read. The result
// is dense: with active = {2, 5}, w[2] gains diag[2] * v[2] and H_25 * v[5], and an unlisted
// partner 9 gains H_92 * v[2] + H_95 * v[5]. Columns on different threads can share a partner,
// hence the atomic additions; their order, and so the last bits, may vary between runs.
template <class T>
void sparse_matvec(const SigmaContext<T>& ctx, const std::uint32_t* active, std::size_t count,
                   const double* v, double* w) {
    sparse_detail::for_active_columns(
        ctx, active, count,
        [&](std::uint32_t j) {
            // A column with a vanishing coefficient would add nothing of use, so its partners are
            // not added either.
            if (std::abs(v[j]) < 1e-300) return false;
            atomic_add(w[j], ctx.diag[j] * v[j]);
            return true;
        },
        [&](std::uint32_t j, std::uint32_t i, double h) { atomic_add(w[i], h * v[j]); });
}

// The same product for b vectors over one list, normally the union of their active sets. Each
// element H_ij is evaluated once and used for all b vectors, which is the gain over b separate
// calls. Like sparse_matvec it adds to w, so the caller clears the outputs.
template <class T>
void sparse_block_matvec(const SigmaContext<T>& ctx, const std::uint32_t* active,
                         std::size_t count, const double* const* t, double* const* w, int b) {
    sparse_detail::for_active_columns(
        ctx, active, count,
        [&](std::uint32_t j) {
            for (int l = 0; l < b; ++l)
                if (std::abs(t[l][j]) >= 1e-300) atomic_add(w[l][j], ctx.diag[j] * t[l][j]);
            // No column is skipped as a whole, since a column of the union may be zero in one
            // vector and not in another; the test is made per vector instead.
            return true;
        },
        [&](std::uint32_t j, std::uint32_t i, double h) {
            // Vectors whose own active set lacks column j hold a zero there and are passed over,
            // which saves their atomic additions.
            for (int l = 0; l < b; ++l)
                if (std::abs(t[l][j]) >= 1e-300) atomic_add(w[l][i], h * t[l][j]);
        });
}

namespace sparse_detail {

using Clock = std::chrono::steady_clock;

// Seconds summed over the iterations, by phase. The block path books its orthonormalisation and
// image correction under proj, so ortho and htcorr cover the single-vector path alone.
struct Timers {
    double eig = 0, ritz = 0, resid = 0, trunc = 0, mv = 0, ortho = 0, htcorr = 0, proj = 0;
};

using Vec = std::vector<double>;

// Two passes of modified Gram-Schmidt of t against V[0..m), accumulating the
// projections into c; returns the norm before normalisation.
inline double orthonormalize(Vec& t, const std::vector<Vec>& V, std::size_t m,
                             std::vector<double>& c) {
    const std::size_t n = t.size();
    c.assign(m, 0.0);
    // The second pass removes what rounding left of the first. Adding both passes into c keeps the
    // identity t_in = sum_j c_j V_j + nu * t_out, on which correct_image rests. With V_0 = (1, 0)
    // and t = (3, 4) the passes take 3 and then 0, giving c = {3}, nu = 4 and t = (0, 1). The
    // vectors V[0..m) must already be orthonormal.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t j = 0; j < m; ++j) {
            const double p = parallel_dot(t.data(), V[j].data(), n);
            parallel_axpy(-p, V[j].data(), t.data(), n);
            c[j] += p;
        }
    // Callers compare this norm with their thresholds before they divide by it or store t: a tiny
    // value means that t lay in the span of V.
    return normalize_parallel(t.data(), n);
}

// Shifted corrections of a block lie close together: a candidate keeping less
// than this share of its norm after orthogonalisation is dropped, since its
// image, corrected by 1/nu, would scale the rounding errors of the stored
// images by as much and corrupt the projected matrix.
inline constexpr double kBlockIndependence = 1e-4;

// w <- (w - sum_j c_j W_j) / nu: the image of the orthonormalised vector.
inline void correct_image(Vec& w, const std::vector<Vec>& W, const std::vector<double>& c,
                          double nu) {
    // By linearity, the combination that turned t into the new basis vector turns H t into that
    // vector's image, so no second product is needed. With c = {3} and nu = 4, w becomes w / 4 -
    // 0.75 * W_0. It must run before the new image joins W, with the c and nu of the same
    // orthonormalize call, and nu must not be zero.
    const std::size_t n = w.size();
    parallel_scale(1.0 / nu, w.data(), n);
    for (std::size_t j = 0; j < c.size(); ++j) parallel_axpy(-c[j] / nu, W[j].data(), w.data(), n);
}

// The start without a guess, for a solver that follows one vector: the
// lowest Ritz vector of davidson_solve at one state from its own completed
// start (the start block's lowest eigenvectors, the spares with their seeded
// part), refined (at most max_iter iterations) to a residual norm of
// kStartResidual, by which its spare test has told which state leads lowest.
// `products` counts the products.
inline constexpr double kStartResidual = 1e-2;

template <class T>
Vec default_start(const SigmaContext<T>& ctx, const MatVec& matvec, int max_iter,
                  int& products) {
    DavidsonParams q;
    q.max_iter = max_iter;
    q.residual_tol = kStartResidual;
    q.energy_tol = 0.0;
    q.verbose = 0;
    // Wraps the caller's product so that the products of the short solve enter the totals that the
    // main solver reports.
    const MatVec counted = [&](const double* x, double* y, std::size_t len) {
        ++products;
        matvec(x, y, len);
    };
    // The solve's result is a temporary, so its vector is moved out instead of copied.
    return std::move(davidson_solve(counted, ctx.diag, ctx.diag.size(), q, {}, {},
                                    determinant_submatrix(ctx.dets, ctx.h1, ctx.eri, ctx.n_orb))
                         .eigenvectors.front());
}

}  // namespace sparse_detail

// Each iteration solves the projected problem, forms the Ritz vector x with its image y, tests for
// convergence, restarts a full basis, and otherwise extends it by a block or a single correction
// vector. Between iterations V and W both hold m vectors, V is orthonormal up to rounding, W[j] is
// the image of V[j], and the leading m x m part of Mat holds their dot products. Code that adds or
// replaces vectors must update all of these together.
template <class T>
DavidsonResult sparse_davidson_solve(const SigmaContext<T>& ctx, const MatVec& matvec,
                                     std::size_t n, const SparseDavidsonParams& p,
                                     const std::vector<double>& guess) {
    namespace sd = sparse_detail;
    using Vec = sd::Vec;
    // Tested ahead of the minimum over the diagonal below, which needs at least one element.
    if (n == 0) argument_error("sparse_davidson_solve: the dimension n must be at least 1");
    check_at_least(p.max_iter, 1, "max_iter");
    // A restart can shrink the basis to one vector, and there must be room for one more; with a
    // limit of 1 the basis would be full at every iteration and could not grow.
    if (p.max_subspace < 2)
        argument_error("max_subspace must be at least 2 for the sparse Davidson solver, got " +
                       std::to_string(p.max_subspace));
    if (!guess.empty()) check_same_length("guess", guess.size(), "the dimension n", n);
    check_same_length("the context's determinant list", ctx.dets.size(), "the dimension n", n);
    check_same_length("the context's diagonal", ctx.diag.size(), "the dimension n", n);
    // Active lists store determinant indices as 32-bit integers.
    check_u32_count(n, "sparse_davidson_solve: the determinant list");
    if (!matvec) argument_error("sparse_davidson_solve: the matrix-vector product must be set");
    const int max_sub = p.max_subspace;
    // A block never holds more than max_sub - m vectors.
    const int block = std::clamp(p.davidson_block_size, 1, max_sub);
    // Checked before the large vectors are allocated; without a guess the estimate also covers the
    // short solve that makes the start.
    require_memory(sparse_davidson_memory_bytes(n, p, guess.empty()), "the sparse Davidson basis");
    const std::vector<double>& diag = ctx.diag;
    const double dmin = *std::min_element(diag.begin(), diag.end());

    DavidsonResult result;
    result.eigenvalues.assign(1, 0.0);
    result.eigenvectors.assign(1, Vec(n, 0.0));
    ActiveSetState st(p, n);
    const ActiveSizes& sz = st.sizes;
    if (p.verbose >= 1) {
        StreamFormatGuard guard(std::cout);
        std::cout << "  Sparse-Davidson: N=" << n;
        if (p.sparse_K_schedule.empty()) {
            std::cout << ", K=" << sz.k_base << " (ratio=" << std::fixed << std::setprecision(2)
                      << p.sparse_truncation_ratio << ", warm=" << p.sparse_n_warm_iters;
            if (p.sparse_warm_ratio > 0) std::cout << " @" << p.sparse_warm_ratio;
            if (sz.n_rand > 0) std::cout << ", rand=" << sz.n_rand;
            std::cout << ")";
        } else {
            std::cout << ", K_schedule=[";
            const std::size_t shown = std::min<std::size_t>(6, p.sparse_K_schedule.size());
            for (std::size_t x = 0; x < shown; ++x)
                std::cout << (x ? ", " : "") << p.sparse_K_schedule[x];
            if (p.sparse_K_schedule.size() > 6) std::cout << ", ...";
            std::cout << "] (last repeats)";
        }
        if (p.sparse_ucb_kappa > 0)
            std::cout << ", ucb_k=" << std::setprecision(2) << p.sparse_ucb_kappa;
        std::cout << std::endl;
    }

    std::vector<Vec> V, W;
    // Row-major with the fixed stride max_sub, so entries keep their place while m grows: with
    // max_sub = 40, Mat(2, 3) is M[83]. Entries beyond the leading m x m part may be left from
    // before a restart and are rewritten before they are read.
    std::vector<double> M(static_cast<std::size_t>(max_sub) * max_sub, 0.0);
    auto Mat = [&](std::size_t r, std::size_t c) -> double& { return M[r * max_sub + c]; };
    Vec x(n, 0.0), y(n, 0.0), r(n, 0.0), t(n, 0.0), w(n, 0.0);
    // Holds the previous Ritz vector and takes memory just when the momentum term is on.
    Vec x_prev(p.sparse_momentum_beta > 0 ? n : 0, 0.0);
    // `streak` counts successive iterations whose energy change was below energy_tol.
    int n_full = 0, n_sparse = 0, streak = 0;
    double e_prev = 0.0;
    sd::Timers tm;

    // Start vector and its image.
    Vec v0 = guess.empty() ? sd::default_start(ctx, matvec, p.max_iter, n_full) : guess;
    normalize_parallel(v0.data(), n);
    {
        const auto t0 = sd::Clock::now();
        Vec w0(n, 0.0);
        // A start size of 0 or of at least n means the full product of the untruncated start.
        const bool sparse0 = sz.k0 > 0 && sz.k0 < n;
        if (sparse0) {
            // The truncated start vector itself enters the basis, so that
            // W_0 = H V_0 holds exactly.
            std::vector<std::uint32_t> a0;
            top_k_active(a0, v0.data(), n, sz.k0, nullptr);
            Vec kept(n, 0.0);
            for (std::uint32_t i : a0) kept[i] = v0[i];
            v0.swap(kept);
            // Dropping components shortened the vector, so it is scaled back to unit length before
            // its image is taken; otherwise Mat(0, 0) would not be a Rayleigh quotient.
            normalize_parallel(v0.data(), n);
            sparse_matvec(ctx, a0.data(), a0.size(), v0.data(), w0.data());
            n_sparse = 1;
        } else {
            matvec(v0.data(), w0.data(), n);
            ++n_full;
        }
        if (p.verbose >= 2) {
            StreamFormatGuard guard(std::cout);
            std::cout << "  Initial " << (sparse0 ? "sparse" : "full") << " matvec";
            if (sparse0) std::cout << " (K=" << sz.k0 << ")";
            std::cout << ": " << std::fixed << std::setprecision(2) << seconds_since(t0) << "s"
                      << std::endl;
        }
        V.push_back(std::move(v0));
        W.push_back(std::move(w0));
    }
    Mat(0, 0) = parallel_dot(V[0].data(), W[0].data(), n);
    std::size_t m = 1;

    bool converged = false;
    double last_de = 0.0, rnorm = 0.0, energy = 0.0;
    bool res_pass = false;
    std::vector<double> A, Q, coef;
    for (int it = 0; it < p.max_iter; ++it) {
        auto t0 = sd::Clock::now();
        // Packs the leading block from stride max_sub to stride m. The copy is needed because
        // jacobi_eigen works in place and leaves the eigenvalues on the diagonal of A, while Mat
        // must survive for the next iteration.
        A.assign(m * m, 0.0);
        for (std::size_t a = 0; a < m; ++a)
            for (std::size_t b = 0; b < m; ++b) A[a * m + b] = Mat(a, b);
        jacobi_eigen(A, static_cast<int>(m), Q);
        std::size_t o = 0;
        // The eigenvalues are not taken to be sorted, so the lowest is searched for; its
        // eigenvector is column o of Q.
        for (std::size_t k = 1; k < m; ++k)
            if (ascending_nan_last(A[k * m + k], A[o * m + o])) o = k;
        energy = A[o * m + o];
        result.eigenvalues[0] = energy;
        tm.eig += seconds_since(t0);

        t0 = sd::Clock::now();
        std::fill(x.begin(), x.end(), 0.0);
        std::fill(y.begin(), y.end(), 0.0);
        // Applying the same coefficients to V and W gives the Ritz vector and its image without
        // another product, so the residual below costs vector work alone.
        for (std::size_t j = 0; j < m; ++j) {
            parallel_axpy(Q[j * m + o], V[j].data(), x.data(), n);
            parallel_axpy(Q[j * m + o], W[j].data(), y.data(), n);
        }
        tm.ritz += seconds_since(t0);
        t0 = sd::Clock::now();
        parallel_residual(y.data(), energy, x.data(), r.data(), n);
        rnorm = std::sqrt(parallel_dot(r.data(), r.data(), n));
        check_finite_ritz("sparse_davidson_solve", it + 1, 0, energy, rnorm);
        result.residual_norm = rnorm;
        result.n_iters = it + 1;
        tm.resid += seconds_since(t0);

        // The comparison is strict, so a tolerance of 0 turns this test off.
        res_pass = p.residual_tol > rnorm;
        bool en_pass = false;
        // The first iteration has no earlier energy to compare with.
        if (it >= 1) {
            last_de = std::abs(energy - e_prev);
            if (p.energy_tol > 0 && p.energy_tol > last_de) {
                ++streak;
                // The third small change in a row passes. With energy_tol = 1e-7, changes of 5e-8,
                // 3e-8 and 2e-8 stop the solver, while a change of 2e-7 among them sets the count
                // back to 0.
                en_pass = streak > 2;
            } else {
                streak = 0;
            }
        }
        if (p.verbose >= 2) {
            StreamFormatGuard guard(std::cout);
            std::cout << "  SD iter " << std::setw(3) << it + 1 << "  E = " << std::fixed
                      << std::setprecision(10) << energy << "  |r| = " << std::scientific
                      << std::setprecision(2) << rnorm << "  k = " << m;
            if (it >= 1) std::cout << "  |dE| = " << last_de;
            std::cout << std::endl;
        }
        if (res_pass || en_pass) {
            converged = true;
            break;
        }

        // The restart follows the convergence test, so a converged pair is returned without it. It
        // uses up an iteration: the loop then solves the smaller projected problem before it forms
        // a new correction.
        if (m >= static_cast<std::size_t>(max_sub)) {
            const std::size_t keep =
                std::min<std::size_t>(static_cast<std::size_t>(std::max(p.sparse_thick_restart_size, 0)), m);
            // Sizes of 1, 0 or below all collapse the basis to the current Ritz vector. x is a
            // unit combination of orthonormal vectors, so it needs no new normalisation, and y is
            // already its image.
            if (keep <= 1) {
                V.assign(1, x);
                W.assign(1, y);
                Mat(0, 0) = parallel_dot(x.data(), y.data(), n);
                m = 1;
            } else {
                std::vector<std::size_t> idx(m);
                std::iota(idx.begin(), idx.end(), std::size_t{0});
                // Puts the indices of the `keep` lowest Ritz values first, in ascending order; the
                // order of the rest does not matter.
                std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(keep),
                                  idx.end(), [&](std::size_t a, std::size_t b) {
                                      return ascending_nan_last(A[a * m + a], A[b * m + b]);
                                  });
                std::vector<Vec> V2(keep, Vec(n, 0.0)), W2(keep, Vec(n, 0.0));
                for (std::size_t l = 0; l < keep; ++l)
                    for (std::size_t j = 0; j < m; ++j) {
                        // V and W are rotated by the same columns of Q, which keeps each stored
                        // image matched to its vector.
                        parallel_axpy(Q[j * m + idx[l]], V[j].data(), V2[l].data(), n);
                        parallel_axpy(Q[j * m + idx[l]], W[j].data(), W2[l].data(), n);
                    }
                V.swap(V2);
                W.swap(W2);
                // Recomputed from the rotated vectors instead of set to the Ritz values, so that
                // Mat agrees with what is stored. One triangle is evaluated and mirrored, which
                // keeps the matrix symmetric for the Jacobi solver.
                for (std::size_t l = 0; l < keep; ++l)
                    for (std::size_t j = 0; j <= l; ++j)
                        Mat(l, j) = Mat(j, l) = parallel_dot(V[l].data(), W[j].data(), n);
                m = keep;
            }
            if (p.verbose >= 2)
                std::cout << "  Sparse-Davidson restart at iter " << it + 1 << " (kept "
                          << std::max<std::size_t>(keep, 1) << " vectors)" << std::endl;
            // The restarted basis contains the current Ritz vector, so the next energy repeats
            // this one up to rounding. Clearing the count keeps that empty change from completing
            // a streak begun before the restart.
            streak = 0;
            e_prev = energy;
            continue;
        }

        // Correction vector, shifted as in davidson_solve.
        const double shift = correction_shift(energy, dmin);
        {
            const std::int64_t len = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
            for (std::int64_t i = 0; i < len; ++i) t[i] = -r[i] / guarded_denominator(diag[i] - shift);
            // Adds the multiple of the preconditioned Ritz vector that makes t orthogonal to x.
            // Here s1 is x . D^-1 x and s2 is x . t, D being the guarded shifted diagonal. With s1
            // = 0.5 and s2 = 0.02, eps is -0.04 and the new overlap is 0.02 - 0.04 * 0.5 = 0.
            if (p.sparse_olsen_correction) {
                const auto [s1, s2] = ordered_sums<2>(
                    len, vector_threads(n), [&](std::int64_t i, std::array<double, 2>& s) {
                        s[0] += x[i] * x[i] / guarded_denominator(diag[i] - shift);
                        s[1] += x[i] * t[i];
                    });
                // With s1 near zero the quotient would blow up, so t stays as it was.
                if (std::abs(s1) > 1e-30) {
                    const double eps = -s2 / s1;
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
                    for (std::int64_t i = 0; i < len; ++i)
                        t[i] += eps * x[i] / guarded_denominator(diag[i] - shift);
                }
            }
            // Adds a share of the last change of the Ritz vector. At the first iteration x_prev
            // still holds zeros, and the difference would be x itself, so the term is left out and
            // x just recorded.
            if (p.sparse_momentum_beta > 0) {
                if (it >= 1) {
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
                    for (std::int64_t i = 0; i < len; ++i)
                        t[i] += p.sparse_momentum_beta * (x[i] - x_prev[i]);
                }
                x_prev = x;
            }
        }

        std::uint64_t k = 0;
        // Block builds several corrections and returns to the top of the loop; the other paths
        // share the single-vector code below it.
        const ProductPath path = product_path(st, it, k);
        if (path == ProductPath::Block) {
            t0 = sd::Clock::now();
            // Limits the block to the free places in the basis: with max_sub = 40, m = 38 and
            // block = 4, two vectors are made. The restart above has ensured at least one place.
            const int b_count = std::min(block, max_sub - static_cast<int>(m));
            double dbar = 0.0;
            for (double d : diag) dbar += d;
            dbar /= static_cast<double>(n);
            // Spacing of the shifts within the block, spreading them over less than half the
            // distance from the shift to the mean diagonal. With dbar - shift = 8 and four vectors
            // h is 1, and the offsets are 0, 1, 2 and 3. The floor of 0.1 keeps the shifts
            // distinct when the mean lies close to the shift or below it; a single vector needs no
            // spacing.
            const double h = b_count == 1 ? 0.0 : std::max(0.1, dbar - shift) / (2.0 * b_count);
            std::vector<Vec> tb(static_cast<std::size_t>(b_count), Vec(n)),
                wb(static_cast<std::size_t>(b_count), Vec(n, 0.0));
            std::vector<std::uint32_t> uni;
            for (int l = 0; l < b_count; ++l) {
                Vec& tl = tb[static_cast<std::size_t>(l)];
                const std::int64_t len = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
                // The block starts from the residual itself, so the Olsen and momentum terms added
                // to t do not enter it. Vector 0 has the plain shift.
                for (std::int64_t i = 0; i < len; ++i)
                    tl[i] = -r[i] / guarded_denominator(diag[i] - shift - l * h);
                const auto al = select_block_vector(st, tl, r, k);
                uni.insert(uni.end(), al.begin(), al.end());
            }
            // Sorting brings equal indices together so that unique can drop them: sets {3, 7} and
            // {5, 7} give {3, 5, 7}. A repeated index would hand its column to the product twice.
            std::sort(uni.begin(), uni.end());
            uni.erase(std::unique(uni.begin(), uni.end()), uni.end());
            tm.trunc += seconds_since(t0);
            t0 = sd::Clock::now();
            std::vector<const double*> tin(tb.size());
            std::vector<double*> wout(wb.size());
            for (std::size_t l = 0; l < tb.size(); ++l) {
                tin[l] = tb[l].data();
                wout[l] = wb[l].data();
            }
            sparse_block_matvec(ctx, uni.data(), uni.size(), tin.data(), wout.data(), b_count);
            // One walk over the union counts as one sparse product, whatever the number of
            // vectors.
            ++n_sparse;
            const double mv = seconds_since(t0);
            tm.mv += mv;
            if (p.verbose >= 2) {
                StreamFormatGuard guard(std::cout);
                std::cout << "    block_sparse K_union=" << uni.size() << " n_new=" << b_count
                          << "  mv=" << std::fixed << std::setprecision(3) << mv << "s"
                          << std::endl;
            }
            t0 = sd::Clock::now();
            // Candidates are taken one at a time, because each must also be orthogonal to those
            // just accepted; m grows inside the loop.
            for (int l = 0; l < b_count && m < static_cast<std::size_t>(max_sub); ++l) {
                Vec& tl = tb[static_cast<std::size_t>(l)];
                Vec& wl = wb[static_cast<std::size_t>(l)];
                const double raw = std::sqrt(parallel_dot(tl.data(), tl.data(), n));
                const double nu = sd::orthonormalize(tl, V, m, coef);
                // The first test catches a vanishing vector, the second one that lay almost within
                // the basis. With raw = 2 the limit is 2e-4, so a remainder of 1e-4 is dropped
                // together with its image.
                if (nu < 1e-14 || nu < sd::kBlockIndependence * raw) continue;
                sd::correct_image(wl, W, coef, nu);
                V.push_back(std::move(tl));
                W.push_back(std::move(wl));
                // Runs after both vectors are stored, since j = m gives the new diagonal element.
                // For m = 2 it fills row 2 and column 2, three products in all.
                for (std::size_t j = 0; j <= m; ++j)
                    Mat(m, j) = Mat(j, m) = parallel_dot(V[m].data(), W[j].data(), n);
                ++m;
            }
            tm.proj += seconds_since(t0);
            e_prev = energy;
            continue;
        }

        t0 = sd::Clock::now();
        Selection sel;
        if (path == ProductPath::Sparse) sel = select_active_set(st, t, r, it, k);
        tm.trunc += seconds_since(t0);
        t0 = sd::Clock::now();
        std::fill(w.begin(), w.end(), 0.0);
        // The selection decides, not the path, since a Sparse path may still end in a full
        // product. The product comes before the orthonormalisation, which would fill in the
        // entries that truncation removed and so undo the saving; the image is corrected
        // afterwards instead. sparse_matvec adds to its output, hence the clearing of w above.
        if (sel.sparse) {
            sparse_matvec(ctx, sel.active.data(), sel.active.size(), t.data(), w.data());
            ++n_sparse;
        } else {
            matvec(t.data(), w.data(), n);
            ++n_full;
        }
        const double mv = seconds_since(t0);
        tm.mv += mv;
        t0 = sd::Clock::now();
        const double nu = sd::orthonormalize(t, V, m, coef);
        tm.ortho += seconds_since(t0);
        // Nothing new is left in t, and dividing by nu would magnify rounding errors. The basis
        // stays as it is, so the next energy repeats; the count is cleared to keep that from
        // looking like convergence. The product already made remains in the totals.
        if (nu < 1e-14) {
            if (p.verbose >= 2)
                std::cout << "  Sparse-Davidson: trial vector linearly dependent, skipping"
                          << std::endl;
            streak = 0;
            e_prev = energy;
            continue;
        }
        t0 = sd::Clock::now();
        sd::correct_image(w, W, coef, nu);
        tm.htcorr += seconds_since(t0);
        if (p.verbose >= 2) {
            StreamFormatGuard guard(std::cout);
            std::cout << "    ";
            if (sel.sparse) {
                std::cout << "K=" << sel.active.size() << "  cap=" << std::fixed
                          << std::setprecision(3) << sel.capture
                          << score_tag(p.sparse_truncation_mode);
                if (p.sparse_ucb_kappa > 0 && it >= p.sparse_n_warm_iters) std::cout << "+ucb";
            } else {
                std::cout << "full_mv";
            }
            std::cout << "  mv=" << std::fixed << std::setprecision(3) << mv << "s" << std::endl;
        }
        t0 = sd::Clock::now();
        // Copied, not moved as in the block path, because t and w are work buffers that the next
        // iteration uses again.
        V.push_back(t);
        W.push_back(w);
        for (std::size_t j = 0; j <= m; ++j)
            Mat(m, j) = Mat(j, m) = parallel_dot(V[m].data(), W[j].data(), n);
        ++m;
        tm.proj += seconds_since(t0);
        e_prev = energy;
    }

    result.converged = converged;
    // x belongs to the last projected problem solved. If the iterations ran out, a vector added at
    // the end of the last one is not part of it.
    result.eigenvectors[0] = x;
    const double e_ritz = result.eigenvalues[0];
    // Replaces the energy from the projected problem by the Rayleigh quotient x . H x of one full
    // product. If each product so far was full there is nothing to correct, and it is skipped. The
    // eigenvector and the reported residual norm stay those of the last iteration.
    if (p.sparse_final_full_matvec && n_sparse >= 1) {
        const auto t0 = sd::Clock::now();
        Vec z(n, 0.0);
        matvec(x.data(), z.data(), n);
        const double e_full = parallel_dot(x.data(), z.data(), n);
        if (!std::isfinite(e_full))
            throw std::runtime_error("sparse_davidson_solve: the final full product gave the "
                                     "energy " + number_text(e_full) +
                                     "; the matrix-vector product is not finite");
        ++n_full;
        result.eigenvalues[0] = e_full;
        result.ffm_wall_time = seconds_since(t0);
        if (p.verbose >= 1) {
            StreamFormatGuard guard(std::cout);
            std::cout << "  Final full matvec: E_ritz=" << std::fixed << std::setprecision(10)
                      << e_ritz << "  E_full=" << e_full << "  correction=" << std::scientific
                      << std::setprecision(2) << e_full - e_ritz << "  time=" << std::fixed
                      << std::setprecision(2) << result.ffm_wall_time << "s" << std::endl;
        }
    }
    if (p.verbose >= 1) {
        StreamFormatGuard guard(std::cout);
        if (converged) {
            std::cout << "  Sparse-Davidson converged in " << result.n_iters
                      << " iterations  E = " << std::fixed << std::setprecision(10)
                      << result.eigenvalues[0] << "  |r| = " << std::scientific
                      << std::setprecision(2) << rnorm;
            // Converged without the residual test means that the energy test ended the loop.
            if (!res_pass)
                std::cout << "  (energy_tol: |dE|=" << last_de << " for " << 3
                          << " consecutive iters)";
        } else {
            std::cout << "  Sparse-Davidson did NOT converge after " << p.max_iter
                      << " iterations  |r| = " << std::scientific << std::setprecision(2)
                      << result.residual_norm;
        }
        // The full count includes the products of the default start and of the final energy, so it
        // can exceed the number of iterations.
        std::cout << "  [" << n_full << " full + " << n_sparse << " sparse matvecs]" << std::endl;
    }
    if (p.verbose >= 2) {
        StreamFormatGuard guard(std::cout);
        std::cout << std::fixed << std::setprecision(3) << "  Timers: eig=" << tm.eig
                  << "  ritz=" << tm.ritz << "  resid=" << tm.resid << "  trunc=" << tm.trunc
                  << "  mv=" << tm.mv << "  ortho=" << tm.ortho << "  htcorr=" << tm.htcorr
                  << "  proj=" << tm.proj << std::endl;
    }
    return result;
}

}  // namespace velnor_core::fe
