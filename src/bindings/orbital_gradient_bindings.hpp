// Python functions of the exact orbital gradient of every width.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// Registers compute_orbital_gradient, compute_orbital_gradient_64, then
// compute_orbital_gradient_128 .. compute_orbital_gradient_512.
void bind_orbital_gradient(pybind11::module_& m);

// The function of K words, named "compute_orbital_gradient" + tail.
template <int K>
void bind_orbital_gradient_width(pybind11::module_& m, const std::string& tail);

}  // namespace velnor_core
