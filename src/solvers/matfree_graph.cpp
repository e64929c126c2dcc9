/*
 * Solves H c = E S c without forming H or S, by passing through the space of unique determinants.
 * build_inverse_map lists the determinants with the basis states that contain them, and
 * precompute_sc_connections then adds diagonal elements and coupled pairs; this order is required,
 * and the products read the finished graph. A product gathers x into determinant amplitudes,
 * applies the matrix elements there and scatters the result back to the basis. Threads scatter
 * into private copies that are summed afterwards. matfree_davidson_gep runs these stages, times
 * them and hands the products to generalized_davidson.
 */
#include "solvers/matfree_graph.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/parallel_errors.hpp"

namespace velnor_core {

namespace {

// Below this much work (determinants, entries or connection records) a
// product or build runs on one thread.
constexpr std::int64_t kParallelWork = 4096;

// Work of 4095 gives one thread and 4096 the full team. Callers also size their per-thread arrays
// by this number, so it must match the num_threads of their region.
int team_for(std::int64_t work) { return work >= kParallelWork ? omp_get_max_threads() : 1; }

// Per-thread partial sums of a basis-space vector, added into y in thread order.
void reduce_copies(const std::vector<std::vector<double>>& copies, double* y, std::int64_t n_basis) {
    // Adds to y without clearing it, so callers zero y first.
    for (const auto& c : copies)
        for (std::int64_t k = 0; k < n_basis; ++k) y[k] += c[static_cast<std::size_t>(k)];
}

}  // namespace

void MatfreeGraph::build_inverse_map(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                                     const double* ref_coeffs, std::int64_t n_ref,
                                     const std::int32_t* exc_types,
                                     const std::int32_t* exc_indices, std::int64_t n_exc) {
    // The qualifier is needed because the member function of the same name hides the free one.
    inverse_map =
        velnor_core::build_inverse_map({ref_alpha, ref_beta, ref_coeffs, n_ref, exc_types, exc_indices, n_exc});
    // Determinant positions are stored as 32-bit integers in the connection records, so a larger
    // map must be refused before positions are assigned.
    if (inverse_map.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("matfree: more than 2^31 - 1 unique determinants");
    // Derived from inverse_map, so it has to be rebuilt whenever the map changes.
    unique_dets = collect_unique_dets(inverse_map);
}

// Requires unique_dets from build_inverse_map. Each determinant's greater partners are generated
// and looked up, rather than testing all pairs of determinants.
void MatfreeGraph::precompute_sc_connections(const double* h1, const double* eri, int n_orb) {
    const std::int64_t n_unique = static_cast<std::int64_t>(unique_dets.size());
    const FlatIntegrals ints(h1, eri, static_cast<std::size_t>(n_orb));
    diag.assign(unique_dets.size(), 0.0);
    // Maps a determinant to its position in unique_dets. It is filled before the parallel region
    // and only searched inside it, so the threads need no lock.
    FlatMap<Det1, std::int32_t, DeterminantHash> index;
    index.reserve(2 * unique_dets.size());
    for (std::int64_t d = 0; d < n_unique; ++d)
        index.emplace(Det1{unique_dets[d].alpha, unique_dets[d].beta}, static_cast<std::int32_t>(d));
    const int T = team_for(n_unique);
    std::vector<std::vector<ScConnection>> found(static_cast<std::size_t>(T));
    ParallelErrors errors;
#pragma omp parallel num_threads(T)
    {
        // Each thread appends to its own list, so push_back needs no synchronisation.
        auto& mine = found[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 256) nowait
        // Each d writes its own element of diag. The next loop does not read diag, so threads may
        // move on without waiting for the others.
        for (std::int64_t d = 0; d < n_unique; ++d) {
            const Det1 det{unique_dets[d].alpha, unique_dets[d].beta};
            diag[static_cast<std::size_t>(d)] = slater_condon_element(det, det, ints);
        }
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t i = 0; i < n_unique; ++i) {
            // An OpenMP loop cannot be left with break, so the remaining iterations are passed
            // over one by one.
            if (errors.stopped()) continue;
            // An exception must not escape an OpenMP region, and push_back can throw when memory
            // runs out; the work therefore runs through errors, and rethrow() follows after the
            // region.
            errors.run([&] {
                const Det1 det{unique_dets[i].alpha, unique_dets[i].beta};
                for_each_greater_partner(det, n_orb, [&](const Det1& p) {
                    const auto it = index.find(p);
                    // A partner outside the unique determinants has no amplitude in this basis and
                    // is skipped.
                    if (it == index.end()) return;
                    // A pair must be recorded once only, as matfree_apply_H applies each record in
                    // both directions; a second record would double the coupling.
                    mine.push_back({static_cast<std::int32_t>(i), it->second,
                                    slater_condon_element(det, p, ints)});
                });
            });
        }
    }
    errors.rethrow();
    std::size_t total = 0;
    for (const auto& f : found) total += f.size();
    connections.clear();
    // Reserving the full count first avoids regrowth, which would briefly hold two copies of the
    // merged list.
    connections.reserve(total);
    for (auto& f : found) {
        connections.insert(connections.end(), f.begin(), f.end());
        // Swapping with an empty vector releases the thread's memory at once, which clear() would
        // not do; this limits the peak while the lists are merged.
        std::vector<ScConnection>().swap(f);
    }
    n_connections = total;
}

// With c the coefficients of a determinant's entries, S is the sum of c c^T over the determinants.
// For entries (0, 0.6) and (1, 0.8) and x = (1, 2), s is 0.6 + 1.6 = 2.2, and the basis states
// receive 1.32 and 1.76.
void matfree_apply_S(const double* x, double* y, std::int64_t n_basis, const MatfreeGraph& graph) {
    const std::int64_t n_unique = static_cast<std::int64_t>(graph.unique_dets.size());
    const int T = team_for(n_unique);
    // Different determinants can contain the same basis state, so threads adding directly into y
    // would race. Each copy has n_basis values, and the basis index of an entry must lie below
    // that.
    std::vector<std::vector<double>> copies(static_cast<std::size_t>(T),
                                            std::vector<double>(static_cast<std::size_t>(n_basis), 0.0));
#pragma omp parallel num_threads(T)
    {
        double* mine = copies[static_cast<std::size_t>(omp_get_thread_num())].data();
#pragma omp for schedule(dynamic, 256)
        for (std::int64_t d = 0; d < n_unique; ++d) {
            const auto& list = *graph.unique_dets[static_cast<std::size_t>(d)].entries;
            double s = 0.0;
            for (const BasisEntry& e : list) s += x[e.basis] * e.coef;
            for (const BasisEntry& e : list) mine[e.basis] += s * e.coef;
        }
    }
    std::fill(y, y + n_basis, 0.0);
    reduce_copies(copies, y, n_basis);
}

void matfree_apply_H(const double* x, double* y, std::int64_t n_basis, const MatfreeGraph& graph) {
    const std::int64_t n_unique = static_cast<std::int64_t>(graph.unique_dets.size());
    const std::int64_t n_conn = static_cast<std::int64_t>(graph.connections.size());
    // Sixteen connections count as one determinant: 1000 determinants with 50,000 connections give
    // 1000 + 3125 = 4125 and run in parallel, while 40,000 connections give 3500 and run on one
    // thread.
    const int T = team_for(n_unique + n_conn / 16);
    std::vector<double> z(static_cast<std::size_t>(n_unique));
    std::vector<std::vector<double>> copies(static_cast<std::size_t>(T),
                                            std::vector<double>(static_cast<std::size_t>(n_basis), 0.0));
#pragma omp parallel num_threads(T)
    {
        double* mine = copies[static_cast<std::size_t>(omp_get_thread_num())].data();
#pragma omp for schedule(static)
        // Gathers x into determinant amplitudes. Each d writes only z[d], so this step needs no
        // private copies.
        for (std::int64_t d = 0; d < n_unique; ++d) {
            double s = 0.0;
            for (const BasisEntry& e : *graph.unique_dets[static_cast<std::size_t>(d)].entries)
                s += x[e.basis] * e.coef;
            z[static_cast<std::size_t>(d)] = s;
        }
        // Implicit barrier: z complete.
#pragma omp for schedule(static) nowait
        for (std::int64_t d = 0; d < n_unique; ++d) {
            // The diagonal part. The loop ends without a barrier because the connection loop reads
            // only z, which is complete, and adds to the same thread's copy.
            const double dz = graph.diag[static_cast<std::size_t>(d)] * z[static_cast<std::size_t>(d)];
            for (const BasisEntry& e : *graph.unique_dets[static_cast<std::size_t>(d)].entries)
                mine[e.basis] += dz * e.coef;
        }
#pragma omp for schedule(static)
        for (std::int64_t c = 0; c < n_conn; ++c) {
            const ScConnection& r = graph.connections[static_cast<std::size_t>(c)];
            // One record stands for both H_ij and H_ji. With h = 0.5, z_i = 1 and z_j = 2, the
            // entries of i are scaled by zj = 1.0 and those of j by zi = 0.5; the crossing is
            // intended.
            const double zi = r.h * z[static_cast<std::size_t>(r.i)];
            const double zj = r.h * z[static_cast<std::size_t>(r.j)];
            for (const BasisEntry& e : *graph.unique_dets[static_cast<std::size_t>(r.i)].entries)
                mine[e.basis] += zj * e.coef;
            for (const BasisEntry& e : *graph.unique_dets[static_cast<std::size_t>(r.j)].entries)
                mine[e.basis] += zi * e.coef;
        }
    }
    std::fill(y, y + n_basis, 0.0);
    reduce_copies(copies, y, n_basis);
}

// diag_S sums the squared coefficients of a basis state, and diag_H weights them with the
// determinants' diagonal elements. Couplings between two determinants of the same basis state are
// left out of diag_H, so it is an estimate that serves the preconditioner.
void matfree_basis_diagonals(const MatfreeGraph& graph, std::int64_t n_basis,
                             std::vector<double>& diag_H, std::vector<double>& diag_S) {
    const std::int64_t n_unique = static_cast<std::int64_t>(graph.unique_dets.size());
    const int T = team_for(n_unique);
    const std::size_t nb = static_cast<std::size_t>(n_basis);
    std::vector<std::vector<double>> h(static_cast<std::size_t>(T), std::vector<double>(nb, 0.0));
    std::vector<std::vector<double>> s(static_cast<std::size_t>(T), std::vector<double>(nb, 0.0));
#pragma omp parallel num_threads(T)
    {
        double* mh = h[static_cast<std::size_t>(omp_get_thread_num())].data();
        double* ms = s[static_cast<std::size_t>(omp_get_thread_num())].data();
#pragma omp for schedule(dynamic, 256)
        for (std::int64_t d = 0; d < n_unique; ++d) {
            const double e = graph.diag[static_cast<std::size_t>(d)];
            for (const BasisEntry& b : *graph.unique_dets[static_cast<std::size_t>(d)].entries) {
                const double c2 = b.coef * b.coef;
                mh[b.basis] += e * c2;
                ms[b.basis] += c2;
            }
        }
    }
    // assign() both sizes and zeroes the outputs, as reduce_copies expects; earlier contents are
    // discarded.
    diag_H.assign(nb, 0.0);
    diag_S.assign(nb, 0.0);
    reduce_copies(h, diag_H.data(), n_basis);
    reduce_copies(s, diag_S.data(), n_basis);
}

DavidsonGepResult matfree_davidson_gep(const std::uint64_t* ref_alpha, const std::uint64_t* ref_beta,
                                       const double* ref_coeffs, std::int64_t n_ref,
                                       const std::int32_t* exc_types,
                                       const std::int32_t* exc_indices, std::int64_t n_exc,
                                       std::int64_t n_basis, const double* h1, const double* eri,
                                       int n_orb, int max_iter, double tol, int max_subspace,
                                       int verbose, bool start_at_reference) {
    using clock = std::chrono::system_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1e9;
    };
    GepLog log;
    log.verbose = verbose;
    log.matfree = true;
    // Taken before any set-up, so the solver's closing line can report the total time.
    log.start = clock::now();
    if (verbose > 0)
        std::fprintf(stderr, "  [matfree] Building inverse map (n_basis=%lld, n_ref=%lld)...\n",
                     static_cast<long long>(n_basis), static_cast<long long>(n_ref));
    MatfreeGraph graph;
    graph.build_inverse_map(ref_alpha, ref_beta, ref_coeffs, n_ref, exc_types, exc_indices, n_exc);
    const auto t1 = clock::now();
    log.t_invmap = seconds(log.start, t1);
    if (verbose > 0) {
        std::fprintf(stderr, "  [matfree] Inverse map: %zu unique dets, %.1fs\n",
                     graph.unique_dets.size(), log.t_invmap);
        std::fprintf(stderr, "  [matfree] Precomputing SC connections...\n");
    }
    graph.precompute_sc_connections(h1, eri, n_orb);
    const auto t2 = clock::now();
    log.t_precomp = seconds(t1, t2);
    if (verbose > 0)
        std::fprintf(stderr, "  [matfree] SC graph: %zu connections, %.1fs\n", graph.n_connections,
                     log.t_precomp);
    std::vector<double> diag_H, diag_S;
    matfree_basis_diagonals(graph, n_basis, diag_H, diag_S);
    Eigen::VectorXd d(n_basis);
    // The same quotient as in davidson_gep, here with the estimated diagonal of H.
    for (std::int64_t k = 0; k < n_basis; ++k)
        d[k] = std::abs(diag_S[k]) > 1e-14 ? diag_H[k] / diag_S[k] : diag_H[k];
    // The lambdas hold graph by reference; it must stay alive and unchanged until the solve
    // returns.
    const GepProduct apply_H = [&](const double* x, double* y) { matfree_apply_H(x, y, n_basis, graph); };
    const GepProduct apply_S = [&](const double* x, double* y) { matfree_apply_S(x, y, n_basis, graph); };
    double h00 = 0.0;
    // The product with the unit vector e0 gives column 0 of H, whose first entry includes the
    // couplings that diag_H[0] lacks. An empty basis has no such vector, and h00 stays 0.
    if (n_basis > 0) {
        Eigen::VectorXd e0 = Eigen::VectorXd::Unit(n_basis, 0), w(n_basis);
        apply_H(e0.data(), w.data());
        h00 = w[0];
    }
    log.t_diag = seconds(t2, clock::now());
    if (verbose > 0)
        std::fprintf(stderr, "  [matfree] Diagonals computed, H[0,0]=%.10f (exact via Hv), %.1fs\n",
                     h00, log.t_diag);
    const Eigen::VectorXd diag_S_vec = Eigen::Map<const Eigen::VectorXd>(diag_S.data(), n_basis);
    const Eigen::VectorXd start =
        start_at_reference ? reference_start(diag_S_vec) : Eigen::VectorXd();
    DavidsonGepResult res = generalized_davidson(n_basis, apply_H, apply_S, d, diag_S_vec, start,
                                                 max_iter, tol, max_subspace, log);
    // Set after the solve because generalized_davidson returns a fresh result in which this field
    // is 0.
    res.h_diag_0 = h00;
    return res;
}

}  // namespace velnor_core
