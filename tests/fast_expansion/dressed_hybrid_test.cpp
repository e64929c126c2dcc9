// Hybrid dressed CI: the screened externals against the Slater-Condon rules,
// the query set and sample positions, the build and query steps (stored and
// enumerated) against CountSketch and each other, and the whole solve
// against the dense dressed Hamiltonian.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "core/excitation_visitor.hpp"
#include "fast_expansion/dressed_hybrid.hpp"
#include "fe_fixtures.hpp"

namespace {

using namespace velnor_core;
using velnor_test::CompactIntegrals;
using velnor_test::Integrals;

// A core space of a model system with its lowest eigenpair, and the
// dressing data of one hybrid call over it.
template <class W>
struct HybridCase {
    using Det = DeterminantT<W>;

    // Declared ahead of ints, whose initialiser reads it.
    int n_orb;
    Integrals ints;
    std::vector<Det> core;
    std::vector<double> coeffs;
    double energy = 0.0;
    fe::CoreOrbitalLists lists;
    fe::BloomFilter<W> bloom;
    // Positions in core that take part in the dressing, by default the whole core. A test that
    // wants fewer assigns this and then calls set_sketch.
    std::vector<std::size_t> query;
    std::unique_ptr<fe::CountSketch> reference;
    // Declared last and so destroyed first, before the members that were handed to it.
    std::unique_ptr<fe::HybridDressing<W>> h;

    // Seven active orbitals (at a word boundary for two words), 3 alpha and
    // 2 beta electrons, n_core determinants drawn at random.
    HybridCase(std::size_t n_core, unsigned seed)
        : n_orb(kWords<W> == 1 ? 7 : 66),
          ints(velnor_test::model_integrals(n_orb, active(), CompactIntegrals::random(7, seed, 0.1))) {
        // Spread orbital levels and weaker one-body couplings: externals
        // lie well above the core energy.
        const std::vector<int> orbs = active();
        // Each element is read and written once, so scaling in place is fine. The levels rise by
        // 0.8 per orbital, up to 4.8 for x = 6, while the couplings shrink to a tenth.
        for (std::size_t x = 0; x < orbs.size(); ++x)
            for (std::size_t y = 0; y < orbs.size(); ++y)
                ints.h1[orbs[x]][orbs[y]] = x == y ? ints.h1[orbs[x]][orbs[x]] * 0.1 + 0.8 * x
                                                   : ints.h1[orbs[x]][orbs[y]] * 0.1;
        // Three of seven alpha and two of seven beta orbitals give 35 * 21 = 735 determinants.
        // n_core must not exceed that, or resize would append default determinants.
        core = velnor_test::all_determinants<W>(active(), 3, 2);
        std::mt19937_64 rng(seed);
        std::shuffle(core.begin(), core.end(), rng);
        core.resize(n_core);
        const Eigen::MatrixXd H = velnor_test::dense_hamiltonian(core, ints);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H);
        energy = es.eigenvalues()(0);
        coeffs.resize(n_core);
        for (std::size_t i = 0; i < n_core; ++i) coeffs[i] = es.eigenvectors()(i, 0);
        // The lists, the filter and the query set are filled from the final core. Shuffling or
        // truncating it later would leave their indices wrong.
        lists.build(core, ints.h1, ints.eri.data(), n_orb);
        // The rate is this low because brute_externals tests membership exactly: one false
        // positive would drop an external there is no other reason to miss.
        bloom.init(core.size(), 1e-12);
        for (const Det& d : core) bloom.insert(d);
        for (std::size_t i = 0; i < n_core; ++i) query.push_back(i);
        set_sketch(1 << 16, 5, 0.0, 1e-6);
    }

    // For two words, orbitals 59 to 63 lie in the first and 64 and 65 in the second, so
    // excitations cross the boundary.
    static std::vector<int> active() {
        return kWords<W> == 1 ? std::vector<int>{0, 1, 2, 3, 4, 5, 6}
                              : std::vector<int>{59, 60, 61, 62, 63, 64, 65};
    }

    // Replaces the sketch and the dressing data. A changed energy reaches h only through this
    // call, whereas bits added to bloom are seen without it. The seed 99 is repeated wherever a
    // test makes its own sketch, so that buckets and signs coincide.
    void set_sketch(std::size_t width, std::size_t depth, double eps, double intruder) {
        reference = std::make_unique<fe::CountSketch>(width, depth, 99);
        h.reset(new fe::HybridDressing<W>{
            core, coeffs, lists,
            {ints.h1, ints.eri.data(), n_orb, energy, eps, intruder, bloom}, query, *reference});
    }
};

// Every external of core determinant i by brute force: single and double
// excitations outside the core with |H_ai| >= 1e-15, E - H_aa neither 0
// nor below the intruder threshold in magnitude, and (t > 0) a screening
// magnitude of at least t. Keyed by the sketch key: (H_ai, E - H_aa).
template <class W>
std::map<std::uint64_t, std::pair<double, double>> brute_externals(const HybridCase<W>& c,
                                                                   std::size_t i, double t,
                                                                   double intruder) {
    using Det = DeterminantT<W>;
    // An exact set, in contrast to the Bloom filter used by the enumeration under test.
    const std::set<Det> core(c.core.begin(), c.core.end());
    const Det& det = c.core[i];
    std::map<std::uint64_t, std::pair<double, double>> out;
    // Orbitals occupied in the first string and empty in the second, ascending. Called as (det, a)
    // it gives the holes, as (a, det) the particles.
    auto moved = [&](const W& from, const W& to) {
        std::vector<int> v;
        for (int p = 0; p < c.n_orb; ++p)
            if (test_bit(from, p) && !test_bit(to, p)) v.push_back(p);
        return v;
    };
    for_each_excitation(det, c.n_orb, [&](const Det& a) {
        if (core.count(a)) return;
        const double H = compute_H_ij(a, det, c.ints.h1, c.ints.eri);
        if (std::fabs(H) < 1e-15) return;
        // A same-spin double is screened by the larger of its two integrals, not by their
        // difference. With 0.030 and 0.029, |H| is 0.001, yet the excitation passes t = 0.02.
        // Singles use |H| itself, and opposite-spin doubles their one integral.
        if (t > 0.0) {
            const auto ia = moved(det.alpha, a.alpha), aa = moved(a.alpha, det.alpha);
            const auto ib = moved(det.beta, a.beta), ab = moved(a.beta, det.beta);
            double m = std::fabs(H);
            if (ia.size() == 2)
                m = std::max(std::fabs(c.ints.g(ia[0], aa[0], ia[1], aa[1])),
                             std::fabs(c.ints.g(ia[0], aa[1], ia[1], aa[0])));
            else if (ib.size() == 2)
                m = std::max(std::fabs(c.ints.g(ib[0], ab[0], ib[1], ab[1])),
                             std::fabs(c.ints.g(ib[0], ab[1], ib[1], ab[0])));
            else if (ia.size() == 1 && ib.size() == 1)
                m = std::fabs(c.ints.g(ia[0], aa[0], ib[0], ab[0]));
            if (m < t) return;
        }
        const double D = c.energy - compute_H_ij(a, a, c.ints.h1, c.ints.eri);
        if (D == 0.0 || std::fabs(D) < intruder) return;
        // A failed insertion means that an excitation came twice or that two determinants share a
        // sketch key; either would spoil the lookup by key.
        EXPECT_TRUE(out.emplace(fe::sketch_key(a), std::make_pair(H, D)).second);
    });
    return out;
}

// What the enumeration hands over for core determinant i, in order.
struct Visit {
    std::uint64_t key;
    double H, D;
};
// The coefficient serves the screening threshold alone: H is handed over as the bare matrix
// element, without the factor c_i.
template <class W>
std::vector<Visit> enumerated(const HybridCase<W>& c, std::size_t i, double coefficient) {
    std::vector<Visit> out;
    fe::CoreOrbitalSums sums;
    auto visit = [&](std::uint64_t key, double H, double D) { out.push_back({key, H, D}); };
    fe::enumerate_screened_externals(c.core[i], c.lists, i, coefficient, c.h->setting, sums,
                                     visit);
    return out;
}

template <class W>
void expect_same_externals(const HybridCase<W>& c, std::size_t i, double coefficient,
                           double eps) {
    // A smaller coefficient raises the bar: eps = 0.004 gives t = 0.004 at coefficient 1 but
    // 0.0133 at 0.3. At 1e-15 the strict comparison fails and t is 0, which means no screening.
    const double t = eps > 0.0 && std::fabs(coefficient) > 1e-15 ? eps / std::fabs(coefficient) : 0.0;
    const auto expected = brute_externals(c, i, t, c.h->setting.intruder_threshold);
    const auto got = enumerated(c, i, coefficient);
    EXPECT_EQ(got.size(), expected.size()) << "determinant " << i << ", eps " << eps;
    for (const Visit& v : got) {
        const auto it = expected.find(v.key);
        // The assertion leaves this function only; the caller goes on with its next determinant or
        // coefficient.
        ASSERT_NE(it, expected.end());
        EXPECT_NEAR(v.H, it->second.first, 1e-12);
        EXPECT_NEAR(v.D, it->second.second, 1e-10);
    }
}

template <class W>
void check_screened_externals(std::size_t n_core) {
    HybridCase<W> c(n_core, 11);
    // eps 0 visits everything; with eps > 0 the threshold grows as |c_i|
    // shrinks, and |c_i| <= 1e-15 switches screening off.
    for (double eps : {0.0, 0.004, 0.02}) {
        c.set_sketch(1 << 10, 3, eps, 1e-6);
        // First, fourth and last core determinant. The coefficients are passed in by hand, so the
        // threshold does not depend on the eigenvector.
        for (std::size_t i : {std::size_t{0}, std::size_t{3}, n_core - 1})
            for (double coefficient : {1.0, 0.3, 1e-15})
                expect_same_externals(c, i, coefficient, eps);
    }
    // A screened run drops candidates that the unscreened run keeps.
    c.set_sketch(1 << 10, 3, 0.02, 1e-6);
    // Coefficient 0.5 gives a threshold of 0.02 / 0.5 = 0.04, while 1e-15 turns screening off for
    // the same determinant.
    EXPECT_LT(enumerated(c, 0, 0.5).size(), enumerated(c, 0, 1e-15).size());
}

TEST(HybridDressedCI, ScreenedExternalsMatchSlaterCondonOneWord) {
    check_screened_externals<unsigned long>(120);
}

TEST(HybridDressedCI, ScreenedExternalsMatchSlaterCondonTwoWords) {
    check_screened_externals<std::array<unsigned long, 2>>(25);
}

TEST(HybridDressedCI, BloomPositiveAndIntruderBoundary) {
    HybridCase<unsigned long> c(100, 5);
    // The baseline list, taken with eps 0 and the constructor's intruder threshold of 1e-6. The
    // checks below follow its second entry, x.
    const auto all = enumerated(c, 2, 1.0);
    ASSERT_GT(all.size(), 3u);
    const std::uint64_t x = all[1].key;
    auto has = [](const std::vector<Visit>& v, std::uint64_t key) {
        return std::any_of(v.begin(), v.end(), [&](const Visit& e) { return e.key == key; });
    };

    // An outside determinant whose probe bits are all set is taken for core.
    const auto saved = c.bloom;
    // Only the key is known from the enumeration, so the determinant itself is found again by
    // running through the excitations.
    for_each_excitation(c.core[2], c.n_orb, [&](const DeterminantT<unsigned long>& a) {
        if (fe::sketch_key(a) == x) c.bloom.insert(a);
    });
    EXPECT_FALSE(has(enumerated(c, 2, 1.0), x));
    // Exactly one external less: the bits added for x must not make the filter claim a second one.
    EXPECT_EQ(enumerated(c, 2, 1.0).size(), all.size() - 1);
    c.bloom = saved;

    // |E - H_aa| exactly at the threshold is kept, just below it dropped.
    const double D = std::fabs(all[1].D);
    c.set_sketch(1 << 10, 3, 0.0, D);
    EXPECT_TRUE(has(enumerated(c, 2, 1.0), x));
    // nextafter gives the smallest double above D, so the threshold exceeds |E - H_aa| by one step
    // and the strict comparison now drops x.
    c.set_sketch(1 << 10, 3, 0.0, std::nextafter(D, 1e300));
    EXPECT_FALSE(has(enumerated(c, 2, 1.0), x));

    // A denominator of exactly 0 is an intruder even at threshold 0: at
    // E = 0 the enumeration hands over -H_aa, which then serves as E.
    c.energy = 0.0;
    // The new energy has to be passed on to h before the enumeration can use it.
    c.set_sketch(1 << 10, 3, 0.0, 0.0);
    const auto at_origin = enumerated(c, 2, 1.0);
    // Must hold before the search below, whose result is dereferenced without a check.
    ASSERT_TRUE(has(at_origin, x));
    // At E = 0 the denominator is -H_aa without rounding, so its negative reproduces H_aa bit for
    // bit and E - H_aa becomes exactly 0.
    c.energy = -std::find_if(at_origin.begin(), at_origin.end(),
                             [&](const Visit& e) { return e.key == x; })->D;
    c.set_sketch(1 << 10, 3, 0.0, 0.0);
    const auto at_zero = enumerated(c, 2, 1.0);
    EXPECT_FALSE(has(at_zero, x));
    EXPECT_EQ(at_zero.size(), at_origin.size() - 1);
}

TEST(HybridDressedCI, QuerySet) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> c;
        double q;
        std::vector<std::size_t> expected;
    };
    // The squares 0.64, 0.25, 0.09 and 0.01 sum to 0.99. At q = 0.9 the target is 0.891: two
    // determinants reach 0.89, so a third is needed. At 0.6 the target is 0.594 and the first
    // suffices. A NaN target is never met and returns everything; a target of 0 or below still
    // returns the largest determinant.
    const std::vector<Case> cases = {
        {{0.8, 0.5, 0.3, 0.1}, 0.9, {0, 1, 2}},
        {{0.1, -0.8, 0.3, 0.5}, 0.9, {1, 2, 3}},  // by |c|, returned ascending
        {{0.8, 0.5, 0.3, 0.1}, 0.999999999999, {0, 1, 2, 3}},
        {{0.8, 0.5, 0.3, 0.1}, 0.99999999999, {0, 1, 2, 3}},
        {{0.8, 0.5, 0.3, 0.1}, 0.6, {0}},
        {{0.8, 0.5, 0.3, 0.1}, nan, {0, 1, 2, 3}},
        {{0.8, 0.5, 0.3, 0.1}, 0.0, {0}},
        {{0.3, -0.8, 0.5, 0.1}, -1.0, {1}},
        {{0.5, 0.5, 0.5, 0.5}, 0.5, {0, 1}},  // stops where the sum reaches the target
        {{0.0, 0.0}, 0.5, {0}},
        {{0.7}, 0.0, {0}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(fe::dressed_query_set(k.c, k.q), k.expected) << "q = " << k.q;
}

TEST(HybridDressedCI, SamplePositions) {
    // The values are k * n / m rounded down, with m = min(n, max(10, n / 100)). For n = 999, m is
    // 10 and position 1 is 99.9, cut to 99. For n = 1999, m is 19 and the last position is 18 *
    // 1999 / 19 = 1893.8, cut to 1893.
    std::vector<std::size_t> p999 = {0, 99, 199, 299, 399, 499, 599, 699, 799, 899};
    EXPECT_EQ(fe::psf_sample_positions(999), p999);
    std::vector<std::size_t> p1000 = {0, 100, 200, 300, 400, 500, 600, 700, 800, 900};
    EXPECT_EQ(fe::psf_sample_positions(1000), p1000);
    const auto p1999 = fe::psf_sample_positions(1999);
    ASSERT_EQ(p1999.size(), 19u);
    EXPECT_EQ(p1999[1], 105u);
    EXPECT_EQ(p1999[18], 1893u);
    EXPECT_EQ(fe::psf_sample_positions(1), std::vector<std::size_t>{0});
    EXPECT_EQ(fe::psf_sample_positions(7).size(), 7u);
    EXPECT_EQ(fe::psf_sample_positions(150000).size(), 1500u);
}

double max_abs(const std::vector<double>& a) {
    double m = 0.0;
    for (double x : a) m = std::max(m, std::fabs(x));
    return m;
}

// The build steps of one query determinant against CountSketch::add, the
// stored rows' layout, and the diagonal of both preparations.
template <class W>
void check_build_against_add(std::size_t n_core) {
    HybridCase<W> c(n_core, 21);
    c.set_sketch(64, 4, 0.0, 1e-6);  // narrow: entries share buckets
    const std::size_t i = 1;
    // A single nonzero entry means that the table holds the image of determinant i alone, although
    // the query set covers the whole core.
    std::vector<double> v(c.core.size(), 0.0);
    v[i] = -0.7;

    // Same width, depth and seed as the case's sketch, so every key lands in the same bucket with
    // the same sign.
    fe::CountSketch added(64, 4, 99);
    // Each external adds v_i H_ai / sqrt(|D|). The sign of D is left out here and enters in the
    // query step.
    for (const Visit& e : enumerated(c, i, c.coeffs[i]))
        added.add_key(e.key, v[i] * e.H / std::sqrt(std::fabs(e.D)));
    // Largest entry by magnitude. It may be negative, so the tolerances below take its absolute
    // value.
    const double scale = *std::max_element(added.table.begin(), added.table.end(),
                                           [](double a, double b) { return std::fabs(a) < std::fabs(b); });

    for (int threads : {1, 3}) {
        // One set of scatter tables serves both build steps below, so each step has to leave it
        // zeroed for the next.
        fe::ScatterTables scatter(threads, added.table.size());
        std::vector<double> table(added.table.size(), 0.0);
        fe::dressed_mv_build_onthefly_region(*c.h, v.data(), scatter, table.data());
        for (std::size_t k = 0; k < table.size(); ++k)
            EXPECT_NEAR(table[k], added.table[k], 1e-13 * std::fabs(scale));

        std::vector<double> diag_psf(c.core.size(), 0.0), diag_kii(c.core.size(), 0.0);
        const std::vector<double> core_diag = fe::compute_diagonals(c.core, c.ints.h1, c.ints.eri);
        const fe::PsfStore psf = fe::dressed_psf_prepare_region(*c.h, core_diag, diag_psf, threads);
        fe::dressed_kii_region(*c.h, core_diag, diag_kii, threads);
        EXPECT_EQ(diag_psf, diag_kii);  // the same sums in the same order
        // One row of entries per query determinant and sketch row (depth 4), plus the closing
        // offset.
        ASSERT_EQ(psf.offsets.size(), c.query.size() * 4 + 1);
        EXPECT_EQ(psf.offsets.back(), psf.entries());
        // Strictly ascending buckets also mean that externals of one row that share a bucket were
        // merged into a single entry.
        for (std::size_t r = 0; r + 1 < psf.offsets.size(); ++r)
            for (std::uint64_t e = psf.offsets[r] + 1; e < psf.offsets[r + 1]; ++e)
                EXPECT_LT(psf.buckets[e - 1], psf.buckets[e]);

        // Cleared so that the stored build cannot pass on what the enumerated build left behind.
        std::fill(table.begin(), table.end(), 0.0);
        fe::dressed_mv_build_psf_region(psf, c.query, v.data(), c.reference->width, scatter,
                                        table.data());
        // Looser than the 1e-13 above because the stored weights are single precision.
        for (std::size_t k = 0; k < table.size(); ++k)
            EXPECT_NEAR(table[k], added.table[k], 2e-6 * std::fabs(scale));
        // The scatter tables must be all zero again after a build, since the next build adds on
        // top of them.
        EXPECT_TRUE(std::all_of(scatter.data.begin(), scatter.data.end(),
                                [](double x) { return x == 0.0; }));
    }

    // A weight of exactly 1e-15 is scattered, one just below it is not.
    for (double x : {1e-15, 0.99e-15}) {
        std::vector<double> tiny(c.core.size(), 0.0);
        tiny[i] = x;
        fe::ScatterTables scatter(2, added.table.size());
        std::vector<double> table(added.table.size(), 0.0);
        fe::dressed_mv_build_onthefly_region(*c.h, tiny.data(), scatter, table.data());
        EXPECT_EQ(max_abs(table) > 0.0, x >= 1e-15) << x;
    }
}

TEST(HybridDressedCI, BuildStepsEqualCountSketchAddOneWord) {
    check_build_against_add<unsigned long>(150);
}

TEST(HybridDressedCI, BuildStepsEqualCountSketchAddTwoWords) {
    check_build_against_add<std::array<unsigned long, 2>>(20);
}

// The query steps add the median (element d / 2 of the sorted row sums) of
// i's image against any table.
TEST(HybridDressedCI, QueryMedians) {
    // Element d / 2 is the only one at depth 1, the larger of two at depth 2 and the third of four
    // at depth 4. An even depth therefore takes the upper middle value, not the mean.
    for (std::size_t d : {1, 2, 4}) {
        HybridCase<unsigned long> c(80, 31);
        // Set before set_sketch, which hands the query set to the dressing data.
        c.query = {5};
        c.set_sketch(32, d, 0.0, 1e-6);
        std::mt19937_64 rng(d);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> table(c.reference->table.size());
        // The query step must work on any table, so random numbers take the place of a build.
        for (double& x : table) x = u(rng);

        std::vector<double> R(d, 0.0);
        for (const Visit& e : enumerated(c, 5, c.coeffs[5]))
            for (std::size_t r = 0; r < d; ++r) {
                // The build divides by sqrt(|D|), and this factor carries sign(D) / sqrt(|D|).
                // Their product is 1 / D, as the dressing H_ai H_aj / D requires.
                const double x = e.H / std::sqrt(std::fabs(e.D)) * (e.D < 0 ? -1.0 : 1.0);
                R[r] += (c.reference->negative(r, e.key) ? -x : x) *
                        table[r * c.reference->width + c.reference->bucket(r, e.key)];
            }
        std::vector<double> sorted = R;
        std::sort(sorted.begin(), sorted.end());
        const double expected = sorted[d / 2];
        if (d == 2) {
            EXPECT_EQ(expected, std::max(R[0], R[1]));
        }

        // A start value other than 0 shows that the step adds to sigma instead of overwriting it.
        std::vector<double> sigma(c.core.size(), 0.25);
        fe::dressed_mv_query_onthefly_region(*c.h, table.data(), sigma.data(), 2);
        EXPECT_NEAR(sigma[5] - 0.25, expected, 1e-12) << "d = " << d;
        // Compared exactly: determinants outside the query set must not be touched at all.
        for (std::size_t j = 0; j < sigma.size(); ++j)
            if (j != 5) {
                EXPECT_EQ(sigma[j], 0.25);
            }

        // Only the stored entries are of interest here; the vector merely fills the two diagonal
        // arguments.
        std::vector<double> diag(c.core.size());
        const fe::PsfStore psf = fe::dressed_psf_prepare_region(*c.h, diag, diag, 1);
        std::vector<double> sigma_psf(c.core.size(), 0.0);
        fe::dressed_mv_query_psf_region(psf, c.query, table.data(), c.reference->width,
                                        sigma_psf.data(), 2);
        EXPECT_NEAR(sigma_psf[5], expected, 1e-5 * (1.0 + std::fabs(expected))) << "d = " << d;
    }
}

// One dressed action over a HybridCase: H_CC from the connection cache,
// the dressing from stored entries or enumerated anew.
template <class W>
std::vector<double> run_action(const HybridCase<W>& c, const std::vector<double>& v, bool stored,
                               int threads, fe::HybridActionStats& stats, int repeat = 1) {
    const fe::DressedCoreHamiltonian<W> core(c.core, c.ints.h1, c.ints.eri, c.n_orb);
    std::vector<double> dressed(c.core.size());
    // Left empty, it becomes a null pointer in the state below, which selects the enumerated mode.
    std::optional<fe::PsfStore> psf;
    if (stored) psf = fe::dressed_psf_prepare_region(*c.h, core.diagonal(), dressed, threads);
    // The seed must be that of c.reference: stored entries were placed with its buckets and signs
    // and are combined with this table.
    fe::CountSketch temp(c.reference->width, c.reference->depth, 99);
    fe::ScatterTables scatter(threads, temp.table.size());
    fe::HybridActionState<W> state{*c.h, core, psf ? &*psf : nullptr, temp, scatter, threads, stats};
    // The 7.0 must not survive, since an action overwrites sigma. That is also why repeated
    // actions give the same vector while the counters in stats add up.
    std::vector<double> sigma(c.core.size(), 7.0);
    for (int k = 0; k < repeat; ++k) fe::dressed_hybrid_sigma(state, v.data(), sigma.data(), v.size());
    return sigma;
}

TEST(HybridDressedCI, ActionModesAndThreadCountsAgree) {
    HybridCase<unsigned long> c(150, 51);
    // The query set has to be a proper part of the core, so that some rows of the result are free
    // of dressing.
    c.query = fe::dressed_query_set(c.coeffs, 0.9);
    ASSERT_LT(c.query.size(), c.core.size());
    // Narrow enough for collisions. The modes still have to agree, because they share the same
    // sketch and make the same error.
    c.set_sketch(256, 5, 0.002, 1e-6);
    const std::vector<double> v = velnor_test::random_vector(c.core.size(), 3);
    const Eigen::MatrixXd H = velnor_test::dense_hamiltonian(c.core, c.ints);
    const Eigen::VectorXd Hv = H * Eigen::Map<const Eigen::VectorXd>(v.data(), v.size());

    fe::HybridActionStats stats;
    const auto fly1 = run_action(c, v, false, 1, stats, 2);
    // Two actions on one stats record: each counts every query determinant once in the build and
    // once in the query.
    EXPECT_EQ(stats.n_actions, 2u);
    EXPECT_EQ(stats.build_dets, 2 * c.query.size());
    EXPECT_EQ(stats.query_dets, 2 * c.query.size());
    const auto fly4 = run_action(c, v, false, 4, stats);
    const auto psf1 = run_action(c, v, true, 1, stats);
    const auto psf4 = run_action(c, v, true, 4, stats);

    std::vector<double> dressing(v.size());
    // Taking off the dense H v isolates the dressing, so the tolerances below scale with it and
    // not with the much larger core product.
    for (std::size_t i = 0; i < v.size(); ++i) dressing[i] = fly1[i] - Hv(i);
    const double scale = max_abs(dressing);
    // Without a sizeable dressing the comparisons below would pass without testing anything.
    ASSERT_GT(scale, 1e-3);
    const std::set<std::size_t> in_query(c.query.begin(), c.query.end());
    for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_NEAR(fly4[i], fly1[i], 1e-12 * scale);
        EXPECT_NEAR(psf4[i], psf1[i], 1e-12 * scale);
        EXPECT_NEAR(psf1[i], fly1[i], 1e-6 * scale);  // float weights
        // Rows outside the query set must hold the plain core product.
        if (!in_query.count(i)) {
            EXPECT_NEAR(fly1[i], Hv(i), 1e-12) << i;
        }
    }

    // v = 0 gives 0: nothing is scattered.
    const std::vector<double> zero(v.size(), 0.0);
    // Covers both modes: a table left dirty by an earlier step would show up as a nonzero result.
    for (bool stored : {false, true})
        EXPECT_EQ(max_abs(run_action(c, zero, stored, 2, stats)), 0.0);
}

// With one query determinant and a sketch far wider than its externals,
// the action adds v_i K_ii with the brute-force K_ii.
TEST(HybridDressedCI, SingleQueryDeterminantAddsDiagonalDressing) {
    HybridCase<unsigned long> c(60, 61);
    c.query = {4};
    c.set_sketch(1 << 20, 3, 0.0, 1e-6);
    double K = 0.0;
    // K_ii is the sum of H_ai^2 / D over the externals of determinant 4. The limits 0.0 and 1e-6
    // repeat those given to set_sketch.
    for (const auto& e : brute_externals(c, 4, 0.0, 1e-6)) K += e.second.first * e.second.first / e.second.second;
    std::vector<double> v(c.core.size(), 0.0);
    v[4] = 0.5;
    const Eigen::MatrixXd H = velnor_test::dense_hamiltonian(c.core, c.ints);
    fe::HybridActionStats stats;
    for (bool stored : {false, true}) {
        const auto sigma = run_action(c, v, stored, 2, stats);
        // v is 0.5 at this position only, so sigma_4 is 0.5 H_44 + 0.5 K_44 and the core part can
        // be subtracted directly.
        EXPECT_NEAR(sigma[4] - 0.5 * H(4, 4), 0.5 * K, (stored ? 1e-6 : 1e-12) * std::fabs(K));
    }
}

// Lowest eigenvalue of the dense H_CC + K over every external.
template <class W>
double dense_dressed_energy(const HybridCase<W>& c) {
    const std::size_t n = c.core.size();
    // Groups the couplings by external, since K_ij needs each pair of core determinants that reach
    // the same one.
    std::map<std::uint64_t, std::vector<std::pair<std::size_t, double>>> by_external;
    std::map<std::uint64_t, double> denominator;
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& e : brute_externals(c, i, 0.0, 1e-6)) {
            by_external[e.first].push_back({i, e.second.first});
            // E - H_aa depends on the external alone, so writing it again for another core
            // determinant changes nothing.
            denominator[e.first] = e.second.second;
        }
    Eigen::MatrixXd M = velnor_test::dense_hamiltonian(c.core, c.ints);
    // Adds the outer product of one external's couplings, diagonal included, which keeps M
    // symmetric as the eigensolver requires.
    for (const auto& [key, pairs] : by_external)
        for (const auto& [i, Hi] : pairs)
            for (const auto& [j, Hj] : pairs) M(i, j) += Hi * Hj / denominator[key];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(M);
    return es.eigenvalues()(0);
}

template <class W>
fe::PT2Config<W> exact_space_config(double psf_limit) {
    // Removes every approximation but hashing: no screening, the whole core in the query set and
    // next to no false positives in the filter. psf_limit then picks the mode, 0 for enumeration
    // and a large value for stored entries.
    fe::PT2Config<W> cfg;
    cfg.sketch_width = 1000;
    cfg.dressed_sketch_width = 1 << 20;  // far wider than the externals
    cfg.sketch_depth = 3;
    cfg.eps_hc_filter = 0.0;
    cfg.dressed_query_norm_target = 1.0;
    cfg.bloom_fp_rate = 1e-12;
    cfg.dressed_davidson_energy_tol = 0.0;
    cfg.psf_max_memory_gb = psf_limit;
    cfg.verbose = 0;
    return cfg;
}

// Converges well below the 1e-6 and 1e-8 at which the tests compare energies.
fe::DavidsonParams tight_davidson() {
    fe::DavidsonParams p;
    p.residual_tol = 1e-9;
    p.energy_tol = 1e-12;
    p.verbose = 0;
    return p;
}

template <class W>
void check_exact_space(std::size_t n_core) {
    HybridCase<W> c(n_core, 71);
    // The reference energy is computed once, from brute-force externals, and both modes are held
    // against it.
    const double expected = dense_dressed_energy(c);
    for (double limit : {0.0, 100.0}) {  // enumerated anew, then stored
        const auto r = fe::compute_dressed_ci_hybrid(c.core, c.coeffs, c.energy, c.ints.h1,
                                                     c.ints.eri, c.n_orb,
                                                     exact_space_config<W>(limit), tight_davidson());
        EXPECT_NEAR(r.energy_dressed, expected, 1e-6) << "limit " << limit;
        EXPECT_TRUE(r.davidson_converged);
        EXPECT_EQ(r.coefficients_dressed.size(), c.core.size());
        EXPECT_EQ(r.energy_var, c.energy);
        EXPECT_GT(r.time_total, 0.0);
    }
}

TEST(HybridDressedCI, ExactSpaceOneWord) { check_exact_space<unsigned long>(294); }

TEST(HybridDressedCI, ExactSpaceTwoWords) {
    check_exact_space<std::array<unsigned long, 2>>(25);
}

// Partitioning of the full space: with the externals pairwise uncoupled (more
// than a double apart), iterating E := energy_dressed reaches the full-space
// energy.
TEST(HybridDressedCI, ExactPartitioningReachesTheFullSpaceEnergy) {
    using Det = DeterminantT<unsigned long>;
    // Taken for its integrals and its full determinant list; the actual core is cut out of it
    // below.
    HybridCase<unsigned long> c(735, 111);  // the whole sector
    const Eigen::MatrixXd H = velnor_test::dense_hamiltonian(c.core, c.ints);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H);
    const double e_full = es.eigenvalues()(0);

    std::vector<std::size_t> order(c.core.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Determinants of moderate weight, past the ten largest.
    const Eigen::VectorXd c0 = es.eigenvectors().col(0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return std::fabs(c0(a)) > std::fabs(c0(b)); });
    order.erase(order.begin(), order.begin() + 10);
    std::vector<Det> removed;
    for (std::size_t i : order) {
        const Det& x = c.core[i];
        // More than four differing bits rule out a matrix element between two removed
        // determinants. Their block of H is then diagonal, which the partitioning argument needs.
        const bool apart = std::all_of(removed.begin(), removed.end(), [&](const Det& y) {
            return popcount(bit_xor(x.alpha, y.alpha)) + popcount(bit_xor(x.beta, y.beta)) > 4;
        });
        if (apart) removed.push_back(x);
        if (removed.size() == 3) break;
    }
    std::vector<Det> core;
    for (const Det& x : c.core)
        if (std::find(removed.begin(), removed.end(), x) == removed.end()) core.push_back(x);
    ASSERT_EQ(core.size(), 732u);
    const Eigen::MatrixXd Hc = velnor_test::dense_hamiltonian(core, c.ints);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ec(Hc);
    // The case's own energy and coefficients belong to the whole sector, so the reduced core needs
    // its own eigenpair as the start.
    double E = ec.eigenvalues()(0);
    std::vector<double> coeffs(core.size());
    for (std::size_t i = 0; i < core.size(); ++i) coeffs[i] = ec.eigenvectors()(i, 0);
    EXPECT_GT(E - e_full, 1e-4);  // the removed determinants matter

    auto cfg = exact_space_config<unsigned long>(100.0);
    cfg.dressed_sketch_width = 1 << 12;  // three externals
    // Each pass builds K at the current E. When energy_dressed returns that same E, it solves the
    // full eigenvalue problem with the removed block eliminated.
    for (int it = 0; it < 30; ++it) {
        const auto r = fe::compute_dressed_ci_hybrid(core, coeffs, E, c.ints.h1, c.ints.eri,
                                                     c.n_orb, cfg, tight_davidson());
        // Taken before E is overwritten; afterwards the difference would be 0 and the loop would
        // stop at once.
        const double change = std::fabs(r.energy_dressed - E);
        E = r.energy_dressed;
        coeffs = r.coefficients_dressed;
        if (change < 1e-10) break;
    }
    EXPECT_NEAR(E, e_full, 1e-8);
}

TEST(HybridDressedCI, StoredAndEnumeratedEnergiesAgreeOnANarrowSketch) {
    HybridCase<unsigned long> c(200, 81);
    auto cfg = exact_space_config<unsigned long>(0.0);
    // With 128 buckets the result is far from exact, so the two modes are compared with each other
    // and not with a dense energy.
    cfg.dressed_sketch_width = 128;
    cfg.sketch_depth = 5;
    cfg.eps_hc_filter = 1e-3;
    cfg.dressed_query_norm_target = 0.95;
    const auto fly = fe::compute_dressed_ci_hybrid(c.core, c.coeffs, c.energy, c.ints.h1, c.ints.eri,
                                                   c.n_orb, cfg, tight_davidson());
    cfg.psf_max_memory_gb = 100.0;
    const auto psf = fe::compute_dressed_ci_hybrid(c.core, c.coeffs, c.energy, c.ints.h1, c.ints.eri,
                                                   c.n_orb, cfg, tight_davidson());
    // The tolerance is relative to the shift caused by the dressing; relative to the total energy
    // it could hide a poor match.
    EXPECT_NEAR(psf.energy_dressed, fly.energy_dressed,
                1e-6 * std::fabs(fly.energy_dressed - c.energy));
    // Rules out that both modes agree only because no dressing was applied.
    EXPECT_NE(fly.energy_dressed, c.energy);
}

TEST(HybridDressedCI, EntryChecks) {
    HybridCase<unsigned long> c(30, 91);
    using Cfg = fe::PT2Config<unsigned long>;
    // One bad input per case, together with the name that the error message must contain.
    struct Case {
        const char* field;
        void (*edit)(Cfg&, fe::DavidsonParams&, double&);
    };
    const Case cases[] = {
        {"sketch_depth", [](Cfg& g, fe::DavidsonParams&, double&) { g.sketch_depth = 0; }},
        {"sketch_depth", [](Cfg& g, fe::DavidsonParams&, double&) { g.sketch_depth = 9; }},
        {"bloom_fp_rate", [](Cfg& g, fe::DavidsonParams&, double&) { g.bloom_fp_rate = 0.0; }},
        {"bloom_fp_rate", [](Cfg& g, fe::DavidsonParams&, double&) { g.bloom_fp_rate = 1.0; }},
        {"intruder_threshold", [](Cfg& g, fe::DavidsonParams&, double&) { g.intruder_threshold = -1e-9; }},
        {"intruder_threshold",
         [](Cfg& g, fe::DavidsonParams&, double&) { g.intruder_threshold = std::nan(""); }},
        {"dressed_sketch_width",
         [](Cfg& g, fe::DavidsonParams&, double&) { g.dressed_sketch_width = std::int64_t{1} << 41; }},
        {"max_subspace", [](Cfg&, fe::DavidsonParams& p, double&) { p.max_subspace = 1; }},
        {"energy_var", [](Cfg&, fe::DavidsonParams&, double& e) { e = std::nan(""); }},
        {"energy_var", [](Cfg&, fe::DavidsonParams&, double& e) { e = -HUGE_VAL; }},
    };
    // Configuration, solver parameters and energy are made afresh for each case, so an edit cannot
    // leak into the next one.
    for (const Case& k : cases) {
        Cfg cfg = exact_space_config<unsigned long>(0.0);
        fe::DavidsonParams dp = tight_davidson();
        double e = c.energy;
        k.edit(cfg, dp, e);
        try {
            fe::compute_dressed_ci_hybrid(c.core, c.coeffs, e, c.ints.h1, c.ints.eri, c.n_orb, cfg, dp);
            ADD_FAILURE() << "accepted bad " << k.field;
        } catch (const std::invalid_argument& ex) {
            // Finding the name proves that the intended check fired, not another one that throws
            // the same type.
            EXPECT_NE(std::string(ex.what()).find(k.field), std::string::npos) << ex.what();
        }
    }
    const auto cfg = exact_space_config<unsigned long>(0.0);
    // One coefficient short of the core size.
    std::vector<double> short_coeffs(c.coeffs.begin(), c.coeffs.end() - 1);
    EXPECT_THROW(fe::compute_dressed_ci_hybrid(c.core, short_coeffs, c.energy, c.ints.h1, c.ints.eri,
                                               c.n_orb, cfg, tight_davidson()),
                 std::invalid_argument);
    // A depth of 8 and max_iter / max_subspace of 0 (500 and 40) are accepted.
    auto deep = cfg;
    // The largest accepted depth; 9 is rejected above.
    deep.sketch_depth = 8;
    deep.dressed_sketch_width = 1 << 16;
    fe::DavidsonParams zero = tight_davidson();
    zero.max_iter = 0;
    zero.max_subspace = 0;
    EXPECT_NO_THROW(fe::compute_dressed_ci_hybrid(c.core, c.coeffs, c.energy, c.ints.h1,
                                                  c.ints.eri, c.n_orb, deep, zero));
    // An empty core returns the record holding energy_var alone.
    const auto empty = fe::compute_dressed_ci_hybrid<unsigned long>({}, {}, -1.5, c.ints.h1,
                                                                     c.ints.eri, c.n_orb, cfg,
                                                                     tight_davidson());
    // The dressed energy stays at 0, so an empty core has to be recognised by its empty
    // coefficients.
    EXPECT_EQ(empty.energy_var, -1.5);
    EXPECT_EQ(empty.energy_dressed, 0.0);
    EXPECT_TRUE(empty.coefficients_dressed.empty());
}

TEST(HybridDressedCI, LogLinesAndModeChoice) {
    HybridCase<unsigned long> c(40, 101);
    auto cfg = exact_space_config<unsigned long>(0.0);
    // A width of -1 falls back to sketch_width, which the expected log line with w=512 confirms.
    cfg.dressed_sketch_width = -1;
    cfg.sketch_width = 512;
    cfg.dressed_query_norm_target = 0.9;
    struct Case {
        int verbose;
        double limit;
        const char* mode;
    };
    for (const Case& k : {Case{1, 0.0, " -> on-the-fly mode (limit 0 GB)"},
                          Case{1, 64.0, " -> PSF mode"}, Case{0, 64.0, nullptr}}) {
        cfg.verbose = k.verbose;
        cfg.psf_max_memory_gb = k.limit;
        // An unusual precision, so that the check after the call can tell whether the stream
        // settings were restored.
        std::cout << std::setprecision(3);
        testing::internal::CaptureStdout();
        const auto r = fe::compute_dressed_ci_hybrid(c.core, c.coeffs, c.energy, c.ints.h1,
                                                     c.ints.eri, c.n_orb, cfg, tight_davidson());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::cout.precision(), 3);
        // No fixed or scientific flag may remain set on std::cout after the log lines.
        EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fmtflags{});
        if (!k.mode) {
            EXPECT_EQ(out, "");
            // At verbose 0 the memory figure is not filled in either and keeps its 0.
            EXPECT_EQ(r.sketch_memory_mb, 0.0);
            continue;
        }
        EXPECT_NE(out.find(k.mode), std::string::npos) << out;
        EXPECT_NE(out.find("  Sketch:        w=512, d=3\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  Build+Query:   synchronized, norm_target=0.9000\n"), std::string::npos);
        EXPECT_NE(out.find(k.limit > 0 ? "  K_ii + PSF:    " : "  K_ii:          "), std::string::npos);
        // Two tables of 3 * 512 doubles: 2 * 3 * 512 * 8 = 24576 bytes, or about 0.0234 MB.
        EXPECT_DOUBLE_EQ(r.sketch_memory_mb, 2.0 * 3 * 512 * 8 / 1048576.0);
    }
}

}  // namespace
