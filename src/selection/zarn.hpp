// Zarn core-set selection: rounds of random grouping of a pool around a fixed
// core set, a ground state per group and the strongest determinants of each
// group kept, then one diagonalisation of what was kept.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "screening/sparsity_info.hpp"

namespace velnor_core {

// Runs one round per entry of group_sizes (m groups, k = keep_sizes[i] kept per
// group) and returns (energy, determinants, coefficients) of the final
// diagonalisation. The pool and the core list are deduplicated (first
// occurrence kept). sparsity may be null (then the integrals are analysed here);
// core_coeffs seeds the start vectors when it holds one value per core entry.
// n_orb <= 0 stands for the row count of h1. mol_name and n_elec are not used.
// Throws std::invalid_argument when keep_sizes is shorter than group_sizes
// (before any work) and "m must be positive" when a round has m < 1.
template <class W>
std::tuple<double, std::vector<DeterminantT<W>>, std::vector<double>> run_zarn(
    const std::vector<DeterminantT<W>>& pool, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, const std::string& mol_name, int n_elec, double tol, int n_orb,
    const std::vector<int>& group_sizes, const std::vector<int>& keep_sizes, bool quantization,
    const std::vector<DeterminantT<W>>& external_core_dets, int verbosity,
    const SparsityInfo* sparsity, const std::vector<double>& core_coeffs,
    const std::string& init_mode);

}  // namespace velnor_core
