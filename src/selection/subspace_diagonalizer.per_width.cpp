/*
 * Instantiates the subspace ground-state solver, closed-form cases and Davidson path alike, for
 * the string width VELNOR_K.
 */
#include "selection/subspace_diagonalizer_impl.hpp"

namespace velnor_core {

template std::pair<double, std::vector<double>> diagonalize_subspace_davidson<SpinString<VELNOR_K>>(
    const std::vector<Determinant<VELNOR_K>>&, const OneBodyIntegrals&, const std::vector<double>&,
    bool, int, double, int, int, const std::vector<double>&, const SparsityInfo*,
    const std::string&);

}  // namespace velnor_core
