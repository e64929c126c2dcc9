/*
 * Applies a Hamiltonian whose rows are divided among ranks. element_balanced_rows chooses
 * contiguous row ranges of similar element count, and the constructor prepares this rank's range,
 * cached if it fits in memory. A product gathers the whole input, computes the contribution of the
 * own rows to all n entries, and sums these contributions over the ranks back into blocks. The
 * constructor, the balancing and the products communicate, so all ranks must call them in the same
 * order.
 */
#include "fast_expansion/divided_hamiltonian.hpp"

#include <algorithm>
#include <utility>

namespace velnor_core::fe {

namespace {

// Bins of rows per rank over which the blocks are balanced: each block
// misses its share by at most one bin.
constexpr std::size_t kBinsPerRank = 256;

}  // namespace

// Counting is itself shared out: each rank counts an even portion of the bins, then all derive the
// same blocks from the gathered weights.
template <class T>
BalancedRows element_balanced_rows(dist::Communicator& comm, const SigmaContext<T>& ctx) {
    const std::size_t n = ctx.dets.size();
    const int p = comm.size();
    // With 4 ranks, a million rows fall into 1024 bins of about 977 rows, while 100 rows give 100
    // bins of one row.
    const std::size_t n_bins = std::min(n, kBinsPerRank * static_cast<std::size_t>(p));
    const dist::Blocks bins = dist::even_blocks(n, static_cast<int>(n_bins));
    // Rank r counts the rows of bins [mine.first(r), mine.first(r + 1)).
    const dist::Blocks mine = dist::even_blocks(n_bins, p);
    const int r = comm.rank();
    const std::size_t b0 = mine.first(r), b1 = b0 + mine.count(r);
    const std::size_t lo = bins.first(static_cast<int>(b0));
    // With fewer bins than ranks some ranks have none; they take an empty range but still join the
    // gather below.
    const std::size_t hi = b1 > b0 ? bins.first(static_cast<int>(b1)) : lo;
    const std::vector<std::uint64_t> rows =
        upper_partner_counts(ctx.ab_index, ctx.h1, ctx.eri, ctx.n_orb, lo, hi);
    std::vector<std::uint64_t> own(b1 - b0, 0);
    // rows starts at row lo, hence the shift; bin totals keep the gathered data at 256 values per
    // rank or fewer.
    for (std::size_t b = b0; b < b1; ++b)
        for (std::size_t i = bins.first(static_cast<int>(b)); i < bins.first(static_cast<int>(b + 1)); ++i)
            own[b - b0] += rows[i - lo];
    const std::vector<std::uint64_t> weights = comm.gather_all(own.data(), own.size());
    const dist::Blocks by_bin = dist::weighted_blocks(weights, p);
    BalancedRows out;
    out.blocks.offsets.resize(static_cast<std::size_t>(p) + 1);
    out.elements.assign(static_cast<std::size_t>(p), 0);
    // Block borders in bins become borders in rows: with bins of 10 rows, bin offsets 0, 3, 8
    // become 0, 30, 80. q = p supplies the closing offset.
    for (int q = 0; q <= p; ++q)
        out.blocks.offsets[static_cast<std::size_t>(q)] =
            bins.offsets[by_bin.offsets[static_cast<std::size_t>(q)]];
    // Blocks end on bin borders, so these sums are exact counts and not estimates.
    for (int q = 0; q < p; ++q)
        for (std::size_t b = by_bin.first(q); b < by_bin.first(q) + by_bin.count(q); ++b)
            out.elements[static_cast<std::size_t>(q)] += weights[b];
    return out;
}

template <class T>
DividedHamiltonian<T>::DividedHamiltonian(dist::Communicator& comm, const SigmaContext<T>& ctx,
                                          BalancedRows rows, bool use_cache,
                                          std::size_t kept_bytes)
    : comm_(comm), ctx_(ctx), blocks_(std::move(rows.blocks)) {
    const int r = comm.rank();
    const std::size_t first = blocks_.first(r), last = first + blocks_.count(r);
    RankShare share;
    share.rows = last - first;
    // Only rows.blocks was moved from, so elements is still intact here.
    share.elements = rows.elements[static_cast<std::size_t>(r)];
    // Each rank decides for itself: one may run from its cache while another, short of room,
    // computes its rows anew in every product.
    if (use_cache) {
        const std::optional<CacheShortage> shortage = build_cache_within_memory(
            cache_, ctx.ab_index, ctx.dets, ctx.h1, ctx.eri, ctx.n_orb, kept_bytes, first, last);
        cached_ = !shortage;
        if (cached_) {
            share.cache_bytes = cache_.memory_bytes();
        } else {
            share.shortage_cache_bytes = shortage->cache_bytes;
            share.shortage_room_bytes = shortage->room_bytes;
        }
    }
    // Reached with or without a cache, since the gather needs a share from every rank.
    shares_ = comm.gather_all(&share, 1);
    const std::size_t n = ctx.dets.size();
    // Scratch of full length n, reused between calls; product and product_whole both write
    // partial_, so calls on one object must not overlap.
    whole_.assign(n, 0.0);
    partial_.assign(n, 0.0);
}

// Takes the whole x, and out spans all n entries but holds this rank's contribution alone until it
// is summed.
template <class T>
void DividedHamiltonian<T>::part(const double* x, double* out) const {
    const int r = comm_.rank();
    const std::size_t first = blocks_.first(r);
    if (cached_)
        matvec_cached(cache_, ctx_.diag, x, out, ctx_.dets.size());
    else
        matvec_upper_rows(ctx_, x, out, first, first + blocks_.count(r));
}

// x and y hold just this rank's block, blocks_.count(rank) values.
template <class T>
void DividedHamiltonian<T>::product(const double* x, double* y) {
    comm_.gather_blocks(x, whole_.data(), blocks_);
    part(whole_.data(), partial_.data());
    comm_.sum_blocks(partial_.data(), y, blocks_);
}

template <class T>
void DividedHamiltonian<T>::products(const double* const* x, double* const* y, int count) {
    // Returns before any communication, so count has to agree across ranks or the others would
    // wait.
    if (count <= 0) return;
    const std::size_t m = static_cast<std::size_t>(count);
    const std::size_t n = ctx_.dets.size();
    const std::size_t own = blocks_.count(comm_.rank());
    // Packing the blocks back to back lets one gather and one sum serve all vectors. The price is
    // 2 m n values of scratch: 8 million doubles, or 64 MB, for m = 4 and n = 1,000,000.
    std::vector<double> mine(m * own), whole(m * n), partial(m * n);
    for (std::size_t k = 0; k < m; ++k) std::copy(x[k], x[k] + own, mine.data() + k * own);
    comm_.gather_blocks(mine.data(), whole.data(), blocks_, m);
    for (std::size_t k = 0; k < m; ++k) part(whole.data() + k * n, partial.data() + k * n);
    // mine has served its purpose as send buffer and now receives the summed blocks.
    comm_.sum_blocks(partial.data(), mine.data(), blocks_, m);
    for (std::size_t k = 0; k < m; ++k) std::copy(mine.data() + k * own, mine.data() + (k + 1) * own, y[k]);
}

// x is already whole on each rank, so no gather precedes the work; one follows the sum to make y
// whole as well.
template <class T>
void DividedHamiltonian<T>::product_whole(const double* x, double* y) {
    part(x, partial_.data());
    const std::size_t own = blocks_.count(comm_.rank());
    std::vector<double> mine(own);
    comm_.sum_blocks(partial_.data(), mine.data(), blocks_);
    comm_.gather_blocks(mine.data(), y, blocks_);
}

// The templates are defined here and instantiated for one width, so each further VELNOR_K needs
// its own compilation of these definitions.
template class DividedHamiltonian<SpinString<VELNOR_K>>;
template BalancedRows element_balanced_rows<SpinString<VELNOR_K>>(
    dist::Communicator&, const SigmaContext<SpinString<VELNOR_K>>&);

}  // namespace velnor_core::fe
