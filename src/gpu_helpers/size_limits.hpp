// Size limits of the GPU-helper kernels: counts and positions that must fit
// the 32-bit fields of their results. Each raises std::overflow_error.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace velnor_core {

constexpr std::int64_t kInt32Limit = std::numeric_limits<std::int32_t>::max();

// Group counts of the mini-task manifest (items carry 32-bit group ids).
inline void check_manifest_group_counts(std::int64_t n_alpha, std::int64_t n_beta) {
    if (n_alpha > kInt32Limit || n_beta > kInt32Limit)
        throw std::overflow_error("n_alpha or n_beta exceeds INT32_MAX; ManifestItem.gid needs int64");
}

// Vector length of the TailFloat form (32-bit head positions).
inline void check_tailfloat_length(std::int64_t n) {
    if (n > kInt32Limit)
        throw std::overflow_error("tailfloat_compress: v has " + std::to_string(n) +
                                  " entries; head positions are int32, so at most " +
                                  std::to_string(kInt32Limit) + " are allowed");
}

// String count of the alpha-group adjacency (32-bit neighbour indices).
inline void check_adjacency_count(std::int64_t n) {
    if (n > kInt32Limit)
        throw std::overflow_error("build_adjacency: alpha_strings has " + std::to_string(n) +
                                  " entries; neighbour indices are int32, so at most " +
                                  std::to_string(kInt32Limit) + " are allowed");
}

// A position stored as a signed 32-bit integer.
inline void check_int32_position(std::int64_t position, const char* what) {
    if (position > kInt32Limit || position < std::numeric_limits<std::int32_t>::min())
        throw std::overflow_error(std::string(what) + ": position " + std::to_string(position) +
                                  " does not fit int32");
}

}  // namespace velnor_core
