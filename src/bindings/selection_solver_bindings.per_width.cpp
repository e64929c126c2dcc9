// Selection functions of the width VELNOR_K.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"

#include "bindings/argument_checks.hpp"
#include "bindings/selection_solver_bindings.hpp"
#include "core/determinant.hpp"
#include "core/hij_cache.hpp"
#include "selection/subspace_diagonalizer.hpp"
#include "selection/top_k_selection.hpp"
#include "selection/zarn.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

// The Python-facing subspace diagonaliser: no sparsity record, warm start
// from initial_guess, else a random start. The cache is converted but not used.
template <class W>
std::pair<double, std::vector<double>> diagonalize_subspace_davidson_py(
    const std::vector<DeterminantT<W>>& dets, const OneBodyIntegrals& h1,
    const FloatSequence& eri, const HijCache<W>& cache, bool quantization, int max_iter,
    double tol, int verbosity, int n_orb, const FloatSequence& initial_guess) {
    (void)cache;
    // Returns the orbital count that the determinant checks need, and refuses an h1 with no rows
    // or with more orbitals than W can hold.
    const int n = check_integrals_for_width(h1, eri, kMaxOrbitals<W>);
    // Zero, the Python default, stands for "not given" and is still passed on as 0. Any other
    // value must equal n: with a 6 x 6 h1, both 0 and 6 pass and 5 is refused.
    if (n_orb != 0) check_n_orb_matches(n_orb, n);
    // Uses n rather than n_orb, which may be 0 here. An empty list passes this check and the two
    // after it.
    check_determinants_within(dets, n, "dets");
    check_same_electron_counts(dets, "dets");
    check_no_duplicates(dets, "dets");
    check_at_least(max_iter, 1, "max_iter");
    // Only the values are checked, so an empty guess passes and leads to the random start.
    check_all_finite(initial_guess, "initial_guess");
    return diagonalize_subspace_davidson<W>(dets, h1, eri, quantization, max_iter, tol, verbosity,
                                            n_orb, initial_guess, nullptr, "warm");
}

// The Python-facing zarn selection: no sparsity record and no known core
// coefficients, so every solve takes the warm mode's random start.
// save_cache is converted but not used.
template <class W>
std::tuple<double, std::vector<DeterminantT<W>>, std::vector<double>> dispatch_run_zarn(
    const std::vector<DeterminantT<W>>& pool, const OneBodyIntegrals& h1,
    const FloatSequence& eri, const std::string& mol_name, int n_elec, int n_orb,
    const std::vector<int>& group_sizes, const std::vector<int>& keep_sizes, bool quantization,
    bool save_cache, const std::vector<DeterminantT<W>>& external_core_dets, double tol,
    int verbosity) {
    (void)save_cache;
    const int n = check_integrals_for_width(h1, eri, kMaxOrbitals<W>);
    // Unlike in the diagonaliser, n_orb has no default here and 0 is not exempt: it must equal the
    // order of h1.
    check_n_orb_matches(n_orb, n);
    check_determinants_within(pool, n, "pool");
    check_determinants_within(external_core_dets, n, "external_core_dets");
    // Each round takes its keep size from the same position as its group size. Two group sizes
    // with three keep sizes pass, but two with one are refused before a read could run past the
    // end.
    check_min_length("keep_sizes", keep_sizes.size(), "group_sizes", group_sizes.size());
    check_entries_at_least(group_sizes, 1, "group_sizes",
                           "m must be positive (every round needs at least one group)");
    // The null pointer is the absent sparsity record and the empty braces are the absent core
    // coefficients.
    return run_zarn<W>(pool, h1, eri, mol_name, n_elec, tol, n_orb, group_sizes, keep_sizes,
                       quantization, external_core_dets, verbosity, nullptr, {}, "warm");
}

}  // namespace

// Runs once for each name tail, so K = 1 is registered twice, with "" and with "_64", on the same
// C++ functions. A change to a signature or a default here therefore reaches both names.
template <int K>
void bind_selection_solvers_width(py::module_& m, const std::string& tail) {
    using W = SpinString<K>;
    using Det = DeterminantT<W>;

    // The one-word diagonaliser lets other Python threads run during the
    // engine call; the wider ones hold the interpreter lock.
    const auto diagonalize_args =
        std::make_tuple(py::arg("dets"), py::arg("h1"), py::arg("eri"), py::arg("cache"),
                        py::arg("quantization"), py::arg("max_iter") = 100,
                        py::arg("tol") = 0.001, py::arg("verbosity") = 0, py::arg("n_orb") = 0,
                        py::arg("initial_guess") = std::vector<double>{});
    const std::string diagonalize_name = "diagonalize_subspace_davidson" + tail;
    // The argument list is kept in a tuple and unpacked here so that both branches share the same
    // names and defaults. Only the call guard differs, and since it is a compile-time extra of
    // m.def it can't be switched on by a run-time value.
    std::apply(
        [&](const auto&... args) {
            if constexpr (K == 1)
                m.def(diagonalize_name.c_str(), &diagonalize_subspace_davidson_py<W>, args...,
                      py::call_guard<py::gil_scoped_release>());
            else
                m.def(diagonalize_name.c_str(), &diagonalize_subspace_davidson_py<W>, args...);
        },
        diagonalize_args);

    // The name is a temporary string that lives until the end of this statement, long enough
    // because pybind11 copies it. A negative k fails in the conversion to an unsigned integer,
    // before the lambda runs.
    m.def(
        ("select_top_k_dets" + tail).c_str(),
        [](const std::vector<Det>& dets, const FloatSequence& coeffs, std::uint64_t k,
           const std::vector<Det>& core_set, bool keep_core) {
            // Coefficient i belongs to determinant i, so unequal lengths would leave entries
            // without a partner.
            check_same_length("dets", dets.size(), "coeffs", coeffs.size());
            // NaN compares false with every number, so it could not be given a place in a ranking.
            check_all_finite(coeffs, "coeffs");
            return select_top_k_dets<W>(dets, coeffs, k, core_set, keep_core);
        },
        py::arg("dets"), py::arg("coeffs"), py::arg("k"), py::arg("core_set") = std::vector<Det>{},
        py::arg("keep_core") = true);

    // There is no call guard, so other Python threads wait until the run ends. The defaults,
    // including the empty determinant list, are converted to Python objects once, during
    // registration.
    m.def(("run_zarn" + tail).c_str(), &dispatch_run_zarn<W>, py::arg("pool"), py::arg("h1"),
          py::arg("eri"), py::arg("mol_name"), py::arg("n_elec"), py::arg("n_orb"),
          py::arg("group_sizes"), py::arg("keep_sizes"), py::arg("quantization") = false,
          py::arg("save_cache") = true, py::arg("external_core_dets") = std::vector<Det>{},
          py::arg("tol") = 0.001, py::arg("verbosity") = 1);
}

// The header only declares the template, so this instantiation provides the code that
// bind_selection_solvers links against. Each width that it calls needs this source compiled with
// VELNOR_K set to that width.
template void bind_selection_solvers_width<VELNOR_K>(py::module_& m, const std::string& tail);

}  // namespace velnor_core
