// Result class and entry points of the iterative workflow for the width VELNOR_K.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"

#include "bindings/argument_checks.hpp"
#include "bindings/numpy_arguments.hpp"
#include "bindings/workflow_bindings.hpp"
#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "workflow/iterative_workflow.hpp"
#include "workflow/workflow_params.hpp"
#include "workflow/workflow_result.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

constexpr const char* kListFormDoc = "C++ implementation of iterative_workflow.";
constexpr const char* kArrayFormDoc = "Numpy-optimized C++ iterative_workflow.";

// Both entry forms call this, so they refuse the same input with the same message. eri comes in as
// a span, which lets a vector and a NumPy array be checked without a copy. The order matters:
// n_orb is checked first, against the width and then against h1, because the later checks use it
// as their bound.
template <class W>
void check_workflow_arguments(const OneBodyIntegrals& h1, ConstSpan<double> eri, int n_alpha,
                              int n_beta, int n_orb,
                              const std::vector<DeterminantT<W>>& initial_dets,
                              const std::vector<double>& initial_coeffs,
                              double nuclear_repulsion, const IterativeWorkflowParams& params) {
    check_n_orb(n_orb, kMaxOrbitals<W>);
    check_n_orb_matches(n_orb, check_h1(h1));
    // The size must be exactly n_orb^4, so 10 orbitals need 10000 values.
    check_eri(eri, n_orb);
    check_all_finite(initial_coeffs, "initial_coeffs");
    check_finite(nuclear_repulsion, "nuclear_repulsion");
    // Both ends are allowed: a spin may have no electrons or fill all n_orb orbitals.
    check_electron_count(n_alpha, n_orb, "n_alpha");
    check_electron_count(n_beta, n_orb, "n_beta");
    check_not_empty(initial_dets.size(), "initial_dets", "determinant");
    check_same_length("initial_dets", initial_dets.size(), "initial_coeffs",
                      initial_coeffs.size());
    // Needed besides the electron counts: with n_orb = 10, a determinant that occupies orbital 10
    // can still hold the right number of electrons.
    check_determinants_within(initial_dets, n_orb, "initial_dets");
    check_electron_counts(initial_dets, n_alpha, n_beta, "initial_dets");
    // The options object does not know n_orb, so its orbital indices can be checked only here,
    // once a run supplies it. An empty list passes.
    check_indices_in_range(params.attentive_orbitals, n_orb, "attentive_orbitals");
    check_distinct(params.attentive_orbitals, "attentive_orbitals");
    check_path_text(params.output_dir, "params.output_dir");
}

}  // namespace

template <int K>
void bind_iterative_workflow_width(py::module_& m, const std::string& suffix) {
    using W = SpinString<K>;
    using Det = DeterminantT<W>;
    using Result = IterativeWorkflowResult<W>;
    const bool plain = suffix.empty();
    // The underscore goes into function names but not into the class name: suffix "128" gives
    // iterative_workflow_cpp_128 and IterativeWorkflowResult128.
    const std::string tail = plain ? "" : "_" + suffix;

    // Registered ahead of the functions that return it, so that their signatures show the Python
    // name. Container fields are converted again on each read, so a caller that loops over
    // final_dets should store it in a variable first.
    py::class_<Result>(m, ("IterativeWorkflowResult" + suffix).c_str())
        .def(py::init<>())
        .def_readonly("final_energy", &Result::final_energy)
        .def_readonly("final_dets", &Result::final_dets)
        .def_readonly("final_coeffs", &Result::final_coeffs)
        .def_readonly("iteration_history", &Result::iteration_history)
        .def_readonly("total_time", &Result::total_time)
        .def_readonly("total_iterations", &Result::total_iterations)
        .def_readonly("success", &Result::success)
        .def_readonly("error_message", &Result::error_message);

    // List form: arguments converted under the interpreter lock, the run
    // without it, on a private copy of the options.
    auto list_form = [](const OneBodyIntegrals& h1, const FloatSequence& eri, int n_alpha,
                        int n_beta, int n_orb, const std::string& system_name,
                        const std::vector<Det>& initial_dets,
                        const FloatSequence& initial_coeffs, double nuclear_repulsion,
                        const IterativeWorkflowParams& params) -> Result {
        check_workflow_arguments(h1, eri, n_alpha, n_beta, n_orb, initial_dets, initial_coeffs,
                                 nuclear_repulsion, params);
        // params refers to the object that Python still owns. Once the lock is released, another
        // thread could assign to its fields during the run, so the copy must be made before the
        // next line.
        const IterativeWorkflowParams run_params = params;
        // From here to the end of the lambda no Python object may be touched. The destructor takes
        // the lock back on return or on an exception, before pybind11 converts the result or the
        // error.
        py::gil_scoped_release unlocked;
        return iterative_workflow<W>(h1, eri, n_alpha, n_beta, n_orb, system_name, initial_dets,
                                     initial_coeffs, nuclear_repulsion, run_params);
    };

    // Array form: h1 and eri as float64 arrays; the whole call keeps the lock.
    auto array_form = [](const py::object& h1, const py::object& eri, int n_alpha, int n_beta,
                         int n_orb, const std::string& system_name,
                         const std::vector<Det>& initial_dets,
                         const FloatSequence& initial_coeffs, double nuclear_repulsion,
                         const IterativeWorkflowParams& params) -> Result {
        // The parameters are plain Python objects, so pybind11 accepts whatever is passed, and
        // these two helpers do the conversion under the argument's name.
        const OneBodyIntegrals h1_rows = matrix_rows(h1, "h1");
        const Float64Array eri_array = float64_array(eri, "eri");
        // The span points into eri_array, which therefore has to stay alive through the checks.
        check_workflow_arguments(h1_rows, values_of(eri_array), n_alpha, n_beta, n_orb,
                                 initial_dets, initial_coeffs, nuclear_repulsion, params);
        // Copied only after the size is known to be right, so a wrong array is refused before a
        // large allocation. For 100 orbitals the copy takes 10^8 doubles, about 800 MB, in
        // addition to the caller's array.
        const std::vector<double> eri_values = copy_values(eri_array, "eri");
        // params needs no copy here, because no other Python thread can change it while the lock
        // is held.
        return iterative_workflow<W>(h1_rows, eri_values, n_alpha, n_beta, n_orb, system_name,
                                     initial_dets, initial_coeffs, nuclear_repulsion, params);
    };

    // Only the one-word forms carry docstrings.
    const char* list_doc = plain ? kListFormDoc : nullptr;
    // pybind11 accepts a null docstring and then shows just the generated signature.
    const char* array_doc = plain ? kArrayFormDoc : nullptr;
    // No argument has a default, so a caller must pass all of them, params included.
    m.def(("iterative_workflow_cpp" + tail).c_str(), list_form, py::arg("h1"), py::arg("eri"),
          py::arg("n_alpha"), py::arg("n_beta"), py::arg("n_orb"), py::arg("system_name"),
          py::arg("initial_dets"), py::arg("initial_coeffs"), py::arg("nuclear_repulsion"),
          py::arg("params"), list_doc);
    m.def(("iterative_workflow_cpp_np" + tail).c_str(), array_form, py::arg("h1"),
          py::arg("eri"), py::arg("n_alpha"), py::arg("n_beta"), py::arg("n_orb"),
          py::arg("system_name"), py::arg("initial_dets"), py::arg("initial_coeffs"),
          py::arg("nuclear_repulsion"), py::arg("params"), array_doc);
}

// The template body is visible only in this source, so bind_iterative_workflow relies on this
// instantiation for the width VELNOR_K.
template void bind_iterative_workflow_width<VELNOR_K>(py::module_& m, const std::string& suffix);

}  // namespace velnor_core
