/*
 * Builds the neighbour table by generating every single excitation of a string and keeping those
 * found in a hash set of the listed strings. The set is complete before the parallel loop and only
 * read inside it. Each thread fills the lists of its own keys, and the map is assembled serially
 * afterwards.
 */
#pragma once

#include <algorithm>
#include <cstddef>

#include <omp.h>

#include "core/flat_hash.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "selection/alpha_topology.hpp"

namespace velnor_core {

template <class W>
AlphaTopology<W> build_alpha_topology(const std::vector<DeterminantT<W>>& dets, int n_orb) {
    n_orb = std::clamp(n_orb, 0, kMaxOrbitals<W>);
    FlatSet<W, SpinStringHash> present;
    present.reserve(dets.size());
    for (const auto& d : dets) present.insert(d.alpha);

    // Gives each string a fixed index, so that iteration i writes only lists[i].
    const std::vector<W> keys(present.begin(), present.end());
    const long n_keys = static_cast<long>(keys.size());
    std::vector<std::vector<W>> lists(keys.size());
    const W within = low_bits_string<W>(n_orb);

    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 64) num_threads(team_for_work(n_keys, kAlphaStringsPerThread))
    for (long i = 0; i < n_keys; ++i) {
        if (errors.stopped()) continue;
        errors.run([&] {
            const W& s = keys[i];
            // With n_orb = 4 and s = 0011 this is 1100, and the candidates come as 0110, 1010,
            // 0101, 1001.
            const W empty = bit_andnot(within, s);
            if (is_empty(s) || is_empty(empty)) return;
            std::vector<W>& out = lists[i];
            for_each_set_bit(s, [&](int k) {
                W t = s;
                clear_bit(t, k);
                for_each_set_bit(empty, [&](int l) {
                    set_bit(t, l);
                    if (present.contains(t)) out.push_back(t);
                    // Restores t to s without k before the next l is tried.
                    clear_bit(t, l);
                });
            });
        });
    }
    errors.rethrow();

    AlphaTopology<W> table;
    table.max_load_factor(1.0f);
    table.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!lists[i].empty()) table.emplace(keys[i], std::move(lists[i]));
    return table;
}

}  // namespace velnor_core
