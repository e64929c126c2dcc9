/*
 * Applies a cached upper triangle of H to a vector: the diagonal part is put into sigma first,
 * then the stored elements are accumulated on top by several threads, so the order of the two
 * steps matters.
 */
#include "fast_expansion/conn_cache.hpp"

#include <algorithm>

#include "core/saturating.hpp"
#include "fast_expansion/parallel_rows.hpp"
#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

void matvec_cached(const ConnCache& cache, const std::vector<double>& diag, const double* v,
                   double* sigma, std::size_t n) {
    const std::size_t first = cache.first_row, rows = cache.rows();
    if (first == 0 && rows == n) {
        diagonal_pass(diag.data(), v, sigma, n);
    } else {
        // A partial cache also adds to columns beyond its own rows, so the whole of sigma must
        // start from defined values.
        std::fill(sigma, sigma + n, 0.0);
        diagonal_pass(diag.data() + first, v + first, sigma + first, rows);
    }
    const int threads =
        sigma_threads(rows, sat_mul(n, sizeof(double)), "the cached product's scratch vectors");
    const std::uint64_t* rp = cache.row_ptr.data();
    const std::uint32_t* col = cache.col.data();
    const double* val = cache.val.data();
    symmetric_accumulate(n, rows, 64, threads, sigma, [&](std::size_t k, int, double* s) {
        const std::size_t i = first + k;
        const double vi = v[i];
        double acc = 0.0;
        for (std::uint64_t q = rp[k]; q < rp[k + 1]; ++q) {
            const std::uint32_t j = col[q];
            const double h = val[q];
            // An element serves both triangles, as j > i. With H_02 = 0.5 and v = (1, 0, 2), s[2]
            // gains 0.5 and s[0] gains 1.0.
            s[j] += vi * h;
            acc += h * v[j];
        }
        s[i] += acc;
    });
}

}  // namespace velnor_core::fe
