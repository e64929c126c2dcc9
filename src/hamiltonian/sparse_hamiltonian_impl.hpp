#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/stream_format.hpp"
#include "hamiltonian/alpha_connections.hpp"
#include "hamiltonian/hamiltonian_triplets.hpp"
#include "hamiltonian/sparse_hamiltonian.hpp"
#include "hamiltonian/spin_string_index.hpp"

namespace velnor_core {

namespace detail {

inline double elapsed_ms(std::chrono::system_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           1e6;
}

// The core block's triplets by row of the matrix: those of row i are at
// positions start[i] .. start[i + 1], in the row order given by `order`, or
// of the list itself when it already runs by row (the usual case: core
// blocks are read off a matrix row by row) and `order` is empty. Columns
// count from the block.
struct CoreRows {
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> order;
    const HamiltonianTriplet* triplets = nullptr;
    std::pair<int, double> entry(std::int64_t k) const {
        const HamiltonianTriplet& t = triplets[order.empty() ? k : order[k]];
        return {t.col(), t.value()};
    }
};

// The core block of a build: its triplets, with indices counted from its
// first determinant, or none.
struct CoreBlock {
    const std::vector<HamiltonianTriplet>* triplets = nullptr;
    bool given() const { return triplets != nullptr; }
};

// Core triplets checked per thread, at least.
inline constexpr std::int64_t kCoreTripletsPerThread = 65536;
// Rows a thread of a one-pass build takes at a time.
inline constexpr int kOnePassChunkRows = 64;
// Stored elements whose copy into the matrix a split must save (see
// team_for_saved_work): an element costs about a nanosecond to copy, so two
// threads copy from 524,288 elements on.
inline constexpr std::int64_t kSavedCopiedElements = std::int64_t{1} << 18;

// Bytes the arrays of a one-pass build may hold (the matrix is copied out of
// them, so a build holds about twice as much at its peak): a quarter of the
// available memory, shared by the threads of an enclosing parallel loop,
// each of which may be building at the same time; no limit when the
// available memory is unknown. Reading the available memory opens several
// files, so it is read once the arrays pass kUncheckedWorkingSetBytes. A
// fixed budget (for tests) applies from the first byte.
class OnePassBudget {
public:
    // The budget of a build called from here.
    OnePassBudget()
        : sharing_(omp_in_parallel() ? static_cast<std::size_t>(omp_get_num_threads()) : 1) {}
    explicit OnePassBudget(std::size_t fixed_bytes) : fixed_(true), limit_(fixed_bytes) {}

    // Whether arrays of `bytes` in all stay within the budget; safe to call
    // from several threads.
    bool allows(std::size_t bytes) {
        if (fixed_) return bytes <= limit_;
        if (bytes <= kUncheckedWorkingSetBytes) return true;
        std::call_once(read_, [this] {
            const std::size_t avail = available_memory_bytes();
            limit_ = avail == 0 ? std::numeric_limits<std::size_t>::max() : avail / 4 / sharing_;
        });
        return bytes <= limit_;
    }

private:
    bool fixed_ = false;
    std::size_t sharing_ = 1;
    std::size_t limit_ = 0;
    std::once_flag read_;
};

inline CoreRows bucket_core_triplets(const std::vector<HamiltonianTriplet>& core, int core_offset,
                                     int n) {
    CoreRows rows;
    rows.triplets = core.data();
    rows.start.assign(static_cast<std::size_t>(n) + 1, 0);
    const std::int64_t shift = core_offset;
    const std::int64_t m = static_cast<std::int64_t>(core.size());
    // One parallel pass: the first triplet outside the lower triangle, and
    // whether the list runs by row.
    std::int64_t first_bad = m;
    bool by_row = true;
    const int team = team_for_work(m, kCoreTripletsPerThread);
#pragma omp parallel for schedule(static) reduction(min : first_bad) reduction(&& : by_row) num_threads(team)
    for (std::int64_t k = 0; k < m; ++k) {
        const std::int64_t r = core[k].row() + shift, c = core[k].col() + shift;
        if (core[k].row() < 0 || core[k].col() < 0 || r >= n || c > r) first_bad = std::min(first_bad, k);
        if (k > 0 && core[k].row() < core[k - 1].row()) by_row = false;
    }
    if (first_bad < m) {
        const HamiltonianTriplet& t = core[first_bad];
        throw std::invalid_argument(
            "core triplet " + std::to_string(first_bad) + " (" + std::to_string(t.row()) + ", " +
            std::to_string(t.col()) + ") lies outside the lower triangle of the matrix at core offset " +
            std::to_string(core_offset) + " for " + std::to_string(n) + " determinants");
    }
    if (by_row) {
        // Row i's triplets start at the first one of its row or a later row.
#pragma omp parallel for schedule(static) num_threads(team)
        for (int i = 0; i <= n; ++i) {
            const std::int64_t row = i - shift;
            rows.start[i] = std::lower_bound(core.begin(), core.end(), row,
                                             [](const HamiltonianTriplet& t, std::int64_t v) {
                                                 return t.row() < v;
                                             }) -
                            core.begin();
        }
        return rows;
    }
    for (std::int64_t k = 0; k < m; ++k) ++rows.start[core[k].row() + shift + 1];
    for (int i = 0; i < n; ++i) rows.start[i + 1] += rows.start[i];
    rows.order.resize(core.size());
    std::vector<std::int64_t> cursor(rows.start.begin(), rows.start.end() - 1);
    for (std::int64_t k = 0; k < m; ++k)
        rows.order[cursor[core[k].row() + shift]++] = k;
    return rows;
}

}  // namespace detail

namespace detail {

// The build with a limit on the arrays of its one pass. Every row is
// evaluated once, in parallel over chunks of rows into per-thread arrays that
// are then copied into the matrix. When those arrays would hold more than
// one_pass_budget bytes, the build starts again in two parallel passes over
// the rows: the first counts the stored elements of every row, the second
// evaluates them again and writes them, sorted by column, straight into the
// compressed matrix, which is thus allocated once at its final size with no
// array beside it. Small builds run on the calling thread; so do builds
// inside a parallel region, which hand their chunks of rows to the region's
// idle threads as tasks.
template <class W>
SparseHamiltonian build_sparse_hamiltonian_within(
    const std::vector<DeterminantT<W>>& dets, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, bool quantization, int n_orb, const SparsityInfo* sparsity,
    int verbosity, int core_offset, CoreBlock core,
    const typename NonDeduced<AlphaTopology<W>>::type* alpha_connections,
    OnePassBudget& one_pass_budget) {
    using Clock = std::chrono::system_clock;
    constexpr std::int64_t kMaxIndex = std::numeric_limits<int>::max();
    const auto t0 = Clock::now();
    if (static_cast<std::int64_t>(dets.size()) > kMaxIndex)
        throw std::length_error("sparse Hamiltonian: " + std::to_string(dets.size()) +
                                " determinants exceed the 32-bit index range");
    const int n = static_cast<int>(dets.size());
    if (core_offset < 0) core_offset = -1;

    // Spin-string indices.
    const SpinStringIndex<W> alpha_index = index_spin_strings(dets, true);
    const SpinStringIndex<W> beta_index = index_spin_strings(dets, false);
    const auto t1 = Clock::now();

    // Alpha connection lists, skipped for on-site-only integrals.
    const bool on_site_only = sparsity != nullptr && sparsity->diagonal;
    AlphaConnectionLists conns;
    if (!on_site_only)
        conns = alpha_connections ? map_alpha_connections(*alpha_connections, alpha_index)
                                  : enumerate_alpha_connections(alpha_index, n_orb);
    const auto t2 = Clock::now();

    const TripletSources<W> src{dets,        h1,          eri,         n_orb,
                                sparsity,    core_offset, alpha_index, beta_index,
                                on_site_only ? nullptr : &conns, on_site_only};
    const int n_threads = sparse_hamiltonian_build_threads(n);
    // Inside a parallel loop (the zarn groups) the build runs on the calling
    // thread and offers its row chunks as tasks: threads of the loop's team
    // that have run out of iterations take them at the loop's closing barrier.
    const int loop_team = n_threads == 1 && omp_in_parallel() ? omp_get_num_threads() : 1;
    const int slots = std::max(n_threads, loop_team);
    const bool use_core = core.given() && core_offset >= 0;
    detail::CoreRows core_rows;
    if (use_core)
        core_rows = detail::bucket_core_triplets(*core.triplets, core_offset, n);

    // Row i's elements followed by its core triplets; returns the number of
    // elements evaluated.
    using RowBuffer = std::vector<std::pair<int, double>>;
    auto collect_row = [&](int i, RowBuffer& row) {
        row.clear();
        generate_row_triplets(src, i, [&row](int j, double v) { row.emplace_back(j, v); });
        const int evaluated = static_cast<int>(row.size());
        if (use_core)
            for (std::int64_t k = core_rows.start[i]; k < core_rows.start[i + 1]; ++k) {
                const auto [col, v] = core_rows.entry(k);
                row.emplace_back(col + core_offset, v);
            }
        return evaluated;
    };
    // The row sorted by column, equal positions summed, written at `in` and
    // `val`; returns the number of positions written.
    auto write_row = [quantization](RowBuffer& row, int* in, double* val) {
        std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::int64_t pos = 0;
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (pos > 0 && in[pos - 1] == row[k].first) {
                val[pos - 1] += row[k].second;
                continue;
            }
            in[pos] = row[k].first;
            val[pos] = row[k].second;
            ++pos;
        }
        if (quantization)
            for (std::int64_t k = 0; k < pos; ++k) val[k] = static_cast<double>(static_cast<float>(val[k]));
        return pos;
    };
    auto too_many = [&](std::int64_t elements) {
        if (elements > kMaxIndex)
            throw std::length_error("sparse Hamiltonian: " + std::to_string(elements) +
                                    " stored elements exceed the 32-bit index range");
    };

    SparseHamiltonian H(n, n);
    std::uint64_t n_triplets = 0;
    Clock::time_point t3, t4, t5;
    bool one_pass_done = false;
    {
        // One pass: every row evaluated once, chunk by chunk into the arrays
        // of the thread that took the chunk, then copied into the matrix.
        const int n_chunks = (n + detail::kOnePassChunkRows - 1) / detail::kOnePassChunkRows;
        struct Piece {
            int thread = 0;
            std::size_t offset = 0;
        };
        std::vector<Piece> pieces(static_cast<std::size_t>(n_chunks));
        std::vector<int> row_size(static_cast<std::size_t>(n), 0);
        std::vector<std::vector<int>> inner_t(static_cast<std::size_t>(slots));
        std::vector<std::vector<double>> value_t(static_cast<std::size_t>(slots));
        std::vector<std::uint64_t> evaluated_t(static_cast<std::size_t>(slots), 0);
        // Bytes the arrays of all threads hold; past the budget the pass is
        // abandoned.
        std::atomic<std::size_t> held{0};
        std::atomic<bool> abandoned{false};
        auto run_chunk = [&](int c, int thread, RowBuffer& row) {
            if (abandoned.load(std::memory_order_relaxed)) return;
            auto& in = inner_t[static_cast<std::size_t>(thread)];
            auto& val = value_t[static_cast<std::size_t>(thread)];
            const std::size_t start = in.size();
            pieces[static_cast<std::size_t>(c)] = Piece{thread, start};
            const int r0 = c * detail::kOnePassChunkRows;
            const int r1 = std::min(n, r0 + detail::kOnePassChunkRows);
            for (int i = r0; i < r1; ++i) {
                const int evaluated = collect_row(i, row);
                evaluated_t[static_cast<std::size_t>(thread)] += static_cast<std::uint64_t>(evaluated);
                const std::size_t at = in.size();
                too_many(static_cast<std::int64_t>(at + row.size()));
                in.resize(at + row.size());
                val.resize(at + row.size());
                const std::int64_t written = write_row(row, in.data() + at, val.data() + at);
                in.resize(at + static_cast<std::size_t>(written));
                val.resize(at + static_cast<std::size_t>(written));
                row_size[static_cast<std::size_t>(i)] = static_cast<int>(written);
            }
            const std::size_t added = (in.size() - start) * (sizeof(int) + sizeof(double));
            if (!one_pass_budget.allows(held.fetch_add(added, std::memory_order_relaxed) + added))
                abandoned.store(true, std::memory_order_relaxed);
        };
        if (loop_team > 1 && n_chunks > 1) {
            // A task runs to its end on one thread (nothing in a chunk is a
            // task scheduling point), so each thread's arrays and row buffer
            // serve one chunk at a time.
            std::vector<RowBuffer> rows(static_cast<std::size_t>(slots));
            ParallelErrors errors;
#pragma omp taskloop grainsize(1) default(shared)
            for (int c = 0; c < n_chunks; ++c) {
                if (errors.stopped()) continue;
                errors.run([&] {
                    const int thread = omp_get_thread_num();
                    run_chunk(c, thread, rows[static_cast<std::size_t>(thread)]);
                });
            }
            errors.rethrow();
        } else if (n_threads == 1) {
            RowBuffer row;
            for (int c = 0; c < n_chunks && !abandoned.load(); ++c) run_chunk(c, 0, row);
        } else {
            ParallelErrors errors;
#pragma omp parallel num_threads(n_threads)
            {
                RowBuffer row;
                const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
                for (int c = 0; c < n_chunks; ++c) {
                    if (errors.stopped()) continue;
                    errors.run([&] { run_chunk(c, thread, row); });
                }
            }
            errors.rethrow();
        }
        one_pass_done = !abandoned.load();
        if (one_pass_done) {
            for (std::uint64_t e : evaluated_t) n_triplets += e;
            t3 = t4 = Clock::now();

            std::int64_t stored = 0;
            int* const outer = H.outerIndexPtr();
            for (int i = 0; i < n; ++i) {
                outer[i] = static_cast<int>(stored);
                stored += row_size[static_cast<std::size_t>(i)];
                too_many(stored);
            }
            outer[n] = static_cast<int>(stored);
            H.resizeNonZeros(static_cast<Eigen::Index>(stored));
            int* const inner = H.innerIndexPtr();
            double* const value = H.valuePtr();
            auto copy_chunk = [&](int c) {
                const Piece& p = pieces[static_cast<std::size_t>(c)];
                const int r0 = c * detail::kOnePassChunkRows;
                const int r1 = std::min(n, r0 + detail::kOnePassChunkRows);
                const std::size_t len = static_cast<std::size_t>(outer[r1] - outer[r0]);
                const auto& in = inner_t[static_cast<std::size_t>(p.thread)];
                const auto& val = value_t[static_cast<std::size_t>(p.thread)];
                std::copy(in.begin() + p.offset, in.begin() + p.offset + len, inner + outer[r0]);
                std::copy(val.begin() + p.offset, val.begin() + p.offset + len, value + outer[r0]);
            };
            // Nothing in the copies can throw.
            const int copy_team =
                std::min(n_threads, team_for_saved_work(stored, detail::kSavedCopiedElements));
#pragma omp parallel for schedule(static) num_threads(copy_team) if (copy_team > 1)
            for (int c = 0; c < n_chunks; ++c) copy_chunk(c);
            t5 = Clock::now();
        }
    }
    if (!one_pass_done) {
        // Pass 1: stored elements per row.
        std::vector<int> row_count(static_cast<std::size_t>(n), 0);
        {
            ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
            for (int i = 0; i < n; ++i) {
                if (errors.stopped()) continue;
                errors.run([&] {
                    int c = 0;
                    generate_row_triplets(src, i, [&c](int, double) { ++c; });
                    row_count[i] = c;
                });
            }
            errors.rethrow();
        }
        t3 = Clock::now();

        // Row offsets, one allocation of the final size.
        std::vector<std::int64_t> offset(static_cast<std::size_t>(n) + 1, 0);
        for (int i = 0; i < n; ++i) {
            const std::int64_t core_in_row = use_core ? core_rows.start[i + 1] - core_rows.start[i] : 0;
            n_triplets += static_cast<std::uint64_t>(row_count[i]);
            offset[i + 1] = offset[i] + row_count[i] + core_in_row;
        }
        const std::int64_t capacity = offset[n];
        too_many(capacity);
        const std::size_t matrix_bytes =
            static_cast<std::size_t>(capacity) * (sizeof(double) + sizeof(int)) +
            (static_cast<std::size_t>(n) + 1) * sizeof(int);
        if (matrix_bytes > (std::size_t{256} << 20))  // small builds skip reading MemAvailable
            require_memory(matrix_bytes, "sparse Hamiltonian of " + std::to_string(n) +
                                             " determinants (" + std::to_string(capacity) + " elements)");
        H.resizeNonZeros(static_cast<Eigen::Index>(capacity));
        int* const outer = H.outerIndexPtr();
        int* const inner = H.innerIndexPtr();
        double* const value = H.valuePtr();
        t4 = Clock::now();

        // Pass 2: each row written into its slot.
        std::vector<int> row_size(static_cast<std::size_t>(n), 0);
        {
            std::vector<RowBuffer> scratch(static_cast<std::size_t>(n_threads));
            ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
            for (int i = 0; i < n; ++i) {
                if (errors.stopped()) continue;
                errors.run([&] {
                    auto& row = scratch[omp_get_thread_num()];
                    if (collect_row(i, row) != row_count[i])
                        throw std::logic_error("sparse Hamiltonian: row evaluation is not repeatable");
                    row_size[i] = static_cast<int>(
                        write_row(row, inner + offset[i], value + offset[i]));
                });
            }
            errors.rethrow();
        }

        // Close the gaps left by summed positions.
        std::int64_t stored = 0;
        for (int i = 0; i < n; ++i) {
            const std::int64_t from = offset[i];
            outer[i] = static_cast<int>(stored);
            if (from != stored) {
                std::copy(inner + from, inner + from + row_size[i], inner + stored);
                std::copy(value + from, value + from + row_size[i], value + stored);
            }
            stored += row_size[i];
        }
        outer[n] = static_cast<int>(stored);
        H.resizeNonZeros(static_cast<Eigen::Index>(stored));
        t5 = Clock::now();
    }
    const auto t6 = Clock::now();

    if (verbosity > 1) {
        StreamFormatGuard guard(std::cout);
        std::cout << "  [BuildH] dim=" << static_cast<std::int32_t>(n)
                  << " nnz=" << static_cast<std::int64_t>(H.nonZeros()) << " triplets=" << n_triplets
                  << " alpha_keys=" << static_cast<std::uint64_t>(alpha_index.size())
                  << " beta_keys=" << static_cast<std::uint64_t>(beta_index.size())
                  << "\n  [BuildH] maps=" << detail::elapsed_ms(t1 - t0) << "ms"
                  << " conns=" << detail::elapsed_ms(t2 - t1) << "ms"
                  << " parallel=" << detail::elapsed_ms((t3 - t2) + (t5 - t4)) << "ms"
                  << " merge=" << detail::elapsed_ms(t4 - t3) << "ms"
                  << " assemble=" << detail::elapsed_ms(t6 - t5) << "ms"
                  << " total=" << detail::elapsed_ms(t6 - t0) << "ms\n";
    }
    return H;
}

}  // namespace detail

template <class W>
SparseHamiltonian build_sparse_hamiltonian(const std::vector<DeterminantT<W>>& dets,
                                           const OneBodyIntegrals& h1,
                                           const std::vector<double>& eri, bool quantization,
                                           int n_orb, const SparsityInfo* sparsity,
                                           int verbosity, int core_offset,
                                           const std::vector<HamiltonianTriplet>* core_triplets,
                                           const typename NonDeduced<AlphaTopology<W>>::type* alpha_connections) {
    detail::OnePassBudget budget;
    return detail::build_sparse_hamiltonian_within<W>(dets, h1, eri, quantization, n_orb, sparsity,
                                                      verbosity, core_offset,
                                                      detail::CoreBlock{core_triplets},
                                                      alpha_connections, budget);
}

}  // namespace velnor_core
