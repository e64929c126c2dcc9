// Bloom filter over determinants and the cardinality estimator of the
// sketch PT2.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "core/splitmix64.hpp"
#include "fast_expansion/count_sketch.hpp"

namespace velnor_core::fe {

// Bits and probes of a Bloom filter sized for n_items insertions at the given
// false-positive rate: m = -n ln(rate) / (ln 2)^2 bits (truncated) and
// k = round(log2(1 / rate)) probes, the optimum for that size. Small cores
// get at least 8 k^2 bits, so that the share of set bits, and with it the
// rate, strays by well under a factor 2 from one core to the next.
struct BloomSizing {
    std::size_t num_bits = 0;
    std::size_t num_hashes = 0;

    BloomSizing(std::size_t n_items, double false_positive_rate) {
        check_count_at_least(n_items, 1, "n_items");
        check_open_interval(false_positive_rate, 0.0, 1.0, "false_positive_rate");
        const double log_rate = std::log(false_positive_rate);
        const double k = std::max(1.0, std::round(-log_rate / 0.6931471805599453));
        const double x = -static_cast<double>(n_items) * log_rate / 0.4804530139182014;
        num_hashes = static_cast<std::size_t>(k);
        num_bits = std::max(size_saturating(x), size_saturating(8.0 * k * k));
    }
    std::size_t words() const { return num_bits / 64 + (num_bits % 64 != 0); }
    std::size_t bytes() const { return sat_mul<std::size_t>(words(), sizeof(std::uint64_t)); }
};

// Start of the probe sequence of a determinant: a strong mix of both spin
// strings together, from their mixed hashes.
inline std::uint64_t bloom_probe_seed(std::uint64_t alpha_hash, std::uint64_t beta_hash) {
    return fmix64(alpha_hash ^ fmix64(beta_hash + 0x632be59bd9b4e019ULL));
}

// Core-membership filter. The probes of a determinant are successive
// SplitMix64 outputs from its probe seed, each mapped onto the m bits by the
// high half of its product with m, so they behave as independent positions.
template <class T>
struct BloomFilter {
    std::vector<std::uint64_t> bits;
    std::size_t num_bits = 0;
    std::size_t num_hashes = 0;

    // Sizes the filter (BloomSizing) and clears it. Refuses n_items 0 and a
    // rate outside (0, 1).
    void init(std::size_t n_items, double false_positive_rate) {
        const BloomSizing size(n_items, false_positive_rate);
        require_memory(size.bytes(), "the Bloom filter");
        num_bits = size.num_bits;
        num_hashes = size.num_hashes;
        bits.assign(size.words(), 0);
    }

    void insert(const DeterminantT<T>& det) {
        std::uint64_t state =
            bloom_probe_seed(mixed_spin_string_hash(det.alpha), mixed_spin_string_hash(det.beta));
        for (std::size_t i = 0; i < num_hashes; ++i) {
            const std::uint64_t b = next_probe(state);
            bits[b >> 6] |= std::uint64_t{1} << (b & 63);
        }
    }

    bool maybe_contains(const DeterminantT<T>& det) const {
        return maybe_contains_hashes(mixed_spin_string_hash(det.alpha),
                                     mixed_spin_string_hash(det.beta));
    }
    // The same test from the mixed hashes of the alpha and beta strings.
    bool maybe_contains_hashes(std::uint64_t alpha_hash, std::uint64_t beta_hash) const {
        std::uint64_t state = bloom_probe_seed(alpha_hash, beta_hash);
        for (std::size_t i = 0; i < num_hashes; ++i) {
            const std::uint64_t b = next_probe(state);
            if (!(bits[b >> 6] >> (b & 63) & 1U)) return false;
        }
        return true;
    }

    std::size_t memory_bytes() const { return bits.size() * sizeof(std::uint64_t); }

private:
    std::uint64_t next_probe(std::uint64_t& state) const {
        const unsigned __int128 p =
            static_cast<unsigned __int128>(splitmix64_next(state)) * num_bits;
        return static_cast<std::uint64_t>(p >> 64);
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
        add_string_hashes(mixed_spin_string_hash(det.alpha), mixed_spin_string_hash(det.beta));
    }
    // The same update from the mixed hashes of the alpha and beta strings.
    void add_string_hashes(std::uint64_t a, std::uint64_t b) {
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
