// Sketch-based dressed CI of a fixed core space: one count sketch per core
// determinant of its couplings H_ai / sqrt|E - H_aa| to the single and double
// excitations outside the core, and the lowest eigenpair of H_CC + K with K
// estimated from the sketches inside every product.
#pragma once

#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "fast_expansion/dressed_ci_config.hpp"
#include "fast_expansion/dressed_ci_result.hpp"

namespace velnor_core::fe {

// Refuses (std::invalid_argument naming the field) a config that
// check_dressed_ci_config refuses, coefficients not one per determinant, a
// non-finite energy_var, integrals not of n_orb orbitals, n_orb outside
// 1..64 K, an orbital at or beyond n_orb, determinants of different electron
// counts and a determinant listed twice. An empty core returns the record
// holding energy_var alone. A solve that yields no eigenpair is a
// std::runtime_error; memory that the sketches (or, with compute_exact_K,
// the two N x N matrices) would need beyond the available memory is refused
// before anything is allocated.
template <class T>
DressedCIResult<T> compute_dressed_ci(const std::vector<DeterminantT<T>>& dets,
                                      const std::vector<double>& coeffs, double energy_var,
                                      const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                      int n_orb, const DressedCIConfig& config);

}  // namespace velnor_core::fe
