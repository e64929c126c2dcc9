// One parallel expansion of a frontier slice for the pool-build sweeps: every
// frontier position is expanded by the heat-bath kernel at its coefficient's
// threshold (below its ceiling, when an earlier sweep covered it), and each
// child that passes it is handed to the sweep's record rule, which appends
// to the thread's buffer.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/determinant.hpp"
#include "core/parallel_errors.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/pool_build_chunking.hpp"
#include "screening/pool_build_state.hpp"

namespace velnor_core {

// Expands frontier positions [begin, end) with n_threads threads into
// buffers[thread]; spans[i - begin] tells where position i's records lie and
// what the rule counted for it. For every child with |H_ij| > t the rule is
// called as on_child(parent, child, H_ij, c, buf, counted).
template <class W, class Record, class OnChild>
void expand_frontier_slice(const PoolBuildState<W>& s, std::uint64_t begin, std::uint64_t end,
                           int n_threads, std::vector<std::vector<Record>>& buffers,
                           std::vector<FrontierSpan>& spans, const OnChild& on_child) {
    ParallelErrors errors;
    const std::int64_t first = static_cast<std::int64_t>(begin);
    const std::int64_t last = static_cast<std::int64_t>(end);
#pragma omp parallel num_threads(n_threads)
    {
        const int tid = omp_get_thread_num();
        // The thread's buffer is moved out for the region, so that appending
        // writes no memory that other threads use.
        std::vector<Record> buf;
        buf.swap(buffers[tid]);
        // No barrier after the loop: each thread hands its buffer back and
        // the region's end waits for all.
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t i = first; i < last; ++i) {
            if (errors.stopped()) continue;
            const std::uint64_t start = buf.size();
            std::uint64_t counted = 0;
            errors.run([&] {
                const std::size_t at = static_cast<std::size_t>(i);
                double c, t, ceiling;
                s.frontier_coefficient(at, c, t, ceiling);
                double* bound = s.next_unreached_of(at);
                if (bound) *bound = std::numeric_limits<double>::infinity();
                if (std::isnan(t)) return;
                // A covered position none of whose children lies between the
                // thresholds keeps its bound and is not expanded.
                if (bound && s.covered(at) && !(s.unreached_of(at) > t)) {
                    *bound = s.unreached_of(at);
                    return;
                }
                const DeterminantT<W>& parent = s.frontier[i];
                const auto children = heat_bath_expand(parent, s.n_orb, s.double_exc_table, s.h1,
                                                       s.eri, t, s.attentive_set, &s.sparsity,
                                                       ceiling, bound);
                for (const auto& [child, h] : children)
                    if (std::fabs(h) > t) on_child(parent, child, h, c, buf, counted);
            });
            FrontierSpan& span = spans[i - first];
            span.thread = tid;
            span.begin = start;
            span.count = buf.size() - start;
            span.counted = counted;
        }
        buf.swap(buffers[tid]);
    }
    errors.rethrow();
}

}  // namespace velnor_core
