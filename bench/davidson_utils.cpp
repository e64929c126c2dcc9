// Native times of the davidson_utils kernels (no Python objects):
//  - parallel_argsort, groupby_cpp and merge_match_cpp on 10^6 and 10^7
//    determinants for 1, 2, 4 and 8 threads (speed-up against one thread);
//  - adjacency_cpp against build_alpha_topology on one thread, 10^4 and 10^5
//    strings at 30 and 60 orbitals;
//  - manifest_cpp of 10^6 alpha groups (items per second).
// Usage: bench_davidson_utils [--sizes 1000000,10000000] [--threads 1,2,4,8]
//                             [--strings 10000,100000] [--orbitals 30,60]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/flat_hash.hpp"
#include "process_usage.hpp"
#include "gpu_helpers/alpha_adjacency.hpp"
#include "gpu_helpers/key_grouping.hpp"
#include "gpu_helpers/merge_match.hpp"
#include "gpu_helpers/mini_task_manifest.hpp"
#include "gpu_helpers/parallel_argsort.hpp"
#include "selection/alpha_topology.hpp"

using namespace velnor_core;

namespace {

// Splits on commas and converts each item with atoll, so "1,2,4" gives {1, 2, 4}. An item that is
// not a number becomes 0, and an empty text gives an empty list, over which the callers' loops do
// nothing.
std::vector<long long> parse_list(const std::string& text) {
    std::vector<long long> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) out.push_back(std::atoll(item.c_str()));
    return out;
}

// Wall seconds of f; its process CPU seconds in *cpu when given (on a shared
// machine the CPU time of a one-thread run is the steadier figure).
template <class F>
double seconds(F&& f, double* cpu = nullptr) {
    // The CPU clock is read outside the wall clock at both ends, so the cost of reading it does
    // not enter the wall time.
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (cpu) *cpu = process_cpu_seconds() - c0;
    return wall;
}

// Random strings of n_el electrons in n_orb orbitals; distinct when asked.
std::vector<std::uint64_t> random_strings(std::size_t n, int n_el, int n_orb, unsigned seed,
                                          bool distinct) {
    // The fixed seed gives the same strings on every run, so timings from different runs refer to
    // the same input.
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> out;
    FlatSet<std::uint64_t, MixedSpinStringHash> seen;
    while (out.size() < n) {
        // Drawing an orbital that is already set changes nothing, so the loop goes on until
        // exactly n_el bits are set. It needs n_el <= n_orb, or it never ends.
        std::uint64_t s = 0;
        while (__builtin_popcountll(s) < n_el) s |= std::uint64_t{1} << (rng() % n_orb);
        // A repeated string is dropped and drawn again, so with distinct set n must not exceed the
        // number of possible strings. For 8 electrons in 32 orbitals that is 10518300, far above
        // the 100001 strings asked for at n = 10^7.
        if (!distinct || seen.insert(s).second) out.push_back(s);
    }
    return out;
}

// Distinct strings of a selected space: the lowest n_el orbitals filled, then
// one to four electrons moved at random (so many strings are one move apart).
std::vector<std::uint64_t> excited_strings(std::size_t n, int n_el, int n_orb, unsigned seed) {
    std::mt19937_64 rng(seed);
    // The lowest n_el bits are set: 7 electrons give 127. The shift needs n_el below 64.
    const std::uint64_t reference = (std::uint64_t{1} << n_el) - 1;
    std::vector<std::uint64_t> out;
    FlatSet<std::uint64_t, MixedSpinStringHash> seen;
    while (out.size() < n) {
        std::uint64_t s = reference;
        // One to four moves are tried, not all of them carried out. The strings in reach are
        // therefore limited to four moves from the reference, 377385 of them for 7 electrons in 30
        // orbitals, and n must stay within that number for the outer loop to end.
        for (int moves = 1 + static_cast<int>(rng() % 4); moves > 0; --moves) {
            const int from = static_cast<int>(rng() % n_orb), to = static_cast<int>(rng() % n_orb);
            // A move counts only from a filled orbital to an empty one, which also rules out from
            // == to. Flipping both bits at once then keeps the number of electrons.
            if (((s >> from) & 1) && !((s >> to) & 1)) s ^= (std::uint64_t{1} << from) | (std::uint64_t{1} << to);
        }
        if (seen.insert(s).second) out.push_back(s);
    }
    return out;
}

// The input of each size is built once, outside the timing, and serves every thread count, so the
// rows of one size differ only in the number of threads.
void sorting(const std::vector<long long>& sizes, const std::vector<long long>& threads) {
    std::printf("%-14s %10s %7s %9s %9s\n", "kernel", "n", "threads", "seconds", "speed-up");
    for (long long n : sizes) {
        // about n / 100 distinct alpha strings, beta strings from a larger pool
        const auto alpha_pool = random_strings(static_cast<std::size_t>(n / 100 + 1), 8, 32, 1, true);
        std::mt19937_64 rng(2);
        std::vector<std::uint64_t> alpha(n), beta(n);
        const auto beta_pool = random_strings(20000, 8, 32, 3, true);
        // Alpha and beta are drawn independently and with replacement, so alpha strings recur
        // about 100 times each and the same pair can also turn up twice.
        for (long long i = 0; i < n; ++i) {
            alpha[i] = alpha_pool[rng() % alpha_pool.size()];
            beta[i] = beta_pool[rng() % beta_pool.size()];
        }
        std::vector<double> coeffs(n, 1.0);
        // warm start: the list minus every tenth determinant, shuffled
        std::vector<std::uint64_t> ws_a, ws_b;
        for (long long i = 0; i < n; ++i)
            if (i % 10) {
                ws_a.push_back(alpha[i]);
                ws_b.push_back(beta[i]);
            }
        // One reference time per kernel, set at the first thread count of the list and kept for
        // the rest of this size.
        double base[3] = {0, 0, 0};
        for (long long t : threads) {
            omp_set_num_threads(static_cast<int>(t));
            double times[3];
            // The comparator only reads alpha through the indices, so the input is still in its
            // original order for the two kernels timed next.
            times[0] = seconds([&] {
                parallel_argsort(n, [&](std::int64_t i, std::int64_t j) { return alpha[i] < alpha[j]; });
            });
            times[1] = seconds([&] { groupby_cpp(alpha, beta, false); });
            times[2] = seconds([&] { merge_match_cpp(ws_a, ws_b, coeffs, alpha, beta, false, false); });
            const char* names[3] = {"argsort", "groupby_cpp", "merge_match"};
            for (int k = 0; k < 3; ++k) {
                // Scaling by t turns the first measurement into an estimate of the one-thread
                // time. With a list starting at 1 it is that time itself: 0.8 s on one thread and
                // 0.25 s on four print a speed-up of 3.20. A list starting at 2 assumes perfect
                // scaling up to 2 and prints 2.00 in its first row.
                if (t == threads.front()) base[k] = times[k] * static_cast<double>(t);
                std::printf("%-14s %10lld %7lld %9.3f %9.2f\n", names[k], n, t, times[k],
                            base[k] / times[k]);
            }
        }
    }
}

// Both routines get the same strings on one thread, so the ratio compares the algorithms and not
// their scaling.
void adjacency(const std::vector<long long>& counts, const std::vector<long long>& orbitals) {
    omp_set_num_threads(1);
    std::printf("\n%-10s %8s %8s %12s %12s %7s %10s\n", "strings", "n_orb", "pairs", "adjacency_s",
                "topology_s", "ratio", "cpu_ratio");
    for (long long n_orb : orbitals)
        for (long long n : counts) {
            // A quarter of the orbitals is filled, rounded down: 7 electrons at 30 orbitals and 15
            // at 60.
            const auto s = excited_strings(static_cast<std::size_t>(n), static_cast<int>(n_orb / 4),
                                           static_cast<int>(n_orb), 4);
            std::vector<std::int64_t> offsets;
            std::vector<std::int32_t> neighbours;
            double ca = 0, ct = 0;
            const double ta = seconds([&] {
                adjacency_cpp(s.data(), n, static_cast<int>(n_orb), offsets, neighbours, false);
            }, &ca);
            // The other routine takes determinants, so each string is paired with an empty beta
            // string. The conversion stays outside the timed call.
            std::vector<Determinant<1>> dets;
            for (auto a : s) dets.push_back({a, 0UL});
            const double tt =
                seconds([&] { build_alpha_topology(dets, static_cast<int>(n_orb)); }, &ct);
            // Both ratios divide adjacency_cpp by build_alpha_topology, so a value below 1 means
            // that adjacency_cpp was the faster one.
            std::printf("%-10lld %8lld %8lld %12.3f %12.3f %7.2f %10.2f\n", n, n_orb,
                        static_cast<long long>(offsets.back()), ta, tt, ta / tt, ca / ct);
        }
}

void manifest() {
    std::printf("\n");
    const std::int64_t n = 1000000;
    std::mt19937_64 rng(5);
    // offsets starts with 0 and gains one entry per group, so it ends with n + 1 entries and the
    // neighbours of group i lie in adj from offsets[i] up to offsets[i + 1].
    std::vector<std::int64_t> alpha(n), beta(n), offsets{0};
    std::vector<std::int32_t> adj;
    // Values run from 0 to 199, so zeros occur in both arrays and are part of the measured case.
    for (auto& s : alpha) s = static_cast<std::int64_t>(rng() % 200);
    for (auto& s : beta) s = static_cast<std::int64_t>(rng() % 200);
    for (std::int64_t i = 0; i < n; ++i) {
        // Eight random neighbours per group make 8 million entries in adj. A group may list the
        // same neighbour twice, or itself.
        for (int k = 0; k < 8; ++k) adj.push_back(static_cast<std::int32_t>(rng() % n));
        offsets.push_back(static_cast<std::int64_t>(adj.size()));
    }
    for (std::int64_t T : {100, 100000}) {
        std::int64_t items = 0;
        double cpu = 0;
        const double t = seconds([&] {
            // The count is taken from a temporary that dies inside the timed call, so releasing
            // the manifest is part of the measured time.
            items = static_cast<std::int64_t>(
                manifest_cpp(alpha, beta, offsets, adj, T, false).items.size());
        }, &cpu);
        std::printf("manifest: %lld alpha groups, T = %lld: %lld items in %.3f s (cpu %.3f s), "
                    "%.3g items/s wall, %.3g per cpu second (target >= 2e7)\n",
                    static_cast<long long>(n), static_cast<long long>(T),
                    static_cast<long long>(items), t, cpu, items / t, items / cpu);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string sizes = "1000000,10000000", threads = "1,2,4,8", strings = "10000,100000",
                orbitals = "30,60";
    // Arguments are read as key and value pairs. An unknown key is passed over together with its
    // value, and a last key without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--sizes") sizes = argv[i + 1];
        if (key == "--threads") threads = argv[i + 1];
        if (key == "--strings") strings = argv[i + 1];
        if (key == "--orbitals") orbitals = argv[i + 1];
    }
    std::printf("load average at start: %s (shared machine: wall times rise with it)\n",
                load_average().c_str());
    sorting(parse_list(sizes), parse_list(threads));
    adjacency(parse_list(strings), parse_list(orbitals));
    manifest();
    return 0;
}
