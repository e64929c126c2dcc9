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
    threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), blocks));
    ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long b = 0; b < static_cast<long>(blocks); ++b) {
        errors.run([&] {
            const std::size_t c0 = static_cast<std::size_t>(b) * width;
            const std::size_t len = std::min(width, n3 - c0);
            Yc.middleCols(c0, len).noalias() = Ut * Xc.middleRows(c0, len).transpose();
        });
    }
    errors.rethrow();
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

}  // namespace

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
    const int n = check_h1(h1);
    check_eri_size(eri.size(), n);
    if (U.rows() != n || U.cols() != n)
        argument_error("U must be " + std::to_string(n) + " x " + std::to_string(n) +
                       " like h1, got " + std::to_string(U.rows()) + " x " +
                       std::to_string(U.cols()));
    const std::size_t nn = static_cast<std::size_t>(n);
    std::vector<double> rotated = rotate_four_indices(eri.data(), U, nn);
    MatrixXd H(n, n);
    for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t j = 0; j < nn; ++j) H(i, j) = h1[i][j];
    const MatrixXd UtH = U.transpose().lazyProduct(H);
    const MatrixXd R = UtH.lazyProduct(U);
    OneBodyIntegrals rows(nn, std::vector<double>(nn));
    for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t j = 0; j < nn; ++j) rows[i][j] = R(i, j);
    eri_out = std::move(rotated);
    h1_out = std::move(rows);
}

}  // namespace velnor_core
