/*
 * Tests the exact orbital gradient and the reduced densities it is made from. The densities are
 * compared with expectation values found by applying operators to each Fock state, and the
 * gradient with a closed formula and with itself under scaling, restriction to listed orbitals and
 * relabelling to wider strings. The compact integrals and the active orbital list tie these
 * together: embed() spreads them over the full orbital range, and to_fock() maps determinants back
 * to compact modes. A last test checks the rotation matrix of the finite-difference gradient.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "../core/dense_integrals.hpp"
#include "../core/second_quantization.hpp"
#include "orbitals/fd_gradient.hpp"
#include "orbitals/orbital_gradient_exact.hpp"

using namespace velnor_core;
using namespace velnor_test;

namespace {

// The compact integrals placed at the active orbital numbers among n orbitals;
// every other integral is zero.
Integrals embed(const ActiveIntegrals& act, int n) {
    // The reads use compact indices and the writes real orbital numbers: with active orbitals {62,
    // 63, 64, 65}, compact index 1 goes to orbital 63.
    Integrals ints(n);
    const int m = act.m();
    for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q) {
            ints.h1[act.orbitals[p]][act.orbitals[q]] = act.c.hc(p, q);
            for (int r = 0; r < m; ++r)
                for (int s = 0; s < m; ++s)
                    ints.g(act.orbitals[p], act.orbitals[q], act.orbitals[r], act.orbitals[s]) =
                        act.c.gc(p, q, r, s);
        }
    return ints;
}

// A random part of the space of n_alpha, n_beta electrons in the active
// orbitals, with random coefficients of magnitude 0.05..1 and the first
// determinant listed a second time.
template <class W>
void random_expansion(const ActiveIntegrals& act, int n_alpha, int n_beta, std::size_t count,
                      unsigned seed, std::vector<DeterminantT<W>>& dets, std::vector<double>& coeffs) {
    // Both output vectors are replaced, so whatever they held before does not matter.
    dets = enumerate_determinants<W>(act, n_alpha, n_beta);
    std::mt19937_64 rng(seed);
    std::shuffle(dets.begin(), dets.end(), rng);
    // A space smaller than count is kept whole. With the repeat added next, the result has at most
    // count + 1 entries.
    if (dets.size() > count) dets.resize(count);
    // The repeat gets a coefficient of its own, so code that assumes distinct determinants would
    // lose part of the amplitude.
    dets.push_back(dets.front());
    std::uniform_real_distribution<double> mag(0.05, 1.0);
    coeffs.clear();
    // The lower bound of 0.05 keeps each product of two coefficients at 0.0025 or more in
    // magnitude, so none is negligible.
    for (std::size_t i = 0; i < dets.size(); ++i) coeffs.push_back((rng() & 1 ? 1 : -1) * mag(rng));
}

// <Psi| ops |Psi> by applying the operators (rightmost first) to every Fock
// state of Psi; ops as (mode, create) pairs in written order.
double brute_expectation(const FockVector& psi, const std::vector<std::pair<int, bool>>& ops) {
    double sum = 0.0;
    for (const auto& [ket, c] : psi) {
        Fock f = ket;
        double amp = c;
        bool alive = true;
        // Walking the list backwards applies the rightmost operator first. The loop stops as soon
        // as an operator gives zero, and amp picks up the signs on the way.
        for (auto it = ops.rbegin(); it != ops.rend() && alive; ++it)
            alive = apply_op(f, it->first, it->second, amp);
        if (!alive) continue;
        // The new state contributes only if Psi contains it; otherwise its overlap with Psi is
        // zero.
        const auto bra = psi.find(f);
        if (bra != psi.end()) sum += bra->second * amp;
    }
    return sum;
}

// Every density element over the active orbitals against brute force; the
// densities cover exactly the orbitals the determinants occupy.
template <class W>
void expect_densities_match(const ActiveIntegrals& act, int n_alpha, int n_beta) {
    std::vector<DeterminantT<W>> dets;
    std::vector<double> coeffs;
    random_expansion<W>(act, n_alpha, n_beta, 60, 11, dets, coeffs);
    const OrbitalGradientDensities d = orbital_gradient_densities<W>(dets, coeffs);
    // The elements below are addressed by compact index, so the densities must use the same
    // orbitals in the same order before any of them is compared.
    ASSERT_EQ(d.orbitals, act.orbitals);
    FockVector psi;
    // Adding is essential for the repeated determinant: coefficients 0.4 and 0.3 stand for one
    // state with amplitude 0.7, while an assignment would keep only the last.
    for (std::size_t i = 0; i < dets.size(); ++i) psi[to_fock(dets[i], act)] += coeffs[i];

    const int m = act.m();
    const std::size_t mm = static_cast<std::size_t>(m);
    for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q) {
            // Modes 0 to m-1 are alpha and m to 2m-1 are beta. gamma is the sum over both spins.
            const double g = brute_expectation(psi, {{p, true}, {q, false}}) +
                             brute_expectation(psi, {{m + p, true}, {m + q, false}});
            EXPECT_NEAR(d.gamma[p * mm + q], g, 1e-12) << p << " " << q;
            for (int r = 0; r < m; ++r)
                for (int s = 0; s < m; ++s) {
                    const std::size_t x = eri_index(mm, p, q, r, s);
                    // The annihilators stand in the order s, r, so r acts first. Exchanging them
                    // would flip the sign of the whole block.
                    const double aa = brute_expectation(psi, {{p, true}, {q, true}, {s, false}, {r, false}});
                    const double bb = brute_expectation(
                        psi, {{m + p, true}, {m + q, true}, {m + s, false}, {m + r, false}});
                    // Here p and r are alpha, q and s are beta. The opposite spin order has no
                    // block of its own.
                    const double ab = brute_expectation(
                        psi, {{p, true}, {m + q, true}, {m + s, false}, {r, false}});
                    EXPECT_NEAR(d.Gamma_aa[x], aa, 1e-12);
                    EXPECT_NEAR(d.Gamma_bb[x], bb, 1e-12);
                    EXPECT_NEAR(d.Gamma_ab[x], ab, 1e-12);
                }
        }
    // Combined same-spin blocks.
    const OrbitalGradientDensities c = orbital_gradient_densities<W>(dets, coeffs, true);
    // With the flag set, the beta block is added into Gamma_aa and left empty, while the mixed
    // block stays as it was.
    ASSERT_TRUE(c.Gamma_bb.empty());
    for (std::size_t x = 0; x < c.Gamma_aa.size(); ++x) {
        EXPECT_NEAR(c.Gamma_aa[x], d.Gamma_aa[x] + d.Gamma_bb[x], 1e-13);
        EXPECT_NEAR(c.Gamma_ab[x], d.Gamma_ab[x], 1e-13);
    }
}

using Gradient = std::pair<OneBodyIntegrals, std::vector<double>>;

// The spin string type is named by the caller, which allows determinants to be given as a braced
// list. In the result, first is the antisymmetric matrix and second the diagonal.
template <class W>
Gradient gradient(const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
                  const Integrals& ints, const std::vector<int>& attentive = {}, int n_elec = 0) {
    return compute_orbital_gradient<W>(dets, coeffs, ints.h1, ints.eri, ints.n, n_elec, attentive);
}

void expect_same(const Gradient& a, const Gradient& b, double tol) {
    // Equal sizes have to be established first, because the loops index both results by the size
    // of a.
    ASSERT_EQ(a.first.size(), b.first.size());
    ASSERT_EQ(a.second.size(), b.second.size());
    for (std::size_t p = 0; p < a.first.size(); ++p) {
        EXPECT_NEAR(a.second[p], b.second[p], tol) << p;
        for (std::size_t q = 0; q < a.first.size(); ++q)
            EXPECT_NEAR(a.first[p][q], b.first[p][q], tol) << p << " " << q;
    }
}

}  // namespace

TEST(OrbitalGradientDensities, MatchBruteForceOneWord) {
    const ActiveIntegrals act({0, 1, 2, 3, 4, 5}, CompactIntegrals::random(6, 1));
    expect_densities_match<SpinString<1>>(act, 3, 2);
}

// Orbitals on both sides of the first word boundary, with empty orbitals
// below them.
TEST(OrbitalGradientDensities, MatchBruteForceAcrossTheWordBoundary) {
    const ActiveIntegrals act({1, 62, 63, 64, 65}, CompactIntegrals::random(5, 2));
    expect_densities_match<SpinString<2>>(act, 3, 2);
}

// Enough determinants for a thread team: at 4 threads the same bits every time.
TEST(OrbitalGradientDensities, RepeatBitForBitAtAGivenThreadCount) {
    // Four electrons in ten orbitals give 210 strings per spin and 44100 determinants, of which
    // 6000 are kept and one is repeated.
    const ActiveIntegrals act({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, CompactIntegrals::random(10, 6));
    std::vector<Determinant<1>> dets;
    std::vector<double> coeffs;
    random_expansion<SpinString<1>>(act, 4, 4, 6000, 7, dets, coeffs);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    const OrbitalGradientDensities first = orbital_gradient_densities<SpinString<1>>(dets, coeffs);
    for (int repeat = 0; repeat < 3; ++repeat) {
        const OrbitalGradientDensities d = orbital_gradient_densities<SpinString<1>>(dets, coeffs);
        // The vectors are compared exactly, so the partial sums of the threads have to be combined
        // in a fixed order. Nothing is said about a different number of threads.
        EXPECT_EQ(d.gamma, first.gamma);
        EXPECT_EQ(d.Gamma_aa, first.Gamma_aa);
        EXPECT_EQ(d.Gamma_bb, first.Gamma_bb);
        EXPECT_EQ(d.Gamma_ab, first.Gamma_ab);
    }
    omp_set_num_threads(saved);
}

TEST(OrbitalGradientDensities, NegligibleProductsAndEmptyList) {
    const ActiveIntegrals act({0, 1, 2, 3}, CompactIntegrals::random(4, 3));
    std::vector<Determinant<1>> dets;
    std::vector<double> coeffs;
    random_expansion<SpinString<1>>(act, 2, 2, 20, 5, dets, coeffs);
    // The original signs are kept and only the magnitudes shrink.
    for (double& c : coeffs) c = 1e-8 * (c > 0 ? 1 : -1);  // every |c_i c_j| = 1e-16
    const OrbitalGradientDensities d = orbital_gradient_densities<SpinString<1>>(dets, coeffs);
    // Four orbitals give 4^4 = 256 elements. The blocks keep their full size even when no pair
    // contributes.
    EXPECT_EQ(d.Gamma_ab.size(), 256u);
    // Exactly zero and not merely small: a pair below the cutoff has to be skipped, because adding
    // 1e-16 would leave a trace.
    for (const auto* block : {&d.gamma, &d.Gamma_aa, &d.Gamma_bb, &d.Gamma_ab})
        for (double v : *block) ASSERT_EQ(v, 0.0);
    // Without determinants there are no occupied orbitals, so the blocks are empty.
    const OrbitalGradientDensities e = orbital_gradient_densities<SpinString<1>>({}, {});
    EXPECT_TRUE(e.orbitals.empty());
    EXPECT_TRUE(e.gamma.empty() && e.Gamma_aa.empty() && e.Gamma_ab.empty());
}

// One closed-shell determinant: G[i][a] = 4 f_ai, diag 2 f_ii on occupied
// orbitals and 0 on empty ones, with f_ai = h_ai + sum_j 2 (ai|jj) - (aj|ji).
TEST(OrbitalGradient, ClosedShellDeterminant) {
    const int n = 6, occ = 3;
    const ActiveIntegrals act({0, 1, 2, 3, 4, 5}, CompactIntegrals::random(n, 4));
    const Integrals ints = embed(act, n);
    // Orbitals 0, 1 and 2 are filled in both spins and 3, 4 and 5 are empty.
    const std::vector<Determinant<1>> dets{{0b111UL, 0b111UL}};
    const Gradient g = gradient<SpinString<1>>(dets, {1.0}, ints);
    // The Coulomb term counts twice, once per spin, and the exchange term once, since it acts only
    // between equal spins.
    const auto fock = [&](int a, int i) {
        double f = ints.h1[a][i];
        for (int j = 0; j < occ; ++j) f += 2.0 * ints.g(a, i, j, j) - ints.g(a, j, j, i);
        return f;
    };
    for (int p = 0; p < n; ++p) {
        EXPECT_NEAR(g.second[p], p < occ ? 2.0 * fock(p, p) : 0.0, 1e-12);
        for (int q = 0; q < n; ++q) {
            double expected = 0.0;
            // For p = 1 and q = 4 this gives 4 f_41, and for p = 4 and q = 1 the line below gives
            // -4 f_41. Rotations among filled or among empty orbitals leave a closed shell
            // unchanged, so those entries stay 0.
            if (p < occ && q >= occ) expected = 4.0 * fock(q, p);
            if (p >= occ && q < occ) expected = -4.0 * fock(p, q);
            EXPECT_NEAR(g.first[p][q], expected, 1e-12) << p << " " << q;
        }
    }
}

// The restricted path on attentive pairs, the attentive list as a set,
// t^2 scaling, n_elec, an empty list.
TEST(OrbitalGradient, AttentiveOrbitalsScalingAndEmptyList) {
    const int n = 6;
    const ActiveIntegrals act({0, 1, 2, 3, 4, 5}, CompactIntegrals::random(n, 6));
    const Integrals ints = embed(act, n);
    std::vector<Determinant<1>> dets;
    std::vector<double> coeffs;
    random_expansion<SpinString<1>>(act, 2, 3, 80, 7, dets, coeffs);
    const Gradient full = gradient<SpinString<1>>(dets, coeffs, ints);
    for (int p = 0; p < n; ++p) {
        EXPECT_EQ(full.first[p][p], 0.0);
        // Compared without a tolerance, so the two halves have to be the same number with opposite
        // signs and not two separate sums.
        for (int q = 0; q < n; ++q) EXPECT_EQ(full.first[p][q], -full.first[q][p]);
    }

    // The second 4 and the values 9 and -2, which are outside 0..5, have no effect, so orbitals 1
    // and 4 remain.
    const Gradient restricted = gradient<SpinString<1>>(dets, coeffs, ints, {4, 1, 4, 9, -2});
    const std::vector<bool> listed{false, true, false, false, true, false};
    for (int p = 0; p < n; ++p) {
        // A diagonal entry needs its own orbital in the list, and a pair below needs both of its
        // orbitals.
        EXPECT_NEAR(restricted.second[p], listed[p] ? full.second[p] : 0.0, 1e-12);
        for (int q = 0; q < n; ++q)
            EXPECT_NEAR(restricted.first[p][q], listed[p] && listed[q] ? full.first[p][q] : 0.0, 1e-12);
    }
    // A list with no orbital in range, and a single orbital.
    const Gradient none = gradient<SpinString<1>>(dets, coeffs, ints, {-1, 6});
    // The list before this one is not empty but has no usable orbital. It has to give zeros and
    // must not be taken for the empty list, which asks for the full gradient.
    const Gradient single = gradient<SpinString<1>>(dets, coeffs, ints, {2});
    for (int p = 0; p < n; ++p) {
        EXPECT_EQ(none.second[p], 0.0);
        EXPECT_NEAR(single.second[p], p == 2 ? full.second[2] : 0.0, 1e-12);
        // Neither list holds two orbitals, so neither can produce an off-diagonal entry.
        for (int q = 0; q < n; ++q) EXPECT_EQ(none.first[p][q] + single.first[p][q], 0.0);
    }

    std::vector<double> scaled = coeffs;
    // The gradient is quadratic in the coefficients: a factor of -3 becomes 9 and the sign drops
    // out.
    for (double& c : scaled) c *= -3.0;
    Gradient expected = full;
    for (auto& row : expected.first)
        for (double& v : row) v *= 9.0;
    for (double& v : expected.second) v *= 9.0;
    // The electron count passed here, 123 and then -5, is far from the real five and has to leave
    // the result unchanged.
    expect_same(gradient<SpinString<1>>(dets, scaled, ints, {}, 123), expected, 1e-11);
    expect_same(gradient<SpinString<1>>(dets, coeffs, ints, {}, -5), full, 1e-13);

    // With no determinants the result is empty and not a 6 by 6 matrix of zeros.
    const Gradient empty = gradient<SpinString<1>>({}, {}, ints);
    EXPECT_TRUE(empty.first.empty());
    EXPECT_TRUE(empty.second.empty());
}

// The same system on orbitals 62..65 of 66 (across the first word boundary)
// at two and eight words equals the compact four-orbital system at one word;
// every entry of an empty orbital is zero.
TEST(OrbitalGradient, WidthsAgreeAcrossTheWordBoundary) {
    const CompactIntegrals c = CompactIntegrals::random(4, 8);
    const ActiveIntegrals compact({0, 1, 2, 3}, c);
    // The same integrals c serve both numberings, so only the position of the bits differs.
    const ActiveIntegrals wide({62, 63, 64, 65}, c);
    std::vector<Determinant<1>> dets1;
    std::vector<double> coeffs;
    random_expansion<SpinString<1>>(compact, 2, 2, 30, 9, dets1, coeffs);
    const Gradient ref = gradient<SpinString<1>>(dets1, coeffs, embed(compact, 4));

    const Integrals ints = embed(wide, 66);
    // A negative compact index marks an orbital below 62, which is empty in each determinant.
    // There both the integrals and the expected gradient are zero.
    const auto check = [&](const Gradient& g) {
        for (int p = 0; p < 66; ++p) {
            const int cp = p - 62;
            EXPECT_NEAR(g.second[p], cp >= 0 ? ref.second[cp] : 0.0, 1e-12);
            for (int q = 0; q < 66; ++q) {
                const int cq = q - 62;
                EXPECT_NEAR(g.first[p][q], cp >= 0 && cq >= 0 ? ref.first[cp][cq] : 0.0, 1e-12);
            }
        }
    };
    // Goes through the Fock state, whose modes are compact: orbital 2 becomes mode 2 and then
    // orbital 64. The order of the determinants is kept, so coeffs still fits. The argument only
    // carries the string type.
    const auto relabel = [&](auto tag) {
        using W = decltype(tag);
        std::vector<DeterminantT<W>> dets;
        for (const auto& d : dets1) dets.push_back(from_fock<W>(to_fock(d, compact), wide));
        return dets;
    };
    check(gradient<SpinString<2>>(relabel(SpinString<2>{}), coeffs, ints));
    // Listing the four active orbitals sends the eight-word case through the restricted path,
    // which has to give the same matrix.
    check(gradient<SpinString<8>>(relabel(SpinString<8>{}), coeffs, ints, {62, 63, 64, 65}));
}

TEST(OrbitalGradient, RefusesBadArguments) {
    const ActiveIntegrals act({0, 1, 2, 3}, CompactIntegrals::random(4, 10));
    const Integrals ints = embed(act, 4);
    // Both determinants hold four electrons, but split 2 + 2 and 3 + 1. The alpha and beta counts
    // have to match separately, not just the total.
    const std::vector<Determinant<1>> mixed{{0b11UL, 0b11UL}, {0b111UL, 0b1UL}};
    EXPECT_THROW(gradient<SpinString<1>>(mixed, {1.0, 1.0}, ints), std::invalid_argument);
    // Bits 0 and 4 are set, while the integrals cover only orbitals 0 to 3.
    const std::vector<Determinant<1>> outside{{0b10001UL, 0b1UL}};
    EXPECT_THROW(gradient<SpinString<1>>(outside, {1.0}, ints), std::invalid_argument);
    // One determinant but no coefficient.
    EXPECT_THROW(gradient<SpinString<1>>({{0b1UL, 0b1UL}}, {}, ints), std::invalid_argument);
    // Densities over an orbital the integrals do not hold.
    const OrbitalGradientDensities d = orbital_gradient_densities<SpinString<1>>(outside, {1.0});
    EXPECT_THROW(orbital_gradient_from_densities(d, ints.h1, ints.eri, 4, {}, false),
                 std::invalid_argument);
}

// U = exp(K) by its series; for n = 2 a rotation by the angle x.
TEST(FiniteDifferenceRotation, SeriesAndParameterLayout) {
    const double theta = 0.3;
    // Two orbitals have a single parameter, for the pair (0, 1). A positive value puts +sin above
    // the diagonal.
    const OneBodyIntegrals u = fd_rotation({theta}, 2);
    EXPECT_NEAR(u[0][0], std::cos(theta), 1e-15);
    EXPECT_NEAR(u[0][1], std::sin(theta), 1e-15);
    EXPECT_NEAR(u[1][0], -std::sin(theta), 1e-15);
    EXPECT_NEAR(u[1][1], std::cos(theta), 1e-15);
    // One orbital has no pairs, so the result is the identity, exactly.
    EXPECT_EQ(fd_rotation({}, 1), OneBodyIntegrals({{1.0}}));
    // n = 4: parameter 3 is the pair (1, 2); extra entries are not read.
    const OneBodyIntegrals v = fd_rotation({0, 0, 0, 1e-3, 0, 0, 5.0}, 4);
    // Four orbitals have six pairs in the order (0,1), (0,2), (0,3), (1,2), (1,3), (2,3), so index
    // 3 is (1, 2) and the seventh entry, 5.0, belongs to no pair. If it were read, the rotation
    // would be large and the check would fail.
    for (int p = 0; p < 4; ++p)
        for (int q = 0; q < 4; ++q) {
            double expected = p == q ? 1.0 : 0.0;
            // Only orbitals 1 and 2 turn, by 0.001, which makes their diagonal about 0.9999995;
            // orbitals 0 and 3 keep exact unit rows.
            if ((p == 1 || p == 2) && p == q) expected = std::cos(1e-3);
            if (p == 1 && q == 2) expected = std::sin(1e-3);
            if (p == 2 && q == 1) expected = -std::sin(1e-3);
            EXPECT_NEAR(v[p][q], expected, 1e-15);
        }
}
