// Densities over product spaces against the determinant-driven ones: the
// RDM entries against the same wave function with one determinant listed
// twice (which takes the pair-driven path, the two coefficients summed), and
// the orbital optimisers' packed density against the connection lists, on
// full sectors, complete active spaces and partial grids.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../fast_expansion/fe_fixtures.hpp"
#include "shuffled.hpp"
#include "orbitals/orbopt_step_impl.hpp"
#include "orbitals/rdm.hpp"
#include "string_product/orbital_products.hpp"
#include "string_product/product_space.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// Lists of one word, long enough for the string densities: full sectors, a
// CAS with two core orbitals, and a grid with a quarter of its cells
// missing, each shuffled.
std::vector<std::pair<const char*, std::vector<DeterminantT<unsigned long>>>> one_word_lists() {
    using W = unsigned long;
    auto part = shuffled(all_determinants<W>({0, 1, 2, 3, 4, 5}, 3, 2), 4);
    part.resize(part.size() * 3 / 4);
    auto cas = all_determinants<W>({1, 2, 3, 4, 5, 6}, 3, 3);
    for (auto& d : cas) d = {d.alpha | 0b10000001UL, d.beta | 0b10000001UL};
    return {{"full 3+2 in 6", shuffled(all_determinants<W>({0, 1, 2, 3, 4, 5}, 3, 2), 1)},
            {"full 2+3 in 6 (beta rows)", shuffled(all_determinants<W>({0, 1, 2, 3, 4, 5}, 2, 3), 2)},
            {"cas(6,6) with two core orbitals", shuffled(cas, 3)},
            {"three quarters of a grid", part}};
}

}  // namespace

TEST(ProductDensities, RdmEntriesEqualThePairDrivenDensities) {
    const int n_orb = 8;
    for (const auto& [name, dets] : one_word_lists()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(find_product_space(dets, n_orb));
        const std::vector<double> c = random_vector(dets.size(), 9);
        // The same wave function, its first determinant split in two.
        std::vector<DeterminantT<unsigned long>> twice = dets;
        twice.push_back(dets[0]);
        std::vector<double> c2 = c;
        c2[0] *= 0.25;
        c2.push_back(0.75 * c[0]);
        ASSERT_FALSE(find_product_space(twice, n_orb));
        const auto [a1, b1] = compute_1rdm_spin_resolved(dets, c, n_orb);
        const auto [a2, b2] = compute_1rdm_spin_resolved(twice, c2, n_orb);
        EXPECT_LT(max_abs_diff(a1, a2), 1e-12);
        EXPECT_LT(max_abs_diff(b1, b2), 1e-12);
        const auto [aa1, ab1, bb1] = compute_2rdm_spin_resolved(dets, c, n_orb);
        const auto [aa2, ab2, bb2] = compute_2rdm_spin_resolved(twice, c2, n_orb);
        EXPECT_LT(max_abs_diff(aa1, aa2), 1e-12);
        EXPECT_LT(max_abs_diff(ab1, ab2), 1e-12);
        EXPECT_LT(max_abs_diff(bb1, bb2), 1e-12);
        EXPECT_LT(max_abs_diff(compute_2rdm(dets, c, n_orb), compute_2rdm(twice, c2, n_orb)), 1e-11);
        EXPECT_LT(max_abs_diff(compute_1rdm(dets, c, n_orb), compute_1rdm(twice, c2, n_orb)), 1e-12);
    }
}

template <int K>
void packed_density_case(const std::vector<int>& act, int n_alpha, int n_beta, int n_orb) {
    using W = SpinString<K>;
    const auto dets = shuffled(all_determinants<W>(act, n_alpha, n_beta), 5);
    const std::vector<double> c = random_vector(dets.size(), 6);
    const auto space = find_product_space(dets, n_orb);
    ASSERT_TRUE(space);
    const PackedDensities s = product_orbital_densities(*space, c, n_alpha, n_beta);
    const OrbitalProblem pb{n_orb, n_alpha, n_beta};
    const PackedDensities d =
        evaluate_orbital_densities(dets, c, pb, build_connection_lists(dets, n_orb));
    EXPECT_LT(max_abs_diff(s.packed_2rdm, d.packed_2rdm), 1e-11);
    EXPECT_LT((s.gamma - d.gamma).cwiseAbs().maxCoeff(), 1e-11);
}

TEST(ProductDensities, PackedDensityEqualsTheConnectionLists) {
    // (The word boundary is the string sets' concern, tested with the
    // products; a packed density over 66 orbitals would take 76 MB a copy.)
    packed_density_case<1>({0, 2, 3, 5, 6}, 2, 2, 7);
    packed_density_case<1>({0, 1, 2, 3, 4, 5}, 2, 3, 7);
    packed_density_case<3>({1, 2, 3, 5, 6}, 3, 2, 7);
}
