#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "core/nan_order.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/stream_format.hpp"
#include "screening/frontier_filter.hpp"

namespace velnor_core {

namespace frontier_detail {

constexpr std::int64_t kParallelSortMin = 100000;

// |x| rounded to 32 of its 52 mantissa bits: magnitudes that agree to about
// 2e-10 of their size rank alike. Coefficients that symmetry makes
// equal (a determinant and its spin flip in a singlet) differ in their last
// bits by the order in which a product added their terms, which the thread
// count and the number of ranks change; ranked alike, they keep the order of
// the list.
inline double ranked_magnitude(double x) {
    double m = std::fabs(x);
    if (!std::isfinite(m)) return m;
    std::uint64_t bits;
    std::memcpy(&bits, &m, sizeof bits);
    bits = (bits + (std::uint64_t{1} << 19)) & ~((std::uint64_t{1} << 20) - 1);
    std::memcpy(&m, &bits, sizeof bits);
    return m;
}

// Sorts idx by |coeff[idx]| descending (see ranked_magnitude), ties in list
// order, so that the result does not depend on the sort: serially for short
// lists or a single thread, otherwise block sorts followed by pairwise merge
// passes.
inline void sort_by_magnitude(std::vector<std::int64_t>& idx, const std::vector<double>& coeff) {
    auto before = [&coeff](std::int64_t i, std::int64_t k) {
        const double a = ranked_magnitude(coeff[i]), b = ranked_magnitude(coeff[k]);
        if (descending_nan_last(a, b)) return true;
        if (descending_nan_last(b, a)) return false;
        return i < k;
    };
    const std::int64_t m = static_cast<std::int64_t>(idx.size());
    const int T = team_for_work(m, kParallelSortMin / 2);
    if (T < 2) {
        std::sort(idx.begin(), idx.end(), before);
        return;
    }
    const std::int64_t chunk = (m + T - 1) / T;
    ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(T)
    for (int k = 0; k < T; ++k) {
        const std::int64_t lo = static_cast<std::int64_t>(k) * chunk;
        const std::int64_t hi = std::min(lo + chunk, m);
        if (lo >= hi) continue;
        errors.run([&] { std::sort(idx.begin() + lo, idx.begin() + hi, before); });
    }
    errors.rethrow();
    for (std::int64_t w = chunk; w < m; w *= 2) {
        const std::int64_t tasks = (m + 2 * w - 1) / (2 * w);
#pragma omp parallel for schedule(dynamic, 1) num_threads(T)
        for (std::int64_t t = 0; t < tasks; ++t) {
            const std::int64_t lo = 2 * w * t;
            const std::int64_t mid = std::min(lo + w, m);
            const std::int64_t hi = std::min(lo + 2 * w, m);
            if (!(lo < mid && mid < hi)) continue;
            errors.run([&] {
                std::inplace_merge(idx.begin() + lo, idx.begin() + mid, idx.begin() + hi, before);
            });
        }
        errors.rethrow();
    }
}

}  // namespace frontier_detail

template <class W>
std::vector<DeterminantT<W>> filter_frontier(const std::vector<DeterminantT<W>>& initial_pool,
                                             const std::vector<double>& initial_coeff,
                                             bool use_coeffs, double H_max, int verbosity,
                                             double threshold,
                                             std::vector<double>& frontier_coeffs,
                                             std::vector<std::int64_t>* initial_index) {
    frontier_coeffs.clear();
    auto whole_pool = [&] {
        if (initial_index) {
            initial_index->resize(initial_pool.size());
            std::iota(initial_index->begin(), initial_index->end(), std::int64_t{0});
        }
        return initial_pool;
    };
    if (!use_coeffs) return whole_pool();
    if (initial_coeff.size() != initial_pool.size())
        throw std::invalid_argument("coefficients (" + std::to_string(initial_coeff.size()) +
                                    ") must number as many as the initial determinants (" +
                                    std::to_string(initial_pool.size()) + ")");
    if (!(H_max > 0)) {
        frontier_coeffs = initial_coeff;
        return whole_pool();
    }

    const double cut = threshold / H_max;
    std::vector<std::int64_t> idx;
    for (std::size_t i = 0; i < initial_pool.size(); ++i)
        if (std::fabs(initial_coeff[i]) >= cut) idx.push_back(static_cast<std::int64_t>(i));
    frontier_detail::sort_by_magnitude(idx, initial_coeff);

    std::vector<DeterminantT<W>> frontier;
    frontier.reserve(idx.size());
    frontier_coeffs.reserve(idx.size());
    for (std::int64_t i : idx) {
        frontier.push_back(initial_pool[i]);
        frontier_coeffs.push_back(initial_coeff[i]);
    }

    if (verbosity > 0) {
        StreamFormatGuard guard(std::cout);
        std::cout << "[PoolBuild] Frontier filtered: " << initial_pool.size() << " -> "
                  << idx.size() << " (|c_i| >= " << std::scientific << std::setprecision(2) << cut
                  << "), sorted by |c_i| desc" << std::endl;
    }
    if (initial_index) *initial_index = std::move(idx);
    return frontier;
}

}  // namespace velnor_core
