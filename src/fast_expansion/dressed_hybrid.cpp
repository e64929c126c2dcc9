/*
 * Chooses which core determinants take part in the dressing and applies K to a vector from stored
 * sketch entries; nothing here depends on the determinant type. A position in the list from
 * dressed_query_set, not the core index, selects the rows of a PsfStore. The build step scatters
 * the weighted vector into per-thread tables, which merge_in_region folds into one shared table
 * and leaves at zero for the next use. The query step reads that table and adds to sigma, so it
 * must follow a finished build made with the same query list and width.
 */
#include "fast_expansion/dressed_hybrid.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/saturating.hpp"

namespace velnor_core::fe {

std::vector<std::size_t> dressed_query_set(const std::vector<double>& coeffs, double q) {
    const std::size_t n = coeffs.size();
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    if (!(q < 0.999999999999) || n == 0) return idx;
    // Equal magnitudes fall back to the index, so the chosen set does not depend on how the sort
    // treats ties.
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        if (magnitude_descending_nan_last(coeffs[a], coeffs[b])) return true;
        if (magnitude_descending_nan_last(coeffs[b], coeffs[a])) return false;
        return a < b;
    });
    double total = 0.0;
    for (double c : coeffs) total += c * c;
    const double target = q * total;
    double running = 0.0;
    // For c = {0.1, 0.9, -0.4} and q = 0.95 the target is 0.931; the running sum goes 0.81, 0.97,
    // so indices 1 and 2 are kept. If rounding or a NaN stops the sum from reaching the target,
    // all n stay.
    std::size_t taken = n;
    for (std::size_t k = 0; k < n; ++k) {
        running += coeffs[idx[k]] * coeffs[idx[k]];
        if (running >= target) {
            taken = k + 1;
            break;
        }
    }
    idx.resize(taken);
    std::sort(idx.begin(), idx.end());
    return idx;
}

std::vector<std::size_t> psf_sample_positions(std::size_t n_q) {
    const std::size_t n = n_q < 1000 ? std::min<std::size_t>(n_q, 10) : n_q / 100;
    std::vector<std::size_t> pos(n);
    // The 128-bit product cannot overflow. n_q = 25 gives positions 0, 2, 5, 7, 10, 12, 15, 17,
    // 20, 22; for n_q = 0 the division by n is not reached.
    for (std::size_t s = 0; s < n; ++s)
        pos[s] = static_cast<std::size_t>(static_cast<unsigned __int128>(s) * n_q / n);
    return pos;
}

ScatterTables::ScatterTables(int threads, std::size_t table_cells)
    : n_threads(std::max(threads, 1)), cells(table_cells) {
    const std::size_t n = sat_mul<std::size_t>(static_cast<std::size_t>(n_threads), cells);
    require_memory(sat_mul<std::size_t>(n, sizeof(double)), "the per-thread dressing tables");
    data.assign(n, 0.0);
}

void ScatterTables::merge_in_region(double* table) {
#pragma omp barrier
    // The barrier above is needed because the filling loops end with nowait: without it a cell
    // could be summed and zeroed while another thread still adds to it.
    const std::int64_t n = static_cast<std::int64_t>(cells);
#pragma omp for schedule(static)
    for (std::int64_t c = 0; c < n; ++c) {
        double s = 0.0;
        for (int t = 0; t < n_threads; ++t) {
            double& x = data[static_cast<std::size_t>(t) * cells + static_cast<std::size_t>(c)];
            s += x;
            x = 0.0;
        }
        table[c] = s;
    }
}

void dressed_mv_build_psf_region(const PsfStore& psf, const std::vector<std::size_t>& query,
                                 const double* v, std::uint64_t width, ScatterTables& scatter,
                                 double* table) {
    const std::int64_t n_q = static_cast<std::int64_t>(query.size());
    const std::size_t d = psf.depth;
#pragma omp parallel num_threads(scatter.n_threads) if (scatter.n_threads > 1)
    {
        double* buf = scatter.of(omp_get_thread_num());
#pragma omp for schedule(static) nowait
        for (std::int64_t p = 0; p < n_q; ++p) {
            const double x = v[query[p]];
            if (std::fabs(x) < 1e-15) continue;
            for (std::size_t k = 0; k < d; ++k) {
                double* row = buf + k * width;
                const std::size_t r = static_cast<std::size_t>(p) * d + k;
                for (std::uint64_t e = psf.offsets[r]; e < psf.offsets[r + 1]; ++e)
                    row[psf.buckets[e]] += x * static_cast<double>(psf.w_build[e]);
            }
        }
        scatter.merge_in_region(table);
    }
}

void dressed_mv_query_psf_region(const PsfStore& psf, const std::vector<std::size_t>& query,
                                 const double* table, std::uint64_t width, double* sigma,
                                 int n_threads) {
    const std::int64_t n_q = static_cast<std::int64_t>(query.size());
    const std::size_t d = psf.depth;
    // Each sigma_i is formed by one thread in entry order, so the dynamic
    // schedule (rows differ widely in length) changes no bit of the result.
#pragma omp parallel for schedule(dynamic, 64) num_threads(n_threads) if (n_threads > 1)
    for (std::int64_t p = 0; p < n_q; ++p) {
        double R[kMaxHybridDepth];
        for (std::size_t k = 0; k < d; ++k) {
            const double* row = table + k * width;
            const std::size_t r = static_cast<std::size_t>(p) * d + k;
            double s = 0.0;
            for (std::uint64_t e = psf.offsets[r]; e < psf.offsets[r + 1]; ++e)
                s += static_cast<double>(psf.w_query[e]) * row[psf.buckets[e]];
            R[k] = s;
        }
        // Query indices are distinct, so no two threads write the same sigma entry; += keeps what
        // the core Hamiltonian put there.
        sigma[query[p]] += sketch_median(R, d);
    }
}

}  // namespace velnor_core::fe
