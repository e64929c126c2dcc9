/*
 * Builds, combines and saves count sketches. The table is one flat array of doubles, row after
 * row, and each row has its own bucket hash and sign hash. The constructor fixes the shape and
 * draws the hash parameters, on which every later update depends. Sketches that are multiplied or
 * merged must share the seed as well as the shape, so that a key has the same bucket and sign in
 * both.
 */
#include "fast_expansion/count_sketch.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/replacing_file.hpp"
#include "fast_expansion/pt2_config.hpp"

namespace velnor_core::fe {

namespace {

// Copies the top set bit of w - 1 into all lower bits, then adds one: 5 gives 4, then 7, then 8.
// Subtracting first leaves exact powers unchanged, so 8 stays 8.
std::uint64_t round_width(std::uint64_t w) {
    if (w == 0) return 1;
    std::uint64_t v = w - 1;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    v |= v >> 32;
    return v + 1;
}

void check_same_shape(const CountSketch& a, const CountSketch& b, const char* what) {
    if (a.width != b.width || a.depth != b.depth)
        argument_error(std::string(what) + ": sketches of different shape (" +
                       std::to_string(a.depth) + " x " + std::to_string(a.width) + " and " +
                       std::to_string(b.depth) + " x " + std::to_string(b.width) + ")");
}

}  // namespace

std::size_t sketch_table_bytes(std::uint64_t width, std::uint64_t depth) {
    return round_width(width) * depth * sizeof(double);
}

CountSketch::CountSketch(std::uint64_t w, std::uint64_t d, std::uint64_t seed) {
    check_sketch_size(w, d, "CountSketch");
    width = round_width(w);
    // With a power-of-two width, masking a hash equals taking it modulo the width.
    mask = width - 1;
    depth = d;
    require_memory(width * depth * sizeof(double), "a count sketch table");
    table.assign(width * depth, 0.0);
    bucket_a.resize(depth);
    bucket_b.resize(depth);
    sign_a.resize(depth);
    sign_b.resize(depth);
    std::uint64_t state = seed;
    for (std::size_t r = 0; r < depth; ++r) {
        // Multipliers are drawn from 1 to kMersenne61 - 1, since zero would send every key to one
        // bucket; offsets may be zero. The order of the four draws determines the hashes a seed
        // gives.
        bucket_a[r] = splitmix64_next(state) % (kMersenne61 - 1) + 1;
        bucket_b[r] = splitmix64_next(state) % kMersenne61;
        sign_a[r] = splitmix64_next(state) % (kMersenne61 - 1) + 1;
        sign_b[r] = splitmix64_next(state) % kMersenne61;
    }
}

double sketch_row_median(const double* a, const double* b, std::uint64_t width,
                         std::uint64_t depth) {
    double small[16] = {};
    std::vector<double> large;
    double* e = small;
    if (depth > 16) {
        large.resize(depth);
        e = large.data();
    }
    for (std::size_t r = 0; r < depth; ++r) {
        const double* x = a + r * width;
        const double* y = b + r * width;
        // Four partial sums, joined in a fixed grouping; regrouping them can change the rounding.
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t k = 0;
        for (; k + 4 <= width; k += 4) {
            s0 += x[k] * y[k];
            s1 += x[k + 1] * y[k + 1];
            s2 += x[k + 2] * y[k + 2];
            s3 += x[k + 3] * y[k + 3];
        }
        for (; k < width; ++k) s0 += x[k] * y[k];
        e[r] = (s0 + s1) + (s2 + s3);
    }
    return sketch_median(e, depth);
}

double CountSketch::inner_product(const CountSketch& other) const {
    check_same_shape(*this, other, "CountSketch::inner_product");
    return sketch_row_median(table.data(), other.table.data(), width, depth);
}

void CountSketch::merge_from(const CountSketch& other) {
    check_same_shape(*this, other, "CountSketch::merge_from");
    // Updates are additive, so the summed tables are the sketch of the summed vectors.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] += other.table[i];
    n_updates += other.n_updates;
}

void CountSketch::save_to_file(const std::string& path) const {
    // The tag and four 8-byte fields take 36 bytes, the hash parameters 32 per row. Depth 2 and
    // width 8 give 36 + 64 + 128 = 228. Keep this in step with the writes below.
    const std::uint64_t bytes = 36 + 32 * depth + table.size() * sizeof(double);
    const FileWriteResult written = write_file_replacing(path, bytes, [&](std::ostream& out) {
        auto put = [&](const void* p, std::size_t n) {
            out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
        };
        const std::uint64_t reserved = 0;
        put("VNSK", 4);
        put(&width, 8);
        put(&depth, 8);
        put(&reserved, 8);
        put(&n_updates, 8);
        put(bucket_a.data(), 8 * depth);
        put(bucket_b.data(), 8 * depth);
        put(sign_a.data(), 8 * depth);
        put(sign_b.data(), 8 * depth);
        put(table.data(), table.size() * sizeof(double));
    });
    if (written.failure == FileWriteFailure::open)
        throw std::runtime_error("CountSketch::save_to_file: cannot open " + path);
    if (!written) throw std::runtime_error("CountSketch::save_to_file: write failed for " + path);
}

}  // namespace velnor_core::fe
