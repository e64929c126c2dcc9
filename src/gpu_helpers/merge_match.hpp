// Warm-start matching: coefficients of an earlier determinant list carried
// over to a new list, by index sorts in (alpha, beta) order and one merge.
#pragma once

#include <cstdint>
#include <vector>

#include "core/const_span.hpp"

namespace velnor_core {

struct MergeMatchResult {
    std::vector<double> coefficients;  // one per main determinant, 0.0 if unmatched
    std::int64_t matched = 0;
};

// ws_beta and ws_coeffs must hold ws_alpha.size entries, main_beta
// main_alpha.size entries (std::invalid_argument).
void check_merge_match_arguments(ConstSpan<std::uint64_t> ws_alpha, ConstSpan<std::uint64_t> ws_beta,
                                 ConstSpan<double> ws_coeffs, ConstSpan<std::uint64_t> main_alpha,
                                 ConstSpan<std::uint64_t> main_beta);

// Copies of one determinant pair off in order. With presorted_main the main
// arrays are taken as already in (alpha, beta) order. Progress lines tagged
// "merge_match_cpp" when verbose.
MergeMatchResult merge_match_cpp(ConstSpan<std::uint64_t> ws_alpha, ConstSpan<std::uint64_t> ws_beta,
                                 ConstSpan<double> ws_coeffs, ConstSpan<std::uint64_t> main_alpha,
                                 ConstSpan<std::uint64_t> main_beta, bool verbose,
                                 bool presorted_main);

}  // namespace velnor_core
