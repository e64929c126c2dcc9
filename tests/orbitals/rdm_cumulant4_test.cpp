#include <gtest/gtest.h>

#include <omp.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/fake_meminfo.hpp"
#include "orbitals/rdm.hpp"

using namespace velnor_core;

namespace {

std::vector<double> random_values(std::size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::vector<double> v(count);
    for (double& x : v) x = nd(rng);
    return v;
}

std::size_t pow_n(std::size_t n, int k) {
    std::size_t r = 1;
    for (int i = 0; i < k; ++i) r *= n;
    return r;
}

std::string refusal_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(Cumulant4Memory, RefusesBeforeAllocatingWhenTheBlocksAndListsDoNotFit) {
    // 14 orbitals: five blocks of 14^8 values with their returned lists,
    // (8 + 40) * 5 * 14^8 bytes = 329.86 GiB.
    const std::size_t n = 14;
    const std::vector<double> one(n * n, 0.0), two(pow_n(n, 4), 0.0);
    const std::string path = velnor_test::fake_meminfo("velnor_cumulant4_meminfo_small", 1u << 20);
    const std::string text = refusal_text([&] {
        compute_4rdm_cumulant_from_2rdm_spin_resolved(one, one, two, two, two, 14, path);
    });
    EXPECT_EQ(text,
              "compute_4rdm_cumulant_from_2rdm_spin_resolved needs an estimated 329.86 GiB but "
              "only 1.00 GiB are available");

    // 8 orbitals from the 3-body blocks: the estimate counts the three n^4
    // cumulant scratch vectors (98,304 bytes) besides the 4,026,531,840 bytes
    // of blocks and lists; 4,026,552,320 bytes available covers only the latter.
    const std::size_t m = 8;
    const std::vector<double> g1(m * m, 0.0), g2(pow_n(m, 4), 0.0), g3(pow_n(m, 6), 0.0);
    const std::string tight = velnor_test::fake_meminfo("velnor_cumulant4_meminfo_tight", 3932180);
    const std::string text3 = refusal_text([&] {
        compute_4rdm_cumulant_from_3rdm_spin_resolved(g1, g1, g2, g2, g2, g3, g3, g3, g3, 8,
                                                      tight);
    });
    // Both read 3.75 GiB at two decimals; the refusal prints the digits that
    // tell them apart.
    EXPECT_EQ(text3,
              "compute_4rdm_cumulant_from_3rdm_spin_resolved needs an estimated 3.7501 GiB but "
              "only 3.7500 GiB are available");
    std::remove(path.c_str());
    std::remove(tight.c_str());
}

TEST(Cumulant4Threads, OneAndFourThreadsGiveIdenticalBlocks) {
    const int n = 5;
    const std::size_t n2 = n * n, n4 = pow_n(n, 4), n6 = pow_n(n, 6);
    const auto ga = random_values(n2, 1), gb = random_values(n2, 2);
    const auto aa = random_values(n4, 3), ab = random_values(n4, 4), bb = random_values(n4, 5);
    const auto t0 = random_values(n6, 6), t1 = random_values(n6, 7), t2 = random_values(n6, 8),
               t3 = random_values(n6, 9);
    auto both = [&] {
        return std::make_pair(
            compute_4rdm_cumulant_from_2rdm_spin_resolved(ga, gb, aa, ab, bb, n),
            compute_4rdm_cumulant_from_3rdm_spin_resolved(ga, gb, aa, ab, bb, t0, t1, t2, t3, n));
    };
    const int old = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto serial = both();
    omp_set_num_threads(4);
    const auto parallel = both();
    omp_set_num_threads(old);
    // Every entry is written by one thread with the same operations.
    EXPECT_TRUE(serial == parallel);
    EXPECT_EQ(std::get<2>(serial.first).size(), pow_n(n, 8));
}

}  // namespace

// The sets of remaining operators an element's expansion can reach, counted by
// walking the expansion's steps (take the first remaining creator, and at most
// one more, with as many annihilators of the same spins), against the estimate.
TEST(ElementExpansionCost, CountsEveryReachableSetOfThreeOrMoreOperators) {
    const std::vector<std::vector<int>> spin_patterns = {
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1, 0}, {0, 0, 0, 1, 1, 1, 1, 1, 0}, {1, 1, 0}};
    for (const auto& spins : spin_patterns) {
        const int m = static_cast<int>(spins.size());
        std::vector<SpinOrbitalOperator> creators, annihilators;
        for (int p = 0; p < m; ++p) creators.push_back({p, spins[p]});
        for (int p = m - 1; p >= 0; --p) annihilators.push_back({p, spins[p]});
        std::set<std::pair<unsigned, unsigned>> seen;
        std::vector<std::pair<unsigned, unsigned>> todo = {{(1u << m) - 1, (1u << m) - 1}};
        auto alpha_count = [&](unsigned set, const std::vector<SpinOrbitalOperator>& ops) {
            int a = 0;
            for (int p = 0; p < m; ++p) a += (set >> p & 1) && ops[p].second == 0;
            return a;
        };
        while (!todo.empty()) {
            const auto [cs, as] = todo.back();
            todo.pop_back();
            if (cs == 0 || !seen.insert({cs, as}).second) continue;
            const int first = __builtin_ctz(cs);
            for (unsigned partner = 0; partner <= static_cast<unsigned>(m); ++partner) {
                // partner == m: a block of one.
                if (partner < static_cast<unsigned>(m) &&
                    (partner == static_cast<unsigned>(first) || !(cs >> partner & 1)))
                    continue;
                const unsigned c_left =
                    cs & ~(1u << first) & ~(partner < static_cast<unsigned>(m) ? 1u << partner : 0u);
                const int taken = __builtin_popcount(cs) - __builtin_popcount(c_left);
                for (unsigned a_taken = as; a_taken != 0; a_taken = (a_taken - 1) & as)
                    if (__builtin_popcount(a_taken) == taken &&
                        alpha_count(cs & ~c_left, creators) == alpha_count(a_taken, annihilators))
                        todo.push_back({c_left, as & ~a_taken});
            }
        }
        double kept = 0, evaluations = 0;
        for (const auto& [cs, as] : seen) {
            const int k = __builtin_popcount(cs);
            if (k < 3) continue;
            kept += 1;
            evaluations += k + (k - 1) * (0.5 * k * (k - 1));
        }
        const ElementExpansionCost cost = element_expansion_cost(creators, annihilators);
        EXPECT_EQ(cost.partial_sums, kept) << m;
        EXPECT_EQ(cost.block_evaluations, evaluations) << m;
    }
    // Spin counts that differ admit no partition.
    EXPECT_EQ(element_expansion_cost({{0, 0}, {1, 0}, {2, 1}}, {{0, 0}, {1, 1}, {2, 1}})
                  .block_evaluations,
              0.0);
}
