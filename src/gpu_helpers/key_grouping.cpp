/*
 * Sorts an index array instead of the keys, cuts the sorted order wherever the key changes, and
 * then orders each group's members by partner key. The indices tie every member back to its input
 * position. partner_keys is read at those same positions, so the length check has to hold before
 * grouping starts.
 */
#include "gpu_helpers/key_grouping.hpp"

#include <algorithm>
#include <utility>

#include "core/argument_checks.hpp"
#include "gpu_helpers/parallel_argsort.hpp"
#include "gpu_helpers/progress_log.hpp"

namespace velnor_core {

void check_groupby_arguments(ConstSpan<std::uint64_t> keys, ConstSpan<std::uint64_t> partner_keys) {
    check_min_length("partner_keys", partner_keys.size(), "keys", keys.size());
}

KeyGrouping groupby_cpp(ConstSpan<std::uint64_t> keys, ConstSpan<std::uint64_t> partner_keys,
                        bool verbose) {
    const ProgressLog log("groupby_cpp", verbose);
    const std::int64_t n = static_cast<std::int64_t>(keys.size());
    log.line("argsort start");
    const std::vector<std::int64_t> idx =
        parallel_argsort(n, [&](std::int64_t i, std::int64_t j) { return keys[i] < keys[j]; });
    log.line("argsort done (%lld dets)", static_cast<long long>(n));

    // Group g spans sorted positions starts[g] .. starts[g+1]-1.
    std::vector<std::int64_t> starts;
    // A starting guess of one group per hundred keys; the vector grows if there are more.
    starts.reserve(static_cast<std::size_t>(n / 100) + 2);
    if (n > 0) starts.push_back(0);
    // Equal keys are adjacent after the sort, so one comparison with the predecessor finds each
    // boundary. Sorted keys 5, 5, 7 give starts 0 and 2.
    for (std::int64_t c = 1; c < n; ++c)
        if (keys[idx[c]] != keys[idx[c - 1]]) starts.push_back(c);
    const std::int64_t n_groups = static_cast<std::int64_t>(starts.size());
    // The end marker lets the last group use starts[g + 1] like the others. It is added after
    // n_groups is taken, so empty input yields zero groups.
    starts.push_back(n);
    log.line("%lld groups found", static_cast<long long>(n_groups));

    KeyGrouping out;
    out.groups.resize(static_cast<std::size_t>(n_groups));
    out.group_keys.resize(static_cast<std::size_t>(n_groups));
    out.group_ids.resize(static_cast<std::size_t>(n_groups));
    // Reused for each group, so its capacity carries over between iterations.
    std::vector<std::pair<std::uint64_t, std::int64_t>> members;
    for (std::int64_t g = 0; g < n_groups; ++g) {
        KeyGroup& group = out.groups[g];
        group.key = keys[idx[starts[g]]];
        out.group_keys[g] = group.key;
        out.group_ids[g] = g;
        members.clear();
        for (std::int64_t k = starts[g]; k < starts[g + 1]; ++k)
            members.emplace_back(partner_keys[idx[k]], idx[k]);
        // Pairs are compared by partner key alone, so equal partner keys keep the order the
        // argsort gave them.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        group.partner_keys.resize(members.size());
        group.global_indices.resize(members.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            group.partner_keys[k] = members[k].first;
            group.global_indices[k] = members[k].second;
        }
        if (g > 0 && g % 100000 == 0)
            log.line("groups: %lld/%lld", static_cast<long long>(g),
                     static_cast<long long>(n_groups));
    }
    log.line("done: %lld groups", static_cast<long long>(n_groups));
    return out;
}

}  // namespace velnor_core
