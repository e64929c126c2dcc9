#include "orbitals/orbopt_fock.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"

namespace velnor_core {

namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Multiply-adds that pay for one more thread.
constexpr std::int64_t kFlopsPerThread = 1000000;

// Threads for a loop over the pairs: about 12 n^2 operations each.
int pair_threads(std::int64_t n_pairs, int n) {
    const std::int64_t per_pair = 12 * static_cast<std::int64_t>(n) * n;
    return static_cast<int>(
        std::min<std::int64_t>(threads_for_work(n_pairs * per_pair, kFlopsPerThread), n_pairs));
}

// Y(a, b, c, e) = sum_st (D2(an+s, cn+t) + D2(an+s, tn+c)) (bs|te) + D2(an+c, sn+t) (be|st).
double hessian_y(const PackedDensities& d, const double* eri, std::size_t n, std::size_t a,
                 std::size_t b, std::size_t c, std::size_t e) {
    const std::size_t n2 = n * n, n3 = n2 * n;
    double y = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
        const std::uint64_t as = a * n + s;
        for (std::size_t t = 0; t < n; ++t) {
            y += (d.d2(as, c * n + t) + d.d2(as, t * n + c)) * eri[b * n3 + s * n2 + t * n + e];
            y += d.d2(a * n + c, s * n + t) * eri[b * n3 + e * n2 + s * n + t];
        }
    }
    return y;
}

// Exact diagonal orbital Hessian of the rotation of orbitals p and q.
double hessian_diag_element(const PackedDensities& d, const OneBodyIntegrals& h1,
                            const double* eri, const Eigen::MatrixXd& F, std::size_t n, int p,
                            int q) {
    const Eigen::MatrixXd& g = d.gamma;
    double u = 2.0 * g(p, p) * h1[q][q] - 2.0 * F(p, p);
    u += 2.0 * hessian_y(d, eri, n, p, q, p, q);
    const double a = 2.0 * g(p, q) * h1[q][p];
    u -= 2.0 * (a + 2.0 * hessian_y(d, eri, n, p, q, q, p));
    const double w = 2.0 * g(q, q) * h1[p][p] - 2.0 * F(q, q);
    return (w + 2.0 * hessian_y(d, eri, n, q, p, q, p)) + u;
}

// Calls put(k, h_k) for every pair k, in a parallel loop over the pairs.
template <class Put>
void for_each_pair_hessian(const PackedDensities& d, const OneBodyIntegrals& h1,
                           const std::vector<double>& eri, const Eigen::MatrixXd& F, int n,
                           const RotationPairs& pairs, std::int64_t n_pairs, Put&& put) {
    const int threads = pair_threads(n_pairs, n);
    ParallelErrors errors;
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1) num_threads(threads)
    for (std::int64_t k = 0; k < n_pairs; ++k) {
        errors.run([&] {
            put(k, hessian_diag_element(d, h1, eri.data(), F, static_cast<std::size_t>(n),
                                        pairs[k].first, pairs[k].second));
        });
    }
    errors.rethrow();
}

}  // namespace

RotationPairs rotation_pairs(int n) {
    RotationPairs pairs;
    if (n < 2) return pairs;
    pairs.reserve(static_cast<std::size_t>(n) * (n - 1) / 2);
    for (int p = 0; p < n - 1; ++p)
        for (int q = p + 1; q < n; ++q) pairs.emplace_back(p, q);
    return pairs;
}

void gamma_from_packed_2rdm(PackedDensities& d) {
    const int n = d.n_orb;
    const int N = d.n_alpha + d.n_beta;
    d.gamma = Eigen::MatrixXd::Zero(n, n);
    if (N <= 1 || n <= 0) return;
    const double div = static_cast<double>(N - 1);
    const std::uint64_t nn = static_cast<std::uint64_t>(n);
    for (std::uint64_t p = 0; p < nn; ++p)
        for (std::uint64_t q = 0; q < nn; ++q) {
            double sum = 0.0;
            for (std::uint64_t j = 0; j < nn; ++j) sum += d.d2(p * nn + q, j * nn + j) / div;
            d.gamma(p, q) = sum;
        }
}

void generalized_fock(const Eigen::MatrixXd& gamma, const PackedDensities& d,
                      const OneBodyIntegrals& h1, const std::vector<double>& eri, int n,
                      Eigen::MatrixXd& F) {
    if (n < 1) return;
    const std::size_t nn = static_cast<std::size_t>(n);
    const std::size_t n2 = nn * nn, n3 = n2 * nn;
    const Eigen::Map<const RowMajorMatrix> E(eri.data(), n, static_cast<Eigen::Index>(n3));
    const int threads =
        std::min(threads_for_work(static_cast<std::int64_t>(2 * n3 * n2), kFlopsPerThread), n);
    // Per thread: row p of the density as an n^3 vector, and row p of F.
    std::vector<Eigen::VectorXd> rows(threads, Eigen::VectorXd(n3));
    std::vector<Eigen::VectorXd> out(threads, Eigen::VectorXd(n));
    ParallelErrors errors;
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1) num_threads(threads)
    for (int p = 0; p < n; ++p) {
        errors.run([&] {
            Eigen::VectorXd& dp = rows[omp_get_thread_num()];
            Eigen::VectorXd& fp = out[omp_get_thread_num()];
            // dp[r n^2 + Q] = D2(p n + r, Q): the stored row up to the
            // diagonal, then the column below it.
            for (std::size_t r = 0; r < nn; ++r) {
                const std::uint64_t P = static_cast<std::uint64_t>(p) * nn + r;
                double* dst = dp.data() + r * n2;
                const double* row = d.packed_2rdm.data() + P * (P + 1) / 2;
                for (std::uint64_t Q = 0; Q <= P; ++Q) dst[Q] = row[Q];
                for (std::uint64_t Q = P + 1; Q < n2; ++Q)
                    dst[Q] = d.packed_2rdm[P + Q * (Q + 1) / 2];
            }
            fp.noalias() = E * dp;
            for (int q = 0; q < n; ++q) {
                double one = 0.0;
                for (int r = 0; r < n; ++r) one += gamma(p, r) * h1[q][r];
                F(p, q) = one + fp[q];
            }
        });
    }
    errors.rethrow();
}

void rotation_pair_gradient(const RotationPairs& pairs, std::int64_t n_pairs, Eigen::VectorXd& g,
                            const Eigen::MatrixXd& F) {
    for (std::int64_t k = 0; k < n_pairs; ++k) {
        const int p = pairs[k].first, q = pairs[k].second;
        g[k] = 2.0 * (F(p, q) - F(q, p));
    }
}

void gradient_hessian_diag_pairs(const OneBodyIntegrals& h1, const std::vector<double>& eri, int n,
                                 const RotationPairs& pairs, const PackedDensities& d,
                                 const Eigen::MatrixXd& F, std::int64_t n_pairs,
                                 Eigen::VectorXd& g, Eigen::VectorXd& h) {
    for_each_pair_hessian(d, h1, eri, F, n, pairs, n_pairs, [&](std::int64_t k, double hk) {
        const int p = pairs[k].first, q = pairs[k].second;
        g[k] = 2.0 * (F(p, q) - F(q, p));
        h[k] = hk;
    });
}

void rotation_pair_hessian_diag(double min_hess, double bfgs_init_div, const RotationPairs& pairs,
                                std::int64_t n_pairs, Eigen::VectorXd& B0,
                                const PackedDensities& d, const OneBodyIntegrals& h1,
                                const Eigen::MatrixXd& F, int n, const std::vector<double>& eri) {
    for_each_pair_hessian(d, h1, eri, F, n, pairs, n_pairs, [&](std::int64_t k, double hk) {
        B0[k] = floor_keeping_nan(min_hess, hk / bfgs_init_div);
    });
}

double energy_from_packed_densities(const PackedDensities& d, const OneBodyIntegrals& h1,
                                    const std::vector<double>& eri) {
    const std::size_t n = static_cast<std::size_t>(d.n_orb);
    if (n == 0) return 0.0;
    double one = 0.0;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) one += d.gamma(p, q) * h1[p][q];
    const std::size_t n2 = n * n;
    double two = 0.0;
    for (std::size_t P = 0; P < n2; ++P) {
        const double* row = d.packed_2rdm.data() + P * (P + 1) / 2;
        for (std::size_t Q = 0; Q < P; ++Q) two += row[Q] * (eri[Q * n2 + P] + eri[P * n2 + Q]);
        two += row[P] * eri[P * n2 + P];
    }
    return one + 0.5 * two;
}

}  // namespace velnor_core
