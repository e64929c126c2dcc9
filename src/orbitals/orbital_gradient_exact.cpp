// Width-independent steps of the exact orbital gradient: merging the
// per-thread densities, the chemists'-order two-body density, the generalized
// Fock matrix and the gradient.
#include <algorithm>
#include <cstdint>
#include <numeric>

#include <Eigen/Dense>

#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "orbitals/orbital_gradient_exact_impl.hpp"

namespace velnor_core {

namespace orbital_gradient_detail {

namespace {

// m x m row-major matrix replaced by M + M^T; rows dealt out to the team.
void symmetrize(double* M, std::size_t m) {
#pragma omp for schedule(dynamic, 16) nowait
    for (long a = 0; a < static_cast<long>(m); ++a) {
        double* row = M + static_cast<std::size_t>(a) * m;
        row[a] *= 2.0;
        for (std::size_t b = static_cast<std::size_t>(a) + 1; b < m; ++b) {
            const double s = row[b] + M[b * m + static_cast<std::size_t>(a)];
            row[b] = s;
            M[b * m + static_cast<std::size_t>(a)] = s;
        }
    }
}

}  // namespace

void merge_and_symmetrize(const std::vector<DensityBuffers>& buffers, int team, std::size_t n) {
    const std::size_t n2 = n * n, n4 = n2 * n2;
    if (team > 1) {
        const auto sum_into_first = [&](double* DensityBuffers::*array, std::size_t len) {
            double* dst = buffers[0].*array;
#pragma omp for schedule(static) nowait
            for (long x = 0; x < static_cast<long>(len); ++x) {
                double s = dst[x];
                for (int t = 1; t < team; ++t) s += (buffers[t].*array)[x];
                dst[x] = s;
            }
        };
        sum_into_first(&DensityBuffers::gamma, n2);
        sum_into_first(&DensityBuffers::aa, n4);
        sum_into_first(&DensityBuffers::bb, n4);
        sum_into_first(&DensityBuffers::ab, n4);
#pragma omp barrier
    }
    symmetrize(buffers[0].gamma, n);
    symmetrize(buffers[0].aa, n2);
    symmetrize(buffers[0].bb, n2);
    symmetrize(buffers[0].ab, n2);
}

}  // namespace orbital_gradient_detail

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows of the spin-summed two-body density in chemists' order whose first
// orbital is listed:
//   d[a,b,c,d] = Gaa[a,c,b,d] + Gbb[a,c,b,d] + Gab[a,c,b,d] + Gab[c,a,d,b],
// row x holding d[rows[x], ., ., .] (n^3 values).
std::vector<double> chemists_density_rows(const OrbitalGradientDensities& d, std::size_t n,
                                          const std::vector<int>& rows) {
    const std::size_t n2 = n * n, n3 = n2 * n;
    const std::size_t items = rows.size() * n;
    std::vector<double> out(rows.size() * n3);
    const double* aa = d.Gamma_aa.data();
    const double* bb = d.Gamma_bb.data();
    const double* ab = d.Gamma_ab.data();
    const int threads = threads_for_work(static_cast<std::int64_t>(items * n2), 200000);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long item = 0; item < static_cast<long>(items); ++item) {
        const std::size_t x = static_cast<std::size_t>(item) / n;
        const std::size_t a = static_cast<std::size_t>(rows[x]);
        const std::size_t b = static_cast<std::size_t>(item) % n;
        double* dst = out.data() + x * n3 + b * n2;
        for (std::size_t c = 0; c < n; ++c) {
            const std::size_t acb = (a * n + c) * n2 + b * n;  // [a,c,b,0]
            const std::size_t cad = (c * n + a) * n2;          // [c,a,0,b] = cad + d*n + b
            for (std::size_t e = 0; e < n; ++e)
                dst[c * n + e] = aa[acb + e] + bb[acb + e] + ab[acb + e] + ab[cad + e * n + b];
        }
    }
    return out;
}

// E * D^T for row-major E (r x len) and D (r x len), the long inner
// dimension split among threads.
Eigen::MatrixXd contract_rows(const double* E, const double* D, std::size_t r, std::size_t len) {
    const Eigen::Map<const RowMatrix> Em(E, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(len));
    const Eigen::Map<const RowMatrix> Dm(D, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(len));
    const int threads = threads_for_work(static_cast<std::int64_t>(r * r * len), 2000000);
    if (threads == 1) return Em * Dm.transpose();
    const std::size_t width = (len + threads - 1) / threads;
    std::vector<Eigen::MatrixXd> partial(threads, Eigen::MatrixXd::Zero(r, r));
    ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int t = 0; t < threads; ++t) {
        errors.run([&] {
            const std::size_t c0 = std::min(len, static_cast<std::size_t>(t) * width);
            const std::size_t w = std::min(width, len - c0);
            if (w == 0) return;
            partial[t].noalias() = Em.middleCols(c0, w) * Dm.middleCols(c0, w).transpose();
        });
    }
    errors.rethrow();
    for (int t = 1; t < threads; ++t) partial[0] += partial[t];
    return partial[0];
}

}  // namespace

std::pair<OneBodyIntegrals, std::vector<double>> orbital_gradient_from_densities(
    const OrbitalGradientDensities& densities, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, int n_orb, const std::vector<int>& attentive,
    bool restricted) {
    const std::size_t n = static_cast<std::size_t>(std::max(0, n_orb));
    const std::size_t n3 = n * n * n;
    std::vector<int> rows = attentive;
    if (!restricted) {
        rows.resize(n);
        std::iota(rows.begin(), rows.end(), 0);
    }
    const std::size_t r = rows.size();
    OneBodyIntegrals gradient(n, std::vector<double>(n, 0.0));
    std::vector<double> diagonal(n, 0.0);
    if (r == 0) return {std::move(gradient), std::move(diagonal)};

    // F(x, y) = F[rows[x]*n + rows[y]]: one-body part, then the two-body part
    // as the product of the integral rows with the density rows.
    const std::vector<double> d = chemists_density_rows(densities, n, rows);
    std::vector<double> eri_rows;
    const double* E = eri.data();
    if (restricted) {
        eri_rows.resize(r * n3);
        for (std::size_t x = 0; x < r; ++x)
            std::copy_n(eri.data() + static_cast<std::size_t>(rows[x]) * n3, n3, eri_rows.data() + x * n3);
        E = eri_rows.data();
    }
    Eigen::MatrixXd F = contract_rows(E, d.data(), r, n3);
    const double* gamma = densities.gamma.data();
    for (std::size_t x = 0; x < r; ++x)
        for (std::size_t y = 0; y < r; ++y) {
            const std::size_t p = static_cast<std::size_t>(rows[x]), q = static_cast<std::size_t>(rows[y]);
            double one_body = 0.0;
            for (std::size_t k = 0; k < n; ++k) one_body += h1[p][k] * gamma[k * n + q];
            F(x, y) += one_body;
        }

    for (std::size_t x = 0; x < r; ++x) {
        const std::size_t p = static_cast<std::size_t>(rows[x]);
        diagonal[p] = F(x, x);
        for (std::size_t y = 0; y < r; ++y)
            gradient[p][static_cast<std::size_t>(rows[y])] = 2.0 * (F(y, x) - F(x, y));
    }
    return {std::move(gradient), std::move(diagonal)};
}

}  // namespace velnor_core
