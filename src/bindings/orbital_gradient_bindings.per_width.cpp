// The exact orbital gradient of the width VELNOR_K.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"

#include "bindings/orbital_gradient_bindings.hpp"
#include "orbitals/orbital_gradient_exact.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

// Refuses bad input with ValueError before the engine runs.
template <class W>
std::pair<OneBodyIntegrals, std::vector<double>> compute_orbital_gradient_py(
    const std::vector<DeterminantT<W>>& dets, const FloatSequence& coeffs,
    const OneBodyIntegrals& h1, const FloatSequence& eri, int n_orb, int n_elec,
    const std::vector<int>& attentive_orbitals) {
    // An empty determinant list skips the argument checks and goes straight to the engine, so the
    // result for that case is decided there.
    if (!dets.empty())
        check_orbital_gradient_arguments(dets, coeffs, h1, eri, n_orb, attentive_orbitals);
    // Both the checks and this call run without the interpreter lock, so nothing in this function
    // may create or touch a Python object.
    return compute_orbital_gradient<W>(dets, coeffs, h1, eri, n_orb, n_elec, attentive_orbitals);
}

}  // namespace

// The word count is fixed at compile time and only the name is put together at run time, so a tail
// of "_128" gives "compute_orbital_gradient_128".
template <int K>
void bind_orbital_gradient_width(py::module_& m, const std::string& tail) {
    // The temporary name lives until the end of this statement, which is long enough because
    // pybind11 copies it while registering. The call guard covers only the C++ call: arguments are
    // converted before the lock is dropped and the result after it is taken back.
    m.def(("compute_orbital_gradient" + tail).c_str(), &compute_orbital_gradient_py<SpinString<K>>,
          py::arg("dets"), py::arg("coeffs"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"),
          py::arg("n_elec"), py::arg("attentive_orbitals") = std::vector<int>{},
          py::call_guard<py::gil_scoped_release>());
}

// The template body is visible only in this source, so callers elsewhere link against this
// instantiation; each width needs its own compilation with its own VELNOR_K.
template void bind_orbital_gradient_width<VELNOR_K>(py::module_& m, const std::string& tail);

}  // namespace velnor_core
