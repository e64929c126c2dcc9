// Cache and Hamiltonian-element functions of the width VELNOR_K.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"

#include "bindings/argument_checks.hpp"
#include "bindings/hamiltonian_bindings.hpp"
#include "core/hij_cache.hpp"
#include "core/slater_condon.hpp"

namespace py = pybind11;

namespace velnor_core {

template <int K>
void bind_hamiltonian_width(py::module_& m, const std::string& suffix) {
    using W = SpinString<K>;
    using Det = DeterminantT<W>;
    // "128" becomes "_128", while an empty suffix stays empty so that the plain name gets no stray
    // underscore.
    const std::string tail = suffix.empty() ? "" : "_" + suffix;
    m.def(("load_or_create_Hij_cache" + tail).c_str(), &load_or_create_Hij_cache<W>,
          py::arg("mol_name"), py::arg("n_elec"), py::arg("n_orb"),
          py::arg("cache_dir") = "cache");
    m.def(
        ("compute_H_ij" + tail).c_str(),
        [](const Det& det_i, const Det& det_j, const OneBodyIntegrals& h1,
           const FloatSequence& eri) {
            // The integrals fix the orbital count n, so they are checked first; an occupied
            // orbital at or above n would have no integrals to read.
            const int n = check_integrals(h1, eri);
            check_determinant_within(det_i, n, "det_i");
            check_determinant_within(det_j, n, "det_j");
            return compute_H_ij(det_i, det_j, h1, eri);
        },
        py::arg("det_i"), py::arg("det_j"), py::arg("h1"), py::arg("eri"));
}

// The template body is not in the header, so callers of this width link against the symbol emitted
// here.
template void bind_hamiltonian_width<VELNOR_K>(py::module_& m, const std::string& suffix);

}  // namespace velnor_core
