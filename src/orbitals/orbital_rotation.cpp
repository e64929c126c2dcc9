#include "orbitals/orbital_rotation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/saturating.hpp"
#include "core/parallel_work.hpp"

namespace velnor_core {

namespace {

using Eigen::MatrixXd;

// Runs body(b) for b = 0 .. count-1 on `threads` threads (static split); on
// one thread without a parallel region, its products kept serial.
template <class Body>
void parallel_blocks(std::size_t count, int threads, const Body& body) {
    threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), count));
    if (threads <= 1) {
        const SerialTeams serial;
        for (std::size_t b = 0; b < count; ++b) body(static_cast<long>(b));
        return;
    }
    ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(std::max(threads, 1))
    for (long b = 0; b < static_cast<long>(count); ++b) errors.run([&] { body(b); });
    errors.rethrow();
}

// One quarter transform: contracts the first index of src with U and moves
// it to the last place, dst(j,u,v,a) = sum_p U(p,a) src(p,j,u,v). Viewed
// column-major, src is the n^3 x n matrix X^T and dst the n x n^3 matrix
// U^T X, so the pass is one product, split over column blocks.
void contract_first_index(const MatrixXd& Ut, const double* src, double* dst, std::size_t n,
                          int threads) {
    const std::size_t n3 = n * n * n;
    const Eigen::Map<const MatrixXd> Xc(src, static_cast<Eigen::Index>(n3),
                                        static_cast<Eigen::Index>(n));
    Eigen::Map<MatrixXd> Yc(dst, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n3));
    const std::size_t min_block = 256;
    std::size_t blocks = std::max<std::size_t>(1, std::min<std::size_t>(
                                                      4 * static_cast<std::size_t>(threads),
                                                      (n3 + min_block - 1) / min_block));
    const std::size_t width = (n3 + blocks - 1) / blocks;
    blocks = (n3 + width - 1) / width;
    parallel_blocks(blocks, threads, [&](long b) {
        const std::size_t c0 = static_cast<std::size_t>(b) * width;
        const std::size_t len = std::min(width, n3 - c0);
        Yc.middleCols(c0, len).noalias() = Ut * Xc.middleRows(c0, len).transpose();
    });
}

// All four indices of the n^4 array at eri, over two n^4 working arrays.
std::vector<double> rotate_four_indices(const double* eri, const MatrixXd& U, std::size_t n) {
    const std::size_t n4 = n * n * n * n;
    require_memory(sat_mul<std::size_t>(2 * sizeof(double), n4),
                   "the integral rotation (two arrays of n_orb^4 doubles)");
    const int threads = threads_for_work(static_cast<std::int64_t>(2 * n4 * n), 1000000);
    const MatrixXd Ut = U.transpose();
    std::vector<double> a(eri, eri + n4);
    std::vector<double> b(n4);
    for (int pass = 0; pass < 4; ++pass) {
        if (pass % 2 == 0)
            contract_first_index(Ut, a.data(), b.data(), n, threads);
        else
            contract_first_index(Ut, b.data(), a.data(), n, threads);
    }
    return a;
}

using ConstMap = Eigen::Map<const MatrixXd>;
using Map = Eigen::Map<MatrixXd>;

// C = A B over column blocks of B and C (column-major views).
template <class MatA, class MatB>
void product_by_columns(const MatA& A, const MatB& B, Map& C, int threads) {
    const Eigen::Index cols = B.cols();
    const std::size_t blocks = std::max<std::size_t>(
        1, std::min<std::size_t>(4 * static_cast<std::size_t>(threads),
                                 static_cast<std::size_t>(cols + 63) / 64));
    const Eigen::Index width = (cols + static_cast<Eigen::Index>(blocks) - 1) /
                               static_cast<Eigen::Index>(blocks);
    parallel_blocks(blocks, threads, [&](long b) {
        const Eigen::Index c0 = b * width;
        if (c0 >= cols) return;
        const Eigen::Index len = std::min(width, cols - c0);
        C.middleCols(c0, len).noalias() = A * B.middleCols(c0, len);
    });
}

MatrixXd occupied_columns(const MatrixXd& U, const std::vector<int>& occ) {
    MatrixXd Uo(U.rows(), static_cast<Eigen::Index>(occ.size()));
    for (std::size_t r = 0; r < occ.size(); ++r) Uo.col(static_cast<Eigen::Index>(r)) = U.col(occ[r]);
    return Uo;
}

MatrixXd as_matrix(const OneBodyIntegrals& h1, std::size_t n) {
    MatrixXd H(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) H(i, j) = h1[i][j];
    return H;
}

// Checks h1 (n x n), eri (n^4) and U (n x n); returns n.
int check_rotation_arguments(const OneBodyIntegrals& h1, const std::vector<double>& eri,
                             const MatrixXd& U) {
    const int n = check_h1(h1);
    check_eri_size(eri.size(), n);
    if (U.rows() != n || U.cols() != n)
        argument_error("U must be " + std::to_string(n) + " x " + std::to_string(n) +
                       " like h1, got " + std::to_string(U.rows()) + " x " +
                       std::to_string(U.cols()));
    return n;
}

}  // namespace

void ReducedIntegrals::occupied_integrals(OneBodyIntegrals& h1_out,
                                          std::vector<double>& eri_out) const {
    const std::size_t m = occ.size();
    const std::size_t m3 = m * m * m;
    h1_out.assign(m, std::vector<double>(m));
    eri_out.resize(m3 * m);
    for (std::size_t p = 0; p < m; ++p) {
        for (std::size_t r = 0; r < m; ++r) h1_out[p][r] = h(occ[p], static_cast<Eigen::Index>(r));
        std::copy_n(g.data() + static_cast<std::size_t>(occ[p]) * m3, m3,
                    eri_out.data() + p * m3);
    }
}

ReducedIntegrals reduce_integrals(const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                  const std::vector<int>& occ, bool hessian_blocks) {
    ReducedIntegrals out;
    out.n = static_cast<int>(h1.size());
    out.occ = occ;
    const std::size_t n = h1.size(), o = occ.size();
    out.h.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(o));
    out.g.resize(n * o * o * o);
    for (std::size_t q = 0; q < n; ++q) {
        for (std::size_t r = 0; r < o; ++r) out.h(q, r) = h1[q][occ[r]];
        double* dst = out.g.data() + q * o * o * o;
        for (std::size_t r = 0; r < o; ++r)
            for (std::size_t s = 0; s < o; ++s)
                for (std::size_t t = 0; t < o; ++t)
                    *dst++ = eri[eri_index(n, q, occ[r], occ[s], occ[t])];
    }
    if (!hessian_blocks) return out;
    out.h_diag.resize(static_cast<Eigen::Index>(n));
    out.k.resize(n * o * o);
    out.j.resize(n * o * o);
    for (std::size_t q = 0; q < n; ++q) {
        out.h_diag[q] = h1[q][q];
        for (std::size_t s = 0; s < o; ++s)
            for (std::size_t t = 0; t < o; ++t) {
                out.k[(q * o + s) * o + t] = eri[eri_index(n, q, occ[s], occ[t], q)];
                out.j[(q * o + s) * o + t] = eri[eri_index(n, q, q, occ[s], occ[t])];
            }
    }
    return out;
}

ReducedIntegrals rotate_reduced_integrals(const OneBodyIntegrals& h1,
                                          const std::vector<double>& eri, const MatrixXd& U,
                                          const std::vector<int>& occ, bool hessian_blocks) {
    const int ni = check_rotation_arguments(h1, eri, U);
    const std::size_t n = static_cast<std::size_t>(ni), o = occ.size();
    const std::size_t n2 = n * n, n3 = n2 * n, o2 = o * o, o3 = o2 * o;
    const Eigen::Index N = ni, O = static_cast<Eigen::Index>(o);
    // Working arrays: n^3 o (twice with the Hessian blocks), 2 n^2 o^2, n^2 o.
    const std::size_t work = sat_add(sat_mul(n3, o * (hessian_blocks ? 2 : 1)),
                                     sat_add(sat_mul<std::size_t>(2, sat_mul(n2, o2)),
                                             sat_mul(n2, o)));
    require_memory(sat_mul(work, sizeof(double)),
                   "the rotation of the integrals the orbital gradient reads");
    const int threads =
        threads_for_work(static_cast<std::int64_t>(sat_mul(n3 * n, o)), 1000000);
    const MatrixXd Uo = occupied_columns(U, occ);
    const MatrixXd Uot = Uo.transpose();

    ReducedIntegrals out;
    out.n = ni;
    out.occ = occ;
    const MatrixXd HU = as_matrix(h1, n) * U;
    out.h.noalias() = U.transpose() * occupied_columns(HU, occ);

    // t1[((a n + b) n + c) o + t] = sum_d (ab|cd) U(d, occ_t)
    std::vector<double> t1(n3 * o);
    {
        const ConstMap X(eri.data(), N, static_cast<Eigen::Index>(n3));
        Map Y(t1.data(), O, static_cast<Eigen::Index>(n3));
        product_by_columns(Uot, X, Y, threads);
    }
    // t2[((a n + b) o + s) o + t] = sum_c U(c, occ_s) t1[ab c t]
    std::vector<double> t2(n2 * o2);
    parallel_blocks(n2, threads, [&](long ab) {
        const ConstMap M(t1.data() + static_cast<std::size_t>(ab) * n * o, O, N);
        Map(t2.data() + static_cast<std::size_t>(ab) * o2, O, O).noalias() = M * Uo;
    });
    t1 = std::vector<double>();
    // t3[((a o + r) o + s) o + t] = sum_b U(b, occ_r) t2[a b st]
    std::vector<double> t3(n * o3);
    parallel_blocks(n, threads, [&](long a) {
        const ConstMap M(t2.data() + static_cast<std::size_t>(a) * n * o2,
                         static_cast<Eigen::Index>(o2), N);
        Map(t3.data() + static_cast<std::size_t>(a) * o3, static_cast<Eigen::Index>(o2), O)
            .noalias() = M * Uo;
    });
    // g[q rst] = sum_a U(a, q) t3[a rst]
    out.g.resize(n * o3);
    {
        const ConstMap T3(t3.data(), static_cast<Eigen::Index>(o3), N);
        Map G(out.g.data(), static_cast<Eigen::Index>(o3), N);
        product_by_columns(T3, U, G, threads);
    }
    if (!hessian_blocks) return out;

    out.h_diag.resize(N);
    for (Eigen::Index q = 0; q < N; ++q) out.h_diag[q] = U.col(q).dot(HU.col(q));
    // j[q st] = sum_ab U(a, q) U(b, q) t2[ab st]
    {
        MatrixXd W(static_cast<Eigen::Index>(n2), N);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b)
                W.row(static_cast<Eigen::Index>(a * n + b)) =
                    U.row(static_cast<Eigen::Index>(a)).cwiseProduct(
                        U.row(static_cast<Eigen::Index>(b)));
        out.j.resize(n * o2);
        const ConstMap T2(t2.data(), static_cast<Eigen::Index>(o2), static_cast<Eigen::Index>(n2));
        Map J(out.j.data(), static_cast<Eigen::Index>(o2), N);
        product_by_columns(T2, W, J, threads);
    }
    // k[q st] = (q occ_s|occ_t q): z[((a n + b) o + t) n + d] = sum_c (ab|cd) U(c, occ_t),
    // w[((a o + s) o + t) n + d] = sum_b U(b, occ_s) z[a b t d],
    // k[q st] = sum_a U(a, q) sum_d U(d, q) w[a st d].
    std::vector<double> z(n3 * o);
    parallel_blocks(n2, threads, [&](long ab) {
        const ConstMap X(eri.data() + static_cast<std::size_t>(ab) * n2, N, N);
        Map(z.data() + static_cast<std::size_t>(ab) * n * o, N, O).noalias() = X * Uo;
    });
    std::vector<double> w(n2 * o2);
    parallel_blocks(n, threads, [&](long a) {
        const ConstMap M(z.data() + static_cast<std::size_t>(a) * n2 * o,
                         static_cast<Eigen::Index>(n * o), N);
        Map(w.data() + static_cast<std::size_t>(a) * n * o2, static_cast<Eigen::Index>(n * o), O)
            .noalias() = M * Uo;
    });
    z = std::vector<double>();
    // w viewed per a as (n x o^2) with rows d: P_a = U^T w_a, P_a(q, st).
    out.k.assign(n * o2, 0.0);
    parallel_blocks(n, threads, [&](long qb) {
        const std::size_t q = static_cast<std::size_t>(qb);
        for (std::size_t a = 0; a < n; ++a) {
            const double uaq = U(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(q));
            const ConstMap Wa(w.data() + a * n * o2, N, static_cast<Eigen::Index>(o2));
            Eigen::Map<Eigen::VectorXd> kq(out.k.data() + q * o2, static_cast<Eigen::Index>(o2));
            kq.noalias() += uaq * (Wa.transpose() * U.col(static_cast<Eigen::Index>(q)));
        }
    });
    return out;
}

MatrixXd rotation_from_step(const Eigen::VectorXd& x, const RotationPairs& pairs, int n) {
    if (n < 0) argument_error("n_orb must not be negative, got " + std::to_string(n));
    check_min_length("the step", static_cast<std::size_t>(x.size()), "the rotation pairs",
                     pairs.size());
    MatrixXd K = MatrixXd::Zero(n, n);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const int p = pairs[k].first, q = pairs[k].second;
        if (p < 0 || p >= q || q >= n)
            argument_error("rotation pair " + std::to_string(k) + " (" + std::to_string(p) + ", " +
                           std::to_string(q) + ") is not within 0 <= p < q < " +
                           std::to_string(n));
        if (!std::isfinite(x[k]))
            argument_error("the step must be finite; element " + std::to_string(k) + " is " +
                           std::to_string(x[k]));
        K(p, q) = -x[k];
        K(q, p) = x[k];
    }
    if (n == 0) return K;
    // n x n products are evaluated directly: a threaded matrix product opens
    // a parallel region whose cost exceeds the work at these sizes.
    const MatrixXd K2 = K.lazyProduct(K);
    if (!K2.allFinite()) argument_error("the step is too large: K^2 is not finite");
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(K2);
    if (es.info() != Eigen::Success)
        argument_error("rotation_from_step: the eigen-decomposition of K^2 failed");
    const MatrixXd& V = es.eigenvectors();
    const Eigen::VectorXd& lambda = es.eigenvalues();
    Eigen::VectorXd c(n), s(n);
    for (int k = 0; k < n; ++k) {
        // Rounding can leave a small positive eigenvalue of K^2 <= 0.
        const double t2 = std::max(0.0, -lambda[k]);
        if (t2 < 1e-10) {
            c[k] = 1.0 - t2 / 2.0;
            s[k] = 1.0 - t2 / 6.0;
        } else {
            const double t = std::sqrt(t2);
            c[k] = std::cos(t);
            s[k] = std::sin(t) / t;
        }
    }
    const MatrixXd VtK = V.transpose().lazyProduct(K);
    const MatrixXd Vc = V * c.asDiagonal();
    const MatrixXd Vs = V * s.asDiagonal();
    MatrixXd U = Vc.lazyProduct(V.transpose());
    U += Vs.lazyProduct(VtK);
    if (!U.allFinite()) argument_error("rotation_from_step: the rotation is not finite");
    return U;
}

void rotate_orbital_integrals(const OneBodyIntegrals& h1, const std::vector<double>& eri,
                              const MatrixXd& U, OneBodyIntegrals& h1_out,
                              std::vector<double>& eri_out) {
    const int n = check_rotation_arguments(h1, eri, U);
    const std::size_t nn = static_cast<std::size_t>(n);
    std::vector<double> rotated = rotate_four_indices(eri.data(), U, nn);
    const MatrixXd H = as_matrix(h1, nn);
    const MatrixXd UtH = U.transpose().lazyProduct(H);
    const MatrixXd R = UtH.lazyProduct(U);
    OneBodyIntegrals rows(nn, std::vector<double>(nn));
    for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t j = 0; j < nn; ++j) rows[i][j] = R(i, j);
    eri_out = std::move(rotated);
    h1_out = std::move(rows);
}

}  // namespace velnor_core
