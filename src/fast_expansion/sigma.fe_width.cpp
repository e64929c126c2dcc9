/*
 * Instantiates the matrix-free products for the one determinant width that VELNOR_K sets, so that
 * callers need just the declarations and the heavy templates are compiled here.
 */
#include "fast_expansion/sigma_impl.hpp"

namespace velnor_core::fe {

using T = SpinString<VELNOR_K>;
template void matvec_full_omp<T>(const SigmaContext<T>&, const double*, double*, std::size_t);
template void matvec_row_sliced<T>(const SigmaContext<T>&, const double*, double*, std::size_t,
                                   std::size_t);
template void matvec_block_omp<T>(const SigmaContext<T>&, const double* const*, double* const*,
                                  std::size_t, int);
template void matvec_dressed<T>(const SigmaContext<T>&, const double*, double*, std::size_t);
template void matvec_dual_order<T>(const SigmaContext<T>&, const double*, double*, std::size_t);
template void matvec_upper_rows<T>(const SigmaContext<T>&, const double*, double*, std::size_t,
                                   std::size_t);
#if VELNOR_K == 1
// Limited to one-word determinants; a call at another width through the declaration alone would
// fail to link.
template void matvec_matfree<T>(const SigmaContext<T>&, const double*, double*, std::size_t);
#endif

}  // namespace velnor_core::fe
