/*
 * Gives Python the selection functions, the integral transformation and the finite-difference
 * gradient. Functions that depend on the determinant width come from a template called for each
 * width name, while the others are registered once through thin wrappers. Arguments become C++
 * values first, a wrapper then hands them to the engine, and the result is converted back at the
 * end. The transformation and the gradient run without the interpreter lock, so their wrappers
 * must not touch Python objects.
 */
#include "bindings/selection_solver_bindings.hpp"

#include <vector>

#include <pybind11/stl.h>

#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"

#include "bindings/argument_checks.hpp"
#include "bindings/determinant_bindings.hpp"
#include "core/hij_cache.hpp"
#include "hamiltonian/integral_transform.hpp"
#include "hamiltonian/integral_transform_benchmark.hpp"
#include "orbitals/fd_gradient.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

std::pair<OneBodyIntegrals, std::vector<double>> transform_integrals_checked(
    const OneBodyIntegrals& h1, const FloatSequence& eri, const OneBodyIntegrals& U,
    const std::vector<int>& attentive_orbitals) {
    // This check has to run first because its return value bounds the ones below. With 4 rows in
    // h1, eri needs 4^4 = 256 values, U must be 4 x 4 and orbital indices run from 0 to 3.
    const int n = check_integrals(h1, eri);
    check_square_of_order(U, n, "U");
    check_indices_in_range(attentive_orbitals, n, "attentive_orbitals");
    // The range check alone would accept {0, 2, 2} for n = 3; this one refuses it. The default
    // empty list passes both.
    check_distinct(attentive_orbitals, "attentive_orbitals");
    return transform_integrals(h1, eri, U, attentive_orbitals);
}

py::tuple benchmark_transform_integrals_checked(int n, int k, int n_runs) {
    check_at_least(n, 0, "n");
    check_at_least(n_runs, 1, "n_runs");
    const auto [full_ms, block_ms] = benchmark_transform_integrals(n, k, n_runs);
    return py::make_tuple(full_ms, block_ms);
}

// The cache and n_elec are converted but not used.
std::vector<double> compute_fd_gradient_parallel_py(
    const std::vector<DeterminantT<unsigned long>>& dets, const OneBodyIntegrals& h1,
    const FloatSequence& eri, const HijCache<unsigned long>& cache, const FloatSequence& x,
    const std::vector<int>& active_indices, int n_orb, int n_elec,
    double eps, double davidson_tol, int davidson_max_iter) {
    (void)cache;
    (void)n_elec;
    return compute_fd_gradient_parallel(dets, h1, eri, x, active_indices, eps, davidson_tol, n_orb,
                                        davidson_max_iter);
}

}  // namespace

void bind_selection_solvers(py::module_& m) {
    // The width travels in the type of k, not in its value, so the lambda can use it as a template
    // argument.
    for_each_width_name(
        [&](auto k, const std::string& suffix) { bind_selection_solvers_width<decltype(k)::value>(m, suffix); });

    // The lock is released after the arguments are converted and taken back before the returned
    // pair becomes a Python tuple. An exception from a check also takes it back on the way out.
    m.def("transform_integrals", &transform_integrals_checked, py::arg("h1"), py::arg("eri"),
          py::arg("U"), py::arg("attentive_orbitals") = std::vector<int>{},
          py::call_guard<py::gil_scoped_release>());
    m.def("benchmark_transform_integrals", &benchmark_transform_integrals_checked, py::arg("n"),
          py::arg("k"), py::arg("n_runs") = 10,
          "Benchmark pure C++ ERI transform. Returns (full_ms, bd_ms).");
    m.def("compute_fd_gradient_parallel", &compute_fd_gradient_parallel_py, py::arg("dets"),
          py::arg("h1"), py::arg("eri"), py::arg("cache"), py::arg("x"), py::arg("active_indices"),
          py::arg("n_orb"), py::arg("n_elec"), py::arg("eps") = 1e-05, py::arg("davidson_tol") = 1e-06,
          py::arg("davidson_max_iter") = 500,
          "Compute FD gradient in parallel using OpenMP. Only computes for active_indices.",
          py::call_guard<py::gil_scoped_release>());
}

}  // namespace velnor_core
