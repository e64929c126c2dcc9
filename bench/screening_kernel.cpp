// Throughput of the heat-bath kernel on integrals written by
// bench/screening_kernel.py: screened children per second over a set of
// parent determinants at thresholds 1e-3 .. 1e-6, one thread and all threads.
//
// usage: bench_screening_kernel <integrals.bin> [n_parents]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <omp.h>

#include "core/determinant.hpp"
#include "core/parallel_errors.hpp"
#include "screening/double_excitation_table.hpp"
#include "screening/heat_bath_kernel.hpp"
#include "screening/resident_memory.hpp"
#include "screening/sparsity_detection.hpp"

#include "integral_file.hpp"
#include "process_usage.hpp"

using namespace velnor_core;
using W = SpinString<2>;  // up to 128 orbitals
using Det = DeterminantT<W>;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the steady clock, which never jumps backwards, so a change of system time can't distort a
// measured interval.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every figure is per pass, so runs that needed different numbers of passes can be compared
// directly.
struct Sweep {
    std::uint64_t children = 0;  // per pass over the parents
    double seconds = 0.0;        // wall time per pass
    double cpu_seconds = 0.0;    // CPU time of all threads per pass
};

// Expands all parents again and again for at least one second and averages over the passes, so
// that short workloads still give a stable time. With passes of 0.3 s the loop stops after the
// fourth, at 1.2 s, and reports 0.3 s.
Sweep sweep(const std::vector<Det>& parents, const BenchIntegrals& ints, const DoubleExcTable& table,
            const SparsityInfo& sparsity, double threshold, int threads) {
    const std::unordered_set<int> attentive;
    const long n_parents = static_cast<long>(parents.size());
    Sweep out;
    int passes = 0;
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    do {
        std::uint64_t children = 0;
        // An exception must not leave an OpenMP region, so each iteration runs inside errors.run
        // and rethrow() follows once the loop has joined. Parents can differ in their number of
        // children, hence the dynamic schedule that hands them out one at a time.
        ParallelErrors errors;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(+ : children)
        for (long k = 0; k < n_parents; ++k) {
            errors.run([&] {
                children += heat_bath_expand(parents[k], ints.n, table, ints.h1, ints.eri,
                                             threshold, attentive, &sparsity)
                                .size();
            });
        }
        errors.rethrow();
        // Overwritten rather than summed: each pass repeats the same work, so the last count
        // stands for one pass.
        out.children = children;
        ++passes;
    } while (seconds_since(t0) < 1.0);
    out.seconds = seconds_since(t0) / passes;
    out.cpu_seconds = (process_cpu_seconds() - c0) / passes;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <integrals.bin> [n_parents]\n", argv[0]);
        return 2;
    }
    const std::size_t n_parents = argc > 2 ? std::stoul(argv[2]) : 300;
    const BenchIntegrals ints = read_integral_file(argv[1], kMaxOrbitals<W>);
    const int max_threads = omp_get_max_threads();

    auto t0 = Clock::now();
    const SparsityInfo sparsity = detect_sparsity(ints.n, ints.h1, ints.eri);
    const double t_sparsity = seconds_since(t0);
    t0 = Clock::now();
    const DoubleExcTable table = precompute_double_exc_table(ints.n, ints.eri, {}, 1e-10);
    const double t_table = seconds_since(t0);
    std::printf("orbitals %d, electrons %d+%d, threads %d\n", ints.n, ints.n_alpha, ints.n_beta,
                max_threads);
    std::printf("detect_sparsity %.2f s (eri density %.3f), double-excitation table %.2f s "
                "(%zu pairs), RSS %llu MB\n",
                t_sparsity, sparsity.eri_density, t_table, table.size(),
                static_cast<unsigned long long>(read_statm_rss_mb()));

    // Parents: the reference and its strongest connections.
    const Det reference = generate_reference_det<W>(ints.n_alpha, ints.n_beta);
    // Expanded at 1e-6, the tightest threshold of the sweeps below, so the candidate list is not
    // cut shorter than the loosest screening needs.
    auto connected = heat_bath_expand(reference, ints.n, table, ints.h1, ints.eri, 1e-6, {},
                                      &sparsity);
    // Ranked by magnitude because the values can have either sign.
    std::sort(connected.begin(), connected.end(), [](const auto& x, const auto& y) {
        return std::fabs(x.second) > std::fabs(y.second);
    });
    // The reference always comes first, so there is at least one parent even when n_parents is 0
    // or nothing is connected.
    std::vector<Det> parents = {reference};
    for (const auto& c : connected) {
        if (parents.size() >= n_parents) break;
        parents.push_back(c.first);
    }
    std::printf("parents %zu (reference and its %zu strongest connections)\n\n", parents.size(),
                parents.size() - 1);

    std::printf("%9s %14s %12s %10s %14s %14s %9s %7s %9s\n", "threshold", "children/pass",
                "ns/child 1T", "rel. 1e-3", "children/s 1T", "children/s NT", "speed-up",
                "/cores", "cpu eff.");
    double ns_first = 0.0;
    for (double threshold : {1e-3, 1e-4, 1e-5, 1e-6}) {
        const Sweep one = sweep(parents, ints, table, sparsity, threshold, 1);
        const Sweep all = sweep(parents, ints, table, sparsity, threshold, max_threads);
        // The speed-up only means something if both runs did the same work, so differing child
        // counts end the benchmark with exit code 1.
        if (one.children != all.children) {
            std::fprintf(stderr, "child counts differ between thread counts\n");
            return 1;
        }
        // The divisor is at least 1, so a threshold that leaves no children doesn't divide by
        // zero.
        const double ns_child = one.seconds * 1e9 / std::max<std::uint64_t>(one.children, 1);
        // Zero marks "not set yet": the first threshold, 1e-3, becomes the base of the relative
        // column and prints 1.00.
        if (ns_first == 0.0) ns_first = ns_child;
        // For example, 1.2 s on one thread against 0.2 s on 8 threads gives a speed-up of 6.00 and
        // 0.75 in the per-core column; 1.2 CPU seconds against 1.5 gives a CPU efficiency of 0.80.
        const double speedup = one.seconds / all.seconds;
        std::printf("%9.0e %14llu %12.1f %10.2f %14.3e %14.3e %9.2f %7.2f %9.2f\n", threshold,
                    static_cast<unsigned long long>(one.children), ns_child, ns_child / ns_first,
                    one.children / one.seconds, all.children / all.seconds, speedup,
                    speedup / max_threads, one.cpu_seconds / all.cpu_seconds);
    }
    std::printf("\ntargets: ns/child flat or falling as the threshold tightens (rel. <= ~1); "
                "speed-up >= 0.6 x cores (/cores >= 0.6)\n"
                "cpu eff. = CPU time of one thread / CPU time of all threads for the same work "
                "(1.0: no parallel overhead);\nit stays meaningful when other processes share "
                "the cores (load average now %s on %d threads), the wall-clock speed-up does "
                "not\n",
                load_average().c_str(), max_threads);
    return 0;
}
