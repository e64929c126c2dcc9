/*
 * Sorts determinants by a key that interleaves the bits of their alpha and beta ids. Two hash maps
 * hand out the ids, the keys are sorted through a permutation, and the permutation is then applied
 * in place. The buffers are allocated before dets is first written, so a failure there leaves it
 * unchanged.
 */
#include "fast_expansion/morton_order.hpp"

#include <algorithm>
#include <cstdint>

#include "core/flat_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"

namespace velnor_core::fe {

template <class T>
void morton_sort_space(std::vector<DeterminantT<T>>& dets) {
    const std::size_t n = dets.size();
    if (n <= 1) return;
    // The keys, the permutation and its visited marks; the two id maps are
    // checked as they grow.
    require_memory(sat_add(sat_mul(n, sizeof(unsigned long) + sizeof(std::size_t)), n / 8 + 1),
                   "the Morton ordering");
    FlatMap<T, std::uint32_t, MixedSpinStringHash> alpha_ids, beta_ids;
    std::vector<unsigned long> key(n);
    for (std::size_t i = 0; i < n; ++i) {
        check_growth_memory(alpha_ids, "the Morton ordering's alpha ids");
        check_growth_memory(beta_ids, "the Morton ordering's beta ids");
        const std::uint32_t a =
            alpha_ids.try_emplace(dets[i].alpha, static_cast<std::uint32_t>(alpha_ids.size()))
                .first->second;
        const std::uint32_t b =
            beta_ids.try_emplace(dets[i].beta, static_cast<std::uint32_t>(beta_ids.size()))
                .first->second;
        // Alpha bits go to the even places and beta bits to the odd ones: a = 3, b = 1 gives 5 | 2
        // = 7.
        key[i] = spread_bits(a) | (spread_bits(b) << 1);
    }
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    // Equal keys mean equal id pairs, hence identical determinants, so the unstable sort cannot
    // change the resulting list.
    std::sort(perm.begin(), perm.end(),
              [&](std::size_t x, std::size_t y) { return key[x] < key[y]; });
    // Position j takes the determinant at perm[j], cycle by cycle.
    std::vector<bool> visited(n, false);
    for (std::size_t start = 0; start < n; ++start) {
        if (visited[start] || perm[start] == start) continue;
        // The cycle's first slot is overwritten before its value is placed, so it is held: perm
        // {2, 0, 1} turns d0, d1, d2 into d2, d0, d1.
        const DeterminantT<T> held = dets[start];
        std::size_t j = start;
        while (true) {
            visited[j] = true;
            const std::size_t from = perm[j];
            if (from == start) {
                dets[j] = held;
                break;
            }
            dets[j] = dets[from];
            j = from;
        }
    }
}

template void morton_sort_space<SpinString<VELNOR_K>>(
    std::vector<DeterminantT<SpinString<VELNOR_K>>>&);

}  // namespace velnor_core::fe
