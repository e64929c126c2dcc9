// Python functions of the excitation space (one-word determinants) and the
// two generalized Davidson solvers.
#pragma once

#include <pybind11/pybind11.h>

namespace velnor_core {

// build_S_direct, build_H_direct_excspace, build_H_detspace,
// generate_excitations_heatbath, build_alpha_adjacency, in this order.
void bind_excitation_space(pybind11::module_& m);

// davidson_gep, then matfree_davidson_gep.
void bind_generalized_davidson(pybind11::module_& m);

}  // namespace velnor_core
