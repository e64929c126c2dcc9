/*
 * Registers the exact orbital gradient by passing each width's word count, read from the type of
 * `k`, and its name tail to the per-width template.
 */
#include "bindings/orbital_gradient_bindings.hpp"

#include "bindings/determinant_bindings.hpp"

namespace py = pybind11;

namespace velnor_core {

void bind_orbital_gradient(py::module_& m) {
    for_each_width_name([&](auto k, const std::string& tail) {
        bind_orbital_gradient_width<decltype(k)::value>(m, tail);
    });
}

}  // namespace velnor_core
