#pragma once

#include <omp.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/argument_checks.hpp"
#include "core/determinant_hash.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "orbitals/connection_lists.hpp"

namespace velnor_core {

// Determinant counts the 32-bit connection indices can hold.
inline void check_determinant_count(std::size_t n_dets, const char* name = "dets") {
    if (n_dets > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        argument_error(std::string(name) + " must hold fewer than 2^31 determinants, got " +
                       std::to_string(n_dets));
}

template <class W>
ConnectionLists build_connection_lists(const std::vector<DeterminantT<W>>& dets, int n_orb) {
    check_determinant_count(dets.size());
    const std::int32_t n = static_cast<std::int32_t>(dets.size());
    ConnectionLists lists(n);
    if (n == 0) return lists;

    using Groups = std::unordered_map<W, std::vector<std::int32_t>, SpinStringHash>;
    Groups by_alpha, by_beta;
    by_alpha.reserve(n);
    by_beta.reserve(n);
    for (std::int32_t i = 0; i < n; ++i) {
        by_alpha[dets[i].alpha].push_back(i);
        by_beta[dets[i].beta].push_back(i);
    }
    const int limit = std::min(std::max(n_orb, 0), kMaxOrbitals<W>);
    const W inside = low_bits_string<W>(limit);

    // Determinants that pay for one more thread.
    constexpr std::int64_t kDetsPerThread = 1024;
    const int threads = threads_for_work(n, kDetsPerThread);
    std::vector<std::vector<W>> scratch(threads);
    for (auto& s : scratch) s.reserve(static_cast<std::size_t>(limit) * limit / 4 + 1);
    ParallelErrors errors;
#pragma omp parallel num_threads(threads)
    {
        std::vector<W>& singles = scratch[omp_get_thread_num()];
#pragma omp for schedule(nonmonotonic : dynamic, 1)
        for (std::int32_t i = 0; i < n; ++i) {
            errors.run([&] {
                const DeterminantT<W>& di = dets[i];
                std::vector<std::int32_t> list;
                list.reserve(64);
                for (std::int32_t j : by_beta.find(di.beta)->second) {
                    if (j > i) break;
                    if (popcount(bit_xor(di.alpha, dets[j].alpha)) <= 4) list.push_back(j);
                }
                for (std::int32_t j : by_alpha.find(di.alpha)->second) {
                    if (j >= i) break;
                    if (popcount(bit_xor(di.beta, dets[j].beta)) <= 4) list.push_back(j);
                }
                singles.clear();
                const W empty = bit_andnot(inside, di.alpha);
                for_each_set_bit(bit_and(di.alpha, inside), [&](int o) {
                    for_each_set_bit(empty, [&](int v) {
                        W s = di.alpha;
                        clear_bit(s, o);
                        set_bit(s, v);
                        singles.push_back(s);
                    });
                });
                for (const W& s : singles) {
                    const auto it = by_alpha.find(s);
                    if (it == by_alpha.end()) continue;
                    for (std::int32_t j : it->second) {
                        if (j >= i) break;
                        if (popcount(bit_xor(di.beta, dets[j].beta)) == 2) list.push_back(j);
                    }
                }
                std::sort(list.begin(), list.end());
                list.erase(std::unique(list.begin(), list.end()), list.end());
                lists[i] = std::move(list);
            });
        }
    }
    errors.rethrow();
    return lists;
}

}  // namespace velnor_core
