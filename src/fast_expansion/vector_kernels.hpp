// Length-n vector kernels of the Davidson solvers: each is one parallel
// region with a static split, or a serial loop for short vectors; dot
// products add the threads' shares in a fixed order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/ordered_sum.hpp"
#include "core/parallel_work.hpp"

namespace velnor_core::fe {

// Threads for a pass over n values: at least 2^17 values per thread (a few
// hundred microseconds), so short vectors stay on the calling thread.
inline int vector_threads(std::size_t n) {
    return threads_for_work(static_cast<std::int64_t>(n), std::int64_t{1} << 17);
}

inline double parallel_dot(const double* x, const double* y, std::size_t n) {
    return ordered_sum(static_cast<std::int64_t>(n), vector_threads(n),
                       [x, y](std::int64_t i) { return x[i] * y[i]; });
}

// y += a x
inline void parallel_axpy(double a, const double* x, double* y, std::size_t n) {
    const std::int64_t len = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
    for (std::int64_t i = 0; i < len; ++i) y[i] += a * x[i];
}

inline void parallel_scale(double s, double* x, std::size_t n) {
    const std::int64_t len = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
    for (std::int64_t i = 0; i < len; ++i) x[i] *= s;
}

// r = y - theta x
inline void parallel_residual(const double* y, double theta, const double* x, double* r,
                              std::size_t n) {
    const std::int64_t len = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
    for (std::int64_t i = 0; i < len; ++i) r[i] = y[i] - theta * x[i];
}

// Preconditioner denominator kept at least 1e-4 away from zero (sign kept,
// + for exactly zero).
inline double guarded_denominator(double d) {
    if (std::abs(d) < 1e-4) return d >= 0.0 ? 1e-4 : -1e-4;
    return d;
}

// t = (theta x - y) / (diag - theta - shift)
inline void parallel_correction(double theta, const double* x, const double* y,
                                const double* diag, double shift, double* t, std::size_t n) {
    const std::int64_t len = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) \
    num_threads(vector_threads(n)) if (vector_threads(n) > 1)
    for (std::int64_t i = 0; i < len; ++i)
        t[i] = (theta * x[i] - y[i]) / guarded_denominator(diag[i] - theta - shift);
}

// Scales x to unit length when its norm exceeds 1e-15; returns the norm.
inline double normalize_parallel(double* x, std::size_t n) {
    const double nu = std::sqrt(parallel_dot(x, x, n));
    if (nu > 1e-15) parallel_scale(1.0 / nu, x, n);
    return nu;
}

}  // namespace velnor_core::fe
