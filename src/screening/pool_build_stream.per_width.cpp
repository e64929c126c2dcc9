// Streaming sweep of pool_build for the width VELNOR_K.
#include "screening/pool_build_stream_impl.hpp"

namespace velnor_core {

template void pool_build_stream_sweep<SpinString<VELNOR_K>>(PoolBuildState<SpinString<VELNOR_K>>&);

}  // namespace velnor_core
