/*
 * Builds the width-independent tables of a product space and counts their bytes. The memory bound
 * comes first, then the cell layout, which needs just the two string counts and rejects
 * duplicates, and last the orbital codes, which read the finished string sets of both spins.
 */
#include "string_product/product_space.hpp"

#include <algorithm>

#include "core/saturating.hpp"

namespace velnor_core {

std::size_t StringSet::bytes() const {
    return occ.size() * sizeof(std::uint16_t) +
           (single_start.size() + double_start.size()) * sizeof(std::uint64_t) +
           singles.size() * sizeof(StringSingle) + doubles.size() * sizeof(StringDouble);
}

std::size_t ProductSpace::bytes() const {
    return rows.bytes() + cols.bytes() + cell.size() * sizeof(std::uint64_t) +
           orbitals.size() * sizeof(std::uint16_t) +
           code_offset.size() * sizeof(std::uint32_t) +
           col_link_start.size() * sizeof(std::uint64_t) + col_links.size() * sizeof(PairLink) +
           col_diag_code.size() * sizeof(std::uint32_t);
}

namespace product_space_detail {

// Needs n_dets and both set sizes in s, and ids below those sizes. On a duplicate it returns false
// and leaves s.cell as it was.
bool layout_cells(ProductSpace& s, const std::uint32_t* row_id, const std::uint32_t* col_id) {
    const std::uint64_t n = s.n_dets, cols = s.cols.size;
    std::vector<std::uint64_t> cell(n);
    std::vector<bool> taken(s.cells(), false);
    bool identity = true;
    for (std::uint64_t i = 0; i < n; ++i) {
        // With 3 columns, row 2 and column 1 give cell 7.
        const std::uint64_t c = static_cast<std::uint64_t>(row_id[i]) * cols + col_id[i];
        if (taken[c]) return false;
        taken[c] = true;
        cell[i] = c;
        identity = identity && c == i;
    }
    // A list already in cell order keeps s.cell empty, and cell_of then returns i itself.
    if (!identity) s.cell = std::move(cell);
    return true;
}

void add_orbital_codes(ProductSpace& s) {
    const std::size_t n = static_cast<std::size_t>(s.n_orb);
    const StringSet& cols = s.cols;
    // Unordered pairs of the column singles, ascending (r < s), then the
    // orbitals occupied in some column string.
    std::vector<std::uint32_t> code(n * n, ~0u);
    // A single and its reverse swap own and its, so min and max bring both to one pair. 0 only
    // marks the pair as present here; the numbers follow below.
    for (const StringSingle& l : cols.singles) {
        const std::size_t r = std::min(l.own, l.its), t = std::max(l.own, l.its);
        code[r * n + t] = 0;
    }
    std::vector<bool> occupied(n, false), any(n, false);
    // any collects the orbitals of both spins for s.orbitals, while occupied keeps to the columns,
    // which alone receive diagonal codes.
    for (std::uint16_t o : cols.occ) occupied[o] = any[o] = true;
    for (std::uint16_t o : s.rows.occ) any[o] = true;
    s.orbitals.clear();
    for (std::size_t r = 0; r < n; ++r)
        if (any[r]) s.orbitals.push_back(static_cast<std::uint16_t>(r));
    s.code_offset.clear();
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t t = r + 1; t < n; ++t)
            if (code[r * n + t] == 0) {
                // For n = 4 and column singles 0-2 and 1-2, offsets 2 and 6 get codes 0 and 1;
                // occupied orbitals 0, 1 and 2 then get codes 2, 3 and 4 at offsets 0, 5 and 10.
                code[r * n + t] = static_cast<std::uint32_t>(s.code_offset.size());
                s.code_offset.push_back(static_cast<std::uint32_t>(r * n + t));
            }
    // Taken before the diagonal codes are appended, so it marks where they begin.
    s.n_off_codes = static_cast<std::uint32_t>(s.code_offset.size());
    for (std::size_t r = 0; r < n; ++r)
        if (occupied[r]) {
            code[r * n + r] = static_cast<std::uint32_t>(s.code_offset.size());
            s.code_offset.push_back(static_cast<std::uint32_t>(r * n + r));
        }

    // The links keep the order of the singles, so the same start offsets serve both.
    s.col_link_start = cols.single_start;
    s.col_links.resize(cols.singles.size());
    for (std::size_t k = 0; k < cols.singles.size(); ++k) {
        const StringSingle& l = cols.singles[k];
        const std::size_t r = std::min(l.own, l.its), t = std::max(l.own, l.its);
        s.col_links[k] = {l.other, code[r * n + t], static_cast<double>(l.sign)};
    }
    s.col_diag_code.resize(cols.occ.size());
    for (std::size_t k = 0; k < cols.occ.size(); ++k)
        s.col_diag_code[k] = code[static_cast<std::size_t>(cols.occ[k]) * (n + 1)];
}

std::size_t string_set_bytes(std::uint64_t size, int n_el, int n_orb, std::size_t key_bytes) {
    const std::uint64_t virt = static_cast<std::uint64_t>(std::max(n_orb - n_el, 0));
    const std::uint64_t el = static_cast<std::uint64_t>(std::max(n_el, 0));
    const std::uint64_t others = size > 0 ? size - 1 : 0;
    // A string reaches no more partners than the set has other strings. Six strings of 2 electrons
    // in 4 orbitals give 6 * min(4, 5) = 24 singles and 6 * min(1, 5) = 6 doubles.
    const std::uint64_t singles = sat_mul(size, std::min(sat_mul(el, virt), others));
    const std::uint64_t pair_el = el * (el > 0 ? el - 1 : 0) / 2;
    const std::uint64_t pair_virt = virt * (virt > 0 ? virt - 1 : 0) / 2;
    const std::uint64_t doubles = sat_mul(size, std::min(sat_mul(pair_el, pair_virt), others));
    // Links and the sorted pairs they come from, and the keys of the doubles.
    std::size_t bytes = sat_mul<std::size_t>(singles, sizeof(StringSingle) + 8);
    bytes = sat_add(bytes, sat_mul<std::size_t>(doubles, sizeof(StringDouble) + 8));
    // Removing two electrons yields pair_el keys per string, whether or not another string shares
    // them.
    bytes = sat_add(bytes, sat_mul<std::size_t>(sat_mul(size, pair_el), key_bytes));
    return sat_add(bytes, sat_mul<std::size_t>(size, 2 * el + 16));
}

}  // namespace product_space_detail

}  // namespace velnor_core
