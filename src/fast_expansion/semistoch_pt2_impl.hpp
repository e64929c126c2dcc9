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
// externals are divided. Ranks divide the buckets: each enumerates every
// work item, keeps the pairs of its own buckets, and the buckets' shares then
// reach every rank, so that all of them sum the same values in bucket order.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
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
#include "distributed/communicator.hpp"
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
// Externals a bucket should hold about: tables of a few MB, many more than
// threads to drain them.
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

// What the enumeration of every pass reads.
template <class T>
struct Setting {
    const std::vector<DeterminantT<T>>& dets;
    const std::vector<double>& coeffs;
    const PT2IntegralLists& lists;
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

// The work of one call: the determinants of the exact part with their
// thresholds, those of each batch with their windows and weights, and how
// the externals are spread over threads, buckets and passes.
struct Plan {
    std::size_t k = 0;  // size of the deterministic part
    std::size_t draws = 0;
    std::vector<WorkItem> exact;
    std::vector<std::vector<WorkItem>> batches;
    std::uint64_t exact_cost = 0, sampled_cost = 0, sampled_items = 0;
    int n_threads = 1;
    int bucket_bits = 0;
    // This rank's buckets [first_bucket, first_bucket + own_buckets), in
    // n_passes passes (all buckets on one process).
    std::uint32_t first_bucket = 0, own_buckets = 1;
    std::uint32_t n_passes = 1;

    std::size_t n_batches() const { return batches.size(); }
    std::uint32_t n_buckets() const { return std::uint32_t{1} << bucket_bits; }
};

// Splits the determinants (ordered by decreasing |c| in `order`), draws the
// batches and sizes the accumulation.
template <class T>
Plan plan_work(const std::vector<DeterminantT<T>>& dets, const std::vector<double>& coeffs,
               const std::vector<std::size_t>& order, const PT2IntegralLists& lists,
               const PT2Config<T>& config, double eps, double eps_exact,
               const PT2RunOptions& run) {
    const std::size_t N = dets.size();
    Plan plan;
    plan.k = N;
    // Pairs of the other determinants down to eps_exact are summed exactly;
    // without a window below it nothing is sampled.
    if (eps_exact > eps) {
        const PT2Split split = pt2_split(config, coeffs, order);
        plan.k = past_ties(coeffs, order, split.n_deterministic);
        if (plan.k < N) plan.draws = batch_draws(split.draws_per_sample, config.n_batches);
    }
    const std::size_t k = plan.k;
    auto cut = [&](std::size_t i, double threshold) {
        return threshold == kInfinity ? kInfinity : threshold / std::fabs(coeffs[i]);
    };
    auto costs = [&](std::vector<WorkItem>& items, std::uint64_t& total) {
        const int team = team_for_work(static_cast<std::int64_t>(items.size()), 4096);
        std::vector<ExternalParent> parents(static_cast<std::size_t>(team));
#pragma omp parallel for schedule(static) num_threads(team)
        for (std::int64_t j = 0; j < static_cast<std::int64_t>(items.size()); ++j) {
            ExternalParent& p = parents[static_cast<std::size_t>(omp_get_thread_num())];
            WorkItem& w = items[static_cast<std::size_t>(j)];
            p.set_orbitals(dets[w.index], lists.n_orb);
            w.cost = count_pt2_candidates(p, lists, w.lo, w.hi);
        }
        for (const WorkItem& w : items) total = sat_add(total, w.cost);
    };
    plan.exact.reserve(N);
    for (std::size_t j = 0; j < N; ++j) {
        const std::size_t i = order[j];
        if (!(std::fabs(coeffs[i]) >= kNegligibleCoupling)) continue;
        const double lo = cut(i, j < k ? eps : std::max(eps, eps_exact));
        if (lo != kInfinity) plan.exact.push_back({i, lo, kInfinity, 1.0, 0});
    }
    costs(plan.exact, plan.exact_cost);
    if (k < N) {
        const std::vector<double> pi = inclusion_probabilities(coeffs, order, k, plan.draws);
        plan.batches.resize(config.n_batches);
        for (std::size_t b = 0; b < plan.batches.size(); ++b) {
            for (std::size_t j = 0; j < N - k; ++j) {
                const std::size_t i = order[k + j];
                if (!(std::fabs(coeffs[i]) >= kNegligibleCoupling) || pi[j] <= 0.0) continue;
                if (!(batch_draw(config.stochastic_seed, b, dets[i]) < pi[j])) continue;
                plan.batches[b].push_back({i, cut(i, eps), cut(i, eps_exact), 1.0 / pi[j], 0});
            }
            plan.sampled_items += plan.batches[b].size();
            costs(plan.batches[b], plan.sampled_cost);
        }
    }

    plan.n_threads = threads_for_work(
        static_cast<std::int64_t>(std::min<std::uint64_t>(sat_add(plan.exact_cost, plan.sampled_cost),
                                                          INT64_MAX)),
        std::int64_t{1} << 16);
    if (run.passes & (run.passes - 1))
        throw std::invalid_argument("semistoch_pt2: passes must be a power of two");
    const int ranks = run.comm ? run.comm->size() : 1;
    const std::uint64_t want = std::max<std::uint64_t>(
        {plan.exact_cost / (2 * kBucketExternals),
         plan.n_threads > 1 ? 8 * static_cast<std::uint64_t>(plan.n_threads) : 1, run.passes,
         ranks > 1 ? 8 * static_cast<std::uint64_t>(ranks) : 1});
    while (plan.bucket_bits < 16 && (std::uint64_t{1} << plan.bucket_bits) < want) ++plan.bucket_bits;
    plan.own_buckets = plan.n_buckets();
    if (ranks > 1) {
        // The same buckets on every rank, whatever its thread count.
        plan.bucket_bits = static_cast<int>(run.comm->max(static_cast<double>(plan.bucket_bits)));
        const dist::Blocks shares = dist::even_blocks(plan.n_buckets(), ranks);
        plan.first_bucket = static_cast<std::uint32_t>(shares.first(run.comm->rank()));
        plan.own_buckets = static_cast<std::uint32_t>(shares.count(run.comm->rank()));
    }
    // At most about half the candidates of the exact part are distinct
    // externals, spread evenly over the buckets.
    const std::size_t entry = sizeof(DeterminantT<T>) + sizeof(ExactSum) + 8;
    const std::size_t buffers = sat_mul<std::size_t>(2 * kChunkCandidates, sizeof(PairRecord<T>));
    std::size_t tables = sat_mul<std::size_t>(plan.exact_cost / 2 + 1, entry);
    if (ranks > 1) tables = tables / plan.n_buckets() * plan.own_buckets;
    const std::size_t available = available_memory_bytes();
    if (available > 0) {
        require_memory(sat_add(buffers, sat_mul<std::size_t>(entry, 1u << 20)), "the PT2 pair buffers");
        const std::size_t room = available / 2 > buffers ? available / 2 - buffers : 0;
        while (plan.n_passes < plan.own_buckets && tables / plan.n_passes > room) plan.n_passes *= 2;
    }
    if (run.passes > 0)
        plan.n_passes = std::max<std::uint32_t>(1, std::min(run.passes, plan.own_buckets));
    return plan;
}

// What the passes add up: per bucket the exact part's shares and each batch's,
// the counters, and what the result reports of the tables.
struct Totals {
    std::vector<Shares> exact;                 // [bucket]
    std::vector<std::vector<Shares>> batches;  // [batch][bucket]
    std::vector<std::uint64_t> exact_emitted;  // [exact item], of the first pass
    std::vector<std::vector<std::uint64_t>> batch_emitted;
    Counters counters;
    std::uint64_t exact_externals = 0;
    std::vector<HyperLogLog> sampled_only;  // [thread]: sampled externals the exact part lacks
    std::size_t peak_table_bytes = 0;
    double exact_seconds = 0.0, sampled_seconds = 0.0;

    Totals(const Plan& plan, int hll_precision)
        : exact(plan.n_buckets()),
          batches(plan.n_batches(), std::vector<Shares>(plan.n_buckets())),
          exact_emitted(plan.exact.size(), 0),
          batch_emitted(plan.n_batches()),
          sampled_only(static_cast<std::size_t>(plan.n_threads), HyperLogLog(hll_precision)) {
        for (std::size_t b = 0; b < plan.n_batches(); ++b)
            batch_emitted[b].assign(plan.batches[b].size(), 0);
    }
};

// The value and variance sketches of the exact part plus the first batch and,
// with a second, plus it (the sketch files).
struct SavedSketches {
    std::vector<CountSketch> tables;

    template <class T>
    SavedSketches(const PT2Config<T>& config, std::size_t n_batches) {
        for (std::size_t s = 0; s < (n_batches >= 2 ? 2 : 1); ++s) {
            tables.emplace_back(config.sketch_width, config.sketch_depth, config.sketch_seed);
            tables.emplace_back(config.sketch_width, config.sketch_depth, config.sketch_seed + 7919);
        }
    }
    // Adds num / sqrt|d| and num under the key to the pair `first` (0 or 2),
    // or to both pairs when first < 0.
    void add(std::uint64_t key, double num, double d, int first) {
        const double x = num / std::sqrt(std::fabs(d));
        for (std::size_t s = first < 0 ? 0 : static_cast<std::size_t>(first);
             s < tables.size() && (first < 0 || s == static_cast<std::size_t>(first)); s += 2) {
            tables[s].add_key(key, x);
            tables[s + 1].add_key(key, num);
        }
    }
    void save(const std::string& prefix, bool verbose) const {
        const char* names[] = {"_1.bin", "_var1.bin", "_2.bin", "_var2.bin"};
        try {
            for (std::size_t s = 0; s < tables.size(); ++s) tables[s].save_to_file(prefix + names[s]);
            log_line(verbose, "  Sketch saved: ", tables.size(), " files, ",
                     fixed_text(static_cast<double>(tables[0].table_bytes()) / 1048576.0, 1),
                     " MB each -> ", prefix, "_*.bin");
        } catch (const std::exception& e) {
            std::cerr << "  [Warning] Failed to save sketch: " << e.what() << std::endl;
        }
    }
};

// The externals of buckets [first, first + count): the exact part's tables,
// then one batch after the other in tables of their own, each batch's shares
// read against the exact tables.
template <class T>
void run_pass(const Setting<T>& s, const Plan& plan, std::uint32_t first, std::uint32_t count,
              bool first_pass, double eps_coarse, Totals& totals, PassProgress& progress,
              SavedSketches* sketches) {
    const auto t_exact = Clock::now();
    PairRouter<T> router(s, first, count);
    std::vector<FlatMap<DeterminantT<T>, ExactSum>> exact(count);
    router.run(
        plan.exact,
        [&](std::uint32_t k, const auto& buffers) {
            auto& table = exact[k];
            for (const auto& per_thread : buffers)
                for (const PairRecord<T>& p : per_thread[k]) {
                    ExactSum& e = table.try_emplace(p.det, ExactSum{0.0, 0.0, p.haa}).first->second;
                    e.num += p.x;
                    if (std::fabs(p.x) >= eps_coarse) e.num_coarse += p.x;
                }
        },
        progress, sizeof(DeterminantT<T>) + sizeof(ExactSum) + 1, "the PT2 table of exact externals",
        first_pass ? &totals.exact_emitted : nullptr);
    std::size_t table_bytes = 0;
    for (const auto& t : exact) {
        totals.exact_externals += t.size();
        table_bytes += t.bucket_count() * (sizeof(DeterminantT<T>) + sizeof(ExactSum) + 1);
    }
#pragma omp parallel for schedule(dynamic, 1) num_threads(s.n_threads)
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(count); ++k) {
        Shares sh;
        for (const auto& [det, e] : exact[k]) {
            const double d = s.energy_var - e.haa;
            sh.energy += e.num * e.num / d;
            sh.coarse += e.num_coarse * e.num_coarse / d;
            sh.variance += e.num * e.num;
        }
        totals.exact[first + k] = sh;
    }
    if (sketches)
        for (const auto& t : exact)
            for (const auto& [det, e] : t) sketches->add(sketch_key(det), e.num, s.energy_var - e.haa, -1);
    totals.exact_seconds += seconds_since(t_exact);

    const auto t_sampled = Clock::now();
    std::vector<FlatMap<DeterminantT<T>, SampledSum>> sampled(count);
    for (std::size_t b = 0; b < plan.n_batches(); ++b) {
        for (auto& t : sampled) t.clear();
        router.run(
            plan.batches[b],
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
            "the PT2 table of sampled externals", first_pass ? &totals.batch_emitted[b] : nullptr);
#pragma omp parallel for schedule(dynamic, 1) num_threads(s.n_threads)
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(count); ++k) {
            Shares sh;
            HyperLogLog& hll = totals.sampled_only[static_cast<std::size_t>(omp_get_thread_num())];
            for (const auto& [det, e] : sampled[k]) {
                double N_a = 0.0, N_c = 0.0;
                const auto it = exact[k].find(det);
                if (it != exact[k].end()) {
                    N_a = it->second.num;
                    N_c = it->second.num_coarse;
                } else {
                    hll.add(det);
                }
                const double d = s.energy_var - e.haa;
                const double num = 2.0 * N_a * e.delta + e.delta * e.delta - e.q;
                sh.energy += num / d;
                sh.coarse +=
                    (2.0 * N_c * e.delta_coarse + e.delta_coarse * e.delta_coarse - e.q_coarse) / d;
                sh.variance += num;
            }
            totals.batches[b][first + k] = sh;
        }
        if (sketches && b < 2 && sketches->tables.size() == 4)
            for (const auto& t : sampled)
                for (const auto& [det, e] : t)
                    sketches->add(sketch_key(det), e.delta, s.energy_var - e.haa, 2 * static_cast<int>(b));
    }
    // The sampled tables keep the room of their largest batch.
    for (const auto& t : sampled)
        table_bytes += t.bucket_count() * (sizeof(DeterminantT<T>) + sizeof(SampledSum) + 1);
    totals.sampled_seconds += seconds_since(t_sampled);
    totals.peak_table_bytes = std::max(totals.peak_table_bytes, table_bytes);
    const Counters c = router.counters();
    totals.counters.pairs += c.pairs;
    totals.counters.filtered += c.filtered;
    totals.counters.intruders += c.intruders;
}

// What the ranks' passes add up, on every rank: the shares of each bucket
// (those of the one rank that summed it; the others hold zeros), the
// counters, the estimators of distinct sampled externals (merged into the
// first), the sketch tables and the largest rank's tables.
inline void add_up_ranks(dist::Communicator& comm, Totals& totals, SavedSketches* sketches) {
    std::vector<double> shares;
    shares.reserve(3 * totals.exact.size() * (1 + totals.batches.size()));
    auto pack = [&](const std::vector<Shares>& v) {
        for (const Shares& sh : v)
            shares.insert(shares.end(), {sh.energy, sh.coarse, sh.variance});
    };
    pack(totals.exact);
    for (const auto& batch : totals.batches) pack(batch);
    comm.sum(shares.data(), shares.size());
    std::size_t at = 0;
    auto unpack = [&](std::vector<Shares>& v) {
        for (Shares& sh : v) {
            sh = Shares{shares[at], shares[at + 1], shares[at + 2]};
            at += 3;
        }
    };
    unpack(totals.exact);
    for (auto& batch : totals.batches) unpack(batch);

    std::uint64_t counts[] = {totals.counters.pairs, totals.counters.filtered,
                              totals.counters.intruders, totals.exact_externals};
    comm.sum(counts, 4);
    totals.counters = Counters{counts[0], counts[1], counts[2]};
    totals.exact_externals = counts[3];

    HyperLogLog& hll = totals.sampled_only.front();
    for (std::size_t t = 1; t < totals.sampled_only.size(); ++t)
        hll.merge_from(totals.sampled_only[t]);
    const std::vector<std::uint8_t> every =
        comm.gather_all(hll.registers.data(), hll.registers.size());
    for (std::size_t j = 0; j < every.size(); ++j) {
        std::uint8_t& reg = hll.registers[j % hll.registers.size()];
        reg = std::max(reg, every[j]);
    }

    if (sketches)
        for (CountSketch& table : sketches->tables) {
            comm.sum(table.table.data(), table.table.size());
            comm.sum(&table.n_updates, 1);
        }
    totals.peak_table_bytes =
        static_cast<std::size_t>(comm.max(static_cast<double>(totals.peak_table_bytes)));
}

// Excitations left out below eps / |c|: of each determinant of the
// deterministic part, and of each determinant each time a batch holds it.
template <class T>
std::uint64_t screened_excitations(const std::vector<DeterminantT<T>>& dets,
                                   const std::vector<double>& coeffs,
                                   const std::vector<std::size_t>& order, const Plan& plan,
                                   const Totals& totals, int n_orb) {
    std::vector<std::uint64_t> exact_of(dets.size(), 0);
    for (std::size_t j = 0; j < plan.exact.size(); ++j)
        exact_of[plan.exact[j].index] = totals.exact_emitted[j];
    ExternalParent parent;
    std::uint64_t screened = 0;
    for (std::size_t j = 0; j < plan.k; ++j) {
        const std::size_t i = order[j];
        if (!(std::fabs(coeffs[i]) >= kNegligibleCoupling)) continue;
        parent.set_orbitals(dets[i], n_orb);
        screened += parent.excitation_count() - exact_of[i];
    }
    for (std::size_t b = 0; b < plan.n_batches(); ++b)
        for (std::size_t j = 0; j < plan.batches[b].size(); ++j) {
            const std::size_t i = plan.batches[b][j].index;
            parent.set_orbitals(dets[i], n_orb);
            screened += parent.excitation_count() - exact_of[i] - totals.batch_emitted[b][j];
        }
    return screened;
}

template <class T>
PT2Result<T> semistoch_pt2(const std::vector<DeterminantT<T>>& dets,
                           const std::vector<double>& coeffs, double energy_var,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                           const PT2Config<T>& config, const PT2RunOptions& options) {
    PT2RunOptions run = options;
    if (run.comm && !run.comm->divided()) run.comm = nullptr;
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

    PT2IntegralLists own_lists;
    const double floor = pt2_coupling_floor(coeffs, eps);
    if (run.lists && run.lists->floor > floor)
        throw std::logic_error("semistoch_pt2: integral lists that stop above the call's floor");
    if (!run.lists)
        own_lists = build_pt2_integral_lists(h1, eri, n_orb, popcount(dets[0].alpha),
                                             popcount(dets[0].beta), floor);
    const PT2IntegralLists& lists = run.lists ? *run.lists : own_lists;
    const Plan plan = plan_work(dets, coeffs, order, lists, config, eps, eps_exact, run);
    const bool semi = plan.n_batches() > 0;
    {
        StreamFormatGuard guard(std::cout);
        log_line(verbose, "[SemiStochPT2] Starting Semistochastic PT2");
        log_line(verbose, "  Core dets:       ", N);
        if (verbose) {
            std::cout << "  Deterministic k: " << plan.k;
            if (plan.k == N) std::cout << " (all)";
            if (config.norm_target > 0.0) std::cout << " (norm_target=" << config.norm_target << ")";
            std::cout << std::endl;
        }
        if (semi)
            log_line(verbose, "  Stochastic N_s:  ", plan.draws, " (x", plan.n_batches(),
                     " batches), exact at |H_ai c_i| >= ", std::scientific, std::setprecision(1),
                     eps_exact);
    }

    BloomFilter<T> bloom;
    bloom.init(N, config.bloom_fp_rate);
    for (const auto& d : dets) bloom.insert(d);
    r.bloom_memory_mb = static_cast<double>(bloom.memory_bytes()) / 1048576.0;
    log_line(verbose, "  Bloom:           ", fixed_text(r.bloom_memory_mb, 1), " MB");

    const Setting<T> setting{dets, coeffs, lists, bloom, energy_var, config.intruder_threshold,
                             plan.n_threads, plan.bucket_bits};
    // The rank's buckets in passes of per_pass (at least one pass, which
    // counts what every work item emits).
    const std::uint32_t per_pass = (plan.own_buckets + plan.n_passes - 1) / plan.n_passes;
    const std::uint32_t passes =
        per_pass > 0 ? (plan.own_buckets + per_pass - 1) / per_pass : 1;
    PassProgress progress(run.progress, (plan.exact.size() + plan.sampled_items) * passes);
    Totals totals(plan, config.hll_precision);
    std::optional<SavedSketches> sketches;
    if (!config.sketch_save_path.empty()) sketches.emplace(config, plan.n_batches());
    log_line(verbose, "  Phase 1: exact sums over ", plan.exact.size(), " determinants, ",
             plan.n_buckets(), " buckets",
             run.comm ? " on " + std::to_string(run.comm->size()) + " ranks" : "",
             passes > 1 ? ", " + std::to_string(passes) + " passes" : "", "...");
    const std::uint32_t end = plan.first_bucket + plan.own_buckets;
    for (std::uint32_t b = plan.first_bucket, pass = 0; pass < passes; ++pass, b += per_pass)
        run_pass(setting, plan, b, std::min(per_pass, end - b), pass == 0, eps / kScreeningStep,
                 totals, progress, sketches ? &*sketches : nullptr);
    if (run.comm) add_up_ranks(*run.comm, totals, sketches ? &*sketches : nullptr);
    log_line(verbose, "  Phase 1 done: ", fixed_text(totals.exact_seconds, 1), "s, ",
             totals.exact_externals, " externals");
    if (semi)
        log_line(verbose, "  Phase 2 done: ", fixed_text(totals.sampled_seconds, 1), "s, ",
                 plan.sampled_items, " sampled determinants in ", plan.n_batches(), " batches");

    // The shares summed in bucket order; the batches' mean and its spread.
    Shares exact;
    for (const Shares& sh : totals.exact) {
        exact.energy += sh.energy;
        exact.coarse += sh.coarse;
        exact.variance += sh.variance;
    }
    Shares mean = exact;
    if (semi) {
        const double B = static_cast<double>(plan.n_batches());
        std::vector<double> e(plan.n_batches(), exact.energy);
        mean = Shares{};
        for (std::size_t b = 0; b < plan.n_batches(); ++b) {
            Shares sum = exact;
            for (const Shares& sh : totals.batches[b]) {
                sum.energy += sh.energy;
                sum.coarse += sh.coarse;
                sum.variance += sh.variance;
            }
            e[b] = sum.energy;
            mean.energy += sum.energy / B;
            mean.coarse += sum.coarse / B;
            mean.variance += sum.variance / B;
        }
        double ss = 0.0;
        for (double x : e) ss += (x - mean.energy) * (x - mean.energy);
        r.sampling_error_estimate = std::sqrt(ss / (B - 1.0) / B);
    }
    HyperLogLog sampled_only(config.hll_precision);
    for (const HyperLogLog& h : totals.sampled_only) sampled_only.merge_from(h);

    r.delta_pt2 = mean.energy;
    r.energy_pt2 = energy_var + mean.energy;
    r.l2_norm_sq = -mean.energy;
    r.variance_ext = mean.variance;
    r.screening_error_estimate = eps > 0.0 ? std::fabs(mean.energy - mean.coarse) : 0.0;
    r.n_pairs_processed = totals.counters.pairs;
    r.n_bloom_filtered = totals.counters.filtered;
    r.n_intruder_skipped = totals.counters.intruders;
    r.n_integral_screened =
        eps > 0.0 ? screened_excitations(dets, coeffs, order, plan, totals, n_orb) : 0;
    r.n_unique_external_est = static_cast<double>(totals.exact_externals) + sampled_only.estimate();
    r.avg_overlap_k = r.n_unique_external_est > 0.0
                          ? static_cast<double>(r.n_pairs_processed) / r.n_unique_external_est
                          : 0.0;
    r.sketch_memory_mb = static_cast<double>(totals.peak_table_bytes) / 1048576.0;
    r.time_seconds = seconds_since(t0);
    if (run.comm) r.time_seconds = run.comm->max(r.time_seconds);

    log_line(verbose, "  Pairs processed:  ", r.n_pairs_processed);
    log_line(verbose, "  Integral screened:", r.n_integral_screened);
    log_line(verbose, "  Unique externals: ~", fixed_text(r.n_unique_external_est, 0));
    log_line(verbose, "  σ²_ext:           ", fixed_text(r.variance_ext, 10));
    log_line(verbose, "  ΔE_PT2:           ", fixed_text(r.delta_pt2, 10));
    if (semi) log_line(verbose, "  Standard error:   ", fixed_text(r.sampling_error_estimate, 10));
    log_line(verbose, "  E_var + ΔE_PT2:   ", fixed_text(r.energy_pt2, 10));
    log_line(verbose, "  Time:             ", fixed_text(r.time_seconds, 2), " s",
             semi ? " (semistochastic)" : " (fully deterministic)");
    if (sketches && (!run.comm || run.comm->is_root()))
        sketches->save(config.sketch_save_path, verbose);
    return r;
}

}  // namespace semistoch_pt2_detail

template <class T>
PT2Result<T> semistoch_sketch_pt2(const std::vector<DeterminantT<T>>& dets,
                                  const std::vector<double>& coeffs, double energy_var,
                                  const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                  int n_orb, const PT2Config<T>& config,
                                  dist::Communicator* comm) {
    return semistoch_pt2_detail::semistoch_pt2(
        dets, coeffs, energy_var, h1, eri, n_orb, config,
        PT2RunOptions{true, config.verbose > 0, nullptr, 0, comm});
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
