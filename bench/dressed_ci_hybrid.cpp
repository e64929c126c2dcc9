// Hybrid dressed CI on a core space written by bench/dressed_ci.py: one full
// call per mode (stored entries, then enumeration in every action) with its
// log lines, energy and peak memory against the estimate, then the build and
// query seconds per action at each thread count, and the preparation.
//
//   bench_dressed_ci_hybrid integrals.bin core.bin [--threads 1,2,4,8]
//       [--width W] [--depth d] [--eps e] [--q q] [--actions k]
//
// core.bin: int64 N, then N alpha and N beta strings (uint64), N coefficients
// and the variational energy (float64, without the core energy).
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fast_expansion/dressed_hybrid.hpp"
#include "integral_file.hpp"
#include "process_usage.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using Det = DeterminantT<unsigned long>;

namespace {

// dets and coeffs run in parallel: coeffs[i] belongs to dets[i].
struct Core {
    std::vector<Det> dets;
    std::vector<double> coeffs;
    double energy = 0.0;
};

// Reads the arrays in file order, alpha strings, beta strings, coefficients, energy, and only then
// joins the two string arrays into determinants. It throws instead of returning a partly filled
// core.
Core read_core(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::int64_t n = 0;
    // The count is checked before it sizes any array, so an empty or negative one stops here.
    if (!in.read(reinterpret_cast<char*>(&n), 8) || n < 1) throw std::runtime_error("bad " + path);
    std::vector<unsigned long> a(n), b(n);
    Core c;
    c.coeffs.resize(n);
    in.read(reinterpret_cast<char*>(a.data()), 8 * n);
    in.read(reinterpret_cast<char*>(b.data()), 8 * n);
    in.read(reinterpret_cast<char*>(c.coeffs.data()), 8 * n);
    in.read(reinterpret_cast<char*>(&c.energy), 8);
    // A stream that has failed once stays failed, so this single test covers the four reads above.
    if (!in) throw std::runtime_error(path + " is too short");
    for (std::int64_t i = 0; i < n; ++i) c.dets.push_back({a[i], b[i]});
    return c;
}

std::vector<int> int_list(const char* s) {
    std::vector<int> out;
    std::stringstream in(s);
    std::string x;
    while (std::getline(in, x, ',')) out.push_back(std::atoi(x.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s integrals.bin core.bin [--threads 1,2,4,8] [--width W] "
                             "[--depth d] [--eps e] [--q q] [--actions k]\n", argv[0]);
        return 2;
    }
    std::vector<int> threads = {1, 2, 4, 8};
    PT2Config<unsigned long> cfg;
    cfg.dressed_sketch_width = 1 << 18;
    cfg.eps_hc_filter = 1e-5;
    cfg.dressed_query_norm_target = 1.0;
    cfg.dressed_davidson_energy_tol = 1e-6;
    int actions = 3;
    // Options come in pairs after the two file names. An unknown option is skipped with its value.
    for (int a = 3; a + 1 < argc; a += 2) {
        const std::string k = argv[a];
        if (k == "--threads") threads = int_list(argv[a + 1]);
        else if (k == "--width") cfg.dressed_sketch_width = std::atoll(argv[a + 1]);
        else if (k == "--depth") cfg.sketch_depth = std::atoi(argv[a + 1]);
        else if (k == "--eps") cfg.eps_hc_filter = std::atof(argv[a + 1]);
        else if (k == "--q") cfg.dressed_query_norm_target = std::atof(argv[a + 1]);
        else if (k == "--actions") actions = std::atoi(argv[a + 1]);
    }
    const BenchIntegrals ints = read_integral_file(argv[1], 64);
    const Core core = read_core(argv[2]);
    const std::size_t N = core.dets.size();
    // Taken before any call to omp_set_num_threads, because the action loop below lowers the
    // setting and each mode has to start again from the full number.
    const int max_threads = omp_get_max_threads();
    std::printf("N=%zu n_orb=%d threads=%d width=%lld depth=%zu eps=%.1e q=%.4f load=%s\n", N,
                ints.n, max_threads, static_cast<long long>(cfg.dressed_sketch_width),
                cfg.sketch_depth, cfg.eps_hc_filter, cfg.dressed_query_norm_target,
                load_average().c_str());
    DavidsonParams dp;
    dp.verbose = 0;
    dp.residual_tol = 1e-5;

    // Memory of the core Hamiltonian alone (index, diagonal, cache).
    reset_peak_memory();
    // Peaks are reported as growth over the memory resident at this point, which leaves out the
    // integrals and the core already loaded.
    double base = resident_memory_mib();
    double core_mib = 0.0;
    {
        // The inner scope frees this Hamiltonian before the full calls. The peak is read while it
        // is still alive, and the difference enters the estimate as core_mib.
        const DressedCoreHamiltonian<unsigned long> h(core.dets, ints.h1, ints.eri, ints.n);
        core_mib = peak_memory_mib() - base;
    }

    for (const bool stored : {true, false}) {
        const char* mode = stored ? "psf" : "onthefly";
        // The memory limit selects the mode: a limit far beyond any machine lets the entries be
        // stored, and a limit of zero leaves enumeration.
        cfg.psf_max_memory_gb = stored ? 1e9 : 0.0;
        cfg.verbose = 1;
        omp_set_num_threads(max_threads);
        reset_peak_memory();
        // The baseline is read again for each mode, since what is resident has changed after the
        // Hamiltonian above and after the first mode.
        base = resident_memory_mib();
        const double t0 = now();
        const auto r = compute_dressed_ci_hybrid(core.dets, core.coeffs, core.energy, ints.h1,
                                                 ints.eri, ints.n, cfg, dp);
        const double wall = now() - t0;
        // This must come before the second preparation below, whose allocations would otherwise
        // count towards the peak of the full call.
        const double peak = peak_memory_mib() - base;
        std::fflush(stdout);

        // The dressing data once more, for actions at each thread count.
        CoreOrbitalLists lists;
        lists.build(core.dets, ints.h1, ints.eri.data(), ints.n);
        BloomFilter<unsigned long> bloom;
        bloom.init(N, cfg.bloom_fp_rate);
        // Each core determinant goes into the filter before the dressing is put together with it.
        for (const Det& d : core.dets) bloom.insert(d);
        const std::vector<std::size_t> query = dressed_query_set(core.coeffs, cfg.dressed_query_norm_target);
        const CountSketch reference(cfg.dressed_sketch_width, cfg.sketch_depth, cfg.sketch_seed);
        const HybridDressing<unsigned long> h{
            core.dets, core.coeffs, lists,
            {ints.h1, ints.eri.data(), ints.n, core.energy, cfg.eps_hc_filter,
             cfg.intruder_threshold, bloom},
            query, reference};
        const DressedCoreHamiltonian<unsigned long> hcc(core.dets, ints.h1, ints.eri, ints.n);
        // Starts as a copy of the plain diagonal. The preparation gets both, the plain one from
        // hcc and this one to write to.
        std::vector<double> dressed = hcc.diagonal();
        std::optional<PsfStore> psf;
        // Holds the start time first and the elapsed time after the preparation.
        double t_prep = now();
        if (stored)
            psf = dressed_psf_prepare_region(h, hcc.diagonal(), dressed, max_threads);
        else
            dressed_kii_region(h, hcc.diagonal(), dressed, max_threads);
        t_prep = now() - t_prep;

        const std::size_t cells = reference.width * reference.depth;
        const double psf_mib = psf ? static_cast<double>(psf->memory_bytes()) / 1048576.0 : 0.0;
        // The estimate adds the core Hamiltonian, twice the stored entries, one sketch-sized table
        // per thread plus two more, and 2 * max_subspace vectors of N doubles. For width 262144,
        // depth 3 and 8 threads the tables take 10 * 6 MiB = 60 MiB.
        const double estimate = core_mib + psf_mib * 2.0 +
                                (2.0 + max_threads) * static_cast<double>(cells) * 8.0 / 1048576.0 +
                                2.0 * dp.max_subspace * static_cast<double>(N) * 8.0 / 1048576.0;
        std::printf("RESULT mode=%s E_var=%.10f E_dressed=%.10f iters=%d converged=%d "
                    "wall=%.3f peak_mib=%.1f estimate_mib=%.1f ratio=%.2f prep=%.3f "
                    "psf_entries=%zu query=%zu\n",
                    mode, core.energy, r.energy_dressed, r.davidson_iters, r.davidson_converged ? 1 : 0,
                    wall, peak, estimate, peak / estimate, t_prep, psf ? psf->entries() : 0,
                    query.size());

        std::vector<double> sigma(N);
        double build1 = 0.0, query1 = 0.0;
        for (int t : threads) {
            omp_set_num_threads(t);
            // Built from the same width, depth and seed as reference, so the two sketches match in
            // shape and seed.
            CountSketch temp(cfg.dressed_sketch_width, cfg.sketch_depth, cfg.sketch_seed);
            // Made anew for every thread count, because its size depends on t.
            ScatterTables scatter(t, cells);
            HybridActionStats stats;
            // The pointer to the stored entries is null in the second mode. psf has to outlive
            // state, which does not own it.
            HybridActionState<unsigned long> state{h, hcc, psf ? &*psf : nullptr, temp, scatter, t, stats};
            double best_build = 1e300, best_query = 1e300, best_total = 1e300;
            for (int k = 0; k < actions; ++k) {
                // stats keeps adding up over the actions, so the time of one action is the
                // difference from these starting values.
                const double b0 = stats.build_seconds, q0 = stats.query_seconds;
                const double a0 = now();
                // The input vector is the core coefficients each time, so the actions repeat the
                // same work and the smallest time is a fair measure of it.
                dressed_hybrid_sigma(state, core.coeffs.data(), sigma.data(), N);
                best_total = std::min(best_total, now() - a0);
                best_build = std::min(best_build, stats.build_seconds - b0);
                // The three minima are taken separately and may come from different actions, so
                // build and query need not add up to less than the printed action time in a fixed
                // way.
                best_query = std::min(best_query, stats.query_seconds - q0);
            }
            // The first thread count in the list is the reference for the speed-ups of this mode.
            if (t == threads.front()) {
                build1 = best_build;
                query1 = best_query;
            }
            // The speed-up covers build plus query only, not the rest of the action. The
            // per-thread figure is relative to the first thread count: a speed-up of 6 on 8
            // threads gives 0.75 when the list starts at 1, and a speed-up of 3 on 8 threads gives
            // 0.75 when it starts at 2.
            const double dress1 = build1 + query1, dress = best_build + best_query;
            std::printf("ACTION mode=%s threads=%d build=%.4f query=%.4f action=%.4f "
                        "speedup=%.2f per_thread=%.2f\n",
                        mode, t, best_build, best_query, best_total, dress1 / dress,
                        dress1 / dress / t * threads.front());
            std::fflush(stdout);
        }
    }
    return 0;
}
