// The iterative workflow with its default parameters on molecular integrals
// written by bench/iterative_workflow.py (the file of integral_file.hpp).
//
//   bench_iterative_workflow <integrals> <max_final_dets> [noise_strength]
//
// Prints one line per iteration (its zarn energy, without the core energy, the
// raw determinant count and the time since the start), then the final energy
// and the total time, for the script to compare with PySCF.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <omp.h>

#include "integral_file.hpp"
#include "process_usage.hpp"
#include "workflow/iterative_workflow.hpp"

using namespace velnor_core;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <integrals> <max_final_dets> [noise_strength]\n", argv[0]);
        return 2;
    }
    const BenchIntegrals ints = read_integral_file(argv[1], 64);
    IterativeWorkflowParams params;
    params.max_final_dets = std::atoi(argv[2]);
    if (argc > 3) params.noise_strength = std::atof(argv[3]);
    params.verbosity = 0;

    const std::vector<Determinant<1>> initial{
        generate_reference_det<SpinString<1>>(ints.n_alpha, ints.n_beta)};
    const auto r = iterative_workflow<SpinString<1>>(ints.h1, ints.eri, ints.n_alpha, ints.n_beta,
                                                     ints.n, "bench", initial, {1.0}, 0.0, params);
    if (!r.success) {
        std::fprintf(stderr, "%s\n", r.error_message.c_str());
        return 1;
    }
    std::printf("threads=%d\n", omp_get_max_threads());
    for (const IterationInfo& i : r.iteration_history)
        std::printf("iteration=%d raw_dets=%lld energy=%.12f seconds=%.6f core=%lld pool=%lld\n",
                    i.iteration, static_cast<long long>(i.raw_dets_count), i.raw_electronic_energy,
                    i.cumulative_time, static_cast<long long>(i.core_set_size_after),
                    static_cast<long long>(i.actual_pool_size));
    std::printf("final dets=%zu energy=%.12f seconds=%.6f cpu_seconds=%.3f peak_mib=%.1f\n",
                r.final_dets.size(), r.final_energy, r.total_time, process_cpu_seconds(),
                peak_memory_mib());
    return 0;
}
