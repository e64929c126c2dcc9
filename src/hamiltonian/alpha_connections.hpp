// Connection lists of the alpha strings of a determinant list: for each
// distinct alpha string, the slots (in the alpha index) of the alpha strings
// of the list that lie one same-spin single excitation away.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "hamiltonian/spin_string_index.hpp"
#include "selection/alpha_topology.hpp"

namespace velnor_core {

// lists[k] belongs to alpha_index.strings[k]; its entries are slots of the
// same index.
using AlphaConnectionLists = std::vector<std::vector<int>>;

// Neighbours read from a precomputed table, in the table's order; strings the
// table lacks get no list, listed strings absent from the list are passed over.
template <class W>
AlphaConnectionLists map_alpha_connections(const AlphaTopology<W>& table,
                                           const SpinStringIndex<W>& alpha_index) {
    const long m = static_cast<long>(alpha_index.size());
    AlphaConnectionLists lists(alpha_index.size());
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 64) num_threads(team_for_work(m, kAlphaStringsPerThread))
    for (long k = 0; k < m; ++k) {
        if (errors.stopped()) continue;
        errors.run([&] {
            auto it = table.find(alpha_index.strings[k]);
            if (it == table.end()) return;
            for (const W& b : it->second) {
                const int slot = alpha_index.find(b);
                if (slot >= 0) lists[k].push_back(slot);
            }
        });
    }
    errors.rethrow();
    return lists;
}

// Neighbours found by moving each occupied orbital (ascending) to each empty
// orbital below n_orb (ascending).
template <class W>
AlphaConnectionLists enumerate_alpha_connections(const SpinStringIndex<W>& alpha_index, int n_orb) {
    const long m = static_cast<long>(alpha_index.size());
    AlphaConnectionLists lists(alpha_index.size());
    const W within = low_bits_string<W>(std::clamp(n_orb, 0, kMaxOrbitals<W>));
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 64) num_threads(team_for_work(m, kAlphaStringsPerThread))
    for (long k = 0; k < m; ++k) {
        if (errors.stopped()) continue;
        errors.run([&] {
            const W& a = alpha_index.strings[k];
            const W empty = bit_andnot(within, a);
            if (is_empty(a) || is_empty(empty)) return;
            for_each_set_bit(a, [&](int o) {
                W b = a;
                clear_bit(b, o);
                for_each_set_bit(empty, [&](int e) {
                    set_bit(b, e);
                    const int slot = alpha_index.find(b);
                    if (slot >= 0) lists[k].push_back(slot);
                    clear_bit(b, e);
                });
            });
        });
    }
    errors.rethrow();
    return lists;
}

}  // namespace velnor_core
