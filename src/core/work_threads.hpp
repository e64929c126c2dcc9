// Thread count for a parallel loop that pays for its threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace velnor_core {

// Threads for a loop of `items` independent iterations and about `flops`
// operations in all: one thread per million operations, at most the OpenMP
// maximum and at most the number of iterations; at least one.
inline int threads_for_work(double flops, long long items) {
    const double per_thread = 1e6;
    const double wanted = std::max(1.0, std::floor(flops / per_thread));
    const double cap = static_cast<double>(
        std::max<long long>(1, std::min<long long>(std::max(1, omp_get_max_threads()), items)));
    return static_cast<int>(std::min(cap, wanted));
}

}  // namespace velnor_core
