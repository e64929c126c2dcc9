// Count sketch, its file, the Bloom filter and the cardinality estimator.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/splitmix64.hpp"
#include "fast_expansion/bloom_filter.hpp"
#include "fast_expansion/count_sketch.hpp"

namespace {

using velnor_core::DeterminantT;
using velnor_core::fe::BloomFilter;
using velnor_core::fe::CountSketch;
using velnor_core::fe::HyperLogLog;
using Det1 = DeterminantT<unsigned long>;
using Det2 = DeterminantT<std::array<unsigned long, 2>>;

TEST(Mulmod, MatchesWideRemainderAtExtremeKeys) {
    const std::uint64_t p = velnor_core::kMersenne61;
    const std::uint64_t values[] = {0, 1, 2, p - 1, p, p + 1, (1ULL << 63), ~0ULL, ~0ULL - 1,
                                    0x9e3779b97f4a7c15ULL, (1ULL << 61) + 12345};
    for (std::uint64_t a : values)
        for (std::uint64_t k : values) {
            const auto want = static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * k % p);
            EXPECT_EQ(velnor_core::mulmod_mersenne61(a, k), want) << a << " * " << k;
        }
}

TEST(CountSketch, WidthRoundsUpToPowerOfTwo) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 1}, {1, 1}, {3, 4}, {64, 64}, {200000, 262144}};
    for (auto [asked, got] : cases) {
        CountSketch s(asked, 2, 7);
        EXPECT_EQ(s.width, got);
        EXPECT_EQ(s.mask, got - 1);
        EXPECT_EQ(s.table.size(), 2 * got);
    }
}

TEST(CountSketch, ParametersFollowTheSeed) {
    CountSketch a(16, 5, 42), b(16, 5, 42), c(16, 5, 42 + 7919);
    EXPECT_EQ(a.bucket_a, b.bucket_a);
    EXPECT_EQ(a.sign_b, b.sign_b);
    EXPECT_NE(a.bucket_a, c.bucket_a);
    std::uint64_t state = 42;
    const std::uint64_t first = velnor_core::splitmix64_next(state);
    EXPECT_EQ(a.bucket_a[0], first % (velnor_core::kMersenne61 - 1) + 1);
    for (std::size_t r = 0; r < 5; ++r) EXPECT_GE(a.bucket_a[r], 1u);
}

TEST(CountSketch, AdditionsAndEstimates) {
    const Det1 d{0b1011UL, 0b0111UL};
    CountSketch s(8, 1, 3);
    EXPECT_EQ(s.squared_norm(), 0.0);
    s.add(d, 1.5);
    EXPECT_EQ(s.squared_norm(), 2.25);
    int nonzero = 0;
    for (double x : s.table) nonzero += (x != 0.0);
    EXPECT_EQ(nonzero, 1);
    s.add(d, -1.5);
    for (double x : s.table) EXPECT_EQ(x, 0.0);
    EXPECT_EQ(s.n_updates, 2u);

    CountSketch z(8, 1, 3);
    s.add(d, 2.0);
    z.merge_from(s);
    EXPECT_EQ(z.table, s.table);
    EXPECT_EQ(z.n_updates, 3u);
}

TEST(CountSketch, MedianTakesTheUpperMiddleRow) {
    for (auto [depth, want] : std::vector<std::pair<int, double>>{{1, 9.0}, {2, 9.0}, {4, 9.0}, {3, 4.0}}) {
        CountSketch s(1, depth, 1);
        const double rows[] = {3.0, 1.0, 2.0, 4.0};  // squares 9, 1, 4, 16
        for (int r = 0; r < depth; ++r) s.table[r] = rows[r];
        EXPECT_EQ(s.squared_norm(), want) << depth;
    }
}

TEST(CountSketch, RefusesUnusableShapes) {
    EXPECT_THROW(CountSketch(8, 0, 1), std::invalid_argument);
    EXPECT_THROW(CountSketch((1ULL << 40) + 1, 1, 1), std::invalid_argument);
    CountSketch a(8, 2, 1), b(16, 2, 1), c(8, 3, 1);
    EXPECT_THROW(a.inner_product(b), std::invalid_argument);
    EXPECT_THROW(a.merge_from(c), std::invalid_argument);
}

TEST(CountSketch, FileLayout) {
    const auto dir = std::filesystem::temp_directory_path() / "velnor_sketch_file_test";
    std::filesystem::create_directories(dir);
    CountSketch s(5, 3, 11);
    s.add(Det2{{1UL, 2UL}, {4UL, 1UL}}, 0.75);
    const std::string path = (dir / "s.bin").string();
    s.save_to_file(path);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 36u + 32 * 3 + 8 * 3 * 8);
    EXPECT_EQ(std::string(bytes.data(), 4), "VNSK");
    std::uint64_t header[4];
    std::memcpy(header, bytes.data() + 4, sizeof header);
    EXPECT_EQ(header[0], 8u);
    EXPECT_EQ(header[1], 3u);
    EXPECT_EQ(header[2], 0u);
    EXPECT_EQ(header[3], 1u);
    const std::string missing = (dir / "no" / "such" / "s.bin").string();
    try {
        s.save_to_file(missing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "CountSketch::save_to_file: cannot open " + missing);
    }
    std::filesystem::remove_all(dir);
}

TEST(BloomFilter, SizingAndMembership) {
    BloomFilter<unsigned long> b;
    EXPECT_EQ(b.memory_bytes(), 0u);
    b.init(1000, 0.001);
    EXPECT_EQ(b.num_bits, 14377u);
    EXPECT_EQ(b.num_hashes, 10u);
    EXPECT_EQ(b.memory_bytes(), 1800u);
    for (unsigned long i = 0; i < 1000; ++i) b.insert(Det1{i, i * 3 + 1});
    for (unsigned long i = 0; i < 1000; ++i) EXPECT_TRUE(b.maybe_contains(Det1{i, i * 3 + 1}));
    int false_hits = 0;
    for (unsigned long i = 0; i < 10000; ++i) false_hits += b.maybe_contains(Det1{i + 5000, 7});
    EXPECT_LT(false_hits, 60);
    b.init(1000, 0.001);
    EXPECT_FALSE(b.maybe_contains(Det1{1, 4}));
    b.init(1, 0.001);
    EXPECT_EQ(b.memory_bytes(), 8u);
    EXPECT_EQ(b.num_hashes, 44u);
    EXPECT_THROW(b.init(0, 0.001), std::invalid_argument);
    for (double rate : {0.0, 1.0, -0.5, std::nan("")}) EXPECT_THROW(b.init(10, rate), std::invalid_argument);
}

TEST(HyperLogLog, EstimatesAndMerges) {
    HyperLogLog h(14);
    EXPECT_EQ(h.estimate(), 0.0);
    EXPECT_DOUBLE_EQ(h.alpha_m, 0.7212525005219688);
    for (int i = 0; i < 5; ++i) h.add(Det1{3UL, 5UL});
    const double m = 16384.0;
    EXPECT_DOUBLE_EQ(h.estimate(), m * std::log(m / (m - 1)));

    HyperLogLog a(12), b(12), both(12);
    for (unsigned long i = 0; i < 3000; ++i) {
        const Det2 d{{i, 1UL}, {0UL, i + 2}};
        (i % 2 ? a : b).add(d);
        both.add(d);
    }
    a.merge_from(b);
    EXPECT_EQ(a.registers, both.registers);
    EXPECT_NEAR(a.estimate(), 3000.0, 300.0);
    for (int p : {3, 19}) EXPECT_THROW(HyperLogLog{p}, std::invalid_argument);
    EXPECT_THROW(a.merge_from(h), std::invalid_argument);
}

}  // namespace
