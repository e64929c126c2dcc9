// Fast-expansion products on the full determinant space of a molecule (an
// integral file from bench/integral_file.py): index and diagonal build times,
// then seconds per product and determinants per second of every on-the-fly
// mode, the block mode per vector, the connection cache (build, product,
// memory against 12 nnz + 8 N), row-slice speed-up against one thread, and
// plain against sparse Davidson. Driven by bench/fast_expansion_sigma.py.
// With --dets, the space is the file's determinants (pairs of uint64 alpha
// and beta strings) instead of the full space.
//
//   bench_fast_expansion_sigma integrals.bin [repeats] [--no-cache] [--no-solve]
//                              [--dets FILE] [--only mode,mode,...]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <omp.h>

#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/davidson.hpp"
#include "fast_expansion/sigma.hpp"
#include "fast_expansion/sparse_davidson.hpp"
#include "integral_file.hpp"
#include "process_usage.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using Det = DeterminantT<unsigned long>;

namespace {

// Lists the strings with n_el set bits in rising order. For 4 orbitals and 2 electrons these are
// 3, 5, 6, 9, 10 and 12; the next value, 17, is past the limit of 16 and ends the loop.
std::vector<unsigned long> strings_of(int n_orb, int n_el) {
    std::vector<unsigned long> out;
    // Zero electrons have exactly one string, the empty one. The loop below would not start from s
    // = 0 and would leave the whole determinant space empty.
    if (n_el == 0) return {0UL};
    unsigned long s = (1UL << n_el) - 1UL;
    const unsigned long limit = n_orb == 64 ? ~0UL : (1UL << n_orb);
    while (s < limit && s != 0) {
        out.push_back(s);
        // c is the lowest set bit, and adding it carries through the lowest run of ones. The next
        // line puts the rest of that run back at the bottom. For s = 6, c is 2 and r is 8; (14 >>
        // 2) / 2 gives 1, and 1 | 8 is 9.
        const unsigned long c = s & (~s + 1), r = s + c;  // next with the same popcount
        s = (((r ^ s) >> 2) / c) | r;
    }
    return out;
}

// Seconds per call, best of `repeats`.
double best_of(int repeats, const std::function<void()>& f) {
    // The minimum is the run least disturbed by other work. It needs at least one repeat, or this
    // starting value is returned.
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = now();
        f();
        best = std::min(best, now() - t0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s integrals.bin [repeats] [--no-cache] [--no-solve]\n",
                     argv[0]);
        return 2;
    }
    int repeats = 3;
    bool cache = true, solve = true;
    const char* dets_file = nullptr;
    std::string only;
    // Flags may come in any order. An argument that matches none of them is read as the number of
    // repeats.
    for (int a = 2; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--no-cache")) cache = false;
        else if (!std::strcmp(argv[a], "--no-solve")) solve = false;
        else if (!std::strcmp(argv[a], "--dets") && a + 1 < argc) dets_file = argv[++a];
        else if (!std::strcmp(argv[a], "--only") && a + 1 < argc) only = "," + std::string(argv[++a]) + ",";
        else repeats = std::atoi(argv[a]);
    }
    const BenchIntegrals ints = read_integral_file(argv[1], 64);
    std::vector<Det> dets;
    if (dets_file) {
        std::FILE* f = std::fopen(dets_file, "rb");
        if (!f) {
            std::fprintf(stderr, "cannot open %s\n", dets_file);
            return 2;
        }
        // One record is two 8-byte words, alpha first. An incomplete record at the end of the file
        // is not read as a full item and is dropped.
        unsigned long pair[2];
        while (std::fread(pair, sizeof pair, 1, f) == 1) dets.push_back({pair[0], pair[1]});
        std::fclose(f);
    } else {
        // The full space is every alpha string with every beta string, alpha in the outer loop.
        // Six strings of each spin make 36 determinants, so the size grows as the product of the
        // two counts.
        const auto sa = strings_of(ints.n, ints.n_alpha), sb = strings_of(ints.n, ints.n_beta);
        dets.reserve(sa.size() * sb.size());
        for (unsigned long a : sa)
            for (unsigned long b : sb) dets.push_back({a, b});
    }
    const std::size_t n = dets.size();
    // Kept so that the row-slice test can restore it after its run on one thread.
    const int threads = omp_get_max_threads();
    std::printf("N=%zu n_orb=%d threads=%d\n", n, ints.n, threads);

    double t0 = now();
    ABIndex<unsigned long> index;
    index.build(dets, ints.n);
    std::printf("build index: %.3f s\n", now() - t0);
    t0 = now();
    const std::vector<double> diag = compute_diagonals(dets, ints.h1, ints.eri);
    std::printf("build diagonal: %.3f s\n", now() - t0);
    // Both the index and the diagonal have to be built before this point. The on-the-fly modes and
    // the sparse solver all work from this one context.
    const SigmaContext<unsigned long> ctx{dets, index, ints.h1, ints.eri, ints.n, diag};
    std::vector<double> v(n), s(n);
    // The entries repeat with period 97 between 1 and 1/97. None is zero, so no mode can save work
    // by skipping empty entries.
    for (std::size_t i = 0; i < n; ++i) v[i] = 1.0 / (1.0 + static_cast<double>(i % 97));

    // The list in only carries a comma at both ends, so a name is found only as a whole item and
    // not as part of a longer one. An empty list selects every mode.
    const auto wanted = [&](const char* name) {
        return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos;
    };
    const auto report = [&](const char* name, double sec) {
        std::printf("mode %-12s %.4f s/product  %.3e dets/s\n", name, sec,
                    static_cast<double>(n) / sec);
    };
    if (wanted("full")) report("full", best_of(repeats, [&] { matvec_full_omp(ctx, v.data(), s.data(), n); }));
    if (wanted("matfree")) report("matfree", best_of(repeats, [&] { matvec_matfree(ctx, v.data(), s.data(), n); }));
    if (wanted("dressed")) report("dressed", best_of(repeats, [&] { matvec_dressed(ctx, v.data(), s.data(), n); }));
    if (wanted("dual_order")) report("dual_order", best_of(repeats, [&] { matvec_dual_order(ctx, v.data(), s.data(), n); }));
    if (wanted("block")) {
        // Three copies of the same vector go through one call, and the time is divided by 3 to
        // compare with the single-vector modes.
        std::vector<std::vector<double>> X(3, v), Y(3, std::vector<double>(n));
        const double* xp[3] = {X[0].data(), X[1].data(), X[2].data()};
        double* yp[3] = {Y[0].data(), Y[1].data(), Y[2].data()};
        report("block/vector",
               best_of(repeats, [&] { matvec_block_omp(ctx, xp, yp, n, 3); }) / 3.0);
    }
    // Row slices: the whole range on all threads against one thread.
    if (wanted("row_sliced")) {
        const double t_rows =
            best_of(repeats, [&] { matvec_row_sliced(ctx, v.data(), s.data(), 0, n); });
        omp_set_num_threads(1);
        // Timed once instead of repeats times, as one thread takes the longest. Any disturbance of
        // that single run shows up in the speed-up.
        const double t_rows1 = best_of(1, [&] { matvec_row_sliced(ctx, v.data(), s.data(), 0, n); });
        // Without this, the cache and the solvers below would run on one thread.
        omp_set_num_threads(threads);
        report("row_sliced", t_rows);
        std::printf("row_sliced speed-up: %.2fx on %d threads (%.2fx per thread)\n",
                    t_rows1 / t_rows, threads, t_rows1 / t_rows / threads);
    }

    if (cache && wanted("cache")) {
        // Resets the peak and then takes the resident memory as the baseline, so that the growth
        // belongs to the cache.
        reset_peak_memory();
        const double rss0 = resident_memory_mib();
        t0 = now();
        const ConnCache c = ConnCache::build(index, dets, ints.h1, ints.eri, ints.n);
        double t_build = now() - t0;
        // Starts at 1 because the build above is already the first repeat. Each extra cache is
        // freed at the end of its pass, while c stays for the product.
        for (int r = 1; r < repeats; ++r) {
            const double t1 = now();
            const ConnCache again = ConnCache::build(index, dets, ints.h1, ints.eri, ints.n);
            t_build = std::min(t_build, now() - t1);
        }
        const double rss1 = resident_memory_mib();
        // The yardstick is 12 bytes per stored entry plus 8 per determinant. A million entries and
        // 10000 determinants give 12080000 bytes, or 11.52 MiB.
        const double ideal = (12.0 * c.col.size() + 8.0 * n) / (1024.0 * 1024.0);
        std::printf("cache build: %.3f s, nnz=%zu, %.1f MiB stored, resident +%.1f MiB, "
                    "ideal 12nnz+8N=%.1f MiB (ratio %.2f)\n",
                    t_build, c.col.size(), c.memory_bytes() / (1024.0 * 1024.0), rss1 - rss0,
                    ideal, (rss1 - rss0) / ideal);
        // The diagonal is handed over separately from the cache.
        report("cache", best_of(repeats, [&] { matvec_cached(c, diag, v.data(), s.data(), n); }));
    }

    if (solve) {
        // The plain solver sees the matrix only through this function, while the sparse solver
        // gets it together with the context.
        const MatVec mv = [&](const double* x, double* y, std::size_t len) {
            matvec_full_omp(ctx, x, y, len);
        };
        DavidsonParams p;
        p.verbose = 0;
        p.residual_tol = 1e-6;
        p.energy_tol = 1e-10;
        t0 = now();
        const DavidsonResult plain = davidson_solve(mv, diag, n, p, {});
        const double t_plain = now() - t0;
        std::printf("davidson (full-matrix mode): %.3f s, %d iterations, E=%.10f\n", t_plain,
                    plain.n_iters, plain.eigenvalues[0] + ints.e_core);
        SparseDavidsonParams sp;
        sp.verbose = 0;
        // Same tolerances as the plain solver, so the two times and energies are for the same
        // accuracy demanded.
        sp.residual_tol = 1e-6;
        sp.energy_tol = 1e-10;
        sp.sparse_final_full_matvec = true;
        t0 = now();
        const DavidsonResult sparse = sparse_davidson_solve(ctx, mv, n, sp, {});
        // The core energy is added for the printed totals only. It would cancel in the difference,
        // which therefore uses the bare eigenvalues.
        std::printf("sparse davidson: %.3f s, %d iterations, E=%.10f, |dE| vs plain %.2e\n",
                    now() - t0, sparse.n_iters, sparse.eigenvalues[0] + ints.e_core,
                    std::abs(sparse.eigenvalues[0] - plain.eigenvalues[0]));
    }
    return 0;
}
