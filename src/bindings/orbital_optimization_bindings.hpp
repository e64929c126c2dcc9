// Python functions of the orbital gradient, the approximate-Newton step and
// the two orbital optimisers, for every determinant width.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// The four operations of the family.
enum class OrbitalFunction { gradient, newton_step, newton_optimize, bfgs_optimize };

// Registers the one-word functions under their plain and "_64" names, then
// the wider ones through bind_orbital_optimization_width.
void bind_orbital_optimization(pybind11::module_& m);

// One operation of K words under `name`.
template <int K>
void def_orbital_function(pybind11::module_& m, OrbitalFunction which, const std::string& name);

// The four operations of K words, named prefix + width_text ("128" .. "512").
template <int K>
void bind_orbital_optimization_width(pybind11::module_& m, const std::string& width_text);

}  // namespace velnor_core
