// The heat-bath enumeration of the PT2 against every excitation of a
// determinant with its Slater-Condon coupling and diagonal.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "../core/model_integrals.hpp"
#include "core/excitation_visitor.hpp"
#include "core/slater_condon.hpp"
#include "fast_expansion/pt2_externals.hpp"
#include "fast_expansion/pt2_integral_lists.hpp"

namespace {

using namespace velnor_core;
using velnor_test::CompactIntegrals;
using velnor_test::model_integrals;

constexpr double kInf = std::numeric_limits<double>::infinity();

// For windows of coupling magnitudes: exactly the excitations in the window,
// each once, with H_ai and H_aa of the Slater-Condon rules; the candidate
// count bounds them; lists cut at the window's lower end give the same.
template <class W>
void check_windows(int n_orb, const std::vector<int>& active, const DeterminantT<W>& det) {
    // The integrals are nonzero beyond the active orbitals only where the model puts them, so the
    // next line spreads the one-electron levels to keep the diagonals of different excitations
    // apart.
    auto ints = model_integrals(n_orb, active, CompactIntegrals::random(active.size(), 9));
    for (int p = 0; p < n_orb; ++p) ints.h1[p][p] += 0.01 * p;  // distinct inactive levels
    const fe::PT2IntegralLists all = fe::build_pt2_integral_lists(
        ints.h1, ints.eri, n_orb, popcount(det.alpha), popcount(det.beta));
    // The parent is prepared once from the uncut lists and reused for every window, also with the
    // cut ones, so its stored diagonal must not depend on the cut.
    fe::ExternalParent parent;
    parent.set(det, all);
    EXPECT_NEAR(parent.diag, compute_H_ij(det, det, ints.h1, ints.eri), 1e-12);

    // The reference: each excitation of the determinant with its coupling, computed without the
    // lists.
    std::map<DeterminantT<W>, double> coupling;
    for_each_excitation(det, n_orb, [&](const DeterminantT<W>& a) {
        coupling[a] = compute_H_ij(det, a, ints.h1, ints.eri);
    });
    const std::pair<double, double> windows[] = {{0.0, kInf}, {1e-3, kInf}, {1e-3, 0.05},
                                                 {0.02, 0.3}, {10.0, kInf}};
    for (const auto& [lo, hi] : windows) {
        SCOPED_TRACE(testing::Message() << "window [" << lo << ", " << hi << ")");
        // The first pass uses the full lists, the second those cut at lo. For lo = 0 both passes
        // use the full lists.
        for (const double floor : {0.0, lo}) {
            const fe::PT2IntegralLists cut =
                floor > 0.0 ? fe::build_pt2_integral_lists(ints.h1, ints.eri, n_orb,
                                                           popcount(det.alpha),
                                                           popcount(det.beta), floor)
                            : all;
            std::map<DeterminantT<W>, std::pair<double, double>> seen;
            int repeats = 0;
            const std::uint64_t n = fe::for_each_pt2_external(
                det, parent, cut, lo, hi, [&](const DeterminantT<W>& a, double H_ai, double H_aa) {
                    // emplace refuses a key already present and returns false in second, so each
                    // determinant delivered again adds one.
                    repeats += !seen.emplace(a, std::make_pair(H_ai, H_aa)).second;
                });
            EXPECT_EQ(repeats, 0);
            EXPECT_EQ(n, seen.size());
            // Only the orbitals are set here: the candidate count has to work without the rest of
            // the parent's data, and may exceed the true number but never fall below it.
            fe::ExternalParent lists_only;
            lists_only.set_orbitals(det, n_orb);
            EXPECT_GE(fe::count_pt2_candidates(lists_only, cut, lo, hi), n);
            std::size_t inside = 0;
            for (const auto& [a, h] : coupling) {
                const double m = std::fabs(h);
                // Couplings within rounding of a border may fall on either side.
                if (std::fabs(m - lo) < 1e-12 || std::fabs(m - hi) < 1e-12) continue;
                // The window is half open, and its lower end is at least kNegligibleCoupling, so
                // even the window from 0 leaves out vanishing couplings.
                const bool in = m >= std::max(lo, fe::kNegligibleCoupling) && m < hi;
                const auto it = seen.find(a);
                EXPECT_EQ(it != seen.end(), in) << "coupling " << h;
                if (it == seen.end()) continue;
                ++inside;
                EXPECT_NEAR(it->second.first, h, 1e-12);
                EXPECT_NEAR(it->second.second, compute_H_ij(a, a, ints.h1, ints.eri), 1e-12);
            }
            // Equality means that every determinant delivered was matched with an excitation of
            // the reference; a stray one would make seen larger.
            EXPECT_EQ(inside, seen.size());
        }
    }
}

// Orbital 63 is the highest bit of the word, occupied in both spins: alpha holds 0, 2 and 63, beta
// 62 and 63.
TEST(PT2Externals, OneWordUpToOrbital63) {
    const unsigned long top = 1UL << 63;
    check_windows<unsigned long>(64, {0, 1, 2, 61, 62, 63},
                                 DeterminantT<unsigned long>{top | 1UL | 4UL, top | (1UL << 62)});
}

// Electrons on both sides of bit 64 make excitations that clear a bit in one word and set it in
// the other.
TEST(PT2Externals, TwoWordsAcrossTheWordBoundary) {
    using W = std::array<unsigned long, 2>;
    const DeterminantT<W> det{{1UL << 63, 1UL}, {1UL, 2UL}};  // alpha 63, 64; beta 0, 65
    check_windows<W>(66, {0, 62, 63, 64, 65}, det);
}

// With one electron per spin there are no same-spin doubles: only two singles and one mixed double
// remain.
TEST(PT2Externals, TwoElectronsOnTwoOrbitals) {
    check_windows<unsigned long>(2, {0, 1}, DeterminantT<unsigned long>{1UL, 1UL});
}

}  // namespace
