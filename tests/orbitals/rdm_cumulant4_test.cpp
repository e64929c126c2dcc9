#include <gtest/gtest.h>

#include <omp.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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

// A meminfo file that reports `kb` kB of available memory.
std::string meminfo_with(unsigned long long kb, const std::string& name) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path) << "MemTotal:       99999999 kB\nMemAvailable:   " << kb << " kB\n";
    return path;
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
    // 40 * 5 * 14^8 bytes = 274.89 GiB.
    const std::size_t n = 14;
    const std::vector<double> one(n * n, 0.0), two(pow_n(n, 4), 0.0);
    const std::string path = meminfo_with(1u << 20, "velnor_cumulant4_meminfo_small");
    const std::string text = refusal_text([&] {
        compute_4rdm_cumulant_from_2rdm_spin_resolved(one, one, two, two, two, 14, path);
    });
    EXPECT_EQ(text,
              "compute_4rdm_cumulant_from_2rdm_spin_resolved needs an estimated 274.89 GiB but "
              "only 1.00 GiB are available");

    // 8 orbitals from the 3-body blocks: the estimate counts the three n^4
    // cumulant scratch vectors (98,304 bytes) besides the 3,355,443,200 bytes
    // of blocks and lists; 3,355,494,400 bytes available covers only the latter.
    const std::size_t m = 8;
    const std::vector<double> g1(m * m, 0.0), g2(pow_n(m, 4), 0.0), g3(pow_n(m, 6), 0.0);
    const std::string tight = meminfo_with(3276850, "velnor_cumulant4_meminfo_tight");
    const std::string text3 = refusal_text([&] {
        compute_4rdm_cumulant_from_3rdm_spin_resolved(g1, g1, g2, g2, g2, g3, g3, g3, g3, 8,
                                                      tight);
    });
    const std::string expected =
        "compute_4rdm_cumulant_from_3rdm_spin_resolved needs an estimated 3.13 GiB";
    EXPECT_EQ(text3.rfind(expected, 0), 0u) << text3;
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
