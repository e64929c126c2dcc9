// Shared scaffolding of the products that evaluate each connected pair once
// (upper triangle): per-thread scratch vectors, a row loop and a static
// reduction into the output, all in one parallel region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <omp.h>

namespace velnor_core::fe {

// Rows each thread of a product should get at least.
inline constexpr std::size_t kRowsPerThread = 1024;

// item(x, thread, scratch) adds the contributions of work item x (a row, or
// a batch of rows) into the thread's scratch vector of n entries; items are
// dealt round-robin, `chunk` at a time, so that every item lands in the same
// scratch vector at every call and the sums repeat bit for bit at a given
// thread count. The scratch vectors are then summed into sigma, which
// already holds the diagonal part.
template <class ItemFn>
void symmetric_accumulate(std::size_t n, std::size_t items, int chunk, int threads, double* sigma,
                          ItemFn&& item) {
    std::vector<std::vector<double>> scratch(static_cast<std::size_t>(threads),
                                             std::vector<double>(n, 0.0));
    const std::int64_t count = static_cast<std::int64_t>(items);
    const std::int64_t rows = static_cast<std::int64_t>(n);
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        double* s = scratch[static_cast<std::size_t>(t)].data();
#pragma omp for schedule(static, chunk)
        for (std::int64_t x = 0; x < count; ++x) item(static_cast<std::size_t>(x), t, s);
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
