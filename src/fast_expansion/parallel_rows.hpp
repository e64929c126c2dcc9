// Shared scaffolding of the products that evaluate each connected pair once
// (upper triangle): per-thread scratch vectors, a dynamic row loop and a
// static reduction into the output, all in one parallel region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <omp.h>

namespace velnor_core::fe {

// Rows each thread of a product should get at least.
inline constexpr std::size_t kRowsPerThread = 1024;

// row(i, thread, scratch) adds row i's contributions into the thread's
// scratch vector (entries i and j > i); the scratch vectors are then summed
// into sigma, which already holds the diagonal part.
template <class RowFn>
void symmetric_accumulate(std::size_t n, int threads, double* sigma, RowFn&& row) {
    std::vector<std::vector<double>> scratch(static_cast<std::size_t>(threads),
                                             std::vector<double>(n, 0.0));
    const std::int64_t rows = static_cast<std::int64_t>(n);
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        double* s = scratch[static_cast<std::size_t>(t)].data();
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t i = 0; i < rows; ++i) row(static_cast<std::size_t>(i), t, s);
#pragma omp for schedule(static)
        for (std::int64_t k = 0; k < rows; ++k) {
            double acc = 0.0;
            for (int u = 0; u < threads; ++u) acc += scratch[static_cast<std::size_t>(u)][k];
            sigma[k] += acc;
        }
    }
}

// sigma[i] = diag[i] * v[i], in parallel above a size threshold.
inline void diagonal_pass(const double* diag, const double* v, double* sigma, std::size_t n) {
    const std::int64_t rows = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) if (n > 32768)
    for (std::int64_t i = 0; i < rows; ++i) sigma[i] = diag[i] * v[i];
}

}  // namespace velnor_core::fe
