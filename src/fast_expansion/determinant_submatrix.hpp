// The Hamiltonian among chosen determinants of a list, as the Davidson
// solver's start block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <omp.h>

#include "core/determinant.hpp"
#include "core/integral_view.hpp"
#include "core/parallel_errors.hpp"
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
        // Rows dealt round-robin (row a holds a + 1 elements); every element
        // is computed by one thread, so the block is the same at any count.
        const std::int64_t rows = static_cast<std::int64_t>(count);
        const int threads = count >= 64 ? omp_get_max_threads() : 1;
        ParallelErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(threads) if (threads > 1)
        for (std::int64_t a = 0; a < rows; ++a) {
            if (errors.stopped()) continue;
            errors.run([&] {
                const std::size_t r = static_cast<std::size_t>(a);
                for (std::size_t b = 0; b <= r; ++b)
                    block[r * count + b] = block[b * count + r] =
                        slater_condon_element(dets[idx[r]], dets[idx[b]], ints);
            });
        }
        errors.rethrow();
    };
}

}  // namespace velnor_core::fe
