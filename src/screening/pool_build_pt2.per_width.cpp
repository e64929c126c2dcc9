// PT2 sweep of pool_build for the width VELNOR_K.
#include "screening/pool_build_pt2_impl.hpp"

namespace velnor_core {

template void pool_build_pt2_sweep<SpinString<VELNOR_K>>(PoolBuildState<SpinString<VELNOR_K>>&);

}  // namespace velnor_core
