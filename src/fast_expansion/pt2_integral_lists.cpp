/*
 * Screens two-electron integrals into per-pair lists of double excitations sorted by falling
 * magnitude, and derives the tables and bounds for single excitations. The builder counts the
 * surviving couplings, turns the counts into offsets, checks the memory, and only then allocates
 * and fills. Both passes go through the same for_each helpers, so they agree on what is kept. The
 * single bounds come last because they read the h and single tables filled before them.
 */
#include "fast_expansion/pt2_integral_lists.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"

namespace velnor_core::fe {

namespace {


// Largest |value| first; equal magnitudes by (q, s).
bool heat_bath_order(const PairExcitation& x, const PairExcitation& y) {
    // Asking in both directions leaves only ties, such as 0.5 and -0.5, for the indices. Within
    // one row (q, s) is unique, so the sorted order is fully determined.
    if (magnitude_descending_nan_last(x.value, y.value)) return true;
    if (magnitude_descending_nan_last(y.value, x.value)) return false;
    return x.q != y.q ? x.q < y.q : x.s < y.s;
}

// Sum of the `count` largest values (all of them when fewer); reorders them.
double largest_sum(std::vector<double>& values, std::size_t count) {
    count = std::min(count, values.size());
    // Partitioning is enough, since the first `count` entries need no order among themselves. When
    // count equals the size, the middle iterator is end(), which nth_element accepts as a no-op.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count),
                     values.end(), std::greater<double>());
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += values[i];
    return sum;
}

void sort_heat_bath(std::vector<PairExcitation>& list, std::size_t first, std::size_t last) {
    std::sort(list.begin() + static_cast<std::ptrdiff_t>(first),
              list.begin() + static_cast<std::ptrdiff_t>(last), heat_bath_order);
}

// Calls f(q, s, value) for the couplings of the pair (p, r) at or above floor.
template <class F>
void for_each_same(const std::vector<double>& eri, std::size_t n, int p, int r, double floor,
                   F&& f) {
    // Swapping q and s only flips the sign of the antisymmetrised value, so s starts at q + 1 and
    // each target pair comes up once. A NaN value fails the >= test and is dropped.
    for (std::size_t q = 0; q < n; ++q)
        for (std::size_t s = q + 1; s < n; ++s) {
            const double v = eri[eri_index(n, p, q, r, s)] - eri[eri_index(n, p, s, r, q)];
            if (std::fabs(v) >= floor) f(static_cast<int>(q), static_cast<int>(s), v);
        }
}
template <class F>
void for_each_opposite(const std::vector<double>& eri, std::size_t n, int p, int r, double floor,
                       F&& f) {
    for (std::size_t q = 0; q < n; ++q) {
        // Only p is barred for q and only r for s: the two electrons have different spins, so q ==
        // r or s == p is a legal move.
        if (q == static_cast<std::size_t>(p)) continue;
        const double* row = eri.data() + eri_index(n, p, q, r, 0);
        for (std::size_t s = 0; s < n; ++s)
            if (s != static_cast<std::size_t>(r) && std::fabs(row[s]) >= floor)
                f(static_cast<int>(q), static_cast<int>(s), row[s]);
    }
}

}  // namespace

double pt2_coupling_floor(const std::vector<double>& coeffs, double eps) {
    double largest = 0.0;
    for (double c : coeffs) largest = std::max(largest, std::fabs(c));
    // The largest |c| gives the smallest eps / |c|: for coefficients 0.8 and -0.1 with eps 1e-4
    // the floor is 1.25e-4, not 1e-3. Empty or all-zero coefficients, and a NaN eps, fail the
    // negated tests and fall back to the minimum.
    if (!(eps > 0.0) || !(largest > 0.0)) return kNegligibleCoupling;
    return std::max(eps / largest, kNegligibleCoupling);
}

PT2IntegralLists build_pt2_integral_lists(const OneBodyIntegrals& h1,
                                          const std::vector<double>& eri, int n_orb,
                                          int n_alpha, int n_beta, double floor) {
    PT2IntegralLists L;
    L.n_orb = n_orb;
    floor = std::max(floor, kNegligibleCoupling);
    L.floor = floor;
    const std::size_t n = static_cast<std::size_t>(n_orb);
    const std::size_t pairs = n * n;
    L.same_offsets.assign(pairs + 1, 0);
    L.opposite_offsets.assign(pairs + 1, 0);
    if (n == 0) return L;

    // Pair rows per thread: each reads n^2 integrals twice.
    const int team = team_for_work(static_cast<std::int64_t>(pairs * pairs), std::int64_t{1} << 18);
    std::vector<std::size_t> same_count(pairs, 0), opposite_count(pairs, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(pairs); ++k) {
        const int p = static_cast<int>(k / n), r = static_cast<int>(k % n);
        std::size_t c = 0;
        for_each_opposite(eri, n, p, r, floor, [&](int, int, double) { ++c; });
        opposite_count[k] = c;
        c = 0;
        if (p < r) for_each_same(eri, n, p, r, floor, [&](int, int, double) { ++c; });
        same_count[k] = c;
    }
    // Running sums turn counts 2, 0, 3 into offsets 0, 2, 2, 5, so row k occupies [offsets[k],
    // offsets[k + 1]).
    for (std::size_t k = 0; k < pairs; ++k) {
        L.same_offsets[k + 1] = L.same_offsets[k] + same_count[k];
        L.opposite_offsets[k + 1] = L.opposite_offsets[k] + opposite_count[k];
    }
    const std::size_t n3 = n * n * n;
    // Must come before the resizes below. The n3 term covers single_same and single_other; the
    // saturating helpers keep a huge product from wrapping to a small one that would pass.
    require_memory(sat_add(sat_mul(L.same_offsets[pairs] + L.opposite_offsets[pairs],
                                   sizeof(PairExcitation)),
                           sat_mul(n3, 2 * sizeof(double))),
                   "the PT2 integral lists");
    L.same.resize(L.same_offsets[pairs]);
    L.opposite.resize(L.opposite_offsets[pairs]);
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(pairs); ++k) {
        // An OpenMP loop can't be left with break and an exception may not escape it, so
        // iterations are skipped after a failure and the error is rethrown once the loop has
        // ended.
        if (errors.stopped()) continue;
        errors.run([&] {
            const int p = static_cast<int>(k / n), r = static_cast<int>(k % n);
            auto J = [&](int x, int y) { return eri[eri_index(n, x, x, y, y)]; };
            auto JK = [&](int x, int y) { return J(x, y) - eri[eri_index(n, x, y, y, x)]; };
            std::size_t at = L.opposite_offsets[k];
            for_each_opposite(eri, n, p, r, floor, [&](int q, int s, double v) {
                // The parent's orbital energies still count q and s as interacting with the
                // departed p and r, so those four terms are taken out; the p-r term, removed twice
                // with e[p] and e[r], is restored once, and q-s is added. Exchange enters only for
                // q-p and s-r, which share a spin.
                const double shift = -JK(q, p) - JK(s, r) - J(q, r) - J(p, s) + J(q, s) + J(p, r);
                L.opposite[at++] = {v, shift, q, s};
            });
            sort_heat_bath(L.opposite, L.opposite_offsets[k], at);
            at = L.same_offsets[k];
            if (p < r)
                for_each_same(eri, n, p, r, floor, [&](int q, int s, double v) {
                    const double shift = -JK(q, p) - JK(q, r) - JK(s, p) - JK(s, r) + JK(p, r) + JK(q, s);
                    L.same[at++] = {v, shift, q, s};
                });
            // `at` has reached same_offsets[k + 1] because the filter matches the counting pass; a
            // different floor or test here would spill into the next pair's slots.
            sort_heat_bath(L.same, L.same_offsets[k], at);
        });
    }
    errors.rethrow();

    L.h.resize(pairs);
    L.J.resize(pairs);
    L.K.resize(pairs);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) {
            L.h[p * n + q] = h1[p][q];
            L.J[p * n + q] = eri[eri_index(n, p, p, q, q)];
            L.K[p * n + q] = eri[eri_index(n, p, q, q, p)];
        }
    L.single_same.resize(n3);
    L.single_other.resize(n3);
#pragma omp parallel for schedule(static) num_threads(team)
    for (std::int64_t pq = 0; pq < static_cast<std::int64_t>(pairs); ++pq) {
        const std::size_t p = static_cast<std::size_t>(pq) / n, q = static_cast<std::size_t>(pq) % n;
        for (std::size_t j = 0; j < n; ++j) {
            const double coulomb = eri[eri_index(n, p, q, j, j)];
            L.single_other[pq * n + j] = coulomb;
            // The moving electron itself (j = p) adds nothing.
            L.single_same[pq * n + j] = j == p ? 0.0 : coulomb - eri[eri_index(n, p, j, j, q)];
        }
    }

    // Bounds of the singles: |h1[p][q]| plus the largest same-spin terms of
    // the other electrons of the spin and the largest opposite-spin terms.
    const int electrons[2] = {n_alpha, n_beta};
    for (int spin = 0; spin < 2; ++spin) {
        // The moving electron does not interact with itself, hence one fewer. With 3 alpha and 2
        // beta electrons, an alpha move sums at most 2 same-spin and 2 opposite-spin terms, a beta
        // move 1 and 3.
        const std::size_t same_terms = electrons[spin] > 0 ? electrons[spin] - 1 : 0;
        const std::size_t other_terms = static_cast<std::size_t>(std::max(electrons[1 - spin], 0));
        std::vector<std::vector<SingleBound>> rows(n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (std::int64_t p = 0; p < static_cast<std::int64_t>(n); ++p) {
            std::vector<double> same_terms_of, other_terms_of;
            for (std::size_t q = 0; q < n; ++q) {
                if (q == static_cast<std::size_t>(p)) continue;
                const std::size_t pq = static_cast<std::size_t>(p) * n + q;
                same_terms_of.clear();
                other_terms_of.clear();
                for (std::size_t j = 0; j < n; ++j) {
                    // Orbital q must be empty before the move, so it can't hold another electron
                    // of this spin; the other spin may occupy any orbital, p and q included.
                    if (j != q && j != static_cast<std::size_t>(p))
                        same_terms_of.push_back(std::fabs(L.single_same[pq * n + j]));
                    other_terms_of.push_back(std::fabs(L.single_other[pq * n + j]));
                }
                // Widened past the rounding of the coupling's own sum.
                const double bound = (std::fabs(L.h[pq]) + largest_sum(same_terms_of, same_terms) +
                                      largest_sum(other_terms_of, other_terms)) * (1.0 + 1e-12);
                if (bound >= floor) rows[p].push_back({bound, static_cast<std::int32_t>(q)});
            }
            std::sort(rows[p].begin(), rows[p].end(), [](const SingleBound& x, const SingleBound& y) {
                return x.bound != y.bound ? x.bound > y.bound : x.q < y.q;
            });
        }
        L.single_offsets[spin].assign(n + 1, 0);
        // Rows are joined serially in p order, which makes the layout independent of thread
        // scheduling.
        for (std::size_t p = 0; p < n; ++p) {
            L.single_offsets[spin][p + 1] = L.single_offsets[spin][p] + rows[p].size();
            L.singles[spin].insert(L.singles[spin].end(), rows[p].begin(), rows[p].end());
        }
    }
    return L;
}

}  // namespace velnor_core::fe
