#pragma once

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <random>
#include <stdexcept>

#include "core/argument_checks.hpp"
#include "core/elapsed_time.hpp"
#include "core/flat_hash.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/stream_format.hpp"
#include "screening/sparsity_detection.hpp"
#include "selection/subspace_diagonalizer.hpp"
#include "selection/top_k_selection.hpp"
#include "selection/zarn.hpp"
#include "selection/zarn_groups.hpp"
#include "solvers/davidson_sparse.hpp"
#include "solvers/symmetric_product.hpp"

namespace velnor_core {

namespace zarn_detail {

// Open addressing, which mixes the bits of determinant_hash: that hash takes
// few distinct values when the orbitals are few (alpha ^ beta << 1 stays
// below 2^17 for 16 orbitals), and the chains of a standard set grow long.
template <class W>
using DetSet = FlatSet<DeterminantT<W>, DeterminantHash>;

// Determinants per thread of the set-up's parallel passes, at least.
inline constexpr std::int64_t kSetupPerThread = 1 << 15;

// Indices i of 0 .. n-1 with keep(i), ascending; in parallel over equal
// slices when n is large.
template <class Keep>
std::vector<std::size_t> kept_indices(std::size_t n, Keep&& keep) {
    const int team = team_for_work(static_cast<std::int64_t>(n), kSetupPerThread);
    std::vector<std::vector<std::size_t>> slices(static_cast<std::size_t>(team));
    ParallelErrors errors;
#pragma omp parallel num_threads(team) if (team > 1)
    {
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t nt = static_cast<std::size_t>(omp_get_num_threads());
        errors.run([&] {
            for (std::size_t i = n * t / nt; i < n * (t + 1) / nt; ++i)
                if (keep(i)) slices[t].push_back(i);
        });
    }
    errors.rethrow();
    std::vector<std::size_t> all;
    for (const auto& slice : slices) all.insert(all.end(), slice.begin(), slice.end());
    return all;
}

// Determinants whose deduplication a split over the threads must save (see
// team_for_saved_work; about a millisecond): two threads from 16,384
// determinants, four from 10,923.
inline constexpr std::int64_t kSavedDistinct = 8192;
// Determinants whose copy a split must save: a copy costs nanoseconds, so
// two threads copy from 524,288 determinants on.
inline constexpr std::int64_t kSavedCopied = std::int64_t{1} << 18;

// Distinct determinants in order of first occurrence. Large lists are split
// by hash among the threads, each keeping the first occurrences of its own
// share in a set of its own.
template <class W>
std::vector<DeterminantT<W>> distinct_in_order(const std::vector<DeterminantT<W>>& dets) {
    using Det = DeterminantT<W>;
    const std::size_t n = dets.size();
    const int team = team_for_saved_work(static_cast<std::int64_t>(n), kSavedDistinct);
    std::vector<Det> out;
    if (team == 1) {
        DetSet<W> seen;
        seen.reserve(n);
        out.reserve(n);
        for (const auto& d : dets)
            if (seen.insert(d).second) out.push_back(d);
        return out;
    }
    std::vector<std::uint8_t> share(n), first(n, 0);
    ParallelErrors errors;
#pragma omp parallel num_threads(team)
    {
        const int t = omp_get_thread_num();
        const int nt = omp_get_num_threads();
#pragma omp for schedule(static)
        for (std::size_t i = 0; i < n; ++i)
            share[i] = static_cast<std::uint8_t>(MixedDeterminantHash{}(dets[i]) % static_cast<std::uint64_t>(nt));
        errors.run([&] {
            DetSet<W> seen;
            seen.reserve(n / static_cast<std::size_t>(nt) + n / (8 * static_cast<std::size_t>(nt)) + 16);
            for (std::size_t i = 0; i < n; ++i)
                if (share[i] == t && seen.insert(dets[i]).second) first[i] = 1;
        });
    }
    errors.rethrow();
    const std::vector<std::size_t> kept = kept_indices(n, [&](std::size_t i) { return first[i] != 0; });
    out.resize(kept.size());
    const int copy_team = team_for_saved_work(static_cast<std::int64_t>(kept.size()), kSavedCopied);
#pragma omp parallel for schedule(static) num_threads(copy_team) if (copy_team > 1)
    for (std::size_t j = 0; j < kept.size(); ++j) out[j] = dets[kept[j]];
    return out;
}

// Per-thread shuffle engine of one width, seeded from the clock on first use.
template <class W>
std::mt19937_64& shuffle_engine() {
    thread_local std::mt19937_64 engine(clock_seed());
    return engine;
}

// Coefficients of the known determinants at their positions, zero elsewhere;
// empty when none of `dets` is known.
template <class W>
std::vector<double> start_vector(const std::vector<DeterminantT<W>>& dets,
                                 const CoreCoefficientMap<W>& known) {
    std::vector<double> v;
    if (known.empty()) return v;
    bool found = false;
    v.assign(dets.size(), 0.0);
    for (std::size_t i = 0; i < dets.size(); ++i) {
        const auto it = known.find(dets[i]);
        if (it != known.end()) {
            v[i] = it->second;
            found = true;
        }
    }
    if (!found) v.clear();
    return v;
}

// Determinants copied into groups per thread, at least.
inline constexpr std::int64_t kDealtPerThread = 1 << 16;
// Groups below this size gain little from parallel work of their own (their
// products run serially, their builds on few rows per thread).
inline constexpr std::int64_t kParallelGroupRows = 4096;
// Group members (the core counted in every group) whose builds and solves a
// split of the loop over the groups must save (see team_for_saved_work; a
// member costs one to a few microseconds): two threads split 2,048 members,
// four 1,366, eight 1,171. Below that the groups run on the calling thread.
inline constexpr std::int64_t kSavedGroupRows = 1024;

// Threads of a loop over the groups: all threads (one group each at a time)
// when there are at least as many groups as threads or the groups are too
// small to run in parallel inside, and all groups together hold enough
// members to pay for the threads; otherwise 1, and the work inside each
// group runs in parallel when it is large enough.
template <class W>
int group_loop_threads(const std::vector<std::vector<DeterminantT<W>>>& groups) {
    std::int64_t largest = 0, members = 0, non_empty = 0;
    for (const auto& g : groups) {
        const std::int64_t size = static_cast<std::int64_t>(g.size());
        largest = std::max(largest, size);
        members += size;
        non_empty += size > 0 ? 1 : 0;
    }
    if (non_empty < 2) return 1;
    if (static_cast<std::int64_t>(groups.size()) >= omp_get_max_threads() || largest < kParallelGroupRows)
        return team_for_saved_work(members, kSavedGroupRows);
    return 1;
}

// Share of all threads that a loop of loop_threads threads keeps busy over
// m groups of equal work: the last round of groups may leave threads idle.
inline double group_loop_share(std::size_t m, int loop_threads) {
    const std::uint64_t t = static_cast<std::uint64_t>(std::max(loop_threads, 1));
    const std::uint64_t rounds = (m + t - 1) / t;
    if (rounds == 0) return 1.0;
    return static_cast<double>(m) /
           (static_cast<double>(rounds) * static_cast<double>(std::max(omp_get_max_threads(), 1)));
}

// Whether the group builds run one after another, each on the threads of its
// own build: when the loop over the groups runs on one thread, or when the
// smallest group's build alone keeps a larger share of the threads busy than
// the loop over the groups would (ten large groups on eight threads keep
// ten sixteenths of them busy). A build keeps busy the threads it has
// kBuildRowsPerShare rows for: below that its serial steps (string indices,
// neighbour lists, row offsets) outweigh the rows. Ties go to the loop,
// which opens one region and overlaps builds with solves.
template <class W>
bool builds_one_by_one(const std::vector<std::vector<DeterminantT<W>>>& groups, int loop_threads) {
    if (loop_threads <= 1) return true;
    std::size_t smallest = 0, non_empty = 0;
    for (const auto& g : groups) {
        if (g.empty()) continue;
        smallest = non_empty++ == 0 ? g.size() : std::min(smallest, g.size());
    }
    if (non_empty == 0) return false;
    constexpr std::int64_t kBuildRowsPerShare = 2048;
    const double inside =
        static_cast<double>(std::min(sparse_hamiltonian_build_threads(static_cast<std::int64_t>(smallest)),
                                     threads_for_work(static_cast<std::int64_t>(smallest),
                                                      kBuildRowsPerShare))) /
        std::max(omp_get_max_threads(), 1);
    return inside > group_loop_share(non_empty, loop_threads);
}

// Whether the products of every non-empty group of first .. last-1 with its
// own matrix run in parallel (those with the shared core block split by the
// block's size).
template <class W>
bool products_split(const std::vector<std::vector<DeterminantT<W>>>& groups,
                    const std::vector<SparseHamiltonian>& hamiltonians, std::size_t first,
                    std::size_t last) {
    for (std::size_t g = first; g < last; ++g)
        if (!groups[g].empty() && symmetric_product_threads(hamiltonians[g].nonZeros()) < 2)
            return false;
    return true;
}

// Where a loop of loop_threads threads over the groups starts its last
// round, when that round holds fewer groups than threads; the number of
// groups otherwise (and for a loop on one thread, or fewer groups than
// threads).
template <class W>
std::size_t last_round_start(const std::vector<std::vector<DeterminantT<W>>>& groups, int loop_threads) {
    const std::size_t m = groups.size();
    if (loop_threads <= 1) return m;
    std::size_t non_empty = 0;
    for (const auto& g : groups) non_empty += g.empty() ? 0 : 1;
    const std::size_t in_last = non_empty % static_cast<std::size_t>(loop_threads);
    if (in_last == 0 || in_last == non_empty) return m;
    std::size_t at = m;
    for (std::size_t seen = 0; seen < in_last;) {
        --at;
        if (!groups[at].empty()) ++seen;
    }
    return at;
}

}  // namespace zarn_detail

template <class W>
std::vector<std::vector<DeterminantT<W>>> partition_into_groups(
    const std::vector<DeterminantT<W>>& free_pool, const std::vector<std::uint64_t>& perm, int m,
    const std::vector<DeterminantT<W>>& core_list) {
    if (m < 1) throw std::invalid_argument("m must be positive");
    check_same_length("perm", perm.size(), "free_pool", free_pool.size());
    const std::uint64_t n = perm.size();
    const std::uint64_t groups_count = static_cast<std::uint64_t>(m);
    const std::uint64_t largest = (n + groups_count - 1) / groups_count + core_list.size();
    if (largest > static_cast<std::uint64_t>(INT32_MAX))
        throw std::invalid_argument("a group of " + std::to_string(largest) +
                                    " determinants exceeds the 32-bit index range of a Hamiltonian");

    std::vector<std::vector<DeterminantT<W>>> groups(static_cast<std::size_t>(m));
    ParallelErrors errors;
    const std::int64_t dealt_total =
        static_cast<std::int64_t>(n + groups_count * static_cast<std::uint64_t>(core_list.size()));
    const int n_threads = team_for_work(dealt_total, zarn_detail::kDealtPerThread);
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
    for (int g = 0; g < m; ++g) {
        if (errors.stopped()) continue;
        errors.run([&] {
            const std::uint64_t gg = static_cast<std::uint64_t>(g);
            const std::uint64_t dealt = n / groups_count + (gg < n % groups_count ? 1 : 0);
            auto& group = groups[static_cast<std::size_t>(g)];
            group.reserve(dealt + core_list.size());
            for (std::uint64_t p = gg; p < n; p += groups_count) group.push_back(free_pool[perm[p]]);
            group.insert(group.end(), core_list.begin(), core_list.end());
        });
    }
    errors.rethrow();
    return groups;
}

namespace zarn_detail {

// The Hamiltonian of one group but its core block: its last n_core members
// are the core, whose rows hold only their couplings to the dealt members
// (the solve adds core_h, which all groups share). On-site integrals need no
// alpha-string table.
template <class W>
SparseHamiltonian group_hamiltonian(const std::vector<DeterminantT<W>>& group,
                                    const SparseHamiltonian& core_h,
                                    const AlphaTopology<W>* alpha_connections,
                                    const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                    bool quantization, int n_orb, const SparsityInfo* sparsity) {
    const AlphaTopology<W>* table = (sparsity && sparsity->diagonal) ? nullptr : alpha_connections;
    const int size = static_cast<int>(group.size());
    const int n_core = static_cast<int>(core_h.rows());
    if (n_core > size)
        throw std::invalid_argument("a group of " + std::to_string(size) + " determinants cannot end with " +
                                    std::to_string(n_core) + " core determinants");
    return build_sparse_hamiltonian<W>(group, h1, eri, quantization, n_orb, sparsity, 0,
                                       n_core > 0 ? size - n_core : -1, nullptr, table);
}

// Ground state of one group (h from group_hamiltonian); appends its kept
// members to `out`.
template <class W>
void solve_group(const std::vector<DeterminantT<W>>& group, const SparseHamiltonian& h,
                 const SparseHamiltonian& core_h, std::uint64_t keep, double tol,
                 const std::string& init_mode, const std::vector<DeterminantT<W>>& core_list,
                 const CoreCoefficientMap<W>& core_coeffs, std::vector<DeterminantT<W>>& out) {
    const std::vector<double> start = start_vector(group, core_coeffs);
    const int size = static_cast<int>(group.size());
    const int n_core = static_cast<int>(core_h.rows());
    const auto solved =
        n_core > 0 ? davidson_sparse_with_block(h, core_h, size - n_core, size, 100, 0, start, tol, init_mode)
                   : davidson_sparse(h, size, 100, 0, start, tol, init_mode);
    const std::vector<DeterminantT<W>> kept =
        select_top_k_dets(group, std::get<1>(solved), keep, core_list, false);
    out.insert(out.end(), kept.begin(), kept.end());
}

template <class W>
std::vector<DeterminantT<W>> concatenate(std::vector<std::vector<DeterminantT<W>>>& lists) {
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    std::vector<DeterminantT<W>> all;
    all.reserve(total);
    for (auto& list : lists) {
        all.insert(all.end(), list.begin(), list.end());
        std::vector<DeterminantT<W>>().swap(list);
    }
    return all;
}

// Calls f(g, thread) for every non-empty group g of first .. last-1, in
// parallel over the groups on n_threads threads; the first exception is
// rethrown on the caller. One thread runs the groups without a region: work
// inside a region, even a one-thread one, is nested, and libgomp starts new
// threads for every nested team instead of reusing its pool.
template <class W, class F>
void for_each_group(const std::vector<std::vector<DeterminantT<W>>>& groups, std::size_t first,
                    std::size_t last, int n_threads, F&& f) {
    if (n_threads <= 1) {
        for (std::size_t g = first; g < last; ++g)
            if (!groups[g].empty()) f(g, std::size_t{0});
        return;
    }
    const long begin = static_cast<long>(first), m = static_cast<long>(last);
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
    for (long g = begin; g < m; ++g) {
        if (errors.stopped()) continue;
        errors.run([&] {
            const std::size_t gi = static_cast<std::size_t>(g);
            if (!groups[gi].empty()) f(gi, static_cast<std::size_t>(omp_get_thread_num()));
        });
    }
    errors.rethrow();
}

// Sign extension: a negative k keeps every non-core member.
inline std::uint64_t keep_count(int k) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(k));
}

}  // namespace zarn_detail

template <class W>
std::vector<SparseHamiltonian> build_group_hamiltonians(
    const std::vector<std::vector<DeterminantT<W>>>& groups, const SparseHamiltonian& core_h,
    const AlphaTopology<W>* alpha_connections, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, bool quantization, int n_orb, const SparsityInfo* sparsity) {
    std::vector<SparseHamiltonian> hamiltonians(groups.size());
    // In parallel over the groups (each build then runs serially), or group
    // after group with each build parallel inside when the groups are few or
    // large.
    const int loop = zarn_detail::group_loop_threads<W>(groups);
    const int n_threads = zarn_detail::builds_one_by_one<W>(groups, loop) ? 1 : loop;
    zarn_detail::for_each_group<W>(groups, 0, groups.size(), n_threads, [&](std::size_t g, std::size_t) {
        // Built in place and swapped in: assigning the matrix would copy it.
        SparseHamiltonian h = zarn_detail::group_hamiltonian<W>(
            groups[g], core_h, alpha_connections, h1, eri, quantization, n_orb, sparsity);
        hamiltonians[g].swap(h);
    });
    return hamiltonians;
}

template <class W>
std::vector<DeterminantT<W>> solve_groups(const std::vector<std::vector<DeterminantT<W>>>& groups,
                                          const std::vector<SparseHamiltonian>& hamiltonians,
                                          const SparseHamiltonian& core_h, int k,
                                          double tol, const std::string& init_mode,
                                          const std::vector<DeterminantT<W>>& core_list,
                                          const CoreCoefficientMap<W>& core_coeffs) {
    using Det = DeterminantT<W>;
    // As in the builds: over the groups, or group after group with a
    // parallel product inside when the groups are few and large. Large groups
    // that would fill only part of the threads in the loop's last round (ten
    // on eight threads) are solved after the loop, one after another with
    // parallel products, when their products do run in parallel.
    const int n_threads = zarn_detail::group_loop_threads<W>(groups);
    std::size_t looped = groups.size();
    if (n_threads > 1 && zarn_detail::builds_one_by_one<W>(groups, n_threads)) {
        const std::size_t tail = groups.size() % static_cast<std::size_t>(n_threads);
        if (zarn_detail::products_split<W>(groups, hamiltonians, groups.size() - tail, groups.size()))
            looped -= tail;
    }
    std::vector<std::vector<Det>> selected_by_thread(static_cast<std::size_t>(n_threads));
    auto solve = [&](std::size_t g, std::size_t thread) {
        zarn_detail::solve_group<W>(groups[g], hamiltonians[g], core_h, zarn_detail::keep_count(k), tol,
                                    init_mode, core_list, core_coeffs, selected_by_thread[thread]);
    };
    zarn_detail::for_each_group<W>(groups, 0, looped, n_threads, solve);
    zarn_detail::for_each_group<W>(groups, looped, groups.size(), 1, solve);
    return zarn_detail::concatenate<W>(selected_by_thread);
}

namespace zarn_detail {

// The builds and solves of one round. When the groups run in parallel, one
// region spans both: each thread solves a group right after building it, and
// Phase 1 ends when the last build does; the large groups of a last round
// that would leave threads idle are solved apart from the loop, each on all
// threads. Otherwise all builds, one after
// another and each parallel inside, then all solves (in parallel over the
// groups, or one after another with parallel products when the groups are
// few). Every group matrix stays alive until all groups are solved; phase1
// and phase2 receive the seconds of each phase.
template <class W>
std::vector<DeterminantT<W>> build_and_solve_groups(
    const std::vector<std::vector<DeterminantT<W>>>& groups, const SparseHamiltonian& core_h,
    const AlphaTopology<W>* alpha_connections, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, bool quantization, int n_orb, const SparsityInfo* sparsity, int k,
    double tol, const std::string& init_mode, const std::vector<DeterminantT<W>>& core_list,
    const CoreCoefficientMap<W>& core_coeffs, double& phase1, double& phase2) {
    using Det = DeterminantT<W>;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int n_threads = group_loop_threads<W>(groups);
    if (builds_one_by_one<W>(groups, n_threads)) {
        std::vector<SparseHamiltonian> hamiltonians = build_group_hamiltonians(
            groups, core_h, alpha_connections, h1, eri, quantization, n_orb, sparsity);
        const auto built = Clock::now();
        std::vector<Det> selected =
            solve_groups(groups, hamiltonians, core_h, k, tol, init_mode, core_list, core_coeffs);
        std::vector<SparseHamiltonian>().swap(hamiltonians);
        phase1 = std::chrono::duration<double>(built - start).count();
        phase2 = seconds_since(built);
        return selected;
    }

    std::vector<SparseHamiltonian> hamiltonians(groups.size());
    std::vector<Clock::time_point> built_at(groups.size(), start);
    std::vector<std::vector<Det>> selected_by_thread(static_cast<std::size_t>(n_threads));
    auto build = [&](std::size_t g) {
        SparseHamiltonian h = group_hamiltonian<W>(groups[g], core_h, alpha_connections, h1, eri,
                                                   quantization, n_orb, sparsity);
        hamiltonians[g].swap(h);
        built_at[g] = Clock::now();
    };
    auto solve = [&](std::size_t g, std::size_t thread) {
        solve_group<W>(groups[g], hamiltonians[g], core_h, keep_count(k), tol, init_mode, core_list,
                       core_coeffs, selected_by_thread[thread]);
    };
    // The groups of a last round that would leave threads idle: when their
    // core block alone makes their products parallel, they are built first,
    // one after another on all threads, and solved one after another, and
    // the loop takes the others. Otherwise every group is built in the loop,
    // where the threads that run out of groups take the rows of the last
    // builds as tasks; a group of the last round whose products do run in
    // parallel is solved after the loop, every other right after its build,
    // so that the last solves fill the threads that finish early.
    const std::size_t last_round = last_round_start<W>(groups, n_threads);
    const int threads_after = omp_get_max_threads();
    std::size_t looped = groups.size();
    if (last_round < groups.size() && symmetric_product_splits(core_h.nonZeros(), threads_after)) {
        for (std::size_t g = last_round; g < groups.size(); ++g)
            if (!groups[g].empty()) build(g);
        for_each_group<W>(groups, last_round, groups.size(), 1, solve);
        looped = last_round;
    }
    std::vector<char> solved_after(groups.size(), 0);
    for_each_group<W>(groups, 0, looped, n_threads, [&](std::size_t g, std::size_t thread) {
        build(g);
        if (g >= last_round && symmetric_product_splits(hamiltonians[g].nonZeros(), threads_after)) {
            solved_after[g] = 1;
            return;
        }
        solve(g, thread);
    });
    for (std::size_t g = last_round; g < looped; ++g)
        if (solved_after[g]) solve(g, 0);
    std::vector<SparseHamiltonian>().swap(hamiltonians);
    const auto last_build = *std::max_element(built_at.begin(), built_at.end());
    phase1 = std::chrono::duration<double>(last_build - start).count();
    phase2 = seconds_since(last_build);
    return concatenate<W>(selected_by_thread);
}

}  // namespace zarn_detail

template <class W>
std::tuple<double, std::vector<DeterminantT<W>>, std::vector<double>> run_zarn(
    const std::vector<DeterminantT<W>>& pool, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, const std::string& /*mol_name*/, int /*n_elec*/, double tol,
    int n_orb, const std::vector<int>& group_sizes, const std::vector<int>& keep_sizes,
    bool quantization, const std::vector<DeterminantT<W>>& external_core_dets, int verbosity,
    const SparsityInfo* sparsity, const std::vector<double>& core_coeffs,
    const std::string& init_mode) {
    using Det = DeterminantT<W>;
    using Clock = std::chrono::steady_clock;
    std::ostream& out = std::cout;

    check_min_length("keep_sizes", keep_sizes.size(), "group_sizes", group_sizes.size());
    if (n_orb <= 0) n_orb = static_cast<int>(h1.size());

    if (verbosity > 0) out << "[Zarn] Start. Pool=" << static_cast<std::uint64_t>(pool.size()) << "\n";

    // Sparsity record in use: the given one, or a computed one when sparse.
    SparsityInfo detected;
    const SparsityInfo* in_use = sparsity;
    if (!in_use) {
        detected = detect_sparsity(n_orb, h1, eri);
        if (detected.is_sparse) in_use = &detected;
    }
    if (in_use && in_use->is_sparse && verbosity > 0)
        out << "[Zarn] Sparsity detected: h1=" << in_use->h1_density
            << ", eri=" << in_use->eri_density << ", diagonal=" << (in_use->diagonal ? 1 : 0)
            << std::endl;

    std::vector<Det> working_pool = zarn_detail::distinct_in_order(pool);
    const std::vector<Det> core_list = zarn_detail::distinct_in_order(external_core_dets);
    const int n_core = static_cast<int>(core_list.size());

    CoreCoefficientMap<W> core_coeff_map;
    if (!core_coeffs.empty() && core_coeffs.size() == external_core_dets.size()) {
        core_coeff_map.reserve(external_core_dets.size());
        for (std::size_t i = 0; i < external_core_dets.size(); ++i)
            core_coeff_map[external_core_dets[i]] = core_coeffs[i];
    }

    // The core block of every group, built once.
    SparseHamiltonian core_h;
    if (n_core > 0 && !group_sizes.empty()) {
        const auto start = Clock::now();
        // Built in place and swapped in: assigning the matrix would copy it.
        SparseHamiltonian built = build_sparse_hamiltonian<W>(core_list, h1, eri, quantization, n_orb,
                                                              in_use, 0, -1, nullptr, nullptr);
        core_h.swap(built);
        core_h.makeCompressed();
        if (verbosity > 0)
            out << "[Zarn] Core-core H precomputed: " << n_core << " dets, "
                << static_cast<std::uint64_t>(core_h.nonZeros()) << " nnz, "
                << seconds_since(start) << "s\n";
    }

    zarn_detail::DetSet<W> core_set(core_list.begin(), core_list.end());

    for (std::size_t round = 0; round < group_sizes.size(); ++round) {
        const int m = group_sizes[round];
        const int k = keep_sizes[round];
        const std::uint64_t round_number = round + 1;
        if (verbosity > 0)
            out << "[Zarn] Round " << round_number << " (m=" << m << ", k=" << k << ")\n";

        const std::vector<std::size_t> free_at = zarn_detail::kept_indices(
            working_pool.size(), [&](std::size_t i) { return !core_set.count(working_pool[i]); });
        std::vector<Det> free_pool(free_at.size());
        for (std::size_t j = 0; j < free_at.size(); ++j) free_pool[j] = working_pool[free_at[j]];
        const std::uint64_t removed = working_pool.size() - free_pool.size();
        if (verbosity > 1 && removed > 0)
            out << "[Zarn] Pool: removed " << removed << " core dets before partitioning\n";

        if (m < 1) throw std::invalid_argument("m must be positive");

        std::vector<std::uint64_t> perm(free_pool.size());
        std::iota(perm.begin(), perm.end(), std::uint64_t{0});
        std::shuffle(perm.begin(), perm.end(), zarn_detail::shuffle_engine<W>());

        // Beyond one group per free determinant the extra groups could only
        // hold the core, whose members are never selected.
        const std::uint64_t useful = std::max<std::uint64_t>(free_pool.size(), 1);
        const int m_used = static_cast<std::uint64_t>(m) > useful ? static_cast<int>(useful) : m;
        auto groups = partition_into_groups(free_pool, perm, m_used, core_list);
        std::vector<std::uint64_t>().swap(perm);

        const auto table_start = Clock::now();
        AlphaTopology<W> table;
        const bool use_table = !(in_use && in_use->diagonal);
        if (use_table) {
            std::vector<Det> round_dets;
            round_dets.reserve(working_pool.size() + core_list.size());
            round_dets.insert(round_dets.end(), working_pool.begin(), working_pool.end());
            round_dets.insert(round_dets.end(), core_list.begin(), core_list.end());
            table = build_alpha_topology(round_dets, n_orb);
        }
        if (verbosity > 1)
            out << "[Zarn] Alpha topology: " << static_cast<std::uint64_t>(table.size())
                << " keys, " << seconds_since(table_start) << "s\n";

        double phase1 = 0.0, phase2 = 0.0;
        std::vector<Det> selected = zarn_detail::build_and_solve_groups(
            groups, core_h, use_table ? &table : nullptr, h1, eri, quantization, n_orb,
            in_use, k, tol, init_mode, core_list, core_coeff_map, phase1, phase2);
        if (verbosity > 1)
            out << "[Zarn] Phase1(H build)=" << phase1 << "s  Phase2(Davidson+sel)=" << phase2
                << "s\n";

        selected.insert(selected.end(), core_list.begin(), core_list.end());
        working_pool = zarn_detail::distinct_in_order(selected);
        if (verbosity > 0)
            out << "[Zarn] Round " << round_number
                << " end. Pool=" << static_cast<std::uint64_t>(working_pool.size()) << "\n";
    }

    if (verbosity > 0) out << "[Zarn] Final diagonalization...\n";
    const std::vector<double> start = zarn_detail::start_vector(working_pool, core_coeff_map);
    auto [energy, coeffs] = diagonalize_subspace_davidson(working_pool, h1, eri, quantization, 200,
                                                          tol, verbosity, n_orb, start, in_use,
                                                          init_mode);
    if (verbosity > 0) {
        StreamFormatGuard guard(out);
        out << "[Zarn] Final E=" << std::fixed << std::setprecision(10) << energy << std::endl;
    }
    return {energy, std::move(working_pool), std::move(coeffs)};
}

}  // namespace velnor_core
