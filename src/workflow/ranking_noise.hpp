// Gaussian noise of the workflow's ranking: standard normal deviates by the
// Marsaglia polar method over a 32-bit Mersenne Twister seeded with 42. The
// sequence is fixed here, independent of the standard library's distributions.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

namespace velnor_core {

class RankingNoise {
public:
    RankingNoise() : engine_(42u) {}

    double next_normal() {
        if (has_cached_) {
            has_cached_ = false;
            return cached_;
        }
        double x, y, r;
        do {
            x = 2.0 * next_uniform() - 1.0;
            y = 2.0 * next_uniform() - 1.0;
            r = x * x + y * y;
        } while (r > 1.0 || r == 0.0);
        const double f = std::sqrt(-2.0 * std::log(r) / r);
        cached_ = x * f;
        has_cached_ = true;
        return y * f;
    }

    // Uniform in [0, 1) from two consecutive outputs a, b: (a + b * 2^32) * 2^-64.
    double next_uniform() {
        const double a = static_cast<double>(engine_());
        const double b = static_cast<double>(engine_());
        const double u = (a + b * 4294967296.0) * 0x1p-64;
        return u >= 1.0 ? 0x1.fffffffffffffp-1 : u;
    }

private:
    std::mt19937 engine_;
    bool has_cached_ = false;
    double cached_ = 0.0;
};

}  // namespace velnor_core
