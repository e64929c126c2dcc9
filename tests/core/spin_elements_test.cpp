/*
 * Checks S^2 matrix elements against brute-force columns from apply_s2, then checks S^2 and energy
 * sums over whole expansions against plain double loops over determinant pairs. An expansion
 * travels as three parallel lists, alpha strings, beta strings and coefficients, in which entry k
 * of each describes one determinant. The double loops use the element functions themselves, so the
 * expansion tests check the summation and not the elements.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "determinant_builders.hpp"
#include "core/ci_energy.hpp"
#include "core/slater_condon.hpp"
#include "core/spin_elements.hpp"
#include "second_quantization.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

// All determinants of the active orbitals with n_alpha + n_beta = n_elec.
template <class W>
std::vector<DeterminantT<W>> fixed_electron_count(const ActiveIntegrals& act, int n_elec) {
    std::vector<DeterminantT<W>> out;
    // The result spans all Sz sectors: 4 electrons in 6 orbitals give 15 + 120 + 225 + 120 + 15 =
    // 495 determinants. Pairs from different sectors then test that S^2 does not connect them.
    for (int na = 0; na <= n_elec; ++na) {
        const auto part = enumerate_determinants<W>(act, na, n_elec - na);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

template <int K>
void check_s2_against_oracle(const std::vector<int>& orbitals, int n_elec) {
    using W = SpinString<K>;
    const ActiveIntegrals act(orbitals, CompactIntegrals::random(static_cast<int>(orbitals.size()), 1));
    const int m = act.m();
    const auto dets = fixed_electron_count<W>(act, n_elec);
    int off_diagonal = 0;
    for (const auto& ket : dets) {
        const FockVector col = apply_s2(to_fock(ket, act), m);
        for (const auto& bra : dets) {
            const auto it = col.find(to_fock(bra, act));
            const double expected = it == col.end() ? 0.0 : it->second;
            // Sz is a multiple of 1/2 and the operator strings add whole numbers, so the oracle's
            // value is exact in a double and the tolerance can be this tight.
            ASSERT_NEAR(compute_S2_ij(bra, ket), expected, 1e-14);
            // Makes sure the sample contains exchange pairs, not just diagonal elements and zeros.
            if (!(bra == ket) && expected != 0.0) ++off_diagonal;
        }
    }
    EXPECT_GT(off_diagonal, 0);
}

template <class W>
double s2_by_pairs(const std::vector<DeterminantT<W>>& dets, const std::vector<double>& c) {
    double s = 0.0;
    for (std::size_t i = 0; i < dets.size(); ++i)
        for (std::size_t j = 0; j < dets.size(); ++j) s += c[i] * c[j] * compute_S2_ij(dets[i], dets[j]);
    return s;
}

}  // namespace

TEST(SpinElementsOracle, OneWord) { check_s2_against_oracle<1>({0, 1, 2, 40, 62, 63}, 4); }
TEST(SpinElementsOracle, TwoWordsAcrossBoundaries) {
    check_s2_against_oracle<2>({0, 62, 63, 64, 65, 126, 127}, 4);
}
TEST(SpinElementsOracle, EightWordsAcrossBoundaries) {
    check_s2_against_oracle<8>({5, 63, 64, 127, 128, 300, 511}, 3);
}

TEST(SpinElements, QuotedValues) {
    EXPECT_EQ(compute_S2_ij(det<1>({0, 1}, {0, 1}), det<1>({0, 1}, {0, 1})), 0.0);
    EXPECT_EQ(compute_S2_ij(det<1>({0}, {}), det<1>({0}, {})), 0.75);
    // Here Sz = -1/2 gives Sz (Sz + 1) = -0.25, and the unpaired beta electron adds 1.
    EXPECT_EQ(compute_S2_ij(det<1>({}, {0}), det<1>({}, {0})), 0.75);
    EXPECT_EQ(compute_S2_ij(det<1>({0}, {1}), det<1>({1}, {0})), -1.0);
    // The alpha electron passes occupied orbital 1, which turns the -1 of the previous case into
    // +1.
    EXPECT_EQ(compute_S2_ij(det<1>({0, 1}, {2}), det<1>({1, 2}, {0})), 1.0);
    EXPECT_EQ(compute_S2_ij(det<1>({0}, {5}), det<1>({1}, {5})), 0.0);
    EXPECT_EQ(compute_S2_ij(det<1>({0}, {2}), det<1>({2}, {3})), 0.0);
}

TEST(EvaluateS2, QuotedExpansions) {
    const std::vector<unsigned long> a{1, 2}, b{2, 1};
    // The strings are bit masks, so the determinants are alpha 0, beta 1 and alpha 1, beta 0. Each
    // diagonal is 1 and the coupling is -1: equal signs give 1 + 1 - 2 = 0, opposite signs 1 + 1 +
    // 2 = 4.
    EXPECT_EQ(evaluate_S2(a, b, {1.0, 1.0}), 0.0);
    EXPECT_EQ(evaluate_S2(a, b, {1.0, -1.0}), 4.0);
    EXPECT_EQ(evaluate_S2<unsigned long>({}, {}, {}), 0.0);
}

TEST(EvaluateS2, MatchesPairSumOnRandomExpansions) {
    // Random coefficients over every determinant with 4 electrons in 6
    // orbitals straddling the word boundary; a duplicate is appended.
    using W = SpinString<2>;
    const ActiveIntegrals act({1, 62, 63, 64, 65, 120}, CompactIntegrals::random(6, 2));
    auto dets = fixed_electron_count<W>(act, 4);
    std::mt19937_64 rng(3);
    std::normal_distribution<double> nd;
    std::vector<double> c(dets.size());
    for (auto& x : c) x = nd(rng);
    std::vector<W> alpha, beta;
    for (const auto& d : dets) {
        alpha.push_back(d.alpha);
        beta.push_back(d.beta);
    }
    EXPECT_NEAR(evaluate_S2(alpha, beta, c), s2_by_pairs(dets, c), 1e-9);

    // A duplicate adds its diagonal term and, as a partner, the first copy's coefficient.
    alpha.push_back(alpha[7]);
    beta.push_back(beta[7]);
    c.push_back(0.5);
    double expected = s2_by_pairs(dets, std::vector<double>(c.begin(), c.end() - 1));
    expected += 0.25 * compute_S2_ij(dets[7], dets[7]);
    // These cross terms enter once, not twice: a determinant that looks for this partner takes the
    // first copy, which the pair sum already counts. The copy is not paired with its own first
    // occurrence either.
    for (std::size_t k = 0; k < dets.size(); ++k)
        if (!(dets[k] == dets[7])) expected += 0.5 * c[k] * compute_S2_ij(dets[7], dets[k]);
    EXPECT_NEAR(evaluate_S2(alpha, beta, c), expected, 1e-9);
}

TEST(EvaluateCiEnergy, MatchesPairSumAndIsNotNormalised) {
    const int n = 6;
    const CompactIntegrals c = CompactIntegrals::random(n, 8);
    OneBodyIntegrals h1(n, std::vector<double>(n));
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) h1[p][q] = c.hc(p, q);
    const ActiveIntegrals act({0, 1, 2, 3, 4, 5}, c);
    const auto dets = enumerate_determinants<unsigned long>(act, 2, 2);
    std::vector<unsigned long> a, b;
    std::vector<double> x;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> nd;
    for (const auto& d : dets) {
        a.push_back(d.alpha);
        b.push_back(d.beta);
        x.push_back(nd(rng));
    }
    double expected = 0.0;
    for (std::size_t i = 0; i < dets.size(); ++i)
        for (std::size_t j = 0; j < dets.size(); ++j)
            expected += x[i] * x[j] * compute_H_ij(dets[i], dets[j], h1, c.g);
    // The tolerance scales with the energy because 225 * 225 products are summed and their
    // rounding grows with their size.
    EXPECT_NEAR(evaluate_ci_energy(a, b, x, h1, c.g, n), expected, 1e-9 * std::abs(expected));

    EXPECT_EQ(evaluate_ci_energy({}, {}, {}, h1, c.g, n), 0.0);
    const double h00 = compute_H_ij(dets[0], dets[0], h1, c.g);
    EXPECT_DOUBLE_EQ(evaluate_ci_energy({a[0]}, {b[0]}, {2.0}, h1, c.g, n), 4.0 * h00);
    // Both copies count in full here, unlike in evaluate_S2: (0.5 + 1.5)^2 = 4.
    EXPECT_DOUBLE_EQ(evaluate_ci_energy({a[0], a[0]}, {b[0], b[0]}, {0.5, 1.5}, h1, c.g, n),
                     4.0 * h00);
}

TEST(EvaluateExpansions, ShortStringListsAreRefused) {
    const OneBodyIntegrals h1(2, std::vector<double>(2, 0.0));
    const std::vector<double> eri(16, 0.0);
    // Two coefficients meet a single string, in the alpha list of this call and in the beta list
    // of the next, so each list's length is tested once.
    EXPECT_THROW(evaluate_ci_energy({1}, {1, 2}, {1.0, 1.0}, h1, eri, 2), std::invalid_argument);
    EXPECT_THROW(evaluate_S2<unsigned long>({1, 2}, {1}, {1.0, 1.0}), std::invalid_argument);
}
