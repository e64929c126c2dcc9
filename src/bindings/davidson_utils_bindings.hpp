// The davidson_utils submodule: array kernels for an outside GPU Davidson solver.
#pragma once

#include <pybind11/pybind11.h>

namespace velnor_core {

// Creates the submodule "davidson_utils" of m and registers its functions.
void bind_davidson_utils(pybind11::module_& m);

}  // namespace velnor_core
