#include "fast_expansion/sigma.hpp"

#include <omp.h>

#include "core/memory_budget.hpp"
#include "fast_expansion/parallel_rows.hpp"

namespace velnor_core::fe {

int sigma_threads(std::size_t n, std::size_t per_thread_bytes, const char* what) {
    if (n < kSerialRows) return 1;
    return threads_within_memory(omp_get_max_threads(), 0, per_thread_bytes, what);
}

}  // namespace velnor_core::fe
