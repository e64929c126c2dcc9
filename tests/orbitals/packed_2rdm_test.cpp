/*
 * Checks the packed spin-summed two-body density and the one-body gamma derived from it.
 * densities_of runs the build for an expansion, and the tests compare its result with brute-force
 * sums over occupation strings, small tables worked by hand, and the Slater-Condon energy. An
 * element is addressed by two compound indices, P = p * n + q and Q = r * n + s, and the triangle
 * P >= Q is stored at P * (P + 1) / 2 + Q. The last test checks how far thread count and
 * determinant order may change the values.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <vector>

#include "../core/determinant_builders.hpp"
#include "core/ci_energy.hpp"
#include "orbitals/connection_lists.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "orbitals/orbopt_fock.hpp"
#include "orbopt_fixtures.hpp"

using namespace velnor_core;
using velnor_test::det;

namespace {

// gamma is computed from the packed density, so the build must come first. The cast and move take
// the PackedDensities base out of the local object without copying its large array; the rest of
// that object ends with this function.
template <int K>
PackedDensities densities_of(const velnor_test::Expansion<K>& e, int na, int nb) {
    OrbOptDensities<SpinString<K>> d(e.dets, e.coeffs, e.n_orb, na, nb);
    d.build_packed_2rdm(build_connection_lists(e.dets, e.n_orb));
    gamma_from_packed_2rdm(d);
    return std::move(static_cast<PackedDensities&>(d));
}

// Every stored element against the brute-force density; elements outside the
// active orbitals must be zero.
template <int K>
void check_against_brute_force(const velnor_test::Expansion<K>& e, const std::vector<int>& orbs,
                               int na, int nb) {
    const PackedDensities d = densities_of(e, na, nb);
    const velnor_test::BruteDensities b = velnor_test::brute_densities(e, orbs);
    const std::uint64_t n = e.n_orb;
    const int m = b.m;
    ASSERT_EQ(d.packed_2rdm.size(), packed_2rdm_size(e.n_orb));
    double brute_abs = 0.0;
    for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q)
            for (int r = 0; r < m; ++r)
                for (int s = 0; s < m; ++s) {
                    // The brute-force arrays use compact indices 0 to m - 1, while P and Q need
                    // the real orbital numbers and the full n.
                    const std::uint64_t P = orbs[p] * n + orbs[q], Q = orbs[r] * n + orbs[s];
                    const double want = b.d2[((p * m + q) * m + r) * m + s];
                    ASSERT_NEAR(d.d2(P, Q), want, 1e-12) << p << q << r << s;
                    // Counts each stored element once. Absolute values cannot cancel, so equal
                    // sums below mean that whatever lies outside the active orbitals is zero.
                    if (P >= Q) brute_abs += std::abs(want);
                }
    double packed_abs = 0.0;
    for (double v : d.packed_2rdm) packed_abs += std::abs(v);
    EXPECT_NEAR(packed_abs, brute_abs, 1e-10);
    for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q) EXPECT_NEAR(d.gamma(orbs[p], orbs[q]), b.d1[p * m + q], 1e-12);
}

}  // namespace

// Full spaces hold every excitation class; the partial ones leave pairs out.
TEST(PackedTwoBodyDensity, MatchesBruteForce) {
    struct Case {
        int n, na, nb;
        double keep;
    };
    // The 4+0 case has no opposite-spin pairs and the 1+1 case no same-spin pairs, so each spin
    // part is also tested without the other.
    for (const Case& c : {Case{4, 2, 2, 1.0}, Case{5, 2, 1, 1.0}, Case{6, 3, 2, 1.0},
                          Case{6, 3, 3, 0.5}, Case{5, 4, 0, 1.0}, Case{6, 1, 1, 1.0}}) {
        std::vector<int> orbs;
        for (int p = 0; p < c.n; ++p) orbs.push_back(p);
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " " << c.na << "+" << c.nb);
        check_against_brute_force(
            velnor_test::random_expansion<1>(c.n, orbs, c.na, c.nb, c.keep, 11 + c.n), orbs,
            c.na, c.nb);
    }
}

TEST(PackedTwoBodyDensity, MatchesBruteForceAcrossTheWordBoundary) {
    // Orbitals 61 to 63 lie in the first 64-bit word and 64 and 65 in the second, so excitations
    // cross between words.
    const std::vector<int> orbs{61, 62, 63, 64, 65};
    check_against_brute_force(velnor_test::random_expansion<2>(66, orbs, 2, 2, 0.8, 5), orbs, 2,
                              2);
}

TEST(PackedTwoBodyDensity, ValueTables) {
    // Two determinants, alpha 0 -> 1.
    {
        velnor_test::Expansion<1> e{2, {det<1>({0}, {0}), det<1>({1}, {0})}, {0.6, 0.8}};
        const PackedDensities d = densities_of(e, 1, 1);
        // Element 0 is (00,00): both spin orders of 0.6^2 give 0.72. Elements 1 and 3 are (01,00)
        // and (10,00), each 0.6 * 0.8 = 0.48. Element 6 is (11,00), 0.8^2 = 0.64.
        const std::vector<double> want{0.72, 0.48, 0, 0.48, 0, 0, 0.64, 0, 0, 0};
        ASSERT_EQ(d.packed_2rdm.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k)
            EXPECT_NEAR(d.packed_2rdm[k], want[k], 1e-15) << k;
    }
    // Closed shell over orbitals 0, 2, 3 of 5: 2 on (pp,pp), 4 on (pp,qq), -2 on (pq,qp).
    {
        const int n = 5;
        velnor_test::Expansion<1> e{n, {det<1>({0, 2, 3}, {0, 2, 3})}, {1.0}};
        const PackedDensities d = densities_of(e, 3, 3);
        const std::vector<int> occ{0, 2, 3};
        double expected_abs = 0.0, trace = 0.0;
        for (int p : occ)
            for (int q : occ) {
                const double want_diag = p == q ? 2.0 : 4.0;
                EXPECT_EQ(d.d2(p * n + p, q * n + q), want_diag);
                if (p != q) {
                    EXPECT_EQ(d.d2(p * n + q, q * n + p), -2.0);
                }
                // A pair p > q stores 4 at (pp,qq) and 2 in size at (pq,qp), together 6. Three
                // orbitals give 3 * 2 + 3 * 6 = 24. The trace runs over ordered pairs instead: 3 *
                // 2 + 6 * 4 = 30.
                if (p >= q) expected_abs += p == q ? 2.0 : 6.0;
                trace += d.d2(p * n + p, q * n + q);
            }
        double total_abs = 0.0;
        for (double v : d.packed_2rdm) total_abs += std::abs(v);
        EXPECT_EQ(total_abs, expected_abs);
        EXPECT_EQ(trace, 30.0);  // 2k (2k - 1), k = 3
    }
}

// The energy of the densities equals the energy of the expansion, and
// scaling the coefficients by a scales everything by a^2.
TEST(PackedTwoBodyDensity, EnergyAndScaling) {
    const std::vector<int> orbs{0, 1, 2, 3, 4, 5};
    const auto c = velnor_test::CompactIntegrals::random(6, 3);
    const velnor_test::Integrals ints = velnor_test::model_integrals(6, orbs, c);
    auto e = velnor_test::random_expansion<1>(6, orbs, 3, 2, 0.7, 21);
    std::vector<unsigned long> a, b;
    for (const auto& d : e.dets) {
        a.push_back(d.alpha);
        b.push_back(d.beta);
    }
    const PackedDensities d = densities_of(e, 3, 2);
    // The coefficients are used as drawn, without normalising, so both energies must grow alike
    // with the squared norm.
    const double want = evaluate_ci_energy(a, b, e.coeffs, ints.h1, ints.eri, 6);
    EXPECT_NEAR(energy_from_packed_densities(d, ints.h1, ints.eri), want, 1e-10 * std::abs(want));

    for (double& x : e.coeffs) x *= 3.0;
    const PackedDensities d9 = densities_of(e, 3, 2);
    for (std::size_t k = 0; k < d.packed_2rdm.size(); ++k)
        ASSERT_NEAR(d9.packed_2rdm[k], 9.0 * d.packed_2rdm[k],
                    1e-13 * std::max(1.0, std::abs(d9.packed_2rdm[k])));
    EXPECT_LT((d9.gamma - 9.0 * d.gamma).cwiseAbs().maxCoeff(), 1e-12 * d9.gamma.cwiseAbs().maxCoeff());
}

// Same density for 1 and 4 threads and for the determinants in another order;
// at 4 threads the same bits every time.
TEST(PackedTwoBodyDensity, ThreadsAndOrderChangeOnlyRounding) {
    const std::vector<int> orbs{0, 1, 2, 3, 4, 5, 6, 7};
    auto e = velnor_test::random_expansion<1>(8, orbs, 3, 3, 0.5, 8);
    // The full space has 56 * 56 = 3136 determinants and about half are kept. The bound ensures
    // enough work to share among four threads.
    ASSERT_GT(e.dets.size(), 500u);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const PackedDensities one = densities_of(e, 3, 3);
    omp_set_num_threads(4);
    const PackedDensities four = densities_of(e, 3, 3);
    for (int repeat = 0; repeat < 3; ++repeat)
        EXPECT_EQ(densities_of(e, 3, 3).packed_2rdm, four.packed_2rdm);
    // Both lists are reversed so that each coefficient stays with its determinant.
    std::reverse(e.dets.begin(), e.dets.end());
    std::reverse(e.coeffs.begin(), e.coeffs.end());
    const PackedDensities reversed = densities_of(e, 3, 3);
    // Restored before the loop, because a failing ASSERT returns from the test at once.
    omp_set_num_threads(saved);
    for (std::size_t k = 0; k < one.packed_2rdm.size(); ++k) {
        ASSERT_NEAR(four.packed_2rdm[k], one.packed_2rdm[k], 1e-11);
        ASSERT_NEAR(reversed.packed_2rdm[k], one.packed_2rdm[k], 1e-11);
    }
}
