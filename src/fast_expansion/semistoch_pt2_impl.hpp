// Semistochastic sketch PT2; included by semistoch_pt2.fe_width.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "core/determinant.hpp"
#include "core/excitations.hpp"
#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "core/splitmix64.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/bloom_filter.hpp"
#include "fast_expansion/corrections.hpp"
#include "fast_expansion/correction_log.hpp"
#include "fast_expansion/count_sketch.hpp"
#include "fast_expansion/external_enumeration.hpp"

namespace velnor_core::fe {

namespace sketch_pt2_detail {

using Clock = CorrectionClock;

struct WorkItem {
    std::uint64_t index;
    double weight;
};

// Read-only data of the passes and the shared accumulators.
template <class T>
struct SketchPass {
    const PT2Config<T>& config;
    const std::vector<DeterminantT<T>>& dets;
    const std::vector<double>& coeffs;
    const CoreOrbitalLists& lists;
    const std::vector<double>& eri;
    int n_orb;
    const OneBodyIntegrals& h1;
    const BloomFilter<T>& bloom;
    double energy_var;
    int n_threads;
    // Per-thread accumulators, allocated once for all passes.
    std::vector<CountSketch>& value_t;
    std::vector<CountSketch>& variance_t;
    std::vector<HyperLogLog>& hll_t;
    HyperLogLog& hll;
    std::uint64_t counters[4] = {0, 0, 0, 0};  // pairs, bloom, intruders, screened
};

// Expands every work item into the target sketches, the shared estimator
// and counters; thread results are merged in thread order.
template <class T>
void sketch_pt2_parallel_pass(SketchPass<T>& sh, const std::vector<WorkItem>& work,
                              CountSketch& value, CountSketch& variance) {
    const int nt = sh.n_threads;
    std::vector<std::uint64_t> counts(4 * static_cast<std::size_t>(nt), 0);
    if (value.table.size() != sh.value_t[0].table.size() ||
        variance.table.size() != sh.variance_t[0].table.size())
        throw std::logic_error("sketch_pt2_parallel_pass: thread tables of another shape");
    const std::int64_t total = static_cast<std::int64_t>(work.size());
    const std::int64_t cells = static_cast<std::int64_t>(value.table.size());
    int team = 1;
    std::atomic<std::int64_t> processed{0};
    const auto start = Clock::now();
    auto last = start;
    const bool verbose = sh.config.verbose > 0;
    ParallelErrors errors;
#pragma omp parallel num_threads(nt) if (total > 1)
    {
        const int tid = omp_get_thread_num();
#pragma omp single nowait
        team = omp_get_num_threads();
        // Each thread clears its own tables: in parallel, and first touched by
        // the thread that fills them.
        std::fill(sh.value_t[tid].table.begin(), sh.value_t[tid].table.end(), 0.0);
        sh.value_t[tid].n_updates = 0;
        std::fill(sh.variance_t[tid].table.begin(), sh.variance_t[tid].table.end(), 0.0);
        sh.variance_t[tid].n_updates = 0;
        std::fill(sh.hll_t[tid].registers.begin(), sh.hll_t[tid].registers.end(), 0);
        std::uint64_t* c = counts.data() + 4 * static_cast<std::size_t>(tid);
        SketchPT2Sink<T> sink{sh.bloom,        c[1],          sh.energy_var,
                              sh.config,       c[2],          0.0,
                              1.0,             sh.value_t[tid], sh.variance_t[tid],
                              sh.hll_t[tid],   c[0]};
        CoreOrbitalSums sums;
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t w = 0; w < total; ++w) {
            if (errors.stopped()) continue;
            errors.run([&] {
                const std::size_t J = work[w].index;
                const double cJ = sh.coeffs[J];
                if (std::fabs(cJ) < 1e-15) return;
                const double t = sh.config.eps_hc_filter > 0.0 ? sh.config.eps_hc_filter / std::fabs(cJ) : 0.0;
                const CoreOrbitalLists& L = sh.lists;
                sums.build(L.occ_a[J], L.occ_b[J], sh.eri.data(), sh.n_orb);
                sink.coefficient = cJ;
                sink.weight = work[w].weight;
                accumulate_external_sketch(sh.dets[J], L.occ_a[J], L.vir_a[J], L.occ_b[J],
                                           L.vir_b[J], sh.h1, L.diag[J], t, sh.eri.data(),
                                           sh.n_orb, sums, sink, &c[3]);
                const std::int64_t n = processed.fetch_add(1) + 1;
                if (verbose && tid == 0 && n % 256 == 0 &&
                    std::chrono::duration<double>(Clock::now() - last).count() >= 30.0) {
                    const double rate = n / seconds_since(start);
                    const double eta = (total - n) / rate;
#pragma omp critical
                    {
                        StreamFormatGuard guard(std::cout);
                        std::cout << "  [Progress] " << n << "/" << total << " ("
                                  << fixed_text(100.0 * n / total, 1) << "%)  " << fixed_text(rate, 0)
                                  << " dets/s  ETA=" << fixed_text(eta, 0) << "s" << std::endl;
                    }
                    last = Clock::now();
                }
            });
        }
        // The thread tables added cell by cell in thread order (the sums of
        // merging them one after the other), split over the team.
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < cells; ++i) {
            double v = value.table[i], q = variance.table[i];
            for (int t = 0; t < team; ++t) {
                v += sh.value_t[t].table[i];
                q += sh.variance_t[t].table[i];
            }
            value.table[i] = v;
            variance.table[i] = q;
        }
    }
    errors.rethrow();
    for (int t = 0; t < team; ++t) {
        value.n_updates += sh.value_t[t].n_updates;
        variance.n_updates += sh.variance_t[t].n_updates;
        sh.hll.merge_from(sh.hll_t[t]);
        for (int k = 0; k < 4; ++k) sh.counters[k] += counts[4 * static_cast<std::size_t>(t) + k];
    }
}

// The whole computation; `check_repeats` runs the pass that refuses a
// repeated determinant.
template <class T>
PT2Result<T> sketch_pt2(const std::vector<DeterminantT<T>>& dets,
                        const std::vector<double>& coeffs, double energy_var,
                        const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                        const PT2Config<T>& config, bool check_repeats) {
    PT2Result<T> r =
        checked_pt2_start(dets, coeffs, energy_var, h1, eri, n_orb, config, check_repeats);
    const std::size_t N = dets.size();
    if (N == 0) return r;
    const auto t0 = Clock::now();
    const bool verbose = config.verbose > 0;

    std::vector<std::size_t> order(N);
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (magnitude_descending_nan_last(coeffs[a], coeffs[b])) return true;
        if (magnitude_descending_nan_last(coeffs[b], coeffs[a])) return false;
        return a < b;
    });
    const PT2Split split = pt2_split(config, coeffs, order);
    const std::size_t k = split.n_deterministic;
    const bool semi = !split.fully_deterministic;
    const std::size_t Ns = split.draws_per_sample;
    const std::size_t R = N - k;

    {
        StreamFormatGuard guard(std::cout);
        log_line(verbose, "[SemiStochPT2] Starting Semistochastic Sketch PT2");
        log_line(verbose, "  Core dets:       ", N);
        if (verbose) {
            std::cout << "  Deterministic k: " << k;
            if (k == N) std::cout << " (all)";
            if (config.norm_target > 0.0) std::cout << " (norm_target=" << config.norm_target << ")";
            std::cout << std::endl;
        }
        if (semi) log_line(verbose, "  Stochastic N_s:  ", Ns, " (×2 draws)");
        log_line(verbose, "  Sketch:          w=", config.sketch_width, ", d=", config.sketch_depth);
    }

    // Memory: four shared tables, the Bloom words and, per thread, two tables
    // and one register array; the sample work list.
    const std::size_t table = sketch_table_bytes(config.sketch_width, config.sketch_depth);
    const std::size_t regs = std::size_t{1} << config.hll_precision;
    const std::size_t bloom_bytes = BloomSizing(N, config.bloom_fp_rate).bytes();
    const std::size_t base = sat_add(sat_mul<std::size_t>(4, table), sat_add(bloom_bytes, regs));
    const std::size_t per_thread = sat_add(sat_mul<std::size_t>(2, table), regs);
    // Each thread clears and merges two tables per pass: it pays for itself
    // only with at least as many candidate excitations as its tables hold cells.
    const std::size_t pass_items = semi ? std::max<std::size_t>(k, Ns) : k;
    const std::size_t candidates =
        sat_mul<std::size_t>(pass_items, count_excitations(dets[order[0]], n_orb));
    int n_threads = threads_for_work(static_cast<std::int64_t>(std::min<std::size_t>(candidates, INT64_MAX)),
                                     static_cast<std::int64_t>(std::max<std::size_t>(2 * table / sizeof(double), 1)));
    n_threads = threads_within_memory(n_threads, base, per_thread, "the sketch PT2 tables");
    if (semi) require_memory(sat_mul<std::size_t>(Ns, sizeof(WorkItem)), "the sketch PT2 sample work list");

    BloomFilter<T> bloom;
    bloom.init(N, config.bloom_fp_rate);
    for (const auto& d : dets) bloom.insert(d);
    r.bloom_memory_mb = static_cast<double>(bloom.memory_bytes()) / 1048576.0;

    CountSketch S1(config.sketch_width, config.sketch_depth, config.sketch_seed);
    CountSketch S2(config.sketch_width, config.sketch_depth, config.sketch_seed);
    CountSketch V1(config.sketch_width, config.sketch_depth, config.sketch_seed + 7919);
    CountSketch V2(config.sketch_width, config.sketch_depth, config.sketch_seed + 7919);
    HyperLogLog hll(config.hll_precision);
    r.sketch_memory_mb = 4.0 * static_cast<double>(S1.table_bytes()) / 1048576.0;
    log_line(verbose, "  Bloom:           ", fixed_text(r.bloom_memory_mb, 1), " MB");
    log_line(verbose, "  Sketch mem:      ", fixed_text(r.sketch_memory_mb, 1), " MB (2 sketches)");

    CoreOrbitalLists lists;
    lists.build(dets, h1, eri.data(), n_orb);

    std::vector<CountSketch> value_t, variance_t;
    std::vector<HyperLogLog> hll_t;
    for (int t = 0; t < n_threads; ++t) {
        value_t.emplace_back(S1.width, S1.depth, config.sketch_seed);
        variance_t.emplace_back(S1.width, S1.depth, config.sketch_seed + 7919);
        hll_t.emplace_back(config.hll_precision);
    }
    SketchPass<T> sh{config, dets,       coeffs,    lists,   eri,    n_orb, h1,
                     bloom,  energy_var, n_threads, value_t, variance_t, hll_t, hll};

    log_line(verbose, "  Phase 1: Processing ", k, " deterministic dets...");
    {
        std::vector<WorkItem> work(k);
        for (std::size_t j = 0; j < k; ++j) work[j] = {order[j], 1.0};
        sketch_pt2_parallel_pass(sh, work, S1, V1);
    }
    double v = 0.0, var = 0.0;
    if (semi) {
        S2 = S1;
        V2 = V1;
        const auto t_phase1 = Clock::now();
        log_line(verbose, "  Phase 1 done: ", fixed_text(seconds_since(t0), 1), "s, ", sh.counters[0], " pairs");
        double total = 0.0;
        for (std::size_t j = k; j < N; ++j) total += std::fabs(coeffs[order[j]]);
        std::vector<double> cdf(R);
        double run = 0.0;
        for (std::size_t t = 0; t < R; ++t) {
            run += std::fabs(coeffs[order[k + t]]);
            cdf[t] = run / total;
        }
        auto draw = [&](std::uint64_t seed) {
            std::vector<WorkItem> work(Ns);
            std::uint64_t state = seed;
            for (std::size_t s = 0; s < Ns; ++s) {
                const double u = static_cast<double>(splitmix64_next(state) >> 11) * 0x1.0p-53;
                std::size_t t = static_cast<std::size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
                if (t >= R) t = R - 1;
                const std::size_t J = order[k + t];
                const double c = std::fabs(coeffs[J]);
                work[s] = {J, 1.0 / ((c / total) * static_cast<double>(Ns))};
            }
            return work;
        };
        log_line(verbose, "  Phase 2a: Stochastic sample 1 (", Ns, " draws from ", R, " dets)...");
        sketch_pt2_parallel_pass(sh, draw(config.stochastic_seed), S1, V1);
        const auto t_2a = Clock::now();
        log_line(verbose, "  Phase 2a done: ", fixed_text(seconds_since(t_phase1), 1), "s");
        log_line(verbose, "  Phase 2b: Stochastic sample 2...");
        sketch_pt2_parallel_pass(sh, draw(config.stochastic_seed + 1000000007ULL), S2, V2);
        log_line(verbose, "  Phase 2b done: ", fixed_text(seconds_since(t_2a), 1), "s");
        v = S1.inner_product(S2);
        var = V1.inner_product(V2);
        // The squared norms of the two value sketches are independent estimates
        // of one quantity whose variance is twice that of S1 . S2, so half their
        // difference is a (one-degree-of-freedom) standard error of v.
        r.sampling_error_estimate = 0.5 * std::fabs(S1.squared_norm() - S2.squared_norm());
    } else {
        log_line(verbose, "  Phase 1 done: ", fixed_text(seconds_since(t0), 1), "s, ", sh.counters[0], " pairs");
        v = S1.squared_norm();
        var = V1.squared_norm();
    }
    r.n_unique_external_est = hll.estimate();
    r.energy_pt2 = energy_var - v;
    r.delta_pt2 = -v;
    r.l2_norm_sq = v;
    r.variance_ext = var;
    r.n_pairs_processed = sh.counters[0];
    r.n_bloom_filtered = sh.counters[1];
    r.n_intruder_skipped = sh.counters[2];
    r.n_integral_screened = sh.counters[3];
    r.avg_overlap_k = r.n_unique_external_est > 0.0
                          ? static_cast<double>(r.n_pairs_processed) / r.n_unique_external_est
                          : 0.0;
    r.time_seconds = seconds_since(t0);

    log_line(verbose, "  Pairs processed:  ", r.n_pairs_processed);
    log_line(verbose, "  Integral screened:", r.n_integral_screened);
    log_line(verbose, "  Unique externals: ~", fixed_text(r.n_unique_external_est, 0));
    log_line(verbose, "  σ²_ext:           ", fixed_text(r.variance_ext, 10));
    log_line(verbose, "  ΔE_PT2:           ", fixed_text(r.delta_pt2, 10));
    log_line(verbose, "  E_var + ΔE_PT2:   ", fixed_text(r.energy_pt2, 10));
    log_line(verbose, "  Time:             ", fixed_text(r.time_seconds, 2), " s",
             semi ? " (semistochastic)" : " (fully deterministic)");

    if (!config.sketch_save_path.empty()) {
        const std::string& p = config.sketch_save_path;
        try {
            S1.save_to_file(p + "_1.bin");
            V1.save_to_file(p + "_var1.bin");
            if (semi) {
                S2.save_to_file(p + "_2.bin");
                V2.save_to_file(p + "_var2.bin");
            }
            log_line(verbose, "  Sketch saved: ", semi ? 4 : 2, " files, ",
                     fixed_text(static_cast<double>(S1.table_bytes()) / 1048576.0, 1), " MB each -> ",
                     p, "_*.bin");
        } catch (const std::exception& e) {
            std::cerr << "  [Warning] Failed to save sketch: " << e.what() << std::endl;
        }
    }
    return r;
}

}  // namespace sketch_pt2_detail

template <class T>
PT2Result<T> semistoch_sketch_pt2(const std::vector<DeterminantT<T>>& dets,
                                  const std::vector<double>& coeffs, double energy_var,
                                  const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                  int n_orb, const PT2Config<T>& config) {
    return sketch_pt2_detail::sketch_pt2(dets, coeffs, energy_var, h1, eri, n_orb, config, true);
}

template <class T>
PT2Result<T> semistoch_sketch_pt2_of_distinct(const std::vector<DeterminantT<T>>& dets,
                                              const std::vector<double>& coeffs,
                                              double energy_var, const OneBodyIntegrals& h1,
                                              const std::vector<double>& eri, int n_orb,
                                              const PT2Config<T>& config) {
    return sketch_pt2_detail::sketch_pt2(dets, coeffs, energy_var, h1, eri, n_orb, config, false);
}

}  // namespace velnor_core::fe
