// Parallel sums that repeat bit for bit at a given thread count: each thread
// sums its own contiguous share, and the shares' sums are then added in share
// order (a reduction clause adds them in the order the threads finish).
#pragma once

#include <omp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velnor_core {

// The M sums that term(i, sums) adds to for every i in [0, len), on up to
// `threads` threads; term must not throw.
template <std::size_t M, class Term>
std::array<double, M> ordered_sums(std::int64_t len, int threads, Term&& term) {
    if (threads <= 1 || len <= 1) {
        std::array<double, M> sums{};
        for (std::int64_t i = 0; i < len; ++i) term(i, sums);
        return sums;
    }
    std::vector<std::array<double, M>> shares(static_cast<std::size_t>(threads),
                                              std::array<double, M>{});
    int team = 1;
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        const int nt = omp_get_num_threads();
#pragma omp single
        team = nt;
        const std::int64_t lo = len * t / nt, hi = len * (t + 1) / nt;
        std::array<double, M> sums{};
        for (std::int64_t i = lo; i < hi; ++i) term(i, sums);
        shares[static_cast<std::size_t>(t)] = sums;
    }
    std::array<double, M> total{};
    for (int t = 0; t < team; ++t)
        for (std::size_t k = 0; k < M; ++k) total[k] += shares[static_cast<std::size_t>(t)][k];
    return total;
}

// One sum of term(i) over [0, len).
template <class Term>
double ordered_sum(std::int64_t len, int threads, Term&& term) {
    return ordered_sums<1>(len, threads, [&](std::int64_t i, std::array<double, 1>& s) {
        s[0] += term(i);
    })[0];
}

}  // namespace velnor_core
