// Sparse Hamiltonian build and Davidson solve on integrals written by
// bench/sparse_hamiltonian.py.
//  - build: the N determinants of lowest diagonal energy of the full space
//    (a selected-CI-like list), time and stored elements per second at 1, 2,
//    4, ... threads, speed-up, the CPU seconds per wall second (below the
//    thread count when the machine is busy), the CPU-time efficiency (CPU
//    seconds of one thread over CPU seconds at t threads: the speed-up the
//    build reaches on idle cores; run with OMP_WAIT_POLICY=passive so that
//    waiting threads do not count), and the peak memory of the build against the
//    stored elements (12 bytes each);
//  - full space: build plus Davidson ("lowest_diag") at all threads, with
//    iterations, time and energy;
//  - the plain 7-site Hubbard ring (t = 1, U = 3, 3 + 3 electrons; near-
//    degenerate low states): Davidson steps (one H product each) to tol 1e-8
//    on its full space and on its first 100 determinants without a doubly
//    occupied site, per start mode, with the largest error against eigh.
//
// usage: bench_sparse_hamiltonian <integrals.bin> [N ...]
// The last output line is "full_space seconds=<s> energy=<E> dets=<n>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <omp.h>

#include "core/slater_condon.hpp"
#include "hamiltonian/sparse_hamiltonian.hpp"
#include "solvers/davidson_sparse.hpp"

#include <Eigen/Dense>

#include "integral_file.hpp"

using namespace velnor_core;
using Det = Determinant<1>;
using Clock = std::chrono::steady_clock;


namespace {

std::vector<Det> full_space(int n_orb, int n_alpha, int n_beta) {
    std::vector<unsigned long> alphas, betas;
    for (unsigned long s = 0; s < (1UL << n_orb); ++s) {
        if (__builtin_popcountl(s) == n_alpha) alphas.push_back(s);
        if (__builtin_popcountl(s) == n_beta) betas.push_back(s);
    }
    std::vector<Det> dets;
    for (unsigned long a : alphas)
        for (unsigned long b : betas) dets.push_back({a, b});
    return dets;
}

// User plus system CPU seconds of the process.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// kB value of a line of /proc/self/status.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

SparseHamiltonian build(const std::vector<Det>& dets, const BenchIntegrals& ints) {
    return build_sparse_hamiltonian(dets, ints.h1, ints.eri, false, ints.n, nullptr, 0, -1,
                                    nullptr, nullptr);
}

}  // namespace

namespace {

// Davidson steps to tol 1e-8 on the plain Hubbard ring, per start mode.
void ring_section() {
    const int n = 7;
    OneBodyIntegrals h1(n, std::vector<double>(n, 0.0));
    for (int p = 0; p < n; ++p) h1[p][(p + 1) % n] = h1[(p + 1) % n][p] = -1.0;
    std::vector<double> eri(static_cast<std::size_t>(n) * n * n * n, 0.0);
    for (int p = 0; p < n; ++p) eri[eri_index(n, p, p, p, p)] = 3.0;
    const std::vector<Det> full = full_space(n, 3, 3);
    std::vector<Det> open_shell;
    for (const Det& d : full)
        if ((d.alpha & d.beta) == 0 && open_shell.size() < 100) open_shell.push_back(d);
    for (const std::vector<Det>* dets : std::vector<const std::vector<Det>*>{&full, &open_shell}) {
        const int m = static_cast<int>(dets->size());
        Eigen::MatrixXd A(m, m);
        std::vector<HamiltonianTriplet> lower;
        for (int i = 0; i < m; ++i)
            for (int j = 0; j <= i; ++j) {
                A(i, j) = A(j, i) = compute_H_ij((*dets)[i], (*dets)[j], h1, eri);
                if (A(i, j) != 0.0) lower.emplace_back(i, j, A(i, j));
            }
        SparseHamiltonian H(m, m);
        H.setFromTriplets(lower.begin(), lower.end());
        const double exact = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(A).eigenvalues()[0];
        for (const auto& [mode, runs] : std::vector<std::pair<std::string, int>>{
                 {"lowest_diag", 1}, {"random", 40}, {"lowest_diag_noise", 40}}) {
            long steps = 0;
            int most = 0, unconverged = 0;
            double worst = 0.0;
            for (int r = 0; r < runs; ++r) {
                DavidsonSparseInfo info;
                auto [e, c] = davidson_sparse(H, m, 200, 0, {}, 1e-8, mode, &info);
                steps += info.iterations;
                most = std::max(most, info.iterations);
                unconverged += !info.converged;
                worst = std::max(worst, std::abs(e - exact));
            }
            std::cout << "hubbard ring dets=" << m << " mode=" << mode << " runs=" << runs
                      << " mean_steps=" << static_cast<double>(steps) / runs << " max_steps=" << most
                      << " unconverged=" << unconverged << std::scientific << std::setprecision(1)
                      << " max_error=" << worst << std::fixed << std::setprecision(3) << "\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_sparse_hamiltonian <integrals.bin> [N ...]\n";
        return 2;
    }
    // Large blocks always mapped and unmapped, so each build's peak shows in
    // the resident size instead of reusing memory freed by the previous one.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const BenchIntegrals ints = read_integral_file(argv[1], 24);
    std::vector<long> sizes;
    for (int a = 2; a < argc; ++a) sizes.push_back(std::stol(argv[a]));
    if (sizes.empty()) sizes = {10000, 30000, 100000};
    const int max_threads = omp_get_max_threads();
    std::vector<int> thread_counts;
    for (int t = 1; t < max_threads; t *= 2) thread_counts.push_back(t);
    thread_counts.push_back(max_threads);

    const std::vector<Det> space = full_space(ints.n, ints.n_alpha, ints.n_beta);
    std::cout << "full space: " << space.size() << " determinants, " << ints.n << " orbitals, "
              << max_threads << " threads\n";

    // Lowest diagonal energies first.
    std::vector<double> diag(space.size());
#pragma omp parallel for schedule(static)
    for (long i = 0; i < static_cast<long>(space.size()); ++i)
        diag[i] = compute_H_ij(space[i], space[i], ints.h1, ints.eri);
    std::vector<long> order(space.size());
    std::iota(order.begin(), order.end(), 0L);
    std::stable_sort(order.begin(), order.end(), [&](long a, long b) { return diag[a] < diag[b]; });

    std::cout << std::fixed << std::setprecision(3);
    for (long N : sizes) {
        if (N > static_cast<long>(space.size())) continue;
        std::vector<Det> dets;
        for (long k = 0; k < N; ++k) dets.push_back(space[order[k]]);
        double t1 = 0.0, cpu1 = 0.0;
        for (int t : thread_counts) {
            omp_set_num_threads(t);
            double best = 1e300, best_cpu = 0.0;
            long nnz = 0, peak_kb = 0;
            for (int rep = 0; rep < 3; ++rep) {
                const long before = status_kb("VmRSS:");
                reset_peak();
                const auto t0 = Clock::now();
                const double c0 = cpu_seconds();
                SparseHamiltonian H = build(dets, ints);
                const double wall = seconds_since(t0);
                if (wall < best) {
                    best = wall;
                    best_cpu = cpu_seconds() - c0;
                }
                nnz = H.nonZeros();
                peak_kb = std::max(peak_kb, status_kb("VmHWM:") - before);
            }
            if (t == 1) {
                t1 = best;
                cpu1 = best_cpu;
            }
            const double stored_mb = nnz * 12.0 / 1048576.0;
            std::cout << "build N=" << N << " threads=" << t << " time=" << best << "s nnz=" << nnz
                      << " nnz/s=" << std::setprecision(0) << nnz / best << std::setprecision(3)
                      << " speedup=" << t1 / best << " (target " << 0.6 * t << ")"
                      << " cpu/wall=" << best_cpu / best << " cpu_efficiency=" << cpu1 / best_cpu
                      << " peak=" << peak_kb / 1024.0 << "MiB stored=" << stored_mb
                      << "MiB ratio=" << peak_kb / 1024.0 / std::max(stored_mb, 1e-9) << "\n";
        }
    }

    ring_section();

    // Full space: build and Davidson at all threads.
    omp_set_num_threads(max_threads);
    const long before = status_kb("VmRSS:");
    reset_peak();
    const auto t0 = Clock::now();
    const SparseHamiltonian H = build(space, ints);
    const double t_build = seconds_since(t0);
    const long build_peak_kb = status_kb("VmHWM:") - before;
    std::ostringstream log;
    std::streambuf* saved = std::cout.rdbuf(log.rdbuf());
    const auto t2 = Clock::now();
    auto [e, c] = davidson_sparse(H, static_cast<int>(space.size()), 1000, 2, {}, 1e-5, "lowest_diag");
    const double t_dav = seconds_since(t2);
    std::cout.rdbuf(saved);
    const long peak_kb = status_kb("VmHWM:") - before;
    int iterations = 0;
    std::istringstream lines(log.str());
    for (std::string line; std::getline(lines, line);) iterations += line.find(": E=") != std::string::npos;
    std::cout << "full space build=" << t_build << "s nnz=" << H.nonZeros()
              << " davidson=" << t_dav << "s iterations=" << iterations
              << " stored=" << H.nonZeros() * 12.0 / 1048576.0 << "MiB build peak="
              << build_peak_kb / 1024.0 << "MiB solve peak=" << peak_kb / 1024.0 << "MiB\n";
    std::cout << std::setprecision(10) << "full_space seconds=" << t_build + t_dav
              << " energy=" << e + ints.e_core << " dets=" << space.size() << "\n";
    return 0;
}
