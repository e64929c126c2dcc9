// Size arithmetic that saturates at the type's maximum instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <limits>

namespace velnor_core {

template <class T>
inline T sat_add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<T>::max();
    return r;
}

template <class T>
inline T sat_mul(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<T>::max();
    return r;
}

// base^k (k >= 0), saturating.
inline std::size_t sat_pow(std::size_t base, int k) {
    std::size_t r = 1;
    for (int i = 0; i < k; ++i) r = sat_mul(r, base);
    return r;
}

// Binomial coefficient C(n, k), saturating at UINT64_MAX; 0 for k < 0 or k > n.
inline std::uint64_t binomial_saturating(long long n, long long k) {
    if (k < 0 || n < 0 || k > n) return 0;
    if (k > n - k) k = n - k;
    unsigned __int128 r = 1;
    for (long long i = 1; i <= k; ++i) {
        r = r * static_cast<unsigned __int128>(n - k + i) / static_cast<unsigned __int128>(i);
        if (r > std::numeric_limits<std::uint64_t>::max())
            return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(r);
}

// Truncates x toward zero into the int range: NaN gives 0, values beyond the
// range give its ends.
inline int to_int_saturating(double x) {
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (x <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(x);
}

// Truncates a non-negative x toward zero into std::size_t: NaN and negative
// values give 0, values of 2^64 and beyond give the maximum.
inline std::size_t size_saturating(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

}  // namespace velnor_core
