// Python functions of pool building of every width.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// Registers pool_build and pool_build_64 (one word), then pool_build_128 ..
// pool_build_512.
void bind_pool_build(pybind11::module_& m);

// pool_build of K words under the name "pool_build" + tail.
template <int K>
void bind_pool_build_width(pybind11::module_& m, const std::string& tail);

}  // namespace velnor_core
