// Products over product spaces against the dense Hamiltonian of
// compute_H_ij: full sectors and complete active spaces in shuffled order,
// lists one determinant short of or beyond a product, random parts of a
// grid, across the 63|64 word boundary; and which lists are recognised.
#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <omp.h>

#include "../fast_expansion/fe_fixtures.hpp"
#include "shuffled.hpp"
#include "string_product/product_space.hpp"
#include "string_product/string_sigma.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

template <int K>
struct Width : std::integral_constant<int, K> {};
using Widths = ::testing::Types<Width<1>, Width<2>, Width<3>>;

template <class P>
class StringSigmaTest : public ::testing::Test {};
TYPED_TEST_SUITE(StringSigmaTest, Widths);

// Active orbitals: across the word boundary from two words on.
std::vector<int> active_orbitals(int K) {
    if (K == 1) return {0, 1, 2, 3, 5, 6, 9};
    return {60, 61, 62, 63, 64, 65, 66};
}

// One more core orbital, occupied in every determinant.
template <class W>
std::vector<DeterminantT<W>> with_core(std::vector<DeterminantT<W>> d, int core) {
    for (auto& x : d) {
        set_bit(x.alpha, core);
        set_bit(x.beta, core);
    }
    return d;
}

template <class W>
double max_sigma_error(const std::vector<DeterminantT<W>>& dets, const Integrals& ints, int n_orb,
                       unsigned seed) {
    const auto space = find_product_space(dets, n_orb);
    EXPECT_TRUE(space != nullptr);
    if (!space) return 1.0;
    const std::size_t n = dets.size();
    const Eigen::MatrixXd H = dense_hamiltonian(dets, ints);
    std::vector<double> diag(n);
    for (std::size_t i = 0; i < n; ++i) diag[i] = H(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    const StringSigma op(space, ints.h1, ints.eri, diag);
    const std::vector<double> v = random_vector(n, seed);
    std::vector<double> s(n, 7.0);
    op.apply(v.data(), s.data());
    const Eigen::VectorXd ref = H * Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(n));
    double err = max_diff(s, ref) / std::max(1.0, ref.cwiseAbs().maxCoeff());
    // Rows in two slices, the second starting inside a row string or at
    // the start of one.
    for (const std::size_t k : {n / 3 + 1, std::min<std::size_t>(2 * space->cols.size, n)}) {
        std::vector<double> r(n, 5.0);
        op.apply_rows(v.data(), r.data(), 0, k);
        op.apply_rows(v.data(), r.data() + k, k, n);
        err = std::max(err, max_diff(r, ref) / std::max(1.0, ref.cwiseAbs().maxCoeff()));
    }
    // The diagonal of the strings.
    const std::vector<double> d = product_diagonal(*space, ints.h1, ints.eri);
    for (std::size_t i = 0; i < n; ++i) err = std::max(err, std::abs(d[i] - diag[i]));
    return err;
}

}  // namespace

TYPED_TEST(StringSigmaTest, ProductsEqualDenseHamiltonian) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const std::vector<int> act = active_orbitals(K);
    const int n_orb = act.back() + 2;
    std::vector<int> with_core_orbital = act;
    with_core_orbital.push_back(n_orb - 1);
    const Integrals ints = model_integrals(n_orb, with_core_orbital, CompactIntegrals::random(8, 11 + K));
    const auto full = all_determinants<W>(act, 3, 2);
    const auto cas = with_core(all_determinants<W>(act, 2, 3), n_orb - 1);
    std::vector<std::pair<const char*, std::vector<DeterminantT<W>>>> lists = {
        {"full, product order", full},
        {"full, shuffled", shuffled(full, 3)},
        {"cas with a core orbital, shuffled", shuffled(cas, 4)},
    };
    auto missing = shuffled(full, 5);
    missing.pop_back();
    lists.push_back({"one determinant missing", missing});
    auto extra = full;
    DeterminantT<W> e = full[0];
    flip_bit(e.alpha, act[0]);
    flip_bit(e.alpha, n_orb - 1);  // an alpha string outside the grid
    extra.push_back(e);
    lists.push_back({"one determinant beyond", shuffled(extra, 6)});
    auto part = shuffled(full, 8);
    part.resize(part.size() / 2);
    lists.push_back({"half of the grid", part});
    for (const auto& [name, dets] : lists) {
        SCOPED_TRACE(name);
        EXPECT_LT(max_sigma_error(dets, ints, n_orb, 17), 1e-12);
    }
}

// Which lists are product spaces, and how they lie on their grids.
TEST(ProductSpaceRecognition, WhichListsAreProductSpaces) {
    using W = unsigned long;
    const auto full = all_determinants<W>({0, 1, 2, 3, 4}, 2, 1);  // 10 x 5, alpha-major
    const auto space = find_product_space(full, 5);
    ASSERT_TRUE(space);
    EXPECT_TRUE(space->complete() && space->rows_alpha && space->cell.empty());
    EXPECT_EQ(space->rows.size, 10u);
    EXPECT_EQ(space->cols.size, 5u);
    EXPECT_EQ(space->orbitals, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));

    auto twice = full;
    twice.push_back(full[3]);
    auto mixed = full;
    mixed.back().beta = 0b11000;  // two beta electrons in one determinant
    // Five determinants, no two sharing a string: 5 of 25 cells.
    std::vector<DeterminantT<W>> sparse;
    for (std::size_t i = 0; i < 5; ++i) sparse.push_back({full[5 * i].alpha, full[i].beta});
    auto half = shuffled(full, 3);
    half.resize(25);
    const auto fewer_alpha = all_determinants<W>({0, 1, 2, 3, 4}, 1, 2);  // 5 x 10
    struct Case {
        const char* name;
        std::vector<DeterminantT<W>> dets;
        bool product;
    };
    const std::vector<Case> cases = {
        {"shuffled", shuffled(full, 1), true},
        {"a determinant twice", twice, false},
        {"another electron count", mixed, false},
        {"under a quarter of the grid", sparse, false},
        {"half of the grid", half, true},
        {"fewer alpha strings than beta", fewer_alpha, true},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = find_product_space(c.dets, 5);
        EXPECT_EQ(s != nullptr, c.product);
        if (!s) continue;
        // Every determinant on its own cell, its strings in their sets.
        std::vector<bool> seen(s->cells(), false);
        for (std::size_t i = 0; i < c.dets.size(); ++i) {
            const std::uint64_t cell = s->cell_of(i);
            ASSERT_LT(cell, s->cells());
            EXPECT_FALSE(seen[cell]);
            seen[cell] = true;
        }
    }
    // Beta strings are the rows when alpha has few strings and beta more.
    EXPECT_FALSE(find_product_space(fewer_alpha, 5)->rows_alpha);
}
