/*
 * Applies H to a wave function held as a matrix C of row strings by column strings.
 * same_spin_matrix tabulates the elements within one string set, and the StringSigma constructor
 * builds one such table for the rows and one for the columns. A product passes through gathered,
 * which puts the list vector on the grid, and then rows_into, where mixed_row writes the diagonal
 * and opposite-spin part before the two sparse products add theirs. On a padded grid only the
 * listed cells are copied back. Const calls rewrite the shared buffers c_ and s_, so products on
 * one object must not overlap.
 */
#include "string_product/string_sigma.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "string_product/row_kernels.hpp"

namespace velnor_core {

namespace {

// Multiply-adds a thread should get at least before a region opens.
constexpr std::int64_t kSigmaWorkPerThread = std::int64_t{1} << 21;
// Vector entries per thread of the gathers and scatters.
constexpr std::int64_t kEntriesPerThread = std::int64_t{1} << 16;

// Calls f(i) for i in [0, n), on a team when n pays for it.
template <class F>
void parallel_entries(std::uint64_t n, F&& f) {
    // f runs concurrently for different i, so it may write only where no other i writes. The
    // gathers meet this because each determinant has its own cell.
    const std::int64_t m = static_cast<std::int64_t>(n);
    const int threads = threads_for_work(m, kEntriesPerThread);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (std::int64_t i = 0; i < m; ++i) f(static_cast<std::uint64_t>(i));
}

}  // namespace

// Applies the Slater-Condon rules to the set's precomputed excitation lists. Row s holds its
// singles first and its doubles after them, in list order, and diagonal elements are left to the
// caller's diagonal vector.
SameSpinMatrix same_spin_matrix(const StringSet& set, const OneBodyIntegrals& h1,
                                const std::vector<double>& eri, int n_orb) {
    const std::size_t n = static_cast<std::size_t>(n_orb), n2 = n * n, n3 = n2 * n;
    SameSpinMatrix m;
    m.start.assign(static_cast<std::size_t>(set.size) + 1, 0);
    // The prefix sum fixes where each row begins before any value is computed, so the threads
    // below fill disjoint ranges without locking. A string with 3 singles and 2 doubles advances
    // start by 5.
    for (std::uint32_t s = 0; s < set.size; ++s)
        m.start[s + 1] = m.start[s] + (set.single_start[s + 1] - set.single_start[s]) +
                         (set.double_start[s + 1] - set.double_start[s]);
    m.col.resize(m.start.back());
    m.val.resize(m.start.back());
    const std::int64_t strings = static_cast<std::int64_t>(set.size);
    // Each single sums over the n_el electrons of its string, hence the factor; for doubles it
    // overestimates the work.
    const int threads = threads_for_work(static_cast<std::int64_t>(m.start.back()) * set.n_el,
                                         kSigmaWorkPerThread);
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads) if (threads > 1)
    for (std::int64_t s = 0; s < strings; ++s) {
        std::uint64_t q = m.start[s];
        const std::uint16_t* occ = set.occupied(static_cast<std::uint32_t>(s));
        for (std::uint64_t k = set.single_start[s]; k < set.single_start[s + 1]; ++k, ++q) {
            const StringSingle& l = set.singles[k];
            // p is occupied in string s and t takes its place in the other string, which makes
            // this element <s|H|other>.
            const std::size_t p = l.own, t = l.its;
            double v = h1[p][t];
            for (int e = 0; e < set.n_el; ++e) {
                const std::size_t o = occ[e];
                // The moved electron does not interact with itself; the others each give Coulomb
                // (pt|oo) minus exchange (po|ot).
                if (o == p) continue;
                v += eri[p * n3 + t * n2 + o * n + o] - eri[p * n3 + o * n2 + o * n + t];
            }
            m.col[q] = l.other;
            m.val[q] = l.sign * v;
        }
        for (std::uint64_t k = set.double_start[s]; k < set.double_start[s + 1]; ++k, ++q) {
            const StringDouble& d = set.doubles[k];
            const std::size_t p1 = d.own[0], p2 = d.own[1], t1 = d.its[0], t2 = d.its[1];
            m.col[q] = d.other;
            // Two electrons move at once, so no one-body term survives. Exchanging the two targets
            // gives the subtracted integral.
            m.val[q] = d.sign * (eri[p1 * n3 + t1 * n2 + p2 * n + t2] -
                                 eri[p1 * n3 + t2 * n2 + p2 * n + t1]);
        }
    }
    return m;
}

// Makes two passes over the space's own orbitals: the first finds the scale, the second compares
// each integral with three permuted partners. If all the integrals are zero, the tolerance is zero
// and the test still passes.
bool eri_symmetric(const std::vector<double>& eri, const ProductSpace& space) {
    const std::size_t n = static_cast<std::size_t>(space.n_orb), n2 = n * n, n3 = n2 * n;
    // The size has to be settled first, since the lambda below indexes eri without a bounds check.
    if (eri.size() != n2 * n2) return false;
    const std::vector<std::uint16_t>& o = space.orbitals;
    const auto at = [&](std::size_t p, std::size_t q, std::size_t r, std::size_t s) {
        return eri[o[p] * n3 + o[q] * n2 + o[r] * n + o[s]];
    };
    const std::size_t m = o.size();
    double largest = 0.0;
    for (std::size_t p = 0; p < m; ++p)
        for (std::size_t q = 0; q < m; ++q)
            for (std::size_t r = 0; r < m; ++r)
                for (std::size_t s = 0; s < m; ++s) largest = std::max(largest, std::fabs(at(p, q, r, s)));
    // An infinite scale would make the tolerance infinite too, and no difference could exceed it.
    if (!std::isfinite(largest)) return false;
    const double tol = 1e-12 * largest;
    for (std::size_t p = 0; p < m; ++p)
        for (std::size_t q = 0; q < m; ++q)
            for (std::size_t r = 0; r < m; ++r)
                for (std::size_t s = 0; s < m; ++s) {
                    const double x = at(p, q, r, s);
                    // Swapping p with q, r with s, and the two pairs generates all eight
                    // permutations, so three comparisons per integral are enough.
                    if (std::fabs(x - at(q, p, r, s)) > tol || std::fabs(x - at(p, q, s, r)) > tol ||
                        std::fabs(x - at(r, s, p, q)) > tol)
                        return false;
                }
    return true;
}

// Splits H_ii into a part of the row string, a part of the column string and the Coulomb repulsion
// between them. The first two are computed once per string, which leaves only the n_el by n_el
// cross sum for each determinant.
std::vector<double> product_diagonal(const ProductSpace& sp, const OneBodyIntegrals& h1,
                                     const std::vector<double>& eri) {
    const std::size_t n = static_cast<std::size_t>(sp.n_orb), n2 = n * n, n3 = n2 * n;
    // Same-spin part of each string, and (pp|rr).
    const auto own_part = [&](const StringSet& set) {
        std::vector<double> d(set.size, 0.0);
        for (std::uint32_t s = 0; s < set.size; ++s) {
            const std::uint16_t* occ = set.occupied(s);
            double v = 0.0;
            for (int a = 0; a < set.n_el; ++a) {
                const std::size_t k = occ[a];
                v += h1[k][k];
                // Starting b after a counts each electron pair once, so no factor of one half is
                // needed.
                for (int b = a + 1; b < set.n_el; ++b) {
                    const std::size_t l = occ[b];
                    v += eri[k * n3 + k * n2 + l * n + l] - eri[k * n3 + l * n2 + l * n + k];
                }
            }
            d[s] = v;
        }
        return d;
    };
    const std::vector<double> d_row = own_part(sp.rows), d_col = own_part(sp.cols);
    // The (pp|rr) values are packed into an n by n table so that the cross sum reads one short row
    // instead of striding through eri.
    std::vector<double> coulomb(n2);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t r = 0; r < n; ++r) coulomb[p * n + r] = eri[p * n3 + p * n2 + r * n + r];
    std::vector<double> diag(sp.n_dets);
    const std::uint64_t cols = sp.cols.size;
    parallel_entries(sp.n_dets, [&](std::uint64_t i) {
        const std::uint64_t c = sp.cell_of(i);
        // Cells are numbered row by row: with 5 columns, cell 13 is row string 2 and column string
        // 3.
        const std::uint32_t a = static_cast<std::uint32_t>(c / cols);
        const std::uint32_t t = static_cast<std::uint32_t>(c % cols);
        const std::uint16_t* oa = sp.rows.occupied(a);
        const std::uint16_t* ot = sp.cols.occupied(t);
        double v = d_row[a] + d_col[t];
        for (int x = 0; x < sp.rows.n_el; ++x) {
            const double* j = coulomb.data() + static_cast<std::size_t>(oa[x]) * n;
            for (int y = 0; y < sp.cols.n_el; ++y) v += j[ot[y]];
        }
        diag[i] = v;
    });
    return diag;
}

// Work arrays of one thread, reused from row to row. E (integrals, code by row single) and J
// (Coulomb sums) are refilled for each row, X (signed coefficients, column by row single) for each
// chunk of columns.
struct StringSigma::Scratch {
    std::vector<double> E, X, J;
};

namespace {

// Columns of C a row's vectors over its singles are built for at once.
constexpr std::size_t kSigmaChunk = 64;
// Columns of a block of the sparse same-spin products (one cache-sized
// slice of every row of C).
constexpr std::size_t kSpmmColumns = 64;
// Rows of H in one task, so that a single block of columns can still be shared out among threads.
constexpr std::size_t kSpmmRows = 64;
// Rows of C the column strings' same-spin product transposes at once.
constexpr std::size_t kColumnBlock = 16;

// out[x][:] += sum over H's row rows[x] of h M[y][:], x < count, rows of
// len values; rows null means row x of H. Tasks are blocks of rows and
// columns, so that a block of columns of M stays in cache.
void add_sparse_product(const SameSpinMatrix& H, const std::uint32_t* rows, std::size_t count,
                        const double* M, std::size_t len, double* out) {
    // Both counts round up, so the last block may be short. With len 150 and count 100 there are 3
    // column blocks and 2 row blocks, hence 6 tasks; task 3 covers columns 64 to 127 of rows 64 to
    // 99.
    const std::size_t col_blocks = (len + kSpmmColumns - 1) / kSpmmColumns;
    const std::size_t row_blocks = (count + kSpmmRows - 1) / kSpmmRows;
    const std::int64_t tasks = static_cast<std::int64_t>(col_blocks * row_blocks);
    // Only the requested rows count towards the work estimate, so a call for a few rows does not
    // open a large team.
    std::uint64_t nnz = 0;
    for (std::size_t x = 0; x < count; ++x) {
        const std::size_t r = rows ? rows[x] : x;
        nnz += H.start[r + 1] - H.start[r];
    }
    // The lower bound of one keeps num_threads valid when there are no rows or columns and
    // therefore no tasks.
    const int threads = std::min<std::int64_t>(
        threads_for_work(static_cast<std::int64_t>(sat_mul<std::uint64_t>(nnz, len)),
                         kSigmaWorkPerThread),
        std::max<std::int64_t>(tasks, 1));
    const RowKernels& kern = row_kernels();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
    for (std::int64_t t = 0; t < tasks; ++t) {
        // Consecutive tasks share their block of columns.
        const std::size_t cb = static_cast<std::size_t>(t) / row_blocks;
        const std::size_t rb = static_cast<std::size_t>(t) % row_blocks;
        const std::size_t c0 = cb * kSpmmColumns, c1 = std::min(len, c0 + kSpmmColumns);
        const std::size_t x1 = std::min(count, (rb + 1) * kSpmmRows);
        for (std::size_t x = rb * kSpmmRows; x < x1; ++x) {
            const std::size_t r = rows ? rows[x] : x;
            // Tasks cover disjoint rectangles of out, so they can add to it without
            // synchronisation. The output row is x, the position in the request, while H is read
            // at row r.
            kern.sparse_row(H.col.data(), H.val.data(), H.start[r], H.start[r + 1], M, len, c0,
                            c1, out + x * len);
        }
    }
}

// out[x][c] += sum over H's row c of h M[x][col] for the rows x < count of M
// (rows[x] of M when given; `len` values each), blocks of kColumnBlock rows
// at a time transposed, so that each sparse row of H runs over a block.
void add_column_product(const SameSpinMatrix& H, const std::uint32_t* rows, std::size_t count,
                        const double* M, std::size_t len, double* out) {
    // H must have len rows, because its row index c runs over the columns of M. Each block owns
    // its own rows of out.
    const std::int64_t blocks = static_cast<std::int64_t>((count + kColumnBlock - 1) / kColumnBlock);
    const int threads = std::min<std::int64_t>(
        threads_for_work(static_cast<std::int64_t>(sat_mul<std::uint64_t>(H.col.size(), count)),
                         kSigmaWorkPerThread),
        std::max<std::int64_t>(blocks, 1));
    const RowKernels& kern = row_kernels();
    ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::vector<double> mt, st;
        // An exception must not leave an OpenMP region, so a failed allocation is recorded here
        // and rethrown after the region. The thread still has to reach the loop below, which all
        // threads of the team must enter.
        errors.run([&] {
            mt.resize(len * kColumnBlock);
            st.resize(len * kColumnBlock);
        });
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < blocks; ++b) {
            // An OpenMP loop cannot be left with break, so after an error the remaining blocks are
            // passed over one by one.
            if (errors.stopped()) continue;
            const std::size_t x0 = static_cast<std::size_t>(b) * kColumnBlock;
            // The last block may be narrower: for count 20, block 1 starts at row 16 and has w =
            // 4. The transposed buffers use w as their stride, not kColumnBlock, so short blocks
            // stay contiguous.
            const std::size_t w = std::min(kColumnBlock, count - x0);
            for (std::size_t x = 0; x < w; ++x) {
                const double* src = M + (rows ? rows[x0 + x] : x0 + x) * len;
                for (std::size_t c = 0; c < len; ++c) mt[c * w + x] = src[c];
            }
            // The sparse kernel accumulates and st still holds the previous block, so it is
            // cleared first.
            std::fill(st.begin(), st.begin() + static_cast<std::ptrdiff_t>(len * w), 0.0);
            for (std::size_t c = 0; c < len; ++c)
                kern.sparse_row(H.col.data(), H.val.data(), H.start[c], H.start[c + 1], mt.data(),
                                w, 0, w, st.data() + c * w);
            for (std::size_t x = 0; x < w; ++x) {
                double* o = out + (x0 + x) * len;
                for (std::size_t c = 0; c < len; ++c) o[c] += st[c * w + x];
            }
        }
    }
    errors.rethrow();
}

}  // namespace

StringSigma::StringSigma(std::shared_ptr<const ProductSpace> space, const OneBodyIntegrals& h1,
                         const std::vector<double>& eri, const std::vector<double>& diag)
    : space_(std::move(space)), eri_(eri), n_(space_->n_orb) {
    // The parameter space has been moved from by now; only space_ may be used in this body.
    const ProductSpace& sp = *space_;
    const std::size_t entries = sp.rows.singles.size() + sp.rows.doubles.size() +
                                sp.cols.singles.size() + sp.cols.doubles.size();
    const bool padded = !(sp.cell.empty() && sp.complete());
    // Each table entry costs one value and one column index. The sums saturate, so an enormous
    // space gives a huge estimate instead of a small wrapped one, and the check comes before any
    // table is built.
    std::size_t need = sat_mul<std::size_t>(entries, sizeof(double) + sizeof(std::uint32_t));
    // On a padded grid, its diagonal, C and sigma.
    if (padded) need = sat_add(need, sat_mul<std::size_t>(sp.cells(), 3 * sizeof(double)));
    require_memory(need, "the string product over " + std::to_string(sp.rows.size) + " x " +
                             std::to_string(sp.cols.size) + " strings");
    row_h_ = same_spin_matrix(sp.rows, h1, eri, n_);
    col_h_ = same_spin_matrix(sp.cols, h1, eri, n_);
    // The caller's diagonal is the grid's when the list is in grid order.
    diag_ = diag.data();
    if (padded) {
        // Cells outside the list keep a zero diagonal. The grid copy is needed because mixed_row
        // indexes the diagonal by cell, not by list position.
        diag_cells_.assign(sp.cells(), 0.0);
        for (std::uint64_t i = 0; i < sp.n_dets; ++i) diag_cells_[sp.cell_of(i)] = diag[i];
        diag_ = diag_cells_.data();
    }
    std::size_t k_max = 0;
    for (std::uint32_t a = 0; a < sp.rows.size; ++a)
        k_max = std::max<std::size_t>(k_max, sp.rows.single_start[a + 1] - sp.rows.single_start[a]);
    // Rounds up to a whole number of kernel steps; a step of 8, for example, would turn 13 singles
    // into 16. rows_into sizes its buffers from this, so no row may need more.
    width_ = (k_max + kRowStep - 1) / kRowStep * kRowStep;
}

std::size_t StringSigma::bytes() const {
    return (row_h_.col.size() + col_h_.col.size()) * (sizeof(double) + sizeof(std::uint32_t)) +
           (diag_cells_.size() + c_.size() + s_.size()) * sizeof(double);
}

// Returns v itself when the list is the whole grid in order, and otherwise c_ filled from v. That
// pointer holds this vector only until the next call.
const double* StringSigma::gathered(const double* v) const {
    const ProductSpace& sp = *space_;
    if (sp.cell.empty() && sp.complete()) return v;
    // Cells outside the list stay zero from the first call on.
    if (c_.size() != sp.cells()) c_.assign(sp.cells(), 0.0);
    double* c = c_.data();
    parallel_entries(sp.n_dets, [&](std::uint64_t i) { c[sp.cell_of(i)] = v[i]; });
    return c;
}

// Computes row a of the diagonal and opposite-spin part into s. Integrals and coefficients are
// first packed side by side over the row singles, so each column excitation becomes a dot product.
void StringSigma::mixed_row(std::uint32_t a, const double* C, double* s, Scratch& w) const {
    const ProductSpace& sp = *space_;
    const std::size_t nb = sp.cols.size;
    const std::size_t n = static_cast<std::size_t>(n_), n2 = n * n;
    const double* ca = C + a * nb;
    const double* da = diag_ + a * nb;
    // This assigns where every later step adds, so the caller need not clear s, but nothing may be
    // added to the row before this point.
    for (std::size_t c = 0; c < nb; ++c) s[c] = da[c] * ca[c];

    // Integrals of the row singles' pairs with every code (code-major, the
    // singles padded with zeros to whole steps), and the opposite-spin
    // Coulomb sums of the row string over the off codes.
    const std::size_t R = sp.code_offset.size(), R_off = sp.n_off_codes;
    const std::uint32_t* off = sp.code_offset.data();
    const std::uint64_t l0 = sp.rows.single_start[a];
    const std::size_t K = sp.rows.single_start[a + 1] - l0;
    // The stride is this row's own padded count, at most width_, so the shared buffers suffice and
    // shorter rows stay compact.
    const std::size_t Kp = (K + kRowStep - 1) / kRowStep * kRowStep;
    const StringSingle* links = sp.rows.singles.data() + l0;
    double* J = w.J.data();
    std::fill(J, J + R_off, 0.0);
    const std::uint16_t* occ = sp.rows.occupied(a);
    for (int e = 0; e < sp.rows.n_el; ++e) {
        // Points at the block (oo|..) of occupied orbital o, since o n + o = o (n + 1). With n = 4
        // and o = 2 the pair index is 10 and the block starts at 160.
        const double* base = eri_.data() + (static_cast<std::size_t>(occ[e]) * (n + 1)) * n2;
        for (std::size_t j = 0; j < R_off; ++j) J[j] += base[off[j]];
    }
    double* E = w.E.data();
    std::fill(E, E + R * Kp, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        const double* base =
            eri_.data() + (static_cast<std::size_t>(links[k].own) * n + links[k].its) * n2;
        // Stored with the singles innermost, so that one code's integrals lie contiguously beside
        // a row of X.
        for (std::size_t j = 0; j < R; ++j) E[j * Kp + k] = base[off[j]];
    }

    double* X = w.X.data();
    const RowKernels& kern = row_kernels();
    for (std::size_t c0 = 0; c0 < nb; c0 += kSigmaChunk) {
        const std::size_t ch = std::min(kSigmaChunk, nb - c0);
        // X[c][k] = sign_k C[a'_k][c0 + c].
        if (K > 0) {
            // Clears the padding as well, since the chunk may have held other data and the stride
            // changes from row to row.
            std::fill(X, X + ch * Kp, 0.0);
            for (std::size_t k = 0; k < K; ++k) {
                const double* src = C + static_cast<std::size_t>(links[k].other) * nb + c0;
                const double sign = links[k].sign;
                for (std::size_t c = 0; c < ch; ++c) X[c * Kp + k] = sign * src[c];
            }
        }
        for (std::size_t c = 0; c < ch; ++c) {
            const std::size_t cc = c0 + c;
            const double x = ca[cc];
            const PairLink* l = sp.col_links.data() + sp.col_link_start[cc];
            const PairLink* le = sp.col_links.data() + sp.col_link_start[cc + 1];
            // Without row singles there are no dot products, and only the column singles against
            // the Coulomb field J of the row string remain.
            if (K == 0) {
                for (; l < le; ++l) s[l->target] += l->sign * (J[l->code] * x);
                continue;
            }
            const double* xc = X + c * Kp;
            // Column cc is the source here: its contributions are scattered to the targets of its
            // singles, all within row a of s.
            kern.column_singles(E, Kp, xc, l, static_cast<std::size_t>(le - l), J, x, s);
            // Row singles that leave the column string unchanged: each of its electrons adds the
            // Coulomb integral of its orbital with the single's pair, and the result stays in
            // column cc.
            const double acc =
                kern.code_sum(E, Kp, xc, sp.col_diag_code.data() + cc * sp.cols.n_el,
                              static_cast<std::size_t>(sp.cols.n_el));
            s[cc] += acc;
        }
    }
}

// The order matters: mixed_row overwrites each row of out, and the two sparse products then add to
// it. out is indexed by position in the request, not by row string.
void StringSigma::rows_into(const double* C, const std::uint32_t* rows, std::size_t count,
                            double* out) const {
    const ProductSpace& sp = *space_;
    const std::size_t nb = sp.cols.size;
    const std::size_t R = std::max<std::size_t>(sp.code_offset.size(), 1);
    const std::size_t K = width_;
    // Diagonal and opposite-spin parts, row by row.
    {
        // Per row: a dot product over the row singles per column single
        // and per column orbital.
        const std::size_t per_column = sp.col_links.size() / std::max<std::size_t>(nb, 1) +
                                       static_cast<std::size_t>(sp.cols.n_el) + 1;
        const std::size_t per_row = sat_mul(nb, sat_mul(K, per_column));
        int threads = threads_for_work(static_cast<std::int64_t>(sat_mul(per_row, count)),
                                       kSigmaWorkPerThread);
        threads = std::min<int>(threads, static_cast<int>(std::max<std::size_t>(count, 1)));
        // Bytes of one thread's E, X and J, matching the resizes below; change them together.
        const std::size_t per_thread = sizeof(double) * (R * K + kSigmaChunk * K + R);
        threads = threads_within_memory(threads, 0, per_thread, "the string product's row buffers");
        const std::int64_t m = static_cast<std::int64_t>(count);
        ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (threads > 1)
        {
            Scratch w;
            errors.run([&] {
                w.E.resize(R * K);
                w.X.resize(kSigmaChunk * K);
                w.J.resize(R);
            });
#pragma omp for schedule(dynamic, 1)
            // Rows differ in their number of singles, so they are handed out singly. Each k writes
            // only its own row of out.
            for (std::int64_t k = 0; k < m; ++k) {
                if (errors.stopped()) continue;
                const std::uint32_t a = rows ? rows[k] : static_cast<std::uint32_t>(k);
                errors.run([&] { mixed_row(a, C, out + static_cast<std::size_t>(k) * nb, w); });
            }
        }
        errors.rethrow();
    }
    // Same-spin parts of the row strings, then of the column strings.
    add_sparse_product(row_h_, rows, count, C, nb, out);
    // Needs no other rows of C than those requested, whereas the row strings' product above reads
    // whatever rows its elements point to.
    add_column_product(col_h_, rows, count, C, nb, out);
}

void StringSigma::apply(const double* v, double* sigma) const {
    const ProductSpace& sp = *space_;
    const double* C = gathered(v);
    if (sp.cell.empty() && sp.complete()) {
        rows_into(C, nullptr, sp.rows.size, sigma);
        return;
    }
    // s_ is not cleared between calls because rows_into overwrites every row. Values landing in
    // cells outside the list are dropped by the copy below.
    if (s_.size() != sp.cells()) s_.assign(sp.cells(), 0.0);
    rows_into(C, nullptr, sp.rows.size, s_.data());
    const double* s = s_.data();
    parallel_entries(sp.n_dets, [&](std::uint64_t i) { sigma[i] = s[sp.cell_of(i)]; });
}

namespace {

// The row strings of rows lo .. hi-1, ascending.
std::vector<std::uint32_t> touched_rows(const ProductSpace& sp, std::uint64_t lo,
                                        std::uint64_t hi) {
    // Marking first and scanning afterwards removes duplicates and gives ascending order even if
    // the list is not sorted by row.
    std::vector<bool> hit(sp.rows.size, false);
    for (std::uint64_t i = lo; i < hi; ++i) hit[sp.cell_of(i) / sp.cols.size] = true;
    std::vector<std::uint32_t> rows;
    for (std::uint32_t a = 0; a < sp.rows.size; ++a)
        if (hit[a]) rows.push_back(a);
    return rows;
}

}  // namespace

std::uint64_t StringSigma::cells_touched(std::uint64_t lo, std::uint64_t hi) const {
    return static_cast<std::uint64_t>(touched_rows(*space_, lo, hi).size()) * space_->cols.size;
}

void StringSigma::apply_rows(const double* v, double* out, std::uint64_t lo,
                             std::uint64_t hi) const {
    const ProductSpace& sp = *space_;
    if (lo >= hi) return;
    const std::uint64_t nb = sp.cols.size;
    // Whole rows of a list in grid order go straight into out.
    if (sp.cell.empty() && lo % nb == 0 && hi % nb == 0) {
        // With 10 columns, lo = 20 and hi = 50 give row strings 2, 3 and 4.
        std::vector<std::uint32_t> rows(static_cast<std::size_t>((hi - lo) / nb));
        for (std::size_t k = 0; k < rows.size(); ++k)
            rows[k] = static_cast<std::uint32_t>(lo / nb + k);
        rows_into(gathered(v), rows.data(), rows.size(), out);
        return;
    }
    const std::vector<std::uint32_t> rows = touched_rows(sp, lo, hi);
    // Maps a row string to its row in block. Entries of untouched rows stay 0 and are not read,
    // because the loop below visits the same determinants that touched_rows marked.
    std::vector<std::uint32_t> slot(sp.rows.size, 0);
    for (std::size_t k = 0; k < rows.size(); ++k) slot[rows[k]] = static_cast<std::uint32_t>(k);
    std::vector<double> block(rows.size() * nb);
    rows_into(gathered(v), rows.data(), rows.size(), block.data());
    for (std::uint64_t i = lo; i < hi; ++i) {
        const std::uint64_t c = sp.cell_of(i);
        // With rows 2 and 5 touched and 10 columns, cell 53 has slot 1 and column 3, so it is read
        // from block[13].
        out[i - lo] = block[slot[c / nb] * nb + c % nb];
    }
}

}  // namespace velnor_core
