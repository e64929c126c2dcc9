/*
 * Runs the Communicator collectives on one, two and three ranks and compares what each rank
 * receives with values the test works out locally. A test passes a body to run_ranks, which runs
 * it once per rank and returns how each rank ended; those outcomes are asserted after the ranks
 * have finished. The value tests need every rank to end as ok, while the failure tests read the
 * kind and text that a rank was told about another. The partition functions that cut units into
 * blocks are tested first, without a communicator.
 */
#include "distributed/communicator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "thread_ranks.hpp"

using velnor_core::dist::Blocks;
using velnor_core::dist::Communicator;
using velnor_core::dist::FailureKind;
using velnor_test::RankOutcome;
using velnor_test::run_ranks;

namespace {

// Comparing the bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here although
// == calls them equal. memcpy reads the representation without breaking the aliasing rules.
std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

}  // namespace

TEST(DistBlocks, EvenAndWeighted) {
    // 7 = 3 * 2 + 1, so the one unit left over goes to the first block: sizes 3, 2, 2.
    EXPECT_EQ(velnor_core::dist::even_blocks(7, 3).offsets, (std::vector<std::size_t>{0, 3, 5, 7}));
    // With fewer units than parts the last blocks are empty, shown by a repeated offset: sizes 1,
    // 1, 0.
    EXPECT_EQ(velnor_core::dist::even_blocks(2, 3).offsets, (std::vector<std::size_t>{0, 1, 2, 2}));
    struct Case {
        std::vector<std::uint64_t> weights;
        int parts;
        std::vector<std::size_t> offsets;
    };
    // A list of offsets has parts + 1 entries, also when there are no units. In the heavy-unit
    // case the weights add to 16 and the first unit alone reaches the half, 8, so the cut is at 1.
    // Six units of 5 add to 30; the thirds 10 and 20 are reached after 2 and 4 units.
    const Case cases[] = {
        {{1, 1, 1, 1}, 2, {0, 2, 4}},
        {{8, 1, 1, 1, 1, 1, 1, 1, 1}, 2, {0, 1, 9}},      // one heavy unit is a block
        {{0, 0, 0}, 3, {0, 1, 2, 3}},                      // no weight: even blocks
        {{0, 0, 6, 0}, 2, {0, 3, 4}},                      // the unit that reaches half
        {{5, 5, 5, 5, 5, 5}, 3, {0, 2, 4, 6}},
        {{1, 2, 3}, 1, {0, 3}},
        {{}, 2, {0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velnor_core::dist::weighted_blocks(c.weights, c.parts).offsets, c.offsets);
}

// Every collective at 1 (no transport), 2 and 3 ranks: the same values and
// bits on every rank, sums added in rank order.
TEST(DistCommunicator, CollectivesGiveEveryRankTheSameBits) {
    for (int size : {1, 2, 3}) {
        std::vector<std::vector<double>> sums(static_cast<std::size_t>(size));
        // One closure serves all the ranks, which run it at the same time, so whatever a rank
        // changes is a local or an element of its own.
        auto body = [&](Communicator& c) {
            const int r = c.rank();
            std::vector<int> v;
            // The other ranks enter with an empty vector, so the broadcast has to carry the length
            // as well as the values. Taking the last rank as root checks that the root argument is
            // honoured.
            if (r == size - 1) v = {7, 8, 9};
            c.broadcast(v, size - 1);
            EXPECT_EQ(v, (std::vector<int>{7, 8, 9}));
            // Lengths 0, 1, 2 ...: the ranks' arrays in rank order.
            std::vector<std::uint32_t> mine(static_cast<std::size_t>(r), static_cast<std::uint32_t>(r));
            std::vector<std::size_t> counts;
            // At 3 ranks the arrays are {}, {1} and {2, 2}, so each rank must receive {1, 2, 2}.
            // Rank 0 contributes nothing but still has to take part.
            const auto all = c.gather_all(mine.data(), mine.size(), &counts);
            std::vector<std::uint32_t> expect;
            // Inserts q copies of the value q, hence nothing for rank 0.
            for (int q = 0; q < size; ++q) expect.insert(expect.end(), q, static_cast<std::uint32_t>(q));
            EXPECT_EQ(all, expect);
            EXPECT_EQ(counts.size(), static_cast<std::size_t>(size));
            // 0.1 * 3^r does not add exactly: the order shows in the bits.
            double x[2] = {0.1 * std::pow(3.0, r), 1e16 * (r == 0 ? 1 : 1e-16)};
            // The sum replaces x in place. In x[1] rank 0 holds 1e16 and the others about 1.
            // Doubles near 1e16 are 2 apart, so at 3 ranks adding the ones singly leaves 1e16,
            // while adding them to each other first would give 1e16 + 2.
            c.sum(x, 2);
            // Starting from 0.0 is harmless to the bits, as adding rank 0's positive value to zero
            // is exact.
            double expect_sum = 0.0, expect_two = 0.0;
            for (int q = 0; q < size; ++q) {
                expect_sum += 0.1 * std::pow(3.0, q);
                expect_two += 1e16 * (q == 0 ? 1 : 1e-16);
            }
            EXPECT_EQ(bits(x[0]), bits(expect_sum));
            EXPECT_EQ(bits(x[1]), bits(expect_two));
            sums[static_cast<std::size_t>(r)] = {x[0], x[1]};
            std::uint64_t n[1] = {static_cast<std::uint64_t>(r + 1)};
            c.sum(n, 1);
            // The ranks add 1, 2, ..., size; for 3 ranks that is 3 * 4 / 2 = 6.
            EXPECT_EQ(n[0], static_cast<std::uint64_t>(size * (size + 1) / 2));
            EXPECT_EQ(c.max(static_cast<double>(r)), static_cast<double>(size - 1));
            EXPECT_EQ(c.min(static_cast<double>(r)), 0.0);
            // Only the last rank says true, yet every rank must see true; the next line checks
            // that true is not the answer regardless of input.
            EXPECT_EQ(c.any(r == size - 1), true);
            EXPECT_EQ(c.any(false), false);
            // Equal numbers on all ranks must pass without raising. The case of unequal ones is in
            // the last test.
            c.check_same(42, "numbers");
        };
        if (size == 1) {
            // A default-constructed Communicator has no transport, so the body runs directly on
            // the test's thread and no finish() follows.
            Communicator alone;
            body(alone);
        } else {
            for (const RankOutcome& o : run_ranks(size, body)) EXPECT_EQ(o.how, RankOutcome::ok) << o.what;
        }
    }
}

// Blocks of uneven size, an empty one among them: sum_blocks of one and of
// two vectors gives each rank its block of the sum; gather_blocks gives back
// the whole vectors.
TEST(DistCommunicator, BlocksOfVectors) {
    const int size = 3;
    Blocks blocks;
    // The blocks hold 4, 0 and 3 units, 7 in all; rank 1 owns the empty one.
    blocks.offsets = {0, 4, 4, 7};
    const std::size_t n = blocks.total();
    // Whole numbers keep the sums exact, so plain equality is enough whatever the order of
    // addition. The digits tell rank, vector and entry apart: rank 2, vector 1, entry 5 gives 315,
    // and the sum over the ranks is 115 + 215 + 315 = 645.
    auto partial = [&](int r, std::size_t k, std::size_t i) {
        return static_cast<double>((r + 1) * 100 + static_cast<int>(k) * 10 + static_cast<int>(i));
    };
    for (const RankOutcome& o : run_ranks(size, [&](Communicator& c) {
             const int r = c.rank();
             for (std::size_t vectors : {std::size_t{1}, std::size_t{2}}) {
                 std::vector<double> p(vectors * n);
                 for (std::size_t k = 0; k < vectors; ++k)
                     for (std::size_t i = 0; i < n; ++i) p[k * n + i] = partial(r, k, i);
                 // Zero on rank 1: its loops over own do nothing, but it must still enter both
                 // collectives or the others would be out of step.
                 const std::size_t own = blocks.count(r);
                 std::vector<double> mine(vectors * own);
                 // The input holds whole vectors one after another, n apart; the output holds only
                 // this rank's pieces, own apart.
                 c.sum_blocks(p.data(), mine.data(), blocks, vectors);
                 for (std::size_t k = 0; k < vectors; ++k)
                     for (std::size_t i = 0; i < own; ++i) {
                         double s = 0.0;
                         for (int q = 0; q < size; ++q) s += partial(q, k, blocks.first(r) + i);
                         // Entry i of the piece is entry first(r) + i of the whole vector: on rank
                         // 2, i = 1 stands for unit 5.
                         EXPECT_EQ(mine[k * own + i], s);
                     }
                 std::vector<double> full(vectors * n);
                 // Goes back from the packed pieces to the n-apart layout, so every rank can check
                 // all units, also those it does not own.
                 c.gather_blocks(mine.data(), full.data(), blocks, vectors);
                 for (std::size_t k = 0; k < vectors; ++k)
                     for (std::size_t i = 0; i < n; ++i) {
                         double s = 0.0;
                         for (int q = 0; q < size; ++q) s += partial(q, k, i);
                         EXPECT_EQ(full[k * n + i], s);
                     }
             }
         }))
        EXPECT_EQ(o.how, RankOutcome::ok) << o.what;
}

// A rank that fails before a collective, after the last one (caught by the
// closing step), or together with another: every other rank raises the
// lowest failing rank's kind and message; nobody waits for ever.
TEST(DistCommunicator, FailureOnOneRankReachesEveryRank) {
    struct Case {
        const char* name;
        std::vector<int> failing;
        bool after_last;
    };
    const Case cases[] = {
        {"one rank, mid-way", {1}, false},
        {"one rank, after the last collective", {2}, true},
        {"two ranks at once", {2, 1}, false},
        {"the root", {0}, false},
    };
    for (const Case& cs : cases) {
        const auto out = run_ranks(3, [&](Communicator& c) {
            double x = 1.0;
            // This sum succeeds on all ranks, so a failure comes after the communicator has
            // already been used.
            c.sum(&x, 1);
            const bool fails = std::find(cs.failing.begin(), cs.failing.end(), c.rank()) !=
                               cs.failing.end();
            // The healthy ranks go on into the next sum and must learn of the failure there
            // instead of a result.
            if (fails && !cs.after_last) throw std::invalid_argument("bad input " + std::to_string(c.rank()));
            c.sum(&x, 1);
            std::vector<double> v(3, 1.0);
            c.broadcast(v);
            // By now the healthy ranks have no collective left in the body; they hear of this
            // failure in the finish() that run_ranks calls.
            if (fails && cs.after_last) throw std::runtime_error("late " + std::to_string(c.rank()));
        });
        // Starts above every rank. For {2, 1} it becomes 1, so rank 0 must report "rank 1 of 3:
        // bad input 1", whatever order the case lists them in.
        int lowest = 3;
        for (int f : cs.failing) lowest = std::min(lowest, f);
        for (int r = 0; r < 3; ++r) {
            const RankOutcome& o = out[static_cast<std::size_t>(r)];
            const bool fails = std::find(cs.failing.begin(), cs.failing.end(), r) != cs.failing.end();
            SCOPED_TRACE(std::string(cs.name) + ", rank " + std::to_string(r));
            if (fails) {
                // A rank that threw keeps its own exception, even when another rank failed at the
                // same time.
                EXPECT_EQ(o.how, RankOutcome::own);
                continue;
            }
            EXPECT_EQ(o.how, RankOutcome::remote);
            const std::string msg = cs.after_last ? "late " : "bad input ";
            EXPECT_EQ(o.what, "rank " + std::to_string(lowest) + " of 3: " + msg + std::to_string(lowest));
            // run_ranks maps std::invalid_argument to value and other standard exceptions to
            // runtime, and the kind must survive the trip to the other ranks.
            EXPECT_EQ(o.kind, cs.after_last ? FailureKind::runtime : FailureKind::value);
        }
    }
}

// Ranks whose course differs (one broadcasts while the others sum, one
// returns early, one was given other inputs): all raise, none waits.
TEST(DistCommunicator, RanksOutOfStepOrWithOtherInputsAllRaise) {
    // Here no rank counts as the culprit: each one, the odd one included, must end as remote. Only
    // a part of the message is compared.
    auto all_remote = [](const std::vector<RankOutcome>& out, const std::string& part,
                         FailureKind kind) {
        for (const RankOutcome& o : out) {
            EXPECT_EQ(o.how, RankOutcome::remote);
            EXPECT_NE(o.what.find(part), std::string::npos) << o.what;
            EXPECT_EQ(o.kind, kind);
        }
    };
    all_remote(run_ranks(3,
                         [](Communicator& c) {
                             double x = 1.0;
                             if (c.rank() == 1) {
                                 std::vector<double> v(2);
                                 c.broadcast(v);
                             } else {
                                 c.sum(&x, 1);
                             }
                         }),
               "different collectives", FailureKind::runtime);
    all_remote(run_ranks(2,
                         [](Communicator& c) {
                             // Rank 0 goes straight to finish(), which then meets the sum of rank
                             // 1.
                             if (c.rank() == 0) return;
                             double x = 1.0;
                             c.sum(&x, 1);
                         }),
               "different collectives", FailureKind::runtime);
    // The label given to check_same appears in the message, and the kind is value since the inputs
    // differ, not the sequence of calls.
    all_remote(run_ranks(3, [](Communicator& c) { c.check_same(c.rank() == 2 ? 5 : 4, "integrals"); }),
               "different integrals", FailureKind::value);
}
