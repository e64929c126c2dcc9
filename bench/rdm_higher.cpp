// Thread scaling of the exact 4-body density without the conversion to Python
// lists (bench/rdm_higher.py times the Python call): all determinants with
// n_alpha and n_beta electrons in n_orb orbitals, random coefficients, best of
// three runs per thread count, with the CPU time of the process and its peak
// memory against the blocks' 40 n^8 bytes.
//
//   rdm_higher [n_orb=7] [n_alpha=5] [n_beta=5] [threads=1,2,4,all]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orbitals/rdm.hpp"
#include "process_usage.hpp"

using namespace velnor_core;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 7;
    const int n_alpha = argc > 2 ? std::atoi(argv[2]) : 5;
    const int n_beta = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string thread_list = argc > 4 ? argv[4] : "1,2,4,all";

    std::vector<DeterminantT<unsigned long>> dets;
    std::vector<double> coeffs;
    std::mt19937_64 rng(1);
    std::normal_distribution<double> nd;
    for (unsigned long a = 0; a < (1UL << n); ++a)
        for (unsigned long b = 0; b < (1UL << n); ++b)
            if (__builtin_popcountl(a) == n_alpha && __builtin_popcountl(b) == n_beta) {
                dets.push_back({a, b});
                coeffs.push_back(nd(rng));
            }
    const double blocks_mib = 40.0 * std::pow(n, 8) / (1 << 20);
    std::printf("compute_4rdm_spin_resolved: %d orbitals, %d+%d electrons, %zu determinants, "
                "load average %s (machine shared with other jobs)\n",
                n, n_alpha, n_beta, dets.size(), load_average().c_str());
    std::printf("%8s %10s %10s %9s %10s %10s\n", "threads", "wall s", "cpu s", "speed-up",
                "peak MiB", "blocks MiB");
    double first = 0.0;
    std::stringstream list(thread_list);
    std::string item;
    while (std::getline(list, item, ',')) {
        const int threads = item == "all" ? omp_get_num_procs() : std::atoi(item.c_str());
        omp_set_num_threads(threads);
        double best = 1e300, cpu = 0.0;
        reset_peak_memory();
        const double base = resident_memory_mib();
        for (int r = 0; r < 3; ++r) {
            const double c0 = process_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            const auto blocks = compute_4rdm_spin_resolved(dets, coeffs, n);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (s < best) {
                best = s;
                cpu = process_cpu_seconds() - c0;
            }
        }
        if (first == 0.0) first = best;
        std::printf("%8d %10.3f %10.3f %9.2f %10.1f %10.1f\n", threads, best, cpu, first / best,
                    peak_memory_mib() - base, blocks_mib);
    }
}
