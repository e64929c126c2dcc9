// Determinant class and module functions of the width VELNOR_K.
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/argument_checks.hpp"
#include "bindings/determinant_caster.hpp"
#include "bindings/determinant_bindings.hpp"
#include "core/determinant.hpp"
#include "core/determinant_text.hpp"
#include "core/excitations.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

// The accessors take the bare Python handle and go through determinant_value, so an object created
// without __init__ raises TypeError instead of exposing unset words.
template <int K>
void register_determinant_class(py::module_& m, const std::string& class_name) {
    using W = SpinString<K>;
    using Det = DeterminantT<W>;
    // The unpickling lambda keeps only this pointer, which stays valid because string literals
    // live as long as the program.
    const char* invalid_state = K == 1 ? "Invalid state for Determinant" : "Invalid state";
    py::class_<Det> cls(m, class_name.c_str());
    cls.def(py::init<W, W>())
        .def_property(
            "alpha", [](py::handle self) { return determinant_value<Det>(self).alpha; },
            [](py::handle self, const W& s) { determinant_value<Det>(self).alpha = s; })
        .def_property(
            "beta", [](py::handle self) { return determinant_value<Det>(self).beta; },
            [](py::handle self, const W& s) { determinant_value<Det>(self).beta = s; })
        .def("__eq__",
             [cls_handle = py::handle(cls)](py::handle self, py::handle other) -> py::object {
                 // NotImplemented lets Python try the other operand and then fall back to
                 // identity, so comparing with an integer gives False instead of an error. The
                 // class is captured as a borrowed handle, which avoids a reference cycle between
                 // the class and its own method.
                 if (!py::isinstance(other, cls_handle)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(determinant_value<Det>(self) == determinant_value<Det>(other));
             })
        .def("__repr__",
             [class_name](py::handle self) {
                 return format_determinant_repr(class_name, determinant_value<Det>(self));
             })
        .def(py::pickle(
            [](py::handle self) {
                const Det& d = determinant_value<Det>(self);
                return py::make_tuple(d.alpha, d.beta);
            },
            [invalid_state](const py::tuple& state) {
                if (state.size() != 2) throw std::runtime_error(invalid_state);
                // The slots mirror the tuple made above: 0 is alpha, 1 is beta. Changing the order
                // on one side only would swap the spins of every unpickled determinant.
                W beta = state[1].cast<W>();
                W alpha = state[0].cast<W>();
                return Det{alpha, beta};
            }));
    // An __eq__ without __hash__ leaves the class unhashable.
    cls.attr("__hash__") = py::none();
}

template <int K>
void register_determinant_functions(py::module_& m, const std::string& suffix) {
    using W = SpinString<K>;
    using Det = DeterminantT<W>;
    m.def(("generate_reference_det" + suffix).c_str(), &generate_reference_det<W>,
          py::arg("n_alpha"), py::arg("n_beta"));
    m.def(
        ("generate_excitations" + suffix).c_str(),
        [](const Det& det, int n_orb) {
            check_n_orb_capacity(n_orb, kMaxOrbitals<W>);
            // n_orb <= 0 lists nothing, whatever det holds.
            if (n_orb > 0) check_determinant_within(det, n_orb, "det");
            // The engine's vector plus one Python object per determinant.
            constexpr std::size_t bytes_per_result = 2 * sizeof(Det) + 96;
            // The count is taken before generating, so an oversized request is refused before the
            // list exists. The product saturates instead of wrapping, so a huge count cannot turn
            // into a small one. With a 16-byte Det the estimate is 2 * 16 + 96 = 128 bytes per
            // result.
            require_memory(sat_mul<std::size_t>(count_excitations(det, n_orb), bytes_per_result),
                           "generate_excitations");
            return generate_excitations(det, n_orb);
        },
        py::arg("det"), py::arg("n_orb"));
}

}  // namespace

template <int K>
void bind_determinant_width(py::module_& m, const std::string& suffix) {
    if constexpr (K == 1) {
        (void)suffix;
        // The class comes before its functions so that their generated signatures can show its
        // Python name.
        register_determinant_class<1>(m, "Determinant");
        register_determinant_functions<1>(m, "");
        // Both names refer to the same class object, so isinstance and pickling do not distinguish
        // them.
        m.attr("Determinant64") = m.attr("Determinant");
        register_determinant_functions<1>(m, "_64");
    } else {
        // For K = 2 and suffix "128" this gives Determinant128 and generate_excitations_128: the
        // class name has no underscore, the functions do.
        register_determinant_class<K>(m, "Determinant" + suffix);
        register_determinant_functions<K>(m, "_" + suffix);
    }
}

// The header only declares the template, so this explicit instantiation provides the definition
// that calls from other units link to, one width per compilation.
template void bind_determinant_width<VELNOR_K>(py::module_& m, const std::string& suffix);

}  // namespace velnor_core
