// Result of the PT2 corrections.
#pragma once

#include <cstdint>

namespace velnor_core::fe {

template <class T>
struct PT2Result {
    double energy_pt2 = 0.0;  // variational energy + delta_pt2
    double delta_pt2 = 0.0;
    double l2_norm_sq = 0.0;  // -delta_pt2
    double variance_ext = 0.0;
    double sum_pt1_sq = 0.0;
    std::uint64_t n_pairs_processed = 0;
    std::uint64_t n_bloom_filtered = 0;
    std::uint64_t n_intruder_skipped = 0;
    std::uint64_t n_integral_screened = 0;
    double screening_error_estimate = 0.0;
    // Standard error of delta_pt2 from its two independent samples (0 when
    // fully deterministic).
    double sampling_error_estimate = 0.0;
    double n_unique_external_est = 0.0;
    double avg_overlap_k = 0.0;
    double sketch_memory_mb = 0.0;
    double bloom_memory_mb = 0.0;
    double time_seconds = 0.0;
};

}  // namespace velnor_core::fe
