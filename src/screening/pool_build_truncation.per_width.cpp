// Strict truncation of pool_build for the width VELNOR_K.
#include "screening/pool_build_truncation_impl.hpp"

namespace velnor_core {

template void pool_build_strict_truncation<SpinString<VELNOR_K>>(
    const PoolBuildState<SpinString<VELNOR_K>>&,
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&,
    std::vector<DeterminantT<SpinString<VELNOR_K>>>&);

}  // namespace velnor_core
