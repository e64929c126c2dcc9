/*
 * Exposes reduced density matrices of one-word determinant expansions, from first to sixth order,
 * with cumulant approximations and an energy evaluation. Most functions follow one path: pybind11
 * converts the arguments, the engine computes its blocks with the interpreter lock released, and
 * the blocks become Python lists once the lock is held again. The few that do not return blocks as
 * lists are bound through `with_float_sequences` instead. Lower-order results can be fed back in,
 * since the cumulant functions take the spin blocks in the order in which the exact functions
 * return them.
 */
#include "bindings/rdm_bindings.hpp"

#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"
#include "bindings/result_arrays.hpp"
#include "orbitals/rdm.hpp"

namespace py = pybind11;

namespace velnor_core {

using Dets = std::vector<DeterminantT<unsigned long>>;

namespace {

// Runs a density without the interpreter lock and returns its blocks as
// lists of floats (MemoryError, stating the estimate, when they cannot be
// built).
template <class Compute>
auto lists_without_lock(const char* what, Compute&& compute) {
    // The inner lambda limits the lock release to the computation. Its guard is destroyed when the
    // lambda returns or throws, so the lock is held again before any list is built or any
    // exception reaches pybind11.
    const auto blocks = [&] {
        py::gil_scoped_release release;
        return compute();
    }();
    // Creating Python floats requires the lock. A single vector becomes one flat list, and a tuple
    // of blocks becomes a tuple of lists; the engine's blocks stay in memory until the conversion
    // ends, so both forms exist at once.
    return float_lists(blocks, what);
}

// The Python function of an engine density.
template <class Result, class... Args>
auto returning_lists(const char* what, Result (*engine)(Args...)) {
    // The engine pointer and `what` are copied into a function object that lives as long as the
    // binding, so `what` must point to text that lasts equally long, such as a string literal. The
    // inner lambda may capture `args` by reference because it runs before this call returns.
    return [what, engine](typename PythonParameter<Args>::type... args) {
        return lists_without_lock(what, [&] { return engine(args...); });
    };
}

}  // namespace

void bind_rdm(py::module_& m) {
    // Meant only for functions whose whole body can run without the lock. It must not be added to
    // those made by `returning_lists`, which release the lock themselves and need it back to build
    // their lists.
    const auto release = py::call_guard<py::gil_scoped_release>();
    using Block = FloatSequence;

    m.def("compute_1rdm", returning_lists("compute_1rdm", &compute_1rdm), py::arg("dets"),
          py::arg("coeffs"), py::arg("n_orb"),
          "Compute exact 1-RDM: gamma[p,q] = <Psi|a+_p a_q|Psi>");
    m.def("compute_2rdm", returning_lists("compute_2rdm", &compute_2rdm), py::arg("dets"),
          py::arg("coeffs"), py::arg("n_orb"),
          "Compute exact 2-RDM: Gamma[p,q,r,s] = <Psi|a+_p a+_q a_s a_r|Psi>");
    // Registered without the `release` guard that `energy_from_rdm` below receives.
    m.def("contract_4rdm_cumulant", with_float_sequences(&contract_4rdm_cumulant),
          py::arg("Gamma2"), py::arg("c_ijab"), py::arg("p"), py::arg("q"), py::arg("r"),
          py::arg("s"), py::arg("n_orb"),
          "Contract 4-RDM (via cumulant) with amplitude tensor on-the-fly.");
    m.def("energy_from_rdm", with_float_sequences(&energy_from_rdm), py::arg("gamma"),
          py::arg("Gamma2"), py::arg("h1"), py::arg("eri"), py::arg("E_nuc"), py::arg("n_orb"),
          "Compute energy from RDMs: E = tr(h1 @ gamma) + 0.5 * tr(eri @ Gamma2) + E_nuc",
          release);
    m.def("compute_1rdm_spin_resolved",
          returning_lists("compute_1rdm_spin_resolved", &compute_1rdm_spin_resolved),
          py::arg("dets"), py::arg("coeffs"), py::arg("n_orb"),
          "Compute spin-resolved 1-RDM: (gamma_aa, gamma_bb)");
    m.def("compute_2rdm_spin_resolved",
          returning_lists("compute_2rdm_spin_resolved", &compute_2rdm_spin_resolved),
          py::arg("dets"), py::arg("coeffs"), py::arg("n_orb"),
          "Compute spin-resolved 2-RDM: (Gamma_aa, Gamma_ab, Gamma_bb)");
    m.def("compute_transition_1rdm_spin_resolved",
          returning_lists("compute_transition_1rdm_spin_resolved",
                          &compute_transition_1rdm_spin_resolved),
          py::arg("dets_I"), py::arg("coeffs_I"), py::arg("dets_J"), py::arg("coeffs_J"),
          py::arg("n_orb"), "Compute transition 1-RDM: gamma^{IJ}[p,q] = <Psi_I|a+_p a_q|Psi_J>");
    m.def("compute_transition_2rdm_spin_resolved",
          returning_lists("compute_transition_2rdm_spin_resolved",
                          &compute_transition_2rdm_spin_resolved),
          py::arg("dets_I"), py::arg("coeffs_I"), py::arg("dets_J"), py::arg("coeffs_J"),
          py::arg("n_orb"), "Compute transition 2-RDM: Gamma^{IJ}[p,q,r,s]");
    m.def("compute_3rdm_spin_resolved",
          returning_lists("compute_3rdm_spin_resolved", &compute_3rdm_spin_resolved),
          py::arg("dets"), py::arg("coeffs"), py::arg("n_orb"),
          "Compute spin-resolved 3-RDM (exact). Returns (aaa, aab, abb, bbb).");
    // Takes the two blocks of `compute_1rdm_spin_resolved` followed by the three of
    // `compute_2rdm_spin_resolved`. The keywords `gamma_aa` and `Gamma_aa` differ only in the case
    // of one letter, the first being a 1-RDM block and the second a 2-RDM block.
    m.def("compute_3rdm_cumulant_spin_resolved",
          returning_lists("compute_3rdm_cumulant_spin_resolved",
                          &compute_3rdm_cumulant_spin_resolved),
          py::arg("gamma_aa"), py::arg("gamma_bb"), py::arg("Gamma_aa"), py::arg("Gamma_ab"),
          py::arg("Gamma_bb"), py::arg("n_orb"),
          "Compute spin-resolved 3-RDM via cumulant approximation.");
    // The cast names one exact signature, so that `returning_lists` can deduce its result and
    // argument types. The five blocks follow the pattern of n + 1 spin components for order n,
    // from all alpha to all beta.
    m.def("compute_4rdm_spin_resolved",
          returning_lists("compute_4rdm_spin_resolved",
                          static_cast<std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock> (*)(
                              const Dets&, const std::vector<double>&, int)>(
                              &compute_4rdm_spin_resolved)),
          py::arg("dets"), py::arg("coeffs"), py::arg("n_orb"),
          "Compute spin-resolved 4-RDM (exact). Returns 5 spin components.");
    // Written as a lambda with explicit FloatSequence parameters instead of going through
    // `returning_lists`; the lock handling and list conversion are still the shared ones.
    m.def(
        "compute_4rdm_cumulant_from_2rdm_spin_resolved",
        [](const Block& gamma_aa, const Block& gamma_bb, const Block& Gamma_aa,
           const Block& Gamma_ab, const Block& Gamma_bb, int n_orb) {
            return lists_without_lock("compute_4rdm_cumulant_from_2rdm_spin_resolved", [&] {
                return compute_4rdm_cumulant_from_2rdm_spin_resolved(gamma_aa, gamma_bb, Gamma_aa,
                                                                     Gamma_ab, Gamma_bb, n_orb);
            });
        },
        py::arg("gamma_aa"), py::arg("gamma_bb"), py::arg("Gamma_aa"), py::arg("Gamma_ab"),
        py::arg("Gamma_bb"), py::arg("n_orb"),
        "Compute spin-resolved 4-RDM via cumulant (from 2-RDM).");
    // Extends the previous argument list with the four 3-RDM blocks in the order aaa, aab, abb,
    // bbb, as `compute_3rdm_spin_resolved` returns them. All nine blocks are passed by position,
    // so the lambda's parameters, the engine call and the `py::arg` names must keep the same
    // order.
    m.def(
        "compute_4rdm_cumulant_from_3rdm_spin_resolved",
        [](const Block& gamma_aa, const Block& gamma_bb, const Block& Gamma_aa,
           const Block& Gamma_ab, const Block& Gamma_bb, const Block& Gamma3_aaa,
           const Block& Gamma3_aab, const Block& Gamma3_abb, const Block& Gamma3_bbb, int n_orb) {
            return lists_without_lock("compute_4rdm_cumulant_from_3rdm_spin_resolved", [&] {
                return compute_4rdm_cumulant_from_3rdm_spin_resolved(
                    gamma_aa, gamma_bb, Gamma_aa, Gamma_ab, Gamma_bb, Gamma3_aaa, Gamma3_aab,
                    Gamma3_abb, Gamma3_bbb, n_orb);
            });
        },
        py::arg("gamma_aa"), py::arg("gamma_bb"), py::arg("Gamma_aa"), py::arg("Gamma_ab"),
        py::arg("Gamma_bb"), py::arg("Gamma3_aaa"), py::arg("Gamma3_aab"), py::arg("Gamma3_abb"),
        py::arg("Gamma3_bbb"), py::arg("n_orb"),
        "Compute spin-resolved 4-RDM cumulant using exact 3-RDM.");
    // Its body builds no lists, so the plain guard is enough here.
    m.def("compute_rdm_element_cumulant2", with_float_sequences(&compute_rdm_element_cumulant2),
          py::arg("creators"), py::arg("annihilators"), py::arg("gamma_aa"), py::arg("gamma_bb"),
          py::arg("Gamma_aa"), py::arg("Gamma_ab"), py::arg("Gamma_bb"), py::arg("n_orb"),
          "Compute a single n-RDM element using cumulant-2 approximation.", release);
    // As with the fourth order, the cast fixes the signature with a vector of coefficients, here
    // returning `Rdm5Blocks`.
    m.def("compute_5rdm_spin_resolved",
          returning_lists("compute_5rdm_spin_resolved",
                          static_cast<Rdm5Blocks (*)(const Dets&, const std::vector<double>&, int)>(
                              &compute_5rdm_spin_resolved)),
          py::arg("dets"), py::arg("coeffs"), py::arg("n_orb"),
          "Compute spin-resolved 5-RDM (exact). Returns 6 spin components.");
    m.def("compute_6rdm_spin_resolved",
          returning_lists("compute_6rdm_spin_resolved",
                          static_cast<Rdm6Blocks (*)(const Dets&, const std::vector<double>&, int)>(
                              &compute_6rdm_spin_resolved)),
          py::arg("dets"), py::arg("coeffs"), py::arg("n_orb"),
          "Compute spin-resolved 6-RDM (exact). Returns 7 spin components.");
}

}  // namespace velnor_core
