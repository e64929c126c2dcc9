/*
 * Sizes the thread team of a product by its row count first and by the memory of its per-thread
 * buffers second.
 */
#include "fast_expansion/sigma.hpp"

#include "core/memory_budget.hpp"
#include "core/parallel_work.hpp"
#include "fast_expansion/parallel_rows.hpp"

namespace velnor_core::fe {

int sigma_threads(std::size_t n, std::size_t per_thread_bytes, const char* what) {
    const int threads = threads_for_work(static_cast<std::int64_t>(n), kRowsPerThread);
    // A single thread is returned without a memory check.
    if (threads <= 1) return 1;
    return threads_within_memory(threads, 0, per_thread_bytes, what);
}

}  // namespace velnor_core::fe
