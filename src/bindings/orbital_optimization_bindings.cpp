/*
 * Registers the orbital gradient, Newton step and both optimisers for all widths. The one-word
 * functions are listed by hand because each needs two Python names, while the wider ones have one
 * name each and go through a shared per-width helper.
 */
#include "bindings/orbital_optimization_bindings.hpp"

#include "bindings/determinant_bindings.hpp"

namespace py = pybind11;

namespace velnor_core {

void bind_orbital_optimization(py::module_& m) {
    def_orbital_function<1>(m, OrbitalFunction::gradient, "orbital_gradient");
    def_orbital_function<1>(m, OrbitalFunction::gradient, "orbital_gradient_64");
    def_orbital_function<1>(m, OrbitalFunction::newton_step, "orbital_approx_newton_step");
    def_orbital_function<1>(m, OrbitalFunction::newton_optimize, "orbital_approx_newton_optimize");
    def_orbital_function<1>(m, OrbitalFunction::bfgs_optimize, "orbital_bfgs_optimize");
    def_orbital_function<1>(m, OrbitalFunction::newton_step, "orbital_approx_newton_step_64");
    def_orbital_function<1>(m, OrbitalFunction::newton_optimize,
                            "orbital_approx_newton_optimize_64");
    def_orbital_function<1>(m, OrbitalFunction::bfgs_optimize, "orbital_bfgs_optimize_64");
// The list macro applies this one to every multiword width. The suffix carries no underscore,
// since the helper adds it: "128" becomes "orbital_gradient_128".
#define VELNOR_BIND_ORBITAL_WIDTH(k) bind_orbital_optimization_width<k>(m, width_suffix(k));
    VELNOR_FOR_EACH_MULTIWORD_WIDTH(VELNOR_BIND_ORBITAL_WIDTH)
#undef VELNOR_BIND_ORBITAL_WIDTH
}

}  // namespace velnor_core
