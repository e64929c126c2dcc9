// The iterative selected-CI workflow: from initial determinants, rounds of
// pool building, zarn selection and core-set ranking until a stopping rule
// holds, then a final diagonalisation of the core set.
#pragma once

#include <string>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "workflow/workflow_params.hpp"
#include "workflow/workflow_result.hpp"

namespace velnor_core {

// A refused parameter combination is reported in the result (success false,
// error_message). Throws std::invalid_argument for an option that
// check_workflow_params refuses and when initial_coeffs does not hold one
// value per initial determinant; exceptions of pool building, the
// zarn selection and the diagonalisation pass through. The caller checks the
// integrals' sizes, n_orb and the determinants' orbitals.
template <class W>
IterativeWorkflowResult<W> iterative_workflow(const OneBodyIntegrals& h1,
                                              const std::vector<double>& eri, int n_alpha,
                                              int n_beta, int n_orb,
                                              const std::string& system_name,
                                              const std::vector<DeterminantT<W>>& initial_dets,
                                              const std::vector<double>& initial_coeffs,
                                              double nuclear_repulsion,
                                              const IterativeWorkflowParams& params);

}  // namespace velnor_core
