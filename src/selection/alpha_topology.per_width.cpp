/*
 * Instantiates the alpha neighbour table builder for the string width VELNOR_K.
 */
#include "selection/alpha_topology_impl.hpp"

namespace velnor_core {

template AlphaTopology<SpinString<VELNOR_K>> build_alpha_topology(
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, int);

}  // namespace velnor_core
