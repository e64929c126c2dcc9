/*
 * Builds, for each pair of orbitals from a list, the target pairs whose antisymmetrised integral
 * exceeds a cutoff, largest first. Two parallel sweeps run over the same pairs: the first only
 * counts, so that the memory need is checked before the lists are allocated, and the second fills
 * and sorts. Each iteration writes only the slot of its own pair, and the hash map is filled
 * afterwards on the calling thread.
 */
#include "screening/double_excitation_table.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "core/argument_checks.hpp"
#include "core/integrals.hpp"
#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

DoubleExcTable precompute_double_exc_table(int n_orb, const std::vector<double>& eri,
                                           const std::vector<std::int32_t>& attentive_orbitals,
                                           double cutoff) {
    std::vector<int> orbitals;
    if (!attentive_orbitals.empty()) {
        check_indices_in_range(attentive_orbitals, n_orb, "attentive_orbitals");
        orbitals.assign(attentive_orbitals.begin(), attentive_orbitals.end());
        // Ascending order fixes the key orientation: from an unsorted list the pair could be
        // stored as (5, 2) and a lookup of (2, 5) would miss it.
        std::sort(orbitals.begin(), orbitals.end());
    } else {
        for (int p = 0; p < n_orb; ++p) orbitals.push_back(p);
    }
    const std::size_t L = orbitals.size();
    // Returning here also keeps an n_orb of zero or less away from the unsigned cast below.
    if (L < 2) return {};
    const std::size_t n = static_cast<std::size_t>(n_orb);
    if (eri.size() < n * n * n * n)
        throw std::invalid_argument("eri has " + std::to_string(eri.size()) +
                                    " values, fewer than n_orb^4 = " +
                                    std::to_string(n * n * n * n));

    std::vector<std::pair<int, int>> pairs;
    pairs.reserve(L * (L - 1) / 2);
    for (std::size_t x = 0; x + 1 < L; ++x)
        for (std::size_t y = x + 1; y < L; ++y) pairs.emplace_back(orbitals[x], orbitals[y]);
    const long n_pairs = static_cast<long>(pairs.size());
    // Values read per thread, at least: small orbital sets build on the calling thread.
    constexpr std::int64_t kValuesPerThread = std::int64_t{1} << 18;
    // One value is read per key and target: 32 orbitals give 496 pairs and 496 * 496 = 246016
    // values, just under the 262144 asked per thread.
    const int team = team_for_work(static_cast<std::int64_t>(n_pairs) * n_pairs, kValuesPerThread);

    auto value_of = [&](std::size_t i, std::size_t j, std::size_t a, std::size_t b) {
        return eri[eri_index(n, i, a, j, b)] - eri[eri_index(n, i, b, j, a)];
    };
    // A NaN value fails the comparison and is dropped. Both passes share this test, so the counts
    // match the lists.
    auto kept = [cutoff](double v) { return std::fabs(v) > cutoff; };

    // Count pass: exact list sizes, so the memory need is known before filling.
    std::vector<std::size_t> sizes(pairs.size(), 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (long k = 0; k < n_pairs; ++k) {
        const std::size_t i = pairs[k].first, j = pairs[k].second;
        std::size_t c = 0;
        for (std::size_t x = 0; x + 1 < L; ++x)
            for (std::size_t y = x + 1; y < L; ++y)
                c += kept(value_of(i, j, orbitals[x], orbitals[y]));
        sizes[k] = c;
    }
    std::size_t total = 0, non_empty = 0;
    for (std::size_t c : sizes) {
        total = sat_add(total, c);
        non_empty += c != 0;
    }
    const std::size_t per_key = sizeof(std::pair<const std::pair<int, int>,
                                                 std::vector<DoubleExcEntry>>) + 3 * sizeof(void*);
    require_memory(sat_add(sat_mul(total, sizeof(DoubleExcEntry)), sat_mul(non_empty, per_key)),
                   "the same-spin double-excitation table");

    std::vector<std::vector<DoubleExcEntry>> lists(pairs.size());
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (long k = 0; k < n_pairs; ++k) {
        if (errors.stopped() || sizes[k] == 0) continue;
        // An exception may not leave an OpenMP region, so a failed allocation is held here and
        // rethrown after the loop.
        errors.run([&] {
            const std::size_t i = pairs[k].first, j = pairs[k].second;
            std::vector<DoubleExcEntry> list;
            list.reserve(sizes[k]);
            for (std::size_t x = 0; x + 1 < L; ++x)
                for (std::size_t y = x + 1; y < L; ++y) {
                    const int a = orbitals[x], b = orbitals[y];
                    const double v = value_of(i, j, a, b);
                    // The braces follow the member order value, b, a; exchanging the last two
                    // would pair the value with the wrong sign.
                    if (kept(v)) list.push_back(DoubleExcEntry{v, b, a});
                }
            std::sort(list.begin(), list.end(),
                      [](const DoubleExcEntry& u, const DoubleExcEntry& w) {
                          return magnitude_descending_nan_last(u.value, w.value);
                      });
            lists[k] = std::move(list);
        });
    }
    errors.rethrow();

    DoubleExcTable table;
    table.reserve(non_empty);
    // A repeated attentive orbital yields the same key more than once, each time with the same
    // entries, so the later assignment loses nothing.
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (!lists[k].empty()) table[pairs[k]] = std::move(lists[k]);
    return table;
}

}  // namespace velnor_core
