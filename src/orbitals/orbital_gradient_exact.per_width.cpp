/*
 * Explicitly instantiates the three width-dependent templates for the width VELNOR_K, which must
 * be defined when this is compiled. Callers that include only the declarations link against these
 * instances, so each width in use needs its own compilation.
 */
#include "orbitals/orbital_gradient_exact_impl.hpp"

namespace velnor_core {

template OrbitalGradientDensities orbital_gradient_densities<SpinString<VELNOR_K>>(
    const std::vector<Determinant<VELNOR_K>>&, const std::vector<double>&, bool);

template void check_orbital_gradient_arguments<SpinString<VELNOR_K>>(
    const std::vector<Determinant<VELNOR_K>>&, const std::vector<double>&, const OneBodyIntegrals&,
    const std::vector<double>&, int, const std::vector<int>&);

template std::pair<OneBodyIntegrals, std::vector<double>> compute_orbital_gradient<SpinString<VELNOR_K>>(
    const std::vector<Determinant<VELNOR_K>>&, const std::vector<double>&, const OneBodyIntegrals&,
    const std::vector<double>&, int, int, const std::vector<int>&);

}  // namespace velnor_core
