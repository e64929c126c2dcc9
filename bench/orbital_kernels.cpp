// Orbital-optimisation kernels on molecular integrals written by
// bench/integral_file.py (run it through bench/orbital_kernels.py).
//  - density route: connection lists, packed two-body density, generalized
//    Fock matrix with the pair gradient, and the exact Hessian diagonal, for
//    n = 20..40 active orbitals and 10^3..10^5 determinants (a CISDT-like
//    list grown from the Hartree-Fock determinant by excitations), at 1, 2, 4
//    and all threads, with the peak memory of the packed build against the
//    (T + 1) L doubles of its per-thread arrays; the peer is the all-pairs
//    compute_orbital_gradient on the same expansion (route = lists + packed
//    density + gamma + Fock with gradient, against it);
//  - integral rotation: rotate_orbital_integrals against transform_integrals'
//    full route and against the slab-by-slab variant of the same four
//    quarter transforms, at n = 32..64, in GFLOP/s of 4 n^5.
//
// usage: bench_orbital_kernels <integrals.bin> [--orbitals n ...] [--dets N ...]
//                              [--rotation n ...]
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <omp.h>

#include <Eigen/Dense>

#include "core/determinant_hash.hpp"
#include "core/excitations.hpp"
#include "core/slater_condon.hpp"
#include "hamiltonian/integral_transform.hpp"
#include "orbitals/connection_lists.hpp"
#include "orbitals/orbital_gradient_exact.hpp"
#include "orbitals/orbital_rotation.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "orbitals/orbopt_fock.hpp"

#include "integral_file.hpp"
#include "process_usage.hpp"

using namespace velnor_core;
using Det = Determinant<1>;
using Clock = std::chrono::steady_clock;

namespace {

// Times the orbital-optimisation kernels and prints one table row per thread count. main reads the
// molecule, runs density_route for each orbital and determinant count that fits it, then runs
// rotation, which draws random integrals and so takies no data from the file. Both change the
// OpenMP thread count for the whole process; they rely on thread_counts ending with the full
// count, since that is the value the next omp_get_max_threads call sees. Inside density_route the
// kernels run in a fixed order, because each one reads what an earlier one left in the lists, the
// density object or the Fock matrix.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs f repeat times and keeps the shortest wall time, which filters out cold caches and
// interruptions. The effects of f remain, so callers go on to use what its last run left in the
// captured variables. With repeat below 1, f never runs and the result is 1e300.
template <class F>
double best_seconds(int repeat, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

// The first n orbitals of the molecule's integrals.
BenchIntegrals truncate(const BenchIntegrals& in, int n) {
    BenchIntegrals out;
    out.n = n;
    // The electron counts carry over unchanged while the orbital space shrinks, so n has to leave
    // room for them. It must also not exceed in.n, or the copies below read past the input.
    out.n_alpha = in.n_alpha;
    out.n_beta = in.n_beta;
    out.h1.assign(n, std::vector<double>(n));
    out.eri.resize(static_cast<std::size_t>(n) * n * n * n);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) {
            out.h1[p][q] = in.h1[p][q];
            for (int r = 0; r < n; ++r)
                for (int s = 0; s < n; ++s)
                    out.eri[eri_index(n, p, q, r, s)] = in.eri[eri_index(in.n, p, q, r, s)];
        }
    return out;
}

// Hartree-Fock determinant, its excitations, then theirs, in generation order.
std::vector<Det> grown_list(int n, int na, int nb, std::size_t count) {
    std::vector<Det> dets{generate_reference_det<unsigned long>(na, nb)};
    std::unordered_set<Det, DeterminantHash> seen(dets.begin(), dets.end());
    // dets is both the result and the work queue: k walks it while new determinants are appended
    // behind, which gives the generation order. An index is used because push_back may move the
    // storage. The walk ends at count, or earlier when no new determinant turns up, so the list
    // can be shorter than asked.
    for (std::size_t k = 0; k < dets.size() && dets.size() < count; ++k)
        for (const Det& d : generate_excitations(dets[k], n)) {
            if (dets.size() >= count) break;
            // Different parents reach the same determinant; insert reports false for a repeat, so
            // each one enters the list once. The reference was put into seen at the start and
            // cannot come back either.
            if (seen.insert(d).second) dets.push_back(d);
        }
    return dets;
}

// Gives 1, 2 and 4 where they lie below the maximum, then the maximum: 8 yields 1, 2, 4, 8 and 4
// yields 1, 2, 4 without a repeat. The list starts at 1, which density_route needs for its
// speed-up base.
std::vector<int> thread_counts() {
    const int max_threads = omp_get_max_threads();
    std::vector<int> t;
    for (int x : {1, 2, 4})
        if (x < max_threads) t.push_back(x);
    t.push_back(max_threads);
    return t;
}

void density_route(const BenchIntegrals& all, int n, std::size_t count) {
    const BenchIntegrals ints = truncate(all, n);
    const std::vector<Det> dets = grown_list(n, ints.n_alpha, ints.n_beta, count);
    std::vector<double> coeffs(dets.size());
    // The fixed seed gives the same coefficients in each run, so timings of the same size are
    // comparable.
    std::mt19937 rng(1);
    std::normal_distribution<double> g;
    for (double& c : coeffs) c = g(rng) / std::sqrt(static_cast<double>(dets.size()));
    // Index 0 is the reference determinant, the first entry of grown_list. The random rest has
    // squares summing to about 1, so the squared norm of the expansion ends near 2.
    coeffs[0] = 1.0;
    const double L = static_cast<double>(packed_2rdm_size(n));
    std::cout << "\n== n=" << n << " dets=" << dets.size() << " (" << ints.n_alpha << "+"
              << ints.n_beta << " electrons), packed L=" << static_cast<long>(L)
              << " doubles = " << L * 8 / 1048576.0 << " MiB, load " << load_average() << "\n";
    std::cout << "threads  lists_s  pairs/det  packed_s  fock+grad_s  hess_diag_s  peak_MiB  "
                 "(T+1)L_MiB  ratio  all_pairs_s  all_pairs/route\n";
    // One-thread times of lists, packed density, Fock and Hessian, stored in the first pass and
    // divided by the times of the later ones.
    double base[4] = {0, 0, 0, 0};
    for (int t : thread_counts()) {
        omp_set_num_threads(t);
        ConnectionLists lists;
        const double s_lists = best_seconds(2, [&] { lists = build_connection_lists(dets, n); });
        std::size_t entries = 0;
        for (const auto& l : lists) entries += l.size();
        OrbOptDensities<unsigned long> d(dets, coeffs, n, ints.n_alpha, ints.n_beta);
        // The lists and the density object already exist here, so where the restart works, peak
        // minus rss0 covers only what the packed build adds. The peak has to be read before any
        // later kernel allocates.
        reset_peak_memory();
        const double rss0 = resident_memory_mib();
        const double s_packed = best_seconds(2, [&] {
            // Asks the vector to give its storage back, so that the second run does not hold the
            // first result while it builds its own.
            d.packed_2rdm.clear();
            d.packed_2rdm.shrink_to_fit();
            d.build_packed_2rdm(lists);
        });
        const double peak = peak_memory_mib() - rss0;
        // Must follow the packed build and precede generalized_fock, which reads d.gamma. The
        // timed call further down repeats it only to get its cost.
        gamma_from_packed_2rdm(d);
        Eigen::MatrixXd F(n, n);
        const RotationPairs pairs = rotation_pairs(n);
        const std::int64_t m = static_cast<std::int64_t>(pairs.size());
        Eigen::VectorXd gv(m), hv(m);
        const double s_fock = best_seconds(2, [&] {
            generalized_fock(d.gamma, d, ints.h1, ints.eri, n, F);
            rotation_pair_gradient(pairs, m, gv, F);
        });
        // Reads the Fock matrix F left by the step above, so the two cannot change places.
        const double s_hess = best_seconds(2, [&] {
            gradient_hessian_diag_pairs(ints.h1, ints.eri, n, pairs, d, F, m, gv, hv);
        });
        // One packed array per thread plus one more, in MiB. With L = 1000000 and t = 4 this is 5
        // * 8000000 / 1048576 = 38.1.
        const double estimate = (t + 1) * L * 8 / 1048576.0;
        const double s_gamma = best_seconds(1, [&] { gamma_from_packed_2rdm(d); });
        // The all-pairs peer scans N^2 pairs; skipped above 2 10^4 determinants.
        const double s_peer = dets.size() > 20000 ? 0.0 : best_seconds(1, [&] {
            compute_orbital_gradient(dets, coeffs, ints.h1, ints.eri, n, 0, {});
        });
        // The Hessian diagonal is not part of this sum. A skipped peer has time 0.0, so its ratio
        // prints as 0.0, which is a marker and not a measurement.
        const double s_route = s_lists + s_packed + s_gamma + s_fock;
        std::cout << std::setw(7) << t << std::fixed << std::setprecision(4) << std::setw(9)
                  << s_lists << std::setw(11) << std::setprecision(1)
                  << static_cast<double>(entries) / dets.size() << std::setprecision(4)
                  << std::setw(10) << s_packed << std::setw(13) << s_fock << std::setw(13)
                  << s_hess << std::setprecision(1) << std::setw(10) << peak << std::setw(12)
                  << estimate << std::setprecision(2) << std::setw(7) << peak / estimate
                  << std::setprecision(4) << std::setw(13) << s_peer << std::setprecision(1)
                  << std::setw(17) << s_peer / s_route;
        if (t == 1) {
            base[0] = s_lists;
            base[1] = s_packed;
            base[2] = s_fock;
            base[3] = s_hess;
            std::cout << "\n";
        } else {
            // The last figure is the parallel efficiency of the packed build: 8 s on one thread
            // and 2.5 s on four give a speed-up of 3.2, so 0.8 x threads.
            std::cout << "   speed-up lists " << base[0] / s_lists << " packed "
                      << base[1] / s_packed << " fock " << base[2] / s_fock << " hess "
                      << base[3] / s_hess << " (" << (base[1] / s_packed) / t
                      << " x threads for packed)\n";
        }
        std::cout.unsetf(std::ios::fixed);
    }
}

// The same four quarter transforms, the middle two as slab products.
std::vector<double> slab_route(const std::vector<double>& eri, const Eigen::MatrixXd& U, int n) {
    using Eigen::Map;
    using Eigen::MatrixXd;
    // Eigen maps are column-major, so in an n3 by n1 map the column is the slowest of the four
    // indices. The products transform one index each, from the slowest to the fastest.
    const Eigen::Index n1 = n, n2 = n1 * n1, n3 = n2 * n1;
    // The two buffers swap roles at each step, because a noalias product must not write to the
    // memory it reads. After four steps the result is back in a.
    std::vector<double> a(eri), b(a.size());
    Map<MatrixXd>(b.data(), n3, n1).noalias() = Map<const MatrixXd>(a.data(), n3, n1) * U;
#pragma omp parallel for schedule(static)
    // Each slab is a separate block of n3 values, so threads never write to the same element. This
    // loop has n slabs to share and the next one n^2: 32 and 1024 for n = 32.
    for (Eigen::Index s = 0; s < n1; ++s)
        Map<MatrixXd>(a.data() + s * n3, n2, n1).noalias() =
            Map<const MatrixXd>(b.data() + s * n3, n2, n1) * U;
#pragma omp parallel for schedule(static)
    for (Eigen::Index s = 0; s < n2; ++s)
        Map<MatrixXd>(b.data() + s * n2, n1, n1).noalias() =
            Map<const MatrixXd>(a.data() + s * n2, n1, n1) * U;
    // The fastest index is now the row, so U acts from the left and transposed; this is the same
    // sum over the rows of U as in the other steps.
    Map<MatrixXd>(a.data(), n1, n3).noalias() =
        U.transpose() * Map<const MatrixXd>(b.data(), n1, n3);
    return a;
}

// Compares three ways to rotate the integrals, at each thread count, on the same random input.
// Memory grows as n^4: one eri array takes 128 MiB at n = 64, and several are alive at once.
void rotation(int n) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    OneBodyIntegrals h1(n, std::vector<double>(n));
    for (auto& r : h1)
        for (double& v : r) v = u(rng);
    std::vector<double> eri(static_cast<std::size_t>(n) * n * n * n);
    // The values are drawn independently and so lack the permutation symmetry of real integrals.
    for (double& v : eri) v = u(rng);
    // One parameter per orbital pair, 496 for n = 32; the length has to match rotation_pairs(n).
    Eigen::VectorXd x(n * (n - 1) / 2);
    for (Eigen::Index k = 0; k < x.size(); ++k) x[k] = 0.1 * u(rng);
    const Eigen::MatrixXd U = rotation_from_step(x, rotation_pairs(n), n);
    OneBodyIntegrals Urows(n, std::vector<double>(n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) Urows[i][j] = U(i, j);
    // Each quarter transform takes n^5 multiply-adds, so n = 32 counts 268435456 operations. The
    // one-body part is not counted.
    const double flop = 4.0 * std::pow(static_cast<double>(n), 5) * 2.0;  // multiply-adds x 2
    std::cout << "\n== rotation n=" << n << ", load " << load_average() << "\n";
    std::cout << "threads  rotate_GF/s  transform_full_GF/s  ratio  slab_GF/s  rotation_from_step_ms\n";
    for (int t : thread_counts()) {
        omp_set_num_threads(t);
        OneBodyIntegrals h_out;
        std::vector<double> e_out;
        const double s_rot = best_seconds(3, [&] { rotate_orbital_integrals(h1, eri, U, h_out, e_out); });
        const double s_full = best_seconds(3, [&] { transform_integrals(h1, eri, Urows, {}); });
        std::vector<double> e_slab;
        const double s_slab = best_seconds(3, [&] { e_slab = slab_route(eri, U, n); });
        // Largest element-wise gap between the rotated and the slab result, printed with the row
        // to show that both routes compute the same tensor.
        double diff = 0.0;
        for (std::size_t k = 0; k < e_out.size(); ++k) diff = std::max(diff, std::abs(e_out[k] - e_slab[k]));
        const double s_step = best_seconds(3, [&] { rotation_from_step(x, rotation_pairs(n), n); });
        std::cout << std::setw(7) << t << std::fixed << std::setprecision(2) << std::setw(13)
                  << flop / s_rot / 1e9 << std::setw(21) << flop / s_full / 1e9 << std::setw(7)
                  << s_full / s_rot << std::setw(11) << flop / s_slab / 1e9 << std::setw(12)
                  << s_step * 1e3 << "   (|slab - rotate| " << std::scientific
                  << std::setprecision(1) << diff << ")\n";
        std::cout.unsetf(std::ios::floatfield);
    }
}

// Collects the numbers after flag up to the next argument that starts with a minus sign, and goes
// on collecting if the flag appears again. "--orbitals 20 30 --dets 1000" gives 20 and 30 for
// --orbitals. A missing flag gives an empty list, which main replaces with defaults; std::stol
// throws on text that is no number.
std::vector<long> numbers_after(int argc, char** argv, const char* flag) {
    std::vector<long> out;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], flag) != 0) continue;
        for (int b = a + 1; b < argc && argv[b][0] != '-'; ++b) out.push_back(std::stol(argv[b]));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_orbital_kernels <integrals.bin> [--orbitals n ...] "
                     "[--dets N ...] [--rotation n ...]\n";
        return 2;
    }
    const BenchIntegrals all = read_integral_file(argv[1], 64);
    std::vector<long> orbitals = numbers_after(argc, argv, "--orbitals");
    std::vector<long> sizes = numbers_after(argc, argv, "--dets");
    std::vector<long> rot = numbers_after(argc, argv, "--rotation");
    if (orbitals.empty()) orbitals = {20, 30, 40};
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    if (rot.empty()) rot = {32, 48, 64};
    std::cout << "molecule: " << all.n << " orbitals, " << all.n_alpha << "+" << all.n_beta
              << " electrons; " << omp_get_max_threads() << " threads at most\n";
    // truncate can only cut the molecule down, so larger counts are passed over without a message:
    // with 30 orbitals the default 40 does not run.
    for (long n : orbitals)
        for (long N : sizes)
            if (n <= all.n) density_route(all, static_cast<int>(n), static_cast<std::size_t>(N));
    for (long n : rot) rotation(static_cast<int>(n));
    return 0;
}
