// Pool building around a core wave function of a realistic system (integrals
// written by bench/pool_build.py): wall time, peak memory and thread scaling
// of the streaming ("heat_bath") and PT2 ("heat_bath_pt2") modes.
//
// usage: bench_pool_build <integrals.bin> [--core 1000,10000]
//                         [--target 100000,1000000] [--threads 1,2,4,8]
//                         [--modes heat_bath,heat_bath_pt2] [--threshold 1e-3]
// The core is the reference and its strongest single and double excitations,
// with first-order coefficients. Targets: speed-up >= 0.6 x threads; peak
// memory of the PT2 mode within 3x of the final pool's own size.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/determinant.hpp"
#include "core/slater_condon.hpp"
#include "screening/double_excitation_table.hpp"
#include "screening/pool_build.hpp"
#include "screening/sparsity_detection.hpp"

#include "integral_file.hpp"
#include "process_usage.hpp"

using namespace velnor_core;
using Clock = std::chrono::steady_clock;

namespace {

// Times pool_build around a prepared core and prints one row per core size, mode, target and
// thread count. main parses the options, reads the integrals and picks the determinant width; run
// then computes the sparsity data and the double-excitation table once and lends them to each
// pool_build call, which keeps their cost out of the timings. For each core size it selects a core
// from the reference, gives it normalized first-order coefficients and passes both to the timed
// calls. The OpenMP thread count is process-wide state that run changes for each row and restores
// at the end.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Splits at commas, skips empty items and reads each number through a double, so that exponents
// work for integer types as well: "1e3,,10000" gives 1000 and 10000. The cast drops fractions, and
// text that is no number becomes 0.
template <class T>
std::vector<T> parse_list(const std::string& text) {
    std::vector<T> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.empty()) continue;
        std::stringstream is(item);
        double v = 0;
        is >> v;
        out.push_back(static_cast<T>(v));
    }
    return out;
}

// Defaults for a run; an option on the command line replaces the whole list. The first entry of
// threads is the base of the speed-up column, so its order matters.
struct Options {
    std::vector<std::uint64_t> core = {1000, 10000};
    std::vector<std::uint64_t> target = {100000, 1000000};
    std::vector<int> threads = {1, 2, 4, 8};
    std::vector<std::string> modes = {"heat_bath", "heat_bath_pt2"};
    double threshold = 1e-3;
};

// The pool as a list of determinants, and with the map that holds it while
// it is built (determinant, score and one control byte per entry).
template <class W>
double pool_list_mib(std::size_t n) {
    return n * static_cast<double>(sizeof(DeterminantT<W>)) / (1024.0 * 1024.0);
}
template <class W>
double pool_with_map_mib(std::size_t n) {
    // Each entry counts two determinants, one in the list and one in the map. With 16-byte
    // determinants that is 2 * 16 + 8 + 1 = 41 bytes, or 39.1 MiB for a million entries. Spare
    // capacity is not included.
    return n * (2.0 * sizeof(DeterminantT<W>) + sizeof(double) + 1.0) / (1024.0 * 1024.0);
}

template <class W>
int run(const BenchIntegrals& ints, const Options& opt) {
    using Det = DeterminantT<W>;
    // Saved before the loops change the setting, for the heading and for the restore at the end.
    const int max_threads = omp_get_max_threads();
    auto t0 = Clock::now();
    const SparsityInfo sparsity = detect_sparsity(ints.n, ints.h1, ints.eri);
    const DoubleExcTable table = precompute_double_exc_table(ints.n, ints.eri, {}, 1e-10);
    std::printf("orbitals %d, electrons %d+%d, words per string %d, threads available %d\n",
                ints.n, ints.n_alpha, ints.n_beta, kWords<W>, max_threads);
    std::printf("integral analysis and double-excitation table: %.2f s, RSS %.0f MiB\n\n",
                since(t0), resident_memory_mib());

    const Det ref = generate_reference_det<W>(ints.n_alpha, ints.n_beta);
    // Used twice: in the energy denominators of the core coefficients and as e0 of the timed
    // calls.
    const double e_ref = compute_H_ij(ref, ref, ints.h1, ints.eri);

    std::printf("%-14s %6s %8s %3s %9s %10s %8s %8s %8s %6s %5s %8s %8s %9s %9s\n", "mode",
                "core", "target", "thr", "pool", "threshold", "seconds", "speedup", "cpu s",
                "cores", "load", "peak MiB", "list MiB", "peak/list", "peak/+map");
    for (std::uint64_t n_core : opt.core) {
        // Core: the reference and its strongest connections, first-order coefficients.
        PoolBuildConfig core_cfg;
        // The core comes from the same pool_build, started from the reference alone. From the
        // second core size on, this untimed call runs with the last thread count the loops below
        // have set.
        core_cfg.max_rounds = 1;
        core_cfg.strict_target_size = true;
        const auto core =
            pool_build(std::vector<Det>{ref}, {}, ints.n, ints.h1, ints.eri, 1e-2, n_core, {}, 0,
                       core_cfg, &sparsity, &table)
                .first;
        std::vector<double> coeffs(core.size());
        double norm = 0.0;
        for (std::size_t i = 0; i < core.size(); ++i) {
            if (core[i] == ref) {
                coeffs[i] = 1.0;
            } else {
                const double h = compute_H_ij(ref, core[i], ints.h1, ints.eri);
                const double d = e_ref - compute_H_ij(core[i], core[i], ints.h1, ints.eri);
                // First-order coefficient: coupling to the reference over the energy gap. A gap
                // within 1e-3 of zero is replaced by 1e-3 with its sign kept, so the quotient
                // stays bounded: h = 0.01 and d = -0.0002 give -10. A gap of exactly zero counts
                // as positive.
                coeffs[i] = h / (std::fabs(d) > 1e-3 ? d : (d < 0 ? -1e-3 : 1e-3));
            }
            norm += coeffs[i] * coeffs[i];
        }
        // norm is the sum of squares, so dividing by its root makes the squares of the
        // coefficients add up to 1.
        for (double& c : coeffs) c /= std::sqrt(norm);

        for (const std::string& mode : opt.modes) {
            for (std::uint64_t target : opt.target) {
                double t_one = 0.0;
                for (int threads : opt.threads) {
                    PoolBuildConfig cfg;
                    cfg.screening_mode = mode;
                    cfg.e0 = e_ref;
                    omp_set_num_threads(threads);
                    // The order of these readings matters: the peak restarts before base is taken,
                    // and the load and CPU readings come before the clock starts, so that reading
                    // them adds nothing to the wall time.
                    reset_peak_memory();
                    const double base = resident_memory_mib();
                    const std::string load = load_average();
                    const double cpu0 = process_cpu_seconds();
                    const auto start = Clock::now();
                    const auto result = pool_build(core, coeffs, ints.n, ints.h1, ints.eri,
                                                   opt.threshold, target, {}, 0, cfg, &sparsity,
                                                   &table);
                    // Taken first after the call, so that the readings below do not count as run
                    // time.
                    const double seconds = since(start);
                    const double cpu = process_cpu_seconds() - cpu0;
                    // base already includes the integrals, the table and the core, so this is the
                    // growth during the call, with the returned pool in it.
                    const double peak = peak_memory_mib() - base;
                    // Scales the first thread count to one thread as if it ran with perfect
                    // efficiency. A list that starts at 4 threads with 5 s gives t_one = 20 s, so
                    // that row shows a speed-up of 4.00.
                    if (threads == opt.threads.front()) t_one = seconds * threads;
                    const double list = pool_list_mib<W>(result.first.size());
                    const double with_map = pool_with_map_mib<W>(result.first.size());
                    std::printf("%-14s %6zu %8llu %3d %9zu %10.3e %8.2f %8.2f %8.2f %6.2f %5s "
                                "%8.0f %8.1f %9.2f %9.2f\n",
                                mode.c_str(), core.size(), static_cast<unsigned long long>(target),
                                threads, result.first.size(), result.second, seconds,
                                t_one / seconds, cpu, cpu / seconds, load.c_str(), peak, list,
                                peak / list, peak / with_map);
                    // Rows can be far apart in time; flushing shows each one when it is done, even
                    // through a pipe.
                    std::fflush(stdout);
                }
            }
        }
    }
    omp_set_num_threads(max_threads);
    std::printf("\nspeedup: against the first thread count (scaled to one thread); target "
                ">= 0.6 x threads. cores: CPU time over wall time, the cores the run got (the "
                "machine's load average beside it: on a busy machine the speed-up is bounded "
                "by the free cores).\npeak: growth of the resident memory during the call; "
                "peak/list over the final pool as a determinant list, peak/+map over the list "
                "and the map entries that hold it; PT2 target <= 3.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <integrals.bin> [--core a,b] [--target a,b] [--threads a,b] "
                     "[--modes m1,m2] [--threshold t]\n",
                     argv[0]);
        return 2;
    }
    Options opt;
    // Options are read as key and value pairs after the file name. An unknown key is passed over
    // together with its value, and a last key without a value is not read.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--core")
            opt.core = parse_list<std::uint64_t>(value);
        else if (key == "--target")
            opt.target = parse_list<std::uint64_t>(value);
        else if (key == "--threads")
            opt.threads = parse_list<int>(value);
        else if (key == "--modes") {
            // The defaults have to go first, since push_back would add to them. Modes are split
            // here because parse_list reads numbers; unlike there, empty items are kept.
            opt.modes.clear();
            std::stringstream ss(value);
            std::string m;
            while (std::getline(ss, m, ',')) opt.modes.push_back(m);
        } else if (key == "--threshold")
            opt.threshold = std::atof(value.c_str());
    }
    // The two-word string sets the largest orbital count accepted; read_integral_file throws
    // beyond it.
    const BenchIntegrals ints = read_integral_file(argv[1], kMaxOrbitals<SpinString<2>>);
    // Takes the one-word string whenever the orbitals fit, which keeps determinants smaller; the
    // printed list sizes depend on this choice.
    if (ints.n <= kMaxOrbitals<SpinString<1>>) return run<SpinString<1>>(ints, opt);
    return run<SpinString<2>>(ints, opt);
}
