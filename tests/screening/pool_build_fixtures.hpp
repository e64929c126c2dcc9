// Small systems and brute-force references for the pool-building tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../core/dense_integrals.hpp"
#include "core/determinant.hpp"
#include "core/slater_condon.hpp"
#include "screening/pool_build.hpp"

namespace velnor_test {

using velnor_core::DeterminantT;
using velnor_core::SpinString;

// Random real integrals with the eightfold symmetry; |values| spread over a
// few decades so that thresholds separate them.
inline Integrals random_integrals(int n, unsigned seed) {
    Integrals ints(n);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_real_distribution<double> decade(-4.0, 0.0);
    for (int p = 0; p < n; ++p) {
        // Levels rise by 0.4 from -2, and the noise of at most 0.05 is too small to reorder them:
        // p = 0 lies near -2.0, p = 1 near -1.6.
        ints.h1[p][p] = -2.0 + 0.4 * p + 0.05 * u(rng);
        // The decade factor runs from 1e-4 to 1, so couplings stay at or below 0.05 and reach down
        // to a few millionths or less.
        for (int q = 0; q < p; ++q) ints.set_h1(p, q, 0.05 * u(rng) * std::pow(10.0, decade(rng)));
    }
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s <= r; ++s) {
                    // Keeps one order of each two index pairs. For n = 4, (2,1 | 3,0) compares 9
                    // with 12 and is skipped, and the same integral is set when the loops reach
                    // (3,0 | 2,1).
                    if (p * n + q < r * n + s) continue;
                    double v = 0.05 * u(rng) * std::pow(10.0, decade(rng));
                    // Integrals with p == q and r == s are replaced by positive values from 0.3 to
                    // 0.5, well above the 0.05 limit of the rest.
                    if (p == q && r == s) v = 0.3 + 0.2 * std::fabs(u(rng));
                    ints.set_symmetric(p, q, r, s, v);
                }
    return ints;
}

// random_integrals(N, Seed), built once per test run.
template <int N, unsigned Seed>
const Integrals& shared_random_integrals() {
    // Each N and Seed pair has its own object, which lives until the program ends, so a
    // BruteForceSpace may keep a reference to it.
    static const Integrals ints = random_integrals(N, Seed);
    return ints;
}

template <class W>
struct LoggedBuild {
    std::vector<DeterminantT<W>> pool;
    // The value pool_build returned with the pool, not the argument passed in.
    double threshold;
    std::string out;  // what the build printed
};

// pool_build on ints with its standard output captured.
template <class W>
LoggedBuild<W> logged_build(const std::vector<DeterminantT<W>>& initial,
                            const std::vector<double>& coeffs, const Integrals& ints,
                            double threshold, std::uint64_t target,
                            const velnor_core::PoolBuildConfig& cfg, int verbosity,
                            const std::vector<int>& attentive = {},
                            const velnor_core::SparsityInfo* sparsity = nullptr,
                            const velnor_core::DoubleExcTable* table = nullptr) {
    // GoogleTest allows one stdout capture at a time, so a caller must not have its own open.
    testing::internal::CaptureStdout();
    auto [pool, thr] = velnor_core::pool_build(initial, coeffs, ints.n, ints.h1, ints.eri,
                                               threshold, target, attentive, verbosity, cfg,
                                               sparsity, table);
    std::string out = testing::internal::GetCapturedStdout();
    // Without the moves, the pool and the text would be copied into the result, because named
    // variables in a braced list are not moved implicitly.
    return {std::move(pool), thr, std::move(out)};
}

// The same at verbosity 0, output dropped.
template <class W>
std::pair<std::vector<DeterminantT<W>>, double> quiet_build(
    const std::vector<DeterminantT<W>>& initial, const std::vector<double>& coeffs,
    const Integrals& ints, double threshold, std::uint64_t target,
    const velnor_core::PoolBuildConfig& cfg, const std::vector<int>& attentive = {},
    const velnor_core::SparsityInfo* sparsity = nullptr,
    const velnor_core::DoubleExcTable* table = nullptr) {
    auto r = logged_build(initial, coeffs, ints, threshold, target, cfg, 0, attentive, sparsity,
                          table);
    return {std::move(r.pool), r.threshold};
}

template <class W>
W string_of(const std::vector<int>& orbitals) {
    // A repeated orbital sets the same bit again and so yields fewer electrons than list entries.
    W s{};
    for (int p : orbitals) velnor_core::set_bit(s, p);
    return s;
}

template <class W>
DeterminantT<W> det_of(const std::vector<int>& alpha, const std::vector<int>& beta) {
    return {string_of<W>(alpha), string_of<W>(beta)};
}

// Same determinant in another width.
template <class W2, class W1>
DeterminantT<W2> widen(const DeterminantT<W1>& d) {
    // Rebuilds the strings bit by bit, so the target width needs room for the highest occupied
    // orbital.
    DeterminantT<W2> out{};
    velnor_core::for_each_set_bit(d.alpha, [&](int p) { velnor_core::set_bit(out.alpha, p); });
    velnor_core::for_each_set_bit(d.beta, [&](int p) { velnor_core::set_bit(out.beta, p); });
    return out;
}

// Every spin string of n orbitals with k electrons.
template <class W>
std::vector<W> all_strings(int n, int k) {
    std::vector<W> out;
    std::vector<int> pick(k);
    // Starts from the lowest combination, 0 to k - 1. With k = 0 the loop emits one empty string
    // and stops; with k > n the result is empty.
    for (int i = 0; i < k; ++i) pick[i] = i;
    if (k > n) return out;
    for (;;) {
        out.push_back(string_of<W>(pick));
        // Advances to the next combination: find the rightmost orbital not yet at its highest
        // place n - k + i, raise it, and pack the later ones right behind it. For n = 4 and k = 2,
        // {0, 3} has 3 at its limit, so 0 becomes 1 and the next pick is {1, 2}.
        int i = k - 1;
        while (i >= 0 && pick[i] == n - k + i) --i;
        if (i < 0) break;
        ++pick[i];
        for (int j = i + 1; j < k; ++j) pick[j] = pick[j - 1] + 1;
    }
    return out;
}

template <class W>
std::vector<DeterminantT<W>> all_determinants(int n, int n_alpha, int n_beta) {
    // Beta varies fastest. The size is the product of the two string counts, for example 20 * 20 =
    // 400 for three and three electrons in six orbitals, so n has to stay small.
    std::vector<DeterminantT<W>> out;
    for (const W& a : all_strings<W>(n, n_alpha))
        for (const W& b : all_strings<W>(n, n_beta)) out.push_back({a, b});
    return out;
}

// count distinct determinants of that space, drawn with rng.
template <class W>
std::vector<DeterminantT<W>> random_determinants(int n, int n_alpha, int n_beta,
                                                 std::size_t count, std::mt19937& rng) {
    auto out = all_determinants<W>(n, n_alpha, n_beta);
    std::shuffle(out.begin(), out.end(), rng);
    // Cutting a shuffled enumeration keeps the determinants distinct. The count must not exceed
    // the space, or resize would append default determinants.
    out.resize(count);
    return out;
}

template <class W>
int excitation_degree(const DeterminantT<W>& x, const DeterminantT<W>& y) {
    // Each moved electron flips two bits, one left and one entered, hence the division by 2. Both
    // determinants need the same electron count per spin.
    return (velnor_core::popcount(velnor_core::bit_xor(x.alpha, y.alpha)) +
            velnor_core::popcount(velnor_core::bit_xor(x.beta, y.beta))) /
           2;
}

// Same-spin double excitation between x and y.
template <class W>
bool same_spin_double(const DeterminantT<W>& x, const DeterminantT<W>& y) {
    // Opposite-spin doubles change two bits in each string and so match neither case.
    const int da = velnor_core::popcount(velnor_core::bit_xor(x.alpha, y.alpha));
    const int db = velnor_core::popcount(velnor_core::bit_xor(x.beta, y.beta));
    return (da == 4 && db == 0) || (da == 0 && db == 4);
}

// Brute-force neighbours: every determinant of the space one single or one
// double away from a parent, with <parent|H|child>.
template <class W>
class BruteForceSpace {
public:
    using Det = DeterminantT<W>;
    // Only a reference to the integrals is kept, so they must outlive this object; a temporary
    // would leave it dangling.
    BruteForceSpace(const Integrals& ints, int n_alpha, int n_beta)
        : ints_(ints), space_(all_determinants<W>(ints.n, n_alpha, n_beta)) {}

    const std::vector<Det>& space() const { return space_; }

    // Children with |H| > t; same-spin doubles need |H| > table_cutoff too
    // (the cutoff of the double-excitation table in use).
    std::vector<std::pair<Det, double>> children(const Det& parent, double t,
                                                 double table_cutoff) const {
        std::vector<std::pair<Det, double>> out;
        for (const Det& d : space_) {
            const int deg = excitation_degree(parent, d);
            // Degree 0 is the parent itself, and beyond two moved electrons a two-body Hamiltonian
            // has no element.
            if (deg < 1 || deg > 2) continue;
            const double h = velnor_core::compute_H_ij(parent, d, ints_.h1, ints_.eri);
            // Strict, so an element equal to t is left out; the negated form also drops NaN.
            if (!(std::fabs(h) > t)) continue;
            // Such doubles are reachable only through the table. With t = 1e-4 and a cutoff of
            // 1e-3, an element of 5e-4 is kept for a single but dropped for a same-spin double.
            if (same_spin_double(parent, d) && !(std::fabs(h) > table_cutoff)) continue;
            out.push_back({d, h});
        }
        return out;
    }

private:
    const Integrals& ints_;
    std::vector<Det> space_;
};

template <class Det>
std::set<Det> as_set(const std::vector<Det>& v) {
    // Drops order and duplicates, so a comparison of sets alone does not reveal a repeated
    // determinant; compare sizes for that.
    return std::set<Det>(v.begin(), v.end());
}

}  // namespace velnor_test
