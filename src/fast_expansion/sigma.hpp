// Products sigma = H v over a determinant list without storing H. Every mode
// visits the connections of its rows batch by batch of rows sharing an alpha
// string (partner_batches.hpp), in three channels (same alpha string, alpha
// neighbours with a beta single, same beta string), and evaluates the
// elements with the kernels of spin_kernels.hpp; the diagonal comes from the
// context's diagonal vector. Every mode overwrites its output completely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/integrals.hpp"
#include "fast_expansion/ab_index.hpp"
#include "fast_expansion/spin_kernels.hpp"

namespace velnor_core::fe {

// What every product reads; the caller keeps the referents alive.
template <class T>
struct SigmaContext {
    const std::vector<DeterminantT<T>>& dets;
    const ABIndex<T>& ab_index;
    const OneBodyIntegrals& h1;
    const std::vector<double>& eri;
    int n_orb;
    const std::vector<double>& diag;
};

// Full-matrix mode: each row sums all its partners (every pair twice).
template <class T>
void matvec_full_omp(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n);

// Rows row_start .. min(row_end, n)-1 of the full-matrix product into
// out[0 ..]; the rows read the whole of v.
template <class T>
void matvec_row_sliced(const SigmaContext<T>& ctx, const double* v, double* out,
                       std::size_t row_start, std::size_t row_end);

// Full-matrix mode over m vectors: Y[k] = H X[k].
template <class T>
void matvec_block_omp(const SigmaContext<T>& ctx, const double* const* X, double* const* Y,
                      std::size_t n, int m);

// Symmetric mode (upper triangle, per-thread scratch), no Coulomb cache.
// One-word determinants.
template <class T>
void matvec_matfree(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n);

// Symmetric mode with a per-thread Coulomb matrix; the first call of each
// width in the process prints a connection profile to standard error.
template <class T>
void matvec_dressed(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n);

// The part of sigma = H v that a connection cache of the rows first <= i <
// last gives (matvec_cached), on the fly: their diagonal and each of their
// pairs (i, j > i) on both sides, zero elsewhere; the parts of rows that
// divide the list add up to H v. With a per-thread Coulomb matrix.
template <class T>
void matvec_upper_rows(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t first,
                       std::size_t last);

// Channels 1 and 2 by rows, then channel 3 per beta group on vectors
// gathered into beta-group order.
template <class T>
void matvec_dual_order(const SigmaContext<T>& ctx, const double* v, double* sigma, std::size_t n);

// Team size for a product over n rows: enough rows per thread to pay for the
// region, reduced to what the per-thread buffers allow in memory.
int sigma_threads(std::size_t n, std::size_t per_thread_bytes, const char* what);

}  // namespace velnor_core::fe
