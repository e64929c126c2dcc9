/*
 * Offers Python the product of the Hamiltonian with a vector over a list of one-word determinants,
 * whole, by row range or by spin group, and the Davidson solvers built on it. A call first checks
 * its numpy arguments and copies them into C++ vectors while it holds the interpreter lock; only
 * the dense matrix H is read in place. It then releases the lock for the numerical work and takes
 * it back before a Python object is made. Position i of the determinant list is also position i of
 * the vectors and diagonals. The one state kept between calls is the ABIndex object, which must be
 * built or loaded before a row-sliced product and is checked there against the list.
 */
#include "bindings/fast_expansion_sigma_bindings.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings/argument_checks.hpp"
#include "bindings/mpi_transport.hpp"
#include "bindings/numpy_arguments.hpp"
#include "distributed/root_output.hpp"
#include "fast_expansion/ab_index.hpp"
#include "fast_expansion/davidson.hpp"
#include "fast_expansion/determinant_submatrix.hpp"
#include "fast_expansion/divided_hamiltonian.hpp"
#include "fast_expansion/group_channels.hpp"
#include "fast_expansion/sigma.hpp"
#include "fast_expansion/spin_kernels.hpp"
#include "string_product/index_products.hpp"

namespace py = pybind11;

namespace velnor_core {

namespace {

using Det = DeterminantT<unsigned long>;
using Dets = std::vector<Det>;
using U64Array = py::array_t<std::uint64_t, py::array::c_style>;
using F64Array = py::array_t<double, py::array::c_style>;
using fe::ABIndex;
// A spin string is one 64-bit word with one bit per orbital, which sets this limit.
constexpr int kMaxOrb = 64;
constexpr const char* kDetsName = "the determinants (alpha, beta)";

// Integrals and determinants of one call, checked and copied while the
// interpreter lock is held.
struct SystemArgs {
    // Kept in the order of the input arrays. It stays empty where only read_integrals fills the
    // record, as in the group products, which pass their strings separately.
    Dets dets;
    OneBodyIntegrals h1;
    // Flat array of n_orb^4 values, so 10 orbitals need 10000 entries.
    std::vector<double> eri;
    int n_orb = 0;
};

// n_orb within 1..64, h1 (n_orb, n_orb), eri of n_orb^4 values, all finite.
void read_integrals(SystemArgs& s, const F64Array& h1, const F64Array& eri, int n_orb) {
    // The orbital count is checked first because the shape tests below are measured against it.
    check_n_orb(n_orb, kMaxOrb);
    // The rank must be known before shape(1) is read, since pybind11 raises its own index error
    // for a dimension that does not exist.
    check_array_rank(static_cast<long>(h1.ndim()), 2, "h1");
    if (h1.shape(0) != n_orb || h1.shape(1) != n_orb)
        argument_error("h1 must have shape (n_orb, n_orb) = (" + std::to_string(n_orb) + ", " +
                       std::to_string(n_orb) + "), got (" + std::to_string(h1.shape(0)) + ", " +
                       std::to_string(h1.shape(1)) + ")");
    // The size and values are tested before the copy at the end, so a wrong array is refused
    // without first duplicating what may be the largest input.
    check_eri(values_of(eri), n_orb);
    s.n_orb = n_orb;
    s.h1 = matrix_rows(h1, "h1");
    check_all_finite(s.h1, "h1");
    s.eri = copy_values(Float64Array::ensure(eri), "eri");
}

// Copies the words so that later work without the interpreter lock does not depend on the numpy
// buffer. The c_style array type guarantees contiguous memory, and a strided slice such as a[::2]
// is compacted by numpy first, so the range from data() to data() + size() holds the values in
// order.
std::vector<std::uint64_t> read_strings(const U64Array& a, const char* name) {
    check_array_rank(static_cast<long>(a.ndim()), 1, name);
    return std::vector<std::uint64_t>(a.data(), a.data() + a.size());
}

// A vector of `length` finite values.
std::vector<double> read_values(const F64Array& a, const char* name, std::size_t length,
                                const char* length_name) {
    // The rank test comes first because size() counts all elements: a (2, 3) array would otherwise
    // pass as a vector of length 6.
    check_array_rank(static_cast<long>(a.ndim()), 1, name);
    check_same_length(name, static_cast<std::size_t>(a.size()), length_name, length);
    std::vector<double> values(a.data(), a.data() + a.size());
    check_all_finite(values, name);
    return values;
}

// One electron count per spin over the list.
void check_one_electron_count(const Dets& dets, const char* name) {
    // An empty list has no first determinant to take the reference counts from, so it passes here
    // before dets[0] is read.
    if (dets.empty()) return;
    check_electron_counts(dets, popcount(dets[0].alpha), popcount(dets[0].beta), name);
}

// A list for a product holds one electron count per spin and no determinant
// twice.
SystemArgs read_system(const U64Array& alpha, const U64Array& beta, const F64Array& h1,
                       const F64Array& eri, int n_orb, bool for_product) {
    // Builds the checked input of one call. The lengths of alpha and beta must agree before the
    // pairing loop, which reads b with the indices of a. With for_product false, repeated
    // determinants and mixed electron counts are let through, which suits diagonal elements
    // because each one depends on its own determinant alone.
    SystemArgs s;
    const auto a = read_strings(alpha, "alpha");
    const auto b = read_strings(beta, "beta");
    check_same_length("alpha", a.size(), "beta", b.size());
    read_integrals(s, h1, eri, n_orb);
    s.dets.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) s.dets[i] = {a[i], b[i]};
    check_determinants_within(s.dets, n_orb, kDetsName);
    // A vector holds one value per list position, so a determinant listed twice would claim two
    // positions for the same basis state.
    if (for_product) {
        check_one_electron_count(s.dets, kDetsName);
        check_no_duplicates(s.dets, kDetsName);
    }
    return s;
}

// The Python ABIndex: its record behind a shared pointer that build and load
// replace whole. A product or a save takes the pointer once and reads that
// complete record, whatever another thread builds into the object meanwhile.
class SharedABIndex {
public:
    using Record = ABIndex<unsigned long>;
    // The pointer starts at an empty record instead of null, so record() can be dereferenced even
    // before the first build. An unbuilt index is then refused by check_index_matches when the
    // list is not empty.
    SharedABIndex() : record_(std::make_shared<const Record>()) {}
    explicit SharedABIndex(Record r) : record_(std::make_shared<const Record>(std::move(r))) {}

    // The lock covers only the copy of the pointer. The copy shares ownership, so the record stays
    // alive for its reader even if replace() drops it from this object a moment later.
    std::shared_ptr<const Record> record() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_;
    }
    // The swap leaves the old record in the parameter, which outlives the lock guard. If this was
    // the last owner, the possibly large record is therefore freed after the mutex is released.
    void replace(std::shared_ptr<const Record> r) {
        std::lock_guard<std::mutex> lock(mutex_);
        record_.swap(r);
    }

private:
    // Mutable because record() is const yet has to lock it.
    mutable std::mutex mutex_;
    std::shared_ptr<const Record> record_;
};

// The index must describe exactly this list.
void check_index_matches(const ABIndex<unsigned long>& ix, const Dets& dets, int n_orb) {
    // The list sizes are compared before the loop below, which indexes the id arrays by
    // determinant. The offset arrays need one entry more than there are groups, since group g runs
    // from offset g to offset g + 1.
    const char* msg = "ab_index was not built from these alpha and beta arrays and n_orb";
    if (ix.n_dets != dets.size() || ix.n_orb != n_orb || ix.det_alpha_id.size() != dets.size() ||
        ix.det_beta_id.size() != dets.size() || ix.alpha_group_offsets.size() != ix.n_alpha() + 1 ||
        ix.beta_group_offsets.size() != ix.n_beta() + 1 ||
        ix.alpha_nbr_offsets.size() != ix.n_alpha() + 1)
        argument_error(msg);
    // Each id is compared with its count before it is used to look up a string; the short-circuit
    // order matters. The strings are compared position by position, so an index built from the
    // same determinants in another order is refused as well.
    for (std::size_t i = 0; i < dets.size(); ++i)
        if (ix.det_alpha_id[i] >= ix.n_alpha() || ix.det_beta_id[i] >= ix.n_beta() ||
            ix.alpha_strings[ix.det_alpha_id[i]] != dets[i].alpha ||
            ix.beta_strings[ix.det_beta_id[i]] != dets[i].beta)
            argument_error(msg);
}

// Rows of initial_guess as start vectors: their first n values (an empty
// array: none), all finite.
std::vector<std::vector<double>> read_guesses(const F64Array& g, std::size_t n) {
    std::vector<std::vector<double>> out;
    // This return precedes the rank test because the default argument is a one-dimensional array
    // of length 0, which would otherwise fail as not being 2D.
    if (g.size() == 0) return out;
    check_array_rank(static_cast<long>(g.ndim()), 2, "initial_guess");
    const std::size_t rows = static_cast<std::size_t>(g.shape(0));
    const std::size_t cols = static_cast<std::size_t>(g.shape(1));
    if (cols < n)
        argument_error("initial_guess must have at least n = " + std::to_string(n) +
                       " columns, got " + std::to_string(cols));
    for (std::size_t r = 0; r < rows; ++r) {
        // Rows are cols values apart in memory although only n are taken. With 5 columns and n =
        // 3, row 1 copies flat positions 5 to 7 and leaves 8 and 9 unread. Stepping by n would mix
        // neighbouring rows.
        out.emplace_back(g.data() + r * cols, g.data() + r * cols + n);
        // Checked row by row so that the error names the guess at fault, for example
        // initial_guess[2]. Values beyond the first n columns are not examined.
        check_all_finite(out.back(), ("initial_guess[" + std::to_string(r) + "]").c_str());
    }
    return out;
}

// Adds the one test that depends on the problem: a space of dimension n has at most n eigenstates,
// so asking for 3 states of a 2 by 2 matrix is an error.
void check_solver_params(const fe::DavidsonParams& p, std::size_t n) {
    check_davidson_params(p, "params");
    if (static_cast<std::size_t>(p.n_states) > n)
        argument_error("params.n_states (" + std::to_string(p.n_states) +
                       ") must not exceed the dimension " + std::to_string(n));
}

// A group's spin strings: 1D, within n_orb, one electron count, none twice.
std::vector<std::uint64_t> read_group(const U64Array& a, const char* name, int n_orb) {
    // The strings stay in the order given. For an empty or one-element group the loop starts past
    // the end, so s[0] is not read from an empty vector.
    auto s = read_strings(a, name);
    check_strings_within(s, n_orb, name);
    check_no_repeated_strings(s, name);
    for (std::size_t i = 1; i < s.size(); ++i)
        if (popcount(s[i]) != popcount(s[0]))
            argument_error(std::string(name) + "[" + std::to_string(i) +
                           "] holds another number of electrons than " + name + "[0]");
    return s;
}

// Covers the single strings that select a group, which do not pass through read_group. With n_orb
// = 4, the string 0b01111 is accepted and 0b10000 is refused.
void check_string_within(std::uint64_t s, int n_orb, const char* name) {
    if (!string_within(s, n_orb))
        argument_error(std::string(name) + " occupies an orbital at or beyond n_orb = " +
                       std::to_string(n_orb));
}

// Common body of the same-alpha and same-beta products. The flag says which spin the shared string
// belongs to, and the list then holds strings of the other spin. Swapping the flag would pick the
// wrong kernel and also put the wrong argument names into the error messages.
py::array_t<double> same_group(std::uint64_t shared, const U64Array& strings, const F64Array& v,
                               const F64Array& h1, const F64Array& eri, int n_orb, bool alpha) {
    SystemArgs s;
    const char* strings_name = alpha ? "sorted_betas" : "sorted_alphas";
    read_integrals(s, h1, eri, n_orb);
    check_string_within(shared, n_orb, alpha ? "alpha" : "beta");
    const auto group = read_group(strings, strings_name, n_orb);
    const auto x = read_values(v, "v_group", group.size(), strings_name);
    // Declared outside the block so that the result survives it. The block ends the lock release,
    // because new_array creates a Python object and needs the interpreter lock again.
    std::vector<double> out;
    {
        py::gil_scoped_release release;
        out = alpha ? fe::matvec_same_alpha_group(shared, group.data(), group.size(), x.data(),
                                                  s.h1, s.eri, n_orb)
                    : fe::matvec_same_beta_group(shared, group.data(), group.size(), x.data(),
                                                 s.h1, s.eri, n_orb);
    }
    return new_array(out);
}

}  // namespace

// Registers the diagonal elements, the ABIndex class and the row-sliced product that uses both. A
// worker typically computes the diagonal, builds or loads an index, and then passes both to
// matvec_row_sliced together with the same alpha and beta arrays.
void bind_fast_expansion_index(py::module_& sub) {
    sub.def(
        "compute_diagonals",
        [](const U64Array& alpha, const U64Array& beta, const F64Array& h1, const F64Array& eri,
           int n_orb) {
            // The false argument permits repeated determinants and mixed electron counts, so this
            // function accepts lists that the products refuse.
            const SystemArgs s = read_system(alpha, beta, h1, eri, n_orb, false);
            std::vector<double> d;
            {
                py::gil_scoped_release release;
                d = fe::compute_diagonals(s.dets, s.h1, s.eri);
            }
            return new_array(d);
        },
        py::arg("alpha"), py::arg("beta"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"),
        "Compute diagonal H_ii elements for a set of determinants.");

    py::class_<SharedABIndex>(sub, "ABIndex")
        .def(py::init<>())
        .def(
            "build",
            [](SharedABIndex& self, const U64Array& alpha, const U64Array& beta, int n_orb) {
                const auto a = read_strings(alpha, "alpha");
                const auto b = read_strings(beta, "beta");
                check_same_length("alpha", a.size(), "beta", b.size());
                check_n_orb(n_orb, kMaxOrb);
                Dets dets(a.size());
                for (std::size_t i = 0; i < a.size(); ++i) dets[i] = {a[i], b[i]};
                check_determinants_within(dets, n_orb, kDetsName);
                // Only duplicates are refused at this point. The rule of one electron count per
                // spin is enforced when a product reads its list through read_system.
                check_no_duplicates(dets, kDetsName);
                fe::check_u32_count(dets.size(), "ABIndex.build: the determinant list");
                // The index is built into a separate record and published only once complete. If
                // the build throws, the object keeps its previous record, and another thread sees
                // either the old or the new one but no half-built state.
                auto built = std::make_shared<SharedABIndex::Record>();
                {
                    py::gil_scoped_release release;
                    built->build(dets, n_orb);
                }
                self.replace(std::move(built));
            },
            py::arg("alpha"), py::arg("beta"), py::arg("n_orb"),
            "Build ABIndex from alpha/beta arrays. Call once, reuse for many matvecs.")
        .def(
            "save",
            [](const SharedABIndex& self, const std::string& path) {
                check_path_text(path, "path");
                // The pointer is taken before the interpreter lock is released. The file is then
                // written from this one record, even if build() gives the object another one in
                // the meantime.
                const auto record = self.record();
                py::gil_scoped_release release;
                record->save(path);
            },
            py::arg("path"), "Save ABIndex to a binary file for later reuse by workers.")
        .def_static(
            "load",
            [](const std::string& path) {
                check_path_text(path, "path");
                SharedABIndex::Record ix;
                {
                    py::gil_scoped_release release;
                    ix = SharedABIndex::Record::load(path);
                }
                // The wrapper holds a mutex and so can be neither copied nor moved, which is why
                // it is returned through a unique_ptr. Loading compares the record with no
                // determinant list; that happens in matvec_row_sliced.
                return std::make_unique<SharedABIndex>(std::move(ix));
            },
            py::arg("path"), "Load a pre-built ABIndex from a binary file.");

    sub.def(
        "matvec_row_sliced",
        [](const SharedABIndex& ab_index, const U64Array& alpha, const U64Array& beta,
           const F64Array& v, const F64Array& diag, const F64Array& h1, const F64Array& eri,
           int n_orb, std::uint64_t row_start, std::uint64_t row_end) {
            const SystemArgs s = read_system(alpha, beta, h1, eri, n_orb, true);
            const std::size_t n = s.dets.size();
            const auto x = read_values(v, "v", n, "alpha");
            const auto d = read_values(diag, "diag", n, "alpha");
            // The record is fetched once, and the check and the product both use this pointer.
            // Calling record() a second time could return an index that was not checked against
            // this list.
            const auto index = ab_index.record();
            check_index_matches(*index, s.dets, n_orb);
            // The range is clamped rather than refused. With 10 determinants, rows 8 to 12 give 2
            // values and rows 10 to 12 give an empty array. Testing row_start < end before
            // subtracting keeps the unsigned difference from wrapping to a huge size.
            const std::size_t end = row_end < n ? row_end : n;
            std::vector<double> out(row_start < end ? end - row_start : 0, 0.0);
            if (!out.empty()) {
                py::gil_scoped_release release;
                const fe::SigmaContext<unsigned long> ctx{s.dets, *index, s.h1, s.eri, n_orb, d};
                fe::matvec_row_sliced(ctx, x.data(), out.data(), row_start, end);
            }
            return new_array(out);
        },
        py::arg("ab_index"), py::arg("alpha"), py::arg("beta"), py::arg("v"), py::arg("diag"),
        py::arg("h1"), py::arg("eri"), py::arg("n_orb"), py::arg("row_start"), py::arg("row_end"),
        "Row-sliced matvec: sigma[0..chunk-1] = H[row_start:row_end, :] @ v. For distributed "
        "Davidson: each worker computes its row slice.");
}

// Registers the dense solver, the whole matrix-free product and the matrix-free solver. Both
// solvers hand fe::davidson_solve a product callback, the diagonal, the start vectors and a
// callback that supplies small blocks of H; they differ in how these callbacks get their matrix
// elements.
void bind_fast_expansion_solvers(py::module_& sub) {
    sub.def(
        "davidson_solve_dense",
        [](const F64Array& H, const F64Array& diag, const fe::DavidsonParams& params_in,
           const F64Array& initial_guess) {
            // Copied while the interpreter lock is held, because the Python object could be
            // changed by another thread once the solve runs without it.
            const fe::DavidsonParams params = params_in;
            check_array_rank(static_cast<long>(H.ndim()), 2, "H");
            check_array_rank(static_cast<long>(diag.ndim()), 1, "diag");
            // The dimension comes from diag, and H is then measured against it, so a mismatch is
            // reported as a wrong shape of H.
            const std::size_t n = static_cast<std::size_t>(diag.size());
            if (n == 0) argument_error("diag must hold at least one value");
            if (static_cast<std::size_t>(H.shape(0)) != n || static_cast<std::size_t>(H.shape(1)) != n)
                argument_error("H must have shape (n, n) with n = len(diag) = " +
                               std::to_string(n));
            const std::vector<double> d = read_values(diag, "diag", n, "diag");
            check_all_finite(values_of(H), "H");
            const auto guesses = read_guesses(initial_guess, n);
            check_solver_params(params, n);
            // H is not copied. The argument keeps the numpy array alive for the whole call, so the
            // pointer stays valid while the lock is released.
            const double* h = H.data();
            // Stays released until the lambda returns. The callbacks below touch only C++ memory,
            // and pybind11 converts the returned result after the lock is held again.
            py::gil_scoped_release release;
            const fe::MatVec product = [h](const double* x, double* y, std::size_t len) {
                for (std::size_t i = 0; i < len; ++i) {
                    double acc = 0.0;
                    for (std::size_t j = 0; j < len; ++j) acc += h[i * len + j] * x[j];
                    y[i] = acc;
                }
            };
            // Extracts the block of H for a chosen set of indices, row by row. With n = 10 and
            // indices {2, 5}, the output is h[22], h[25], h[52], h[55].
            const fe::SubmatrixFn block = [h, n](const std::size_t* idx, std::size_t count,
                                                 double* out) {
                for (std::size_t a = 0; a < count; ++a)
                    for (std::size_t b = 0; b < count; ++b)
                        out[a * count + b] = h[idx[a] * n + idx[b]];
            };
            return fe::davidson_solve(product, d, n, params, guesses, {}, block);
        },
        py::arg("H"), py::arg("diag"), py::arg("params") = fe::DavidsonParams(),
        py::arg("initial_guess") = py::array_t<double>(0),
        "Solve H x = λ x using Davidson with a dense H matrix (for testing).");

    sub.def(
        "matvec_matfree",
        [](const U64Array& alpha, const U64Array& beta, const F64Array& v, const F64Array& h1,
           const F64Array& eri, int n_orb) {
            const SystemArgs s = read_system(alpha, beta, h1, eri, n_orb, true);
            const std::size_t n = s.dets.size();
            const auto x = read_values(v, "v", n, "alpha");
            std::vector<double> sigma(n, 0.0);
            {
                py::gil_scoped_release release;
                const std::vector<double> d = fe::compute_diagonals(s.dets, s.h1, s.eri);
                // There are two routes to the same product. If string_sigma_over yields an
                // operator for this list, that operator is applied directly; if not, the
                // determinant index is built for this one call. Repeated products over the same
                // list are therefore cheaper with a stored ABIndex and matvec_row_sliced.
                if (const auto op = string_sigma_over(find_product_space(s.dets, n_orb), s.h1,
                                                      s.eri, d)) {
                    op->apply(x.data(), sigma.data());
                } else {
                    ABIndex<unsigned long> ix;
                    ix.build(s.dets, n_orb);
                    const fe::SigmaContext<unsigned long> ctx{s.dets, ix, s.h1, s.eri, n_orb, d};
                    fe::matvec_matfree(ctx, x.data(), sigma.data(), n);
                }
            }
            return new_array(sigma);
        },
        py::arg("alpha"), py::arg("beta"), py::arg("v"), py::arg("h1"), py::arg("eri"),
        py::arg("n_orb"), "Matrix-free H*v using ABIndex + abm1+Scan enumeration.");

    sub.def(
        "davidson_solve_matfree",
        [](const U64Array& alpha, const U64Array& beta, const F64Array& h1, const F64Array& eri,
           int n_orb, const fe::DavidsonParams& params_in, const F64Array& initial_guess,
           const py::object& comm) {
            // The body runs with a communicator made from comm and uses the outer arguments by
            // reference, so it must finish before this function returns. Argument errors are
            // raised inside it, not ahead of it.
            return across_ranks(comm, [&](dist::Communicator& c) {
                const fe::DavidsonParams params = params_in;
                const SystemArgs s = read_system(alpha, beta, h1, eri, n_orb, true);
                const std::size_t n = s.dets.size();
                if (n == 0) argument_error("alpha must hold at least one determinant");
                const auto guesses = read_guesses(initial_guess, n);
                check_solver_params(params, n);
                // Ranks that share one solve must hold identical inputs, or their rows would
                // belong to different matrices. Each rank sums its determinants, integrals,
                // guesses and options in the same order and the sums are compared. This precedes
                // the lock release because py::cast creates a Python object.
                if (c.divided()) {
                    ByteChecksum sum;
                    sum.add(s.dets.data(), n * sizeof(Det));
                    for (const auto& row : s.h1) sum.add(row.data(), row.size() * sizeof(double));
                    sum.add(s.eri.data(), s.eri.size() * sizeof(double));
                    for (const auto& g : guesses) sum.add(g.data(), g.size() * sizeof(double));
                    add_record(sum, py::cast(params));
                    check_same_inputs(c, sum);
                }
                py::gil_scoped_release release;
                const dist::RootOutput output(c);
                const std::vector<double> d = fe::compute_diagonals(s.dets, s.h1, s.eri);
                // One process takes the string products over a product space.
                const auto op = c.divided() ? nullptr
                                            : string_sigma_over(find_product_space(s.dets, n_orb),
                                                                s.h1, s.eri, d);
                // Stays empty when the string operator is used, which saves the build. The context
                // below still refers to it, so the index must be declared first and outlive the
                // solve.
                ABIndex<unsigned long> ix;
                if (!op) ix.build(s.dets, n_orb);
                const fe::SigmaContext<unsigned long> ctx{s.dets, ix, s.h1, s.eri, n_orb, d};
                // Gives the solver small blocks of H straight from the determinants and integrals.
                // It does not use the index, so it serves the string route, the index route and
                // the divided run alike.
                const fe::SubmatrixFn start = fe::determinant_submatrix(s.dets, s.h1, s.eri, n_orb);
                if (!c.divided()) {
                    // The captured references point to locals of this lambda, which is sound
                    // because davidson_solve runs to its end before they go out of scope.
                    const fe::MatVec product = [&ctx, &op](const double* x, double* y,
                                                           std::size_t len) {
                        if (op)
                            op->apply(x, y);
                        else
                            fe::matvec_matfree(ctx, x, y, len);
                    };
                    return fe::davidson_solve(product, d, n, params, guesses, {}, start);
                }
                // Each rank's rows on the fly, and its block of every vector.
                fe::DividedHamiltonian<unsigned long> h(c, ctx, fe::element_balanced_rows(c, ctx),
                                                        false, 0);
                // The length argument is ignored because the divided Hamiltonian already knows its
                // block sizes.
                const fe::MatVec product = [&h](const double* x, double* y, std::size_t) {
                    h.product(x, y);
                };
                const fe::DividedVectors vectors{c, h.blocks()};
                // Only this call passes the division of the vectors; the one-process call above
                // leaves that argument out. The product and the vectors must share the same
                // blocks, hence h.blocks() above.
                return fe::davidson_solve(product, d, n, params, guesses, {}, start, &vectors);
            });
        },
        py::arg("alpha"), py::arg("beta"), py::arg("h1"), py::arg("eri"), py::arg("n_orb"),
        py::arg("params") = fe::DavidsonParams(), py::arg("initial_guess") = py::array_t<double>(0),
        py::arg("comm") = py::none(), "Solve H x = λ x using matrix-free Davidson with ABIndex.");
}

// Registers the three pieces of the product that work on groups of determinants sharing an alpha
// or a beta string. They take the strings directly and need no ABIndex, so a caller can hand out
// single groups and add up the contributions itself.
void bind_fast_expansion_group_channels(py::module_& sub) {
    sub.def(
        "matvec_same_alpha_group",
        [](std::uint64_t alpha, const U64Array& sorted_betas, const F64Array& v_group,
           const F64Array& h1, const F64Array& eri, int n_orb) {
            return same_group(alpha, sorted_betas, v_group, h1, eri, n_orb, true);
        },
        py::arg("alpha"), py::arg("sorted_betas"), py::arg("v_group"), py::arg("h1"),
        py::arg("eri"), py::arg("n_orb"),
        "Ch1: Same-α group matvec (Sβ + Dββ). Returns sigma_group.");
    sub.def(
        "matvec_same_beta_group",
        [](std::uint64_t beta, const U64Array& sorted_alphas, const F64Array& v_group,
           const F64Array& h1, const F64Array& eri, int n_orb) {
            return same_group(beta, sorted_alphas, v_group, h1, eri, n_orb, false);
        },
        py::arg("beta"), py::arg("sorted_alphas"), py::arg("v_group"), py::arg("h1"),
        py::arg("eri"), py::arg("n_orb"),
        "Ch3: Same-β group matvec (Sα + Dαα). Returns sigma_group.");
    sub.def(
        "matvec_mixed_pair",
        [](std::uint64_t alpha_self, const U64Array& betas_self, std::uint64_t alpha_partner,
           const U64Array& betas_partner, const F64Array& v_partner, const F64Array& h1,
           const F64Array& eri, int n_orb) {
            SystemArgs s;
            read_integrals(s, h1, eri, n_orb);
            check_string_within(alpha_self, n_orb, "alpha_self");
            check_string_within(alpha_partner, n_orb, "alpha_partner");
            // Two differing bits with equal electron counts mean that one electron moved. 0b0011
            // and 0b0101 differ in two bits and hold two electrons each, so they pass. 0b0001 and
            // 0b0111 also differ in two bits but hold one and three, which is why the second test
            // is needed.
            if (popcount(alpha_self ^ alpha_partner) != 2 ||
                popcount(alpha_self) != popcount(alpha_partner))
                argument_error("alpha_self and alpha_partner must be one single excitation apart");
            const auto self = read_group(betas_self, "betas_self", n_orb);
            const auto partner = read_group(betas_partner, "betas_partner", n_orb);
            // Each group already holds one count within itself, so comparing the first strings
            // settles it for both. The emptiness tests come first because an empty group has no
            // first string.
            if (!self.empty() && !partner.empty() && popcount(self[0]) != popcount(partner[0]))
                argument_error("betas_self and betas_partner must hold one number of electrons");
            // The input vector runs over the partner group, while the result belongs to the self
            // group, so the two lengths may differ.
            const auto y = read_values(v_partner, "v_partner", partner.size(), "betas_partner");
            std::vector<double> out;
            {
                py::gil_scoped_release release;
                out = fe::matvec_mixed_pair(alpha_self, self.data(), self.size(), alpha_partner,
                                            partner.data(), partner.size(), y.data(), s.eri,
                                            n_orb);
            }
            return new_array(out);
        },
        py::arg("alpha_self"), py::arg("betas_self"), py::arg("alpha_partner"),
        py::arg("betas_partner"), py::arg("v_partner"), py::arg("h1"), py::arg("eri"),
        py::arg("n_orb"), "Ch2: Mixed Dαβ pair matvec. Returns sigma contribution for self group.");
}

}  // namespace velnor_core
