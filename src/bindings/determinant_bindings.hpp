// Python classes of the determinants of every width and their module functions.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// Registers Determinant (and the alias Determinant64), then Determinant128 ..
// Determinant512, each followed by its module functions.
void bind_determinant_classes(pybind11::module_& m);

// One width: the class "Determinant" + suffix and its module functions. For
// K = 1 the suffix is ignored and the plain and "_64" names are registered.
template <int K>
void bind_determinant_width(pybind11::module_& m, const std::string& suffix);

// "128", "192", ... for K = 2..8.
inline std::string width_suffix(int k) { return std::to_string(64 * k); }

}  // namespace velnor_core
