// The three off-diagonal channels of H v for one-word determinants organised
// in groups, on plain arrays of spin strings (for callers that assemble the
// product themselves): within an alpha group (beta singles and doubles),
// within a beta group (alpha singles and doubles), and between two alpha
// groups whose strings are one single apart (alpha single with beta single).
// Summed over all groups with diag * v they give the full product.
#pragma once

#include <cstddef>
#include <vector>

#include "core/integrals.hpp"

namespace velnor_core::fe {

// out[i] = sum_j H_ij v[j] over the group's rows j != i; the rows share the
// alpha string `alpha` and have the beta strings betas[0 .. m-1].
std::vector<double> matvec_same_alpha_group(unsigned long alpha, const unsigned long* betas,
                                            std::size_t m, const double* v,
                                            const OneBodyIntegrals& h1,
                                            const std::vector<double>& eri, int n_orb);

// The same for a beta group with alpha strings alphas[0 .. m-1].
std::vector<double> matvec_same_beta_group(unsigned long beta, const unsigned long* alphas,
                                           std::size_t m, const double* v,
                                           const OneBodyIntegrals& h1,
                                           const std::vector<double>& eri, int n_orb);

// out[i] = sum_j H_ij v_partner[j] between the self group (alpha_self,
// betas_self[i]) and the partner group (alpha_partner, betas_partner[j]);
// the two alpha strings must be one single excitation apart.
std::vector<double> matvec_mixed_pair(unsigned long alpha_self, const unsigned long* betas_self,
                                      std::size_t m, unsigned long alpha_partner,
                                      const unsigned long* betas_partner, std::size_t m_partner,
                                      const double* v_partner, const std::vector<double>& eri,
                                      int n_orb);

}  // namespace velnor_core::fe
