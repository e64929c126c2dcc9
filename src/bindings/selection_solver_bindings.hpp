// Python functions of subspace diagonalisation, top-k selection and zarn
// selection of every width, of the integral transformation and of the
// finite-difference orbital gradient.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// Registers, in order: the one-word functions under their plain names, again
// under the "_64" names, the functions of every wider width ("_128" ..
// "_512"), then transform_integrals and benchmark_transform_integrals.
void bind_selection_solvers(pybind11::module_& m);

// The width functions of K words, named with `tail` appended ("", "_64",
// "_128", ...).
template <int K>
void bind_selection_solvers_width(pybind11::module_& m, const std::string& tail);

}  // namespace velnor_core
