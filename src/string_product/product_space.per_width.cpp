/*
 * Instantiates both find_product_space overloads for spin strings of width VELNOR_K, so that
 * callers seeing only their declarations can link; each width used needs its own compilation.
 */
#include "string_product/product_space_impl.hpp"

namespace velnor_core {

using ProductSpaceString = SpinString<VELNOR_K>;
template std::shared_ptr<const ProductSpace> find_product_space<ProductSpaceString>(
    const std::vector<DeterminantT<ProductSpaceString>>&, int);
template std::shared_ptr<const ProductSpace> find_product_space<ProductSpaceString>(
    const std::vector<ProductSpaceString>&, const std::vector<ProductSpaceString>&,
    const std::uint32_t*, const std::uint32_t*, std::uint64_t, int);

}  // namespace velnor_core
