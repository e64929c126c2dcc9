/*
 * Defines the templates that take a determinant expansion to an orbital gradient or an
 * approximate-Newton step. Each entry validates its arguments with check_orbital_problem, builds
 * the densities once through evaluate_densities, and derives F and the rest from them. The
 * resolved OrbitalProblem carries the counts onward, so later stages do no checking of their own.
 * The Newton step reuses the same densities for the energy after rotating the integrals.
 */
#pragma once

#include <cmath>
#include <string>
#include <utility>

#include "core/argument_checks.hpp"
#include "orbitals/connection_lists_impl.hpp"
#include "orbitals/orbital_rotation.hpp"
#include "orbitals/orbopt_densities_impl.hpp"
#include "orbitals/orbopt_step.hpp"
#include "string_product/orbital_products.hpp"

namespace velnor_core {

// The order of the checks matters: dets is known to be non-empty before its first determinant is
// read, and n_orb is settled before eri and the determinants are measured against it.
template <class W>
OrbitalProblem check_orbital_problem(const std::vector<DeterminantT<W>>& dets,
                                     const std::vector<double>& coeffs,
                                     const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                     int n_orb, int n_alpha, int n_beta, bool recount,
                                     bool coeffs_optional) {
    if (!(coeffs_optional && coeffs.empty()))
        check_same_length("coeffs", coeffs.size(), "dets", dets.size());
    check_all_finite(coeffs, "coeffs");
    check_not_empty(dets.size(), "dets", "determinant");
    check_determinant_count(dets.size());
    const int rows = check_h1(h1);
    OrbitalProblem out;
    out.n_orb = n_orb < 1 ? rows : n_orb;
    check_n_orb_matches(out.n_orb, rows);
    check_n_orb(out.n_orb, kMaxOrbitals<W>);
    check_eri(eri, out.n_orb);
    out.n_alpha = n_alpha;
    out.n_beta = n_beta;
    // One missing count replaces both: n_alpha = 3 and n_beta = 0 with a first determinant of 2
    // and 2 electrons gives 2 and 2. The remaining determinants are then compared with these
    // counts.
    if (recount && (n_alpha < 1 || n_beta < 1)) {
        out.n_alpha = popcount(dets.front().alpha);
        out.n_beta = popcount(dets.front().beta);
    }
    check_determinants_within(dets, out.n_orb, "dets");
    check_electron_counts(dets, out.n_alpha, out.n_beta, "dets");
    // With one electron gamma_from_packed_2rdm would return zero, and the one-body terms would
    // silently drop out of F and the energy.
    if (out.n_alpha + out.n_beta < 2)
        argument_error("the expansion must hold at least two electrons (n_alpha + n_beta = " +
                       std::to_string(out.n_alpha + out.n_beta) +
                       "): the one-body density comes from the two-body density");
    check_no_duplicates(dets, "dets");
    return out;
}

template <class W>
PackedDensities evaluate_orbital_densities(const std::vector<DeterminantT<W>>& dets,
                                           const std::vector<double>& coeffs,
                                           const OrbitalProblem& pb,
                                           const ConnectionLists& lists) {
    OrbOptDensities<W> d(dets, coeffs, pb.n_orb, pb.n_alpha, pb.n_beta);
    d.build_packed_2rdm(lists);
    gamma_from_packed_2rdm(d);
    // Moves the base part out of d. The cast yields an lvalue, so without std::move the density
    // buffers would be copied.
    return std::move(static_cast<PackedDensities&>(d));
}

template <class W>
PackedDensities evaluate_orbital_densities(const std::vector<DeterminantT<W>>& dets,
                                           const std::vector<double>& coeffs,
                                           const OrbitalProblem& pb,
                                           const ConnectionFinder<W>& finder,
                                           std::size_t entries) {
    OrbOptDensities<W> d(dets, coeffs, pb.n_orb, pb.n_alpha, pb.n_beta);
    // Takes the finder instead of stored lists; gamma still has to wait until the packed density
    // is complete.
    d.build_packed_2rdm(finder, entries);
    gamma_from_packed_2rdm(d);
    return std::move(static_cast<PackedDensities&>(d));
}

namespace orbopt_detail {

// Over a product space of strings from the strings, else over connection lists.
template <class W>
PackedDensities evaluate_densities(const std::vector<DeterminantT<W>>& dets,
                                   const std::vector<double>& coeffs, const OrbitalProblem& pb) {
    // The callers read d.gamma without computing it, so both branches must deliver it along with
    // the packed density.
    if (const auto product = optimizer_product_space(dets, pb.n_orb))
        return product_orbital_densities(*product, coeffs, pb.n_alpha, pb.n_beta);
    return evaluate_orbital_densities(dets, coeffs, pb, build_connection_lists(dets, pb.n_orb));
}

// Step data of the densities; F is filled on the way.
inline NewtonStepData step_from_densities(const PackedDensities& d, const OneBodyIntegrals& h1,
                                          const std::vector<double>& eri, double min_hess) {
    NewtonStepData out;
    const int n = d.n_orb;
    Eigen::MatrixXd F(n, n);
    generalized_fock(d.gamma, d, h1, eri, n, F);
    out.pairs = rotation_pairs(n);
    const std::int64_t n_pairs = static_cast<std::int64_t>(out.pairs.size());
    // A single orbital has no pairs: the step stays empty and grad_norm 0.
    if (n_pairs == 0) return out;
    Eigen::VectorXd g(n_pairs), h(n_pairs);
    gradient_hessian_diag_pairs(h1, eri, n, out.pairs, d, F, n_pairs, g, h);
    out.step.resize(n_pairs);
    // With min_hess = 0.1, g = 0.2 and h = -0.5 the divisor is 0.1 and the step -2; with h = 4 it
    // is -0.05. A NaN h passes into the step, where orbital_approx_newton_step can detect it.
    for (std::int64_t k = 0; k < n_pairs; ++k) out.step[k] = -g[k] / floor_keeping_nan(min_hess, h[k]);
    double sum = 0.0;
    // Each rotation counts once, so this is smaller by a factor sqrt(2) than the Frobenius norm of
    // the full matrix from orbital_gradient.
    for (std::int64_t k = 0; k < n_pairs; ++k) sum += g[k] * g[k];
    out.grad_norm = std::sqrt(sum);
    return out;
}

}  // namespace orbopt_detail

template <class W>
NewtonStepData orbital_gradient_and_hessian_diag(const std::vector<DeterminantT<W>>& dets,
                                                 const std::vector<double>& coeffs,
                                                 const OneBodyIntegrals& h1,
                                                 const std::vector<double>& eri, int n_orb,
                                                 double min_hess, int n_alpha, int n_beta) {
    // Only both being empty is accepted; one empty argument alone goes on to the checks. The false
    // below keeps the counts as given, whereas the other two entries allow a recount.
    if (dets.empty() && coeffs.empty()) return {};
    const OrbitalProblem pb =
        check_orbital_problem(dets, coeffs, h1, eri, n_orb, n_alpha, n_beta, false);
    const PackedDensities d = orbopt_detail::evaluate_densities(dets, coeffs, pb);
    return orbopt_detail::step_from_densities(d, h1, eri, min_hess);
}

template <class W>
Eigen::MatrixXd orbital_gradient(const std::vector<DeterminantT<W>>& dets,
                                 const std::vector<double>& coeffs, const OneBodyIntegrals& h1,
                                 const std::vector<double>& eri, int n_orb, int n_alpha,
                                 int n_beta) {
    if (dets.empty() && coeffs.empty()) return Eigen::MatrixXd(0, 0);
    const OrbitalProblem pb =
        check_orbital_problem(dets, coeffs, h1, eri, n_orb, n_alpha, n_beta, true);
    const PackedDensities d = orbopt_detail::evaluate_densities(dets, coeffs, pb);
    const int n = pb.n_orb;
    Eigen::MatrixXd F(n, n);
    generalized_fock(d.gamma, d, h1, eri, n, F);
    Eigen::MatrixXd g(n, n);
    // The result is antisymmetric with a zero diagonal, and its element (p, q) with p < q equals
    // g[k] of that pair.
    for (int q = 0; q < n; ++q)
        for (int p = 0; p < n; ++p) g(p, q) = 2.0 * (F(p, q) - F(q, p));
    return g;
}

template <class W>
std::tuple<Eigen::MatrixXd, OneBodyIntegrals, std::vector<double>, double, double>
orbital_approx_newton_step(const std::vector<DeterminantT<W>>& dets,
                           const std::vector<double>& coeffs, const OneBodyIntegrals& h1,
                           const std::vector<double>& eri, int n_orb, int n_alpha, int n_beta,
                           bool rotate_integrals, double step_scale, double min_hess,
                           double max_param) {
    if (dets.empty() && coeffs.empty())
        return {Eigen::MatrixXd(0, 0), OneBodyIntegrals{}, std::vector<double>{}, 0.0, 0.0};
    const OrbitalProblem pb =
        check_orbital_problem(dets, coeffs, h1, eri, n_orb, n_alpha, n_beta, true);
    const PackedDensities d = orbopt_detail::evaluate_densities(dets, coeffs, pb);
    const NewtonStepData data = orbopt_detail::step_from_densities(d, h1, eri, min_hess);

    // Scaling comes before the finiteness test and the cap, so both apply to the step actually
    // taken.
    Eigen::VectorXd s = step_scale * data.step;
    // One NaN or infinite element discards the whole step, since the cap below could not repair
    // it.
    if (!s.allFinite()) s.setZero();
    // Eigen's maxCoeff requires a non-empty vector, hence the size test for a single orbital. A
    // largest element of 0.5 with max_param = 0.2 multiplies the step by 0.4, which keeps its
    // direction.
    if (max_param > 0.0 && s.size() > 0) {
        const double m = s.cwiseAbs().maxCoeff();
        if (m > max_param) s *= max_param / m;
    }
    Eigen::MatrixXd U = rotation_from_step(s, data.pairs, pb.n_orb);
    if (!rotate_integrals)
        return {std::move(U), OneBodyIntegrals{}, std::vector<double>{}, data.grad_norm, 0.0};
    OneBodyIntegrals h1_rot;
    std::vector<double> eri_rot;
    rotate_orbital_integrals(h1, eri, U, h1_rot, eri_rot);
    // d is not rebuilt: the coefficients stay fixed and only the orbitals under them change, so
    // the old densities with the rotated integrals give the new energy.
    const double energy = energy_from_packed_densities(d, h1_rot, eri_rot);
    return {std::move(U), std::move(h1_rot), std::move(eri_rot), data.grad_norm, energy};
}

}  // namespace velnor_core
