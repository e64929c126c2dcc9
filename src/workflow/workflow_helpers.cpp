/*
 * Stateless helpers for counting, console output, normalising, ranking and number formatting. The
 * two counts build on saturating arithmetic, so an oversized orbital space reads as the largest
 * value.
 */
#include "workflow/workflow_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>

#include "core/nan_order.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

std::uint64_t binomial(int n, int k) { return binomial_saturating(n, k); }

std::uint64_t configuration_count(int n_orb, int n_alpha, int n_beta) {
    return sat_mul(binomial(n_orb, n_alpha), binomial(n_orb, n_beta));
}

void print_line(const std::string& text) {
    std::cout << text << '\n' << std::flush;
}

void normalize_coeffs(std::vector<double>& coeffs) {
    double sum = 0.0;
    for (double c : coeffs) sum += c * c;
    const double norm = std::sqrt(sum);
    if (norm > 1e-15)
        for (double& c : coeffs) c /= norm;
}

std::vector<std::uint64_t> argsort_abs_desc(const std::vector<double>& scores) {
    std::vector<std::uint64_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    // Indices start ascending, so the stable sort leaves ties in index order: scores {1, -3, NaN,
    // 3} give 1, 3, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        return magnitude_descending_nan_last(scores[a], scores[b]);
    });
    return order;
}

std::string fixed6(double value) {
    // The longest "%f" text of a finite double has 317 characters: a sign, 309 digits, the point
    // and six decimals.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

}  // namespace velnor_core
