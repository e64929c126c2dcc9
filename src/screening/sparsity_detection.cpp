/*
 * Measures how many one- and two-electron integrals are non-zero and builds neighbour lists from
 * them. Input sizes are checked first, because the scans index the arrays without bounds checks.
 * The two-electron array is then scanned twice: the first pass counts entries and sizes the lists,
 * so that memory can be checked before the second pass fills and sorts them. Both passes must
 * apply the same tests, or the counts no longer match the lists.
 */
#include "screening/sparsity_detection.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

namespace {

constexpr double kNonZero = 1e-14;

// A NaN compares false here, so it counts as zero and enters neither the counts nor the lists.
inline bool non_zero(double x) { return std::fabs(x) > kNonZero; }

// Larger arrays pass; only the leading n_orb part of h1 is read later.
void check_sizes(int n_orb, const OneBodyIntegrals& h1, const std::vector<double>& eri) {
    const std::size_t n = static_cast<std::size_t>(n_orb);
    if (h1.size() < n)
        throw std::invalid_argument("h1 has " + std::to_string(h1.size()) +
                                    " rows, fewer than n_orb = " + std::to_string(n_orb));
    for (std::size_t i = 0; i < n; ++i)
        if (h1[i].size() < n)
            throw std::invalid_argument("h1 row " + std::to_string(i) + " has " +
                                        std::to_string(h1[i].size()) +
                                        " values, fewer than n_orb = " + std::to_string(n_orb));
    const std::size_t n4 = n * n * n * n;
    if (eri.size() < n4)
        throw std::invalid_argument("eri has " + std::to_string(eri.size()) +
                                    " values, fewer than n_orb^4 = " + std::to_string(n4));
}

}  // namespace

SparsityInfo detect_sparsity(int n_orb, const OneBodyIntegrals& h1,
                             const std::vector<double>& eri) {
    // Must come before the casts to size_t, which would turn a negative value into a huge one.
    if (n_orb < 0)
        throw std::length_error("detect_sparsity: negative n_orb " + std::to_string(n_orb));
    SparsityInfo info;
    // Returns early because n^4 would be a zero divisor below. Both densities are 1.0, so
    // is_sparse comes out false.
    if (n_orb == 0) {
        info.diagonal = true;
        info.h1_density = 1.0;
        info.eri_density = 1.0;
        info.is_sparse = info.eri_density < 0.1 || info.h1_density < 0.3;
        return info;
    }
    check_sizes(n_orb, h1, eri);
    const std::size_t n = static_cast<std::size_t>(n_orb);

    // One-electron neighbours (the scan order gives ascending lists).
    info.h1_neighbors.assign(n, {});
    std::int32_t h1_count = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || !non_zero(h1[i][j])) continue;
            info.h1_neighbors[i].push_back(static_cast<std::int32_t>(j));
            ++h1_count;
        }
    // Counts ordered pairs, so a symmetric coupling counts twice: with 4 orbitals and one coupled
    // pair the density is 2 / 12, about 0.17. A single orbital has no pairs and gets density 1.0.
    const std::int32_t h1_pairs = n_orb * (n_orb - 1);
    info.h1_density =
        h1_pairs == 0 ? 1.0 : static_cast<double>(h1_count) / static_cast<double>(h1_pairs);

    // Two-electron count and on-site test.
    const std::size_t n2 = n * n;
    const std::size_t n4 = n2 * n2;
    std::uint64_t eri_count = 0;
    std::vector<std::uint64_t> list_sizes(n, 0);  // entries with q != p and r != s
    bool diagonal = true;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q)
            for (std::size_t r = 0; r < n; ++r) {
                const double* row = eri.data() + eri_index(n, p, q, r, 0);
                for (std::size_t s = 0; s < n; ++s) {
                    if (!non_zero(row[s])) continue;
                    ++eri_count;
                    // One non-zero entry outside p = q = r = s clears the flag; h1 has no say in
                    // it.
                    if (!(p == q && q == r && r == s)) diagonal = false;
                    if (q != p && s != r) ++list_sizes[p];
                }
            }
    info.diagonal = diagonal;
    info.eri_density = static_cast<double>(eri_count) / static_cast<double>(n4);

    std::size_t list_count = 0;
    // Saturating arithmetic keeps an overflowing total at the maximum, so the memory check sees a
    // huge request rather than a small wrapped one.
    for (std::uint64_t c : list_sizes) list_count = sat_add<std::size_t>(list_count, c);
    require_memory(sat_mul<std::size_t>(list_count, sizeof(SparseEriEntry)),
                   "the two-electron sparsity lists");

    // Per-orbital lists of off-diagonal positions, largest magnitude first.
    info.eri_by_orbital.assign(n, {});
    for (std::size_t p = 0; p < n; ++p) {
        std::vector<SparseEriEntry>& list = info.eri_by_orbital[p];
        list.reserve(list_sizes[p]);
        for (std::size_t q = 0; q < n; ++q) {
            if (q == p) continue;
            for (std::size_t r = 0; r < n; ++r) {
                const double* row = eri.data() + eri_index(n, p, q, r, 0);
                for (std::size_t s = 0; s < n; ++s) {
                    if (s == r || !non_zero(row[s])) continue;
                    // The fields follow the order value, s, q, r, not the index order of eri; p is
                    // implied by the list.
                    list.push_back(SparseEriEntry{row[s], static_cast<std::int32_t>(s),
                                                  static_cast<std::int32_t>(q),
                                                  static_cast<std::int32_t>(r)});
                }
            }
        }
        std::sort(list.begin(), list.end(), [](const SparseEriEntry& x, const SparseEriEntry& y) {
            return magnitude_descending_nan_last(x.value, y.value);
        });
    }

    // Either density alone is enough, and both limits are strict. With 2 orbitals, one non-zero
    // eri entry of 16 gives 0.0625, so the result is sparse even if h1 is full.
    info.is_sparse = info.eri_density < 0.1 || info.h1_density < 0.3;
    return info;
}

}  // namespace velnor_core
