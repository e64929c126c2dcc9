// Count sketch, its file, the Bloom filter and the cardinality estimator.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/determinant_hash.hpp"
#include "core/spin_string.hpp"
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

// Compares the modular product with a 128-bit reference over every ordered pair of the listed
// values. The reference cannot overflow, since the largest product, (2^64 - 1)^2, is below 2^128.
TEST(Mulmod, MatchesWideRemainderAtExtremeKeys) {
    const std::uint64_t p = velnor_core::kMersenne61;
    // Several operands lie at or above the modulus, so the function must accept unreduced keys: p
    // counts as 0, p + 1 as 1, and 2^61 + 12345 as 12346.
    const std::uint64_t values[] = {0, 1, 2, p - 1, p, p + 1, (1ULL << 63), ~0ULL, ~0ULL - 1,
                                    0x9e3779b97f4a7c15ULL, (1ULL << 61) + 12345};
    for (std::uint64_t a : values)
        for (std::uint64_t k : values) {
            const auto want = static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * k % p);
            EXPECT_EQ(velnor_core::mulmod_mersenne61(a, k), want) << a << " * " << k;
        }
}

TEST(CountSketch, WidthRoundsUpToPowerOfTwo) {
    // A request of 0 still gives one column, and 200000 rises to 2^18 = 262144. The mask must be
    // the width minus one, which works as a bit mask only for a power of two. The table holds both
    // rows in one array, hence twice the width.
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
    // Replays the generator from the same seed to pin how the first multiplier is drawn. The
    // remainder modulo p - 1, plus 1, lies in 1 to p - 1; a multiplier of 0 would send all keys to
    // the same bucket.
    std::uint64_t state = 42;
    const std::uint64_t first = velnor_core::splitmix64_next(state);
    EXPECT_EQ(a.bucket_a[0], first % (velnor_core::kMersenne61 - 1) + 1);
    for (std::size_t r = 0; r < 5; ++r) EXPECT_GE(a.bucket_a[r], 1u);
}

TEST(CountSketch, AdditionsAndEstimates) {
    const Det1 d{0b1011UL, 0b0111UL};
    // With a single row, one addition changes exactly one cell by plus or minus its value, so the
    // squared norm is 1.5^2 = 2.25 whichever sign the hash picks.
    CountSketch s(8, 1, 3);
    EXPECT_EQ(s.squared_norm(), 0.0);
    s.add(d, 1.5);
    EXPECT_EQ(s.squared_norm(), 2.25);
    int nonzero = 0;
    for (double x : s.table) nonzero += (x != 0.0);
    EXPECT_EQ(nonzero, 1);
    // The opposite value cancels the cell exactly because 1.5 has an exact binary form. The update
    // count goes on to 2: it counts calls, not what is left in the table.
    s.add(d, -1.5);
    for (double x : s.table) EXPECT_EQ(x, 0.0);
    EXPECT_EQ(s.n_updates, 2u);

    // The empty sketch shares width, depth and seed with the other, so cells correspond and
    // merging reproduces the table. It also takes over the count of 3, including the two additions
    // that cancelled out.
    CountSketch z(8, 1, 3);
    s.add(d, 2.0);
    z.merge_from(s);
    EXPECT_EQ(z.table, s.table);
    EXPECT_EQ(z.n_updates, 3u);
}

TEST(CountSketch, MedianTakesTheUpperMiddleRow) {
    for (auto [depth, want] : std::vector<std::pair<int, double>>{{1, 9.0}, {2, 9.0}, {4, 9.0}, {3, 4.0}}) {
        // Width 1 leaves one cell per row, so a row's estimate is just that cell squared. The
        // sorted squares are read at index depth / 2: 1, 9 gives 9 for depth 2; 1, 4, 9 gives 4
        // for depth 3; 1, 4, 9, 16 gives 9 for depth 4.
        CountSketch s(1, depth, 1);
        const double rows[] = {3.0, 1.0, 2.0, 4.0};  // squares 9, 1, 4, 16
        for (int r = 0; r < depth; ++r) s.table[r] = rows[r];
        EXPECT_EQ(s.squared_norm(), want) << depth;
    }
}

TEST(CountSketch, RefusesUnusableShapes) {
    EXPECT_THROW(CountSketch(8, 0, 1), std::invalid_argument);
    EXPECT_THROW(CountSketch((1ULL << 40) + 1, 1, 1), std::invalid_argument);
    // Sketches combine only when their shapes match: here the widths differ for the inner product
    // and the depths for the merge.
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
    // The parts are a 4-byte tag, four 8-byte header words, 32 bytes for each of the 3 rows, then
    // 3 rows of 8 columns of 8-byte cells: 36 + 96 + 192 = 324 bytes. The width asked for was 5,
    // stored as 8.
    ASSERT_EQ(bytes.size(), 36u + 32 * 3 + 8 * 3 * 8);
    EXPECT_EQ(std::string(bytes.data(), 4), "VNSK");
    std::uint64_t header[4];
    // The header starts at offset 4, which is not a multiple of 8, so it is copied out rather than
    // read through a cast pointer.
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
    // The size is -n ln(rate) / (ln 2)^2 = 14377.6, cut to 14377 bits. The probe count is 14.377
    // ln 2 = 9.97, rounded to 10. Storage is in whole 64-bit words: 225 of them, or 1800 bytes.
    EXPECT_EQ(b.num_bits, 14377u);
    EXPECT_EQ(b.num_hashes, 10u);
    EXPECT_EQ(b.memory_bytes(), 1800u);
    for (unsigned long i = 0; i < 1000; ++i) b.insert(Det1{i, i * 3 + 1});
    for (unsigned long i = 0; i < 1000; ++i) EXPECT_TRUE(b.maybe_contains(Det1{i, i * 3 + 1}));
    int false_hits = 0;
    // The alpha values start at 5000, beyond those inserted, so each hit is a false one. About 10
    // are expected at this rate; the bound of 60 leaves room for chance.
    for (unsigned long i = 0; i < 10000; ++i) false_hits += b.maybe_contains(Det1{i + 5000, 7});
    EXPECT_LT(false_hits, 60);
    // A second init must clear the old bits: the determinant (1, 4) was inserted above for i = 1
    // and has to be gone.
    b.init(1000, 0.001);
    EXPECT_FALSE(b.maybe_contains(Det1{1, 4}));
    // A small core gets 8 k^2 bits at the rate's own probe count.
    b.init(1, 0.001);
    EXPECT_EQ(b.num_hashes, 10u);
    EXPECT_EQ(b.num_bits, 800u);
    EXPECT_EQ(b.memory_bytes(), 104u);
    b.init(1, 1e-12);
    EXPECT_EQ(b.num_hashes, 40u);
    EXPECT_EQ(b.num_bits, 12800u);
    EXPECT_THROW(b.init(0, 0.001), std::invalid_argument);
    // NaN compares false with everything, so a range check written as two rejections would let it
    // through; it has to be refused like the rates outside the open interval.
    for (double rate : {0.0, 1.0, -0.5, std::nan("")}) EXPECT_THROW(b.init(10, rate), std::invalid_argument);
}

// The CI space of a molecule (its orbital and electron counts; for two words
// the orbitals straddle the word boundary): the spin strings of each spin
// ranked by excitation level from the lowest orbitals. A core is the product
// of the first a alpha and b beta strings; the queries are the distinct
// singles and doubles of core determinants that lie outside it.
template <class W>
struct MoleculeSpace {
    using Det = DeterminantT<W>;
    std::vector<int> orbs;
    std::vector<W> alpha, beta;

    MoleculeSpace(int n_orb, int n_alpha, int n_beta) {
        // With 11 orbitals in two words the first is 64 - 5 = 59, so they span bits 59 to 69, five
        // in the lower word and six in the upper.
        const int first = velnor_core::kWords<W> == 1 ? 0 : 64 - n_orb / 2;
        for (int p = 0; p < n_orb; ++p) orbs.push_back(first + p);
        alpha = ranked_strings(n_alpha);
        beta = ranked_strings(n_beta);
    }

    std::vector<W> ranked_strings(int e) const {
        const int n = static_cast<int>(orbs.size());
        std::vector<std::pair<int, W>> ranked;
        // Zero electrons give just the empty string. The loop below cannot handle this case,
        // because counting the trailing zeros of a zero mask is undefined.
        if (e == 0) return {W{}};
        for (std::uint64_t m = (std::uint64_t{1} << e) - 1; m < (std::uint64_t{1} << n);) {
            W s{};
            for (int p = 0; p < n; ++p)
                if (m >> p & 1) velnor_core::set_bit(s, orbs[p]);
            // Bits at position e or higher are electrons above the lowest e orbitals, so their
            // number is the excitation level. For e = 2, mask 0101 shifts to 01, a single
            // excitation.
            ranked.emplace_back(__builtin_popcountll(m >> e), s);
            // Steps to the next larger mask with the same number of bits. From 0110, t is 0111, t
            // + 1 is 1000, and the low bits refill as 0111 >> 2 = 0001, giving 1001.
            const std::uint64_t t = m | (m - 1);  // next mask of e bits
            m = (t + 1) | (((~t & -~t) - 1) >> (__builtin_ctzll(m) + 1));
        }
        // A stable sort keeps increasing mask order within a level, so the ranking is reproducible
        // and the lowest-orbital string comes first.
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<W> out;
        for (const auto& r : ranked) out.push_back(r.second);
        return out;
    }

    // Singles (and doubles) of one string within the orbitals.
    std::vector<W> excitations(const W& s, bool doubles) const {
        std::vector<int> occ, vir;
        for (int p : orbs) (velnor_core::test_bit(s, p) ? occ : vir).push_back(p);
        std::vector<W> out;
        for (int i : occ)
            for (int a : vir) {
                W t = s;
                velnor_core::flip_bit(t, i);
                velnor_core::flip_bit(t, a);
                out.push_back(t);
            }
        // The ordered index pairs i < j and a < b produce each double once. Two electrons in 11
        // orbitals give 2 * 9 = 18 singles and 1 * 36 doubles.
        if (doubles)
            for (std::size_t i = 0; i < occ.size(); ++i)
                for (std::size_t j = i + 1; j < occ.size(); ++j)
                    for (std::size_t a = 0; a < vir.size(); ++a)
                        for (std::size_t b = a + 1; b < vir.size(); ++b) {
                            W t = s;
                            for (int p : {occ[i], occ[j], vir[a], vir[b]}) velnor_core::flip_bit(t, p);
                            out.push_back(t);
                        }
        return out;
    }

    // The counts must not exceed the numbers of ranked strings, since the indexing is unchecked.
    std::vector<Det> core(std::size_t a, std::size_t b) const {
        std::vector<Det> c;
        for (std::size_t i = 0; i < a; ++i)
            for (std::size_t j = 0; j < b; ++j) c.push_back(Det{alpha[i], beta[j]});
        return c;
    }

    // Up to `limit` distinct externals of random core determinants.
    std::vector<Det> queries(std::size_t a, std::size_t b, std::size_t limit) const {
        using Rank = std::unordered_map<W, std::size_t, velnor_core::MixedSpinStringHash>;
        // The ranks make the core test two lookups: a determinant is inside exactly when its alpha
        // rank is below a and its beta rank below b. Excitations keep the electron count and the
        // orbital set, so the lookups with at() find every string.
        Rank rank_a, rank_b;
        for (std::size_t i = 0; i < alpha.size(); ++i) rank_a[alpha[i]] = i;
        for (std::size_t i = 0; i < beta.size(); ++i) rank_b[beta[i]] = i;
        // Turns a determinant into a plain array of words that can be ordered, which brings equal
        // ones together for the removal of duplicates.
        auto key = [](const Det& d) {
            std::array<unsigned long, 2 * velnor_core::kWords<W>> k{};
            for (int w = 0; w < velnor_core::kWords<W>; ++w) {
                k[w] = velnor_core::words(d.alpha)[w];
                k[velnor_core::kWords<W> + w] = velnor_core::words(d.beta)[w];
            }
            return k;
        };
        std::vector<Det> out;
        std::mt19937_64 rng(5);
        for (std::size_t round = 0; round < 256 && out.size() < limit; ++round) {
            const Det d{alpha[rng() % a], beta[rng() % b]};
            auto add = [&](const W& x, const W& y) {
                if (rank_a.at(x) >= a || rank_b.at(y) >= b) out.push_back(Det{x, y});
            };
            for (const W& x : excitations(d.alpha, true)) add(x, d.beta);
            for (const W& y : excitations(d.beta, true)) add(d.alpha, y);
            const auto sb = excitations(d.beta, false);
            for (const W& x : excitations(d.alpha, false))
                for (const W& y : sb) add(x, y);
            // Different core determinants can reach the same external, so duplicates are removed
            // every 16 rounds and whenever the limit seems reached. If that drops the count below
            // the limit, sampling goes on. The last round, 255, also qualifies, so the result is
            // distinct even when the limit is never met.
            if (round % 16 == 15 || out.size() >= limit) {
                std::sort(out.begin(), out.end(),
                          [&](const Det& x, const Det& y) { return key(x) < key(y); });
                out.erase(std::unique(out.begin(), out.end()), out.end());
            }
        }
        if (out.size() > limit) out.resize(limit);
        return out;
    }
};

template <class W>
struct BloomRates : ::testing::Test {};
using BloomWords = ::testing::Types<unsigned long, std::array<unsigned long, 2>>;
TYPED_TEST_SUITE(BloomRates, BloomWords);

// Measured false-positive rate against the configured one, over cores of 1 to
// 10^6 determinants in the CI spaces of LiH/6-31G, triplet O2/STO-3G,
// H2O/6-31G and C2/cc-pVDZ (frozen cores): at most twice the rate (beyond a
// Poisson margin), at least half of it where the filter is above its minimum
// size and enough false hits are expected to tell, falling with the rate, and
// nothing at 1e-9 and below.
TYPED_TEST(BloomRates, MeasuredRateWithinTwiceTheConfigured) {
    using W = TypeParam;
    struct Molecule {
        const char* name;
        int n_orb, n_alpha, n_beta;
        std::vector<std::pair<std::size_t, std::size_t>> cores;  // alpha x beta strings
    };
    std::vector<Molecule> molecules = {
        {"LiH/6-31G", 11, 2, 2, {{1, 1}, {4, 4}, {32, 32}}},
        {"O2/STO-3G triplet", 10, 9, 7, {{3, 6}, {10, 60}}},
        {"H2O/6-31G", 12, 4, 4, {{10, 10}, {100, 100}}},
    };
    // The million-determinant core once, with one-word strings: the probes do
    // not depend on the width beyond the string hashes.
    if (velnor_core::kWords<W> == 1) molecules.push_back({"C2/cc-pVDZ", 26, 4, 4, {{1000, 1000}}});
    // The rates must stay in descending order, because each hit count is compared with that of the
    // rate before it.
    const double rates[] = {0.1, 1e-2, 1e-3, 1e-4, 1e-6, 1e-9, 1e-12};
    for (const Molecule& m : molecules) {
        const MoleculeSpace<W> space(m.n_orb, m.n_alpha, m.n_beta);
        for (const auto& [a, b] : m.cores) {
            const auto core = space.core(a, b);
            const auto queries = space.queries(a, b, 1000000);
            ASSERT_GT(queries.size(), 100u);
            const double Q = static_cast<double>(queries.size());
            std::size_t previous = queries.size();
            for (double rate : rates) {
                SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(core.size()) +
                             " core determinants, rate " + std::to_string(rate));
                BloomFilter<W> filter;
                filter.init(core.size(), rate);
                for (const auto& d : core) filter.insert(d);
                for (std::size_t i = 0; i < core.size(); i += 97)
                    ASSERT_TRUE(filter.maybe_contains(core[i]));
                std::size_t hits = 0;
                for (const auto& d : queries) hits += filter.maybe_contains(d);
                const double expected = rate * Q;
                // Four standard deviations of a Poisson count with mean twice the expected one,
                // plus 1 for tiny expectations. For 10^6 queries at 1e-3 it is about 180, so
                // between 320 and 2180 hits pass.
                const double margin = 4.0 * std::sqrt(2.0 * expected) + 1.0;
                EXPECT_LE(static_cast<double>(hits), 2.0 * expected + margin);
                // Small cores get the minimum size, which pushes their rate well below the
                // configured one, so the lower bound would not hold for them.
                if (core.size() >= 100 && expected >= 100.0) {
                    EXPECT_GE(static_cast<double>(hits), 0.5 * expected - margin);
                }
                if (rate <= 1e-9) {
                    EXPECT_EQ(hits, 0u);
                }
                EXPECT_LE(hits, previous);
                previous = hits;
            }
        }
    }
}

TEST(HyperLogLog, EstimatesAndMerges) {
    HyperLogLog h(14);
    EXPECT_EQ(h.estimate(), 0.0);
    EXPECT_DOUBLE_EQ(h.alpha_m, 0.7212525005219688);
    for (int i = 0; i < 5; ++i) h.add(Det1{3UL, 5UL});
    const double m = 16384.0;
    // Five copies of one determinant fill a single register. With m - 1 registers still zero, the
    // small-range formula m ln(m / zeros) gives about 1.00003.
    EXPECT_DOUBLE_EQ(h.estimate(), m * std::log(m / (m - 1)));

    HyperLogLog a(12), b(12), both(12);
    for (unsigned long i = 0; i < 3000; ++i) {
        const Det2 d{{i, 1UL}, {0UL, i + 2}};
        (i % 2 ? a : b).add(d);
        both.add(d);
    }
    a.merge_from(b);
    // Merging the odd and even halves must give the same registers as one estimator that saw all
    // 3000 determinants, not just a similar estimate.
    EXPECT_EQ(a.registers, both.registers);
    // With 4096 registers the standard error is about 1.6 percent, or 49 here, so a tolerance of
    // 300 is wide.
    EXPECT_NEAR(a.estimate(), 3000.0, 300.0);
    for (int p : {3, 19}) EXPECT_THROW(HyperLogLog{p}, std::invalid_argument);
    EXPECT_THROW(a.merge_from(h), std::invalid_argument);
}

}  // namespace
