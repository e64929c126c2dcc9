/*
 * Checks the shortcut that turns a parent's diagonal element into that of an excited determinant,
 * by comparing it with the element computed in full. The shortcut takes the parent's occupied
 * orbitals and diagonal value, so the tests prepare these once per parent and reuse them for its
 * excitations. Two integral layouts are covered, along with fixed expressions and pairs that are
 * neither singles nor doubles.
 */
#include <gtest/gtest.h>

#include <vector>

#include "determinant_builders.hpp"
#include "core/excitations.hpp"
#include "core/excited_diagonal.hpp"
#include "core/slater_condon.hpp"
#include "second_quantization.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

// Every single and double excitation of every determinant of a sector:
// the updated diagonal equals the full diagonal of the excited determinant.
template <int K>
void check_all_excitations(const std::vector<int>& orbitals, int n_alpha, int n_beta,
                           unsigned seed) {
    using W = SpinString<K>;
    const ActiveIntegrals act(orbitals, CompactIntegrals::random(static_cast<int>(orbitals.size()), seed));
    const auto sector = enumerate_determinants<W>(act, n_alpha, n_beta);
    int checked = 0;
    for (const auto& di : sector) {
        const double h_ii = slater_condon_element(di, di, act);
        const auto occ_a = alpha_occupied_orbitals(di);
        const auto occ_b = beta_occupied_orbitals(di);
        for (const auto& dj : sector) {
            const int da = popcount(bit_xor(di.alpha, dj.alpha));
            const int db = popcount(bit_xor(di.beta, dj.beta));
            const double got = excited_diagonal(di, dj, occ_a, occ_b, act, h_ii);
            // Electron counts are fixed within a sector, so da + db is twice the number of moved
            // electrons: 0 is the parent itself, 2 a single, 4 a double.
            if (da + db <= 4) {
                ASSERT_NEAR(got, slater_condon_element(dj, dj, act), 1e-11) << da << " " << db;
                ++checked;
            } else {
                ASSERT_EQ(got, h_ii);  // triples and beyond: parent's diagonal
            }
        }
    }
    // Without this, an empty sector would pass with no comparison made.
    EXPECT_GT(checked, 0);
}

// Random integrals in the dense layout that compute_H_ij and compute_excited_diagonal take: h1 as
// an n by n matrix, eri as a flat array addressed through eri_index.
struct Dense {
    OneBodyIntegrals h1;
    std::vector<double> eri;
    int n;
    explicit Dense(int n_, unsigned seed = 7) : n(n_) {
        const CompactIntegrals c = CompactIntegrals::random(n, seed);
        h1.assign(n, std::vector<double>(n));
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q) h1[p][q] = c.hc(p, q);
        eri = c.g;
    }
    double g(int p, int q, int r, int s) const { return eri[eri_index(n, p, q, r, s)]; }
};

}  // namespace

// Three of six alpha and two of six beta orbitals give 20 * 15 = 300 determinants; orbitals 62 and
// 63 use the top bits of the word.
TEST(ExcitedDiagonal, OneWordEveryExcitation) { check_all_excitations<1>({0, 1, 2, 5, 62, 63}, 3, 2, 4); }

TEST(ExcitedDiagonal, TwoWordsEveryExcitationAcrossBoundary) {
    check_all_excitations<2>({3, 10, 62, 63, 64, 65, 100, 127}, 3, 3, 5);
}

TEST(ExcitedDiagonal, DenseIntegralsAndGeneratedExcitations) {
    const Dense d(7);
    const auto di = det<1>({0, 2, 3}, {1, 4});
    const double h_ii = compute_H_ij(di, di, d.h1, d.eri);
    const auto oa = alpha_occupied_orbitals(di);
    const auto ob = beta_occupied_orbitals(di);
    for (const auto& dj : generate_excitations(di, 7))
        ASSERT_NEAR(compute_excited_diagonal(di, dj, oa, ob, d.h1, d.eri, h_ii, 7),
                    compute_H_ij(dj, dj, d.h1, d.eri), 1e-11);
}

TEST(ExcitedDiagonal, QuotedValues) {
    const Dense d(2);
    const auto& h = d.h1;
    const auto di = det<1>({0}, {0});
    // An arbitrary parent value, not the real diagonal of di: the result must be this number plus
    // a change. The comparisons are exact, so the brackets in the expected sums also fix the order
    // of the floating-point additions.
    const double h_ii = 1.25;
    const std::vector<int> oa{0}, ob{0};
    EXPECT_EQ(compute_excited_diagonal(di, di, oa, ob, d.h1, d.eri, h_ii, 2), h_ii);
    // Alpha single 0 -> 1.
    EXPECT_EQ(compute_excited_diagonal(di, det<1>({1}, {0}), oa, ob, d.h1, d.eri, h_ii, 2),
              ((h[1][1] - h[0][0]) + (d.g(1, 1, 0, 0) - d.g(0, 0, 0, 0))) + h_ii);
    // Alpha-beta double 0 -> 1, 0 -> 1.
    EXPECT_EQ(compute_excited_diagonal(di, det<1>({1}, {1}), oa, ob, d.h1, d.eri, h_ii, 2),
              ((d.g(1, 1, 1, 1) - d.g(0, 0, 0, 0)) +
               (((h[1][1] - h[0][0]) + h[1][1]) - h[0][0])) + h_ii);
}

TEST(ExcitedDiagonal, PatternsOutsideSinglesAndDoublesKeepParent) {
    const Dense d(6);
    const auto di = det<2>({0, 1}, {0, 1});
    const auto oa = alpha_occupied_orbitals(di);
    const auto ob = beta_occupied_orbitals(di);
    const double h_ii = -3.5;
    // The total of flipped bits is not enough to recognise a single or double. The first entry
    // flips 3 alpha bits and 1 beta bit, 4 in total, and the last flips 1 + 1 = 2, yet neither
    // keeps the electron count of each spin.
    const Determinant<2> others[] = {
        det<2>({2}, {0, 1, 3}),     // alpha single with a beta "double" of unequal counts
        det<2>({0, 2}, {2, 3}),     // alpha single plus beta double
        det<2>({2, 3}, {2, 3}),     // quadruple
        det<2>({0}, {0, 1}),        // an alpha electron removed
        det<2>({0, 1, 2}, {0}),     // an electron changes spin
    };
    for (const auto& dj : others)
        EXPECT_EQ(compute_excited_diagonal(di, dj, oa, ob, d.h1, d.eri, h_ii, 6), h_ii);
}
