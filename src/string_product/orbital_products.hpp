// The orbital optimisers' solves and densities over a product space.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/integrals.hpp"
#include "orbitals/orbopt_densities.hpp"
#include "string_product/product_space.hpp"

namespace velnor_core {

// The product space the optimisers run a list over: null for lists of one
// or two determinants (solved in closed form) and for lists without the
// structure.
template <class W>
std::shared_ptr<const ProductSpace> optimizer_product_space(
    const std::vector<DeterminantT<W>>& dets, int n_orb) {
    return dets.size() > 2 ? find_product_space(dets, n_orb) : nullptr;
}

// Packed two-body density and gamma of coeffs (list order) over the space,
// as the connection lists would give them; n_alpha and n_beta are recorded.
PackedDensities product_orbital_densities(const ProductSpace& space,
                                          const std::vector<double>& coeffs, int n_alpha,
                                          int n_beta);

// Lowest eigenpair of the space under h1 and eri (space.n_orb orbitals) by
// the subspace diagonaliser's Davidson iteration (davidson_operator) over the
// string product, warm from guess; empty when eri lacks the symmetry the
// string product needs.
std::optional<std::pair<double, std::vector<double>>> product_ground_state(
    std::shared_ptr<const ProductSpace> space, const OneBodyIntegrals& h1,
    const std::vector<double>& eri, int max_iter, double tol, const std::vector<double>& guess);

// Bytes a solve and a density evaluation of the space add to an
// optimisation (tables, the product's grids, the densities' accumulators).
std::size_t product_optimizer_bytes(const ProductSpace& space);

}  // namespace velnor_core
