/*
 * Splits a float64 vector into a float32 copy and float64 corrections for its largest magnitudes,
 * and adds the two together again. Compression narrows the entries while summing their squares,
 * lowers the threshold if the uncorrected part weighs too much, and computes corrections last,
 * once the head is final. Decompression widens the copy and adds the corrections; entries outside
 * the head keep their float32 rounding.
 */
#include "gpu_helpers/tailfloat.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/argument_checks.hpp"
#include "gpu_helpers/size_limits.hpp"

namespace velnor_core {

namespace {

// Needs a finite x: 17 digits are then certain to read back as x. 1e39 already stops at one digit,
// as 1e+39.
[[noreturn]] void beyond_float32(std::size_t i, double x) {
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {  // shortest text that reads back as x
        std::snprintf(text, sizeof text, "%.*g", digits, x);
        if (std::strtod(text, nullptr) == x) break;
    }
    throw std::overflow_error("tailfloat_compress: v[" + std::to_string(i) + "] = " + text +
                              " is beyond the float32 range");
}

// Head positions: |v[i]| > threshold, ascending; counted first so the list
// is allocated once at its size.
void collect_head(ConstSpan<double> v, double threshold, std::vector<std::int32_t>& head) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < v.size(); ++i) count += std::fabs(v[i]) > threshold;
    // Swapping with an empty vector frees the old list before the new one is reserved; clear()
    // would keep its capacity.
    std::vector<std::int32_t>().swap(head);
    head.reserve(count);
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::fabs(v[i]) > threshold) head.push_back(static_cast<std::int32_t>(i));
}

}  // namespace

void check_tailfloat_compress_arguments(std::int64_t n, double tau, double norm_budget) {
    check_not_nan(tau, "tau");
    check_not_nan(norm_budget, "norm_budget");
    check_tailfloat_length(n);
}

TailFloatHead tailfloat_compress_into(ConstSpan<double> v, float* v32, double tau,
                                      double norm_budget) {
    check_tailfloat_compress_arguments(static_cast<std::int64_t>(v.size()), tau, norm_budget);
    TailFloatHead out;
    out.head_idx.reserve(v.size() / 100);
    double total = 0.0, tail = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double x = v[i];
        const float f = static_cast<float>(x);
        v32[i] = f;
        // Infinity from a finite x means overflow. v32 is already written up to and including i
        // when this throws.
        if (std::isinf(f) && std::isfinite(x)) beyond_float32(i, x);
        const double sq = x * x;
        total += sq;
        // NaN compares false and lands in the tail, so it gets no correction and stays NaN in v32.
        if (std::fabs(x) > tau)
            out.head_idx.push_back(static_cast<std::int32_t>(i));
        else
            tail += sq;
    }
    // The first test avoids dividing by zero for a zero vector and also skips a sum that turned
    // NaN.
    if (total > 0.0 && tail / total > norm_budget) {
        const double budget = total * norm_budget;
        // lo moves up to thresholds whose tail fits, hi down to those whose tail does not. For v =
        // {4, 3}, tau 5 and norm_budget 0.4 the budget is 10: mid 2.5 gives tail 0, 3.75 gives 9,
        // 4.375 gives 25. lo ends just below 4, so only the 4 joins the head.
        double lo = 0.0, hi = tau;
        for (int step = 0; step < 30; ++step) {
            const double mid = (lo + hi) * 0.5;
            double s = 0.0;
            for (std::size_t i = 0; i < v.size(); ++i)
                if (std::fabs(v[i]) <= mid) s += v[i] * v[i];
            if (s > budget)
                hi = mid;
            else
                lo = mid;
        }
        collect_head(v, lo, out.head_idx);
    }
    out.head_corr.resize(out.head_idx.size());
    for (std::size_t k = 0; k < out.head_idx.size(); ++k) {
        // x minus its float32 rounding is exact in float64, so decompression restores finite head
        // entries to their exact value.
        const double x = v[out.head_idx[k]];
        const double widened = static_cast<double>(v32[out.head_idx[k]]);
        // An infinite entry equals its float32 copy: its correction is 0, not NaN.
        out.head_corr[k] = x == widened ? 0.0 : x - widened;
    }
    return out;
}

TailFloatCompressed tailfloat_compress(ConstSpan<double> v, double tau, double norm_budget) {
    TailFloatCompressed c;
    c.v32.resize(v.size());
    TailFloatHead head = tailfloat_compress_into(v, c.v32.data(), tau, norm_budget);
    c.head_idx = std::move(head.head_idx);
    c.head_corr = std::move(head.head_corr);
    c.N = static_cast<std::int64_t>(v.size());
    c.K = static_cast<std::int64_t>(c.head_idx.size());
    return c;
}

void check_tailfloat_decompress_arguments(std::int64_t n, ConstSpan<std::int32_t> head_idx,
                                          ConstSpan<double> head_corr) {
    check_indices_in_range(head_idx, n, "head_idx");
    check_min_length("head_corr", head_corr.size(), "head_idx", head_idx.size());
}

// Expects arguments that pass check_tailfloat_decompress_arguments and room for v32.size() values
// in out. A position listed twice gets both corrections.
void tailfloat_decompress_into(ConstSpan<float> v32, ConstSpan<std::int32_t> head_idx,
                               ConstSpan<double> head_corr, double* out) {
    for (std::size_t i = 0; i < v32.size(); ++i) out[i] = static_cast<double>(v32[i]);
    for (std::size_t k = 0; k < head_idx.size(); ++k) out[head_idx[k]] += head_corr[k];
}

std::vector<double> tailfloat_decompress(ConstSpan<float> v32, ConstSpan<std::int32_t> head_idx,
                                         ConstSpan<double> head_corr) {
    check_tailfloat_decompress_arguments(static_cast<std::int64_t>(v32.size()), head_idx, head_corr);
    std::vector<double> out(v32.size());
    tailfloat_decompress_into(v32, head_idx, head_corr, out.data());
    return out;
}

}  // namespace velnor_core
