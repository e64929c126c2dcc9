#include "fast_expansion/conn_cache.hpp"

#include <string>

#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

template <class T>
ConnCache ConnCache::build(const ABIndex<T>& ix, const std::vector<DeterminantT<T>>& dets,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri,
                           int n_orb) {
    ConnCache c;
    c.n = dets.size();
    c.row_ptr.assign(c.n + 1, 0);
    const std::int64_t rows = static_cast<std::int64_t>(c.n);
    const int threads = sigma_threads(c.n, 0, "the connection cache");
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::int64_t ii = 0; ii < rows; ++ii) {
        const std::size_t i = static_cast<std::size_t>(ii);
        std::uint64_t count = 0;
        for_each_partner(ix, i, [&](std::uint32_t j, int, const T&, const T&) { count += j > i; });
        c.row_ptr[i + 1] = count;
    }
    for (std::uint64_t k = 1; k <= c.n; ++k) c.row_ptr[k] += c.row_ptr[k - 1];
    const std::uint64_t nnz = c.row_ptr[c.n];
    require_memory(sat_mul<std::uint64_t>(nnz, 12), "the connection cache (" +
                                                        std::to_string(nnz) + " elements)");
    c.col.resize(nnz);
    c.val.resize(nnz);
    const DenseIntegrals ints(h1, eri, static_cast<std::size_t>(n_orb));
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::int64_t ii = 0; ii < rows; ++ii) {
        const std::size_t i = static_cast<std::size_t>(ii);
        const T& A = ix.alpha_strings[ix.det_alpha_id[i]];
        const T& B = ix.beta_strings[ix.det_beta_id[i]];
        std::uint64_t q = c.row_ptr[i];
        for_each_partner(ix, i, [&](std::uint32_t j, int type, const T& Aj, const T& Bj) {
            if (j <= i) return;
            c.col[q] = j;
            c.val[q] = connection_element(A, B, Aj, Bj, type, ints);
            ++q;
        });
    }
    return c;
}

template ConnCache ConnCache::build<SpinString<VELNOR_K>>(
    const ABIndex<SpinString<VELNOR_K>>&, const std::vector<DeterminantT<SpinString<VELNOR_K>>>&,
    const OneBodyIntegrals&, const std::vector<double>&, int);

}  // namespace velnor_core::fe
