// pool_build for the width VELNOR_K.
#include "screening/pool_build_impl.hpp"

namespace velnor_core {

using PoolBuildWord = SpinString<VELNOR_K>;

// Explicit instantiation: callers that include only the declaring header link against this object
// code, so each width in use needs its own compilation, and the parameter list must match that
// declaration exactly.
template std::pair<std::vector<DeterminantT<PoolBuildWord>>, double> pool_build<PoolBuildWord>(
    const std::vector<DeterminantT<PoolBuildWord>>&, std::vector<double>, int,
    const OneBodyIntegrals&, const std::vector<double>&, double, std::uint64_t,
    const std::vector<int>&, int, const PoolBuildConfig&, const SparsityInfo*,
    const DoubleExcTable*, dist::Communicator*);

}  // namespace velnor_core
