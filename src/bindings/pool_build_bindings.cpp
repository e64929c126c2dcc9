#include "bindings/pool_build_bindings.hpp"

#include <velnor/widths.hpp>

#include "bindings/determinant_bindings.hpp"

namespace velnor_core {

void bind_pool_build(pybind11::module_& m) {
    bind_pool_build_width<1>(m, "");
    bind_pool_build_width<1>(m, "_64");
#define VELNOR_BIND_POOL_BUILD_WIDTH(k) bind_pool_build_width<k>(m, "_" + width_suffix(k));
    VELNOR_FOR_EACH_MULTIWORD_WIDTH(VELNOR_BIND_POOL_BUILD_WIDTH)
#undef VELNOR_BIND_POOL_BUILD_WIDTH
}

}  // namespace velnor_core
