// pool_build of the width VELNOR_K.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/determinant_caster.hpp"
#include "bindings/float_sequence.hpp"

#include "bindings/argument_checks.hpp"
#include "bindings/pool_build_bindings.hpp"
#include "core/determinant.hpp"
#include "core/hij_cache.hpp"
#include "screening/pool_build.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

// Fills the options from the arguments (the other fields keep their
// defaults) and builds the pool; the builder derives the sparsity record and
// the double-excitation table itself. cache and cache_file are converted but
// not used.
template <class W>
std::pair<std::vector<DeterminantT<W>>, double> dispatch_pool_build(
    const std::vector<DeterminantT<W>>& initial_pool, const FloatSequence& initial_coeff,
    int n_orb, const OneBodyIntegrals& h1, const FloatSequence& eri, double threshold,
    std::uint64_t target_size, const HijCache<W>& cache, const std::string& cache_file,
    int max_rounds, double threshold_decay, const std::vector<int>& attentive_orbitals,
    int verbosity, const std::string& screening_mode, double e0, int strategy_factor) {
    (void)cache;
    (void)cache_file;
    // The orbital count comes from the integrals, bounded by what this word type can hold, and the
    // later checks use it. It therefore has to come first: `n_orb` is only compared with it, and
    // the determinants and attentive orbitals are then tested against a count already known to
    // fit.
    const int n = check_integrals_for_width(h1, eri, kMaxOrbitals<W>);
    check_n_orb_matches(n_orb, n);
    check_determinants_within(initial_pool, n, "initial_pool");
    // Empty coefficients are accepted with any pool; otherwise there must be one per determinant,
    // so 3 coefficients for 4 determinants are refused.
    if (!initial_coeff.empty())
        check_same_length("initial_coeff", initial_coeff.size(), "initial_pool",
                          initial_pool.size());
    check_all_finite(initial_coeff, "initial_coeff");
    // Range and repetition are separate conditions: with 4 orbitals, [0, 4] fails the first check,
    // while [1, 1] passes it and fails the second.
    check_indices_in_range(attentive_orbitals, n, "attentive_orbitals");
    check_distinct(attentive_orbitals, "attentive_orbitals");
    check_finite(threshold, "threshold");

    // Starting from a default-constructed record keeps the fields not assigned below at their own
    // defaults, so a newly added option stays at its default until it is set here.
    PoolBuildConfig config;
    config.screening_mode = screening_mode;
    config.max_rounds = max_rounds;
    config.threshold_decay = threshold_decay;
    config.e0 = e0;
    config.strategy_factor = strategy_factor;
    // The two null pointers take the places of the sparsity record and the double-excitation
    // table, which leaves the builder to derive them.
    return pool_build<W>(initial_pool, initial_coeff, n_orb, h1, eri, threshold, target_size,
                         attentive_orbitals, verbosity, config, nullptr, nullptr);
}

}  // namespace

template <int K>
void bind_pool_build_width(py::module_& m, const std::string& tail) {
    using W = SpinString<K>;
    // `cache` and `cache_file` have no defaults, so callers must supply both, with a cache of the
    // matching width, even though the build ignores them. A negative `target_size` fails
    // pybind11's conversion to an unsigned integer and raises TypeError before the function
    // starts. With no call guard, the interpreter lock stays held during the build.
    m.def(("pool_build" + tail).c_str(), &dispatch_pool_build<W>, py::arg("initial_pool"),
          py::arg("initial_coeff"), py::arg("n_orb"), py::arg("h1"), py::arg("eri"),
          py::arg("threshold"), py::arg("target_size"), py::arg("cache"), py::arg("cache_file"),
          py::arg("max_rounds") = 2, py::arg("threshold_decay") = 0.5,
          py::arg("attentive_orbitals") = std::vector<int>{}, py::arg("verbosity") = 1,
          py::arg("screening_mode") = std::string("hb"), py::arg("e0") = 0.0,
          py::arg("strategy_factor") = -1);
}

// Makes this width available to the registration source, which sees only the template's
// declaration.
template void bind_pool_build_width<VELNOR_K>(py::module_& m, const std::string& tail);

}  // namespace velnor_core
