// run_expansion and run_expansion_phased of the width VELNOR_K (suffix "_128"
// for two words): arrays checked and copied with the interpreter lock held,
// the run itself with the lock released.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/fast_expansion_bindings.hpp"
#include "bindings/mpi_transport.hpp"
#include "bindings/numpy_arguments.hpp"
#include "fast_expansion/expansion_driver.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

// Each entry function reads its NumPy arguments into an owned ExpansionArgs, compares a checksum
// of that state between ranks when the communicator is divided, then drops the interpreter lock
// and passes the copies to the fe driver. The whole sequence runs as a callback of across_ranks,
// which supplies the communicator. The width is fixed at compile time by VELNOR_K, so one build of
// this code registers the functions of one width.
constexpr int K = VELNOR_K;
using W = SpinString<K>;
using Config = fe::ExpansionConfig<W>;
using Result = fe::ExpansionResult<W>;

// The starting state of a run, copied out of the arrays.
struct ExpansionArgs {
    std::vector<DeterminantT<W>> dets;
    // Either empty or exactly as long as dets; read_args refuses other lengths.
    std::vector<double> coefficients;
    OneBodyIntegrals h1;
    std::vector<double> eri;
};

// Spin strings: (N,) for one word, (N, K) for K words.
ArrayView<std::uint64_t> string_view(const NumpyArray<std::uint64_t>& a, const char* name) {
    const ArrayView<std::uint64_t> v = array_view(a, K == 1 ? 1 : 2, name);
    // A one-word array is one-dimensional, so only wider strings have a column count to test. With
    // K = 2, a (5, 3) array is refused.
    if (K > 1 && v.cols != static_cast<std::size_t>(K))
        argument_error(std::string(name) + " must have shape (N, " + std::to_string(K) +
                       "), got (" + std::to_string(v.rows) + ", " + std::to_string(v.cols) + ")");
    return v;
}

ExpansionArgs read_args(const NumpyArray<std::uint64_t>& alpha,
                        const NumpyArray<std::uint64_t>& beta,
                        const NumpyArray<double>& coefficients, const NumpyArray<double>& h1,
                        const NumpyArray<double>& eri, int n_orb) {
    const auto a = string_view(alpha, "alpha");
    const auto b = string_view(beta, "beta");
    const auto c = array_view(coefficients, 1, "coefficients");
    const auto h = array_view(h1, 2, "h1");
    const std::size_t n = a.rows;
    check_same_length("alpha", n, "beta", b.rows);
    // An empty array skips the length check and stays empty in the result, so three strings with
    // no coefficients pass, while three strings with two do not.
    if (c.rows != 0) check_same_length("coefficients", c.rows, "alpha", n);
    check_n_orb(n_orb, kMaxOrbitals<W>);
    // Both dimensions are compared because the row copy below takes its sizes from h, while the
    // driver is given n_orb separately.
    if (h.rows != static_cast<std::size_t>(n_orb) || h.cols != static_cast<std::size_t>(n_orb))
        argument_error("h1 must have shape (n_orb, n_orb) = (" + std::to_string(n_orb) + ", " +
                       std::to_string(n_orb) + "), got (" + std::to_string(h.rows) + ", " +
                       std::to_string(h.cols) + ")");
    // Only the element count enters this check, not the shape of the array.
    check_eri_size(static_cast<std::size_t>(eri.size()), n_orb);

    ExpansionArgs s;
    s.dets.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        for (int w = 0; w < K; ++w) {
            // The view is indexed flat, row after row: with K = 2, determinant 3 takes elements 6
            // and 7. With K = 1 the index is just i.
            words(s.dets[i].alpha)[w] = a[i * K + static_cast<std::size_t>(w)];
            words(s.dets[i].beta)[w] = b[i * K + static_cast<std::size_t>(w)];
        }
    s.coefficients = c.to_vector();
    s.h1.resize(h.rows);
    // Row i is the slice from i * cols up to (i + 1) * cols; for n_orb = 4, row 2 is elements 8 to
    // 11.
    for (std::size_t i = 0; i < h.rows; ++i)
        s.h1[i].assign(h.begin() + i * h.cols, h.begin() + (i + 1) * h.cols);
    s.eri = copy_values(eri, "eri");
    return s;
}

// What the ranks of a run must agree on: the starting state, n_orb and the
// configurations (a Python list or record).
ByteChecksum inputs_checksum(const ExpansionArgs& s, int n_orb, const py::handle& configs) {
    ByteChecksum c;
    // Determinants are fed as raw memory, so DeterminantT must have no padding bytes; otherwise
    // equal inputs could give different checksums.
    c.add(s.dets.data(), s.dets.size() * sizeof(DeterminantT<W>));
    c.add(s.coefficients.data(), s.coefficients.size() * sizeof(double));
    for (const auto& row : s.h1) c.add(row.data(), row.size() * sizeof(double));
    c.add(s.eri.data(), s.eri.size() * sizeof(double));
    c.add(&n_orb, sizeof(n_orb));
    // This takes a Python object, so the checksum has to be computed while the interpreter lock is
    // held.
    add_record(c, configs);
    return c;
}

}  // namespace

template <int Width>
void bind_expansion_entries(py::module_& sub, bool phased) {
    static_assert(Width == K, "one width per translation unit");
    const std::string suffix = K == 1 ? "" : "_128";
    if (!phased) {
        sub.def(
            ("run_expansion" + suffix).c_str(),
            [](const NumpyArray<std::uint64_t>& alpha, const NumpyArray<std::uint64_t>& beta,
               const NumpyArray<double>& coefficients, const NumpyArray<double>& h1,
               const NumpyArray<double>& eri, int n_orb, const Config& config,
               const py::object& comm) {
                // Arguments are read inside the callback, so an exception from a failed check
                // passes through across_ranks on its way to Python.
                return across_ranks(comm, [&](dist::Communicator& c) {
                    // The reference points into an object Python owns, which another thread could
                    // change once the lock is released. The run therefore uses a private copy.
                    const Config cfg = config;
                    ExpansionArgs s = read_args(alpha, beta, coefficients, h1, eri, n_orb);
                    if (c.divided()) check_same_inputs(c, inputs_checksum(s, n_orb, py::cast(cfg)));
                    Result result;
                    {
                        // Nothing in this block may touch a Python object. The block closes before
                        // the return, so the lock is held again when pybind11 converts the result.
                        py::gil_scoped_release release;
                        result = fe::run_expansion(s.dets, s.coefficients, s.h1, s.eri, n_orb, cfg,
                                                   &c);
                    }
                    return result;
                });
            },
            py::arg("alpha"), py::arg("beta"), py::arg("coefficients"), py::arg("h1"),
            py::arg("eri"), py::arg("n_orb"), py::arg("config") = Config(),
            py::arg("comm") = py::none(),
            K == 1 ? "Run iterative expansion: HF -> variational space via heat-bath screening + "
                     "Davidson."
                   : "Run iterative expansion with 128-bit determinants (n_orb > 64).",
            py::return_value_policy::move);
        return;
    }
    sub.def(
        ("run_expansion_phased" + suffix).c_str(),
        [](const NumpyArray<std::uint64_t>& alpha, const NumpyArray<std::uint64_t>& beta,
           const NumpyArray<double>& coefficients, const NumpyArray<double>& h1,
           const NumpyArray<double>& eri, int n_orb, const std::vector<Config>& phase_configs,
           const py::object& comm) {
            // No copy of the configurations is needed here: pybind11 has already converted the
            // Python list into a separate vector for this call.
            return across_ranks(comm, [&](dist::Communicator& c) {
                ExpansionArgs s = read_args(alpha, beta, coefficients, h1, eri, n_orb);
                if (c.divided())
                    check_same_inputs(c, inputs_checksum(s, n_orb, py::cast(phase_configs)));
                Result result;
                {
                    py::gil_scoped_release release;
                    result = fe::run_expansion_phased(s.dets, s.coefficients, s.h1, s.eri, n_orb,
                                                      phase_configs, &c);
                }
                return result;
            });
        },
        py::arg("alpha"), py::arg("beta"), py::arg("coefficients"), py::arg("h1"), py::arg("eri"),
        py::arg("n_orb"), py::arg("phase_configs"), py::arg("comm") = py::none(),
        K == 1 ? "Run multi-phase expansion: each config is a fully resolved ExpansionConfig."
               : "Run multi-phase expansion with 128-bit determinants (n_orb > 64).",
        py::return_value_policy::move);
}

// Emits the definition for this width, so each width that bind_fast_expansion calls needs its own
// build with VELNOR_K set to it.
template void bind_expansion_entries<VELNOR_K>(py::module_&, bool);

}  // namespace velnor_core
