/*
 * Rotates the one- and two-electron integrals by a matrix built from orbital-pair parameters,
 * finds the lowest eigenvalue over a fixed determinant list, and differences such energies. The
 * entry point checks its arguments, solves the undisplaced point once, then passes that
 * eigenvector as the start of each displaced solve. Displaced points share only read-only inputs
 * and write separate energy slots, so they can run in parallel. Since the list stays fixed, the
 * energy depends on the parameters only through the integrals.
 */
#include "orbitals/fd_gradient.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "core/argument_checks.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "hamiltonian/integral_transform.hpp"
#include "selection/subspace_diagonalizer.hpp"

namespace velnor_core {

namespace {

using OneWordDet = DeterminantT<unsigned long>;

// Lowest eigenpair over dets with the integrals rotated by U(y).
std::pair<double, std::vector<double>> rotated_ground_state(
    const std::vector<OneWordDet>& dets, const OneBodyIntegrals& h1, const std::vector<double>& eri,
    const std::vector<double>& y, int n_orb, double tol, int max_iter,
    const std::vector<double>& start) {
    const auto [h1_rot, eri_rot] = transform_integrals(h1, eri, fd_rotation(y, n_orb), {});
    return diagonalize_subspace_davidson<unsigned long>(dets, h1_rot, eri_rot, false, max_iter, tol,
                                                        0, n_orb, start, nullptr, "warm");
}

}  // namespace

OneBodyIntegrals fd_rotation(const std::vector<double>& y, int n_orb) {
    const Eigen::Index n = std::max(0, n_orb);
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
    std::size_t t = 0;
    // t advances with the inner loop in row order: for n = 3, y[0], y[1], y[2] go to (0,1), (0,2),
    // (1,2). y must hold n(n-1)/2 values, which is not checked here.
    for (Eigen::Index p = 0; p < n; ++p)
        for (Eigen::Index q = p + 1; q < n; ++q, ++t) {
            K(p, q) = y[t];
            K(q, p) = -y[t];
        }
    // Taylor series through K^20, summed directly.
    Eigen::MatrixXd S = Eigen::MatrixXd::Identity(n, n);
    // T carries K^k between passes. K is antisymmetric, so the sum approximates an orthogonal
    // matrix: for n = 2 and y = {0.1} the rows are about (0.995, 0.0998) and (-0.0998, 0.995).
    Eigen::MatrixXd T = Eigen::MatrixXd::Identity(n, n);
    double factorial = 1.0;
    for (int k = 1; k <= 20; ++k) {
        T = (T * K).eval();
        // Every factorial up to 20! is exact in a double, since 20! is 2^18 times an odd number
        // below 2^53.
        factorial *= k;
        S += T / factorial;
    }
    OneBodyIntegrals rows(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
    for (Eigen::Index a = 0; a < n; ++a)
        for (Eigen::Index b = 0; b < n; ++b) rows[a][b] = S(a, b);
    return rows;
}

void fd_gradient_points(const std::vector<OneWordDet>& dets, const OneBodyIntegrals& h1,
                        const std::vector<double>& eri, const std::vector<double>& x,
                        const std::vector<int>& active_indices, double eps, double davidson_tol,
                        int davidson_max_iter, int n_orb, const std::vector<double>& start,
                        std::vector<double>& energies, int threads) {
    const long m = static_cast<long>(active_indices.size());
    energies.assign(static_cast<std::size_t>(m), 0.0);
    // Each call displaces its own copy of x and writes only energies[k], so concurrent calls need
    // no lock.
    const auto point = [&](long k) {
        std::vector<double> y = x;
        y[static_cast<std::size_t>(active_indices[k])] += eps;
        energies[k] = rotated_ground_state(dets, h1, eri, y, n_orb, davidson_tol, davidson_max_iter,
                                           start).first;
    };
    // No more threads than points, and at least one even for an empty list: 8 threads for 3 points
    // become 3.
    threads = static_cast<int>(std::clamp<long>(threads, 1, std::max<long>(1, m)));
    if (threads == 1) {
        // One point at a time: the transform and the solver use their own threads.
        for (long k = 0; k < m; ++k) point(k);
        return;
    }
    ParallelErrors errors;
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1) num_threads(threads)
    for (long k = 0; k < m; ++k) {
        // An OpenMP loop cannot be left early, so once stopped the remaining points are skipped
        // one by one.
        if (errors.stopped()) continue;
        errors.run([&] { point(k); });
    }
    errors.rethrow();
}

std::vector<double> compute_fd_gradient_parallel(const std::vector<OneWordDet>& dets,
                                                 const OneBodyIntegrals& h1,
                                                 const std::vector<double>& eri,
                                                 const std::vector<double>& x,
                                                 const std::vector<int>& active_indices, double eps,
                                                 double davidson_tol, int n_orb,
                                                 int davidson_max_iter) {
    const int n = check_integrals_for_width(h1, eri, kMaxOrbitals<unsigned long>);
    check_n_orb_matches(n_orb, n);
    check_determinants_within(dets, n, "dets");
    check_no_duplicates(dets, "dets");
    // For n = 4 this is 6. A longer x is accepted, but fd_rotation never reads the surplus
    // entries.
    const std::size_t n_pairs = static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2;
    if (x.size() < n_pairs)
        argument_error("x must hold at least n_orb(n_orb-1)/2 = " + std::to_string(n_pairs) +
                       " rotation parameters, got " + std::to_string(x.size()));
    check_indices_in_range(active_indices, static_cast<long long>(x.size()), "active_indices");
    check_all_finite(x, "x");
    check_finite(eps, "eps");
    if (eps == 0.0) argument_error("eps must be non-zero");
    check_at_least(davidson_max_iter, 1, "davidson_max_iter");

    std::vector<double> result(x.size(), 0.0);
    if (active_indices.empty()) return result;

    // Solver errors are divided by eps in the quotient: an energy error of 1e-8 with eps = 1e-4
    // shifts a component by 1e-4, so davidson_tol has to suit eps.
    const auto [e0, c0] =
        rotated_ground_state(dets, h1, eri, x, n_orb, davidson_tol, davidson_max_iter, {});
    // A point holds the rotated integrals and the transform's two work arrays.
    const std::size_t n4 = static_cast<std::size_t>(n) * n * n * n;
    // For n = 64 this is 24 * 64^4 bytes, or 384 MiB per concurrent point.
    const std::size_t point_bytes = sat_mul<std::size_t>(3 * sizeof(double), n4);
    const int wanted = threads_for_work(static_cast<std::int64_t>(active_indices.size()), 1);
    const int threads =
        threads_within_memory(wanted, 0, point_bytes, "compute_fd_gradient_parallel (one point)");
    std::vector<double> energies;
    fd_gradient_points(dets, h1, eri, x, active_indices, eps, davidson_tol, davidson_max_iter, n_orb,
                       c0, energies, threads);
    // A negative eps also works, giving the backward difference.
    for (std::size_t k = 0; k < active_indices.size(); ++k)
        result[static_cast<std::size_t>(active_indices[k])] = (energies[k] - e0) / eps;
    return result;
}

}  // namespace velnor_core
