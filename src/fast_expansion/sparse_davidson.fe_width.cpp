/*
 * Instantiates the two sparse products and the sparse Davidson solver for the determinant width
 * that VELNOR_K sets, so that code seeing just their declarations can link against them.
 */
#include "fast_expansion/sparse_davidson_impl.hpp"

namespace velnor_core::fe {

using T = SpinString<VELNOR_K>;
template void sparse_matvec<T>(const SigmaContext<T>&, const std::uint32_t*, std::size_t,
                               const double*, double*);
template void sparse_block_matvec<T>(const SigmaContext<T>&, const std::uint32_t*, std::size_t,
                                     const double* const*, double* const*, int);
template DavidsonResult sparse_davidson_solve<T>(const SigmaContext<T>&, const MatVec&,
                                                 std::size_t, const SparseDavidsonParams&,
                                                 const std::vector<double>&);

}  // namespace velnor_core::fe
