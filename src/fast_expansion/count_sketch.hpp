// Count sketch of a sparse vector keyed by determinants: depth rows of
// width signed buckets, row hashes affine modulo 2^61 - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/nan_order.hpp"
#include "core/splitmix64.hpp"

namespace velnor_core::fe {

// Key of a determinant in the sketch (and in the hybrid dressing's entries),
// from the mixed hashes of its alpha and beta strings. The Bloom probes
// start from a stronger mix of the same two hashes (bloom_probe_seed).
inline std::uint64_t sketch_key_of(std::uint64_t alpha_hash, std::uint64_t beta_hash) {
    return alpha_hash ^ (beta_hash * 0x9e3779b97f4a7c15ULL);
}
template <class W>
inline std::uint64_t sketch_key(const DeterminantT<W>& d) {
    return sketch_key_of(mixed_spin_string_hash(d.alpha), mixed_spin_string_hash(d.beta));
}

// The sketch median of d row values: sorted ascending (NaN last), the
// element at d / 2 (the upper middle for even d). Reorders the values; d >= 1.
inline double sketch_median(double* values, std::size_t d) {
    for (std::size_t i = 1; i < d; ++i) {  // insertion sort: d is a row count
        const double x = values[i];
        std::size_t j = i;
        for (; j > 0 && ascending_nan_last(x, values[j - 1]); --j) values[j] = values[j - 1];
        values[j] = x;
    }
    return values[d / 2];
}

class CountSketch {
public:
    // Width rounded up to a power of two (0 gives 1); parameters drawn from
    // SplitMix64 seeded with `seed`. Refuses depth 0 and width above 2^40,
    // and a table that does not fit in the available memory.
    CountSketch(std::uint64_t width, std::uint64_t depth, std::uint64_t seed);

    std::uint64_t width = 1;
    std::uint64_t depth = 0;
    std::uint64_t mask = 0;
    std::vector<double> table;
    std::uint64_t n_updates = 0;
    std::vector<std::uint64_t> bucket_a, bucket_b, sign_a, sign_b;

    std::uint64_t bucket(std::size_t row, std::uint64_t key) const {
        return affine_mersenne61(bucket_a[row], bucket_b[row], key) & mask;
    }
    bool negative(std::size_t row, std::uint64_t key) const {
        return affine_mersenne61(sign_a[row], sign_b[row], key) & 1U;
    }

    // Adds sign * x at the key's bucket of every row of a depth x width
    // table laid out like this sketch's own (the update counter is not touched).
    void add_key_into(double* dest, std::uint64_t key, double x) const {
        for (std::size_t r = 0; r < depth; ++r) {
            const double v = negative(r, key) ? -x : x;
            dest[r * width + bucket(r, key)] += v;
        }
    }
    void add_key(std::uint64_t key, double x) {
        add_key_into(table.data(), key, x);
        ++n_updates;
    }
    template <class W>
    void add(const DeterminantT<W>& det, double x) {
        add_key(sketch_key(det), x);
    }

    // Median over rows (upper middle for even depth) of the row dot products;
    // the shapes must agree.
    double inner_product(const CountSketch& other) const;
    double squared_norm() const { return inner_product(*this); }
    void merge_from(const CountSketch& other);
    // "VNSK" file, written whole or not at all (an existing file is replaced
    // only by a complete one); throws std::runtime_error naming the path.
    void save_to_file(const std::string& path) const;

    std::size_t table_bytes() const { return table.size() * sizeof(double); }
};

// Median over the rows (upper middle for even depth) of the row dot products
// of two depth x width tables.
double sketch_row_median(const double* a, const double* b, std::uint64_t width,
                         std::uint64_t depth);

// Bytes of one table of the given requested width and depth.
std::size_t sketch_table_bytes(std::uint64_t width, std::uint64_t depth);

}  // namespace velnor_core::fe
