// The Hamiltonian of one determinant list divided among the ranks of a
// communicator: rank r owns the rows of block r (blocks that hold about the
// same number of upper-triangle elements), keeps the connection cache of its
// rows when it fits beside the rest of the work (else computes their part on
// the fly), and its products take and give its block of each vector. Every
// rank holds the whole list, its index and diagonal; a product moves each
// vector's blocks to every rank and each rank's part of the result back to
// the block's owner, added in rank order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "distributed/communicator.hpp"
#include "fast_expansion/cache_within_memory.hpp"
#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

// What one rank holds of a divided Hamiltonian.
struct RankShare {
    std::uint64_t rows = 0;
    std::uint64_t elements = 0;     // upper-triangle elements of its rows
    std::uint64_t cache_bytes = 0;  // of its connection cache; 0: on the fly
    // A cache that did not fit: its size and the room it had (else 0).
    std::uint64_t shortage_cache_bytes = 0;
    std::uint64_t shortage_room_bytes = 0;
};

// Rows in blocks of about equal upper-triangle elements: elements[r] in
// block r.
struct BalancedRows {
    dist::Blocks blocks;
    std::vector<std::uint64_t> elements;
};

// Collective: the balanced blocks of the rows of ctx, each rank counting the
// elements of a share of the rows.
template <class T>
BalancedRows element_balanced_rows(dist::Communicator& comm, const SigmaContext<T>& ctx);

template <class T>
class DividedHamiltonian {
public:
    // Collective. With use_cache, each rank builds the cache of its rows when
    // it fits beside kept_bytes. ctx must outlive the object.
    DividedHamiltonian(dist::Communicator& comm, const SigmaContext<T>& ctx, BalancedRows rows,
                       bool use_cache, std::size_t kept_bytes);

    const dist::Blocks& blocks() const { return blocks_; }
    // Every rank's share, the same on all of them.
    const std::vector<RankShare>& shares() const { return shares_; }

    // Collective: y = this rank's block of H x, x given by its block too.
    void product(const double* x, double* y);
    // The same for `count` vectors at once.
    void products(const double* const* x, double* const* y, int count);
    // Collective: y = H x, whole vectors on every rank.
    void product_whole(const double* x, double* y);

private:
    // This rank's part of H x for whole x (see matvec_cached).
    void part(const double* x, double* out) const;

    dist::Communicator& comm_;
    const SigmaContext<T>& ctx_;
    dist::Blocks blocks_;
    std::vector<RankShare> shares_;
    ConnCache cache_;
    bool cached_ = false;
    std::vector<double> whole_, partial_;
};

}  // namespace velnor_core::fe
