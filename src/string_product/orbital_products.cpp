/*
 * Runs the ground-state solve and the density evaluation of an orbital optimisation over a product
 * space, and estimates the memory both need. The solve returns coefficients that the density
 * routine can take as they are, provided both calls use the same space.
 */
#include "string_product/orbital_products.hpp"

#include "core/saturating.hpp"
#include "solvers/davidson_sparse.hpp"
#include "string_product/string_densities.hpp"
#include "string_product/string_sigma.hpp"

namespace velnor_core {

PackedDensities product_orbital_densities(const ProductSpace& space,
                                          const std::vector<double>& coeffs, int n_alpha,
                                          int n_beta) {
    PackedDensities d;
    d.n_orb = space.n_orb;
    d.n_alpha = n_alpha;
    d.n_beta = n_beta;
    std::vector<double> gamma;
    packed_product_densities(space, coeffs, d.packed_2rdm, gamma);
    const Eigen::Index n = space.n_orb;
    // gamma arrives as a flat n by n array, read row by row: element (p, q) is gamma[p * n + q].
    d.gamma = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        gamma.data(), n, n);
    return d;
}

std::optional<std::pair<double, std::vector<double>>> product_ground_state(
    std::shared_ptr<const ProductSpace> space, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, int max_iter, double tol, const std::vector<double>& guess) {
    // Tested before the diagonal is built, so unsuitable integrals cost no further work and the
    // caller gets an empty result.
    if (!eri_symmetric(eri, *space)) return std::nullopt;
    const std::vector<double> diag = product_diagonal(*space, h1, eri);
    const StringSigma op(space, h1, eri, diag);
    // The lambda holds op by reference, which is valid because op outlives this call.
    auto [energy, coeffs] = davidson_operator(
        [&op](const double* x, double* y) { op.apply(x, y); }, diag, max_iter, 0, guess, tol,
        "warm");
    return std::make_pair(energy, std::move(coeffs));
}

// Saturating sums stop at the largest size_t, so a huge space cannot wrap round to a small
// estimate.
std::size_t product_optimizer_bytes(const ProductSpace& space) {
    const std::size_t n = static_cast<std::size_t>(space.n_orb), n2 = n * n;
    const std::size_t entries = space.rows.singles.size() + space.rows.doubles.size() +
                                space.cols.singles.size() + space.cols.doubles.size();
    // Same-spin matrices, the product's diagonal, grids and transposes, the
    // packed density and the opposite-spin accumulator of one thread.
    std::size_t bytes = sat_mul<std::size_t>(entries, 12);
    bytes = sat_add(bytes, sat_mul<std::size_t>(space.cells(), 6 * sizeof(double)));
    // For 10 orbitals this term is 100 * 100 * 16 = 160,000 bytes.
    bytes = sat_add(bytes, sat_mul<std::size_t>(sat_mul(n2, n2), 2 * sizeof(double)));
    return sat_add(bytes, space.bytes());
}

}  // namespace velnor_core
