// The sketch enumeration of one core determinant against the plain list of
// its excitations and the Slater-Condon rules.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "../core/model_integrals.hpp"
#include "core/excitation_visitor.hpp"
#include "core/slater_condon.hpp"
#include "fast_expansion/external_enumeration.hpp"

namespace {

using namespace velnor_core;
using velnor_test::CompactIntegrals;
using velnor_test::model_integrals;

// Keeps the first coupling and diagonal delivered for each determinant. emplace leaves an existing
// entry alone and returns false, so a second delivery only raises repeats.
template <class W>
struct Recorder {
    std::map<DeterminantT<W>, std::pair<double, double>> seen;
    int repeats = 0;
    void operator()(const DeterminantT<W>& a, double H_ai, double H_aa) {
        repeats += !seen.emplace(a, std::make_pair(H_ai, H_aa)).second;
    }
};

// Runs the enumeration twice on one determinant: threshold 0.0 has to deliver each excitation
// once, with its coupling and its own diagonal, and 1e6 has to deliver none.
template <class W>
void check_enumeration(int n_orb, const std::vector<int>& active, const DeterminantT<W>& det) {
    auto ints = model_integrals(n_orb, active, CompactIntegrals::random(active.size(), 5));
    for (int p = 0; p < n_orb; ++p) ints.h1[p][p] += 0.01 * p;  // distinct inactive levels
    std::vector<int> occ_a, vir_a, occ_b, vir_b;
    for (int p = 0; p < n_orb; ++p) {
        (test_bit(det.alpha, p) ? occ_a : vir_a).push_back(p);
        (test_bit(det.beta, p) ? occ_b : vir_b).push_back(p);
    }
    fe::CoreOrbitalSums sums;
    sums.build(occ_a, occ_b, ints.eri.data(), n_orb);
    const double H_ii = fe::core_diagonal(occ_a, occ_b, ints.h1, ints.eri.data(), n_orb);
    // H_ii is an input of both enumeration calls below, so it is checked on its own first.
    EXPECT_NEAR(H_ii, compute_H_ij(det, det, ints.h1, ints.eri), 1e-12);

    Recorder<W> rec;
    std::uint64_t screened = 0;
    fe::accumulate_external_sketch(det, occ_a, vir_a, occ_b, vir_b, ints.h1, H_ii, 0.0,
                                   ints.eri.data(), n_orb, sums, rec, &screened);
    EXPECT_EQ(screened, 0u);
    EXPECT_EQ(rec.repeats, 0);
    std::size_t n = 0;
    for_each_excitation(det, n_orb, [&](const DeterminantT<W>& a) {
        ++n;
        auto it = rec.seen.find(a);
        // A failed ASSERT_NE returns from this lambda only; the walk goes on and n still counts
        // the excitation.
        ASSERT_NE(it, rec.seen.end());
        EXPECT_NEAR(it->second.first, compute_H_ij(det, a, ints.h1, ints.eri), 1e-12);
        EXPECT_NEAR(it->second.second, compute_H_ij(a, a, ints.h1, ints.eri), 1e-12);
    });
    // Each listed excitation was looked up in seen, so equal counts also rule out extra
    // determinants.
    EXPECT_EQ(n, rec.seen.size());

    // A threshold above every coupling screens every candidate.
    Recorder<W> none;
    fe::accumulate_external_sketch(det, occ_a, vir_a, occ_b, vir_b, ints.h1, H_ii, 1e6,
                                   ints.eri.data(), n_orb, sums, none, &screened);
    EXPECT_TRUE(none.seen.empty());
    EXPECT_EQ(screened, n);
}

TEST(ExternalEnumeration, OneWordUpToOrbital63) {
    // Orbital 63 is the top bit of the word. Alpha holds 0 and 63, beta 62 and 63, so 1 and 61 are
    // empty in both spins.
    const unsigned long top = 1UL << 63;
    check_enumeration<unsigned long>(64, {0, 1, 61, 62, 63},
                                     DeterminantT<unsigned long>{top | 1UL, top | (1UL << 62)});
}

TEST(ExternalEnumeration, TwoWordsAcrossTheWordBoundary) {
    using W = std::array<unsigned long, 2>;
    const DeterminantT<W> det{{1UL << 63, 1UL}, {1UL, 2UL}};  // alpha 63, 64; beta 0, 65
    // An alpha excitation such as 63 to 65 clears the top bit of word 0 and sets bit 1 of word 1.
    check_enumeration<W>(66, {0, 62, 63, 64, 65}, det);
}

TEST(ExternalEnumeration, TwoElectronsOnTwoOrbitals) {
    check_enumeration<unsigned long>(2, {0, 1}, DeterminantT<unsigned long>{1UL, 1UL});
    std::size_t n = 0;
    for_each_excitation(DeterminantT<unsigned long>{1UL, 1UL}, 2,
                        [&](const DeterminantT<unsigned long>&) { ++n; });
    // One alpha single, one beta single and the double that moves both; one electron per spin
    // allows no same-spin double.
    EXPECT_EQ(n, 3u);
}

}  // namespace
