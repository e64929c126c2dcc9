// Energy expression of a determinant expansion.
#pragma once

#include <vector>

#include "core/integrals.hpp"

namespace velnor_core {

// E = sum_i c_i^2 H_ii + 2 sum_{i<j} c_i c_j H_ij over one-word determinants
// (dets_alpha[i], dets_beta[i]) with coefficients coeffs[i]; not normalised.
// The orbital count is the number of rows of h1; n_orb is not used. Requires
// dets_alpha and dets_beta to hold at least coeffs.size() entries. Runs in
// parallel over rows.
double evaluate_ci_energy(const std::vector<unsigned long>& dets_alpha,
                          const std::vector<unsigned long>& dets_beta,
                          const std::vector<double>& coeffs, const OneBodyIntegrals& h1,
                          const std::vector<double>& eri, int n_orb);

}  // namespace velnor_core
