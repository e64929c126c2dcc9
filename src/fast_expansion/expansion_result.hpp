// Result of the fast expansion.
#pragma once

#include <cstdint>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"

namespace velnor_core::fe {

template <class T>
struct ExpansionResult {
    std::vector<DeterminantT<T>> dets;
    std::vector<double> coefficients;  // aligned with dets
    double energy_var = 0.0;
    int n_rounds = 0;
    std::vector<double> energy_history;
    std::vector<std::uint64_t> ndets_history;
    std::vector<double> pt2_history;
    std::vector<double> variance_ext_history;
    std::vector<double> screening_error_history;
    std::vector<double> sampling_error_history;
    std::vector<double> dressed_energy_history;
    std::vector<double> dressed_pt2_energy_history;
    double ffm_wall_time = 0.0;           // of the last round's solve
    std::vector<double> U_total;          // n_orb x n_orb, row-major
    OneBodyIntegrals h1_optimized;        // n_orb rows of n_orb values
    std::vector<double> eri_optimized;    // n_orb^4 values
};

}  // namespace velnor_core::fe
