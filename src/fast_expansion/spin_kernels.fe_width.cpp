/*
 * Computes the diagonal Hamiltonian elements of a determinant list by pairing each determinant
 * with itself, compiled for the string width VELNOR_K.
 */
#include <cstdint>

#include "fast_expansion/spin_kernels.hpp"

namespace velnor_core::fe {

template <class T>
std::vector<double> compute_diagonals(const std::vector<DeterminantT<T>>& dets,
                                      const OneBodyIntegrals& h1, const std::vector<double>& eri) {
    std::vector<double> out(dets.size(), 0.0);
    const DenseIntegrals ints(h1, eri);
    const std::int64_t n = static_cast<std::int64_t>(dets.size());
#pragma omp parallel for schedule(static) if (n > 4096)
    // Each iteration writes only its own out[i], so threads need no lock; 4096 or fewer
    // determinants run serially.
    for (std::int64_t i = 0; i < n; ++i) out[i] = slater_condon_element(dets[i], dets[i], ints);
    return out;
}

// The header only declares the template, so callers link against this instantiation.
template std::vector<double> compute_diagonals<SpinString<VELNOR_K>>(
    const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, const OneBodyIntegrals&,
    const std::vector<double>&);

}  // namespace velnor_core::fe
