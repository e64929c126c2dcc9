/*
 * Generates, for each string, every string reached by clearing one set bit and setting one clear
 * bit below n_orb, and looks each one up in a hash map from string to index. Rows are appended to
 * a single vector, and its length after a row becomes the next offset. The argument check runs
 * before the map is built, because the orbital mask and the int32 indices depend on its limits.
 */
#include "gpu_helpers/alpha_adjacency.hpp"

#include <algorithm>

#include "core/argument_checks.hpp"
#include "core/flat_hash.hpp"
#include "gpu_helpers/progress_log.hpp"
#include "gpu_helpers/size_limits.hpp"

namespace velnor_core {

void check_adjacency_arguments(const std::uint64_t* strings, std::int64_t n, int n_orb) {
    check_at_least(n_orb, 1, "n_orb");
    if (n_orb > 64)
        argument_error("n_orb must be at most 64 for one-word alpha strings, got " +
                       std::to_string(n_orb));
    check_adjacency_count(n);
    check_strings_within(ConstSpan<std::uint64_t>(strings, static_cast<std::size_t>(n)), n_orb,
                         "alpha_strings");
}

AdjacencyCounts adjacency_cpp(const std::uint64_t* strings, std::int64_t n, int n_orb,
                              std::vector<std::int64_t>& offsets,
                              std::vector<std::int32_t>& neighbours, bool verbose) {
    check_adjacency_arguments(strings, n, n_orb);
    const ProgressLog log("adjacency_cpp", verbose);
    FlatMap<std::uint64_t, std::int32_t, MixedSpinStringHash> index;
    index.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) index[strings[i]] = static_cast<std::int32_t>(i);
    log.line("hash map built");

    // Shifting a 64-bit value by 64 is undefined, so n_orb = 64 takes the all-ones mask directly;
    // n_orb = 4 gives 0b1111.
    const std::uint64_t within =
        n_orb >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n_orb) - 1;
    AdjacencyCounts counts;
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    neighbours.clear();
    // Row by row, so each row's neighbours are appended in place; the counts
    // equal those of a pass per orbital pair.
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t s = strings[i];
        const std::uint64_t occupied = s & within;
        const std::uint64_t empty = ~s & within;
        const std::size_t row_begin = neighbours.size();
        // occ & (~occ + 1) isolates the lowest set bit and occ &= occ - 1 drops it. With s =
        // 0b0011 and n_orb = 4, the first pass clears bit 0, so from = 0b0010, and the empty bits
        // then yield 0b0110 and 0b1010.
        for (std::uint64_t occ = occupied; occ; occ &= occ - 1) {
            const std::uint64_t from = s & ~(occ & (~occ + 1));
            for (std::uint64_t emp = empty; emp; emp &= emp - 1) {
                ++counts.candidates;
                auto it = index.find(from | (emp & (~emp + 1)));
                if (it != index.end()) {
                    neighbours.push_back(it->second);
                    ++counts.matches;
                }
            }
        }
        // Matches arrive in orbital order, not index order. Sorting starts at row_begin, so
        // finished rows and their offsets stay as they are.
        std::sort(neighbours.begin() + row_begin, neighbours.end());
        neighbours.erase(std::unique(neighbours.begin() + row_begin, neighbours.end()),
                         neighbours.end());
        offsets[i + 1] = static_cast<std::int64_t>(neighbours.size());
    }
    log.line("%lld candidates, %lld matches", static_cast<long long>(counts.candidates),
             static_cast<long long>(counts.matches));
    log.line("done: %lld total pairs", static_cast<long long>(offsets[n]));
    return counts;
}

}  // namespace velnor_core
