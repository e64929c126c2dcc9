/*
 * Times transform_integrals on synthetic integrals, once with an attentive list and once with an
 * empty one. Both series share the same h1, eri and U, so the list is the only input that differs
 * between them.
 */
#include "hamiltonian/integral_transform_benchmark.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "core/integrals.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "hamiltonian/integral_transform.hpp"

namespace velnor_core {

std::pair<double, double> benchmark_transform_integrals(int n, int k, int n_runs) {
    const std::size_t nn = static_cast<std::size_t>(std::max(n, 0));
    // Saturating products keep an oversized n from wrapping to a small count that would pass the
    // memory check below.
    const std::size_t n4 = sat_mul(sat_mul(nn, nn), sat_mul(nn, nn));
    // The integrals, one result and the two working arrays of the full route.
    require_memory(sat_mul<std::size_t>(4 * sizeof(double), n4), "benchmark_transform_integrals");

    const OneBodyIntegrals h1(nn, std::vector<double>(nn, 0.0));
    const std::vector<double> eri(n4, 0.1);
    OneBodyIntegrals U(nn, std::vector<double>(nn, 0.0));
    for (std::size_t i = 0; i < nn; ++i) U[i][i] = 1.0;
    const int m = std::min(n, k);
    for (int i = 0; i < m; ++i)
        for (int j = i + 1; j < m; ++j) {
            // The coupling stays inside the first m orbitals, so the block test accepts U when 0 <
            // k < n; with k >= n both series take the full route.
            U[i][j] = 0.01;
            U[j][i] = -0.01;
        }
    std::vector<int> attentive;
    for (int i = 0; i < k; ++i) attentive.push_back(i);
    const std::vector<int> none;

    using Clock = std::chrono::steady_clock;
    // For example, 5,000,000 ns over 5 runs gives 1 ms per call.
    auto mean_ms = [n_runs](Clock::time_point t0, Clock::time_point t1) {
        const double ns =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        return ns / 1e6 / n_runs;
    };

    { auto warm = transform_integrals(h1, eri, U, attentive); }
    const auto t0 = Clock::now();
    for (int r = 0; r < n_runs; ++r) { auto res = transform_integrals(h1, eri, U, attentive); }
    const auto t1 = Clock::now();
    const auto t2 = Clock::now();
    for (int r = 0; r < n_runs; ++r) { auto res = transform_integrals(h1, eri, U, none); }
    const auto t3 = Clock::now();
    // The full route was timed second but is returned first.
    return {mean_ms(t2, t3), mean_ms(t0, t1)};
}

}  // namespace velnor_core
