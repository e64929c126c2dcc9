// TailFloat: a float64 vector stored as float32 values plus exact float64
// corrections of its head (the entries above a threshold). The threshold is
// tau unless the tail would then carry more than norm_budget of the squared
// norm; then it is lowered by bisection until the tail fits.
#pragma once

#include <cstdint>
#include <vector>

#include "core/const_span.hpp"

namespace velnor_core {

struct TailFloatHead {
    std::vector<std::int32_t> head_idx;  // ascending positions
    std::vector<double> head_corr;       // v[p] - double(v32[p]) beside head_idx
};

struct TailFloatCompressed {
    std::vector<float> v32;
    std::vector<std::int32_t> head_idx;
    std::vector<double> head_corr;
    std::int64_t N = 0;
    std::int64_t K = 0;
};

// tau and norm_budget must not be NaN (std::invalid_argument); v longer than
// int32 positions allow raises std::overflow_error.
void check_tailfloat_compress_arguments(std::int64_t n, double tau, double norm_budget);

// Writes the float32 copy of v into v32 (v.size entries) and returns the head.
// A finite entry beyond the float32 range raises std::overflow_error naming
// its position; NaN and infinite entries are kept as they are.
TailFloatHead tailfloat_compress_into(ConstSpan<double> v, float* v32, double tau,
                                      double norm_budget);

TailFloatCompressed tailfloat_compress(ConstSpan<double> v, double tau, double norm_budget);

// Every head position within 0..n-1 and head_corr at least as long as
// head_idx (std::invalid_argument).
void check_tailfloat_decompress_arguments(std::int64_t n, ConstSpan<std::int32_t> head_idx,
                                          ConstSpan<double> head_corr);

// out[i] = v32[i] widened, plus the corrections of the head positions.
void tailfloat_decompress_into(ConstSpan<float> v32, ConstSpan<std::int32_t> head_idx,
                               ConstSpan<double> head_corr, double* out);

std::vector<double> tailfloat_decompress(ConstSpan<float> v32, ConstSpan<std::int32_t> head_idx,
                                         ConstSpan<double> head_corr);

}  // namespace velnor_core
