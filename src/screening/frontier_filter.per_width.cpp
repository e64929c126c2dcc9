/*
 * Instantiates filter_frontier for SpinString<VELNOR_K>, so that callers of this width need only
 * the declaration; VELNOR_K must be defined when compiling.
 */
#include "screening/frontier_filter_impl.hpp"

namespace velnor_core {

template std::vector<DeterminantT<SpinString<VELNOR_K>>> filter_frontier(
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, const std::vector<double>&, bool,
    double, int, double, std::vector<double>&, std::vector<std::int64_t>*);

}  // namespace velnor_core
