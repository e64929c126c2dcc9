/*
 * Runs the density builders with one and with four OpenMP threads on the same random expansions
 * and requires equal results up to rounding. The expansions are fixed by their seeds, so both runs
 * see identical input. The thread limit is changed around each computation and put back
 * afterwards. Agreement between the two runs is what is tested; no independent reference values
 * enter.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "orbitals/rdm.hpp"

using namespace velnor_core;

namespace {

using Det = DeterminantT<unsigned long>;

// Random strings of `count` electrons among n orbitals.
unsigned long random_string(std::mt19937_64& rng, int n, int count) {
    // Taking the first `count` entries of a shuffled list gives distinct orbitals, so exactly
    // `count` bits are set. `count` may not exceed n.
    std::vector<int> orbs(n);
    for (int i = 0; i < n; ++i) orbs[i] = i;
    std::shuffle(orbs.begin(), orbs.end(), rng);
    unsigned long s = 0;
    for (int i = 0; i < count; ++i) s |= 1UL << orbs[i];
    return s;
}

// Enough determinants that the pair walk runs a thread team.
std::pair<std::vector<Det>, std::vector<double>> random_expansion(unsigned seed, int size) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::vector<Det> dets;
    std::vector<double> c;
    // A few alpha strings shared by many determinants, as in selected CI.
    std::vector<unsigned long> alphas;
    for (int k = 0; k < 40; ++k) alphas.push_back(random_string(rng, 10, 3));
    for (int i = 0; i < size; ++i) {
        // Braces evaluate left to right, so the alpha draw precedes the beta draw and the sequence
        // is reproducible. The same determinant can turn up more than once.
        dets.push_back({alphas[rng() % alphas.size()], random_string(rng, 10, 3)});
        c.push_back(nd(rng));
    }
    return {dets, c};
}

template <class F>
auto with_threads(int t, F&& f) {
    const int old = omp_get_max_threads();
    omp_set_num_threads(t);
    auto r = f();
    omp_set_num_threads(old);
    return r;
}

void expect_close(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    // The tolerance scales with the largest element of `a`; if `a` is all zero, `b` must be
    // exactly zero.
    double scale = 0.0;
    for (double x : a) scale = std::max(scale, std::abs(x));
    for (std::size_t e = 0; e < a.size(); ++e) ASSERT_NEAR(a[e], b[e], 1e-12 * scale) << e;
}

TEST(RdmThreads, OneAndFourThreadsAgree) {
    const auto [dets, c] = random_expansion(17, 3000);
    // A second seed gives the transition density different bra and ket expansions.
    const auto [dets_j, c_j] = random_expansion(18, 3000);
    const int n = 10;
    const auto g1 = with_threads(1, [&] { return compute_2rdm_spin_resolved(dets, c, n); });
    const auto g4 = with_threads(4, [&] { return compute_2rdm_spin_resolved(dets, c, n); });
    expect_close(std::get<0>(g1), std::get<0>(g4));
    expect_close(std::get<1>(g1), std::get<1>(g4));
    expect_close(std::get<2>(g1), std::get<2>(g4));
    const auto t1 = with_threads(1, [&] {
        return compute_transition_1rdm_spin_resolved(dets, c, dets_j, c_j, n);
    });
    const auto t4 = with_threads(4, [&] {
        return compute_transition_1rdm_spin_resolved(dets, c, dets_j, c_j, n);
    });
    expect_close(t1.first, t4.first);
    expect_close(t1.second, t4.second);
    const auto d1 = with_threads(1, [&] { return compute_3rdm_spin_resolved(dets, c, 8 + 2); });
    const auto d4 = with_threads(4, [&] { return compute_3rdm_spin_resolved(dets, c, 8 + 2); });
    expect_close(std::get<1>(d1), std::get<1>(d4));
    expect_close(std::get<3>(d1), std::get<3>(d4));
}

}  // namespace
