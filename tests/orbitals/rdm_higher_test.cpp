// The exact 4-body density and the diagonal 5- and 6-body densities against
// brute-force second quantisation, the antisymmetric scatter, and the memory
// refusal.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../core/fake_meminfo.hpp"
#include "../core/second_quantization.hpp"
#include "orbitals/rdm.hpp"
#include "orbitals/rdm_pairs.hpp"

using namespace velnor_core;
using velnor_test::apply_op;
using velnor_test::fake_meminfo;
using velnor_test::Fock;

namespace {

using Det = DeterminantT<unsigned long>;

// `coeffs[i]` belongs to `dets[i]`, so both vectors must keep the same length. A determinant may
// be listed more than once; its amplitude is then the sum of its coefficients. Nothing here
// normalises the vector.
struct Expansion {
    std::vector<Det> dets;
    std::vector<double> coeffs;
};

// A random vector over a random half of all determinants with n_alpha and
// n_beta electrons in n orbitals; the first kept determinant is listed again.
Expansion random_expansion(int n, int n_alpha, int n_beta, unsigned seed) {
    std::vector<Det> all;
    // The popcounts keep the strings with the wanted electron numbers: (2,2) in four orbitals
    // leaves 6 * 6 = 36 determinants.
    for (unsigned long a = 0; a < (1UL << n); ++a)
        for (unsigned long b = 0; b < (1UL << n); ++b)
            if (__builtin_popcountl(a) == n_alpha && __builtin_popcountl(b) == n_beta)
                all.push_back({a, b});
    std::mt19937_64 rng(seed);
    std::shuffle(all.begin(), all.end(), rng);
    // Dropping half (36 becomes 18) makes many excitations lead out of the kept set, where they
    // must contribute nothing.
    all.resize(std::max<std::size_t>(2, all.size() / 2));
    all.push_back(all.front());
    std::normal_distribution<double> nd;
    Expansion e;
    e.dets = all;
    // The repeated determinant draws its own coefficient, so a density that skipped or overwrote
    // duplicates instead of adding them would miss the reference.
    for (std::size_t i = 0; i < all.size(); ++i) e.coeffs.push_back(nd(rng));
    return e;
}

// Alpha modes 0..n-1, beta modes n..2n-1.
Fock fock_of(const Det& d, int n) { return d.alpha | (d.beta << n); }

// Sum over all ordered pairs of c_i c_j <D_i| a+_{u0} .. a+_{u(k-1)} a_{l(k-1)} .. a_{l0} |D_j>,
// for every (upper, lower) mode tuple that `entries` lists, by applying the
// operators one at a time.
std::map<std::pair<std::vector<int>, std::vector<int>>, double> brute_force(
    const Expansion& e, int n, const std::vector<std::pair<std::vector<int>, std::vector<int>>>& entries) {
    // Bra amplitudes are summed per Fock state, while the kets are visited one listing at a time.
    // A determinant listed with 0.5 and 0.25 gives 0.5 * 0.75 + 0.25 * 0.75 = 0.5625, which is
    // 0.75 squared.
    std::map<Fock, double> bra;
    for (std::size_t i = 0; i < e.dets.size(); ++i) bra[fock_of(e.dets[i], n)] += e.coeffs[i];
    std::map<std::pair<std::vector<int>, std::vector<int>>, double> out;
    for (const auto& entry : entries) {
        double sum = 0.0;
        for (std::size_t j = 0; j < e.dets.size(); ++j) {
            Fock f = fock_of(e.dets[j], n);
            double amp = e.coeffs[j];
            bool alive = true;
            // The rightmost operator acts first. That is the annihilator of l0, so the lower modes
            // run forwards; a false return ends the product and this ket adds nothing.
            for (std::size_t x = 0; x < entry.second.size() && alive; ++x)
                alive = apply_op(f, entry.second[x], false, amp);
            // Among the creators the rightmost is u(k-1), so the upper modes run backwards. The
            // signed index is what lets the loop stop below zero.
            for (int x = static_cast<int>(entry.first.size()) - 1; x >= 0 && alive; --x)
                alive = apply_op(f, entry.first[x], true, amp);
            if (!alive) continue;
            const auto it = bra.find(f);
            if (it != bra.end()) sum += it->second * amp;
        }
        // Zeros are stored too, so a later `at()` finds every requested entry.
        out[entry] = sum;
    }
    return out;
}

using Blocks4 = std::tuple<RdmBlock, RdmBlock, RdmBlock, RdmBlock, RdmBlock>;

// The pointers refer into `t`, so the tuple has to outlive the array. The array index equals the
// number of beta positions per side.
std::array<const RdmBlock*, 5> blocks_of(const Blocks4& t) {
    return {&std::get<0>(t), &std::get<1>(t), &std::get<2>(t), &std::get<3>(t), &std::get<4>(t)};
}

// Every element of all five 4-body blocks equals the brute-force value (block
// b has 4 - b alpha positions per side).
void expect_4rdm_brute_force(const Expansion& e, int n) {
    const Blocks4 got = compute_4rdm_spin_resolved(e.dets, e.coeffs, n);
    const auto blocks = blocks_of(got);
    // Brute force per ket: annihilators first, then every creator tuple.
    std::map<Fock, double> bra;
    for (std::size_t i = 0; i < e.dets.size(); ++i) bra[fock_of(e.dets[i], n)] += e.coeffs[i];
    // One side of a block has n^4 index tuples, so for n = 5 a block holds 625 * 625 = 390625
    // elements.
    const std::int64_t n4 = static_cast<std::int64_t>(n) * n * n * n;
    for (int b = 0; b < 5; ++b) {
        std::vector<double> ref(static_cast<std::size_t>(n4 * n4), 0.0);
        // Positions before 4 - b are alpha, the rest beta. With b = 1 and n = 5, orbital 2 is mode
        // 2 at position 0 but mode 7 at position 3.
        auto mode = [&](int pos, int orb) { return pos < 4 - b ? orb : n + orb; };
        for (std::size_t j = 0; j < e.dets.size(); ++j)
            for (std::int64_t lo = 0; lo < n4; ++lo) {
                // The base-n digits of `lo`, position 0 being the most significant: 7 with n = 5
                // becomes (0, 0, 1, 2).
                const int l[4] = {int(lo / (n * n * n)), int(lo / (n * n) % n), int(lo / n % n),
                                  int(lo % n)};
                Fock f0 = fock_of(e.dets[j], n);
                double a0 = e.coeffs[j];
                bool alive = true;
                for (int x = 0; x < 4 && alive; ++x) alive = apply_op(f0, mode(x, l[x]), false, a0);
                // A lower tuple that names an empty or repeated mode ends here, which saves the
                // whole loop over the upper tuples.
                if (!alive) continue;
                for (std::int64_t up = 0; up < n4; ++up) {
                    const int u[4] = {int(up / (n * n * n)), int(up / (n * n) % n),
                                      int(up / n % n), int(up % n)};
                    // `apply_op` changes both the state and the amplitude, so each creator tuple
                    // starts from fresh copies of the annihilated ket.
                    Fock f = f0;
                    double amp = a0;
                    bool ok = true;
                    for (int x = 3; x >= 0 && ok; --x) ok = apply_op(f, mode(x, u[x]), true, amp);
                    if (!ok) continue;
                    const auto it = bra.find(f);
                    // Upper indices are the leading four, lower indices the trailing four, the
                    // same layout that `at8` computes.
                    if (it != bra.end()) ref[up * n4 + lo] += it->second * amp;
                }
            }
        // The sizes must match before the loop below may index the block by positions of `ref`.
        ASSERT_EQ(blocks[b]->size(), ref.size());
        for (std::size_t x = 0; x < ref.size(); ++x)
            ASSERT_NEAR((*blocks[b])[x], ref[x], 1e-12) << "block " << b << " element " << x;
    }
}

TEST(FourBodyDensity, EqualsBruteForceSecondQuantisation) {
    // Up to fourfold excitations between determinants: (3,2) in five orbitals
    // reaches two alpha and two beta moves.
    const struct {
        // A block is nonzero only with enough electrons of each spin: aaaa needs four alpha, which
        // {5, 4, 1} supplies, and bbbb needs four beta, which {5, 1, 4} supplies. The other cases
        // fill the mixed blocks.
        int n, n_alpha, n_beta;
    } cases[] = {{4, 2, 2}, {5, 3, 2}, {5, 4, 1}, {4, 3, 3}, {5, 1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " orbitals, " + std::to_string(c.n_alpha) + "a " +
                     std::to_string(c.n_beta) + "b");
        expect_4rdm_brute_force(random_expansion(c.n, c.n_alpha, c.n_beta, 40 + c.n_alpha), c.n);
    }
}

// Flattens eight indices with the first as the most significant digit: for n = 4, {1, 0, 2, 3, 0,
// 1, 2, 3} is 75 * 256 + 27 = 19227. Each index must lie in 0..n-1, since nothing checks it.
std::int64_t at8(int n, std::array<int, 8> i) {
    std::int64_t x = 0;
    for (int k = 0; k < 8; ++k) x = x * n + i[k];
    return x;
}

// The comparison is exact, so rounding residue would be counted. The expected counts below
// therefore also demand that untouched entries stay exactly zero.
std::size_t nonzero(const RdmBlock& b) {
    std::size_t c = 0;
    for (double x : b) c += x != 0.0;
    return c;
}

TEST(FourBodyDensity, SingleExcitationPairAndOneDeterminant) {
    const int n = 5;
    // Alpha {0,2,3,4} (0.5) and {0,1,3,4} (0.25), no beta electrons.
    const Blocks4 pair = compute_4rdm_spin_resolved({{0b11101, 0}, {0b11011, 0}}, {0.5, 0.25}, n);
    const RdmBlock& aaaa = std::get<0>(pair);
    // The value is 0.5 * 0.25, with orbital 1 replaced by 2 in the same position. Swapping two
    // upper indices flips the sign, swapping a pair on both sides restores it, and exchanging
    // upper with lower leaves the value unchanged for real coefficients.
    EXPECT_DOUBLE_EQ(aaaa[at8(n, {2, 0, 3, 4, 1, 0, 3, 4})], 0.125);
    EXPECT_DOUBLE_EQ(aaaa[at8(n, {0, 2, 3, 4, 1, 0, 3, 4})], -0.125);
    EXPECT_DOUBLE_EQ(aaaa[at8(n, {0, 2, 3, 4, 0, 1, 3, 4})], 0.125);
    EXPECT_DOUBLE_EQ(aaaa[at8(n, {1, 0, 3, 4, 2, 0, 3, 4})], 0.125);
    // Two diagonal and two cross terms have different orbital sets, so they do not overlap. Each
    // fills 4! * 4! = 576 entries.
    EXPECT_EQ(nonzero(aaaa), 4u * 576u);
    // Without beta electrons, every block that has a beta position must stay zero.
    for (int b = 1; b < 5; ++b) EXPECT_EQ(nonzero(*blocks_of(pair)[b]), 0u);

    // Alpha {0,1,2,3}, beta {0}: 576 aaaa entries of +-c^2, 144 aaab entries.
    const double c = 0.7;
    // For aaab there are 4 ways to choose three of the four alpha orbitals and 3! * 3! orders of
    // each, hence 4 * 36 = 144. Blocks with two or more beta positions need a second beta electron
    // and stay empty.
    const Blocks4 one = compute_4rdm_spin_resolved({{0b1111, 0b1}}, {c}, n);
    EXPECT_DOUBLE_EQ(std::get<0>(one)[at8(n, {0, 1, 2, 3, 0, 1, 2, 3})], c * c);
    EXPECT_DOUBLE_EQ(std::get<0>(one)[at8(n, {1, 0, 2, 3, 0, 1, 2, 3})], -c * c);
    EXPECT_DOUBLE_EQ(std::get<1>(one)[at8(n, {0, 2, 3, 0, 0, 2, 3, 0})], c * c);
    EXPECT_EQ(nonzero(std::get<0>(one)), 576u);
    EXPECT_EQ(nonzero(std::get<1>(one)), 144u);
    EXPECT_EQ(nonzero(std::get<2>(one)) + nonzero(std::get<3>(one)) + nonzero(std::get<4>(one)),
              0u);

    // Determinants five orbitals apart add only their own diagonals; a lone
    // determinant with |c| = 1e-8 (c^2 below 1e-15) adds nothing.
    const Det a{0b000111, 0b0011}, b{0b111000, 0b1100};
    // Going from `a` to `b` takes three alpha and two beta moves, while a four-body operator moves
    // at most four electrons. The cross terms therefore vanish and the densities add.
    const Blocks4 far = compute_4rdm_spin_resolved({a, b}, {0.8, 0.6}, 6);
    const Blocks4 only_a = compute_4rdm_spin_resolved({a}, {0.8}, 6);
    const Blocks4 only_b = compute_4rdm_spin_resolved({b}, {0.6}, 6);
    for (int k = 0; k < 5; ++k)
        for (std::size_t x = 0; x < blocks_of(far)[k]->size(); ++x)
            ASSERT_NEAR((*blocks_of(far)[k])[x],
                        (*blocks_of(only_a)[k])[x] + (*blocks_of(only_b)[k])[x], 1e-15);
    // The count must be exactly zero, so the 1e-16 product may not appear in any block.
    const Blocks4 tiny = compute_4rdm_spin_resolved({{0b1111, 0b1111}}, {1e-8}, 4);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(nonzero(*blocks_of(tiny)[k]), 0u);
}

TEST(FourBodyDensity, ThreadTeamsAgree) {
    // Enough pairs that the pair walk runs a team with atomic adds.
    const Expansion e = random_expansion(6, 3, 3, 5);
    // The thread limit outlasts this test, so it is saved here. It is restored before the
    // assertions, because a failing ASSERT returns at once.
    const int old = omp_get_max_threads();
    omp_set_num_threads(1);
    const Blocks4 one = compute_4rdm_spin_resolved(e.dets, e.coeffs, 6);
    omp_set_num_threads(4);
    const Blocks4 four = compute_4rdm_spin_resolved(e.dets, e.coeffs, 6);
    omp_set_num_threads(old);
    // Threads add their contributions in varying order, so the sums may differ by rounding and are
    // compared with a tolerance.
    for (int b = 0; b < 5; ++b)
        for (std::size_t x = 0; x < blocks_of(one)[b]->size(); ++x)
            ASSERT_NEAR((*blocks_of(one)[b])[x], (*blocks_of(four)[b])[x], 1e-12);
}

TEST(FourBodyScatter, SignsOfPermutedEntriesAndConcurrentAdds) {
    const int n = 4;
    std::int64_t stride[8];
    // Step of index k in the flat block, n^(7-k): 16384 for the first index down to 1 for the
    // last. It must agree with `at8`.
    for (int k = 0; k < 8; ++k) stride[k] = static_cast<std::int64_t>(std::pow(n, 7 - k));
    const int t[4] = {0, 1, 2, 3};
    std::vector<double> aaaa(65536, 0.0), aabb(65536, 0.0), aaab(65536, 0.0);
    // The template argument is the number of leading alpha positions. Indices are permuted only
    // among positions of one spin, separately for upper and lower.
    scatter_4rdm_permutations<4>(aaaa.data(), stride, t, 1.0, t);
    EXPECT_EQ(aaaa[at8(n, {0, 1, 2, 3, 0, 1, 2, 3})], 1.0);
    EXPECT_EQ(aaaa[at8(n, {1, 0, 2, 3, 0, 1, 2, 3})], -1.0);
    EXPECT_EQ(aaaa[at8(n, {1, 0, 2, 3, 1, 0, 2, 3})], 1.0);
    EXPECT_EQ(aaaa[at8(n, {3, 2, 1, 0, 0, 1, 2, 3})], 1.0);  // two swaps
    double sum = 0.0;
    for (double x : aaaa) sum += x;
    // Even and odd permutations are equally many, so 288 entries of +1 cancel 288 of -1 exactly.
    EXPECT_EQ(sum, 0.0);
    EXPECT_EQ(nonzero(aaaa), 576u);

    scatter_4rdm_permutations<2>(aabb.data(), stride, t, 1.0, t);
    EXPECT_EQ(aabb[at8(n, {0, 1, 2, 3, 0, 1, 2, 3})], 1.0);
    EXPECT_EQ(aabb[at8(n, {1, 0, 2, 3, 0, 1, 2, 3})], -1.0);
    EXPECT_EQ(aabb[at8(n, {1, 0, 3, 2, 0, 1, 2, 3})], 1.0);
    // Two swaps above and one below make three, which is odd.
    EXPECT_EQ(aabb[at8(n, {1, 0, 3, 2, 1, 0, 2, 3})], -1.0);
    // Each side has 2! * 2! = 4 orders within the spin groups, so 4 * 4 entries are filled.
    EXPECT_EQ(nonzero(aabb), 16u);

    scatter_4rdm_permutations<3>(aaab.data(), stride, t, 1.0, t);
    EXPECT_EQ(aaab[at8(n, {1, 2, 0, 3, 0, 1, 2, 3})], 1.0);  // cyclic: even
    EXPECT_EQ(aaab[at8(n, {0, 1, 3, 2, 0, 1, 2, 3})], 0.0);  // the beta position stays
    // Only the three alpha positions permute: 3! above times 3! below.
    EXPECT_EQ(nonzero(aaab), 36u);

    // Two threads scattering the same tuple lose no addition.
    std::vector<double> shared(65536, 0.0);
    // Two threads each add 0.5 per round, so an entry ends at 2 * 2000 * 0.5 = 2000 times its
    // sign, which is `aaaa[x] * rounds`.
    const int rounds = 2000;
    auto work = [&] {
        for (int r = 0; r < rounds; ++r)
            scatter_4rdm_permutations<4>(shared.data(), stride, t, 0.5, t);
    };
    std::thread a(work), b(work);
    // Both threads must finish before `shared` is read; `work` also refers to locals of this test.
    a.join();
    b.join();
    // All partial sums are multiples of 0.5 and exactly representable, so any order of additions
    // gives the same result and a lost one shows up.
    for (std::size_t x = 0; x < shared.size(); ++x)
        ASSERT_EQ(shared[x], aaaa[x] * rounds) << x;
}

TEST(FourBodyScatter, PendingTuplesSumEqualEntrySetsBeforeScattering) {
    // The same entries reached from tuples in different orders within the
    // same-spin groups, and a second block: one flush equals the direct scatters.
    const int n = 4;
    std::int64_t stride[8];
    for (int k = 0; k < 8; ++k) stride[k] = static_cast<std::int64_t>(std::pow(n, 7 - k));
    // `t1` has three inversions and is an odd reordering of `t0`, so its 0.25 counts against the
    // 0.5 and leaves 0.25 at the ascending entry. `t2` swaps once in each spin pair, which is even
    // and keeps the sign.
    const int t0[4] = {0, 1, 2, 3}, t1[4] = {2, 0, 3, 1}, t2[4] = {1, 0, 3, 2};
    std::vector<double> direct_aaaa(65536, 0.0), direct_aabb(65536, 0.0);
    scatter_antisymmetric<4, 0>(direct_aaaa.data(), stride, t0, t0, 0.5);
    scatter_antisymmetric<4, 0>(direct_aaaa.data(), stride, t1, t0, 0.25);
    scatter_antisymmetric<2, 2>(direct_aabb.data(), stride, t2, t0, -1.0);
    std::vector<double> aaaa(65536, 0.0), aabb(65536, 0.0), unused(65536, 0.0);
    // The slot index is the block number passed to `add`. Slots 1, 3 and 4 share one buffer that
    // the flush must leave at zero.
    double* blocks[5] = {aaaa.data(), unused.data(), aabb.data(), unused.data(), unused.data()};
    // The capacity counts distinct tuples: the second `add` merges with the first, and only the
    // aabb tuple fills the second place.
    PendingTuples4 pending(2);
    pending.add<4, 0>(0, t0, t0, 0.5);
    pending.add<4, 0>(0, t1, t0, 0.25);
    EXPECT_FALSE(pending.full());  // one distinct tuple so far
    pending.add<2, 2>(2, t2, t0, -1.0);
    EXPECT_TRUE(pending.full());
    pending.flush(blocks, stride, true);
    // A flush empties the store, so it can take tuples again.
    EXPECT_FALSE(pending.full());
    for (std::size_t x = 0; x < aaaa.size(); ++x) {
        ASSERT_DOUBLE_EQ(aaaa[x], direct_aaaa[x]) << x;
        ASSERT_DOUBLE_EQ(aabb[x], direct_aabb[x]) << x;
        ASSERT_EQ(unused[x], 0.0);
    }
}

// Every entry of the diagonal Body-body density: the brute-force value at the
// canonical entries (each orbital subset, ascending per spin, on both sides),
// zero elsewhere.
template <int Body, class Tuple>
void expect_diagonal_brute_force(const Expansion& e, int n, const Tuple& got) {
    // The pointers follow tuple order, so the index is again the number of beta positions. They
    // stay valid for a temporary argument too, as it lives until the full call expression ends.
    std::array<const RdmBlock*, Body + 1> blocks;
    std::apply([&](const auto&... b) { blocks = {&b...}; }, got);
    // The two lists run in parallel: `entries[k]` holds the operator modes for the reference,
    // `where[k]` the block and flat index of the same element.
    std::vector<std::pair<std::vector<int>, std::vector<int>>> entries;
    std::vector<std::pair<int, std::int64_t>> where;
    for (int b = 0; b <= Body; ++b)
        for (unsigned long a = 0; a < (1UL << n); ++a)
            for (unsigned long s = 0; s < (1UL << n); ++s) {
                // A spin that needs more orbitals than exist has no subset. Five alpha positions
                // in four orbitals give no entry, so that whole block is checked for zero.
                if (__builtin_popcountl(a) != Body - b || __builtin_popcountl(s) != b) continue;
                std::vector<int> modes;
                std::vector<int> orbs;
                for (int p = 0; p < n; ++p)
                    if (a >> p & 1) modes.push_back(p), orbs.push_back(p);
                for (int p = 0; p < n; ++p)
                    if (s >> p & 1) modes.push_back(n + p), orbs.push_back(p);
                std::int64_t idx = 0;
                // Upper and lower indices are equal on the diagonal, so the remainder reads the
                // same `Body` orbitals twice.
                for (int x = 0; x < 2 * Body; ++x) idx = idx * n + orbs[x % Body];
                entries.push_back({modes, modes});
                where.push_back({b, idx});
            }
    const auto ref = brute_force(e, n, entries);
    std::array<std::vector<char>, Body + 1> canonical;
    for (int b = 0; b <= Body; ++b) canonical[b].assign(blocks[b]->size(), 0);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto [b, idx] = where[k];
        canonical[b][idx] = 1;
        EXPECT_NEAR((*blocks[b])[idx], ref.at(entries[k]), 1e-12) << "block " << b;
    }
    // Unlike the 4-body blocks, these do not carry the permuted copies: whatever is not marked
    // must be exactly zero.
    for (int b = 0; b <= Body; ++b)
        for (std::size_t x = 0; x < blocks[b]->size(); ++x)
            if (!canonical[b][x]) {
                ASSERT_EQ((*blocks[b])[x], 0.0) << "block " << b << " " << x;
            }
}

// Canonical diagonal entry of block b of a Body-body density for the alpha
// and beta orbital sets a, s (bit masks).
template <int Body>
double canonical(const std::vector<const RdmBlock*>& blocks, int n, unsigned long a,
                 unsigned long s) {
    // The two masks together must hold exactly `Body` orbitals, otherwise the digits read below
    // would not match the list. Alpha orbitals come first, as in the block layout.
    std::vector<int> orbs;
    for (int p = 0; p < n; ++p)
        if (a >> p & 1) orbs.push_back(p);
    for (int p = 0; p < n; ++p)
        if (s >> p & 1) orbs.push_back(p);
    std::int64_t idx = 0;
    for (int x = 0; x < 2 * Body; ++x) idx = idx * n + orbs[x % Body];
    return (*blocks[__builtin_popcountl(s)])[idx];
}

// Puts the blocks of tuples of different lengths into one common type. The fold keeps tuple order,
// so position equals beta count; `t` must outlive the pointers.
template <class Tuple>
std::vector<const RdmBlock*> block_list(const Tuple& t) {
    std::vector<const RdmBlock*> out;
    std::apply([&](const auto&... b) { (out.push_back(&b), ...); }, t);
    return out;
}

// Sum over orbitals p outside A of one spin of D_{k+1}[A + p] equals
// (N_spin - |A_spin|) D_k[A], for every canonical entry A of the lower density.
template <int Body>
void expect_diagonal_traces(const std::vector<const RdmBlock*>& lower,
                            const std::vector<const RdmBlock*>& upper, int n, int n_alpha,
                            int n_beta) {
    for (unsigned long a = 0; a < (1UL << n); ++a)
        for (unsigned long s = 0; s < (1UL << n); ++s) {
            if (__builtin_popcountl(a) + __builtin_popcountl(s) != Body) continue;
            const double d = canonical<Body>(lower, n, a, s);
            double by_alpha = 0.0, by_beta = 0.0;
            for (int p = 0; p < n; ++p) {
                // Orbitals already in the set are skipped, since no mode can be occupied twice.
                // The shift binds tighter than the bitwise or.
                if (!(a >> p & 1)) by_alpha += canonical<Body + 1>(upper, n, a | 1UL << p, s);
                if (!(s >> p & 1)) by_beta += canonical<Body + 1>(upper, n, a, s | 1UL << p);
            }
            // With three alpha electrons and two alpha orbitals in the set, the factor is 3 - 2 =
            // 1. A set with four alpha orbitals gives a factor of -1, but then `d` is zero and so
            // is the sum.
            EXPECT_NEAR(by_alpha, (n_alpha - __builtin_popcountl(a)) * d, 1e-12);
            EXPECT_NEAR(by_beta, (n_beta - __builtin_popcountl(s)) * d, 1e-12);
        }
}

TEST(DiagonalDensities, CanonicalEntriesEqualBruteForceAndTraceDown) {
    // Five electrons for a five-body density: a nonzero canonical entry is then the squared total
    // amplitude of one determinant.
    const Expansion e5 = random_expansion(4, 3, 2, 9);
    expect_diagonal_brute_force<5>(e5, 4, compute_5rdm_spin_resolved(e5.dets, e5.coeffs, 4));
    const Expansion e = random_expansion(4, 3, 3, 10);
    const auto d6 = compute_6rdm_spin_resolved(e.dets, e.coeffs, 4);
    expect_diagonal_brute_force<6>(e, 4, d6);
    const auto d5 = compute_5rdm_spin_resolved(e.dets, e.coeffs, 4);
    // All three densities come from the same expansion, which the trace rule requires. The checks
    // step from six to five and from five to four bodies.
    const auto d4 = compute_4rdm_spin_resolved(e.dets, e.coeffs, 4);
    expect_diagonal_traces<4>(block_list(d4), block_list(d5), 4, 3, 3);
    expect_diagonal_traces<5>(block_list(d5), block_list(d6), 4, 3, 3);
}

// Same digit order as `at8`, for any number of indices.
std::int64_t at_k(int n, std::initializer_list<int> i) {
    std::int64_t x = 0;
    for (int k : i) x = x * n + k;
    return x;
}

TEST(DiagonalDensities, OneDeterminantAtTheOrbitalLimit) {
    const int n = 5;
    const double c = -0.6;
    const auto got = compute_5rdm_spin_resolved({{0b11111, 0b1}}, {c}, n);
    EXPECT_DOUBLE_EQ(std::get<0>(got)[at_k(n, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4})], c * c);
    // Swapping two upper indices gives an entry that is not ascending, which stays zero here
    // although a full density would hold -c * c.
    EXPECT_EQ(std::get<0>(got)[at_k(n, {1, 0, 2, 3, 4, 0, 1, 2, 3, 4})], 0.0);
    EXPECT_EQ(nonzero(std::get<0>(got)), 1u);
    EXPECT_DOUBLE_EQ(std::get<1>(got)[at_k(n, {0, 2, 3, 4, 0, 0, 2, 3, 4, 0})], c * c);
    // Four of the five alpha orbitals can be chosen in 5 ways, each joined with the single beta
    // orbital.
    EXPECT_EQ(nonzero(std::get<1>(got)), 5u);
    EXPECT_EQ(nonzero(std::get<2>(got)) + nonzero(std::get<5>(got)), 0u);
}

TEST(HigherDensities, RefuseWhatTheMachineCannotHoldBeforeAllocating) {
    const std::string small = fake_meminfo("velnor_meminfo_1g", 1 << 20);
    try {
        // Five blocks of 14^8 doubles would take about 59 GB. The catch accepts only a
        // `runtime_error`, so a `std::bad_alloc` from trying the allocation first would fail the
        // test.
        compute_4rdm_spin_resolved({{0b11, 0b11}}, {1.0}, 14, small);
        FAIL() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("compute_4rdm_spin_resolved needs an estimated"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(compute_5rdm_spin_resolved({{0b11, 0b11}}, {1.0}, 5, small), std::runtime_error);
    EXPECT_THROW(compute_6rdm_spin_resolved({{0b11, 0b11}}, {1.0}, 4, small), std::runtime_error);
    // Room for the result and one thread: computed.
    const std::string enough = fake_meminfo("velnor_meminfo_2g", 2 << 20);
    const auto got = compute_5rdm_spin_resolved({{0b1111, 0b1}}, {1.0}, 4, enough);
    // Four alpha and one beta electron leave a single choice of five occupied modes, hence one
    // entry.
    EXPECT_EQ(nonzero(std::get<1>(got)), 1u);
}

}  // namespace
