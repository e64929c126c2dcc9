// The fast_expansion submodule. Its classes and functions are registered in
// one fixed order: each class before every function whose parameters,
// defaults or result name it, DavidsonParams before the configurations that
// embed it.
#include "bindings/fast_expansion_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/determinant_bindings.hpp"
#include "bindings/fast_expansion_sigma_bindings.hpp"
#include "bindings/record_fields.hpp"
#include "bindings/result_arrays.hpp"
#include "fast_expansion/davidson_params.hpp"
#include "fast_expansion/davidson_result.hpp"
#include "fast_expansion/dressed_ci_config.hpp"
#include "fast_expansion/dressed_ci_result.hpp"
#include "fast_expansion/pt2_result.hpp"
#include "fast_expansion/pt3_config.hpp"
#include "fast_expansion/pt3_result.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

// Builds the fast_expansion submodule by running one binder after another on the same module
// object, with bind_fast_expansion fixing the sequence. Parameter structs bound here get a default
// constructor and writable fields, so Python starts from the C++ defaults and changes what it
// needs. Result structs get no constructor and only readable attributes, so Python code receives
// them from the solver functions instead of building them. The order matters because pybind11
// looks up registered types when it converts default arguments, during import, and again when
// values cross the boundary in a call.
void bind_davidson_params(py::module_& sub) {
    using P = fe::DavidsonParams;
    py::class_<P>(sub, "DavidsonParams")
        .def(py::init<>())
        .def_readwrite("max_subspace", &P::max_subspace)
        .def_readwrite("max_iter", &P::max_iter)
        .def_readwrite("residual_tol", &P::residual_tol)
        .def_readwrite("energy_tol", &P::energy_tol)
        .def_readwrite("n_states", &P::n_states)
        .def_readwrite("verbose", &P::verbose)
        .def_readwrite("block_size", &P::block_size);
}

// Without a py::init, calling DavidsonResult() from Python raises a TypeError. A std::vector
// member read through def_readonly is converted to a new Python list on each access, so editing
// that list leaves the result unchanged.
void bind_davidson_result(py::module_& sub) {
    using R = fe::DavidsonResult;
    py::class_<R>(sub, "DavidsonResult")
        .def_readonly("eigenvalues", &R::eigenvalues)
        .def_readonly("eigenvectors", &R::eigenvectors)
        .def_readonly("n_iters", &R::n_iters)
        .def_readonly("converged", &R::converged)
        .def_readonly("residual_norm", &R::residual_norm)
        .def_readonly("ffm_wall_time", &R::ffm_wall_time);
}

// Only the unsigned long instantiation is registered. To C++, unsigned long long is a different
// type even where both have 64 bits, so a function returning PT2Result of that type would find no
// registered class and fail when called.
void bind_pt2_result(py::module_& sub) {
    using R = fe::PT2Result<unsigned long>;
    py::class_<R>(sub, "PT2Result")
        .def_readonly("energy_pt2", &R::energy_pt2)
        .def_readonly("delta_pt2", &R::delta_pt2)
        .def_readonly("l2_norm_sq", &R::l2_norm_sq)
        .def_readonly("variance_ext", &R::variance_ext)
        .def_readonly("sum_pt1_sq", &R::sum_pt1_sq)
        .def_readonly("n_pairs_processed", &R::n_pairs_processed)
        .def_readonly("n_bloom_filtered", &R::n_bloom_filtered)
        .def_readonly("n_intruder_skipped", &R::n_intruder_skipped)
        .def_readonly("n_integral_screened", &R::n_integral_screened)
        .def_readonly("screening_error_estimate", &R::screening_error_estimate)
        .def_readonly("sampling_error_estimate", &R::sampling_error_estimate)
        .def_readonly("n_unique_external_est", &R::n_unique_external_est)
        .def_readonly("avg_overlap_k", &R::avg_overlap_k)
        .def_readonly("sketch_memory_mb", &R::sketch_memory_mb)
        .def_readonly("bloom_memory_mb", &R::bloom_memory_mb)
        .def_readonly("time_seconds", &R::time_seconds);
}

// Fields not listed here stay invisible to Python, so a new member of the struct needs its own
// line before scripts can set it.
void bind_pt3_config(py::module_& sub) {
    using C = fe::PT3Config;
    py::class_<C>(sub, "PT3Config")
        .def(py::init<>())
        .def_readwrite("intruder_threshold", &C::intruder_threshold)
        .def_readwrite("verbose", &C::verbose);
}

// Bound for unsigned long, as PT2Result is, so the function that returns it must use the same
// instantiation.
void bind_pt3_result(py::module_& sub) {
    using R = fe::PT3Result<unsigned long>;
    py::class_<R>(sub, "PT3Result")
        .def_readonly("delta_pt2", &R::delta_pt2)
        .def_readonly("delta_pt2_formal", &R::delta_pt2_formal)
        .def_readonly("delta_pt3", &R::delta_pt3)
        .def_readonly("e_first_order", &R::e_first_order)
        .def_readonly("cross_term", &R::cross_term)
        .def_readonly("diag_correction", &R::diag_correction)
        .def_readonly("sum_f_sq", &R::sum_f_sq)
        .def_readonly("n_external", &R::n_external)
        .def_readonly("n_connected_pairs", &R::n_connected_pairs)
        .def_readonly("n_intruder_skipped", &R::n_intruder_skipped)
        .def_readonly("time_pass1", &R::time_pass1)
        .def_readonly("time_pass2", &R::time_pass2);
}

void bind_dressed_ci_config(py::module_& sub) {
    using C = fe::DressedCIConfig;
    // The class object is kept in a variable because def_record_field is a free function that
    // takes it as an argument, which splits the chain of definitions in two.
    py::class_<C> cls(sub, "DressedCIConfig");
    cls.def(py::init<>())
        .def_readwrite("sketch_width", &C::sketch_width)
        .def_readwrite("sketch_depth", &C::sketch_depth)
        .def_readwrite("sketch_seed", &C::sketch_seed)
        .def_readwrite("intruder_threshold", &C::intruder_threshold)
        .def_readwrite("verbose", &C::verbose);
    // This field is itself a bound class, so DavidsonParams must be registered before Python reads
    // or assigns it; bind_fast_expansion does that at step 4.
    def_record_field(cls, "davidson_params", &C::davidson_params);
    cls.def_readwrite("compute_exact_K", &C::compute_exact_K)
        .def_readwrite("compute_pt2_dressed", &C::compute_pt2_dressed)
        .def_readwrite("memory_budget_mb", &C::memory_budget_mb)
        .def_readwrite("auto_tune_w_min", &C::auto_tune_w_min)
        .def_readwrite("auto_tune_w_max", &C::auto_tune_w_max)
        .def_readwrite("export_external_data", &C::export_external_data);
}

// Scalars and plain members are exposed directly, while the K matrices and the external and
// coupling data go through lambdas that call square_matrix_array or new_array. Those lambdas run
// at each attribute read, so a script that uses such an array repeatedly should keep it in a
// variable. They take the result by const reference and leave it unmodified.
void bind_dressed_ci_result(py::module_& sub) {
    using R = fe::DressedCIResult<unsigned long>;
    py::class_<R>(sub, "DressedCIResult")
        .def_readonly("cKc_sketch", &R::cKc_sketch)
        .def_readonly("delta_pt2", &R::delta_pt2)
        .def_readonly("variance_ext", &R::variance_ext)
        .def_readonly("n_external", &R::n_external)
        .def_readonly("n_intruder_skipped", &R::n_intruder_skipped)
        .def_readonly("sketch_memory_mb", &R::sketch_memory_mb)
        .def_readonly("cKc_exact", &R::cKc_exact)
        .def_readonly("K_sketch_rel_error", &R::K_sketch_rel_error)
        .def_property_readonly("K_exact_matrix",
                               [](const R& r) { return square_matrix_array(r.K_exact_matrix); })
        .def_property_readonly("K_sketch_matrix",
                               [](const R& r) { return square_matrix_array(r.K_sketch_matrix); })
        .def_readonly("energy_dressed", &R::energy_dressed)
        .def_readonly("energy_var", &R::energy_var)
        .def_readonly("energy_improvement", &R::energy_improvement)
        .def_readonly("coefficients_dressed", &R::coefficients_dressed)
        .def_readonly("davidson_iters", &R::davidson_iters)
        .def_readonly("davidson_converged", &R::davidson_converged)
        .def_readonly("cKc_dressed", &R::cKc_dressed)
        .def_readonly("energy_var_dressed", &R::energy_var_dressed)
        .def_readonly("delta_pt2_dressed", &R::delta_pt2_dressed)
        .def_property_readonly("external_H_aa",
                               [](const R& r) { return new_array(r.external_H_aa); })
        .def_property_readonly("coupling_ext_idx",
                               [](const R& r) { return new_array(r.coupling_ext_idx); })
        .def_property_readonly("coupling_core_idx",
                               [](const R& r) { return new_array(r.coupling_core_idx); })
        .def_property_readonly("coupling_H_ia",
                               [](const R& r) { return new_array(r.coupling_H_ia); })
        .def_readonly("time_sketches", &R::time_sketches)
        .def_readonly("time_exact_K", &R::time_exact_K)
        .def_readonly("time_davidson", &R::time_davidson)
        .def_readonly("time_pt2_dressed", &R::time_pt2_dressed)
        .def_readonly("time_total", &R::time_total)
        .def_readonly("n_external_below_energy", &R::n_external_below_energy);
}

}  // namespace

void bind_fast_expansion(py::module_& m) {
    // def_submodule also attaches the new module to m as an attribute, so nothing has to be
    // returned to the caller.
    py::module_ sub = m.def_submodule("fast_expansion", "Fast Expansion: matrix-free Selected CI");
    // Used for the names of the two-word classes only. The two-word run functions build their
    // "_128" suffix in bind_expansion_entries, so a change of suffix has to be made in both
    // places.
    const std::string wide = width_suffix(2);

    bind_fast_expansion_index(sub);            // steps 1-3
    // Has to precede steps 9, 13 and 27, whose configurations embed this class.
    bind_davidson_params(sub);                 // step 4
    bind_davidson_result(sub);                 // step 5
    bind_fast_expansion_solvers(sub);          // steps 6-8
    // Has to come before step 11: run_expansion has Config() as a default argument, which pybind11
    // converts to a Python object while defining the function. With the class unregistered, that
    // conversion throws and the import fails.
    bind_expansion_config<1>(sub, "");         // step 9
    bind_expansion_result<1>(sub, "");         // step 10
    // The flag picks the function: false registers run_expansion, true registers
    // run_expansion_phased. Each call adds just one of them, so both are needed for each width.
    bind_expansion_entries<1>(sub, false);     // step 11
    bind_expansion_entries<1>(sub, true);      // step 12
    // The two-word group repeats the order of the one-word group, configuration and result before
    // the run functions, for the same reason.
    bind_expansion_config<2>(sub, wide);       // step 13
    bind_expansion_result<2>(sub, wide);       // step 14
    bind_pt2_config<2>(sub, wide);             // step 15
    bind_expansion_entries<2>(sub, false);     // step 16
    bind_expansion_entries<2>(sub, true);      // step 17
    bind_bloom_filter(sub);                    // step 18
    // The one-word and two-word configurations are separate C++ types, so this call registers a
    // second class under the unsuffixed name rather than replacing the one from step 15.
    bind_pt2_config<1>(sub, "");               // step 19
    // Registered ahead of the PT2 functions so that their generated signatures can show the Python
    // class name instead of a raw C++ type name.
    bind_pt2_result(sub);                      // step 20
    bind_pt2_functions(sub);                   // steps 21-23
    bind_pt3_config(sub);                      // step 24
    bind_pt3_result(sub);                      // step 25
    bind_enpt3_function(sub);                  // step 26
    // Follows step 4 because of its davidson_params field, and precedes the dressed CI function of
    // step 29.
    bind_dressed_ci_config(sub);               // step 27
    bind_dressed_ci_result(sub);               // step 28
    bind_dressed_ci_function(sub);             // step 29
    bind_fast_expansion_group_channels(sub);   // steps 30-32
}

}  // namespace velnor_core
