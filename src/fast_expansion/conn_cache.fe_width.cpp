#include "fast_expansion/conn_cache.hpp"

#include <string>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/partner_batches.hpp"
#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

// Rows hold their partners j > i in the order same alpha, mixed, same beta.
// The first two come from batches of rows sharing an alpha string, the last
// from the pairs of each beta group, into the rest of each row.
template <class T>
ConnCache ConnCache::build(const ABIndex<T>& ix, const std::vector<DeterminantT<T>>& dets,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri,
                           int n_orb, std::size_t kept_bytes) {
    ConnCache c;
    c.n = dets.size();
    c.row_ptr.assign(c.n + 1, 0);
    const DenseIntegrals ints(h1, eri, static_cast<std::size_t>(n_orb));
    const std::vector<RowBatch> batches = group_batches(ix, 0, c.n);
    const PartnerTables<T> tables(ix, n_orb);
    const int threads = sigma_threads(c.n, PartnerWalker<T>::bytes(ix, tables, n_orb, false),
                                      "the connection cache");
    PartnerWalkers<T> walkers(ix, tables, h1, eri, n_orb, threads, false);
    // Per row the number of its same-alpha and mixed partners.
    std::vector<std::uint32_t> ahead(c.n);
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
    const std::int64_t n_beta = static_cast<std::int64_t>(ix.n_beta());
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            PartnerCounter counter;
            walkers.mine().template visit<PairRule::kLargerIndex, false>(
                batch, kChannelSameAlpha | kChannelMixed, counter);
            for (std::uint32_t k = 0; k < batch.count; ++k)
                ahead[batch.rows[k]] = static_cast<std::uint32_t>(counter.count[k]);
        }
        // Same-beta counts go to the next row's offset, which no other entry
        // of this loop touches.
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t b = 0; b < n_beta; ++b) {
            const std::uint64_t go = ix.beta_group_offsets[b], ge = ix.beta_group_offsets[b + 1];
            visit_beta_group<true, false>(
                ix, ints, static_cast<std::size_t>(b), go, ge,
                [&](std::uint64_t xp, std::uint64_t, int, double) {
                    ++c.row_ptr[ix.beta_group_dets[xp] + 1];
                });
        }
    }
    for (std::uint64_t k = 1; k <= c.n; ++k) c.row_ptr[k] += c.row_ptr[k - 1] + ahead[k - 1];
    const std::uint64_t nnz = c.row_ptr[c.n];
    {
        const MemoryKept kept(kept_bytes);
        require_memory<ConnCacheTooLarge>(
            sat_mul<std::uint64_t>(nnz, 12),
            "the connection cache (" + std::to_string(nnz) + " elements)");
    }
    c.col.resize(nnz);
    c.val.resize(nnz);
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            std::uint64_t cursor[kBatchRows];
            for (std::uint32_t k = 0; k < batch.count; ++k) cursor[k] = c.row_ptr[batch.rows[k]];
            walkers.mine().template visit<PairRule::kLargerIndex, true>(
                batch, kChannelSameAlpha | kChannelMixed,
                [&](auto, std::uint32_t k, std::uint32_t j, std::uint64_t, int, double h) {
                    c.col[cursor[k]] = j;
                    c.val[cursor[k]] = h;
                    ++cursor[k];
                });
        }
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t b = 0; b < n_beta; ++b) {
            const std::uint64_t go = ix.beta_group_offsets[b], ge = ix.beta_group_offsets[b + 1];
            for (std::uint64_t xp = go; xp < ge; ++xp) {
                const std::uint32_t i = ix.beta_group_dets[xp];
                std::uint64_t q = c.row_ptr[i] + ahead[i];
                visit_beta_group<true, true>(ix, ints, static_cast<std::size_t>(b), xp, xp + 1,
                                             [&](std::uint64_t, std::uint64_t y, int, double h) {
                                                 c.col[q] = ix.beta_group_dets[y];
                                                 c.val[q] = h;
                                                 ++q;
                                             });
            }
        }
    }
    return c;
}

template ConnCache ConnCache::build<SpinString<VELNOR_K>>(
    const ABIndex<SpinString<VELNOR_K>>&, const std::vector<DeterminantT<SpinString<VELNOR_K>>>&,
    const OneBodyIntegrals&, const std::vector<double>&, int, std::size_t);

}  // namespace velnor_core::fe
