// Orbital gradient, approximate-Newton step and orbital optimisers of the
// width VELNOR_K. The interpreter lock is held for the whole call.
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"

#include "bindings/orbital_optimization_bindings.hpp"
#include "orbitals/orbital_optimizers.hpp"
#include "orbitals/orbopt_step.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

// The optimiser with its own diagonaliser: Python cannot pass a callback.
template <class W>
OrbOptResult bfgs_without_callback(const std::vector<DeterminantT<W>>& dets,
                                   const FloatSequence& coeffs, const OneBodyIntegrals& h1,
                                   const FloatSequence& eri, int n_orb, int n_alpha,
                                   int n_beta, int max_iter, double grad_tol, double energy_tol,
                                   double step_scale,
                                   double min_hess, double max_param, double bfgs_damp,
                                   double bfgs_update_tol, double bfgs_step_factor,
                                   double bfgs_step_decay, double bfgs_step_min,
                                   double bfgs_init_div, bool line_search, int ls_max_iter,
                                   double ls_shrink, double ls_energy_tol, double davidson_tol,
                                   int davidson_max_iter, bool rotate_integrals,
                                   bool record_trace) {
    // Default-constructed and passed as the last argument, this fills the engine's callback
    // parameter, which therefore never appears in the Python signature.
    const OrbOptEnergyCallback no_callback;
    // The arguments are forwarded by position in the order of the parameter list above. Many
    // neighbours share a type, so an exchanged pair would still compile and silently change the
    // meaning of a setting.
    return orbital_bfgs_optimize<W>(
        dets, coeffs, h1, eri, n_orb, n_alpha, n_beta, max_iter, grad_tol, energy_tol, step_scale,
        min_hess, max_param, bfgs_damp, bfgs_update_tol, bfgs_step_factor, bfgs_step_decay,
        bfgs_step_min, bfgs_init_div, line_search, ls_max_iter, ls_shrink, ls_energy_tol,
        davidson_tol, davidson_max_iter, rotate_integrals, record_trace, no_callback);
}

}  // namespace

// `which` is a run-time value, but the word type is fixed by K, so instantiating this template
// compiles the bindings of all four operations for that width, whichever one a call registers. The
// `py::arg` entries of a case must follow the parameter order of the bound function: pybind11
// checks their number at compile time, but not that the names match the positions.
template <int K>
void def_orbital_function(py::module_& m, OrbitalFunction which, const std::string& name) {
    using W_ = SpinString<K>;
    // The pointer stays valid because `name` outlives the switch, and pybind11 makes its own copy
    // of the text during `m.def`.
    const char* nm = name.c_str();
    // Each case registers exactly one function, so a new enumerator needs a case of its own here;
    // without one the call would return having registered nothing.
    switch (which) {
        // When the electron counts are omitted the engine receives -1 for each; nothing in the
        // binding replaces that value or checks it.
        case OrbitalFunction::gradient:
            m.def(nm, with_float_sequences(&orbital_gradient<W_>), py::arg("dets"),
                  py::arg("coeffs"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"),
                  py::arg("n_alpha") = -1, py::arg("n_beta") = -1);
            break;
        // Here `rotate_integrals` comes before the step settings, whereas the two optimisers take
        // it near the end. Positional calls therefore cannot be carried over from one to the
        // other, and keywords are the dependable way to set it.
        case OrbitalFunction::newton_step:
            m.def(nm, with_float_sequences(&orbital_approx_newton_step<W_>), py::arg("dets"),
                  py::arg("coeffs"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"),
                  py::arg("n_alpha") = -1, py::arg("n_beta") = -1,
                  py::arg("rotate_integrals") = true, py::arg("step_scale") = 1.0,
                  py::arg("min_hess") = 1e-5, py::arg("max_param") = 0.2);
            break;
        // Defaults for step scaling, smallest Hessian value and largest parameter equal those of
        // the single step (1.0, 1e-5, 0.2). They are written out separately in each case, so a
        // change in one place has to be repeated in the others to keep them equal.
        case OrbitalFunction::newton_optimize:
            m.def(nm, with_float_sequences(&orbital_approx_newton_optimize<W_>), py::arg("dets"),
                  py::arg("coeffs"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"),
                  py::arg("n_alpha") = -1, py::arg("n_beta") = -1, py::arg("max_iter") = 50,
                  py::arg("grad_tol") = 1e-6,
                  py::arg("energy_tol") = 1e-8, py::arg("step_scale") = 1.0,
                  py::arg("min_hess") = 1e-5, py::arg("max_param") = 0.2,
                  py::arg("line_search") = true, py::arg("ls_max_iter") = 6,
                  py::arg("ls_shrink") = 0.5, py::arg("ls_energy_tol") = 0.0,
                  py::arg("davidson_tol") = 1e-3, py::arg("davidson_max_iter") = 200,
                  py::arg("rotate_integrals") = true, py::arg("record_trace") = false);
            break;
        // The wrapper already takes FloatSequence parameters, so it is bound directly, without
        // `with_float_sequences`. From `grad_tol` to `bfgs_init_div` there are eleven doubles in a
        // row, where a misplaced `py::arg` would attach a name and its default to the wrong
        // setting without any compile error. The settings without the `bfgs_` prefix have the same
        // defaults as in the Newton optimiser.
        case OrbitalFunction::bfgs_optimize:
            m.def(nm, &bfgs_without_callback<W_>, py::arg("dets"), py::arg("coeffs"), py::arg("h1"),
                  py::arg("eri"), py::arg("n_orb"), py::arg("n_alpha") = -1,
                  py::arg("n_beta") = -1, py::arg("max_iter") = 50, py::arg("grad_tol") = 1e-6,
                  py::arg("energy_tol") = 1e-8, py::arg("step_scale") = 1.0,
                  py::arg("min_hess") = 1e-5, py::arg("max_param") = 0.2,
                  py::arg("bfgs_damp") = 1e-3, py::arg("bfgs_update_tol") = 1e-6,
                  py::arg("bfgs_step_factor") = 5.0, py::arg("bfgs_step_decay") = 0.97,
                  py::arg("bfgs_step_min") = 0.25, py::arg("bfgs_init_div") = 4.0,
                  py::arg("line_search") = true, py::arg("ls_max_iter") = 6,
                  py::arg("ls_shrink") = 0.5, py::arg("ls_energy_tol") = 0.0,
                  py::arg("davidson_tol") = 1e-3, py::arg("davidson_max_iter") = 200,
                  py::arg("rotate_integrals") = true, py::arg("record_trace") = false);
            break;
    }
}

// Adds the underscore between prefix and width itself, so `width_text` must be the bare number:
// "256" gives "orbital_bfgs_optimize_256", while "_256" would give a doubled underscore.
template <int K>
void bind_orbital_optimization_width(py::module_& m, const std::string& width_text) {
    def_orbital_function<K>(m, OrbitalFunction::gradient, "orbital_gradient_" + width_text);
    def_orbital_function<K>(m, OrbitalFunction::newton_step,
                            "orbital_approx_newton_step_" + width_text);
    def_orbital_function<K>(m, OrbitalFunction::newton_optimize,
                            "orbital_approx_newton_optimize_" + width_text);
    def_orbital_function<K>(m, OrbitalFunction::bfgs_optimize,
                            "orbital_bfgs_optimize_" + width_text);
}

// Needed for every width including one word, because the one-word functions are registered by
// direct calls from another source file that sees only the declaration.
template void def_orbital_function<VELNOR_K>(py::module_&, OrbitalFunction, const std::string&);
#if VELNOR_K > 1
// One word is left out because its functions are registered one by one under the plain and "_64"
// names; only the multiword widths are reached through this helper.
template void bind_orbital_optimization_width<VELNOR_K>(py::module_&, const std::string&);
#endif

}  // namespace velnor_core
