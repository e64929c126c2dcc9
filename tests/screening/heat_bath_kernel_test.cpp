/*
 * Checks heat_bath_expand, which lists the single and double excitations of a determinant whose
 * Hamiltonian element exceeds a threshold, against brute-force enumeration. A System supplies
 * random integrals, from which detect_sparsity and precompute_double_exc_table derive the kernel's
 * lookup data; reference_children then filters the full excitation list with compute_H_ij, and
 * expect_same_children compares both sets. Most comparisons run twice, once with the sparse
 * integral lists and once with a null pointer, which selects the dense scan. Separate tests use
 * hand-built integrals or tables to pin down thresholds, emission order and refused inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "../core/dense_integrals.hpp"
#include "../core/model_integrals.hpp"
#include "../core/second_quantization.hpp"
#include "core/excitations.hpp"
#include "core/slater_condon.hpp"
#include "screening/double_excitation_table.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/sparsity_detection.hpp"

using namespace velnor_core;
using velnor_test::ActiveIntegrals;
using velnor_test::CompactIntegrals;
using velnor_test::Integrals;
using velnor_test::model_integrals;

namespace {

// Random symmetric integrals on the active orbitals of an n_orb set; every
// integral that touches another orbital is zero.
struct System {
    // Must stay declared before ints: members are initialised in declaration order, and ints is
    // built from act.c.
    ActiveIntegrals act;
    Integrals ints;

    System(int n_orb, std::vector<int> active, unsigned seed)
        : act(active, CompactIntegrals::random(static_cast<int>(active.size()), seed)),
          ints(model_integrals(n_orb, active, act.c)) {}
};

template <class W>
using ChildMap = std::map<DeterminantT<W>, double>;

// Reference: every single and double excitation of det whose changed
// orbitals are all attentive, with |<det|H|child>| > threshold.
template <class W>
ChildMap<W> reference_children(const DeterminantT<W>& det, const System& sys, double threshold,
                               const std::unordered_set<int>& attentive) {
    // A negative threshold keeps zero elements as well, since the comparison below is strict;
    // callers pass -1 to obtain the complete list.
    ChildMap<W> out;
    for (const auto& d : generate_excitations(det, sys.ints.n)) {
        bool inside = true;
        // An empty set means no restriction, not that nothing may move.
        if (!attentive.empty()) {
            // The XOR holds both the vacated and the filled orbitals, so a move counts as inside
            // only if its source and its target are attentive.
            for_each_set_bit(bit_xor(d.alpha, det.alpha),
                             [&](int p) { inside = inside && attentive.count(p); });
            for_each_set_bit(bit_xor(d.beta, det.beta),
                             [&](int p) { inside = inside && attentive.count(p); });
        }
        if (!inside) continue;
        const double v = compute_H_ij(det, d, sys.ints.h1, sys.ints.eri);
        if (std::fabs(v) > threshold) out[d] = v;
    }
    return out;
}

template <class W>
void expect_same_children(const ConnectedDeterminants<W>& got, const ChildMap<W>& expected,
                          const std::string& where) {
    // Collects what was emitted. A repeated child fails the emplace, and since each child must
    // also be expected, equal sizes at the end prove the two sets equal. The ASSERT macros leave
    // only this helper, so the caller goes on with its next case.
    ChildMap<W> seen;
    for (const auto& [child, value] : got) {
        ASSERT_TRUE(seen.emplace(child, value).second) << where << ": child emitted twice";
        const auto it = expected.find(child);
        ASSERT_TRUE(it != expected.end())
            << where << ": unexpected child, value " << value;
        // The kernel may sum its terms in another order than compute_H_ij, so values are compared
        // within a tolerance.
        EXPECT_NEAR(value, it->second, 1e-12) << where;
    }
    EXPECT_EQ(seen.size(), expected.size()) << where << ": children missed";
}

// Random determinants over the active orbitals with the given counts.
template <class W>
std::vector<DeterminantT<W>> sample_determinants(const std::vector<int>& active, int n_alpha,
                                                 int n_beta, int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<DeterminantT<W>> out;
    for (int k = 0; k < count; ++k) {
        // Neither count may exceed the number of active orbitals, or the loops below would index
        // past the end of orbs.
        std::vector<int> orbs = active;
        DeterminantT<W> d{};
        std::shuffle(orbs.begin(), orbs.end(), rng);
        for (int x = 0; x < n_alpha; ++x) set_bit(d.alpha, orbs[x]);
        // A second shuffle makes the beta occupation independent of the alpha one.
        std::shuffle(orbs.begin(), orbs.end(), rng);
        for (int x = 0; x < n_beta; ++x) set_bit(d.beta, orbs[x]);
        out.push_back(d);
    }
    return out;
}

struct Counts {
    int n_alpha, n_beta;
};
// The uneven pairs cover missing groups: one alpha electron allows no alpha-alpha double, {3, 0}
// has no beta moves, {8, 1} leaves a single alpha hole among nine orbitals, and {0, 0} has nothing
// to excite.
const Counts kCounts[] = {{3, 3}, {4, 2}, {1, 3}, {3, 0}, {8, 1}, {0, 0}};

template <int K>
void check_screened_children(const std::vector<int>& active, int n_orb, unsigned seed) {
    using W = SpinString<K>;
    const System sys(n_orb, active, seed);
    const SparsityInfo sparsity = detect_sparsity(n_orb, sys.ints.h1, sys.ints.eri);
    // A cutoff of 0 drops only zero elements from the table, so it loses nothing at the thresholds
    // tested below, which are zero or higher.
    const DoubleExcTable table = precompute_double_exc_table(n_orb, sys.ints.eri, {}, 0.0);
    const std::unordered_set<int> none;
    for (const Counts& c : kCounts) {
        // Skips {8, 1} when only seven orbitals are active.
        if (c.n_alpha > static_cast<int>(active.size())) continue;
        for (const auto& det : sample_determinants<W>(active, c.n_alpha, c.n_beta, 3, seed + 1)) {
            // Taken at threshold -1, so it also holds the elements that a screened call leaves
            // out, which the bound check needs.
            const auto all = reference_children(det, sys, -1.0, none);
            for (double t : {0.0, 0.05, 0.3}) {
                const auto expected = reference_children(det, sys, t, none);
                // Largest |element| at or below t: what a lower threshold can still reach.
                double below = 0.0;
                // With elements 0.02, 0.04 and 0.1 and t = 0.05, below becomes 0.04; it stays 0
                // when nothing lies at or under t.
                for (const auto& [child, v] : all)
                    if (std::fabs(v) <= t) below = std::max(below, std::fabs(v));
                for (const SparsityInfo* s : {&sparsity, static_cast<const SparsityInfo*>(nullptr)}) {
                    const std::string where = "K=" + std::to_string(K) + " n_a=" +
                                              std::to_string(c.n_alpha) + " n_b=" +
                                              std::to_string(c.n_beta) + " t=" + std::to_string(t) +
                                              (s ? " lists" : " dense");
                    expect_same_children<W>(heat_bath_expand(det, n_orb, table, sys.ints.h1,
                                                             sys.ints.eri, t, none, s),
                                            expected, where);
                    // Below a ceiling: the children between the threshold and it.
                    for (double ceiling : {0.05, 0.3, 1e300}) {
                        // A band whose ceiling is not above the threshold would be empty, so t =
                        // 0.3 is tested with 1e300 alone.
                        if (ceiling <= t) continue;
                        ChildMap<W> band;
                        // The band excludes the threshold but includes the ceiling: with t = 0.05
                        // and ceiling 0.3, an element of exactly 0.3 belongs to it.
                        for (const auto& [child, v] : expected)
                            if (std::fabs(v) <= ceiling) band.emplace(child, v);
                        // A negative start makes the check below fail if the kernel never writes
                        // the bound, because below is at least 0.
                        double unreached = -1.0;
                        expect_same_children<W>(
                            heat_bath_expand(det, n_orb, table, sys.ints.h1, sys.ints.eri, t, none,
                                             s, ceiling, &unreached),
                            band, where + " ceiling=" + std::to_string(ceiling));
                        // The slack absorbs rounding differences between the kernel's elements and
                        // those of compute_H_ij. The bound may exceed the largest omitted element,
                        // but must not pass the threshold.
                        EXPECT_GE(unreached, below - 1e-15) << where;
                        EXPECT_LE(unreached, t) << where;
                    }
                }
            }
        }
    }
}

}  // namespace

// With threshold 0 the kernel gives exactly the connected singles and doubles;
// with a threshold exactly those above it, and below a ceiling those up to
// it; by integral lists and by dense scan. The bound it reports on the
// elements it left out lies between the largest of them and the threshold.
TEST(HeatBathExpand, ChildrenAreTheConnectedDeterminantsAboveThreshold) {
    // The same nine orbitals run at widths of one, two and eight words, so unused high words must
    // not change the result.
    const std::vector<int> orbitals = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    check_screened_children<1>(orbitals, 9, 11);
    check_screened_children<2>(orbitals, 9, 12);
    check_screened_children<8>(orbitals, 9, 13);
}

// Orbitals on both sides of the first word boundary of a two-word string.
TEST(HeatBathExpand, AcrossWordBoundary) {
    // Orbitals 62 and 63 are the top bits of the first word, 64 and 65 the bottom bits of the
    // second. The 59 inactive orbitals have only zero integrals, so any child that uses one would
    // be reported as unexpected.
    check_screened_children<2>({0, 2, 60, 62, 63, 64, 65}, 66, 21);
}

TEST(HeatBathExpand, AttentiveOrbitalsRestrictEveryMove) {
    using W = SpinString<2>;
    const std::vector<int> orbitals = {0, 1, 2, 3, 4, 5, 6, 7};
    const System sys(8, orbitals, 5);
    const SparsityInfo sparsity = detect_sparsity(8, sys.ints.h1, sys.ints.eri);
    // Orbitals 0, 3 and 7 are left out. The table takes this list and the kernel takes the set
    // made from it; both must name the same orbitals, or the table would lack pairs that the
    // kernel may use.
    const std::vector<std::int32_t> attentive_list = {6, 1, 2, 4, 5};
    const std::unordered_set<int> attentive(attentive_list.begin(), attentive_list.end());
    const DoubleExcTable table = precompute_double_exc_table(8, sys.ints.eri, attentive_list, 0.0);
    for (const auto& det : sample_determinants<W>(orbitals, 3, 3, 6, 8)) {
        for (double t : {0.0, 0.1}) {
            const auto expected = reference_children(det, sys, t, attentive);
            for (const SparsityInfo* s : {&sparsity, static_cast<const SparsityInfo*>(nullptr)})
                expect_same_children<W>(heat_bath_expand(det, 8, table, sys.ints.h1, sys.ints.eri,
                                                         t, attentive, s),
                                        expected, s ? "lists" : "dense");
        }
    }
    // No attentive orbital occupied: nothing moves.
    DeterminantT<W> det{};
    // The occupied orbitals are exactly those outside the attentive set, so there is no allowed
    // source even though allowed targets are free.
    for (int p : {0, 3, 7}) set_bit(det.alpha, p);
    set_bit(det.beta, 3);
    EXPECT_TRUE(heat_bath_expand(det, 8, table, sys.ints.h1, sys.ints.eri, 0.0, attentive, &sparsity)
                    .empty());
    // Members outside the orbitals restrict nothing further and are never targets.
    std::unordered_set<int> with_stray = attentive;
    // Bit 70 exists in a two-word string but lies beyond the eight orbitals, so the orbital count,
    // not the string width, has to limit the targets. The negative member must not become an index
    // either.
    with_stray.insert(70);
    with_stray.insert(-3);
    for (const auto& d : sample_determinants<W>(orbitals, 3, 2, 3, 9))
        expect_same_children<W>(heat_bath_expand(d, 8, table, sys.ints.h1, sys.ints.eri, 0.0,
                                                 with_stray, nullptr),
                                reference_children(d, sys, 0.0, attentive), "stray members");
}

// On-site two-electron integrals only: singles towards the h1 neighbours,
// valued +-h1, and no doubles.
TEST(HeatBathExpand, DiagonalOnlyIntegrals) {
    using W = SpinString<1>;
    const int n = 6;
    System sys(n, {0, 1, 2, 3, 4, 5}, 1);
    // Clears the random values but keeps the dimensions, so the loops below define the whole
    // model.
    for (auto& v : sys.ints.eri) v = 0.0;
    for (auto& row : sys.ints.h1)
        for (auto& v : row) v = 0.0;
    for (int i = 0; i < n; ++i) {
        sys.ints.g(i, i, i, i) = 3.0;
        sys.ints.h1[i][i] = 0.1 * i;
        if (i + 1 < n) sys.ints.set_h1(i, i + 1, -1.0 - 0.1 * i);
    }
    // Closes the chain into a ring; at 0.25 this coupling just passes the threshold of 0.2 and
    // adds the moves 0->5.
    sys.ints.set_h1(0, 5, 0.25);
    const SparsityInfo sparsity = detect_sparsity(n, sys.ints.h1, sys.ints.eri);
    // Without this flag the call below would not exercise the on-site case, so the test stops
    // here.
    ASSERT_TRUE(sparsity.diagonal);
    const DoubleExcTable table = precompute_double_exc_table(n, sys.ints.eri, {}, 0.0);
    EXPECT_TRUE(table.empty());
    // Alpha occupies 0, 2 and 4, beta occupies 0 and 1; the beta move 0->1 is therefore blocked.
    DeterminantT<W> det{0b010101UL, 0b000011UL};
    const auto got = heat_bath_expand(det, n, table, sys.ints.h1, sys.ints.eri, 0.2, {}, &sparsity);
    int alpha_moves = 0;
    for (const auto& [child, value] : got) {
        // One moved electron clears one bit and sets another, so a sum of 2 over both spins means
        // a single; a double would give 4.
        EXPECT_EQ(popcount(bit_xor(child.alpha, det.alpha)) + popcount(bit_xor(child.beta, det.beta)), 2);
        EXPECT_DOUBLE_EQ(value, compute_H_ij(det, child, sys.ints.h1, sys.ints.eri));
        // An unchanged beta string means the alpha electron moved; the comparison adds 1 or 0.
        alpha_moves += child.beta == det.beta;
    }
    // alpha 0->1, 2->1, 2->3, 4->3, 4->5, 0->5; beta 1->2, 0->5.
    EXPECT_EQ(alpha_moves, 6);
    EXPECT_EQ(got.size(), 8u);
}

TEST(HeatBathExpand, ThresholdEdges) {
    using W = SpinString<1>;
    const int n = 7;
    const System sys(n, {0, 1, 2, 3, 4, 5, 6}, 3);
    const SparsityInfo sparsity = detect_sparsity(n, sys.ints.h1, sys.ints.eri);
    const DoubleExcTable table = precompute_double_exc_table(n, sys.ints.eri, {}, 0.0);
    // Alpha holds 0, 1 and 4, beta holds 0, 2 and 3. Only alpha contains the pair {0, 1} that the
    // hand-written table uses further down.
    const DeterminantT<W> det{0b0010011UL, 0b0001101UL};

    // With no electrons there is no source orbital, so even a threshold that admits zero elements
    // yields no child.
    EXPECT_TRUE(heat_bath_expand(DeterminantT<W>{}, n, table, sys.ints.h1, sys.ints.eri, -1.0, {},
                                 &sparsity)
                    .empty());
    // A NaN threshold (0 / 0 from a zero coefficient) lets nothing through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(heat_bath_expand(det, n, table, sys.ints.h1, sys.ints.eri, nan, {}, &sparsity).empty());
    EXPECT_TRUE(heat_bath_expand(det, n, table, sys.ints.h1, sys.ints.eri, nan, {}, nullptr).empty());

    // Below zero, with a table of every target pair and the dense scan: every
    // single and double once, zero elements included.
    Integrals zero(n);
    // Since |0| > -1 holds, this table lists each target pair although the integrals are all zero.
    const DoubleExcTable all_pairs = precompute_double_exc_table(n, zero.eri, {}, -1.0);
    const auto everything = heat_bath_expand(det, n, all_pairs, zero.h1, zero.eri, -1.0, {}, nullptr);
    ChildMap<W> seen;
    for (const auto& [child, value] : everything) {
        EXPECT_EQ(value, 0.0);
        EXPECT_TRUE(seen.emplace(child, value).second);
    }
    // 3 alpha, 3 beta in 7: singles 2*3*4, same-spin doubles 2*3*6, opposite 12*12.
    EXPECT_EQ(everything.size(), 24u + 36u + 144u);
    EXPECT_EQ(everything.size(), count_excitations(det, n));

    // The walk of a pair's list ends at its first entry not above the
    // threshold, even when a larger one follows.
    DoubleExcTable unsorted;
    // With zero integrals, these two entries are the sole source of children. At threshold 0.1 the
    // first entry, 0.1, is not above it and ends the walk before 0.9; at 0.05 both pass.
    unsorted[{0, 1}] = {DoubleExcEntry{0.1, 3, 2}, DoubleExcEntry{0.9, 6, 5}};
    const auto walked = heat_bath_expand(det, n, unsorted, zero.h1, zero.eri, 0.1, {}, nullptr);
    EXPECT_TRUE(walked.empty());
    const auto first = heat_bath_expand(det, n, unsorted, zero.h1, zero.eri, 0.05, {}, nullptr);
    ASSERT_EQ(first.size(), 2u);  // alpha 0,1 -> 2,3 and -> 5,6, in list order
    // Electrons 0 and 1 leave for 2 and 3 while the one in 4 stays, which gives bits 2, 3 and 4.
    EXPECT_EQ(first[0].first.alpha, 0b0011100UL);
    EXPECT_EQ(first[1].first.alpha, 0b1110000UL);

    // A child whose |element| equals the threshold is not emitted.
    const auto at_zero = heat_bath_expand(det, n, table, sys.ints.h1, sys.ints.eri, 0.0, {}, nullptr);
    // Every seventh child is enough as a sample, since each costs two more expansions.
    for (std::size_t k = 0; k < at_zero.size(); k += 7) {
        // Reuses the emitted value itself as the threshold, so the strict comparison meets exact
        // equality. The list route must not come out even slightly larger than the dense scan, or
        // it would emit the child again.
        const double t = std::fabs(at_zero[k].second);
        for (const SparsityInfo* s : {&sparsity, static_cast<const SparsityInfo*>(nullptr)})
            for (const auto& [child, value] :
                 heat_bath_expand(det, n, table, sys.ints.h1, sys.ints.eri, t, {}, s)) {
                EXPECT_GT(std::fabs(value), t);
                EXPECT_FALSE(child == at_zero[k].first);
            }
    }
}

// Groups in order: alpha-alpha, beta-beta, alpha-beta doubles, alpha singles, beta singles.
TEST(HeatBathExpand, EmissionOrder) {
    using W = SpinString<1>;
    const System sys(8, {0, 1, 2, 3, 4, 5, 6, 7}, 4);
    const SparsityInfo sparsity = detect_sparsity(8, sys.ints.h1, sys.ints.eri);
    const DoubleExcTable table = precompute_double_exc_table(8, sys.ints.eri, {}, 0.0);
    const DeterminantT<W> det{0b00100111UL, 0b00011011UL};
    for (const SparsityInfo* s : {&sparsity, static_cast<const SparsityInfo*>(nullptr)}) {
        int last = 0;
        int groups_seen = 0;
        for (const auto& [child, value] :
             heat_bath_expand(det, 8, table, sys.ints.h1, sys.ints.eri, 0.0, {}, s)) {
            const int da = popcount(bit_xor(child.alpha, det.alpha));
            const int db = popcount(bit_xor(child.beta, det.beta));
            // A double within one spin changes four bits there, an opposite-spin double two in
            // each string, and a single two in one string alone.
            const int group = da == 4 ? 0 : db == 4 ? 1 : (da == 2 && db == 2) ? 2 : da == 2 ? 3 : 4;
            EXPECT_GE(group, last);
            // The second condition counts the first child's group, which otherwise would be missed
            // because last already starts at 0.
            if (group != last || groups_seen == 0) ++groups_seen;
            last = group;
        }
        // The order check alone would pass on an incomplete list, so all five groups must also
        // occur.
        EXPECT_EQ(groups_seen, 5);
    }
}

TEST(HeatBathExpand, RefusesInputsThatDoNotFitTheOrbitals) {
    using W = SpinString<1>;
    const System sys(5, {0, 1, 2, 3, 4}, 2);
    const SparsityInfo sparsity = detect_sparsity(5, sys.ints.h1, sys.ints.eri);
    const DoubleExcTable table = precompute_double_exc_table(5, sys.ints.eri, {}, 0.0);
    const DeterminantT<W> det{0b00011UL, 0b00101UL};
    const auto& h1 = sys.ints.h1;
    const auto& eri = sys.ints.eri;
    // Alpha occupies orbital 5, while five orbitals allow only 0 to 4.
    EXPECT_THROW(heat_bath_expand(DeterminantT<W>{0b100001UL, 1UL}, 5, table, h1, eri, 0.0, {},
                                  &sparsity),
                 std::invalid_argument);
    EXPECT_THROW(heat_bath_expand(det, 65, table, h1, eri, 0.0, {}, nullptr), std::invalid_argument);
    // The determinant itself fits in four orbitals; it is the data sized for five that does not
    // match.
    EXPECT_THROW(heat_bath_expand(det, 4, table, h1, eri, 0.0, {}, nullptr), std::invalid_argument);
    auto short_eri = eri;
    // Five orbitals already have 120 integrals that are distinct under the eightfold symmetry, so
    // 100 values cannot be enough.
    short_eri.resize(100);
    EXPECT_THROW(heat_bath_expand(det, 5, table, h1, short_eri, 0.0, {}, nullptr),
                 std::invalid_argument);
    DoubleExcTable stray = table;
    // Target 40 does not exist among five orbitals. The entry sits at the head of the list for {0,
    // 1}, a pair that alpha occupies, with a value far above the threshold, so the walk meets it
    // first.
    stray[{0, 1}].insert(stray[{0, 1}].begin(), DoubleExcEntry{9.0, 40, 3});
    EXPECT_THROW(heat_bath_expand(det, 5, stray, h1, eri, 0.0, {}, &sparsity), std::invalid_argument);
    SparsityInfo fewer = sparsity;
    // Leaves the lists one short of the orbital count.
    fewer.eri_by_orbital.pop_back();
    EXPECT_THROW(heat_bath_expand(det, 5, table, h1, eri, 0.0, {}, &fewer), std::invalid_argument);
    SparsityInfo stray_entry = sparsity;
    // Placed first in the list of orbital 0, which both spins occupy, so the expansion comes
    // across the index 70.
    stray_entry.eri_by_orbital[0].insert(stray_entry.eri_by_orbital[0].begin(),
                                         SparseEriEntry{9.0, 70, 2, 1});
    EXPECT_THROW(heat_bath_expand(det, 5, table, h1, eri, 0.0, {}, &stray_entry),
                 std::invalid_argument);
}
