/*
 * Checks the array helpers that group, sort, split and compress determinant data, mostly by
 * rebuilding the expected answer in a slower, simpler way and comparing. Keys and strings come
 * from seeded generators, so a failing case repeats on the next run. The grouping and adjacency
 * tests take their expected values from the engine's own spin-string index and alpha topology,
 * while the manifest and compression tests recount totals from the raw input. Where the helper may
 * choose its own order, results are compared as sets or multisets.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "../selection/model_systems.hpp"
#include "gpu_helpers/alpha_adjacency.hpp"
#include "gpu_helpers/key_grouping.hpp"
#include "gpu_helpers/mini_task_manifest.hpp"
#include "gpu_helpers/parallel_argsort.hpp"
#include "gpu_helpers/size_limits.hpp"
#include "gpu_helpers/tailfloat.hpp"
#include "hamiltonian/spin_string_index.hpp"
#include "selection/alpha_topology.hpp"

using namespace velnor_core;

namespace {

// Sets the OpenMP thread count for one scope. The old maximum is read in the initializer list,
// before the body changes it, and the destructor puts it back even when a failed ASSERT leaves the
// test early.
class ThreadCount {
public:
    explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

// Keys from a small pool (many repeats), half of them with the top bit set.
std::vector<std::uint64_t> random_keys(std::size_t n, unsigned seed) {
    // Two draws are used per key: one picks a value in 0..4999, the next decides the top bit. That
    // gives at most 10000 distinct keys, so 100000 keys must repeat. A signed comparison would put
    // the keys with the top bit first, an unsigned one puts them last, so a sort that treats them
    // as signed shows up.
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> keys(n);
    for (auto& k : keys) {
        k = rng() % 5000;
        if (rng() & 1) k |= std::uint64_t{1} << 63;
    }
    return keys;
}

// Random strings of n_el electrons among orbitals 0..63 (top bit included).
std::vector<std::uint64_t> random_strings(std::size_t n, int n_el, int n_orb, unsigned seed) {
    // Orbitals are drawn until n_el distinct bits are set; drawing an occupied orbital again
    // changes nothing and the loop goes on. This needs n_el <= n_orb, otherwise the loop never
    // ends, and n_orb <= 64 for the shift. The strings themselves may repeat: 5 electrons in 12
    // orbitals allow 792 strings, so 3000 draws contain duplicates.
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t s = 0;
        while (__builtin_popcountll(s) < n_el) s |= std::uint64_t{1} << (rng() % n_orb);
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(ParallelArgsort, GivesTheStableSortKeySequenceOnOneAndFourThreads) {
    for (int threads : {1, 4}) {
        // Sizes 0 and 1 leave nothing to compare. Of the large sizes, 100000 divides evenly among
        // four threads and 99999 leaves a remainder of 3.
        for (std::int64_t n : {0, 1, 99999, 100000}) {
            const ThreadCount guard(threads);
            const std::vector<std::uint64_t> keys = random_keys(static_cast<std::size_t>(n), 7);
            // The comparator sees positions, not keys, so the result is a list of positions into
            // keys.
            const std::vector<std::int64_t> idx = parallel_argsort(
                n, [&](std::int64_t i, std::int64_t j) { return keys[i] < keys[j]; });
            std::vector<std::uint64_t> expected = keys;
            std::stable_sort(expected.begin(), expected.end());
            std::vector<std::uint64_t> got;
            // Comparing the keys read through idx leaves the order of positions with equal keys
            // open; a tie may come out either way and still pass.
            for (std::int64_t i : idx) got.push_back(keys[i]);
            EXPECT_EQ(got, expected) << threads << " threads, n = " << n;
            std::vector<std::int64_t> sorted_idx = idx;
            std::sort(sorted_idx.begin(), sorted_idx.end());
            // The sorted positions must be exactly 0..n-1. The key comparison alone would miss a
            // position used twice: if keys[3] equals keys[8], listing 3 twice and dropping 8 gives
            // the same key sequence.
            for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(sorted_idx[i], i);
        }
    }
}

TEST(SizeLimits, RefuseCountsAndPositionsBeyondInt32) {
    // Held as int64 so that top + 1 is the real value 2147483648 and does not overflow in the test
    // itself.
    const std::int64_t top = std::numeric_limits<std::int32_t>::max();
    EXPECT_NO_THROW(check_manifest_group_counts(top, top));
    EXPECT_THROW(check_manifest_group_counts(top + 1, 0), std::overflow_error);
    EXPECT_THROW(check_manifest_group_counts(0, top + 1), std::overflow_error);
    EXPECT_NO_THROW(check_tailfloat_length(top));
    EXPECT_THROW(check_tailfloat_length(top + 1), std::overflow_error);
    EXPECT_NO_THROW(check_adjacency_count(top));
    EXPECT_THROW(check_adjacency_count(top + 1), std::overflow_error);
    // The pointer is null, so the count has to be refused before a string is read; the next line
    // does the same for an orbital count of 65, one more than a 64-bit string can hold.
    EXPECT_THROW(check_adjacency_arguments(nullptr, top + 1, 10), std::overflow_error);
    EXPECT_THROW(check_adjacency_arguments(nullptr, 1, 65), std::invalid_argument);
    EXPECT_NO_THROW(check_int32_position(top, "x"));
    // The int32 range is not symmetric: -top - 1 = -2147483648 still fits, and -top - 2 is the
    // first value below it.
    EXPECT_NO_THROW(check_int32_position(-top - 1, "x"));
    EXPECT_THROW(check_int32_position(top + 1, "x"), std::overflow_error);
    EXPECT_THROW(check_int32_position(-top - 2, "x"), std::overflow_error);
    // That this call throws is already expected above; the block pins the exact message text.
    try {
        check_manifest_group_counts(top + 1, 0);
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "n_alpha or n_beta exceeds INT32_MAX; ManifestItem.gid needs int64");
    }
}

// Groups by either spin equal the engine's spin-string index up to order.
TEST(KeyGrouping, EqualsTheSpinStringIndex) {
    // Two kinds of input share one list: a small model space, then random pairs whose alpha
    // strings reach orbital 63 and whose beta strings, confined to 12 orbitals, repeat often.
    // Grouping by beta therefore gives large groups.
    std::vector<Determinant<1>> spaces = velnor_test::full_space<unsigned long>(6, 3, 2);
    {
        const auto a = random_strings(3000, 5, 64, 3), b = random_strings(3000, 5, 12, 4);
        for (std::size_t i = 0; i < a.size(); ++i) spaces.push_back({a[i], b[i]});
    }
    // The same determinants are grouped twice, with key and partner exchanging roles on the second
    // pass.
    for (bool by_alpha : {true, false}) {
        std::vector<std::uint64_t> keys, partners;
        for (const auto& d : spaces) {
            keys.push_back(by_alpha ? d.alpha : d.beta);
            partners.push_back(by_alpha ? d.beta : d.alpha);
        }
        const KeyGrouping grouping = groupby_cpp(keys, partners, false);
        const SpinStringIndex<unsigned long> index = index_spin_strings(spaces, by_alpha);
        // Fatal on purpose: with equal counts, strictly ascending group keys and a successful
        // lookup for each group below, the two sides hold the same strings.
        ASSERT_EQ(grouping.groups.size(), index.size());
        for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
            const KeyGroup& group = grouping.groups[g];
            if (g > 0) {
                // Strictly less, not less or equal: two neighbouring groups with the same key
                // would mean that one group had been split.
                EXPECT_LT(grouping.groups[g - 1].key, group.key);
            }
            EXPECT_EQ(grouping.group_keys[g], group.key);
            EXPECT_EQ(grouping.group_ids[g], static_cast<std::int64_t>(g));
            // The index may number its strings in another order than the grouping, so the slot is
            // looked up by key instead of reusing g.
            const int slot = index.find(group.key);
            ASSERT_GE(slot, 0);
            // Pairs of partner string and position in the input. A multiset ignores the order
            // inside a group but still counts repeats, so an entry lost or listed twice makes the
            // sides differ.
            std::multiset<std::pair<std::uint64_t, std::int64_t>> got, want;
            for (std::size_t k = 0; k < group.partner_keys.size(); ++k)
                got.insert({group.partner_keys[k], group.global_indices[k]});
            for (std::size_t k = 0; k < index.members[slot].size(); ++k)
                want.insert({index.partners[slot][k], index.members[slot][k]});
            EXPECT_EQ(got, want);
            EXPECT_TRUE(std::is_sorted(group.partner_keys.begin(), group.partner_keys.end()));
        }
    }
}

// Adjacency equals the engine's alpha topology (as sets of strings), is
// symmetric, and its counters follow from the occupations.
TEST(AlphaAdjacency, EqualsTheAlphaTopology) {
    struct Case {
        std::vector<std::uint64_t> strings;
        int n_orb;
    };
    std::vector<Case> cases;
    {
        std::set<std::uint64_t> full;
        // Many determinants can share one alpha string. Passing them through a set leaves distinct
        // strings in ascending unsigned order, the form in which all three cases hand their
        // strings to adjacency_cpp.
        for (const auto& d : velnor_test::full_space<unsigned long>(8, 3, 0)) full.insert(d.alpha);
        cases.push_back({{full.begin(), full.end()}, 8});
        // With 64 orbitals the strings use the top bit, and the orbital mask further down needs
        // its special case.
        const auto r = random_strings(4000, 4, 64, 11);
        const std::set<std::uint64_t> distinct(r.begin(), r.end());
        cases.push_back({{distinct.begin(), distinct.end()}, 64});
        const auto low = random_strings(2000, 4, 40, 12);
        const std::set<std::uint64_t> low_distinct(low.begin(), low.end());
        cases.push_back({{low_distinct.begin(), low_distinct.end()}, 40});
    }
    for (const Case& c : cases) {
        const std::int64_t n = static_cast<std::int64_t>(c.strings.size());
        std::vector<std::int64_t> offsets;
        std::vector<std::int32_t> neighbours;
        const AdjacencyCounts counts =
            adjacency_cpp(c.strings.data(), n, c.n_orb, offsets, neighbours, false);
        // All beta strings are zero, so the determinants differ in alpha alone and the topology
        // describes the same strings as the adjacency.
        std::vector<Determinant<1>> dets;
        for (std::uint64_t s : c.strings) dets.push_back({s, 0UL});
        const AlphaTopology<unsigned long> topology = build_alpha_topology(dets, c.n_orb);
        // Shifting a 64-bit one by 64 is undefined, so 64 orbitals take the all-ones mask
        // directly; 8 orbitals give (1 << 8) - 1 = 255.
        const std::uint64_t within = c.n_orb >= 64 ? ~0UL : (1UL << c.n_orb) - 1;
        std::int64_t candidates = 0;
        std::set<std::pair<std::int64_t, std::int64_t>> pairs;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint64_t s = c.strings[i];
            // Moving one electron pairs an occupied orbital with an empty one below n_orb, so a
            // string with 3 of 8 orbitals occupied adds 3 * 5 = 15 candidates.
            candidates += __builtin_popcountll(s & within) * __builtin_popcountll(~s & within);
            std::set<std::uint64_t> got;
            // Row i of the adjacency is the slice offsets[i]..offsets[i + 1] of neighbours. Its
            // entries must ascend strictly, which also rules out a neighbour listed twice.
            for (std::int64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
                if (k > offsets[i]) {
                    EXPECT_LT(neighbours[k - 1], neighbours[k]);
                }
                got.insert(c.strings[neighbours[k]]);
                pairs.insert({i, neighbours[k]});
            }
            // The topology may vacate orbitals at or above n_orb; adjacency moves none.
            std::set<std::uint64_t> want;
            // s & ~t is the orbital that s gives up: from 0b0111 to 0b1011 it is 0b0100. A string
            // the topology does not know leaves want empty, and its row must then be empty too.
            if (auto it = topology.find(s); it != topology.end())
                for (std::uint64_t t : it->second)
                    if ((s & ~t & within) != 0) want.insert(t);
            ASSERT_EQ(got, want) << "string " << i;
        }
        // Each stored pair needs its mirror image. The pairs are gathered over all rows first,
        // because the mirror of a pair may sit in a later row.
        for (const auto& [i, j] : pairs) EXPECT_TRUE(pairs.count({j, i}));
        EXPECT_EQ(counts.candidates, candidates);
        EXPECT_EQ(counts.matches, offsets[n]);
        // Guards against a comparison that passes just because no string has a neighbour.
        EXPECT_GT(offsets[n], 0);
    }
}

// No orbital count below 1 and no string beyond n_orb reaches the search.
TEST(AlphaAdjacency, RefusesStringsBeyondNOrbAndNoOrbitals) {
    // The highest occupied orbitals are 1, 2 and 3. With n_orb = 3 the first two strings fit and
    // the third does not, hence index 2 in the expected message; n_orb = 4 admits all of them.
    const std::vector<std::uint64_t> strings{0b0011, 0b0101, 0b1001};
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> neighbours;
    for (int n_orb : {0, -1})
        EXPECT_THROW(adjacency_cpp(strings.data(), 3, n_orb, offsets, neighbours, false),
                     std::invalid_argument);
    try {
        adjacency_cpp(strings.data(), 3, 3, offsets, neighbours, false);
        // Without this line a call that does not throw would leave the try block quietly and the
        // test would pass.
        ADD_FAILURE() << "a string beyond n_orb was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "alpha_strings[2] occupies an orbital at or beyond n_orb = 3");
    }
    EXPECT_NO_THROW(adjacency_cpp(strings.data(), 3, 4, offsets, neighbours, false));
}

// Each unit's rows are covered once, no task exceeds the cap, counters add up.
TEST(MiniTaskManifest, CoversEveryUnitOnceWithinTheCap) {
    std::mt19937_64 rng(5);
    // The cap computed below, T + T / 2 in integer division, is 1, 10 and 150 for these three
    // values. Alpha groups reach up to 349 rows and beta groups up to 249, so splitting is
    // exercised at each T.
    for (std::int64_t T : {1, 7, 100}) {
        std::vector<std::int64_t> alpha(300), beta(200), offsets{0};
        // About a quarter of the alpha groups are forced to be empty, to check that an empty group
        // produces no unit, neither for itself nor for its neighbours.
        for (auto& s : alpha) s = rng() % 4 == 0 ? 0 : static_cast<std::int64_t>(rng() % 350);
        for (auto& s : beta) s = static_cast<std::int64_t>(rng() % 250);
        std::vector<std::int32_t> adj;
        for (std::size_t i = 0; i < alpha.size(); ++i) {
            std::set<std::int32_t> row;  // distinct neighbours, so each unit is one key
            for (int k = 0, deg = static_cast<int>(rng() % 4); k < deg; ++k)
                row.insert(static_cast<std::int32_t>(rng() % alpha.size()));
            adj.insert(adj.end(), row.begin(), row.end());
            // offsets started with a single 0 and gains one entry per group, so it ends with
            // alpha.size() + 1 entries and row i is offsets[i]..offsets[i + 1].
            offsets.push_back(static_cast<std::int64_t>(adj.size()));
        }
        const MiniTaskManifest m = manifest_cpp(alpha, beta, offsets, adj, T, false);
        // Collects the row ranges of each unit across all tasks, since the ranges of one unit may
        // land in different tasks.
        std::map<std::tuple<int, int, int>, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
        std::int64_t total = 0, ch2_items = 0, cap = T + T / 2;
        std::int64_t per_channel[4] = {0, 0, 0, 0};
        int last_channel_rank = 0;
        // Tasks must come in channel order 1, 3, 2; the rank turns that order into ascending
        // numbers.
        const std::map<int, int> rank{{1, 1}, {3, 2}, {2, 3}};
        for (const MiniTask& t : m.tasks) {
            std::int64_t cost = 0;
            const ConstSpan<ManifestItem> task_items = m.items_of(t);
            // Fatal, because the next line reads the first item of the task.
            ASSERT_FALSE(task_items.empty());
            const int channel = task_items[0].ch;
            for (const ManifestItem& it : task_items) {
                EXPECT_EQ(it.ch, channel);
                cost += it.re - it.rs;
                ranges[{it.ch, it.gid, it.adj}].push_back({it.rs, it.re});
                ch2_items += it.ch == 2;
            }
            EXPECT_EQ(cost, t.cost);
            EXPECT_LE(cost, cap);
            // rank.at throws for a channel other than 1, 2 or 3, which also keeps the per_channel
            // index below within its four slots.
            EXPECT_GE(rank.at(channel), last_channel_rank);
            last_channel_rank = rank.at(channel);
            ++per_channel[channel];
            total += cost;
        }
        std::int64_t expected_total = 0, expected_units = 0;
        // Recounts the work from the input alone. A non-empty alpha group counts once for itself
        // and once more per neighbour: 10 rows with three neighbours give 10 + 3 * 10 = 40 rows in
        // 4 units. An empty group adds nothing, whatever neighbours it has.
        for (std::size_t g = 0; g < alpha.size(); ++g) {
            expected_total += alpha[g];
            expected_units += alpha[g] > 0;
            for (std::int64_t k = offsets[g]; k < offsets[g + 1] && alpha[g] > 0; ++k) {
                expected_total += alpha[g];
                ++expected_units;
            }
        }
        for (std::int64_t s : beta) {
            expected_total += s;
            expected_units += s > 0;
        }
        EXPECT_EQ(m.total_cost, total);
        EXPECT_EQ(m.total_cost, expected_total);
        EXPECT_EQ(m.n_atoms_ch2, ch2_items);
        EXPECT_EQ(m.n_mt_ch1, per_channel[1]);
        EXPECT_EQ(m.n_mt_ch3, per_channel[3]);
        EXPECT_EQ(m.n_mt_ch2, per_channel[2]);
        // The item count worked out without building the manifest must match the items actually
        // built.
        EXPECT_EQ(manifest_item_count(alpha, beta, offsets, T),
                  static_cast<std::int64_t>(m.items.size()));
        EXPECT_EQ(m.tasks.back().end_item, static_cast<std::int64_t>(m.items.size()));
        // Each unit (channel, group, neighbour) tiles its rows in ranges of at most T.
        std::int64_t units = 0;
        for (auto& [key, list] : ranges) {
            // Tasks may list a unit's ranges in any order. Once sorted by start, each range must
            // begin where the previous one ended and the last must end at the group size, so 10
            // rows with T = 7 could be 0..7 and 7..10, with no gap or overlap.
            std::sort(list.begin(), list.end());
            const std::int64_t size = std::get<0>(key) == 3 ? beta[std::get<1>(key)]
                                                            : alpha[std::get<1>(key)];
            std::int64_t next = 0;
            for (const auto& [rs, re] : list) {
                EXPECT_EQ(rs, next);
                EXPECT_LE(re - rs, T);
                next = re;
            }
            EXPECT_EQ(next, size);
            ++units;
        }
        // The loop above sees just the units that have ranges; a unit dropped altogether shows up
        // here.
        EXPECT_EQ(units, expected_units);
    }
}

// Head entries come back exactly, tail entries at float32 rounding, and the
// tail's share of the squared norm stays within the budget.
TEST(TailFloat, RoundTripsTheHeadExactlyAndKeepsTheTailWithinBudget) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (double scale : {1e-1, 1e-3, 1e-5}) {  // the smaller scales force the search
        std::vector<double> v(20000);
        // A normal value times the exponential of another spreads the entries over many orders of
        // magnitude, so a few large ones carry much of the norm.
        for (auto& x : v) x = scale * nd(rng) * std::exp(3.0 * nd(rng));
        for (double budget : {0.01, 1e-4}) {
            const TailFloatCompressed c = tailfloat_compress(v, 0.001, budget);
            const std::vector<double> back = tailfloat_decompress(c.v32, c.head_idx, c.head_corr);
            // Marks the head positions, so the loop can tell which of the two precision rules
            // applies to an entry.
            std::vector<bool> head(v.size(), false);
            for (std::int32_t p : c.head_idx) head[p] = true;
            double total = 0, tail = 0;
            for (std::size_t i = 0; i < v.size(); ++i) {
                total += v[i] * v[i];
                if (head[i]) {
                    // Exact equality: the float32 value plus its correction has to give back the
                    // original double.
                    EXPECT_EQ(back[i], v[i]);
                } else {
                    tail += v[i] * v[i];
                    EXPECT_EQ(back[i], static_cast<double>(static_cast<float>(v[i])));
                    // An entry larger than the 0.001 passed to tailfloat_compress must be in the
                    // head, even when the budget would let it stay in the tail.
                    EXPECT_LE(std::fabs(v[i]), 0.001);
                }
            }
            // Measured on the original values, not the rounded ones: with a squared norm of 4 and
            // a budget of 0.01, the tail may hold at most 0.04.
            EXPECT_LE(tail, budget * total) << scale << " " << budget;
            EXPECT_TRUE(std::is_sorted(c.head_idx.begin(), c.head_idx.end()));
            EXPECT_EQ(c.K, static_cast<std::int64_t>(c.head_idx.size()));
        }
    }
}
