/*
 * Instantiates ABIndex for the spin-string width given by the macro VELNOR_K.
 */
#include "fast_expansion/ab_index_impl.hpp"

namespace velnor_core::fe {

template struct ABIndex<SpinString<VELNOR_K>>;

}  // namespace velnor_core::fe
