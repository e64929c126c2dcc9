// Width-independent steps of the exact orbital gradient: merging the
// per-thread densities, the chemists'-order two-body density, the generalized
// Fock matrix and the gradient.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>

#include <Eigen/Dense>

#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "orbitals/orbital_gradient_exact_impl.hpp"

namespace velnor_core {

namespace orbital_gradient_detail {

namespace {

// m x m row-major matrix replaced by M + M^T, in tiles so that both the rows
// and the columns are read from cache; tile rows are dealt out to the team.
void symmetrize(double* M, std::size_t m) {
    constexpr std::size_t tile = 32;
    const long tiles = static_cast<long>((m + tile - 1) / tile);
#pragma omp for schedule(dynamic, 1) nowait
    for (long ti = 0; ti < tiles; ++ti) {
        const std::size_t a0 = static_cast<std::size_t>(ti) * tile, a1 = std::min(m, a0 + tile);
        for (std::size_t b0 = a0; b0 < m; b0 += tile) {
            const std::size_t b1 = std::min(m, b0 + tile);
            for (std::size_t a = a0; a < a1; ++a) {
                double* row = M + a * m;
                if (b0 == a0) row[a] *= 2.0;
                for (std::size_t b = std::max(b0, a + 1); b < b1; ++b) {
                    const double s = row[b] + M[b * m + a];
                    row[b] = s;
                    M[b * m + a] = s;
                }
            }
        }
    }
}

}  // namespace

void merge_and_symmetrize(const std::vector<DensityBuffers>& buffers, int team, std::size_t n) {
    const std::size_t n2 = n * n, n4 = n2 * n2;
    const bool separate_spins = buffers[0].bb != buffers[0].aa;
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
        if (separate_spins) sum_into_first(&DensityBuffers::bb, n4);
        sum_into_first(&DensityBuffers::ab, n4);
#pragma omp barrier
    }
    symmetrize(buffers[0].gamma, n);
    symmetrize(buffers[0].aa, n2);
    if (separate_spins) symmetrize(buffers[0].bb, n2);
    symmetrize(buffers[0].ab, n2);
}

}  // namespace orbital_gradient_detail

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows x0 .. x0+count-1 of the spin-summed two-body density in chemists'
// order, row x holding d[rows[x], ., ., .] (n^3 values) at out + (x-x0)*n^3
// (Gbb left out when Gaa holds both same-spin blocks):
//   d[a,b,c,e] = Gaa[a,c,b,e] + Gbb[a,c,b,e] + Gab[a,c,b,e] + Gab[c,a,e,b].
void chemists_density_rows(const OrbitalGradientDensities& d, std::size_t n,
                           const std::vector<int>& rows, std::size_t x0, std::size_t count,
                           double* out) {
    const std::size_t n2 = n * n, n3 = n2 * n;
    const double* aa = d.Gamma_aa.data();
    const double* bb = d.Gamma_bb.empty() ? nullptr : d.Gamma_bb.data();
    const double* ab = d.Gamma_ab.data();
    for (std::size_t x = x0; x < x0 + count; ++x) {
        const std::size_t a = static_cast<std::size_t>(rows[x]);
        // The n x n block d[a, ., c, .] from [a,c,.,.] (indexed b, e) and
        // Gab[c,a,.,.] (indexed e, b).
        for (std::size_t c = 0; c < n; ++c) {
            const std::size_t acx = (a * n + c) * n2, cax = (c * n + a) * n2;
            double* dst = out + (x - x0) * n3 + c * n;
            for (std::size_t b = 0; b < n; ++b)
                for (std::size_t e = 0; e < n; ++e)
                    dst[b * n2 + e] = aa[acx + b * n + e] + ab[acx + b * n + e] + ab[cax + e * n + b];
            if (bb)
                for (std::size_t b = 0; b < n; ++b)
                    for (std::size_t e = 0; e < n; ++e) dst[b * n2 + e] += bb[acx + b * n + e];
        }
    }
}

// Two-body part of the Fock matrix over the m orbitals of the densities:
// F2(y, t) = sum_jkl E(y, (j,k,l)) d[rows[t], j, k, l] for E the r x m^3
// row-major integral rows. The density is built a few rows at a time into a
// per-thread block that stays in cache, and each block fills its own columns.
Eigen::MatrixXd fock_two_body(const OrbitalGradientDensities& d, const double* E, std::size_t r,
                              std::size_t m, const std::vector<int>& rows) {
    const std::size_t s = rows.size(), m3 = m * m * m;
    const std::size_t block = std::max<std::size_t>(1, std::min<std::size_t>(s, (1u << 19) / std::max<std::size_t>(m3, 1)));
    const long blocks = static_cast<long>((s + block - 1) / block);
    const int threads = static_cast<int>(std::min<std::int64_t>(
        threads_for_work(static_cast<std::int64_t>(r * s * m3), 2000000), blocks));
    const Eigen::Map<const RowMatrix> Em(E, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(m3));
    Eigen::MatrixXd F(r, s);
    std::vector<std::vector<double>> scratch(threads, std::vector<double>(block * m3));
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (long k = 0; k < blocks; ++k) {
        errors.run([&] {
            const std::size_t x0 = static_cast<std::size_t>(k) * block;
            const std::size_t count = std::min(block, s - x0);
            double* D = scratch[omp_get_thread_num()].data();
            chemists_density_rows(d, m, rows, x0, count, D);
            const Eigen::Map<const RowMatrix> Dm(D, static_cast<Eigen::Index>(count), static_cast<Eigen::Index>(m3));
            F.middleCols(static_cast<Eigen::Index>(x0), static_cast<Eigen::Index>(count)).noalias() =
                Em * Dm.transpose();
        });
    }
    errors.rethrow();
    return F;
}

}  // namespace

std::pair<OneBodyIntegrals, std::vector<double>> orbital_gradient_from_densities(
    const OrbitalGradientDensities& densities, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, int n_orb, const std::vector<int>& attentive,
    bool restricted) {
    const std::size_t n = static_cast<std::size_t>(std::max(0, n_orb));
    std::vector<int> rows = attentive;
    if (!restricted) {
        rows.resize(n);
        std::iota(rows.begin(), rows.end(), 0);
    }
    const std::size_t r = rows.size();
    OneBodyIntegrals gradient(n, std::vector<double>(n, 0.0));
    std::vector<double> diagonal(n, 0.0);

    // F(x, y) = F[rows[x]*n + rows[y]]. Its column y vanishes unless orbital
    // rows[y] is occupied in some determinant; those columns get the
    // two-body part, the product of the integral rows with the density rows
    // (both over the occupied orbitals), and the one-body part.
    const std::vector<int>& occ = densities.orbitals;
    const std::size_t m = occ.size(), m3 = m * m * m;
    std::vector<int> position(n, -1);
    for (std::size_t k = 0; k < m; ++k) {
        if (static_cast<std::size_t>(occ[k]) >= n)
            argument_error("the densities cover orbital " + std::to_string(occ[k]) +
                           ", at or beyond n_orb = " + std::to_string(n));
        position[static_cast<std::size_t>(occ[k])] = static_cast<int>(k);
    }
    std::vector<int> density_rows;
    std::vector<std::size_t> columns;
    for (std::size_t y = 0; y < r; ++y)
        if (position[static_cast<std::size_t>(rows[y])] >= 0) {
            density_rows.push_back(position[static_cast<std::size_t>(rows[y])]);
            columns.push_back(y);
        }
    Eigen::MatrixXd F = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(r));
    if (!density_rows.empty()) {
        std::vector<double> eri_rows;
        const double* E = eri.data();
        if (restricted || m != n) {
            eri_rows.resize(r * m3);
            const int threads = threads_for_work(static_cast<std::int64_t>(r * m3), 200000);
#pragma omp parallel for schedule(static) num_threads(threads)
            for (long x = 0; x < static_cast<long>(r); ++x) {
                double* dst = eri_rows.data() + static_cast<std::size_t>(x) * m3;
                for (std::size_t j = 0; j < m; ++j)
                    for (std::size_t k = 0; k < m; ++k) {
                        const double* src =
                            eri.data() + eri_index(n, static_cast<std::size_t>(rows[x]), static_cast<std::size_t>(occ[j]),
                                                   static_cast<std::size_t>(occ[k]), 0);
                        for (std::size_t l = 0; l < m; ++l) *dst++ = src[occ[l]];
                    }
            }
            E = eri_rows.data();
        }
        const Eigen::MatrixXd F2 = fock_two_body(densities, E, r, m, density_rows);
        const double* gamma = densities.gamma.data();
        for (std::size_t t = 0; t < columns.size(); ++t) {
            const std::size_t y = columns[t], qc = static_cast<std::size_t>(density_rows[t]);
            for (std::size_t x = 0; x < r; ++x) {
                const std::vector<double>& h_row = h1[static_cast<std::size_t>(rows[x])];
                double one_body = 0.0;
                for (std::size_t k = 0; k < m; ++k) one_body += h_row[static_cast<std::size_t>(occ[k])] * gamma[k * m + qc];
                F(x, y) = one_body + F2(x, t);
            }
        }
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
