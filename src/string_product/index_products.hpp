// The string product of a fast-expansion list, taken from its index: the
// entries and the driver use it in place of the determinant-driven products
// when the list is a product space under symmetric integrals.
#pragma once

#include <memory>
#include <vector>

#include "fast_expansion/ab_index.hpp"
#include "fast_expansion/sigma.hpp"
#include "string_product/product_space.hpp"
#include "string_product/string_sigma.hpp"

namespace velnor_core {

template <class T>
std::shared_ptr<const ProductSpace> product_space_of(const fe::ABIndex<T>& ix, int n_orb) {
    if (ix.det_alpha_id.size() != ix.n_dets || ix.det_beta_id.size() != ix.n_dets) return nullptr;
    return find_product_space(ix.alpha_strings, ix.beta_strings, ix.det_alpha_id.data(),
                              ix.det_beta_id.data(), ix.n_dets, n_orb);
}

// The same when the list fills its grid completely (the driver's rounds:
// a partial grid keeps the connection cache and the on-the-fly products).
template <class T>
std::shared_ptr<const ProductSpace> complete_product_space(const fe::ABIndex<T>& ix, int n_orb) {
    auto space = product_space_of(ix, n_orb);
    return space && space->complete() ? space : nullptr;
}

// The string product of a space under h1 and eri with the diagonal diag, or
// null when the space is null or the integrals lack their symmetry.
inline std::unique_ptr<StringSigma> string_sigma_over(std::shared_ptr<const ProductSpace> space,
                                                      const OneBodyIntegrals& h1,
                                                      const std::vector<double>& eri,
                                                      const std::vector<double>& diag) {
    if (!space || !eri_symmetric(eri, *space)) return nullptr;
    return std::make_unique<StringSigma>(std::move(space), h1, eri, diag);
}

template <class T>
std::unique_ptr<StringSigma> string_sigma_of(const fe::SigmaContext<T>& ctx) {
    return string_sigma_over(product_space_of(ctx.ab_index, ctx.n_orb), ctx.h1, ctx.eri, ctx.diag);
}

// Whether rows lo .. hi-1 take the string product: the row strings they
// touch hold at most about twice their cells.
inline bool string_rows_pay(const StringSigma& op, std::uint64_t lo, std::uint64_t hi) {
    return op.cells_touched(lo, hi) <= 2 * (hi - lo) + 2 * op.space().cols.size;
}

}  // namespace velnor_core
