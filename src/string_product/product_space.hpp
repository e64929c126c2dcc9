// Determinant lists laid out over a product of spin strings: every
// determinant is a cell (row string, column string) of a rectangular grid of
// the distinct strings of one spin (rows) and of the other (columns). A list
// that fills the grid (a complete active space, a full space, the string
// product of a selected CI) or most of it is a product space; its products
// and densities then run string by string over the grid, the cells that the
// list leaves out holding zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/determinant.hpp"

namespace velnor_core {

// A single excitation from one string of a set to another of the same set:
// `other` arises from the string by moving the electron of orbital `own` to
// orbital `its`; sign is the parity of the occupied orbitals between them.
struct StringSingle {
    std::uint32_t other;
    std::uint16_t own, its;
    std::int8_t sign;
};

// A same-spin double excitation within a set: the electrons of own[0] <
// own[1] move to its[0] < its[1]; sign is that of the moved pair's element,
// sign * ((own0 its0|own1 its1) - (own0 its1|own1 its0)).
struct StringDouble {
    std::uint32_t other;
    std::uint16_t own[2], its[2];
    std::int8_t sign;
};

// The distinct strings of one spin of a product space, numbered in order of
// first appearance in the list, with their excitations within the set.
struct StringSet {
    int n_el = 0;
    std::uint32_t size = 0;
    std::vector<std::uint16_t> occ;  // size * n_el orbitals, ascending per string
    std::vector<std::uint64_t> single_start, double_start;  // size + 1 each
    std::vector<StringSingle> singles;  // per string, ascending `other`
    std::vector<StringDouble> doubles;  // per string, ascending `other`

    const std::uint16_t* occupied(std::uint32_t s) const {
        return occ.data() + static_cast<std::size_t>(s) * static_cast<std::size_t>(n_el);
    }
    std::size_t bytes() const;
};

// A column excitation as the mixed products read it: the target column, the
// column of the pair code, the sign.
struct PairLink {
    std::uint32_t target;
    std::uint32_t code;
    double sign;
};

struct ProductSpace {
    int n_orb = 0;
    // Rows are alpha strings (else beta strings; the columns hold the other spin).
    bool rows_alpha = true;
    StringSet rows, cols;
    std::uint64_t n_dets = 0;
    // Orbitals occupied in some string, ascending.
    std::vector<std::uint16_t> orbitals;
    // Cell (row * cols.size + column) of each determinant; empty when
    // determinant i is cell i.
    std::vector<std::uint64_t> cell;

    // Pair codes of the mixed products: first the unordered orbital pairs
    // {r, s}, r != s, of the column singles (n_off_codes), then one code
    // (r, r) per orbital occupied in some column string. code_offset holds
    // r * n + s of each code (r < s).
    std::uint32_t n_off_codes = 0;
    std::vector<std::uint32_t> code_offset;
    std::vector<std::uint64_t> col_link_start;  // cols.size + 1
    std::vector<PairLink> col_links;            // the column singles, coded
    std::vector<std::uint32_t> col_diag_code;   // per column string, n_el codes

    std::uint64_t cells() const {
        return static_cast<std::uint64_t>(rows.size) * static_cast<std::uint64_t>(cols.size);
    }
    bool complete() const { return n_dets == cells(); }
    std::uint64_t cell_of(std::uint64_t i) const { return cell.empty() ? i : cell[i]; }
    std::size_t bytes() const;
};

// Share of the grid a list must fill to be laid out over it.
inline constexpr double kMinProductFill = 0.25;

// The product layout of dets over n_orb orbitals, or null when the list is
// no product space: fewer cells filled than kMinProductFill, a determinant
// listed twice, strings of one spin with different electron counts, or
// string tables that do not fit in the available memory.
template <class W>
std::shared_ptr<const ProductSpace> find_product_space(const std::vector<DeterminantT<W>>& dets,
                                                       int n_orb);

// The same from the distinct strings of each spin and every determinant's
// string ids (ids below the string counts; the fast expansion's index).
template <class W>
std::shared_ptr<const ProductSpace> find_product_space(const std::vector<W>& alpha_strings,
                                                       const std::vector<W>& beta_strings,
                                                       const std::uint32_t* alpha_id,
                                                       const std::uint32_t* beta_id,
                                                       std::uint64_t n_dets, int n_orb);

}  // namespace velnor_core
