// Correction entry points of the fast_expansion submodule and the Python
// BloomFilter class.
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/argument_checks.hpp"
#include "bindings/fast_expansion_bindings.hpp"
#include "bindings/mpi_transport.hpp"
#include "bindings/numpy_arguments.hpp"
#include "distributed/root_output.hpp"
#include "fast_expansion/bloom_filter.hpp"
#include "fast_expansion/corrections.hpp"
#include "fast_expansion/dressed_ci.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

using StringArray = py::array_t<std::uint64_t, py::array::c_style>;
using Det64 = fe::Det64;

// The engine's containers of one call, built and checked with the lock held.
struct CorrectionInput {
    // dets[i] pairs alpha[i] with beta[i], and coeffs[i] is its coefficient, so both vectors keep
    // the same length and order.
    std::vector<Det64> dets;
    std::vector<double> coeffs;
    OneBodyIntegrals h1;
    std::vector<double> eri;
};

// Goes from shape to content: ranks and lengths first, then the copies, then the check of the
// values on those copies. The engine later runs without the interpreter lock, so it must not
// depend on the caller's determinant and coefficient arrays, which other Python threads may
// change.
CorrectionInput correction_input(const StringArray& alpha, const StringArray& beta,
                                 const py::object& coefficients, double energy_var,
                                 const py::object& h1, const py::object& eri, int n_orb) {
    // The rank has to be known before shape(0) is used as the length. A 2D array of shape (3, 2)
    // would otherwise pass for three determinants while holding six values.
    check_array_rank(static_cast<long>(alpha.ndim()), 1, "alpha");
    check_array_rank(static_cast<long>(beta.ndim()), 1, "beta");
    const Float64Array c = float64_array(coefficients, "coefficients");
    check_array_rank(static_cast<long>(c.ndim()), 1, "coefficients");
    const std::size_t n = static_cast<std::size_t>(alpha.shape(0));
    // The loop and the assign below read n elements from each array, so a shorter beta or
    // coefficients would be read past its end.
    check_same_length("alpha", n, "beta", static_cast<std::size_t>(beta.shape(0)));
    check_same_length("alpha", n, "coefficients", static_cast<std::size_t>(c.shape(0)));
    CorrectionInput in;
    in.h1 = matrix_rows(h1, "h1");
    in.eri = copy_values(float64_array(eri, "eri"), "eri");
    in.dets.resize(n);
    // The c_style flag of StringArray gives contiguous memory, so plain pointer indexing works
    // even if the caller passed a strided view such as x[::2].
    const std::uint64_t* a = alpha.data();
    const std::uint64_t* b = beta.data();
    for (std::size_t i = 0; i < n; ++i) in.dets[i] = Det64{a[i], b[i]};
    in.coeffs.assign(c.data(), c.data() + n);
    // Runs last because it needs the finished containers, and it sees the same values the engine
    // will read.
    fe::check_correction_inputs(in.dets, in.coeffs, energy_var, in.h1, in.eri, n_orb);
    return in;
}

// Wraps an engine in a callable with the NumPy signature. The engine is captured by value because
// the callable stays registered in the Python module long after this function has returned.
template <class Config, class Engine>
auto correction_entry(Engine engine) {
    return [engine](const StringArray& alpha, const StringArray& beta,
                    const py::object& coefficients, double energy_var, const py::object& h1,
                    const py::object& eri, int n_orb, const Config& config) {
        // config refers to a value inside a Python object, and when the argument is omitted that
        // object is the one default shared by all calls. The copy, taken under the lock, keeps the
        // run on one set of settings.
        const Config cfg = config;
        const CorrectionInput in =
            correction_input(alpha, beta, coefficients, energy_var, h1, eri, n_orb);
        // Declared after cfg and in, so it is destroyed first. The lock is back before pybind11
        // converts the result or translates an exception.
        py::gil_scoped_release release;
        return engine(in.dets, in.coeffs, energy_var, in.h1, in.eri, n_orb, cfg);
    };
}

// The shared keyword list, kept as a tuple so that std::apply can unpack it into def. Its order
// must follow the parameters of the callable, since pybind11 matches names by position. Config()
// becomes a Python object at registration, so the config class must already be bound by then.
template <class Config>
auto correction_args() {
    return std::make_tuple(py::arg("alpha"), py::arg("beta"), py::arg("coefficients"),
                           py::arg("energy_var"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"),
                           py::arg("config") = Config());
}

// Config must be written out at the call because no argument lets the compiler deduce it; Engine
// is deduced and may be a function pointer or a lambda.
template <class Config, class Engine>
void def_correction(py::module_& sub, const char* name, Engine engine, const char* doc) {
    std::apply(
        [&](const auto&... args) {
            sub.def(name, correction_entry<Config>(engine), args..., doc,
                    py::return_value_policy::move);
        },
        correction_args<Config>());
}

}  // namespace

// The constructor takes no sizes: the item count and the false positive rate (0.001 by default,
// one in a thousand) arrive through init.
void bind_bloom_filter(py::module_& sub) {
    using B = fe::BloomFilter<unsigned long>;
    py::class_<B>(sub, "BloomFilter")
        .def(py::init<>())
        .def("init", &B::init, py::arg("n_items"), py::arg("false_positive_rate") = 0.001)
        .def("memory_bytes", &B::memory_bytes);
}

// compute_pt2 has its own callable instead of correction_entry because it takes a ninth argument,
// comm, and runs inside across_ranks. The two experimental variants have no comm and use the
// common path.
void bind_pt2_functions(py::module_& sub) {
    using C = fe::PT2Config<unsigned long>;
    // With comm, the ranks divide the externals and every rank returns the
    // same result.
    const auto pt2 = [](const StringArray& alpha, const StringArray& beta,
                        const py::object& coefficients, double energy_var, const py::object& h1,
                        const py::object& eri, int n_orb, const C& config,
                        const py::object& comm) {
        return across_ranks(comm, [&](dist::Communicator& c) {
            const C cfg = config;
            const CorrectionInput in =
                correction_input(alpha, beta, coefficients, energy_var, h1, eri, n_orb);
            // Ranks that divide the work must start from identical data, or their partial sums
            // would belong to different problems. The checksum therefore covers every input of the
            // engine: determinants, coefficients, both integral arrays, the energy and the
            // configuration.
            if (c.divided()) {
                ByteChecksum sum;
                sum.add(in.dets.data(), in.dets.size() * sizeof(Det64));
                // Sizes are in bytes, not elements: 1000 coefficients add 8000 bytes.
                sum.add(in.coeffs.data(), in.coeffs.size() * sizeof(double));
                for (const auto& row : in.h1) sum.add(row.data(), row.size() * sizeof(double));
                sum.add(in.eri.data(), in.eri.size() * sizeof(double));
                sum.add(&energy_var, sizeof(energy_var));
                // py::cast creates a Python object, so this has to happen before the lock is
                // released.
                add_record(sum, py::cast(cfg));
                check_same_inputs(c, sum);
            }
            // Declared before the guard, so its destructor runs after the lock has been taken
            // back.
            const dist::RootOutput output(c);
            py::gil_scoped_release release;
            return fe::semistoch_sketch_pt2<unsigned long>(in.dets, in.coeffs, energy_var, in.h1,
                                                           in.eri, n_orb, cfg, &c);
        });
    };
    // comm follows the shared arguments because it is the last parameter of the lambda; a caller
    // who leaves it out passes None.
    std::apply(
        [&](const auto&... args) {
            sub.def("compute_pt2", pt2, args..., py::arg("comm") = py::none(),
                    "Main PT2: semistochastic Epstein-Nesbet PT2, sum over externals a of "
                    "N_a^2 / (E_var - H_aa) for the pairs with |H_ai c_i| >= eps_hc_filter.\n\n"
                    "Summed exactly: every pair of the deterministic part and the pairs of the "
                    "other determinants with |H_ai c_i| >= eps_deterministic; the rest is "
                    "sampled in n_batches independent batches, and sampling_error_estimate is "
                    "the standard error of their mean. The deterministic part is set by the "
                    "first rule that applies: norm_target within (0, 1) takes the fewest "
                    "largest |c| whose squares reach that share of the norm, at least 100; "
                    "otherwise deterministic_fraction above 0 takes that share of the "
                    "determinants, at least 100; otherwise n_deterministic (0 means all). The "
                    "run is fully deterministic when that part holds every determinant (for "
                    "example with norm_target=0, deterministic_fraction=0 and "
                    "n_deterministic=0; deterministic_fraction=0 alone is not enough while "
                    "norm_target is set) or when eps_deterministic is at or below "
                    "eps_hc_filter. The batches together do the work of two samples of "
                    "stochastic_fraction * N determinants (at least 100, at most their number) "
                    "or, when stochastic_fraction is 0 or below, of n_stochastic_samples, "
                    "which must then be at least 1.",
                    py::return_value_policy::move);
        },
        correction_args<C>());
    def_correction<C>(sub, "compute_pt2_exact_for_experiment",
                      &fe::compute_pt2_exact_for_experiment,
                      "[Experiment] Exact (hash-table) PT2 energy correction for validation.");
    def_correction<C>(sub, "compute_pt2_shci_for_experiment",
                      &fe::compute_pt2_shci_for_experiment,
                      "[Experiment] SHCI-style PT2 with integral-level screening for ablation.");
}

void bind_enpt3_function(py::module_& sub) {
    def_correction<fe::PT3Config>(sub, "compute_enpt3", &fe::compute_enpt3,
                                  "Compute EN-PT3 (third-order Epstein-Nesbet) energy correction.");
}

void bind_dressed_ci_function(py::module_& sub) {
    // The Python entry refuses an empty wave function; the engine would
    // return the record holding energy_var alone.
    const auto engine = [](const std::vector<Det64>& dets, const std::vector<double>& coeffs,
                           double energy_var, const OneBodyIntegrals& h1,
                           const std::vector<double>& eri, int n_orb,
                           const fe::DressedCIConfig& config) {
        // Runs inside the engine call, after correction_input has accepted the arguments. An
        // exception from here unwinds through the guard in correction_entry, which restores the
        // lock before pybind11 raises the Python error.
        check_not_empty(dets.size(), "alpha", "determinant");
        return fe::compute_dressed_ci(dets, coeffs, energy_var, h1, eri, n_orb, config);
    };
    def_correction<fe::DressedCIConfig>(
        sub, "compute_dressed_ci", engine,
        "Sketch-based Dressed CI: per-det sketches + dressed Davidson.");
}

}  // namespace velnor_core
