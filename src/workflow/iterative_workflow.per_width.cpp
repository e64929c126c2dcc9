// Instances of the workflow for the width VELNOR_K.
#include "workflow/iterative_workflow_impl.hpp"

namespace velnor_core {

template IterativeWorkflowResult<SpinString<VELNOR_K>> iterative_workflow<SpinString<VELNOR_K>>(
    const OneBodyIntegrals&, const std::vector<double>&, int, int, int, const std::string&,
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, const std::vector<double>&, double,
    const IterativeWorkflowParams&);

}  // namespace velnor_core
