/*
 * Builds the Python side of the iterative workflow: an options class that callers fill in, a
 * read-only record of one iteration, and the entry points of each determinant width. Options go
 * from Python into a run, and records come back from it. Both classes are registered before the
 * entry points because pybind11 writes a function's signature text at registration and shows raw
 * C++ type names for classes it does not know yet.
 */
#include "bindings/workflow_bindings.hpp"

#include <pybind11/stl.h>
#include <velnor/widths.hpp>

#include "bindings/determinant_bindings.hpp"
#include "workflow/workflow_params.hpp"
#include "workflow/workflow_result.hpp"

namespace py = pybind11;

namespace velnor_core {

void bind_iterative_workflow(py::module_& m) {
    using P = IterativeWorkflowParams;
    // Assigning a field checks only that the value converts to the field's type. Rules that depend
    // on the system, such as attentive_orbitals lying below n_orb, are applied when an entry point
    // is called. List fields are converted by copy on each read, so
    // params.attentive_orbitals.append(3) changes a temporary list; assign a whole new list
    // instead. A field added to the struct stays invisible to Python until it gets a line here.
    py::class_<P>(m, "IterativeWorkflowParams")
        .def(py::init<>())
        .def_readwrite("max_iterations", &P::max_iterations)
        .def_readwrite("energy_threshold", &P::energy_threshold)
        .def_readwrite("max_final_dets", &P::max_final_dets)
        .def_readwrite("core_set_ratio", &P::core_set_ratio)
        .def_readwrite("initial_pool_size", &P::initial_pool_size)
        .def_readwrite("core_set_schedule", &P::core_set_schedule)
        .def_readwrite("first_cycle_keep_size", &P::first_cycle_keep_size)
        .def_readwrite("pool_core_ratio", &P::pool_core_ratio)
        .def_readwrite("pool_build_strategy", &P::pool_build_strategy)
        .def_readwrite("threshold", &P::threshold)
        .def_readwrite("first_cycle_threshold", &P::first_cycle_threshold)
        .def_readwrite("threshold_decay", &P::threshold_decay)
        .def_readwrite("max_rounds", &P::max_rounds)
        .def_readwrite("attentive_orbitals", &P::attentive_orbitals)
        .def_readwrite("strategy_factor", &P::strategy_factor)
        .def_readwrite("e0", &P::e0)
        .def_readwrite("pool_strict_target_size", &P::pool_strict_target_size)
        .def_readwrite("max_pool_size", &P::max_pool_size)
        .def_readwrite("overshoot_factor", &P::overshoot_factor)
        .def_readwrite("stagnation_limit", &P::stagnation_limit)
        .def_readwrite("noise_strength", &P::noise_strength)
        .def_readwrite("noise_decay", &P::noise_decay)
        .def_readwrite("random_seed", &P::random_seed)
        .def_readwrite("num_groups", &P::num_groups)
        .def_readwrite("num_groups_ratio", &P::num_groups_ratio)
        .def_readwrite("local_zarn_keep_ratio", &P::local_zarn_keep_ratio)
        .def_readwrite("keep_ratio", &P::keep_ratio)
        .def_readwrite("verbosity", &P::verbosity)
        .def_readwrite("davidson_init", &P::davidson_init)
        .def_readwrite("save_period", &P::save_period)
        .def_readwrite("save_pool", &P::save_pool)
        .def_readwrite("save_initial", &P::save_initial)
        .def_readwrite("output_dir", &P::output_dir);

    using I = IterationInfo;
    // Python can create an empty record but can't assign its fields, so values other than the
    // defaults come from C++ code.
    py::class_<I>(m, "IterationInfo")
        .def(py::init<>())
        .def_readonly("iteration", &I::iteration)
        .def_readonly("core_set_size_before", &I::core_set_size_before)
        .def_readonly("target_pool_size", &I::target_pool_size)
        .def_readonly("actual_pool_size", &I::actual_pool_size)
        .def_readonly("final_threshold", &I::final_threshold)
        .def_readonly("pool_building_time", &I::pool_building_time)
        .def_readonly("zarn_m", &I::zarn_m)
        .def_readonly("zarn_k", &I::zarn_k)
        .def_readonly("raw_dets_count", &I::raw_dets_count)
        .def_readonly("raw_energy", &I::raw_energy)
        .def_readonly("energy_change", &I::energy_change)
        .def_readonly("converged", &I::converged)
        .def_readonly("core_set_size_after", &I::core_set_size_after)
        .def_readonly("iteration_time", &I::iteration_time)
        .def_readonly("cumulative_time", &I::cumulative_time)
        .def_readonly("stop_reason", &I::stop_reason);

    // The one-word width stands apart from the macro below because it takes an empty suffix, which
    // selects the plain names and the docstrings.
    bind_iterative_workflow_width<1>(m, "");
// A template argument must be known at compile time, so a run-time loop over widths would not
// work. The list macro expands this one for each wider width; k = 2 becomes
// bind_iterative_workflow_width<2>(m, width_suffix(2)). The semicolon belongs to the macro body,
// as the line that uses the list has none.
#define VELNOR_BIND_WORKFLOW_WIDTH(k) bind_iterative_workflow_width<k>(m, width_suffix(k));
    VELNOR_FOR_EACH_MULTIWORD_WIDTH(VELNOR_BIND_WORKFLOW_WIDTH)
#undef VELNOR_BIND_WORKFLOW_WIDTH

    m.def("has_gpu", [] { return false; }, "Check if GPU support is available.");
}

}  // namespace velnor_core
