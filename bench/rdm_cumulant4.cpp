// Engine time of the two 4-body density reconstructions (from the 2-body and
// from the 3-body densities) on random blocks, without the conversion to
// Python lists that bench/rdm_higher.py includes: entries per second (five
// blocks of n^8 entries) at 1, 2, 4 and all threads, the speed-up against one
// thread, the CPU time of all threads (on a busy machine wall-clock speed-up
// shows the cores the call got; CPU time that stays flat with more threads
// shows the work divides without overhead), and the peak memory of each call
// against its blocks (40 n^8 bytes, plus 24 n^4 of cumulant scratch for the
// 3-body form).
//
// usage: bench_rdm_cumulant4 [n_orb] [repeats]    (default 8 orbitals, best of 3)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "orbitals/rdm.hpp"

#include "process_usage.hpp"

using namespace velnor_core;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<double> random_values(std::size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::vector<double> v(count);
    for (double& x : v) x = nd(rng);
    return v;
}

struct Run {
    double seconds;
    double cpu_seconds;  // of all threads, in the fastest run
    double peak_mib;
};

template <class F>
Run best_run(int repeats, F&& f) {
    Run best{1e300, 0.0, 0.0};
    for (int r = 0; r < repeats; ++r) {
        reset_peak_memory();
        const double before = resident_memory_mib();
        const double cpu0 = process_cpu_seconds();
        const auto t0 = Clock::now();
        {
            const auto blocks = f();
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (s < best.seconds) {
                best.seconds = s;
                best.cpu_seconds = process_cpu_seconds() - cpu0;
            }
            best.peak_mib = std::max(best.peak_mib, peak_memory_mib() - before);
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 8;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t n2 = std::size_t(n) * n, n4 = n2 * n2, n6 = n4 * n2, n8 = n4 * n4;
    const auto ga = random_values(n2, 1), gb = random_values(n2, 2);
    const auto aa = random_values(n4, 3), ab = random_values(n4, 4), bb = random_values(n4, 5);
    const auto t0 = random_values(n6, 6), t1 = random_values(n6, 7), t2 = random_values(n6, 8),
               t3 = random_values(n6, 9);
    const double entries = 5.0 * static_cast<double>(n8);
    const double blocks_mib = 40.0 * static_cast<double>(n8) / (1024.0 * 1024.0);
    const double scratch_mib = 24.0 * static_cast<double>(n4) / (1024.0 * 1024.0);

    std::vector<int> counts = {1, 2, 4, omp_get_num_procs()};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    std::printf("n_orb %d, %.3g entries per call, machine load %s (shared machine, wall clock)\n",
                n, entries, load_average().c_str());
    std::printf("%-10s %8s %10s %8s %12s %9s %9s %9s\n", "form", "threads", "seconds", "CPU s",
                "entries/s", "speed-up", "peak MiB", "est. MiB");
    const char* names[2] = {"from 2-RDM", "from 3-RDM"};
    for (int form = 0; form < 2; ++form) {
        double t_one = 0.0;
        for (int t : counts) {
            omp_set_num_threads(t);
            const Run r = best_run(repeats, [&] {
                return form == 0 ? compute_4rdm_cumulant_from_2rdm_spin_resolved(ga, gb, aa, ab,
                                                                                 bb, n)
                                 : compute_4rdm_cumulant_from_3rdm_spin_resolved(
                                       ga, gb, aa, ab, bb, t0, t1, t2, t3, n);
            });
            if (t == 1) t_one = r.seconds;
            std::printf("%-10s %8d %10.3f %8.3f %12.3g %9.2f %9.1f %9.1f\n", names[form], t,
                        r.seconds, r.cpu_seconds, entries / r.seconds, t_one / r.seconds,
                        r.peak_mib,
                        blocks_mib + (form == 1 ? scratch_mib : 0.0));
        }
    }
    return 0;
}
