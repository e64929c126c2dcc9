/*
 * Registers pool building by passing each width's word count, read from the type of `k`, and its
 * name suffix to the per-width template.
 */
#include "bindings/pool_build_bindings.hpp"

#include "bindings/determinant_bindings.hpp"

namespace velnor_core {

void bind_pool_build(pybind11::module_& m) {
    for_each_width_name(
        [&](auto k, const std::string& suffix) { bind_pool_build_width<decltype(k)::value>(m, suffix); });
}

}  // namespace velnor_core
