// Upper triangle of H over a determinant list in compressed rows, built once
// from the index walk and applied as a symmetric sparse product; all rows, or
// the rows of one block (a rank's share of a product divided among ranks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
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

    std::vector<std::uint64_t> row_ptr;  // rows() + 1 entries
    Elements<std::uint32_t> col;         // column j > i of each element of row i
    Elements<double> val;                // H_ij
    std::uint64_t n = 0;                 // determinants
    std::uint64_t first_row = 0;         // row first_row + k at row_ptr[k]

    // Every partner j > i of every row first <= i < min(last, n), in the
    // walk's order (nothing screened). ab_index must be built from exactly
    // dets. The element arrays, counted first, must fit in the available
    // memory less kept_bytes (else ConnCacheTooLarge with their size); the
    // tables of the walk, gone before that work starts, need only fit in what
    // is available.
    template <class T>
    static ConnCache build(const ABIndex<T>& ab_index, const std::vector<DeterminantT<T>>& dets,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                           std::size_t kept_bytes = 0, std::size_t first = 0,
                           std::size_t last = SIZE_MAX);

    std::uint64_t rows() const { return row_ptr.empty() ? 0 : row_ptr.size() - 1; }

    std::size_t memory_bytes() const {
        return row_ptr.size() * sizeof(std::uint64_t) + col.size() * sizeof(std::uint32_t) +
               val.size() * sizeof(double);
    }
};

// The cache's part of sigma = H v over its n determinants (diag holds H_ii):
// the diagonal of its rows and each of its elements on both sides. Of a
// cache of all rows that is H v; the parts of caches whose rows divide the
// determinants add up to H v.
void matvec_cached(const ConnCache& cache, const std::vector<double>& diag, const double* v,
                   double* sigma, std::size_t n);

// The elements the cache of rows first <= i < last holds in each of them
// (its partners j > i), counted without evaluating them.
template <class T>
std::vector<std::uint64_t> upper_partner_counts(const ABIndex<T>& ab_index, const OneBodyIntegrals& h1,
                                                const std::vector<double>& eri, int n_orb,
                                                std::size_t first, std::size_t last);

}  // namespace velnor_core::fe
