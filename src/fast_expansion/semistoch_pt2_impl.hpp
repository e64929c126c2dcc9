// Semistochastic PT2; included by semistoch_pt2.fe_width.cpp.
//
// Every (core determinant i, external a) pair with |H_ai c_i| >= eps_hc_filter
// adds H_ai c_i to the numerator N_a of a; the correction is
// sum_a N_a^2 / (E_var - H_aa). The pairs of the deterministic part (the
// largest |c|) and those of the other determinants at or above
// eps_deterministic are summed exactly. The remaining pairs of the other
// determinants are sampled in independent batches: a determinant joins a
// batch with probability pi_i (proportional to |c_i|) and then adds its pairs
// with weight 1 / pi_i. Per batch and external, with d_a the sampled sum and
// q_a the sum of (1/pi_i)(1/pi_i - 1)(H_ai c_i)^2 over the batch,
// (2 N_a d_a + d_a^2 - q_a) / (E_var - H_aa) estimates the external's share
// without bias, so each batch gives an independent unbiased estimate, and
// their spread the standard error of the mean.
//
// Pairs are routed by a hash of the external into buckets. Every bucket holds
// its externals in its own table and is filled in the order of the work
// items, whatever the thread count; the estimate is a sum over the buckets in
// bucket order. Batch membership is a hash of the seed, the batch and the
// determinant, so the samples depend on neither the thread count nor how the
// externals are divided.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/flat_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/bloom_filter.hpp"
#include "fast_expansion/correction_log.hpp"
#include "fast_expansion/corrections.hpp"
#include "fast_expansion/count_sketch.hpp"
#include "fast_expansion/pass_progress.hpp"
#include "fast_expansion/pt2_externals.hpp"
#include "fast_expansion/pt2_integral_lists.hpp"

namespace velnor_core::fe {

namespace semistoch_pt2_detail {

using Clock = CorrectionClock;
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A (core determinant, external) pair on its way to the external's bucket.
template <class T>
struct PairRecord {
    DeterminantT<T> det;
    double x;       // H_ai c_i
    double weight;  // 1 / pi_i of a sampled determinant, 1 in the deterministic part
    double haa;
};

// One core determinant of a phase: its externals with lo <= |H_ai| < hi.
struct WorkItem {
    std::size_t index;
    double lo, hi, weight;
    std::uint64_t cost;  // at least the externals it emits
};

struct ExactSum {
    double num = 0.0, num_coarse = 0.0, haa = 0.0;
};
struct SampledSum {
    double delta = 0.0, q = 0.0, delta_coarse = 0.0, q_coarse = 0.0, haa = 0.0;
};
// Shares of one bucket: the correction at eps_hc_filter and at the coarse
// threshold, and sum_a N_a^2.
struct Shares {
    double energy = 0.0, coarse = 0.0, variance = 0.0;
};

// Candidates per chunk of work items: the records of one chunk stay in the
// thread buffers until their buckets are drained.
inline constexpr std::uint64_t kChunkCandidates = std::uint64_t{1} << 21;
// Externals a bucket should hold: its table stays in a core's cache.
inline constexpr std::uint64_t kBucketExternals = 65536;
// Magnitudes within this relative distance count as one for the border of
// the deterministic part, so that rounding cannot move a determinant across.
inline constexpr double kTieTolerance = 1e-6;

inline std::uint32_t bucket_of(std::uint64_t alpha_hash, std::uint64_t beta_hash, int bits) {
    if (bits == 0) return 0;
    return static_cast<std::uint32_t>(fmix64(sketch_key_of(alpha_hash, beta_hash) ^
                                             0x2545f4914f6cdd1dULL) >> (64 - bits));
}

// Uniform in [0, 1) from the seed, the batch and the determinant alone.
template <class T>
double batch_draw(std::uint64_t seed, std::size_t batch, const DeterminantT<T>& det) {
    std::uint64_t state = mixed_determinant_hash(det) ^ fmix64(seed + 0x9e3779b97f4a7c15ULL);
    state ^= fmix64((static_cast<std::uint64_t>(batch) + 1) * 0xbf58476d1ce4e5b9ULL);
    return static_cast<double>(splitmix64_next(state) >> 11) * 0x1.0p-53;
}

// Inputs every phase reads, and the counters they add to.
template <class T>
struct Setting {
    const std::vector<DeterminantT<T>>& dets;
    const std::vector<double>& coeffs;
    const PT2IntegralLists& lists;
    const OneBodyIntegrals& h1;
    const std::vector<double>& eri;
    int n_orb;
    const BloomFilter<T>& bloom;
    double energy_var;
    double intruder_threshold;
    int n_threads;
    int bucket_bits;
};

struct Counters {
    std::uint64_t pairs = 0, filtered = 0, intruders = 0;
};

// Enumerates work items chunk by chunk on n_threads threads, the items of a
// chunk split into contiguous runs of similar cost; the pairs whose external
// falls in buckets [first, first + count) go to per-thread buffers, and each
// bucket is then drained by one thread, in item order:
// drain(local bucket, records of thread 0, ..., records of the last thread).
// `emitted`, when not null, receives each item's emitted externals.
template <class T>
class PairRouter {
public:
    PairRouter(const Setting<T>& s, std::uint32_t first, std::uint32_t count)
        : s_(s), first_(first), count_(count),
          buffers_(static_cast<std::size_t>(s.n_threads),
                   std::vector<std::vector<PairRecord<T>>>(count)),
          parents_(static_cast<std::size_t>(s.n_threads)),
          counters_(static_cast<std::size_t>(s.n_threads)) {}

    // `entry_bytes`: what one more external takes in the tables drained into
    // (checked against the available memory before each chunk that could add
    // beyond kUncheckedWorkingSetBytes since the last check; `what` names them).
    template <class Drain>
    void run(const std::vector<WorkItem>& items, Drain&& drain, PassProgress& progress,
             std::size_t entry_bytes, const char* what,
             std::vector<std::uint64_t>* emitted = nullptr) {
        const int nt = s_.n_threads;
        std::vector<std::size_t> start(static_cast<std::size_t>(nt) + 1);
        std::size_t a = 0;
        while (a < items.size()) {
            std::size_t b = a;
            std::uint64_t cost = 0;
            while (b < items.size() && (b == a || cost + items[b].cost <= kChunkCandidates))
                cost += items[b++].cost;
            unchecked_ = sat_add(unchecked_, sat_mul<std::size_t>(cost, 2 * entry_bytes));
            if (unchecked_ > kUncheckedWorkingSetBytes) {
                require_memory(unchecked_, what);
                unchecked_ = 0;
            }
            // Contiguous runs of about cost / nt each.
            start[0] = a;
            std::uint64_t run = 0;
            std::size_t i = a;
            for (int t = 1; t < nt; ++t) {
                const std::uint64_t goal = cost * static_cast<std::uint64_t>(t) / static_cast<std::uint64_t>(nt);
                while (i < b && run + items[i].cost <= goal) run += items[i++].cost;
                start[static_cast<std::size_t>(t)] = i;
            }
            start[static_cast<std::size_t>(nt)] = b;
            ParallelErrors errors;
#pragma omp parallel num_threads(nt) if (nt > 1)
            {
                const int team = omp_get_num_threads();
                for (int v = omp_get_thread_num(); v < nt; v += team)
                    errors.run([&] { enumerate_run(items, start[v], start[v + 1], v, emitted); });
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t k = 0; k < static_cast<std::int64_t>(count_); ++k) {
                    errors.run([&] { drain(static_cast<std::uint32_t>(k), buffers_); });
                    for (auto& per_thread : buffers_) per_thread[k].clear();
                }
            }
            errors.rethrow();
            progress.advance(b - a);
            a = b;
        }
    }

    Counters counters() const {
        Counters c;
        for (const Counters& t : counters_) {
            c.pairs += t.pairs;
            c.filtered += t.filtered;
            c.intruders += t.intruders;
        }
        return c;
    }

private:
    void enumerate_run(const std::vector<WorkItem>& items, std::size_t from, std::size_t to,
                       int v, std::vector<std::uint64_t>* emitted) {
        ExternalParent& parent = parents_[static_cast<std::size_t>(v)];
        Counters& c = counters_[static_cast<std::size_t>(v)];
        auto& buffer = buffers_[static_cast<std::size_t>(v)];
        for (std::size_t i = from; i < to; ++i) {
            const WorkItem& item = items[i];
            const DeterminantT<T>& det = s_.dets[item.index];
            const double ci = s_.coeffs[item.index];
            parent.set(det, s_.lists);
            const std::uint64_t n = for_each_pt2_external(
                det, parent, s_.lists, item.lo, item.hi,
                [&](const DeterminantT<T>& ext, double H_ai, double H_aa) {
                    const std::uint64_t ha = mixed_spin_string_hash(ext.alpha);
                    const std::uint64_t hb = mixed_spin_string_hash(ext.beta);
                    const std::uint32_t k = bucket_of(ha, hb, s_.bucket_bits);
                    if (k - first_ >= count_) return;
                    if (s_.bloom.maybe_contains_hashes(ha, hb)) {
                        ++c.filtered;
                        return;
                    }
                    const double d = std::fabs(s_.energy_var - H_aa);
                    if (d == 0.0 || s_.intruder_threshold > d) {
                        ++c.intruders;
                        return;
                    }
                    ++c.pairs;
                    buffer[k - first_].push_back({ext, H_ai * ci, item.weight, H_aa});
                });
            if (emitted) (*emitted)[i] = n;
        }
    }

    const Setting<T>& s_;
    std::uint32_t first_, count_;
    std::vector<std::vector<std::vector<PairRecord<T>>>> buffers_;  // [thread][bucket]
    std::vector<ExternalParent> parents_;
    std::vector<Counters> counters_;
    std::size_t unchecked_ = 0;
};

// Expected determinants per batch: the work of two samples of `draws` each
// spread over the batches, at least one.
inline std::size_t batch_draws(std::size_t draws, std::size_t n_batches) {
    return std::max<std::size_t>(1, sat_mul<std::size_t>(2, draws) / std::max<std::size_t>(n_batches, 1));
}

// The size k of the deterministic part moved past determinants whose |c|
// equals that of the last one within kTieTolerance.
inline std::size_t past_ties(const std::vector<double>& coeffs,
                             const std::vector<std::size_t>& order, std::size_t k) {
    if (k == 0) return 0;
    const double border = std::fabs(coeffs[order[k - 1]]) * (1.0 - kTieTolerance);
    while (k < order.size() && std::fabs(coeffs[order[k]]) >= border) ++k;
    return k;
}

// Inclusion probabilities min(1, |c| / c0) of the determinants order[k..N)
// (descending |c|) summing to min(draws, their number).
inline std::vector<double> inclusion_probabilities(const std::vector<double>& coeffs,
                                                   const std::vector<std::size_t>& order,
                                                   std::size_t k, std::size_t draws) {
    const std::size_t R = order.size() - k;
    std::vector<double> pi(R, 1.0);
    if (draws >= R) return pi;
    double rest = 0.0;
    for (std::size_t j = k; j < order.size(); ++j) rest += std::fabs(coeffs[order[j]]);
    std::size_t capped = 0;
    double c0 = rest / static_cast<double>(draws);
    while (capped < draws && std::fabs(coeffs[order[k + capped]]) > c0) {
        rest -= std::fabs(coeffs[order[k + capped]]);
        ++capped;
        c0 = rest / static_cast<double>(draws - capped);
    }
    for (std::size_t j = capped; j < R; ++j)
        pi[j] = c0 > 0.0 ? std::min(1.0, std::fabs(coeffs[order[k + j]]) / c0) : 0.0;
    return pi;
}

template <class T>
PT2Result<T> semistoch_pt2(const std::vector<DeterminantT<T>>& dets,
                           const std::vector<double>& coeffs, double energy_var,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                           const PT2Config<T>& config, const PT2RunOptions& run) {
    PT2Result<T> r =
        checked_pt2_start(dets, coeffs, energy_var, h1, eri, n_orb, config, run.check_repeats);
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
    const double eps = std::max(config.eps_hc_filter, 0.0);
    const double eps_exact = config.eps_deterministic > 0.0 ? config.eps_deterministic : kInfinity;
    const double eps_coarse = eps / kScreeningStep;
    // Pairs of the other determinants down to eps_exact are summed exactly;
    // without a window below it nothing is sampled.
    std::size_t k = N, draws = 0;
    if (eps_exact > eps) {
        const PT2Split split = pt2_split(config, coeffs, order);
        k = past_ties(coeffs, order, split.n_deterministic);
        draws = k < N ? batch_draws(split.draws_per_sample, config.n_batches) : 0;
    }
    const bool semi = k < N;
    const std::size_t R = N - k;
    const std::size_t n_batches = semi ? config.n_batches : 0;

    {
        StreamFormatGuard guard(std::cout);
        log_line(verbose, "[SemiStochPT2] Starting Semistochastic PT2");
        log_line(verbose, "  Core dets:       ", N);
        if (verbose) {
            std::cout << "  Deterministic k: " << k;
            if (k == N) std::cout << " (all)";
            if (config.norm_target > 0.0) std::cout << " (norm_target=" << config.norm_target << ")";
            std::cout << std::endl;
        }
        if (semi)
            log_line(verbose, "  Stochastic N_s:  ", draws, " (x", n_batches,
                     " batches), exact at |H_ai c_i| >= ", std::scientific, std::setprecision(1),
                     config.eps_deterministic > 0.0 ? config.eps_deterministic : kInfinity);
    }

    // The determinants' work, in the order of `order`.
    PT2IntegralLists own_lists;
    const double floor = pt2_coupling_floor(coeffs, eps);
    if (run.lists && run.lists->floor > floor)
        throw std::logic_error("semistoch_pt2: integral lists that stop above the call's floor");
    if (!run.lists)
        own_lists = build_pt2_integral_lists(h1, eri, n_orb, popcount(dets[0].alpha),
                                             popcount(dets[0].beta), floor);
    const PT2IntegralLists& lists = run.lists ? *run.lists : own_lists;
    std::vector<double> pi = semi ? inclusion_probabilities(coeffs, order, k, draws)
                                  : std::vector<double>{};
    auto cut = [&](std::size_t i, double threshold) {
        const double c = std::fabs(coeffs[i]);
        return threshold == kInfinity ? kInfinity : threshold / c;
    };
    auto costs = [&](std::vector<WorkItem>& items) {
        const int team = team_for_work(static_cast<std::int64_t>(items.size()), 4096);
        std::vector<ExternalParent> parents(static_cast<std::size_t>(team));
#pragma omp parallel for schedule(static) num_threads(team)
        for (std::int64_t j = 0; j < static_cast<std::int64_t>(items.size()); ++j) {
            ExternalParent& p = parents[static_cast<std::size_t>(omp_get_thread_num())];
            WorkItem& w = items[static_cast<std::size_t>(j)];
            p.set_orbitals(dets[w.index], n_orb);
            w.cost = count_pt2_candidates(p, lists, w.lo, w.hi);
        }
    };
    std::vector<WorkItem> exact_items;
    exact_items.reserve(N);
    for (std::size_t j = 0; j < N; ++j) {
        const std::size_t i = order[j];
        if (!(std::fabs(coeffs[i]) >= kNegligibleCoupling)) continue;
        const double lo = cut(i, j < k ? eps : std::max(eps, eps_exact));
        if (lo == kInfinity) continue;
        exact_items.push_back({i, lo, kInfinity, 1.0, 0});
    }
    costs(exact_items);
    std::vector<std::vector<WorkItem>> batch_items(n_batches);
    for (std::size_t b = 0; b < n_batches; ++b) {
        for (std::size_t j = 0; j < R; ++j) {
            const std::size_t i = order[k + j];
            if (!(std::fabs(coeffs[i]) >= kNegligibleCoupling) || pi[j] <= 0.0) continue;
            if (!(batch_draw(config.stochastic_seed, b, dets[i]) < pi[j])) continue;
            batch_items[b].push_back({i, cut(i, eps), cut(i, eps_exact), 1.0 / pi[j], 0});
        }
        costs(batch_items[b]);
    }

    // Threads, buckets and the passes that the tables of the exact part need.
    std::uint64_t exact_cost = 0, sampled_cost = 0, sampled_items = 0;
    for (const WorkItem& w : exact_items) exact_cost = sat_add(exact_cost, w.cost);
    for (const auto& items : batch_items) {
        sampled_items += items.size();
        for (const WorkItem& w : items) sampled_cost = sat_add(sampled_cost, w.cost);
    }
    const int n_threads = threads_for_work(
        static_cast<std::int64_t>(std::min<std::uint64_t>(sat_add(exact_cost, sampled_cost), INT64_MAX)),
        std::int64_t{1} << 16);
    if (run.passes & (run.passes - 1))
        throw std::invalid_argument("semistoch_pt2: passes must be a power of two");
    int bits = 0;
    const std::uint64_t want = std::max<std::uint64_t>(
        {exact_cost / (2 * kBucketExternals), n_threads > 1 ? 8 * static_cast<std::uint64_t>(n_threads) : 1,
         run.passes});
    while (bits < 16 && (std::uint64_t{1} << bits) < want) ++bits;
    const std::uint32_t n_buckets = std::uint32_t{1} << bits;
    const std::size_t table_entry = sizeof(DeterminantT<T>) + sizeof(ExactSum) + 8;
    const std::size_t buffers = sat_mul<std::size_t>(2 * kChunkCandidates, sizeof(PairRecord<T>));
    // About half the candidates of the exact part are distinct externals at most.
    const std::size_t exact_tables = sat_mul<std::size_t>(exact_cost / 2 + 1, table_entry);
    const std::size_t available = available_memory_bytes();
    std::uint32_t n_passes = 1;
    if (available > 0) {
        const std::size_t room = available / 2 > buffers ? available / 2 - buffers : 0;
        require_memory(sat_add(buffers, sat_mul<std::size_t>(table_entry, 1u << 20)),
                       "the PT2 pair buffers");
        while (n_passes < n_buckets && exact_tables / n_passes > room) n_passes *= 2;
    }
    if (run.passes > 0) n_passes = std::min(run.passes, n_buckets);

    BloomFilter<T> bloom;
    bloom.init(N, config.bloom_fp_rate);
    for (const auto& d : dets) bloom.insert(d);
    r.bloom_memory_mb = static_cast<double>(bloom.memory_bytes()) / 1048576.0;
    log_line(verbose, "  Bloom:           ", fixed_text(r.bloom_memory_mb, 1), " MB");

    const Setting<T> setting{dets, coeffs, lists, h1, eri, n_orb, bloom, energy_var,
                             config.intruder_threshold, n_threads, bits};
    PassProgress progress(run.progress, exact_items.size() * n_passes + sampled_items * n_passes);
    std::vector<Shares> exact_shares(n_buckets);
    std::vector<std::vector<Shares>> batch_shares(n_batches, std::vector<Shares>(n_buckets));
    std::vector<std::uint64_t> exact_emitted(exact_items.size(), 0);
    std::vector<std::vector<std::uint64_t>> batch_emitted(n_batches);
    for (std::size_t b = 0; b < n_batches; ++b) batch_emitted[b].assign(batch_items[b].size(), 0);
    Counters counters;
    std::uint64_t n_exact_externals = 0;
    HyperLogLog sampled_only(config.hll_precision);
    std::vector<HyperLogLog> sampled_only_t(static_cast<std::size_t>(n_threads),
                                            HyperLogLog(config.hll_precision));
    std::size_t peak_table_bytes = 0;
    const bool save = !config.sketch_save_path.empty();
    std::vector<CountSketch> sketches;
    if (save) {
        // Value and variance sketches of the exact part plus the first batch
        // and, when there is one, plus the second.
        for (std::size_t s = 0; s < (n_batches >= 2 ? 2 : 1); ++s) {
            sketches.emplace_back(config.sketch_width, config.sketch_depth, config.sketch_seed);
            sketches.emplace_back(config.sketch_width, config.sketch_depth, config.sketch_seed + 7919);
        }
    }

    log_line(verbose, "  Phase 1: Processing ", exact_items.size(), " determinants exactly, ",
             n_buckets, " buckets", n_passes > 1 ? ", " + std::to_string(n_passes) + " passes" : "",
             "...");
    double exact_seconds = 0.0, sampled_seconds = 0.0;
    const std::uint32_t per_pass = n_buckets / n_passes;
    for (std::uint32_t pass = 0; pass < n_passes; ++pass) {
        const std::uint32_t first = pass * per_pass;
        const auto t_exact = Clock::now();
        PairRouter<T> router(setting, first, per_pass);
        std::vector<FlatMap<DeterminantT<T>, ExactSum>> exact(per_pass);
        router.run(
            exact_items,
            [&](std::uint32_t k, const auto& buffers) {
                auto& table = exact[k];
                for (const auto& per_thread : buffers)
                    for (const PairRecord<T>& p : per_thread[k]) {
                        ExactSum& e = table.try_emplace(p.det, ExactSum{0.0, 0.0, p.haa}).first->second;
                        e.num += p.x;
                        if (std::fabs(p.x) >= eps_coarse) e.num_coarse += p.x;
                    }
            },
            progress, sizeof(DeterminantT<T>) + sizeof(ExactSum) + 1,
            "the PT2 table of exact externals", pass == 0 ? &exact_emitted : nullptr);
        std::size_t table_bytes = 0;
        for (const auto& t : exact) {
            n_exact_externals += t.size();
            table_bytes += t.bucket_count() * (sizeof(DeterminantT<T>) + sizeof(ExactSum) + 1);
        }
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(per_pass); ++k) {
            Shares s;
            for (const auto& [det, e] : exact[k]) {
                const double d = energy_var - e.haa;
                s.energy += e.num * e.num / d;
                s.coarse += e.num_coarse * e.num_coarse / d;
                s.variance += e.num * e.num;
            }
            exact_shares[first + k] = s;
        }
        exact_seconds += seconds_since(t_exact);
        if (save) {
            for (const auto& t : exact)
                for (const auto& [det, e] : t) {
                    const std::uint64_t key = sketch_key(det);
                    const double x = e.num / std::sqrt(std::fabs(energy_var - e.haa));
                    for (std::size_t s = 0; s < sketches.size(); s += 2) {
                        sketches[s].add_key(key, x);
                        sketches[s + 1].add_key(key, e.num);
                    }
                }
        }

        const auto t_sampled = Clock::now();
        std::vector<FlatMap<DeterminantT<T>, SampledSum>> sampled(per_pass);
        for (std::size_t b = 0; b < n_batches; ++b) {
            for (auto& t : sampled) t.clear();
            router.run(
                batch_items[b],
                [&](std::uint32_t k, const auto& buffers) {
                    auto& table = sampled[k];
                    for (const auto& per_thread : buffers)
                        for (const PairRecord<T>& p : per_thread[k]) {
                            SampledSum& e =
                                table.try_emplace(p.det, SampledSum{0.0, 0.0, 0.0, 0.0, p.haa}).first->second;
                            const double wx = p.weight * p.x;
                            const double q = (p.weight - 1.0) * p.weight * p.x * p.x;
                            e.delta += wx;
                            e.q += q;
                            if (std::fabs(p.x) >= eps_coarse) {
                                e.delta_coarse += wx;
                                e.q_coarse += q;
                            }
                        }
                },
                progress, sizeof(DeterminantT<T>) + sizeof(SampledSum) + 1,
                "the PT2 table of sampled externals", pass == 0 ? &batch_emitted[b] : nullptr);
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
            for (std::int64_t k = 0; k < static_cast<std::int64_t>(per_pass); ++k) {
                Shares s;
                HyperLogLog& hll = sampled_only_t[static_cast<std::size_t>(omp_get_thread_num())];
                for (const auto& [det, e] : sampled[k]) {
                    double N_a = 0.0, N_c = 0.0;
                    const auto it = exact[k].find(det);
                    if (it != exact[k].end()) {
                        N_a = it->second.num;
                        N_c = it->second.num_coarse;
                    } else {
                        hll.add(det);
                    }
                    const double d = energy_var - e.haa;
                    const double num = 2.0 * N_a * e.delta + e.delta * e.delta - e.q;
                    s.energy += num / d;
                    s.coarse += (2.0 * N_c * e.delta_coarse + e.delta_coarse * e.delta_coarse -
                                 e.q_coarse) / d;
                    s.variance += num;
                }
                batch_shares[b][first + k] = s;
            }
            if (save && b < 2 && sketches.size() == 4) {
                for (const auto& t : sampled)
                    for (const auto& [det, e] : t) {
                        const std::uint64_t key = sketch_key(det);
                        sketches[2 * b].add_key(key, e.delta / std::sqrt(std::fabs(energy_var - e.haa)));
                        sketches[2 * b + 1].add_key(key, e.delta);
                    }
            }
        }
        // The sampled tables keep the room of their largest batch.
        for (const auto& t : sampled)
            table_bytes += t.bucket_count() * (sizeof(DeterminantT<T>) + sizeof(SampledSum) + 1);
        sampled_seconds += seconds_since(t_sampled);
        peak_table_bytes = std::max(peak_table_bytes, table_bytes);
        const Counters c = router.counters();
        counters.pairs += c.pairs;
        counters.filtered += c.filtered;
        counters.intruders += c.intruders;
    }
    log_line(verbose, "  Phase 1 done: ", fixed_text(exact_seconds, 1), "s, ", n_exact_externals,
             " externals");
    if (semi)
        log_line(verbose, "  Phase 2 done: ", fixed_text(sampled_seconds, 1), "s, ", sampled_items,
                 " sampled determinants in ", n_batches, " batches");

    // The shares summed in bucket order; the batches' mean and its spread.
    Shares exact_total;
    for (const Shares& s : exact_shares) {
        exact_total.energy += s.energy;
        exact_total.coarse += s.coarse;
        exact_total.variance += s.variance;
    }
    double energy = exact_total.energy, coarse = exact_total.coarse, variance = exact_total.variance;
    if (n_batches > 0) {
        std::vector<double> e(n_batches, exact_total.energy);
        double sum_coarse = 0.0, sum_variance = 0.0;
        for (std::size_t b = 0; b < n_batches; ++b) {
            double ec = exact_total.coarse, ev = exact_total.variance;
            for (const Shares& s : batch_shares[b]) {
                e[b] += s.energy;
                ec += s.coarse;
                ev += s.variance;
            }
            sum_coarse += ec;
            sum_variance += ev;
        }
        const double B = static_cast<double>(n_batches);
        double mean = 0.0;
        for (double x : e) mean += x;
        mean /= B;
        double ss = 0.0;
        for (double x : e) ss += (x - mean) * (x - mean);
        energy = mean;
        coarse = sum_coarse / B;
        variance = sum_variance / B;
        r.sampling_error_estimate = std::sqrt(ss / (B - 1.0) / B);
    }
    for (const HyperLogLog& h : sampled_only_t) sampled_only.merge_from(h);

    std::uint64_t screened = 0;
    if (eps > 0.0) {
        std::vector<std::uint64_t> exact_of(N, 0);
        for (std::size_t j = 0; j < exact_items.size(); ++j) exact_of[exact_items[j].index] = exact_emitted[j];
        ExternalParent parent;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t i = order[j];
            if (!(std::fabs(coeffs[i]) >= kNegligibleCoupling)) continue;
            parent.set_orbitals(dets[i], n_orb);
            screened += parent.excitation_count() - exact_of[i];
        }
        for (std::size_t b = 0; b < n_batches; ++b)
            for (std::size_t j = 0; j < batch_items[b].size(); ++j) {
                const std::size_t i = batch_items[b][j].index;
                parent.set_orbitals(dets[i], n_orb);
                screened += parent.excitation_count() - exact_of[i] - batch_emitted[b][j];
            }
    }

    r.delta_pt2 = energy;
    r.energy_pt2 = energy_var + energy;
    r.l2_norm_sq = -energy;
    r.variance_ext = variance;
    r.screening_error_estimate = eps > 0.0 ? std::fabs(energy - coarse) : 0.0;
    r.n_pairs_processed = counters.pairs;
    r.n_bloom_filtered = counters.filtered;
    r.n_intruder_skipped = counters.intruders;
    r.n_integral_screened = screened;
    r.n_unique_external_est = static_cast<double>(n_exact_externals) + sampled_only.estimate();
    r.avg_overlap_k = r.n_unique_external_est > 0.0
                          ? static_cast<double>(r.n_pairs_processed) / r.n_unique_external_est
                          : 0.0;
    r.sketch_memory_mb = static_cast<double>(peak_table_bytes) / 1048576.0;
    r.time_seconds = seconds_since(t0);

    log_line(verbose, "  Pairs processed:  ", r.n_pairs_processed);
    log_line(verbose, "  Integral screened:", r.n_integral_screened);
    log_line(verbose, "  Unique externals: ~", fixed_text(r.n_unique_external_est, 0));
    log_line(verbose, "  σ²_ext:           ", fixed_text(r.variance_ext, 10));
    log_line(verbose, "  ΔE_PT2:           ", fixed_text(r.delta_pt2, 10));
    if (semi) log_line(verbose, "  Standard error:   ", fixed_text(r.sampling_error_estimate, 10));
    log_line(verbose, "  E_var + ΔE_PT2:   ", fixed_text(r.energy_pt2, 10));
    log_line(verbose, "  Time:             ", fixed_text(r.time_seconds, 2), " s",
             semi ? " (semistochastic)" : " (fully deterministic)");

    if (save) {
        const std::string& p = config.sketch_save_path;
        const char* names[] = {"_1.bin", "_var1.bin", "_2.bin", "_var2.bin"};
        try {
            for (std::size_t s = 0; s < sketches.size(); ++s) sketches[s].save_to_file(p + names[s]);
            log_line(verbose, "  Sketch saved: ", sketches.size(), " files, ",
                     fixed_text(static_cast<double>(sketches[0].table_bytes()) / 1048576.0, 1),
                     " MB each -> ", p, "_*.bin");
        } catch (const std::exception& e) {
            std::cerr << "  [Warning] Failed to save sketch: " << e.what() << std::endl;
        }
    }
    return r;
}

}  // namespace semistoch_pt2_detail

template <class T>
PT2Result<T> semistoch_sketch_pt2(const std::vector<DeterminantT<T>>& dets,
                                  const std::vector<double>& coeffs, double energy_var,
                                  const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                  int n_orb, const PT2Config<T>& config) {
    return semistoch_pt2_detail::semistoch_pt2(dets, coeffs, energy_var, h1, eri, n_orb, config,
                                               PT2RunOptions{true, config.verbose > 0, nullptr});
}

template <class T>
PT2Result<T> semistoch_sketch_pt2_of_distinct(const std::vector<DeterminantT<T>>& dets,
                                              const std::vector<double>& coeffs,
                                              double energy_var, const OneBodyIntegrals& h1,
                                              const std::vector<double>& eri, int n_orb,
                                              const PT2Config<T>& config,
                                              const PT2RunOptions& run) {
    PT2RunOptions o = run;
    o.check_repeats = false;
    return semistoch_pt2_detail::semistoch_pt2(dets, coeffs, energy_var, h1, eri, n_orb, config, o);
}

}  // namespace velnor_core::fe
