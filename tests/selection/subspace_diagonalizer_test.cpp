#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_systems.hpp"
#include "screening/sparsity_detection.hpp"
#include "selection/subspace_diagonalizer.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

template <class W>
std::pair<double, std::vector<double>> diagonalize(const std::vector<DeterminantT<W>>& dets,
                                                   const ModelSystem& s, int n_orb,
                                                   const SparsityInfo* sparsity = nullptr,
                                                   const std::string& mode = "warm",
                                                   const std::vector<double>& guess = {}) {
    return diagonalize_subspace_davidson<W>(dets, s.h1, s.eri, false, 1000, 1e-9, 0, n_orb, guess,
                                            sparsity, mode);
}

// Energy within 1e-8 of the dense reference, vector equal up to sign, unit norm.
template <class W>
void expect_exact(const std::pair<double, std::vector<double>>& got,
                  const std::vector<DeterminantT<W>>& dets, const ModelSystem& s) {
    const GroundState ref = dense_ground_state(dets, s);
    ASSERT_EQ(got.second.size(), dets.size());
    EXPECT_NEAR(got.first, ref.energy, 1e-8);
    EXPECT_NEAR(norm2(got.second), 1.0, 1e-12);
    EXPECT_NEAR(overlap_magnitude(got.second, ref.vector), 1.0, 1e-7);
}

template <class T>
class SubspaceDiagonalizer : public ::testing::Test {};
using AllWidths = ::testing::Types<SpinString<1>, SpinString<2>, SpinString<3>, SpinString<4>,
                                   SpinString<5>, SpinString<6>, SpinString<7>, SpinString<8>>;
TYPED_TEST_SUITE(SubspaceDiagonalizer, AllWidths);

}  // namespace

TYPED_TEST(SubspaceDiagonalizer, FullSpaceEqualsDenseDiagonalisation) {
    using W = TypeParam;
    const ModelSystem mol = random_molecule(6, 17);
    expect_exact(diagonalize<W>(full_space<W>(6, 3, 2), mol, 6), full_space<W>(6, 3, 2), mol);

    // Hubbard ring: on-site integrals only, so the sparsity record is diagonal.
    const ModelSystem ring = hubbard_ring(6, 1.0, 4.0);
    const SparsityInfo info = detect_sparsity(ring.n_orb, ring.h1, ring.eri);
    ASSERT_TRUE(info.diagonal);
    const auto dets = full_space<W>(6, 3, 3);
    expect_exact(diagonalize<W>(dets, ring, 6, &info), dets, ring);
    expect_exact(diagonalize<W>(dets, ring, 6), dets, ring);
}

// A random subspace in random order, through every start mode, with and
// without a sparsity record; n_orb 0 stands for the row count of h1, so no
// coupling is lost.
TEST(SubspaceDiagonalizerOne, SubspaceEqualsDenseSubspace) {
    using W = SpinString<1>;
    const ModelSystem mol = random_molecule(7, 5);
    auto dets = full_space<W>(7, 3, 3);
    std::mt19937_64 rng(3);
    std::shuffle(dets.begin(), dets.end(), rng);
    dets.resize(250);
    const SparsityInfo info = detect_sparsity(mol.n_orb, mol.h1, mol.eri);
    for (const char* mode : {"warm", "lowest_diag", "lowest_diag_noise", "random", "multi_random"}) {
        SCOPED_TRACE(mode);
        expect_exact(diagonalize<W>(dets, mol, 7, nullptr, mode), dets, mol);
        expect_exact(diagonalize<W>(dets, mol, 7, &info, mode), dets, mol);
        expect_exact(diagonalize<W>(dets, mol, 0, nullptr, mode), dets, mol);
        expect_exact(diagonalize<W>(dets, mol, -3, nullptr, mode), dets, mol);
    }
}

// A warm start of the right length is used; one of another length falls back
// to a random start without an error.
TEST(SubspaceDiagonalizerOne, WarmStartOfAnyLength) {
    using W = SpinString<1>;
    const ModelSystem mol = random_molecule(6, 9);
    const auto dets = full_space<W>(6, 2, 2);
    const GroundState ref = dense_ground_state(dets, mol);
    const std::vector<double> exact(ref.vector.data(), ref.vector.data() + ref.vector.size());
    expect_exact(diagonalize<W>(dets, mol, 6, nullptr, "warm", exact), dets, mol);
    std::vector<double> short_guess(exact.begin(), exact.end() - 1);
    expect_exact(diagonalize<W>(dets, mol, 6, nullptr, "warm", short_guess), dets, mol);
}

TEST(SubspaceDiagonalizerOne, ShortListsInClosedForm) {
    using W = SpinString<1>;
    const ModelSystem mol = random_molecule(5, 21);
    const auto all = full_space<W>(5, 2, 2);

    const auto empty = diagonalize_subspace_davidson<W>({}, mol.h1, mol.eri, false, 100, 1e-3, 0, 0,
                                                        {}, nullptr, "warm");
    EXPECT_EQ(empty.first, 0.0);
    EXPECT_TRUE(empty.second.empty());

    // One determinant: its diagonal element, whatever the solver settings say.
    const auto one = diagonalize_subspace_davidson<W>({all[7]}, mol.h1, mol.eri, true, 0, 1e-3, 5,
                                                      0, {0.3, 0.4}, nullptr, "random");
    EXPECT_DOUBLE_EQ(one.first, compute_H_ij(all[7], all[7], mol.h1, mol.eri));
    EXPECT_EQ(one.second, std::vector<double>{1.0});

    // Any coupled or uncoupled pair of the space equals the dense 2x2 result.
    for (std::size_t i = 0; i < all.size(); i += 7)
        for (std::size_t j = i + 1; j < all.size(); j += 5) {
            const std::vector<DeterminantT<W>> pair{all[i], all[j]};
            expect_exact(diagonalize<W>(pair, mol, 5), pair, mol);
        }
}

// Two determinants of one alpha electron in two orbitals: H00 = h00, H11 = h11
// and H01 = h01, so the 2x2 matrix is set directly.
TEST(SubspaceDiagonalizerOne, TwoByTwoCases) {
    using W = SpinString<2>;
    DeterminantT<W> d0{}, d1{};
    set_bit(d0.alpha, 0);
    set_bit(d1.alpha, 1);
    auto solve = [&](double h00, double h11, double h01) {
        const OneBodyIntegrals h1{{h00, h01}, {h01, h11}};
        const std::vector<double> eri(16, 0.0);
        return diagonalize_subspace_davidson<W>({d0, d1}, h1, eri, false, 100, 1e-3, 0, 0, {},
                                                nullptr, "warm");
    };
    const double r = 1.0 / std::sqrt(2.0);

    auto res = solve(0.0, 0.0, -1.0);
    EXPECT_NEAR(res.first, -1.0, 1e-15);
    EXPECT_NEAR(res.second[0], -r, 1e-15);
    EXPECT_NEAR(res.second[1], -r, 1e-15);

    res = solve(0.0, 1.0, 0.5);
    EXPECT_NEAR(res.first, (1.0 - std::sqrt(2.0)) / 2.0, 1e-15);
    EXPECT_GT(res.second[0], 0.0);
    EXPECT_LT(res.second[1], 0.0);
    EXPECT_GT(std::fabs(res.second[0]), std::fabs(res.second[1]));

    // Below 1e-12 the pair is uncoupled; at 1e-12 the coupled formula holds.
    res = solve(0.0, 0.0, 0.9e-12);
    EXPECT_EQ(res.first, 0.0);
    EXPECT_EQ(res.second, (std::vector<double>{1.0, 0.0}));
    res = solve(0.0, 0.0, 1e-12);
    EXPECT_NEAR(res.first, -1e-12, 1e-26);
    EXPECT_NEAR(res.second[0], r, 1e-15);
    res = solve(2.0, -1.0, 0.0);
    EXPECT_EQ(res.first, -1.0);
    EXPECT_EQ(res.second, (std::vector<double>{0.0, 1.0}));

    for (double h01 : {-0.7, 0.2, 3.0}) {
        res = solve(0.4, -0.3, h01);
        const double c0 = res.second[0], c1 = res.second[1];
        EXPECT_NEAR(0.4 * c0 + h01 * c1, res.first * c0, 1e-14);
        EXPECT_NEAR(h01 * c0 - 0.3 * c1, res.first * c1, 1e-14);
        EXPECT_NEAR(c0 * c0 + c1 * c1, 1.0, 1e-15);
    }
}

// Determinants a triple excitation apart never couple: the lower diagonal
// element is the answer, the first one on equal diagonals.
TEST(SubspaceDiagonalizerOne, TripleExcitationIsUncoupled) {
    using W = SpinString<1>;
    const ModelSystem mol = random_molecule(6, 2);
    const DeterminantT<W> a{string_of_mask<W>(0b000111), string_of_mask<W>(0b1)};
    const DeterminantT<W> b{string_of_mask<W>(0b111000), string_of_mask<W>(0b1)};
    const double haa = compute_H_ij(a, a, mol.h1, mol.eri), hbb = compute_H_ij(b, b, mol.h1, mol.eri);
    const auto res = diagonalize<W>({a, b}, mol, 6);
    EXPECT_EQ(res.first, std::min(haa, hbb));
    EXPECT_EQ(res.second, haa <= hbb ? (std::vector<double>{1, 0}) : (std::vector<double>{0, 1}));
}

TEST(SubspaceDiagonalizerOne, RepeatedDeterminantIsRefused) {
    using W = SpinString<1>;
    const ModelSystem mol = random_molecule(5, 4);
    const auto all = full_space<W>(5, 2, 2);
    EXPECT_THROW(diagonalize<W>({all[3], all[3]}, mol, 5), std::invalid_argument);
    EXPECT_THROW(diagonalize<W>({all[0], all[1], all[2], all[1]}, mol, 5), std::invalid_argument);
}

// A NaN integral reaches the solver: no finite energy comes out of a matrix
// whose elements are not all numbers (they are stored, not dropped as zeros).
TEST(SubspaceDiagonalizerOne, NaNIntegralGivesNoFiniteEnergy) {
    using W = SpinString<1>;
    ModelSystem mol = random_molecule(6, 11);
    mol.h1[0][0] = std::nan("");
    std::vector<DeterminantT<W>> dets;
    for (const auto& d : full_space<W>(6, 2, 2))
        if ((d.alpha & 1UL) && dets.size() < 30) dets.push_back(d);
    for (std::size_t n : {std::size_t(2), dets.size()}) {
        const std::vector<DeterminantT<W>> some(dets.begin(), dets.begin() + n);
        bool finite = false;
        try {
            finite = std::isfinite(diagonalize<W>(some, mol, 6).first);
        } catch (const std::exception&) {
        }
        EXPECT_FALSE(finite) << n << " determinants";
    }
}
