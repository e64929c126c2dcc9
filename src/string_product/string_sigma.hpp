// sigma = H v over a product space, row string by row string. The vector is
// the grid's coefficient matrix C (rows x columns); sigma takes
//   - the diagonal, from the caller's diagonal vector;
//   - the same-spin elements of the row strings (singles and doubles within
//     the row set): a sparse matrix times C, block of columns by block;
//   - those of the column strings: the same on the transpose of C;
//   - per row string a, the elements with one excitation in each spin and
//     the opposite-spin Coulomb parts of the singles: the rows C[a'] of the
//     row singles a' of a, column by column a vector over those singles,
//     against the integrals of their orbital pairs with the pair of each
//     column single (dot products), scattered to the single's target.
// The cells the list leaves out hold zeros. Every row is computed from the
// same data in the same order whatever the thread count or the other rows
// computed with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/integrals.hpp"
#include "string_product/product_space.hpp"

namespace velnor_core {

// Off-diagonal same-spin elements between the strings of one set, row by
// row (singles, then doubles), as <row string|H|column string>.
struct SameSpinMatrix {
    std::vector<std::uint64_t> start;
    std::vector<std::uint32_t> col;
    std::vector<double> val;
};

SameSpinMatrix same_spin_matrix(const StringSet& set, const OneBodyIntegrals& h1,
                                const std::vector<double>& eri, int n_orb);

// Whether eri (n^4 values over the space's orbitals, chemists' order) has
// its eight-fold symmetry among the orbitals the space's strings occupy (the
// only ones its products read), to within 1e-12 of its largest magnitude
// there. The string products read an integral once for both orders of each
// orbital pair, so integrals without that symmetry take the
// determinant-driven products.
bool eri_symmetric(const std::vector<double>& eri, const ProductSpace& space);

// H_ii of every determinant of the space, in list order.
std::vector<double> product_diagonal(const ProductSpace& space, const OneBodyIntegrals& h1,
                                     const std::vector<double>& eri);

class StringSigma {
public:
    // The product of the space under h1 and eri (space.n_orb orbitals),
    // with diag holding H_ii of every determinant in list order; the caller
    // keeps eri, diag and the space alive and checks eri_symmetric. Throws
    // MemoryLimitExceeded when its tables do not fit.
    StringSigma(std::shared_ptr<const ProductSpace> space, const OneBodyIntegrals& h1,
                const std::vector<double>& eri, const std::vector<double>& diag);

    const ProductSpace& space() const { return *space_; }

    // sigma = H v, both in list order. Products are issued one at a time.
    void apply(const double* v, double* sigma) const;
    // Rows lo .. hi-1 (list order, hi <= n_dets) of H v into out[0 .. hi-lo):
    // the row strings they touch are computed whole.
    void apply_rows(const double* v, double* out, std::uint64_t lo, std::uint64_t hi) const;
    // Cells of the row strings that rows lo .. hi-1 touch.
    std::uint64_t cells_touched(std::uint64_t lo, std::uint64_t hi) const;

    std::size_t bytes() const;

    struct Scratch;

private:
    // Rows rows[0 .. count) (all rows in order when rows is null) of H C into
    // the count x columns matrix out.
    void rows_into(const double* C, const std::uint32_t* rows, std::size_t count,
                   double* out) const;
    // Diagonal and opposite-spin part of row a.
    void mixed_row(std::uint32_t a, const double* C, double* out, Scratch& w) const;
    const double* gathered(const double* v) const;

    std::shared_ptr<const ProductSpace> space_;
    const std::vector<double>& eri_;
    int n_ = 0;
    SameSpinMatrix row_h_, col_h_;
    // H_ii per cell: the caller's diagonal, or diag_cells_ on a padded grid.
    const double* diag_ = nullptr;
    std::vector<double> diag_cells_;
    // Row singles of the largest row, rounded up to the dot products' step.
    std::size_t width_ = 0;
    mutable std::vector<double> c_, s_;
};

}  // namespace velnor_core
