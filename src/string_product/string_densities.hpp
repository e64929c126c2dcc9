// One- and two-body densities of a wave function over a product space,
// string by string. The same-spin parts come from the overlaps of the rows
// of the coefficient matrix C that a single or double excitation of the row
// strings connects (and of its columns for the column strings); the part
// with one operator pair of each spin from dense products, per row string a,
// of its row singles' gathered rows of C with the column singles' images of
// row a. Coefficients are used as given (no normalisation).
#pragma once

#include <cstddef>
#include <vector>

#include "string_product/product_space.hpp"

namespace velnor_core {

// n = the space's orbitals. gamma_*[p n + q] = <a+_p a_q> of one spin;
// chemists' order for the two-body parts:
//   G_aa[(p n + q) n^2 + r n + s] = <a+_p a+_r a_s a_q> (alpha; G_bb beta),
//   G_ab[(p n + q) n^2 + r n + s] = <a+_{p alpha} a_{q alpha} a+_{r beta} a_{s beta}>.
struct ProductDensities {
    int n = 0;
    std::vector<double> gamma_a, gamma_b;
    std::vector<double> G_aa, G_ab, G_bb;
};

// The densities of coeffs (one per determinant, list order); the two-body
// parts only when two_body. Runs on fewer threads when the per-thread
// accumulators would not fit; throws MemoryLimitExceeded, stating the
// estimate, when one thread does not.
ProductDensities product_densities(const ProductSpace& space, const std::vector<double>& coeffs,
                                   bool two_body);

// The spin-summed densities in the orbital optimisers' packed form: packed
// holds the lower triangle (P >= Q, at Q + P (P + 1) / 2) of the symmetric
// D[p n + q][r n + s] = sum over spins s, t of <a+_{p s} a+_{r t} a_{s t} a_{q s}>,
// gamma[p n + q] = sum over spins of <a+_p a_q>.
void packed_product_densities(const ProductSpace& space, const std::vector<double>& coeffs,
                              std::vector<double>& packed, std::vector<double>& gamma);

}  // namespace velnor_core
