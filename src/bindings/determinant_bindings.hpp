// Python classes of the determinants of every width and their module functions.
#pragma once

#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>
#include <velnor/widths.hpp>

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

// Calls bind(std::integral_constant<int, K>{}, suffix) for every name a
// width's functions are registered under: "" and "_64" for one word, then
// "_128" .. "_512".
template <class Bind>
void for_each_width_name(Bind&& bind) {
    bind(std::integral_constant<int, 1>{}, std::string());
    bind(std::integral_constant<int, 1>{}, std::string("_64"));
#define VELNOR_BIND_NAMED_WIDTH(k) bind(std::integral_constant<int, k>{}, "_" + width_suffix(k));
    VELNOR_FOR_EACH_MULTIWORD_WIDTH(VELNOR_BIND_NAMED_WIDTH)
#undef VELNOR_BIND_NAMED_WIDTH
}

}  // namespace velnor_core
