// Small functions shared by the steps of the iterative workflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velnor_core {

// n over k; 0 when k < 0 or k > n. Saturates at UINT64_MAX instead of wrapping,
// so the value is never below the true coefficient.
std::uint64_t binomial(int n, int k);

// Number of determinants of the orbital space, binomial(n_orb, n_alpha) *
// binomial(n_orb, n_beta), saturating.
std::uint64_t configuration_count(int n_orb, int n_alpha, int n_beta);

// Writes text and a line end to standard output and flushes.
void print_line(const std::string& text);

// Divides every entry by the Euclidean norm when the norm exceeds 1e-15;
// otherwise (empty, all zero, NaN) leaves the list unchanged.
void normalize_coeffs(std::vector<double>& coeffs);

// Indices ordered by descending |score|; NaN scores last, ties in index order.
std::vector<std::uint64_t> argsort_abs_desc(const std::vector<double>& scores);

// "%f" form of a double: fixed notation with six decimals.
std::string fixed6(double value);

}  // namespace velnor_core
