// Python classes and entry points of the iterative workflow.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velnor_core {

// Registers, in order: IterativeWorkflowParams, IterationInfo, the one-word
// result class and entry points, the entry points of every wider width, has_gpu.
void bind_iterative_workflow(pybind11::module_& m);

// One width: the class "IterativeWorkflowResult" + suffix, then the list form
// "iterative_workflow_cpp_" + suffix and the array form
// "iterative_workflow_cpp_np_" + suffix. An empty suffix gives the plain
// names (one word per spin string) with their docstrings.
template <int K>
void bind_iterative_workflow_width(pybind11::module_& m, const std::string& suffix);

}  // namespace velnor_core
