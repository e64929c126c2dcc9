// Hybrid dressed CI; included by dressed_hybrid.fe_width.cpp.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/ab_index.hpp"
#include "fast_expansion/bloom_filter.hpp"
#include "fast_expansion/corrections.hpp"
#include "fast_expansion/correction_log.hpp"
#include "fast_expansion/davidson.hpp"
#include "fast_expansion/dressed_hybrid.hpp"
#include "fast_expansion/spin_kernels.hpp"

namespace velnor_core::fe {

namespace hybrid_detail {

// Orbital-sum scratch of every thread, sized before a region.
inline std::vector<CoreOrbitalSums> thread_sums(int n_threads, int n_orb) {
    std::vector<CoreOrbitalSums> s(static_cast<std::size_t>(std::max(n_threads, 1)));
    const std::vector<int> none;
    for (auto& x : s) x.build(none, none, nullptr, n_orb);
    return s;
}

// Runs f(s, sums) for s = 0 .. n-1 in a dynamic parallel loop (chunks of
// `chunk`) with per-thread orbital-sum scratch; the first exception thrown by
// f is rethrown on the calling thread.
template <class F>
void enumeration_loop(std::int64_t n, int chunk, int n_threads, int n_orb, F&& f) {
    auto sums = thread_sums(n_threads, n_orb);
    // An exception must not leave an OpenMP loop body, so the first one is held here; later
    // iterations see stopped() and do nothing, and rethrow() runs once the region has ended.
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, chunk) num_threads(n_threads) if (n_threads > 1 && n > 1)
    for (std::int64_t s = 0; s < n; ++s) {
        if (errors.stopped()) continue;
        errors.run([&] { f(s, sums[omp_get_thread_num()]); });
    }
    errors.rethrow();
}

// One contribution to one sketch row before the store is flattened. The two weights have equal
// magnitude and differ in sign when D is negative.
struct PsfEntry {
    std::uint32_t bucket;
    float w_build;
    float w_query;
};

// Sorts one row's entries by bucket (stable) and sums the weights of equal
// buckets in single precision.
inline void compact_row(std::vector<PsfEntry>& row) {
    // An empty row must skip this block, since resize(out + 1) would give it an entry. Buckets 7,
    // 3, 7 with build weights 0.5, 1, -0.25 become bucket 3 with 1 and bucket 7 with 0.25. The
    // stable sort keeps equal buckets in visiting order, which fixes the rounding of their sum.
    if (row.size() > 1) {
        std::stable_sort(row.begin(), row.end(),
                         [](const PsfEntry& a, const PsfEntry& b) { return a.bucket < b.bucket; });
        std::size_t out = 0;
        for (std::size_t e = 1; e < row.size(); ++e) {
            if (row[e].bucket == row[out].bucket) {
                row[out].w_build += row[e].w_build;
                row[out].w_query += row[e].w_query;
            } else {
                row[++out] = row[e];
            }
        }
        row.resize(out + 1);
    }
    row.shrink_to_fit();
}

}  // namespace hybrid_detail

// Runs the same screened enumeration as the steps that store or apply entries but only counts
// visits, so a count predicts the entries of one sketch row before equal buckets are merged.
template <class T>
std::vector<std::uint64_t> count_screened_externals(const HybridDressing<T>& h,
                                                    const std::vector<std::size_t>& positions,
                                                    int n_threads) {
    std::vector<std::uint64_t> counts(positions.size(), 0);
    hybrid_detail::enumeration_loop(
        static_cast<std::int64_t>(positions.size()), 4, n_threads, h.setting.n_orb,
        [&](std::int64_t s, CoreOrbitalSums& sums) {
            const std::size_t i = h.query[positions[s]];
            std::uint64_t c = 0;
            auto visit = [&](std::uint64_t, double, double) { ++c; };
            enumerate_screened_externals(h.dets[i], h.lists, i, h.coeffs[i], h.setting, sums, visit);
            counts[s] = c;
        });
    return counts;
}

// A parallel pass collects the d rows of each query determinant and sums its K_ii, then a serial
// pass lays the rows end to end in flat arrays. K_ii is summed in double directly from the visits,
// not estimated from the sketch. Entries of dressed_diag outside the query set are not written, so
// the caller must have set them.
template <class T>
PsfStore dressed_psf_prepare_region(const HybridDressing<T>& h,
                                    const std::vector<double>& core_diag,
                                    std::vector<double>& dressed_diag, int n_threads) {
    using hybrid_detail::PsfEntry;
    const std::size_t n_q = h.query.size();
    const std::size_t d = h.reference.depth;
    const CountSketch& ref = h.reference;
    std::vector<std::vector<PsfEntry>> rows(sat_mul(n_q, d));
    hybrid_detail::enumeration_loop(
        static_cast<std::int64_t>(n_q), 64, n_threads, h.setting.n_orb,
        [&](std::int64_t p, CoreOrbitalSums& sums) {
            const std::size_t i = h.query[p];
            std::vector<PsfEntry>* R = rows.data() + static_cast<std::size_t>(p) * d;
            double K = 0.0;
            auto visit = [&](std::uint64_t key, double H, double D) {
                K += H * H / D;
                const float x = static_cast<float>(H / std::sqrt(std::fabs(D)));
                // The sign of D goes into the query weight alone, since sqrt|D| drops it. For H =
                // 0.2 and D = -4, x is 0.1; a row with a negative hash stores w_build -0.1 and
                // w_query 0.1, whose product -0.01 equals H * H / D.
                const float sign = D < 0.0 ? -1.0f : 1.0f;
                for (std::size_t k = 0; k < d; ++k) {
                    const float wb = ref.negative(k, key) ? -x : x;
                    R[k].push_back({static_cast<std::uint32_t>(ref.bucket(k, key)), wb, sign * wb});
                }
            };
            enumerate_screened_externals(h.dets[i], h.lists, i, h.coeffs[i], h.setting, sums, visit);
            dressed_diag[i] = core_diag[i] + K;
            for (std::size_t k = 0; k < d; ++k) hybrid_detail::compact_row(R[k]);
        });

    PsfStore psf;
    psf.depth = d;
    psf.offsets.assign(rows.size() + 1, 0);
    std::uint64_t total = 0;
    // Running sums give the row starts: row sizes 2, 0, 3 yield offsets 0, 2, 2, 5. An empty row
    // has equal ends, and the closing entry lets the last row be read like the others.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        psf.offsets[r] = total;
        total += rows[r].size();
    }
    psf.offsets[rows.size()] = total;
    require_memory(sat_mul<std::size_t>(total, 12), "the stored dressing entries");
    psf.buckets.resize(total);
    psf.w_build.resize(total);
    psf.w_query.resize(total);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::uint64_t e = psf.offsets[r];
        for (const PsfEntry& x : rows[r]) {
            psf.buckets[e] = x.bucket;
            psf.w_build[e] = x.w_build;
            psf.w_query[e] = x.w_query;
            ++e;
        }
        // Swapping with an empty vector gives up the row's memory right after its copy; clear()
        // would keep the capacity.
        std::vector<PsfEntry>().swap(rows[r]);
    }
    return psf;
}

// Sums the same visits as dressed_psf_prepare_region without keeping entries, so the diagonal does
// not depend on which mode is chosen.
template <class T>
void dressed_kii_region(const HybridDressing<T>& h, const std::vector<double>& core_diag,
                        std::vector<double>& dressed_diag, int n_threads) {
    hybrid_detail::enumeration_loop(
        static_cast<std::int64_t>(h.query.size()), 64, n_threads, h.setting.n_orb,
        [&](std::int64_t p, CoreOrbitalSums& sums) {
            const std::size_t i = h.query[p];
            double K = 0.0;
            auto visit = [&](std::uint64_t, double H, double D) { K += H * H / D; };
            enumerate_screened_externals(h.dets[i], h.lists, i, h.coeffs[i], h.setting, sums, visit);
            dressed_diag[i] = K + core_diag[i];
        });
}

// Enumerates the externals of each query determinant again and adds v_j H_aj / sqrt|D_a| to the
// calling thread's table under the hash of the external's key. Determinants that reach the same
// external meet in the same bucket with the same sign, which lets the query step recover their
// coupling. The dynamic schedule can split the work differently between calls, so the last bits of
// the merged table can vary.
template <class T>
void dressed_mv_build_onthefly_region(const HybridDressing<T>& h, const double* v,
                                      ScatterTables& scatter, double* table) {
    const std::int64_t n = static_cast<std::int64_t>(h.query.size());
    const CountSketch& ref = h.reference;
    auto sums = hybrid_detail::thread_sums(scatter.n_threads, h.setting.n_orb);
    ParallelErrors errors;
#pragma omp parallel num_threads(scatter.n_threads) if (scatter.n_threads > 1)
    {
        const int t = omp_get_thread_num();
        double* buf = scatter.of(t);
#pragma omp for schedule(dynamic, 64) nowait
        for (std::int64_t p = 0; p < n; ++p) {
            if (errors.stopped()) continue;
            const std::size_t k = h.query[p];
            const double vk = v[k];
            if (std::fabs(vk) < kDressedZero) continue;
            errors.run([&] {
                auto visit = [&](std::uint64_t key, double H, double D) {
                    ref.add_key_into(buf, key, H / std::sqrt(std::fabs(D)) * vk);
                };
                // Screening uses the reference coefficient, not v[k], so a determinant has the
                // same externals in every action and in the query step; otherwise K would change
                // with the vector being multiplied.
                enumerate_screened_externals(h.dets[k], h.lists, k, h.coeffs[k], h.setting,
                                             sums[t], visit);
            });
        }
        // Every thread must arrive here, even after an error, because the merge holds a barrier
        // and a shared loop. That is why exceptions wait until after the region; by then the
        // thread tables are zero again.
        scatter.merge_in_region(table);
    }
    errors.rethrow();
}

// Mirrors the build: i's externals are enumerated again and each row sums the table cells they
// hash to. The table is only read, and one query position owns each sigma entry, so no locking is
// needed.
template <class T>
void dressed_mv_query_onthefly_region(const HybridDressing<T>& h, const double* table,
                                      double* sigma, int n_threads) {
    const CountSketch& ref = h.reference;
    const std::size_t d = ref.depth;
    const std::size_t W = ref.width;
    hybrid_detail::enumeration_loop(
        static_cast<std::int64_t>(h.query.size()), 64, n_threads, h.setting.n_orb,
        [&](std::int64_t p, CoreOrbitalSums& sums) {
            const std::size_t i = h.query[p];
            double R[kMaxHybridDepth] = {};
            // dressed_sigma_kernel: row sums of i's image against the table.
            auto visit = [&](std::uint64_t key, double H, double D) {
                // Carries the sign of D that the build left out. With H = 0.3 and D = -9, x is
                // -0.1; a determinant with H = 0.6 and v = 1 left 0.2 in the cell, and the product
                // -0.02 equals 0.3 * 0.6 / -9.
                const double x = D < 0.0 ? -H / std::sqrt(-D) : H / std::sqrt(D);
                for (std::size_t r = 0; r < d; ++r) {
                    const double y = ref.negative(r, key) ? -x : x;
                    R[r] += y * table[r * W + ref.bucket(r, key)];
                }
            };
            enumerate_screened_externals(h.dets[i], h.lists, i, h.coeffs[i], h.setting, sums, visit);
            // Other externals that share a bucket disturb the rows differently; the median keeps
            // one badly hit row from setting the result.
            sigma[i] += sketch_median(R, d);
        });
}

// The order is fixed: core.apply replaces sigma, the build fills the table from v, and the query
// adds the dressing to sigma. v and sigma must not overlap, because the build reads v after sigma
// has been written.
template <class T>
void dressed_hybrid_sigma(HybridActionState<T>& s, const double* v, double* sigma,
                          std::size_t n) {
    using Clock = CorrectionClock;
    const std::size_t n_q = s.dressing.query.size();
    ++s.stats.n_actions;
    if (n != s.core.size())
        argument_error("dressed_hybrid_sigma: vector length " + std::to_string(n) + " for " +
                       std::to_string(s.core.size()) + " core determinants");
    s.core.apply(v, sigma);  // overwrites sigma

    const auto t0 = Clock::now();
    s.stats.build_dets += n_q;
    double* table = s.temp.table.data();  // written whole by the build step
    if (s.psf)
        dressed_mv_build_psf_region(*s.psf, s.dressing.query, v, s.temp.width, s.scatter, table);
    else
        dressed_mv_build_onthefly_region(s.dressing, v, s.scatter, table);
    const auto t1 = Clock::now();
    s.stats.build_seconds += std::chrono::duration<double>(t1 - t0).count();
    s.stats.query_dets += n_q;
    if (s.psf)
        dressed_mv_query_psf_region(*s.psf, s.dressing.query, table, s.temp.width, sigma,
                                    s.query_threads);
    else
        dressed_mv_query_onthefly_region(s.dressing, table, sigma, s.query_threads);
    s.stats.query_seconds += seconds_since(t1);
}

namespace hybrid_detail {

// The depth limit protects the fixed arrays of kMaxHybridDepth row sums in the query steps. A
// dressed_sketch_width below 1 selects sketch_width instead, so its upper limit is tested only
// from 1 on.
template <class T>
void check_hybrid_arguments(const std::vector<DeterminantT<T>>& dets,
                            const std::vector<double>& coeffs, double energy_var,
                            const OneBodyIntegrals& h1, const std::vector<double>& eri,
                            int n_orb, const PT2Config<T>& config,
                            const DavidsonParams& davidson_params) {
    check_pt2_config(config);
    check_count_at_most(config.sketch_depth, kMaxHybridDepth, "PT2Config.sketch_depth");
    if (config.dressed_sketch_width >= 1)
        check_count_at_most(static_cast<std::size_t>(config.dressed_sketch_width),
                            kMaxSketchWidth, "PT2Config.dressed_sketch_width");
    check_davidson_params(davidson_params, "davidson_params");
    check_correction_inputs(dets, coeffs, energy_var, h1, eri, n_orb);
}

inline std::string sci(double x) {
    std::ostringstream s;
    s << std::scientific << x;
    return s.str();
}

}  // namespace hybrid_detail

// Prepares the core data, picks the query set, then samples externals to decide between stored
// entries and fresh enumeration. Both choices fill the same diagonal and serve the same action,
// which the Davidson solve calls. The action's state refers to locals of this function, such as
// the orbital lists, the sketch and the core Hamiltonian, so they must live until the solve
// returns.
template <class T>
DressedCIResult<T> compute_dressed_ci_hybrid(const std::vector<DeterminantT<T>>& dets,
                                             const std::vector<double>& coeffs,
                                             double energy_var, const OneBodyIntegrals& h1,
                                             const std::vector<double>& eri, int n_orb,
                                             const PT2Config<T>& config,
                                             const DavidsonParams& davidson_params) {
    using Clock = CorrectionClock;
    using hybrid_detail::sci;
    const auto t_start = Clock::now();
    DressedCIResult<T> r{};
    r.energy_var = energy_var;
    // The floor can only loosen the tolerance: 1e-8 with a floor of 1e-6 becomes 1e-6, while 1e-5
    // stays. Zero limits are replaced before the check below sees them.
    const DavidsonParams dp = dressed_solver_params(davidson_params, config.dressed_davidson_energy_tol);
    hybrid_detail::check_hybrid_arguments(dets, coeffs, energy_var, h1, eri, n_orb, config, dp);
    const std::size_t N = dets.size();
    // Returns only after the checks, so bad options are refused for an empty core too. From here
    // N, the query set and the sample are nonempty, which the later divisions rely on.
    if (N == 0) return r;

    const bool verbose = config.verbose > 0;
    const std::size_t w = config.dressed_sketch_width >= 1
                              ? static_cast<std::size_t>(config.dressed_sketch_width)
                              : config.sketch_width;
    const std::size_t d = config.sketch_depth;
    const double q = config.dressed_query_norm_target;
    const bool truncated = q < 0.999999999999;
    if (verbose) {
        r.sketch_memory_mb = 2.0 * static_cast<double>(sketch_table_bytes(w, d)) / 1048576.0;
        log_line(true, "[DressedCI-Hybrid] On-the-fly dressed CI (PT2 config)");
        log_line(true, "  Core dets:     ", N);
        log_line(true, "  Sketch:        w=", w, ", d=", d);
        log_line(true, "  eps_hc_filter: ", sci(config.eps_hc_filter));
        if (truncated)
            log_line(true, "  Build+Query:   synchronized, norm_target=", fixed_text(q, 4));
        else
            log_line(true, "  Build+Query:   full (no truncation)");
        log_line(true, "  Sketch memory: ", fixed_text(r.sketch_memory_mb, 1), " MB (per-matvec temp)");
    }

    // Every core determinant has to be inserted before the first enumeration. A Bloom filter
    // recognizes all inserted items but can also report one that was not inserted.
    BloomFilter<T> bloom;
    bloom.init(N, config.bloom_fp_rate);
    for (const auto& x : dets) bloom.insert(x);
    CoreOrbitalLists lists;
    lists.build(dets, h1, eri.data(), n_orb);
    const DressedCoreHamiltonian<T> core(
        dets, h1, eri, n_orb, kDressedCacheLimit,
        solve_beside_cache_bytes(N, davidson_memory_bytes(N, dp), dp.n_states));
    const std::vector<double>& core_diag = core.diagonal();
    const double prep = seconds_since(t_start);
    log_line(verbose, "  Preparation:   ", fixed_text(prep, 2), " s");

    // One set serves both the build and the query side, so K is cut to a square block on these
    // determinants; the others feel H_CC alone.
    const std::vector<std::size_t> query = dressed_query_set(coeffs, q);
    const std::size_t n_q = query.size();
    log_line(verbose, "  Query set:     ", n_q, "/", N, " (",
             fixed_text(100.0 * static_cast<double>(n_q) / static_cast<double>(N), 1),
             "%, norm_target=", fixed_text(q, 4), ")");

    CountSketch reference(w, d, config.sketch_seed);
    const std::size_t W = reference.width;
    const std::size_t cells = W * d;
    HybridDressing<T> h{dets,  coeffs,
                        lists, {h1, eri.data(), n_orb, energy_var, config.eps_hc_filter,
                                config.intruder_threshold, bloom},
                        query, reference};

    // Stored-entry estimate from a sample of the query set.
    const std::vector<std::size_t> samples = psf_sample_positions(n_q);
    const std::vector<std::uint64_t> counts = count_screened_externals(
        h, samples, threads_for_work(static_cast<std::int64_t>(samples.size()), 16));
    double sum = 0.0;
    for (std::uint64_t c : counts) sum += static_cast<double>(c);
    const double mean = sum / static_cast<double>(samples.size());
    // Each visited external costs one 12-byte entry (a 32-bit bucket and two floats) in each of
    // the d rows. One million query determinants with a mean of 5000 and d = 5 give 3e11 bytes,
    // about 279.4 GB. Merging equal buckets can only lower the number of entries.
    const double estimate = static_cast<double>(n_q) * mean * static_cast<double>(d) * 12.0 / 1073741824.0;
    const double estimate_bytes = estimate * 1073741824.0;
    // A value of 0 here switches the memory test below off. The test asks for twice the estimate
    // because the collected rows and the flat arrays exist side by side while the store is built.
    const double available = static_cast<double>(available_memory_bytes());
    // Buckets are stored in 32 bits; a store that would not fit in the
    // available memory falls back to enumerating in every action.
    const bool psf_mode = config.psf_max_memory_gb >= estimate && W <= (std::size_t{1} << 32) &&
                          (available == 0.0 || 2.0 * estimate_bytes <= available);
    if (verbose) {
        StreamFormatGuard guard(std::cout);
        std::cout << "  PSF estimate:  " << fixed_text(estimate, 1) << " GB (sampled "
                  << samples.size() << " dets, ~" << fixed_text(mean, 0) << " exc/det)";
        if (psf_mode)
            std::cout << " -> PSF mode";
        else
            std::cout << " -> on-the-fly mode (limit " << fixed_text(config.psf_max_memory_gb, 0)
                      << " GB)";
        std::cout << std::endl;
    }

    // Threads where each gets enough externals to pay for a region: work
    // counts visited externals times (rows + 1).
    constexpr std::int64_t kWorkPerThread = 100000;
    // A sample without externals still counts as one per determinant. For 2000 query determinants,
    // a mean of 500 and d = 5 the work is 2000 * 500 * 6 = 6000000, sixty times kWorkPerThread.
    const double enum_work = static_cast<double>(n_q) * std::max(mean, 1.0) * static_cast<double>(d + 1);
    // The cap lies below the largest 64-bit signed integer, since converting a larger double would
    // be undefined.
    const auto work_units = [](double x) {
        return static_cast<std::int64_t>(std::min(x, 9.0e18));
    };
    const int enum_threads = threads_for_work(work_units(enum_work), kWorkPerThread);
    const auto t_dress = Clock::now();
    // Starts as a copy so that determinants outside the query set keep their bare diagonal; the
    // step chosen below overwrites just the query entries.
    std::vector<double> dressed_diag = core_diag;
    std::optional<PsfStore> psf;
    if (psf_mode) {
        psf = dressed_psf_prepare_region(h, core_diag, dressed_diag, enum_threads);
        if (verbose) {
            const std::size_t P = psf->entries();
            const double G = static_cast<double>(12 * P + 8 * (n_q * d + 1)) / 1073741824.0;
            log_line(true, "  K_ii + PSF:    ", fixed_text(seconds_since(t_dress), 2), " s (", P,
                     " entries, ", fixed_text(G, 2), " GB, ~",
                     fixed_text(static_cast<double>(P) / static_cast<double>(n_q) / static_cast<double>(d), 0),
                     " buckets/det/row)");
        }
    } else {
        dressed_kii_region(h, core_diag, dressed_diag, enum_threads);
        log_line(verbose, "  K_ii:          ", fixed_text(seconds_since(t_dress), 2), " s");
    }

    // Action buffers: the temporary sketch and one table per build thread;
    // a build thread also merges a share of every thread's table, so each
    // must get more work than a table holds cells.
    const std::int64_t per_thread = std::max<std::int64_t>(kWorkPerThread, static_cast<std::int64_t>(cells));
    const double action_work = psf ? static_cast<double>(psf->entries()) : enum_work;
    // Only build threads own a table. Width 1000000 and depth 5 mean 5000000 cells, or 40 million
    // bytes, for each, and raise per_thread to 5000000. Query threads share one table, so their
    // count needs no memory limit.
    int build_threads = threads_for_work(work_units(action_work), per_thread);
    const int query_threads = threads_for_work(work_units(action_work), kWorkPerThread);
    build_threads = threads_within_memory(build_threads, 0, sat_mul(cells, sizeof(double)),
                                          "the per-thread dressing tables");
    // Allocated once for the whole solve; each merge returns the tables to zero for the next
    // action.
    ScatterTables scatter(build_threads, cells);

    HybridActionStats stats;
    // The reference sketch is both the source of the hashes and the action's table; writing its
    // cells leaves the hashes as they are. A null psf makes dressed_hybrid_sigma enumerate.
    HybridActionState<T> state{h,       core,    psf ? &*psf : nullptr, reference,
                               scatter, query_threads, stats};

    log_dressed_solve_start(verbose, dp);
    const MatVec action = [&state](const double* x, double* y, std::size_t n) {
        dressed_hybrid_sigma(state, x, y, n);
    };
    const DavidsonResult dr = solve_dressed(action, dressed_diag, dp, coeffs, r);
    r.time_total = seconds_since(t_start);

    log_dressed_solve_summary(verbose, dr.n_iters, dr.converged, dr.residual_norm);
    if (verbose) {
        log_line(true, "  Matvec calls:    ", stats.n_actions);
        // Each action adds the query set size to both counters, so the averages equal n_q; the
        // test avoids a division by zero.
        if (stats.n_actions > 0) {
            const std::uint64_t B = stats.build_dets / stats.n_actions;
            const std::uint64_t Q = stats.query_dets / stats.n_actions;
            log_line(true, "  Build dets/mv:   ", B, "/", N, " (",
                     fixed_text(100.0 * static_cast<double>(B) / static_cast<double>(N), 1), "%)");
            log_line(true, "  Query dets/mv:   ", Q, "/", N, " (",
                     fixed_text(100.0 * static_cast<double>(Q) / static_cast<double>(N), 1), "%)");
        }
        log_line(true, "  Build time:      ", fixed_text(stats.build_seconds, 2), " s");
        log_line(true, "  Query time:      ", fixed_text(stats.query_seconds, 2), " s");
        log_dressed_results_header(true);
        log_line(true, "  E_var:           ", fixed_text(energy_var, 10));
        log_line(true, "  E_dressed:       ", fixed_text(r.energy_dressed, 10));
        log_line(true, "  Time: prep=", fixed_text(prep, 2), "s, davidson=",
                 fixed_text(r.time_davidson, 2), "s, total=", fixed_text(r.time_total, 2), "s");
    }
    return r;
}

}  // namespace velnor_core::fe
