/*
 * Turns NumPy arguments into checked contiguous arrays and passes their raw pointers to the
 * excitation-space kernels: matrix builders, an excitation generator, an adjacency builder and two
 * Davidson solvers. The kernels receive bare pointers and lengths, so conversion and checks come
 * first, under the interpreter lock; the lock is released only around the kernel and is back when
 * the results are built. The matrix builders share builder_args, which fixes the layout of the
 * basis: the reference state, then one state per excitation. One solver takes finished H and S
 * matrices, the other the arguments from which such matrices are built, and both return their
 * result through gep_tuple.
 */
#include "bindings/excitation_space_bindings.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include "bindings/argument_checks.hpp"
#include "bindings/numpy_arguments.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "hamiltonian/excitation_space.hpp"
#include "solvers/generalized_davidson.hpp"
#include "solvers/matfree_graph.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

// Without forcecast pybind11 accepts only conversions that NumPy's default casting rules allow:
// int32 to int64 passes, int64 to int32 is refused with a TypeError.
template <class T>
using CArray = py::array_t<T, py::array::c_style>;
// forcecast converts any numeric dtype, even if values wrap or lose their fraction, which is why
// exact_integers inspects the values before it uses this type.
template <class T>
using CastArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// An array of integers converted to T only when every value fits (empty
// arrays of any dtype pass); floats and values out of range are refused.
template <class T>
CastArray<T> exact_integers(const py::handle& obj, const char* name) {
    // ensure returns an empty handle and clears the Python error when the object cannot become an
    // array, so the failure has to be tested and raised here.
    py::array a = py::array::ensure(obj);
    if (!a) throw py::type_error(std::string(name) + " must be an array of integers");
    const char kind = a.dtype().kind();
    // np.array([]) has dtype float64, so an empty list would fail the test of the kind although it
    // holds no bad value.
    if (a.size() > 0) {
        if (kind == 'i') {
            // Widening to int64 loses nothing, and the order of the tests avoids comparing signed
            // with unsigned numbers. For T = int32, 3000000000 fails the second test and
            // -3000000000 the third; for T = uint64 only the first test can fail.
            const auto v = CastArray<std::int64_t>::ensure(a);
            const std::int64_t* p = v.data();
            for (py::ssize_t i = 0; i < v.size(); ++i)
                if (p[i] < 0 && !std::numeric_limits<T>::is_signed)
                    argument_error(std::string(name) + " must hold non-negative integers, got " +
                                   std::to_string(p[i]));
                else if (p[i] >= 0 && static_cast<std::uint64_t>(p[i]) >
                                          static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    argument_error(std::string(name) + " value " + std::to_string(p[i]) +
                                   " does not fit its integer type");
                else if (p[i] < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    argument_error(std::string(name) + " value " + std::to_string(p[i]) +
                                   " does not fit its integer type");
        } else if (kind == 'u') {
            // Unsigned values can only be too large: 2147483648 is refused for int32, while
            // nothing is refused for uint64.
            const auto v = CastArray<std::uint64_t>::ensure(a);
            const std::uint64_t* p = v.data();
            for (py::ssize_t i = 0; i < v.size(); ++i)
                if (p[i] > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    argument_error(std::string(name) + " value " + std::to_string(p[i]) +
                                   " does not fit its integer type");
        } else {
            // Booleans end here as well, since their kind is 'b', and so do object arrays.
            argument_error(std::string(name) + " must hold integers, got dtype " +
                           std::string(py::str(a.dtype())));
        }
    }
    // No value can wrap at this point. An array that already has the right dtype and layout is
    // returned as it is, without a copy, so the result may share the caller's memory.
    return CastArray<T>::ensure(a);
}

void require_rank_one(const py::array& a) {
    if (a.ndim() != 1)
        argument_error("array has incorrect number of dimensions: " + std::to_string(a.ndim()) +
                       "; expected 1");
}

// what spells out the formula behind expected, so the message shows both the rule and its value,
// such as "4 * len(exc_types) = 12".
void check_size(std::size_t size, std::size_t expected, const char* name, const char* what) {
    if (size != expected)
        argument_error(std::string(name) + " must hold " + what + " = " + std::to_string(expected) +
                       " values, got " + std::to_string(size));
}

// h1 (n_orb^2) and eri (n_orb^4) of finite values for 1 <= n_orb <= 64.
template <class Array>
void check_flat_integrals(const Array& h1, const Array& eri, int n_orb) {
    // The bound comes first because the expected sizes are powers of n_orb. At the limit of 64
    // orbitals eri holds 64^4 = 16777216 values, which still fits an int.
    check_n_orb(n_orb, 64);
    check_block(values_of(h1), n_orb, 2, "h1");
    check_eri(values_of(eri), n_orb);
}

std::vector<std::uint64_t> as_vector(const CastArray<std::uint64_t>& a) {
    return std::vector<std::uint64_t>(a.data(), a.data() + a.size());
}

// Both strings are read over n_ref elements, so the caller must already have compared the lengths
// of alpha and beta. n_orb must have been checked as well.
void check_reference_within(const std::uint64_t* alpha, const std::uint64_t* beta, std::size_t n_ref,
                            int n_orb) {
    check_strings_within(ConstSpan<std::uint64_t>(alpha, n_ref), n_orb, "ref_alpha");
    check_strings_within(ConstSpan<std::uint64_t>(beta, n_ref), n_orb, "ref_beta");
}

// The converted arguments of the three matrix builders.
struct BuilderArgs {
    // The struct holds references to the converted arrays, so the pointers given to a kernel stay
    // valid as long as the struct is alive.
    CastArray<std::uint64_t> ref_alpha, ref_beta;
    Float64Array ref_coeffs;
    CastArray<std::int32_t> exc_types, exc_indices;
    std::int64_t n_ref = 0, n_exc = 0;
};

// index_limit is the exclusive bound for orbital indices: build_H passes n_orb, while
// build_S_direct, which has no n_orb argument, passes 64.
BuilderArgs builder_args(const py::handle& ref_alpha, const py::handle& ref_beta,
                         const py::handle& ref_coeffs, const py::handle& exc_types,
                         const py::handle& exc_indices, int n_basis, int index_limit) {
    // Braced initialisers are evaluated from left to right, so with several bad arguments the
    // leftmost one is reported. n_ref and n_exc keep their zero defaults until the ranks have been
    // checked.
    BuilderArgs a{exact_integers<std::uint64_t>(ref_alpha, "ref_alpha"),
                  exact_integers<std::uint64_t>(ref_beta, "ref_beta"),
                  float64_array(ref_coeffs, "ref_coeffs"),
                  exact_integers<std::int32_t>(exc_types, "exc_types"),
                  exact_integers<std::int32_t>(exc_indices, "exc_indices")};
    // exc_indices is left out on purpose of this rank check: only its total size is tested below,
    // so a flat array and one of shape (n_exc, 4) are both accepted.
    require_rank_one(a.ref_alpha);
    require_rank_one(a.ref_beta);
    require_rank_one(a.ref_coeffs);
    require_rank_one(a.exc_types);
    a.n_ref = a.ref_alpha.size();
    a.n_exc = a.exc_types.size();
    check_same_length("ref_alpha", a.ref_alpha.size(), "ref_beta", a.ref_beta.size());
    check_same_length("ref_alpha", a.ref_alpha.size(), "ref_coeffs", a.ref_coeffs.size());
    check_all_finite(values_of(a.ref_coeffs), "ref_coeffs");
    // State 0 is the reference and each excitation adds one state, so three excitations require
    // n_basis = 4. This also makes n_basis at least 1.
    if (n_basis != a.n_exc + 1)
        argument_error("n_basis must be len(exc_types) + 1 = " + std::to_string(a.n_exc + 1) +
                       ", got " + std::to_string(n_basis));
    // Must precede the index check, which is given only n_exc as a length although each excitation
    // owns four slots: three excitations need 12 indices.
    check_size(static_cast<std::size_t>(a.exc_indices.size()), 4 * static_cast<std::size_t>(a.n_exc),
               "exc_indices", "4 * len(exc_types)");
    check_excitation_indices(a.exc_types.data(), a.exc_indices.data(), a.n_exc, index_limit);
    // Checked before zero_matrix allocates. For n_basis = 20000 the result takes 20000 * 20000 * 8
    // bytes = 3.2 GB; the saturating products keep an even larger size from wrapping to a small
    // number.
    require_memory(sat_mul<std::size_t>(sat_mul<std::size_t>(n_basis, n_basis), sizeof(double)),
                   "the " + std::to_string(n_basis) + " x " + std::to_string(n_basis) + " result");
    return a;
}

py::array_t<double> zero_matrix(int n_basis) {
    py::array_t<double> out({static_cast<py::ssize_t>(n_basis), static_cast<py::ssize_t>(n_basis)});
    // py::array_t allocates without clearing, so the elements would otherwise start with arbitrary
    // contents.
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0);
    return out;
}

// The common path of both H builders, which differ only in the kernel passed as engine. It
// converts, checks and allocates, then calls the engine with raw pointers and the output matrix.
template <class Engine>
py::array_t<double> build_H(const py::object& ref_alpha, const py::object& ref_beta,
                            const py::object& ref_coeffs, const py::object& exc_types,
                            const py::object& exc_indices, const py::object& h1_obj,
                            const py::object& eri_obj, int n_orb, int n_basis, Engine engine) {
    // n_orb serves as the index limit in builder_args and as the size of the integrals below, so
    // it has to be valid before either use.
    check_n_orb(n_orb, 64);
    BuilderArgs a = builder_args(ref_alpha, ref_beta, ref_coeffs, exc_types, exc_indices, n_basis, n_orb);
    const Float64Array h1 = float64_array(h1_obj, "h1");
    const Float64Array eri = float64_array(eri_obj, "eri");
    check_flat_integrals(h1, eri, n_orb);
    // Relies on builder_args having shown that ref_alpha and ref_beta have equal lengths.
    check_reference_within(a.ref_alpha.data(), a.ref_beta.data(), static_cast<std::size_t>(a.n_ref), n_orb);
    py::array_t<double> H = zero_matrix(n_basis);
    // mutable_data checks that the array is writable and belongs to the Python side of the work,
    // so the pointer is taken before the lock is released.
    double* out = H.mutable_data();
    {
        py::gil_scoped_release release;
        engine(a.ref_alpha.data(), a.ref_beta.data(), a.ref_coeffs.data(), a.n_ref, a.exc_types.data(),
               a.exc_indices.data(), a.n_exc, n_basis, h1.data(), eri.data(), n_orb, out);
    }
    return H;
}

// Every element finite; the first that is not is named name[i][j].
void check_matrix_finite(const Eigen::MatrixXd& m, const char* name) {
    // Rows form the outer loop although MatrixXd stores columns, so the first bad element is the
    // first in reading order: with [0][5] and [1][0] both bad, [0][5] is named.
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            if (!std::isfinite(m(i, j)))
                non_finite_error(std::string(name) + "[" + std::to_string(i) + "][" +
                                     std::to_string(j) + "]",
                                 m(i, j));
}

// Builds (energy, vector, info) and therefore needs the lock. Only the matrix-free entry sets
// with_h00, so the info of davidson_gep has no h_diag_0 key.
py::tuple gep_tuple(const DavidsonGepResult& r, bool with_h00) {
    py::array_t<double> vec(static_cast<py::ssize_t>(r.vector.size()));
    std::copy(r.vector.data(), r.vector.data() + r.vector.size(), vec.mutable_data());
    py::dict info;
    info["converged"] = r.converged;
    info["iterations"] = r.iterations;
    info["residual_norm"] = r.residual_norm;
    if (with_h00) info["h_diag_0"] = r.h_diag_0;
    return py::make_tuple(r.energy, vec, info);
}

}  // namespace

void bind_excitation_space(py::module_& m) {
    m.def(
        "build_S_direct",
        [](const py::object& ref_alpha, const py::object& ref_beta, const py::object& ref_coeffs,
           const py::object& exc_types, const py::object& exc_indices, int n_basis) {
            // The overlap needs no integrals and takes no n_orb, so the index limit is 64, the
            // number of bits in one string.
            BuilderArgs a =
                builder_args(ref_alpha, ref_beta, ref_coeffs, exc_types, exc_indices, n_basis, 64);
            py::array_t<double> S = zero_matrix(n_basis);
            double* out = S.mutable_data();
            {
                py::gil_scoped_release release;
                build_S_direct(a.ref_alpha.data(), a.ref_beta.data(), a.ref_coeffs.data(), a.n_ref,
                               a.exc_types.data(), a.exc_indices.data(), a.n_exc, n_basis, out);
            }
            return S;
        },
        py::arg("ref_alpha"), py::arg("ref_beta"), py::arg("ref_coeffs"), py::arg("exc_types"),
        py::arg("exc_indices"), py::arg("n_basis"),
        "Build S matrix using direct determinant expansion (C++).");
    m.def(
        "build_H_direct_excspace",
        [](const py::object& ref_alpha, const py::object& ref_beta, const py::object& ref_coeffs,
           const py::object& exc_types, const py::object& exc_indices, const py::object& h1,
           const py::object& eri, int n_orb, int n_basis) {
            // The generic lambda lets build_H take any kernel with this argument list. Its
            // arguments are pointers and integers, so passing them by value copies no array.
            return build_H(ref_alpha, ref_beta, ref_coeffs, exc_types, exc_indices, h1, eri, n_orb,
                           n_basis,
                           [](auto... args) { build_H_direct_excspace(args...); });
        },
        py::arg("ref_alpha"), py::arg("ref_beta"), py::arg("ref_coeffs"), py::arg("exc_types"),
        py::arg("exc_indices"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"), py::arg("n_basis"),
        "Build H matrix using excitation-space algorithm (legacy, O(K^2 M^2)).");
    m.def(
        "build_H_detspace",
        [](const py::object& ref_alpha, const py::object& ref_beta, const py::object& ref_coeffs,
           const py::object& exc_types, const py::object& exc_indices, const py::object& h1,
           const py::object& eri, int n_orb, int n_basis) {
            // Arguments and checks are the same as for build_H_direct_excspace, so the two results
            // can be compared by changing only the function name.
            return build_H(ref_alpha, ref_beta, ref_coeffs, exc_types, exc_indices, h1, eri, n_orb,
                           n_basis, [](auto... args) { build_H_detspace(args...); });
        },
        py::arg("ref_alpha"), py::arg("ref_beta"), py::arg("ref_coeffs"), py::arg("exc_types"),
        py::arg("exc_indices"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"), py::arg("n_basis"),
        "Build H matrix using det-space algorithm with inverse map (C++).");
    m.def(
        "generate_excitations_heatbath",
        [](const py::object& ref_alpha_obj, const py::object& ref_beta_obj,
           const py::object& ref_coeffs_obj, int n_orb, const py::object& F_aa_obj,
           const py::object& F_bb_obj, const py::object& eri_obj, std::int64_t max_excitations,
           int scoring_mode) {
            const auto ref_alpha = exact_integers<std::uint64_t>(ref_alpha_obj, "ref_alpha");
            // The number of references is read from shape(0) below, which a zero-dimensional array
            // (a plain Python integer, for example) does not have.
            if (ref_alpha.ndim() == 0) throw py::index_error("ref_alpha must have at least one dimension");
            const auto ref_beta = exact_integers<std::uint64_t>(ref_beta_obj, "ref_beta");
            const Float64Array ref_coeffs = float64_array(ref_coeffs_obj, "ref_coeffs");
            const Float64Array F_aa = float64_array(F_aa_obj, "F_aa");
            const Float64Array F_bb = float64_array(F_bb_obj, "F_bb");
            const Float64Array eri = float64_array(eri_obj, "eri");
            const std::int64_t n_ref = ref_alpha.shape(0);
            check_same_length("ref_alpha", static_cast<std::size_t>(ref_alpha.size()), "ref_beta",
                              static_cast<std::size_t>(ref_beta.size()));
            check_same_length("ref_alpha", static_cast<std::size_t>(ref_alpha.size()), "ref_coeffs",
                              static_cast<std::size_t>(ref_coeffs.size()));
            check_all_finite(values_of(ref_coeffs), "ref_coeffs");
            // Placed ahead of the checks that depend on it: the strings are tested against n_orb
            // and the sizes of F_aa, F_bb and eri derive from it.
            check_n_orb(n_orb, 64);
            check_reference_within(ref_alpha.data(), ref_beta.data(),
                                   static_cast<std::size_t>(n_ref), n_orb);
            check_block(values_of(F_aa), n_orb, 2, "F_aa");
            check_block(values_of(F_bb), n_orb, 2, "F_bb");
            check_eri(values_of(eri), n_orb);
            // Receives the generated lists while the lock is released; the NumPy arrays can be
            // allocated only afterwards, because their length is not known before the kernel has
            // finished.
            GeneratedExcitations gen;
            {
                py::gil_scoped_release release;
                gen = generate_excitations_heatbath(ref_alpha.data(), ref_beta.data(), ref_coeffs.data(),
                                                    n_ref, n_orb, F_aa.data(), F_bb.data(), eri.data(),
                                                    max_excitations, scoring_mode);
            }
            const py::ssize_t count = static_cast<py::ssize_t>(gen.types.size());
            py::array_t<std::int32_t> types(count);
            // gen.indices is flat with four slots per excitation, and the new array is row-major,
            // so a straight copy puts elements 4 to 7 into row 1. gen.indices must therefore hold
            // exactly 4 * count values.
            py::array_t<std::int32_t> indices({count, static_cast<py::ssize_t>(4)});
            std::copy(gen.types.begin(), gen.types.end(), types.mutable_data());
            std::copy(gen.indices.begin(), gen.indices.end(), indices.mutable_data());
            return py::make_tuple(types, indices, count);
        },
        py::arg("ref_alpha"), py::arg("ref_beta"), py::arg("ref_coeffs"), py::arg("n_orb"),
        py::arg("F_aa"), py::arg("F_bb"), py::arg("eri"), py::arg("max_excitations"),
        py::arg("scoring_mode") = 0, "Generate excitations with heat-bath or ENPT2 selection (C++).");
    m.def(
        "build_alpha_adjacency",
        [](const py::object& strings_obj, int n_orb) {
            const auto strings = exact_integers<std::uint64_t>(strings_obj, "alpha_strings");
            if (strings.ndim() != 1) throw std::runtime_error("alpha_strings must be a 1-D array");
            check_n_orb(n_orb, 64);
            // The strings are copied into a vector, so the kernel works on memory of its own while
            // other Python threads may change the input array.
            const std::vector<std::uint64_t> list = as_vector(strings);
            check_strings_within(list, n_orb, "alpha_strings");
            AlphaAdjacency adj;
            {
                py::gil_scoped_release release;
                adj = build_alpha_adjacency(list, n_orb);
            }
            // Offsets and indices are returned as int32, and the copies below narrow without any
            // check. The largest offset equals the number of entries, so bounding that number
            // keeps every offset representable; 3000000000 entries would otherwise wrap to
            // negative offsets.
            if (adj.indices.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                throw std::length_error("build_alpha_adjacency: more than 2^31 - 1 neighbour entries");
            py::array_t<std::int32_t> offsets(static_cast<py::ssize_t>(adj.offsets.size()));
            py::array_t<std::int32_t> indices(static_cast<py::ssize_t>(adj.indices.size()));
            std::copy(adj.offsets.begin(), adj.offsets.end(), offsets.mutable_data());
            std::copy(adj.indices.begin(), adj.indices.end(), indices.mutable_data());
            return py::make_tuple(offsets, indices);
        },
        py::arg("alpha_strings"), py::arg("n_orb"),
        "Build alpha-group adjacency list in CSR format (offsets, indices).\n\nTwo groups are "
        "adjacent if popcount(alpha[i] XOR alpha[j]) == 2.\nReturns (offsets, indices) where adj[i] = "
        "indices[offsets[i]:offsets[i+1]].");
}

// Both solvers start at basis state 0, where the builders put the reference
// (the smallest diagonal element can belong to an excited state); a state 0
// of no overlap leaves the start to the solver.
void bind_generalized_davidson(py::module_& m) {
    m.def(
        "davidson_gep",
        [](const Eigen::MatrixXd& H, const Eigen::MatrixXd& S, int max_iter, double tol,
           int max_subspace, int verbose) {
            // pybind11 has already copied both arrays into Eigen matrices, so the values checked
            // here are the ones the solver reads, whatever happens to the NumPy arrays later.
            check_matrix_finite(H, "H");
            check_matrix_finite(S, "S");
            DavidsonGepResult r;
            {
                py::gil_scoped_release release;
                // reference_start is evaluated here with the lock released, which is possible
                // because its argument is Eigen data and no Python object.
                r = davidson_gep(H, S, max_iter, tol, max_subspace, verbose,
                                 reference_start(S.diagonal()));
            }
            return gep_tuple(r, false);
        },
        py::arg("H"), py::arg("S"), py::arg("max_iter") = 200, py::arg("tol") = 1e-08,
        py::arg("max_subspace") = 40, py::arg("verbose") = 0,
        "Davidson solver for generalized eigenvalue problem Hc = ESc");
    m.def(
        "matfree_davidson_gep",
        [](const CArray<std::uint64_t>& ref_alpha, const CArray<std::uint64_t>& ref_beta,
           const CArray<double>& ref_coeffs, const CArray<std::int32_t>& exc_types,
           const CArray<std::int32_t>& exc_indices, const CArray<double>& h1,
           const CArray<double>& eri, int n_orb, int n_basis, int max_iter, double tol,
           int max_subspace, int verbose) {
            // Only total sizes are compared in this entry, not ranks, so an array of higher rank
            // is read as its flat row-major sequence.
            const std::int64_t n_ref = ref_alpha.size();
            check_same_length("ref_alpha", static_cast<std::size_t>(ref_alpha.size()), "ref_beta",
                              static_cast<std::size_t>(ref_beta.size()));
            check_same_length("ref_alpha", static_cast<std::size_t>(ref_alpha.size()), "ref_coeffs",
                              static_cast<std::size_t>(ref_coeffs.size()));
            // Unlike the matrix builders, this entry accepts an n_basis below len(exc_types) + 1
            // and then uses only the leading excitations. With ten excitations and n_basis = 6,
            // n_exc is 5 and exc_indices needs at least 20 values.
            if (n_basis < 1 || n_basis > exc_types.size() + 1)
                argument_error("n_basis must be within 1..len(exc_types) + 1 = " +
                               std::to_string(exc_types.size() + 1) + ", got " +
                               std::to_string(n_basis));
            const std::int64_t n_exc = n_basis - 1;
            // n_basis is at least 1 here, so n_exc is not negative and the cast to an unsigned
            // size cannot produce a huge number.
            check_min_length("exc_indices", static_cast<std::size_t>(exc_indices.size()),
                             "4 * (n_basis - 1) indices", 4 * static_cast<std::size_t>(n_exc));
            check_all_finite(values_of(ref_coeffs), "ref_coeffs");
            // Also validates n_orb, so it has to come before the two checks below, which use n_orb
            // as the limit for orbital indices and string bits.
            check_flat_integrals(h1, eri, n_orb);
            check_excitation_indices(exc_types.data(), exc_indices.data(), n_exc, n_orb);
            check_reference_within(ref_alpha.data(), ref_beta.data(), static_cast<std::size_t>(n_ref), n_orb);
            DavidsonGepResult r;
            {
                py::gil_scoped_release release;
                r = matfree_davidson_gep(ref_alpha.data(), ref_beta.data(), ref_coeffs.data(), n_ref,
                                         exc_types.data(), exc_indices.data(), n_exc, n_basis,
                                         h1.data(), eri.data(), n_orb, max_iter, tol, max_subspace,
                                         verbose, true);
            }
            return gep_tuple(r, true);
        },
        py::arg("ref_alpha"), py::arg("ref_beta"), py::arg("ref_coeffs"), py::arg("exc_types"),
        py::arg("exc_indices"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"), py::arg("n_basis"),
        py::arg("max_iter") = 100, py::arg("tol") = 1e-06, py::arg("max_subspace") = 30,
        py::arg("verbose") = 0, "Matrix-free Davidson solver for LVCC generalized eigenvalue problem.");
}

}  // namespace velnor_core
