// Upper triangle of H over a determinant list in compressed rows, built once
// from the index walk and applied as a symmetric sparse product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/default_init_allocator.hpp"
#include "core/integrals.hpp"
#include "core/memory_budget.hpp"
#include "fast_expansion/ab_index.hpp"

namespace velnor_core::fe {

// The element arrays of a connection cache do not fit beside the memory kept
// for the work that is to use the cache.
class ConnCacheTooLarge : public MemoryLimitExceeded {
public:
    using MemoryLimitExceeded::MemoryLimitExceeded;
};

struct ConnCache {
    // The element arrays are written entry by entry by the build's threads,
    // so sizing them neither zeroes them nor touches their pages.
    template <class E>
    using Elements = std::vector<E, DefaultInitAllocator<E>>;

    std::vector<std::uint64_t> row_ptr;  // n + 1 entries
    Elements<std::uint32_t> col;         // column j > i of each element of row i
    Elements<double> val;                // H_ij
    std::uint64_t n = 0;

    // Every partner j > i of every row, in the walk's order (nothing screened).
    // ab_index must be built from exactly dets. The element arrays, counted
    // first, must fit in the available memory less kept_bytes (else
    // ConnCacheTooLarge with their size); the tables of the walk, gone before
    // that work starts, need only fit in what is available.
    template <class T>
    static ConnCache build(const ABIndex<T>& ab_index, const std::vector<DeterminantT<T>>& dets,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                           std::size_t kept_bytes = 0);

    std::size_t memory_bytes() const {
        return row_ptr.size() * sizeof(std::uint64_t) + col.size() * sizeof(std::uint32_t) +
               val.size() * sizeof(double);
    }
};

// sigma = H v for the cache's n determinants; diag holds H_ii.
void matvec_cached(const ConnCache& cache, const std::vector<double>& diag, const double* v,
                   double* sigma, std::size_t n);

}  // namespace velnor_core::fe
