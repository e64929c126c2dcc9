#include "fast_expansion/conn_cache.hpp"

#include <string>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/partner_batches.hpp"
#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

template <class T>
ConnCache ConnCache::build(const ABIndex<T>& ix, const std::vector<DeterminantT<T>>& dets,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri,
                           int n_orb) {
    ConnCache c;
    c.n = dets.size();
    c.row_ptr.assign(c.n + 1, 0);
    const std::vector<RowBatch> batches = group_batches(ix, 0, c.n);
    const PartnerTables<T> tables(ix);
    const int threads = sigma_threads(c.n, PartnerWalker<T>::bytes(ix, tables, n_orb, false),
                                      "the connection cache");
    PartnerWalkers<T> walkers(ix, tables, h1, eri, n_orb, threads, false);
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::int64_t x = 0; x < nb; ++x) {
        const RowBatch& batch = batches[static_cast<std::size_t>(x)];
        PartnerCounter counter;
        walkers.mine().template visit<PairRule::kLargerIndex, false>(batch, kAllChannels, counter);
        const std::uint64_t* count = counter.count;
        for (std::uint32_t k = 0; k < batch.count; ++k) c.row_ptr[batch.rows[k] + 1] = count[k];
    }
    for (std::uint64_t k = 1; k <= c.n; ++k) c.row_ptr[k] += c.row_ptr[k - 1];
    const std::uint64_t nnz = c.row_ptr[c.n];
    require_memory(sat_mul<std::uint64_t>(nnz, 12), "the connection cache (" +
                                                        std::to_string(nnz) + " elements)");
    c.col.resize(nnz);
    c.val.resize(nnz);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::int64_t x = 0; x < nb; ++x) {
        const RowBatch& batch = batches[static_cast<std::size_t>(x)];
        std::uint64_t cursor[kBatchRows];
        for (std::uint32_t k = 0; k < batch.count; ++k) cursor[k] = c.row_ptr[batch.rows[k]];
        walkers.mine().template visit<PairRule::kLargerIndex, true>(
                batch, kAllChannels,
                [&](auto, std::uint32_t k, std::uint32_t j, std::uint64_t, int, double h) {
                    c.col[cursor[k]] = j;
                    c.val[cursor[k]] = h;
                    ++cursor[k];
                });
    }
    return c;
}

template ConnCache ConnCache::build<SpinString<VELNOR_K>>(
    const ABIndex<SpinString<VELNOR_K>>&, const std::vector<DeterminantT<SpinString<VELNOR_K>>>&,
    const OneBodyIntegrals&, const std::vector<double>&, int);

}  // namespace velnor_core::fe
