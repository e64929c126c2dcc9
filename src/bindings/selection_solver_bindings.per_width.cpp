// Selection functions of the width VELNOR_K.
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/argument_checks.hpp"
#include "bindings/selection_solver_bindings.hpp"
#include "core/determinant.hpp"
#include "selection/top_k_selection.hpp"

namespace py = pybind11;

namespace velnor_core {

template <int K>
void bind_selection_solvers_width(py::module_& m, const std::string& tail) {
    using W = SpinString<K>;
    using Det = DeterminantT<W>;

    m.def(
        ("select_top_k_dets" + tail).c_str(),
        [](const std::vector<Det>& dets, const std::vector<double>& coeffs, std::uint64_t k,
           const std::vector<Det>& core_set, bool keep_core) {
            check_same_length("dets", dets.size(), "coeffs", coeffs.size());
            return select_top_k_dets<W>(dets, coeffs, k, core_set, keep_core);
        },
        py::arg("dets"), py::arg("coeffs"), py::arg("k"), py::arg("core_set") = std::vector<Det>{},
        py::arg("keep_core") = true);
}

template void bind_selection_solvers_width<VELNOR_K>(py::module_& m, const std::string& tail);

}  // namespace velnor_core
