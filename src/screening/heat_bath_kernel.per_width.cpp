/*
 * Instantiates heat_bath_expand for SpinString<VELNOR_K>, so that callers of this width need only
 * the declaration; VELNOR_K must be defined when compiling.
 */
#include "screening/heat_bath_kernel_impl.hpp"

namespace velnor_core {

template ConnectedDeterminants<SpinString<VELNOR_K>> heat_bath_expand(
    const DeterminantT<SpinString<VELNOR_K>>&, int, const DoubleExcTable&,
    const OneBodyIntegrals&, const std::vector<double>&, double, const std::unordered_set<int>&,
    const SparsityInfo*, double, double*);

}  // namespace velnor_core
