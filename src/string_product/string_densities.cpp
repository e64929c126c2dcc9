#include "string_product/string_densities.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/saturating.hpp"
#include "string_product/row_kernels.hpp"

namespace velnor_core {

namespace {

constexpr std::int64_t kDensityWorkPerThread = std::int64_t{1} << 21;
// Columns of C whose vectors over a row's singles are built at once.
constexpr std::size_t kChunkColumns = 64;

// The coefficients on the grid (rows x columns, row-major), or its
// transpose; cells outside the list hold zero.
std::vector<double> coefficient_grid(const ProductSpace& sp, const std::vector<double>& c,
                                     bool transposed) {
    std::vector<double> m(sp.cells(), 0.0);
    const std::uint64_t nr = sp.rows.size, nc = sp.cols.size;
    for (std::uint64_t i = 0; i < sp.n_dets; ++i) {
        const std::uint64_t cell = sp.cell_of(i);
        m[transposed ? (cell % nc) * nr + cell / nc : cell] = c[i];
    }
    return m;
}

// Overlaps of the rows of M (set.size x len) that the set's excitations
// join: each string with itself, with its singles and with its doubles.
struct PairWeights {
    std::vector<double> diag, single, dbl;
};

PairWeights pair_weights(const StringSet& set, const double* M, std::size_t len) {
    PairWeights w;
    w.diag.resize(set.size);
    w.single.resize(set.singles.size());
    w.dbl.resize(set.doubles.size());
    const RowKernels& kern = row_kernels();
    const auto dot = [&](std::uint32_t x, std::uint32_t y) {
        return kern.dot(M + static_cast<std::size_t>(x) * len, M + static_cast<std::size_t>(y) * len,
                        len);
    };
    const std::int64_t m = static_cast<std::int64_t>(set.size);
    const std::int64_t work = static_cast<std::int64_t>(
        sat_mul<std::size_t>(set.size + set.singles.size() + set.doubles.size(), len));
    const int threads = threads_for_work(work, kDensityWorkPerThread);
#pragma omp parallel for schedule(dynamic, 8) num_threads(threads) if (threads > 1)
    for (std::int64_t s = 0; s < m; ++s) {
        const std::uint32_t x = static_cast<std::uint32_t>(s);
        w.diag[x] = dot(x, x);
        for (std::uint64_t k = set.single_start[x]; k < set.single_start[x + 1]; ++k)
            w.single[k] = dot(x, set.singles[k].other);
        for (std::uint64_t k = set.double_start[x]; k < set.double_start[x + 1]; ++k)
            w.dbl[k] = dot(x, set.doubles[k].other);
    }
    return w;
}

// The densities of one spin from its pair weights: gamma (n^2) and, with
// add, the chemists' same-spin elements <a+_p a+_r a_s a_q>, each as
// add(p n + q, r n + s, value).
template <class Add>
void add_same_spin(const StringSet& set, const PairWeights& w, std::size_t n,
                   std::vector<double>& gamma, Add* add) {
    const auto put = [&](std::size_t p, std::size_t q, std::size_t r, std::size_t s, double v) {
        (*add)(p * n + q, r * n + s, v);
    };
    for (std::uint32_t x = 0; x < set.size; ++x) {
        const std::uint16_t* occ = set.occupied(x);
        const double d = w.diag[x];
        for (int a = 0; a < set.n_el; ++a) {
            const std::size_t k = occ[a];
            gamma[k * n + k] += d;
            if (!add) continue;
            for (int b = 0; b < set.n_el; ++b) {
                if (b == a) continue;
                const std::size_t l = occ[b];
                put(k, k, l, l, d);
                put(k, l, l, k, -d);
            }
        }
        for (std::uint64_t e = set.single_start[x]; e < set.single_start[x + 1]; ++e) {
            const StringSingle& l = set.singles[e];
            const std::size_t i = l.own, j = l.its;
            const double v = l.sign * w.single[e];
            gamma[i * n + j] += v;
            if (!add) continue;
            for (int a = 0; a < set.n_el; ++a) {
                const std::size_t k = occ[a];
                if (k == i) continue;
                put(i, j, k, k, v);
                put(k, k, i, j, v);
                put(i, k, k, j, -v);
                put(k, j, i, k, -v);
            }
        }
        if (!add) continue;
        for (std::uint64_t e = set.double_start[x]; e < set.double_start[x + 1]; ++e) {
            const StringDouble& l = set.doubles[e];
            const std::size_t p1 = l.own[0], p2 = l.own[1], q1 = l.its[0], q2 = l.its[1];
            const double v = l.sign * w.dbl[e];
            put(p1, q1, p2, q2, v);
            put(p2, q2, p1, q1, v);
            put(p1, q2, p2, q1, -v);
            put(p2, q1, p1, q2, -v);
        }
    }
}

// Dense numbering of the ordered orbital pairs a set's singles move an
// electron by, then of (p, p) for every orbital its strings occupy. With
// created_first the pair of a single is (its, own), else (own, its).
struct PairCodes {
    std::vector<std::int32_t> code;  // n^2, -1 for pairs without one
    std::int32_t count = 0;
};

PairCodes pair_codes(const StringSet& set, std::size_t n, bool created_first) {
    PairCodes c;
    c.code.assign(n * n, -1);
    for (const StringSingle& l : set.singles) {
        const std::size_t p = created_first ? l.its : l.own, q = created_first ? l.own : l.its;
        if (c.code[p * n + q] < 0) c.code[p * n + q] = c.count++;
    }
    for (std::uint16_t o : set.occ)
        if (c.code[static_cast<std::size_t>(o) * (n + 1)] < 0)
            c.code[static_cast<std::size_t>(o) * (n + 1)] = c.count++;
    return c;
}

// <E^row_pq E^col_rs> of the grid C over the pairs of the codes: g[i Rc + j]
// for the row pair of code i and the column pair of code j.
struct OppositeSpin {
    PairCodes row, col;
    std::vector<double> g;
};

OppositeSpin opposite_spin(const ProductSpace& sp, const double* C, std::size_t n) {
    const StringSet& rows = sp.rows;
    const StringSet& cols = sp.cols;
    const std::size_t nb = cols.size;
    OppositeSpin out;
    out.row = pair_codes(rows, n, false);
    out.col = pair_codes(cols, n, true);
    const PairCodes& rc = out.row;
    const PairCodes& cc = out.col;
    const std::size_t Rr = static_cast<std::size_t>(rc.count), Rc = static_cast<std::size_t>(cc.count);
    // Ordered codes of the column singles and of the columns' own orbitals.
    std::vector<std::int32_t> link_code(cols.singles.size());
    for (std::size_t k = 0; k < cols.singles.size(); ++k)
        link_code[k] = cc.code[static_cast<std::size_t>(cols.singles[k].its) * n + cols.singles[k].own];
    std::size_t k_max = 0;
    for (std::uint32_t a = 0; a < rows.size; ++a)
        k_max = std::max<std::size_t>(k_max, rows.single_start[a + 1] - rows.single_start[a]);
    // Vectors over a row's singles and the row itself, in whole steps.
    const std::size_t width = (k_max + 1 + kRowStep - 1) / kRowStep * kRowStep;
    const std::size_t ch_max = std::min<std::size_t>(kChunkColumns, std::max<std::size_t>(nb, 1));
    std::size_t per_column = static_cast<std::size_t>(cols.n_el);
    for (std::uint32_t t = 0; t < cols.size; ++t)
        per_column = std::max<std::size_t>(
            per_column, cols.single_start[t + 1] - cols.single_start[t] + cols.n_el);
    const std::size_t per_thread =
        sizeof(double) * (Rr * Rc + ch_max * width + Rc * width + per_column) +
        sizeof(std::uint32_t) * per_column;
    const std::int64_t work = static_cast<std::int64_t>(
        sat_mul<std::size_t>(sat_mul<std::size_t>(rows.size, nb), per_column * width));
    const int wanted = std::min<int>(threads_for_work(work, kDensityWorkPerThread),
                                     static_cast<int>(std::max<std::uint32_t>(rows.size, 1)));
    const int threads = threads_within_memory(
        wanted, 0, per_thread,
        "the opposite-spin two-body density over " + std::to_string(rows.size) + " x " +
            std::to_string(nb) + " strings (" + std::to_string(Rr) + " x " + std::to_string(Rc) +
            " pair codes per thread)");
    const RowKernels& kern = row_kernels();
    // Per thread: the row vectors of a block of columns, the images G
    // (Rc rows of `width`), one column's codes and factors.
    struct Work {
        std::vector<double> X, G, coef;
        std::vector<std::uint32_t> codes;
    };
    // Row a's part into A: for every column c' with vector x (the signed
    // coefficients of a's row singles at c', then C[a][c']) and every column
    // single c' -> t (and every orbital of c'), G[code] += C[a][t] sign x;
    // then G's entries go to the row pairs of a's singles (and of its own
    // orbitals, from the last entry).
    const auto add_row = [&](std::uint32_t a, double* A, Work& w) {
        const double* ca = C + a * nb;
        const std::uint64_t l0 = rows.single_start[a];
        const std::size_t k_a = rows.single_start[a + 1] - l0;
        const StringSingle* links = rows.singles.data() + l0;
        std::fill(w.G.begin(), w.G.end(), 0.0);
        for (std::size_t c0 = 0; c0 < nb; c0 += ch_max) {
            const std::size_t ch = std::min(ch_max, nb - c0);
            std::fill(w.X.begin(), w.X.begin() + static_cast<std::ptrdiff_t>(ch * width), 0.0);
            for (std::size_t k = 0; k < k_a; ++k) {
                const double* src = C + static_cast<std::size_t>(links[k].other) * nb + c0;
                const double sign = links[k].sign;
                for (std::size_t c = 0; c < ch; ++c) w.X[c * width + k] = sign * src[c];
            }
            for (std::size_t c = 0; c < ch; ++c) w.X[c * width + k_a] = ca[c0 + c];
            for (std::size_t c = 0; c < ch; ++c) {
                const std::size_t col = c0 + c;
                std::size_t m = 0;
                for (std::uint64_t e = cols.single_start[col]; e < cols.single_start[col + 1]; ++e) {
                    w.codes[m] = static_cast<std::uint32_t>(link_code[e]);
                    w.coef[m++] = cols.singles[e].sign * ca[cols.singles[e].other];
                }
                const std::uint16_t* occ = cols.occupied(static_cast<std::uint32_t>(col));
                for (int e = 0; e < cols.n_el; ++e) {
                    w.codes[m] = static_cast<std::uint32_t>(cc.code[occ[e] * (n + 1)]);
                    w.coef[m++] = ca[col];
                }
                kern.add_scaled_rows(w.G.data(), width, w.X.data() + c * width, w.codes.data(),
                                     w.coef.data(), m);
            }
        }
        const auto add = [&](std::int32_t code, std::size_t k) {
            double* dst = A + static_cast<std::size_t>(code) * Rc;
            for (std::size_t j = 0; j < Rc; ++j) dst[j] += w.G[j * width + k];
        };
        for (std::size_t k = 0; k < k_a; ++k)
            add(rc.code[static_cast<std::size_t>(links[k].own) * n + links[k].its], k);
        const std::uint16_t* occ = rows.occupied(a);
        for (int e = 0; e < rows.n_el; ++e) add(rc.code[occ[e] * (n + 1)], k_a);
    };
    std::vector<std::vector<double>> acc(static_cast<std::size_t>(threads));
    ParallelErrors errors;
    const std::int64_t m = rows.size;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        Work w;
        errors.run([&] {
            acc[t].assign(Rr * Rc, 0.0);
            w.X.resize(ch_max * width);
            w.G.resize(Rc * width);
            w.coef.resize(per_column);
            w.codes.resize(per_column);
        });
#pragma omp for schedule(static)
        for (std::int64_t row = 0; row < m; ++row) {
            if (errors.stopped()) continue;
            errors.run([&] { add_row(static_cast<std::uint32_t>(row), acc[t].data(), w); });
        }
    }
    errors.rethrow();
    // Threads the runtime did not start left their accumulators empty.
    for (std::size_t t = 1; t < acc.size(); ++t)
        if (acc[t].size() == acc[0].size())
            for (std::size_t e = 0; e < acc[0].size(); ++e) acc[0][e] += acc[t][e];
    out.g = std::move(acc[0]);
    return out;
}

// Calls f(P, Q, value) for every pair code entry, P the row pair p n + q and
// Q the column pair r n + s.
template <class F>
void for_each_opposite(const OppositeSpin& o, F&& f) {
    const std::size_t Rc = static_cast<std::size_t>(o.col.count);
    std::vector<std::size_t> col_pair(Rc);
    for (std::size_t Q = 0; Q < o.col.code.size(); ++Q)
        if (o.col.code[Q] >= 0) col_pair[static_cast<std::size_t>(o.col.code[Q])] = Q;
    for (std::size_t P = 0; P < o.row.code.size(); ++P) {
        if (o.row.code[P] < 0) continue;
        const double* g = o.g.data() + static_cast<std::size_t>(o.row.code[P]) * Rc;
        for (std::size_t j = 0; j < Rc; ++j) f(P, col_pair[j], g[j]);
    }
}

// The memory of the densities' grids and of `results` doubles, checked.
void require_density_memory(const ProductSpace& sp, std::size_t results) {
    const std::size_t n = static_cast<std::size_t>(sp.n_orb);
    require_memory(sat_add(sat_mul<std::size_t>(results, sizeof(double)),
                           sat_mul<std::size_t>(sp.cells(), 2 * sizeof(double))),
                   "the densities over " + std::to_string(sp.rows.size) + " x " +
                       std::to_string(sp.cols.size) + " strings of " + std::to_string(n) +
                       " orbitals");
}

// gamma of the row and column spins; with the sinks, their same-spin
// elements (add_row, add_col) and the opposite-spin ones.
template <class AddRow, class AddCol, class AddOpposite>
void accumulate_densities(const ProductSpace& sp, const std::vector<double>& coeffs,
                          std::vector<double>& gamma_row, std::vector<double>& gamma_col,
                          AddRow* add_row, AddCol* add_col, AddOpposite* add_opposite) {
    const std::size_t n = static_cast<std::size_t>(sp.n_orb);
    {
        const std::vector<double> C = coefficient_grid(sp, coeffs, false);
        add_same_spin(sp.rows, pair_weights(sp.rows, C.data(), sp.cols.size), n, gamma_row,
                      add_row);
        if (add_opposite) for_each_opposite(opposite_spin(sp, C.data(), n), *add_opposite);
    }
    const std::vector<double> Ct = coefficient_grid(sp, coeffs, true);
    add_same_spin(sp.cols, pair_weights(sp.cols, Ct.data(), sp.rows.size), n, gamma_col, add_col);
}

}  // namespace

ProductDensities product_densities(const ProductSpace& sp, const std::vector<double>& coeffs,
                                   bool two_body) {
    const std::size_t n = static_cast<std::size_t>(sp.n_orb), n2 = n * n;
    require_density_memory(sp, sat_add(sat_mul<std::size_t>(sat_mul(n2, n2), two_body ? 3 : 0), 2 * n2));
    std::vector<double> gamma_row(n2, 0.0), gamma_col(n2, 0.0);
    std::vector<double> G_row, G_col, G_rc;
    ProductDensities d;
    d.n = sp.n_orb;
    if (two_body) {
        G_row.assign(n2 * n2, 0.0);
        G_col.assign(n2 * n2, 0.0);
        G_rc.assign(n2 * n2, 0.0);
        auto add_row = [&](std::size_t P, std::size_t Q, double v) { G_row[P * n2 + Q] += v; };
        auto add_col = [&](std::size_t P, std::size_t Q, double v) { G_col[P * n2 + Q] += v; };
        auto opposite = [&](std::size_t P, std::size_t Q, double v) { G_rc[P * n2 + Q] = v; };
        accumulate_densities(sp, coeffs, gamma_row, gamma_col, &add_row, &add_col, &opposite);
    } else {
        using None = void (*)(std::size_t, std::size_t, double);
        accumulate_densities<None, None, None>(sp, coeffs, gamma_row, gamma_col, nullptr, nullptr,
                                               nullptr);
    }
    d.gamma_a = sp.rows_alpha ? std::move(gamma_row) : std::move(gamma_col);
    d.gamma_b = sp.rows_alpha ? std::move(gamma_col) : std::move(gamma_row);
    if (!two_body) return d;
    d.G_aa = sp.rows_alpha ? std::move(G_row) : std::move(G_col);
    d.G_bb = sp.rows_alpha ? std::move(G_col) : std::move(G_row);
    if (sp.rows_alpha) {
        d.G_ab = std::move(G_rc);
    } else {
        // <E^beta_pq E^alpha_rs> -> the alpha pair first.
        d.G_ab.assign(n2 * n2, 0.0);
        for (std::size_t P = 0; P < n2; ++P)
            for (std::size_t Q = 0; Q < n2; ++Q) d.G_ab[Q * n2 + P] = G_rc[P * n2 + Q];
    }
    return d;
}

void packed_product_densities(const ProductSpace& sp, const std::vector<double>& coeffs,
                              std::vector<double>& packed, std::vector<double>& gamma) {
    const std::size_t n = static_cast<std::size_t>(sp.n_orb), n2 = n * n;
    require_density_memory(sp, sat_add(sat_mul(n2, n2 + 1) / 2, 2 * n2));
    packed.assign(n2 * (n2 + 1) / 2, 0.0);
    // The stored triangle (P >= Q) of the symmetric D.
    auto add = [&](std::size_t P, std::size_t Q, double v) {
        if (P >= Q) packed[Q + P * (P + 1) / 2] += v;
    };
    // <E^sigma_P E^tau_Q> enters D[P][Q] and, as the other spin order, D[Q][P].
    auto opposite = [&](std::size_t P, std::size_t Q, double v) {
        const std::size_t hi = std::max(P, Q), lo = std::min(P, Q);
        packed[lo + hi * (hi + 1) / 2] += P == Q ? 2.0 * v : v;
    };
    std::vector<double> gamma_col(n2, 0.0);
    gamma.assign(n2, 0.0);
    accumulate_densities(sp, coeffs, gamma, gamma_col, &add, &add, &opposite);
    for (std::size_t e = 0; e < n2; ++e) gamma[e] += gamma_col[e];
}

}  // namespace velnor_core
