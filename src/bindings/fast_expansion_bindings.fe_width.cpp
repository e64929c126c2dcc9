// Fast-expansion classes of the width VELNOR_K: ExpansionConfig, ExpansionResult
// and PT2Config, plain names for one word and the suffix "128" for two.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/fast_expansion_bindings.hpp"
#include "bindings/record_fields.hpp"
#include "bindings/result_arrays.hpp"
#include "core/determinant.hpp"
#include "fast_expansion/dressed_ci_config.hpp"
#include "fast_expansion/expansion_config.hpp"
#include "fast_expansion/expansion_presets.hpp"
#include "fast_expansion/expansion_result.hpp"
#include "fast_expansion/pt2_config.hpp"

namespace py = pybind11;

namespace velnor_core {

// Python reads and writes the C++ fields directly through these properties. pybind11 converts the
// type of an assigned value but checks no range, so a value that makes no sense is stored as given
// and must be caught where the record is used. The suffix keeps the Python names of the two widths
// apart within one submodule.
template <int K>
void bind_expansion_config(py::module_& sub, const std::string& suffix) {
    using C = fe::ExpansionConfig<SpinString<K>>;
    // The joined name is a temporary string that lives to the end of this declaration. The class
    // object gets a name of its own because the record helpers below take it as an argument, which
    // one long chain of calls could not offer.
    py::class_<C> cls(sub, ("ExpansionConfig" + suffix).c_str());
    cls.def(py::init<>())
        .def_readwrite("growth_factor", &C::growth_factor)
        .def_readwrite("max_n_dets", &C::max_n_dets)
        .def_readwrite("max_expansion_rounds", &C::max_expansion_rounds)
        .def_readwrite("strict_target_size", &C::strict_target_size)
        .def_readwrite("screening_mode", &C::screening_mode)
        .def_readwrite("threshold", &C::threshold)
        .def_readwrite("threshold_decay", &C::threshold_decay);
    // The nested record goes through a helper that needs cls itself, so the chain ends here and
    // restarts on the next statement. Registration still follows one sequence, with this field
    // between threshold_decay and expansion_energy_tol.
    def_record_field(cls, "davidson_params", &C::davidson_params);
    cls.def_readwrite("expansion_energy_tol", &C::expansion_energy_tol)
        .def_readwrite("dets_conv_ratio", &C::dets_conv_ratio)
        .def_readwrite("use_connection_cache", &C::use_connection_cache)
        .def_readwrite("symmetric_sigma", &C::symmetric_sigma)
        .def_readwrite("davidson_block_size", &C::davidson_block_size)
        .def_readwrite("backend", &C::backend)
        .def_readwrite("use_morton_sort", &C::use_morton_sort)
        .def_readwrite("use_dual_order", &C::use_dual_order)
        .def_readwrite("use_sparse_update", &C::use_sparse_update)
        .def_readwrite("sparse_truncation_ratio", &C::sparse_truncation_ratio)
        .def_readwrite("sparse_min_active", &C::sparse_min_active)
        .def_readwrite("sparse_n_warm_iters", &C::sparse_n_warm_iters)
        .def_readwrite("sparse_capture_threshold", &C::sparse_capture_threshold)
        .def_readwrite("sparse_adaptive_K", &C::sparse_adaptive_K)
        .def_readwrite("sparse_truncation_mode", &C::sparse_truncation_mode)
        .def_readwrite("sparse_warm_ratio", &C::sparse_warm_ratio)
        .def_readwrite("sparse_random_sample_ratio", &C::sparse_random_sample_ratio)
        .def_readwrite("sparse_ucb_kappa", &C::sparse_ucb_kappa)
        .def_readwrite("sparse_olsen_correction", &C::sparse_olsen_correction)
        .def_readwrite("sparse_thick_restart_size", &C::sparse_thick_restart_size)
        .def_readwrite("sparse_momentum_beta", &C::sparse_momentum_beta)
        .def_readwrite("sparse_K_schedule", &C::sparse_K_schedule)
        .def_readwrite("sparse_final_full_matvec", &C::sparse_final_full_matvec)
        .def_readwrite("perturbative_warmstart", &C::perturbative_warmstart)
        .def_readwrite("no_warm_start", &C::no_warm_start)
        .def_readwrite("orbital_optimization", &C::orbital_optimization)
        .def_readwrite("orbital_opt_max_iter", &C::orbital_opt_max_iter)
        .def_readwrite("orbital_opt_grad_tol", &C::orbital_opt_grad_tol)
        .def_readwrite("orbital_opt_energy_tol", &C::orbital_opt_energy_tol)
        .def_readwrite("pt2_final_round_only", &C::pt2_final_round_only)
        .def_readwrite("dressed_energy", &C::dressed_energy)
        .def_readwrite("dressed_sc_max_iter", &C::dressed_sc_max_iter)
        .def_readwrite("dressed_sc_energy_tol", &C::dressed_sc_energy_tol)
        .def_readwrite("evaluate_only", &C::evaluate_only)
        .def_readwrite("pool_build_only", &C::pool_build_only)
        .def_readwrite("verbose", &C::verbose)
        .def_readwrite("log_file", &C::log_file)
        .def_readwrite("checkpoint_dir", &C::checkpoint_dir)
        .def_readwrite("checkpoint_round_offset", &C::checkpoint_round_offset);
    // These two members are optional records, so they take a different helper from
    // davidson_params, which is held as a plain record.
    def_optional_record(cls, "pt2_config", &C::pt2_config);
    def_optional_record(cls, "dressed_ci_config", &C::dressed_ci_config);
    // A static factory, called on the class rather than on an instance. It returns a new record by
    // value, so a caller can change further fields afterwards without touching the preset or
    // another caller's record.
    cls.def_static(
        "fast_pt2",
        [](std::size_t max_n_dets) {
            // A target of 0 is turned away here, before the preset is built. A negative Python
            // integer does not get this far, because pybind11 cannot convert it to std::size_t and
            // raises a TypeError.
            check_count_at_least(max_n_dets, 1, "max_n_dets");
            return fe::fast_pt2_config<SpinString<K>>(max_n_dets);
        },
        py::arg("max_n_dets"),
        "Options for E_var + PT2 in the fewest seconds: the space grows to max_n_dets (the "
        "round that reaches it ends the run) and that round alone adds PT2 with "
        "eps_hc_filter=1e-6, eps_deterministic=1e-5, norm_target=0.9, stochastic_fraction=0.01 "
        "and no adaptive screening (screening_error_target=0); everything else as the "
        "defaults.");
}

// Binds the result as a read-only view. Histories and scalars are attributes, while the
// determinants, coefficients and matrices come from get_ methods that produce a numpy array when
// called. A caller that needs such an array repeatedly should keep it instead of calling the
// method in a loop.
template <int K>
void bind_expansion_result(py::module_& sub, const std::string& suffix) {
    using W = SpinString<K>;
    using R = fe::ExpansionResult<W>;
    // This flag only selects docstrings. The shape of the returned arrays follows K itself, so
    // changing the flag would alter the help text and nothing else.
    const bool wide = K > 1;
    // No constructor is registered, so Python cannot create a result and only receives one from
    // C++. A history held as a std::vector is converted to a new list at each access, and
    // appending to that list leaves the result unchanged.
    py::class_<R>(sub, ("ExpansionResult" + suffix).c_str())
        .def_readonly("energy_var", &R::energy_var)
        .def_readonly("ffm_wall_time", &R::ffm_wall_time)
        .def_readonly("n_rounds", &R::n_rounds)
        .def_readonly("energy_history", &R::energy_history)
        .def_readonly("ndets_history", &R::ndets_history)
        .def_readonly("pt2_history", &R::pt2_history)
        .def_readonly("variance_ext_history", &R::variance_ext_history)
        .def_readonly("screening_error_history", &R::screening_error_history)
        .def_readonly("sampling_error_history", &R::sampling_error_history)
        .def_readonly("dressed_energy_history", &R::dressed_energy_history)
        .def_readonly("dressed_pt2_energy_history", &R::dressed_pt2_energy_history)
        .def(
            "get_alpha_beta",
            [](const R& r) {
                // (N,) per spin for one word, (N, K) for K words.
                const std::size_t n = r.dets.size();
                // The braces make a vector with one element of value n, not n elements. For three
                // determinants the shape is (3,) with K = 1, and the push_back below turns it into
                // (3, 2) with K = 2.
                std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
                if (K > 1) shape.push_back(K);
                // Both arrays are allocated here without being filled. The loop below writes each
                // of the n * K cells, so no stray memory reaches Python, and with n = 0 it does
                // not run and two empty arrays are returned.
                py::array_t<unsigned long> alpha(shape), beta(shape);
                unsigned long* a = alpha.mutable_data();
                unsigned long* b = beta.mutable_data();
                // The arrays are row-major, so word w of determinant i lands at i * K + w. With K
                // = 2, word 1 of determinant 3 goes to flat position 7, which Python sees as [3,
                // 1]. With K = 1 the index is simply i.
                for (std::size_t i = 0; i < n; ++i) {
                    // The words are copied in their stored order, so column 0 is word 0 of the
                    // spin string. Code that rebuilds determinants from these arrays must keep
                    // that column order.
                    const unsigned long* da = words(r.dets[i].alpha);
                    const unsigned long* db = words(r.dets[i].beta);
                    for (int w = 0; w < K; ++w) {
                        a[i * K + w] = da[w];
                        b[i * K + w] = db[w];
                    }
                }
                return py::make_tuple(std::move(alpha), std::move(beta));
            },
            wide ? "Get alpha and beta arrays (N x 2) from final 128-bit determinants."
                 : "Get alpha and beta arrays from final determinants.")
        .def(
            "get_coefficients", [](const R& r) { return new_array(r.coefficients); },
            "Get coefficient array.")
        .def(
            "get_U_total", [](const R& r) { return square_matrix_array(r.U_total); },
            wide ? "Get cumulative orbital rotation matrix."
                 : "Get cumulative orbital rotation matrix (n_orb x n_orb).")
        .def(
            "get_h1_optimized", [](const R& r) { return rows_array(r.h1_optimized); },
            wide ? "Get optimized one-electron integrals."
                 : "Get optimized one-electron integrals (n_orb x n_orb).")
        .def(
            "get_eri_optimized", [](const R& r) { return new_array(r.eri_optimized); },
            wide ? "Get optimized two-electron integrals."
                 : "Get optimized two-electron integrals (flat n_orb^4).");
}

// Each width has its own C++ record type and so its own Python class, and pybind11 does not accept
// an object of one class where the other is expected. A field that Python leaves alone keeps the
// value given by the record's default constructor.
template <int K>
void bind_pt2_config(py::module_& sub, const std::string& suffix) {
    using C = fe::PT2Config<SpinString<K>>;
    py::class_<C>(sub, ("PT2Config" + suffix).c_str())
        .def(py::init<>())
        .def_readwrite("sketch_width", &C::sketch_width)
        .def_readwrite("sketch_depth", &C::sketch_depth)
        .def_readwrite("sketch_seed", &C::sketch_seed)
        .def_readwrite("bloom_fp_rate", &C::bloom_fp_rate)
        .def_readwrite("hll_precision", &C::hll_precision)
        .def_readwrite("intruder_threshold", &C::intruder_threshold)
        .def_readwrite("n_deterministic", &C::n_deterministic)
        .def_readwrite("deterministic_fraction", &C::deterministic_fraction)
        .def_readwrite("norm_target", &C::norm_target)
        .def_readwrite("stochastic_fraction", &C::stochastic_fraction)
        .def_readwrite("n_stochastic_samples", &C::n_stochastic_samples)
        .def_readwrite("stochastic_seed", &C::stochastic_seed)
        .def_readwrite("eps_hc_filter", &C::eps_hc_filter)
        .def_readwrite("eps_deterministic", &C::eps_deterministic)
        .def_readwrite("n_batches", &C::n_batches)
        .def_readwrite("screening_error_target", &C::screening_error_target)
        .def_readwrite("eps_pt_shci", &C::eps_pt_shci)
        .def_readwrite("dressed_sketch_width", &C::dressed_sketch_width)
        .def_readwrite("dressed_build_norm_target", &C::dressed_build_norm_target)
        .def_readwrite("dressed_query_norm_target", &C::dressed_query_norm_target)
        .def_readwrite("dressed_davidson_energy_tol", &C::dressed_davidson_energy_tol)
        .def_readwrite("psf_max_memory_gb", &C::psf_max_memory_gb)
        .def_readwrite("verbose", &C::verbose)
        .def_readwrite("sketch_save_path", &C::sketch_save_path);
}

// The header only declares these templates and their bodies live here, so callers in other sources
// link against the instantiations below. One compile emits the single width named by VELNOR_K,
// hence each width in use needs its own compile with that macro set. A new binding template in
// this source needs a line here too.
template void bind_expansion_config<VELNOR_K>(py::module_&, const std::string&);
template void bind_expansion_result<VELNOR_K>(py::module_&, const std::string&);
template void bind_pt2_config<VELNOR_K>(py::module_&, const std::string&);

}  // namespace velnor_core
