/*
 * Builds the compressed upper triangle of H in two passes over the same walk. The first counts the
 * partners of each row, a prefix sum turns the counts into offsets, and the second writes columns
 * and values into the slots so reserved. Threads write without locks because the offsets give each
 * row, and each of its two sections, a separate range. Both passes must therefore visit exactly
 * the same partners, or rows would overlap or keep unwritten slots.
 */
#include "fast_expansion/conn_cache.hpp"

#include <algorithm>
#include <string>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "fast_expansion/partner_batches.hpp"
#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

namespace {

// The walk over the upper-triangle partners of rows [first, last) (clipped
// to the index): its batches, tables and one walker per thread.
template <class T>
struct CacheRowWalk {
    const ABIndex<T>& ix;
    // Members are initialised in declaration order, and later ones use earlier ones: last is
    // clipped on its own, batches need first and last, and the walkers need tables and threads.
    // Keep this order when adding members.
    std::size_t first, last;
    DenseIntegrals ints;
    std::vector<RowBatch> batches;
    PartnerTables<T> tables;
    int threads;
    PartnerWalkers<T> walkers;

    // Clipping keeps first <= last <= n_dets. With 10 determinants, lo = 8 and hi = SIZE_MAX give
    // rows 8 and 9, while lo = 12 gives first = last = 10 and no rows.
    CacheRowWalk(const ABIndex<T>& index, const OneBodyIntegrals& h1,
                 const std::vector<double>& eri, int n_orb, std::size_t lo, std::size_t hi,
                 const char* what)
        : ix(index),
          first(std::min<std::size_t>(lo, std::min<std::size_t>(hi, index.n_dets))),
          last(std::min<std::size_t>(hi, index.n_dets)),
          ints(h1, eri, static_cast<std::size_t>(n_orb)),
          batches(group_batches(index, first, last)),
          tables(index, n_orb),
          threads(sigma_threads(last - first, PartnerWalker<T>::bytes(index, tables, n_orb, false),
                                what)),
          walkers(index, tables, h1, eri, n_orb, threads, false) {}

    std::size_t rows() const { return last - first; }

    // The count pass: per row its same-alpha and mixed partners j > i into
    // ahead[i - first], and its same-beta partners j > i added to
    // beta[i - first].
    void count(std::uint32_t* ahead, std::uint64_t* beta) {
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
                    ahead[batch.rows[k] - first] = static_cast<std::uint32_t>(counter.count[k]);
            }
            // Each row's entry is touched by its own beta group only.
#pragma omp for schedule(dynamic, 4)
            for (std::int64_t b = 0; b < n_beta; ++b) {
                // The range holds positions in ix.beta_group_dets, not determinant numbers; the
                // lookup below turns a position into a row, and subtracting first makes it an
                // index into this block.
                const auto [xlo, xhi] =
                    beta_rows_within(ix, static_cast<std::size_t>(b), first, last);
                visit_beta_group<true, false>(ix, ints, static_cast<std::size_t>(b), xlo, xhi,
                                              [&](std::uint64_t xp, std::uint64_t, int, double) {
                                                  ++beta[ix.beta_group_dets[xp] - first];
                                              });
            }
        }
    }
};

}  // namespace

template <class T>
std::vector<std::uint64_t> upper_partner_counts(const ABIndex<T>& ix, const OneBodyIntegrals& h1,
                                                const std::vector<double>& eri, int n_orb,
                                                std::size_t first, std::size_t last) {
    CacheRowWalk<T> walk(ix, h1, eri, n_orb, first, last, "the connection counts");
    // Sized by the clipped walk, so the result can be shorter than last - first as passed.
    std::vector<std::uint32_t> ahead(walk.rows());
    std::vector<std::uint64_t> counts(walk.rows(), 0);
    walk.count(ahead.data(), counts.data());
    for (std::size_t k = 0; k < walk.rows(); ++k) counts[k] += ahead[k];
    return counts;
}

// Rows hold their partners j > i in the order same alpha, mixed, same beta.
// The first two come from batches of rows sharing an alpha string, the last
// from the pairs of each beta group, into the rest of each row.
template <class T>
ConnCache ConnCache::build(const ABIndex<T>& ix, const std::vector<DeterminantT<T>>& dets,
                           const OneBodyIntegrals& h1, const std::vector<double>& eri,
                           int n_orb, std::size_t kept_bytes, std::size_t first,
                           std::size_t last) {
    ConnCache c;
    c.n = dets.size();
    CacheRowWalk<T> walk(ix, h1, eri, n_orb, first, last, "the connection cache");
    // From here on first is the clipped value, because the walk's counts and the offsets below are
    // all relative to it.
    first = walk.first;
    c.first_row = first;
    const std::size_t rows = walk.rows();
    c.row_ptr.assign(rows + 1, 0);
    const DenseIntegrals& ints = walk.ints;
    const std::vector<RowBatch>& batches = walk.batches;
    PartnerWalkers<T>& walkers = walk.walkers;
    const int threads = walk.threads;
    // Per row the number of its same-alpha and mixed partners; the same-beta
    // counts go to the next row's offset.
    std::vector<std::uint32_t> ahead(rows);
    walk.count(ahead.data(), c.row_ptr.data() + 1);
    // Turns counts into offsets in place. With ahead = (2, 0, 1) and same-beta counts (1, 1, 0),
    // row_ptr goes from (0, 1, 1, 0) to (0, 3, 4, 5): row 0 owns slots 0 to 2, of which the first
    // two are for same-alpha and mixed partners and slot 2 for same beta.
    for (std::uint64_t k = 1; k <= rows; ++k) c.row_ptr[k] += c.row_ptr[k - 1] + ahead[k - 1];
    const std::uint64_t nnz = c.row_ptr[rows];
    {
        // The reservation lasts for this block alone, so it weighs on the element arrays but not
        // on the walk's tables, which were built earlier. An element takes 4 bytes of column and 8
        // of value, and the saturating product keeps a huge count from wrapping to a small
        // request. The check throws before either array is sized.
        const MemoryKept kept(kept_bytes);
        require_memory<ConnCacheTooLarge>(
            sat_mul<std::uint64_t>(nnz, 12),
            "the connection cache (" + std::to_string(nnz) + " elements)");
    }
    c.col.resize(nnz);
    c.val.resize(nnz);
    // The batch loop has no barrier, so same-beta elements may be written while batches are still
    // running. That works because their start in each row is already known from ahead, and the two
    // sections do not overlap.
    const std::int64_t nb = static_cast<std::int64_t>(batches.size());
    const std::int64_t n_beta = static_cast<std::int64_t>(ix.n_beta());
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t x = 0; x < nb; ++x) {
            const RowBatch& batch = batches[static_cast<std::size_t>(x)];
            // One write position per row of the batch, since the walk can report partners for
            // different rows in turn. The array is local to the iteration, so threads do not share
            // it.
            std::uint64_t cursor[kBatchRows];
            for (std::uint32_t k = 0; k < batch.count; ++k)
                cursor[k] = c.row_ptr[batch.rows[k] - first];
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
            const auto [xlo, xhi] = beta_rows_within(ix, static_cast<std::size_t>(b), first, last);
            // The fill takes one row at a time, unlike the count, because q has to restart at the
            // same-beta section of each row. In the example above row 0 starts at 0 + 2 = 2.
            for (std::uint64_t xp = xlo; xp < xhi; ++xp) {
                const std::uint32_t i = ix.beta_group_dets[xp];
                std::uint64_t q = c.row_ptr[i - first] + ahead[i - first];
                visit_beta_group<true, true>(ix, ints, static_cast<std::size_t>(b), xp, xp + 1,
                                             [&](std::uint64_t, std::uint64_t y, int, double h) {
                                                 // The visitor reports the partner as a position in
                                                 // the group, so it is mapped to the determinant
                                                 // number that matvec_cached uses as a column.
                                                 c.col[q] = ix.beta_group_dets[y];
                                                 c.val[q] = h;
                                                 ++q;
                                             });
            }
        }
    }
    return c;
}

// VELNOR_K selects the spin-string width these definitions are compiled for; a caller using
// another width needs its own instantiation to link.
template ConnCache ConnCache::build<SpinString<VELNOR_K>>(
    const ABIndex<SpinString<VELNOR_K>>&, const std::vector<DeterminantT<SpinString<VELNOR_K>>>&,
    const OneBodyIntegrals&, const std::vector<double>&, int, std::size_t, std::size_t,
    std::size_t);
template std::vector<std::uint64_t> upper_partner_counts<SpinString<VELNOR_K>>(
    const ABIndex<SpinString<VELNOR_K>>&, const OneBodyIntegrals&, const std::vector<double>&, int,
    std::size_t, std::size_t);

}  // namespace velnor_core::fe
