// Python functions of the reduced density matrices of one-word determinant
// expansions.
#pragma once

#include <pybind11/pybind11.h>

namespace velnor_core {

// Registers, in order: compute_1rdm, compute_2rdm, contract_4rdm_cumulant,
// energy_from_rdm, compute_1rdm_spin_resolved, compute_2rdm_spin_resolved,
// compute_transition_1rdm_spin_resolved, compute_transition_2rdm_spin_resolved,
// compute_3rdm_spin_resolved, compute_3rdm_cumulant_spin_resolved,
// compute_4rdm_spin_resolved, compute_4rdm_cumulant_from_2rdm_spin_resolved,
// compute_4rdm_cumulant_from_3rdm_spin_resolved, compute_rdm_element_cumulant2,
// compute_5rdm_spin_resolved, compute_6rdm_spin_resolved.
void bind_rdm(pybind11::module_& m);

}  // namespace velnor_core
