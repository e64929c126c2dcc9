/*
 * Checks select_top_k_dets on small hand-made lists, where the right choice can be worked out from
 * the coefficients. The typed tests run once for every string width from one to eight words; the
 * others use one word, since ranking depends on the coefficients rather than the width. Each test
 * pairs a determinant list with a parallel coefficient list, then varies k, the core list and the
 * final flag that puts the core in front of the selection. Where order within the result is not
 * part of the contract, both sides are sorted before comparison; where it is, the raw vectors are
 * compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "selection/top_k_selection.hpp"

using namespace velnor_core;

namespace {

template <class W>
DeterminantT<W> det_of(int alpha_orb, int beta_orb) {
    // Value-initialisation clears all words, so exactly one alpha and one beta bit end up set and
    // equal orbital pairs give equal determinants.
    DeterminantT<W> d{};
    set_bit(d.alpha, alpha_orb);
    set_bit(d.beta, beta_orb);
    return d;
}

// Takes its argument by value, so the caller's list keeps the order that other checks may rely on.
template <class W>
std::vector<DeterminantT<W>> sorted(std::vector<DeterminantT<W>> v) {
    std::sort(v.begin(), v.end());
    return v;
}

template <class T>
class TopKSelection : public ::testing::Test {};
using AllWidths = ::testing::Types<SpinString<1>, SpinString<2>, SpinString<3>, SpinString<4>,
                                   SpinString<5>, SpinString<6>, SpinString<7>, SpinString<8>>;
TYPED_TEST_SUITE(TopKSelection, AllWidths);

}  // namespace

// Four determinants with coefficients (0.1, -0.9, 0.5, 0.3); orbital 70 and
// above only exist for the wider strings, so those widths cross a word.
TYPED_TEST(TopKSelection, KeepsLargestMagnitudesOutsideCore) {
    using W = TypeParam;
    // Bit 70 lies in the second 64-bit word, so an implementation that compared or hashed just the
    // first word would confuse determinants here. One-word strings fall back to orbital 5.
    const int far = kMaxOrbitals<W> > 64 ? 70 : 5;
    const auto d1 = det_of<W>(0, 0), d2 = det_of<W>(1, far), d3 = det_of<W>(far, 2),
               d4 = det_of<W>(3, 3);
    const std::vector<DeterminantT<W>> dets{d1, d2, d3, d4};
    const std::vector<double> c{0.1, -0.9, 0.5, 0.3};

    EXPECT_EQ(sorted(select_top_k_dets<W>(dets, c, 2, {}, true)), sorted<W>({d2, d3}));
    // Core members are no candidates: with d2 (0.9) excluded, the two places go to d3 (0.5) and d4
    // (0.3). The false flag leaves d2 out of the result.
    EXPECT_EQ(sorted(select_top_k_dets<W>(dets, c, 2, {d2}, false)), sorted<W>({d3, d4}));

    // The core does not use up k, so the size is one distinct core member plus two selected.
    const auto with_core = select_top_k_dets<W>(dets, c, 2, {d2, d2}, true);
    ASSERT_EQ(with_core.size(), 3u);  // the repeated core member appears once
    EXPECT_EQ(with_core[0], d2);
    EXPECT_EQ(sorted<W>({with_core[1], with_core[2]}), sorted<W>({d3, d4}));
}

TYPED_TEST(TopKSelection, EmptyResults) {
    using W = TypeParam;
    const auto a = det_of<W>(0, 0), b = det_of<W>(1, 1), core = det_of<W>(2, 2);
    const std::vector<DeterminantT<W>> dets{a, b};
    const std::vector<double> c{0.5, 0.5};
    // Empty list, k = 0 and an all-core list give nothing, not even the core.
    EXPECT_TRUE(select_top_k_dets<W>({}, {}, 3, {core}, true).empty());
    EXPECT_TRUE(select_top_k_dets<W>(dets, c, 0, {core}, true).empty());
    EXPECT_TRUE(select_top_k_dets<W>(dets, c, 5, {a, b}, true).empty());
}

TEST(TopKSelectionOne, KAboveSizeKeepsAllInListOrder) {
    using W = SpinString<1>;
    std::vector<DeterminantT<W>> dets;
    std::vector<double> c;
    for (int i = 0; i < 6; ++i) {
        dets.push_back(det_of<W>(i, 5 - i));
        // Magnitudes run 0.2, 0.1, 0, 0.2, 0.1, 0, so output ranked by magnitude would differ from
        // list order and fail the comparison.
        c.push_back(0.1 * (i % 3) - 0.2);
    }
    // The largest 64-bit k would wrap around if anything were added to it.
    for (std::uint64_t k : std::vector<std::uint64_t>{6, 7, 1000, std::numeric_limits<std::uint64_t>::max()})
        EXPECT_EQ(select_top_k_dets<W>(dets, c, k, {}, false), dets) << k;

    // Behind the core part, and a core member absent from dets still comes back.
    const auto outside = det_of<W>(9, 9);
    const auto r = select_top_k_dets<W>(dets, c, 100, {dets[2], outside}, true);
    // Two core members plus the five entries of dets that are not in the core.
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(sorted<W>({r[0], r[1]}), sorted<W>({dets[2], outside}));
    std::vector<DeterminantT<W>> rest(dets);
    rest.erase(rest.begin() + 2);
    EXPECT_EQ(std::vector<DeterminantT<W>>(r.begin() + 2, r.end()), rest);
}

// Many equal magnitudes at the cut: exactly k are kept, none smaller than any
// left out; signs and -0.0 do not matter.
TEST(TopKSelectionOne, TiesAtTheCut) {
    using W = SpinString<1>;
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<DeterminantT<W>> dets;
        std::vector<double> c;
        for (int i = 0; i < 40; ++i) {
            // The pair (i % 20, i / 20) is different for all 40 values of i, which lets the lookup
            // by value below recover a unique index.
            dets.push_back(det_of<W>(i % 20, i / 20));
            // Just four magnitudes, 0 to 0.75, are shared by 40 entries, so the cut usually falls
            // inside a group of equals.
            const double mag = 0.25 * static_cast<double>(rng() % 4);
            c.push_back(mag == 0.0 && (rng() & 1) ? -0.0 : ((rng() & 1) ? mag : -mag));
        }
        // k stays within 1 to 39, so at least one entry is kept and one left out, and both
        // extremes below get real values.
        const std::uint64_t k = 1 + rng() % 39;
        const auto r = select_top_k_dets<W>(dets, c, k, {}, false);
        ASSERT_EQ(r.size(), k);
        std::vector<bool> kept(dets.size(), false);
        for (const auto& d : r) {
            const auto it = std::find(dets.begin(), dets.end(), d);
            ASSERT_NE(it, dets.end());
            const auto i = static_cast<std::size_t>(it - dets.begin());
            ASSERT_FALSE(kept[i]);
            kept[i] = true;
        }
        double min_kept = 1e9, max_left = -1.0;
        for (std::size_t i = 0; i < dets.size(); ++i) {
            if (kept[i])
                min_kept = std::min(min_kept, std::fabs(c[i]));
            else
                max_left = std::max(max_left, std::fabs(c[i]));
        }
        EXPECT_GE(min_kept, max_left);
    }
}

TEST(TopKSelectionOne, RepeatedDeterminantIsTwoCandidates) {
    using W = SpinString<1>;
    // Candidates are list positions, not distinct determinants: 0.9 and -0.8 both belong to a and
    // both beat 0.1, so a is returned twice.
    const auto a = det_of<W>(0, 0), b = det_of<W>(1, 1);
    EXPECT_EQ(select_top_k_dets<W>({a, b, a}, {0.9, 0.1, -0.8}, 2, {}, false),
              (std::vector<DeterminantT<W>>{a, a}));
}

// NaN ranks below every number, so it is kept only when k reaches it.
TEST(TopKSelectionOne, NanCoefficientsRankLast) {
    using W = SpinString<1>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<DeterminantT<W>> dets;
    for (int i = 0; i < 8; ++i) dets.push_back(det_of<W>(i, i));
    // Five entries are numbers, so k = 5 must take exactly those, including the plain 0.0. NaN
    // compares false with everything, so ordering by a bare magnitude comparison would break the
    // strict weak ordering that standard sorting algorithms require.
    const std::vector<double> c{nan, 0.0, 0.3, nan, -0.7, nan, 1e-300, 0.2};
    const auto r = select_top_k_dets<W>(dets, c, 5, {}, false);
    EXPECT_EQ(sorted(r), sorted<W>({dets[1], dets[2], dets[4], dets[6], dets[7]}));
    EXPECT_EQ(select_top_k_dets<W>(dets, c, 8, {}, false).size(), 8u);
    const std::vector<double> all_nan(8, nan);
    EXPECT_EQ(select_top_k_dets<W>(dets, all_nan, 3, {}, false).size(), 3u);
}

TEST(TopKSelectionOne, CoefficientLengths) {
    using W = SpinString<1>;
    // The surplus 99.0 has no determinant; were it ranked, it would take the single place that
    // belongs to b with 0.2.
    const auto a = det_of<W>(0, 0), b = det_of<W>(1, 1);
    // Surplus coefficients are ignored; too few are refused.
    EXPECT_EQ(select_top_k_dets<W>({a, b}, {0.1, 0.2, 99.0}, 1, {}, false),
              (std::vector<DeterminantT<W>>{b}));
    EXPECT_THROW(select_top_k_dets<W>({a, b}, {0.1}, 1, {}, false), std::invalid_argument);
}
