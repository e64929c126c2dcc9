// Bloom filter over determinants and the cardinality estimator of the
// sketch PT2.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/memory_budget.hpp"
#include "fast_expansion/count_sketch.hpp"

namespace velnor_core::fe {

template <class T>
struct BloomFilter {
    std::vector<std::uint64_t> bits;
    std::size_t num_bits = 0;
    std::size_t num_hashes = 0;

    // Sizes the filter for n_items insertions at the given false-positive
    // rate and clears it. Refuses n_items 0 and a rate outside (0, 1).
    void init(std::size_t n_items, double false_positive_rate) {
        check_count_at_least(n_items, 1, "n_items");
        check_open_interval(false_positive_rate, 0.0, 1.0, "false_positive_rate");
        const double n = static_cast<double>(n_items);
        const double x = -n * std::log(false_positive_rate) / 0.4804530139182014;
        require_memory(static_cast<std::size_t>(x / 8.0) + 8, "the Bloom filter");
        std::size_t m = static_cast<std::size_t>(x);
        if (m < 64) m = 64;
        std::size_t k = static_cast<std::size_t>(
            std::llround(static_cast<double>(m) / n * 0.6931471805599453));
        if (k == 0) k = 1;
        num_bits = m;
        num_hashes = k;
        bits.assign((m + 63) / 64, 0);
    }

    void insert(const DeterminantT<T>& det) {
        std::uint64_t h1 = 0, h2 = 0;
        probes(mixed_spin_string_hash(det.alpha), mixed_spin_string_hash(det.beta), h1, h2);
        for (std::size_t i = 0; i < num_hashes; ++i, h1 += h2) {
            const std::uint64_t b = h1 % num_bits;
            bits[b >> 6] |= std::uint64_t{1} << (b & 63);
        }
    }

    bool maybe_contains(const DeterminantT<T>& det) const {
        return maybe_contains_hashes(mixed_spin_string_hash(det.alpha),
                                     mixed_spin_string_hash(det.beta));
    }
    // The same test from the mixed hashes of the alpha and beta strings.
    bool maybe_contains_hashes(std::uint64_t alpha_hash, std::uint64_t beta_hash) const {
        std::uint64_t h1 = 0, h2 = 0;
        probes(alpha_hash, beta_hash, h1, h2);
        for (std::size_t i = 0; i < num_hashes; ++i, h1 += h2) {
            const std::uint64_t b = h1 % num_bits;
            if (!(bits[b >> 6] >> (b & 63) & 1U)) return false;
        }
        return true;
    }

    std::size_t memory_bytes() const { return bits.size() * sizeof(std::uint64_t); }

private:
    static void probes(std::uint64_t a, std::uint64_t b, std::uint64_t& h1, std::uint64_t& h2) {
        h1 = sketch_key_of(a, b);
        h2 = b ^ (a * 0x517cc1b727220a95ULL);
    }
};

// Cardinality estimator with 2^precision byte registers and linear
// counting for small counts.
class HyperLogLog {
public:
    explicit HyperLogLog(int p) : precision(p) {
        check_within_range(p, 4, 18, "hll_precision");
        num_registers = std::uint32_t{1} << p;
        const double m = num_registers;
        alpha_m = m == 16 ? 0.673 : m == 32 ? 0.697 : m == 64 ? 0.709 : 0.7213 / (1.0 + 1.079 / m);
        registers.assign(num_registers, 0);
    }

    template <class W>
    void add(const DeterminantT<W>& det) {
        const std::uint64_t a = mixed_spin_string_hash(det.alpha);
        const std::uint64_t b = mixed_spin_string_hash(det.beta);
        add_hash(fmix64(a ^ (b + 0x517cc1b727220a95ULL + (a << 6) + (a >> 2))));
    }
    void add_hash(std::uint64_t g) {
        const std::uint32_t j = static_cast<std::uint32_t>(g >> (64 - precision));
        const std::uint64_t rest = (g << precision) | (std::uint64_t{1} << (precision - 1));
        const std::uint8_t rho = static_cast<std::uint8_t>(__builtin_clzll(rest) + 1);
        if (rho > registers[j]) registers[j] = rho;
    }

    double estimate() const {
        double z = 0.0;
        std::size_t zeros = 0;
        for (std::uint8_t r : registers) {
            z += std::ldexp(1.0, -static_cast<int>(r));
            zeros += (r == 0);
        }
        const double m = num_registers;
        double e = alpha_m * m * m / z;
        if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
        return e;
    }

    void merge_from(const HyperLogLog& other) {
        if (other.precision != precision)
            argument_error("HyperLogLog::merge_from: precisions " + std::to_string(precision) +
                           " and " + std::to_string(other.precision) + " differ");
        for (std::size_t j = 0; j < registers.size(); ++j)
            if (other.registers[j] > registers[j]) registers[j] = other.registers[j];
    }

    int precision;
    std::uint32_t num_registers = 0;
    double alpha_m = 0.0;
    std::vector<std::uint8_t> registers;
};

}  // namespace velnor_core::fe
