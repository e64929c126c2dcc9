/*
 * Registers the Python functions for matrix elements, expansion energies and spin expectation
 * values, and puts argument checks in front of the engine. The energy path checks list lengths,
 * finite coefficients, integral shapes and orbital range in that order before it computes; the
 * spin sums check only lengths and finiteness, and single spin elements go straight to the engine.
 * The expansion sums run with the interpreter lock released, so their checks and engine calls must
 * not touch Python objects.
 */
#include "bindings/hamiltonian_bindings.hpp"

#include <array>
#include <vector>

#include <pybind11/stl.h>
#include <velnor/widths.hpp>

#include "bindings/argument_checks.hpp"
#include "bindings/determinant_bindings.hpp"
#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"
#include "core/ci_energy.hpp"
#include "core/hij_cache.hpp"
#include "core/spin_elements.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

constexpr const char* kEvaluateCiEnergyDoc = R"(
Evaluate CI energy given determinants and coefficients.

Computes E = Σ_ij c_i c_j ⟨D_i|H|D_j⟩ using Slater-Condon rules.
OpenMP parallelized for efficiency.

Args:
    dets_alpha: Alpha bitstrings for each determinant
    dets_beta: Beta bitstrings for each determinant
    coeffs: CI coefficients
    h1: One-body integrals (n_orb x n_orb, as vector<vector>)
    eri: Two-body integrals (flattened n_orb^4)
    n_orb: Number of orbitals

Returns:
    CI energy (float)
)";

constexpr const char* kComputeS2Doc = "⟨det_i|S²|det_j⟩ for 64-bit spinful fermion determinants.";

constexpr const char* kEvaluateS2Doc = R"(
Evaluate ⟨Ψ|S²|Ψ⟩ for a CI wavefunction (64-bit determinants).

  ⟨S²⟩ = Σ_ij c_i c_j ⟨D_i|S²|D_j⟩

S² = S_z(S_z+1) + S_-S_+. Off-diagonal partners enumerated by
spin-exchange (α-singly ↔ β-singly swap at two orbitals), so the
cost is O(N · N_α_singly · N_β_singly · hash) rather than O(N²).

For a pure spin eigenstate: ⟨S²⟩ = S(S+1), so S=0 ⇒ 0, triplet ⇒ 2, etc.

Args:
    dets_alpha: uint64 array of α bitstrings
    dets_beta:  uint64 array of β bitstrings
    coeffs:     float64 CI coefficients

Returns:
    ⟨S²⟩ (float)
)";

constexpr const char* kEvaluateS2_128Doc =
    "128-bit version of evaluate_S2 (alpha/beta are lists of array<uint64_t,2>; used when n_orb > "
    "64).";

// Parallel lists of equal length, every coefficient finite.
template <class W>
void check_expansion(const std::vector<W>& alpha, const std::vector<W>& beta,
                     const std::vector<double>& coeffs) {
    // dets_alpha is the reference for both comparisons, so passing the two means all three lists
    // agree: 3, 3 and 2 entries pass the first and are refused by the second.
    check_same_length("dets_alpha", alpha.size(), "dets_beta", beta.size());
    check_same_length("dets_alpha", alpha.size(), "coeffs", coeffs.size());
    // Every coefficient enters products c_i c_j, so a single NaN would spoil the whole sum.
    check_all_finite(coeffs, "coeffs");
}

// FloatSequence derives from std::vector<double>, so coeffs binds to the engine's parameter
// without another copy. No orbital count is known here, hence no range check on the strings.
template <class W>
double evaluate_S2_checked(const std::vector<W>& dets_alpha, const std::vector<W>& dets_beta,
                           const FloatSequence& coeffs) {
    check_expansion(dets_alpha, dets_beta, coeffs);
    return evaluate_S2(dets_alpha, dets_beta, coeffs);
}

}  // namespace

void bind_hamiltonian_helpers(py::module_& m) {
    using W1 = SpinString<1>;
    using W2 = SpinString<2>;

    m.def("extract_mol_name", &extract_mol_name, py::arg("atom_str"));
    // The one-word width is registered twice from one instantiation: the empty suffix gives
    // compute_H_ij, and "64" below gives compute_H_ij_64.
    bind_hamiltonian_width<1>(m, "");
    m.def("pair_key", &pair_key<W1>, py::arg("d1"), py::arg("d2"));
    bind_hamiltonian_width<1>(m, "64");
// The width is a template argument and must be a compile-time constant, so a macro visits the
// widths instead of a loop. Each width also needs its explicit instantiation, or the module does
// not link.
#define VELNOR_BIND_HAMILTONIAN_WIDTH(k) bind_hamiltonian_width<k>(m, width_suffix(k));
    VELNOR_FOR_EACH_MULTIWORD_WIDTH(VELNOR_BIND_HAMILTONIAN_WIDTH)
#undef VELNOR_BIND_HAMILTONIAN_WIDTH

    m.def(
        "evaluate_ci_energy",
        [](const std::vector<unsigned long>& dets_alpha, const std::vector<unsigned long>& dets_beta,
           const FloatSequence& coeffs, const OneBodyIntegrals& h1, const FloatSequence& eri,
           int n_orb) {
            check_expansion(dets_alpha, dets_beta, coeffs);
            // n comes from the integrals themselves and n_orb is then held to it: a 4 x 4 h1 goes
            // with 4^4 = 256 values in eri, and n_orb must be 4. The strings are checked last
            // because they need n.
            const int n = check_integrals(h1, eri);
            check_n_orb(n_orb, kMaxOrbitals<W1>);
            check_n_orb_matches(n_orb, n);
            check_strings_within(dets_alpha, n, "dets_alpha");
            check_strings_within(dets_beta, n, "dets_beta");
            return evaluate_ci_energy(dets_alpha, dets_beta, coeffs, h1, eri, n_orb);
        },
        py::arg("dets_alpha"), py::arg("dets_beta"), py::arg("coeffs"), py::arg("h1"),
        py::arg("eri"), py::arg("n_orb"), kEvaluateCiEnergyDoc,
        py::call_guard<py::gil_scoped_release>());

    // The plain and "_64" names share the one-word function. These three keep the interpreter
    // lock, unlike the sums below.
    m.def("compute_S2_ij", &compute_S2_ij<W1>, py::arg("det_i"), py::arg("det_j"), kComputeS2Doc);
    m.def("compute_S2_ij_64", &compute_S2_ij<W1>, py::arg("det_i"), py::arg("det_j"));
    m.def("compute_S2_ij_128", &compute_S2_ij<W2>, py::arg("det_i"), py::arg("det_j"));
    m.def("evaluate_S2", &evaluate_S2_checked<W1>, py::arg("dets_alpha"), py::arg("dets_beta"),
          py::arg("coeffs"), kEvaluateS2Doc, py::call_guard<py::gil_scoped_release>());
    m.def("evaluate_S2_128", &evaluate_S2_checked<W2>, py::arg("dets_alpha"),
          py::arg("dets_beta"), py::arg("coeffs"), kEvaluateS2_128Doc,
          py::call_guard<py::gil_scoped_release>());
}

}  // namespace velnor_core
