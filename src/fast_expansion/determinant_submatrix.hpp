// The Hamiltonian among chosen determinants of a list, as the Davidson
// solver's start block.
#pragma once

#include <cstddef>
#include <vector>

#include "core/determinant.hpp"
#include "core/integral_view.hpp"
#include "core/slater_condon.hpp"
#include "fast_expansion/davidson.hpp"

namespace velnor_core::fe {

// The returned callable refers to dets, h1 and eri, which must outlive it.
template <class T>
SubmatrixFn determinant_submatrix(const std::vector<DeterminantT<T>>& dets,
                                  const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                  int n_orb) {
    return [&dets, &h1, &eri, n_orb](const std::size_t* idx, std::size_t count, double* block) {
        const DenseIntegrals ints(h1, eri, static_cast<std::size_t>(n_orb));
        for (std::size_t a = 0; a < count; ++a)
            for (std::size_t b = 0; b <= a; ++b)
                block[a * count + b] = block[b * count + a] =
                    slater_condon_element(dets[idx[a]], dets[idx[b]], ints);
    };
}

}  // namespace velnor_core::fe
