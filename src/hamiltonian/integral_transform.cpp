/*
 * Rotates one- and two-electron integrals into the basis formed by the columns of U.
 * transform_integrals first tests whether U mixes only the listed orbitals. If it does, h1 goes
 * through a dense matrix product and eri through four in-place passes over one copy, each reading
 * what the previous one wrote; otherwise both are left to rotate_orbital_integrals. The passes
 * therefore run one after another, and threads split only the outer index within a pass.
 */
#include "hamiltonian/integral_transform.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <Eigen/Dense>

#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "orbitals/orbital_rotation.hpp"

namespace velnor_core {

namespace {

using Eigen::MatrixXd;

// Multiply-adds that pay for one more thread.
constexpr std::int64_t kFlopsPerThread = 1000000;

MatrixXd dense_square(const OneBodyIntegrals& rows, std::size_t n) {
    MatrixXd m(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) m(i, j) = rows[i][j];
    return m;
}

OneBodyIntegrals to_rows(const MatrixXd& m) {
    OneBodyIntegrals rows(m.rows(), std::vector<double>(m.cols()));
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) rows[i][j] = m(i, j);
    return rows;
}

// Strides of one block pass: the outer index the threads split, the index
// being rotated, and the two remaining indices (u, v).
struct PassStrides {
    std::size_t outer, rotated, u, v;
};

// Attentive-block route: each index in turn is mixed among the attentive
// orbitals with B(i, j) = U[a_i][a_j]; every other orbital stays as it is.
std::vector<double> block_route(const std::vector<double>& eri, const OneBodyIntegrals& U,
                                const std::vector<int>& att, std::size_t n) {
    const std::size_t k = att.size();
    const std::size_t n2 = n * n, n3 = n2 * n, n4 = n3 * n;
    // Each thread holds two k x n^2 matrices, one gathered and one mixed; the saturating products
    // keep a huge size from wrapping round to a small one.
    const std::size_t per_thread = sat_mul<std::size_t>(2 * sizeof(double), sat_mul(k, n2));
    // The cap at n matches the n iterations of the outer loop, beyond which threads would idle.
    const int threads = threads_within_memory(
        std::min(threads_for_work(static_cast<std::int64_t>(2 * k * k * n3), kFlopsPerThread),
                 static_cast<int>(n)),
        sat_mul<std::size_t>(sizeof(double), n4),
                              per_thread, "transform_integrals (attentive-block route)");

    MatrixXd B(k, k);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) B(i, j) = U[att[i]][att[j]];
    const MatrixXd Bt = B.transpose();

    std::vector<double> e(eri.begin(), eri.begin() + n4);
    std::vector<MatrixXd> gather(threads, MatrixXd(k, n2));
    std::vector<MatrixXd> mixed(threads, MatrixXd(k, n2));

    // Each row is a permutation of the strides n^3, n^2, n and 1, so a pass covers the whole
    // tensor. With n = 10 the first pass finds element (i, o, u, v) at 1000i + 100o + 10u + v.
    const PassStrides passes[4] = {
        {n2, n3, n, 1},  // first index rotated, split over the second
        {n3, n2, n, 1},  // second index, split over the first
        {n3, n, n2, 1},  // third index
        {n3, 1, n2, n},  // fourth index
    };
    double* E = e.data();
    for (const PassStrides& s : passes) {
        ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(threads)
        // Iterations with different o touch disjoint elements, so updating E in place needs no
        // locking.
        for (long o = 0; o < static_cast<long>(n); ++o) {
            // An exception must not leave an OpenMP region, hence the wrapper here and the rethrow
            // after the loop.
            errors.run([&] {
                MatrixXd& G = gather[omp_get_thread_num()];
                MatrixXd& R = mixed[omp_get_thread_num()];
                const std::size_t base = static_cast<std::size_t>(o) * s.outer;
                for (std::size_t u = 0; u < n; ++u)
                    for (std::size_t v = 0; v < n; ++v) {
                        const std::size_t at = base + u * s.u + v * s.v;
                        const Eigen::Index col = static_cast<Eigen::Index>(u * n + v);
                        // All k old values of a column are gathered before any is overwritten,
                        // since each new value depends on all of them.
                        for (std::size_t j = 0; j < k; ++j) G(j, col) = E[at + att[j] * s.rotated];
                    }
                // R(i, col) sums U[a_j][a_i] * G(j, col) over j: the new orbital is the column of
                // U, hence the transpose. noalias is valid because R shares no storage with Bt or
                // G.
                R.noalias() = Bt * G;
                for (std::size_t u = 0; u < n; ++u)
                    for (std::size_t v = 0; v < n; ++v) {
                        const std::size_t at = base + u * s.u + v * s.v;
                        const Eigen::Index col = static_cast<Eigen::Index>(u * n + v);
                        for (std::size_t i = 0; i < k; ++i) E[at + att[i] * s.rotated] = R(i, col);
                    }
            });
        }
        errors.rethrow();
    }
    return e;
}

}  // namespace

bool rotation_within_attentive_block(const OneBodyIntegrals& U,
                                     const std::vector<int>& attentive_orbitals) {
    const std::size_t n = U.size();
    std::vector<char> attentive(n, 0);
    for (int a : attentive_orbitals) attentive[a] = 1;
    double scale = 1.0;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) scale = std::max(scale, std::abs(U[p][q]));
    // The tolerance is relative to the largest entry but never below 1e-12, as scale starts at 1.
    const double tol = 1e-12 * scale;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) {
            if (attentive[p] && attentive[q]) continue;
            const double expected = p == q && !attentive[p] ? 1.0 : 0.0;
            // The negated comparison also rejects a NaN outside the block, which a plain > test
            // would let pass.
            if (!(std::abs(U[p][q] - expected) <= tol)) return false;
        }
    return true;
}

std::pair<OneBodyIntegrals, std::vector<double>> transform_integrals(
    const OneBodyIntegrals& h1, const std::vector<double>& eri, const OneBodyIntegrals& U,
    const std::vector<int>& attentive_orbitals) {
    const std::size_t n = U.size();
    if (n == 0) return {};
    const std::size_t k = attentive_orbitals.size();
    // An empty list or one naming all n orbitals takes the full route, even when U is the
    // identity.
    const bool block =
        k > 0 && k < n && rotation_within_attentive_block(U, attentive_orbitals);
    const MatrixXd Um = dense_square(U, n);
    if (!block) {
        std::pair<OneBodyIntegrals, std::vector<double>> out;
        rotate_orbital_integrals(h1, eri, Um, out.first, out.second);
        return out;
    }
    const MatrixXd Hm = dense_square(h1, n);
    const MatrixXd h1_rotated = (Um.transpose() * Hm) * Um;
    std::vector<double> eri_rotated = block_route(eri, U, attentive_orbitals, n);
    return {to_rows(h1_rotated), std::move(eri_rotated)};
}

}  // namespace velnor_core
