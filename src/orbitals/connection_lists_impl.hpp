/*
 * Finds, for each determinant, the determinants of lower or equal index that differ from it by at
 * most a double excitation, without comparing all pairs. The constructor sorts the indices once by
 * alpha and once by beta string; row() then scans the group sharing the beta string, the group
 * sharing the alpha string, and the alpha groups reached by one alpha single. Both list_size() and
 * build() go through for_each_row(), which runs row() in parallel. After construction the groups
 * are only read, so threads share them without locks.
 */
#pragma once

#include <omp.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "orbitals/connection_lists.hpp"

namespace velnor_core {

// Determinant counts the 32-bit connection indices can hold.
inline void check_determinant_count(std::size_t n_dets, const char* name = "dets") {
    // The largest count let through is 2^31 - 1, so the end marker n in the group starts still
    // fits a 32-bit index.
    if (n_dets > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        argument_error(std::string(name) + " must hold fewer than 2^31 determinants, got " +
                       std::to_string(n_dets));
}

namespace connection_detail {

// Determinants that pay for one more thread.
constexpr std::int64_t kDetsPerThread = 1024;

// Sorts the indices of `dets` by (string, index) into `order`, writes each
// determinant's group into `group` and the group starts into `start`.
template <class W, class String>
void group_by(const std::vector<DeterminantT<W>>& dets, String string,
              std::vector<std::int32_t>& order, std::vector<std::int32_t>& group,
              std::vector<std::int32_t>& start) {
    const std::int32_t n = static_cast<std::int32_t>(dets.size());
    order.resize(dets.size());
    std::iota(order.begin(), order.end(), 0);
    // Ties go to the lower index, so indices ascend within a group; row() relies on this to stop
    // at the first index past i.
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        const W& x = string(dets[a]);
        const W& y = string(dets[b]);
        return x < y || (!(y < x) && a < b);
    });
    group.resize(dets.size());
    const auto first = [&](std::int32_t k) {
        return k == 0 || string(dets[order[k]]) != string(dets[order[k - 1]]);
    };
    std::size_t groups = 0;
    for (std::int32_t k = 0; k < n; ++k) groups += first(k);
    start.clear();
    start.reserve(groups + 1);
    // For strings A, B, A with A < B, order is 0, 2, 1, start becomes 0, 2, 3 and group becomes 0,
    // 1, 0.
    for (std::int32_t k = 0; k < n; ++k) {
        if (first(k)) start.push_back(k);
        group[order[k]] = static_cast<std::int32_t>(start.size() - 1);
    }
    // The end marker lets the last group be read as [start[g], start[g + 1]); an empty list leaves
    // start = {0}, that is, no groups.
    start.push_back(n);
}

}  // namespace connection_detail

template <class W>
ConnectionFinder<W>::ConnectionFinder(const std::vector<DeterminantT<W>>& dets, int n_orb)
    : dets_(dets) {
    check_determinant_count(dets.size());
    // A negative n_orb counts as 0, which leaves the mask empty and row() without any alpha
    // singles to try.
    const int limit = std::min(std::max(n_orb, 0), kMaxOrbitals<W>);
    inside_ = low_bits_string<W>(limit);
    // The order and group of every determinant under both strings, and at
    // most as many groups.
    require_memory(sat_mul(dets.size() + 1, 6 * sizeof(std::int32_t)),
                   "the connection lists' groups of " + std::to_string(dets.size()) +
                       " determinants");
    using connection_detail::group_by;
    group_by(dets, [](const DeterminantT<W>& d) -> const W& { return d.alpha; }, by_alpha_,
             alpha_group_, alpha_start_);
    group_by(dets, [](const DeterminantT<W>& d) -> const W& { return d.beta; }, by_beta_,
             beta_group_, beta_start_);
    const std::size_t groups = alpha_start_.size() - 1;
    require_memory(flat_table_bytes<decltype(alpha_groups_)>(groups),
                   "the connection lists' alpha strings");
    alpha_groups_.reserve(groups);
    // Members of a group share their alpha string, so the first one supplies the key.
    for (std::size_t g = 0; g < groups; ++g)
        alpha_groups_.emplace(dets[by_alpha_[alpha_start_[g]]].alpha, static_cast<std::int32_t>(g));
}

template <class W>
void ConnectionFinder<W>::row(std::int32_t i, std::vector<W>& singles,
                              std::vector<std::int32_t>& list) const {
    const DeterminantT<W>& di = dets_[i];
    list.clear();
    // Same beta string (i itself included), then same alpha string.
    const std::int32_t gb = beta_group_[i];
    for (std::int32_t k = beta_start_[gb]; k < beta_start_[gb + 1]; ++k) {
        const std::int32_t j = by_beta_[k];
        if (j > i) break;
        // Each moved electron changes two bits, so a double gives 4: 0011 against 1100 differs in
        // four bits, 0011 against 0101 in two.
        if (popcount(bit_xor(di.alpha, dets_[j].alpha)) <= 4) list.push_back(j);
    }
    const std::int32_t ga = alpha_group_[i];
    for (std::int32_t k = alpha_start_[ga]; k < alpha_start_[ga + 1]; ++k) {
        const std::int32_t j = by_alpha_[k];
        // Stops before i itself, which the beta group has already added.
        if (j >= i) break;
        if (popcount(bit_xor(di.beta, dets_[j].beta)) <= 4) list.push_back(j);
    }
    // An alpha single and a beta single.
    singles.clear();
    const W empty = bit_andnot(inside_, di.alpha);
    // Moves each occupied orbital inside the mask to each empty one: 3 occupied of 8 give 3 * 5 =
    // 15 strings, all distinct and none equal to di.alpha.
    for_each_set_bit(bit_and(di.alpha, inside_), [&](int o) {
        for_each_set_bit(empty, [&](int v) {
            W s = di.alpha;
            clear_bit(s, o);
            set_bit(s, v);
            singles.push_back(s);
        });
    });
    for (const W& s : singles) {
        const auto it = alpha_groups_.find(s);
        if (it == alpha_groups_.end()) continue;
        for (std::int32_t k = alpha_start_[it->second]; k < alpha_start_[it->second + 1]; ++k) {
            const std::int32_t j = by_alpha_[k];
            if (j >= i) break;
            // Exactly 2: equal beta strings were handled by the first scan, and a beta double on
            // top of the alpha single would be a triple.
            if (popcount(bit_xor(di.beta, dets_[j].beta)) == 2) list.push_back(j);
        }
    }
    // A repeated determinant is found under both of its strings.
    std::sort(list.begin(), list.end());
    // unique() drops only adjacent repeats, so the sort must come first; it also gives the
    // ascending order that puts i last.
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

template <class W>
template <class F>
void ConnectionFinder<W>::for_each_row(F&& f) const {
    const std::int32_t n = static_cast<std::int32_t>(dets_.size());
    const int threads = threads_for_work(n, connection_detail::kDetsPerThread);
    ParallelErrors errors;
#pragma omp parallel num_threads(threads)
    {
        std::vector<W> singles;
        std::vector<std::int32_t> list;
#pragma omp for schedule(nonmonotonic : dynamic, 16)
        for (std::int32_t i = 0; i < n; ++i) {
            // An OpenMP loop can't be left with break, so the remaining rows are skipped one by
            // one after an error.
            if (errors.stopped()) continue;
            errors.run([&] {
                row(i, singles, list);
                // f runs on several threads at once and gets the thread's scratch list, which the
                // next row overwrites; it must copy what it keeps and guard shared state.
                f(i, list);
            });
        }
    }
    // An exception may not leave the parallel region, so it is raised here, once the threads have
    // joined.
    errors.rethrow();
}

template <class W>
typename ConnectionFinder<W>::ListSize ConnectionFinder<W>::list_size() const {
    std::size_t entries = 0, bytes = 0;
    for_each_row([&](std::int32_t, const std::vector<std::int32_t>& list) {
        const std::size_t b = vector_bytes(list.size(), sizeof(std::int32_t));
#pragma omp atomic
        // Rows finish on different threads, so each shared sum needs its own atomic update.
        entries += list.size();
#pragma omp atomic
        bytes += b;
    });
    return {entries, bytes};
}

template <class W>
ConnectionLists ConnectionFinder<W>::build() const {
    ConnectionLists lists(dets_.size());
    for_each_row([&](std::int32_t i, const std::vector<std::int32_t>& list) {
        // Each row writes only its own element, so no lock is needed. Copying leaves the scratch
        // buffer, with whatever larger capacity it has grown to, with the thread.
        lists[i].assign(list.begin(), list.end());
    });
    return lists;
}

template <class W>
ConnectionLists build_connection_lists(const std::vector<DeterminantT<W>>& dets, int n_orb) {
    return ConnectionFinder<W>(dets, n_orb).build();
}

}  // namespace velnor_core
