// Entries of the fast_expansion submodule that reach the determinant index,
// the matrix-free products and the Davidson solvers (one-word determinants).
// bind_fast_expansion calls them at their places in the registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace velnor_core {

// compute_diagonals, class ABIndex, matvec_row_sliced.
void bind_fast_expansion_index(pybind11::module_& sub);
// davidson_solve_dense, matvec_matfree, davidson_solve_matfree (after the
// DavidsonParams and DavidsonResult classes).
void bind_fast_expansion_solvers(pybind11::module_& sub);
// matvec_same_alpha_group, matvec_same_beta_group, matvec_mixed_pair.
void bind_fast_expansion_group_channels(pybind11::module_& sub);

}  // namespace velnor_core
