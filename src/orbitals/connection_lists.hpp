// For every determinant, the determinants of lower or equal index within a
// double excitation of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/determinant.hpp"
#include "core/flat_hash.hpp"

namespace velnor_core {

// List i holds, strictly ascending, every j <= i whose determinant differs
// from determinant i by at most a double excitation; i itself is last.
using ConnectionLists = std::vector<std::vector<std::int32_t>>;

// The determinants of a list grouped by alpha and by beta string, from which
// each determinant's connection list is found. Refers to the list, which
// must outlive it. Excited strings use the orbitals below min(n_orb, 64 K).
template <class W>
class ConnectionFinder {
public:
    // Throws std::invalid_argument for 2^31 determinants or more, and
    // MemoryLimitExceeded when the groups do not fit in memory.
    ConnectionFinder(const std::vector<DeterminantT<W>>& dets, int n_orb);

    std::size_t size() const { return dets_.size(); }

    // List i into `row`; `singles` is scratch.
    void row(std::int32_t i, std::vector<W>& singles, std::vector<std::int32_t>& row) const;

    // The entries of all lists and the bytes build() gives them, from one
    // walk over the rows.
    struct ListSize {
        std::size_t entries = 0;
        std::size_t bytes = 0;
    };
    ListSize list_size() const;

    // Every list, each in a block of its own size.
    ConnectionLists build() const;

    // f(i, row, singles) for every row i in parallel (dynamic rows), each
    // thread with its own row scratch; singles is scratch for row().
    template <class F>
    void for_each_row(F&& f) const;

private:
    const std::vector<DeterminantT<W>>& dets_;
    W inside_{};
    // Determinants by (string, index); group g is [start[g], start[g + 1]).
    std::vector<std::int32_t> by_alpha_, by_beta_, alpha_start_, beta_start_;
    // Each determinant's alpha and beta group.
    std::vector<std::int32_t> alpha_group_, beta_group_;
    FlatMap<W, std::int32_t, MixedSpinStringHash> alpha_groups_;
};

template <class W>
ConnectionLists build_connection_lists(const std::vector<DeterminantT<W>>& dets, int n_orb);

}  // namespace velnor_core
