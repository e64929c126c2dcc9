/*
 * Implements five small loops over doubles twice, for 128-bit and for 256-bit registers, and hands
 * callers one matching set as function pointers. Matrices are row-major, and a code or column
 * index times the row length finds a row. The loops over rows of kp values have no scalar
 * remainder and rely on the padding to a multiple of four, while dot products and sparse rows take
 * any length and finish the rest singly. Calls share nothing but the constant table, so threads
 * may run them together if their outputs are separate. Fused rounding, and in dot a different
 * grouping of terms, can make last digits depend on the processor.
 */
#include "string_product/row_kernels.hpp"

#include <emmintrin.h>
#include <immintrin.h>

namespace velnor_core {

namespace {

// Adds the upper lane to the lower and returns the lower: {3, 5} gives {5, 5} from the unpack,
// then 3 + 5 = 8.
inline double horizontal_sum(__m128d v) {
    return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

// s[target] += sign (r + J[code] xself) for four singles and their dot products r.
inline void add_four(const PairLink* l, const double* r, const double* J, double xself,
                     double* s) {
    // Stays scalar because two of the four singles may name the same target; a gathered and
    // scattered update would then lose one of the additions.
    for (int z = 0; z < 4; ++z) s[l[z].target] += l[z].sign * (r[z] + J[l[z].code] * xself);
}

// The update of add_four for the singles left over after the groups of four; the sign covers both
// the dot product and the J term.
inline void add_one(const PairLink& l, double r, const double* J, double xself, double* s) {
    s[l.target] += l.sign * (r + J[l.code] * xself);
}

// SSE2: two doubles per step, two partial sums per product.
void column_singles_sse(const double* E, std::size_t kp, const double* x, const PairLink* l,
                        std::size_t count, const double* J, double xself, double* s) {
    // u runs on through both loops: with count = 10 the groups start at 0 and 4, then 8 and 9 go
    // singly. With count = 0, s is left untouched.
    std::size_t u = 0;
    for (; u + 4 <= count; u += 4) {
        const double* e0 = E + static_cast<std::size_t>(l[u].code) * kp;
        const double* e1 = E + static_cast<std::size_t>(l[u + 1].code) * kp;
        const double* e2 = E + static_cast<std::size_t>(l[u + 2].code) * kp;
        const double* e3 = E + static_cast<std::size_t>(l[u + 3].code) * kp;
        // Eight running sums, two for each of the four rows, so successive additions need not wait
        // for one another.
        __m128d a0 = _mm_setzero_pd(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0,
                d1 = a0;
        // Each pass reads k .. k + 3 of every row. With kp = 6 the pass at k = 4 would run into
        // the next row of E, hence the multiple of four.
        for (std::size_t k = 0; k < kp; k += 4) {
            const __m128d x0 = _mm_loadu_pd(x + k), x1 = _mm_loadu_pd(x + k + 2);
            a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(e0 + k), x0));
            a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(e0 + k + 2), x1));
            b0 = _mm_add_pd(b0, _mm_mul_pd(_mm_loadu_pd(e1 + k), x0));
            b1 = _mm_add_pd(b1, _mm_mul_pd(_mm_loadu_pd(e1 + k + 2), x1));
            c0 = _mm_add_pd(c0, _mm_mul_pd(_mm_loadu_pd(e2 + k), x0));
            c1 = _mm_add_pd(c1, _mm_mul_pd(_mm_loadu_pd(e2 + k + 2), x1));
            d0 = _mm_add_pd(d0, _mm_mul_pd(_mm_loadu_pd(e3 + k), x0));
            d1 = _mm_add_pd(d1, _mm_mul_pd(_mm_loadu_pd(e3 + k + 2), x1));
        }
        // The order of these sums must follow l[u .. u + 3], since add_four pairs them by
        // position.
        const double d[4] = {horizontal_sum(_mm_add_pd(a0, a1)), horizontal_sum(_mm_add_pd(b0, b1)),
                             horizontal_sum(_mm_add_pd(c0, c1)), horizontal_sum(_mm_add_pd(d0, d1))};
        add_four(l + u, d, J, xself, s);
    }
    for (; u < count; ++u) {
        const double* e = E + static_cast<std::size_t>(l[u].code) * kp;
        __m128d a0 = _mm_setzero_pd(), a1 = a0;
        for (std::size_t k = 0; k < kp; k += 4) {
            a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(e + k), _mm_loadu_pd(x + k)));
            a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(e + k + 2), _mm_loadu_pd(x + k + 2)));
        }
        add_one(l[u], horizontal_sum(_mm_add_pd(a0, a1)), J, xself, s);
    }
}

// The two sums carry on across all rows and are reduced once at the end. A code listed twice
// counts twice, and an empty list gives 0.
double code_sum_sse(const double* E, std::size_t kp, const double* x, const std::uint32_t* codes,
                    std::size_t count) {
    __m128d a0 = _mm_setzero_pd(), a1 = a0;
    for (std::size_t u = 0; u < count; ++u) {
        const double* e = E + static_cast<std::size_t>(codes[u]) * kp;
        for (std::size_t k = 0; k < kp; k += 4) {
            a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(e + k), _mm_loadu_pd(x + k)));
            a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(e + k + 2), _mm_loadu_pd(x + k + 2)));
        }
    }
    return horizontal_sum(_mm_add_pd(a0, a1));
}

// Rows are updated one after another and g is reloaded each time, so repeated codes accumulate:
// codes {3, 3} with coef {2, -1} add x to row 3 once on balance. x must not overlap the rows of G
// being written.
void add_scaled_rows_sse(double* G, std::size_t kp, const double* x, const std::uint32_t* codes,
                         const double* coef, std::size_t count) {
    for (std::size_t u = 0; u < count; ++u) {
        double* g = G + static_cast<std::size_t>(codes[u]) * kp;
        const __m128d f = _mm_set1_pd(coef[u]);
        for (std::size_t k = 0; k < kp; k += 2)
            _mm_storeu_pd(g + k, _mm_add_pd(_mm_loadu_pd(g + k), _mm_mul_pd(f, _mm_loadu_pd(x + k))));
    }
}

double dot_sse(const double* a, const double* b, std::size_t n) {
    __m128d s0 = _mm_setzero_pd(), s1 = s0;
    std::size_t k = 0;
    // For n = 7 this takes values 0 .. 3 and the scalar loop 4 .. 6; below four, only the scalar
    // loop runs.
    for (; k + 4 <= n; k += 4) {
        s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_loadu_pd(a + k), _mm_loadu_pd(b + k)));
        s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_loadu_pd(a + k + 2), _mm_loadu_pd(b + k + 2)));
    }
    double s = horizontal_sum(_mm_add_pd(s0, s1));
    for (; k < n; ++k) s += a[k] * b[k];
    return s;
}

// Columns c0 .. c1 of a sparse row, one at a time.
inline void sparse_row_tail(const std::uint32_t* col, const double* val, std::uint64_t q0,
                            std::uint64_t q1, const double* M, std::size_t len, std::size_t c0,
                            std::size_t c1, double* o) {
    for (std::size_t c = c0; c < c1; ++c) {
        // Starts from the present o[c], so the result adds to what earlier calls or blocks left
        // there.
        double acc = o[c];
        for (std::uint64_t q = q0; q < q1; ++q)
            acc += val[q] * M[static_cast<std::size_t>(col[q]) * len + c];
        o[c] = acc;
    }
}

// Holds eight output columns in registers through all entries q and stores them once, rather than
// loading and storing o for every entry. The entries are walked again for each block of columns.
// An empty range of q leaves o as it was.
void sparse_row_sse(const std::uint32_t* col, const double* val, std::uint64_t q0,
                    std::uint64_t q1, const double* M, std::size_t len, std::size_t c0,
                    std::size_t c1, double* o) {
    std::size_t c = c0;
    // With c0 = 3 and c1 = 22 the blocks are 3 .. 10 and 11 .. 18, and the tail takes 19 .. 21.
    for (; c + 8 <= c1; c += 8) {
        __m128d s0 = _mm_loadu_pd(o + c), s1 = _mm_loadu_pd(o + c + 2),
                s2 = _mm_loadu_pd(o + c + 4), s3 = _mm_loadu_pd(o + c + 6);
        for (std::uint64_t q = q0; q < q1; ++q) {
            const __m128d h = _mm_set1_pd(val[q]);
            // c counts from column 0 of the full row in both M and o, not from c0.
            const double* m = M + static_cast<std::size_t>(col[q]) * len + c;
            s0 = _mm_add_pd(s0, _mm_mul_pd(h, _mm_loadu_pd(m)));
            s1 = _mm_add_pd(s1, _mm_mul_pd(h, _mm_loadu_pd(m + 2)));
            s2 = _mm_add_pd(s2, _mm_mul_pd(h, _mm_loadu_pd(m + 4)));
            s3 = _mm_add_pd(s3, _mm_mul_pd(h, _mm_loadu_pd(m + 6)));
        }
        _mm_storeu_pd(o + c, s0);
        _mm_storeu_pd(o + c + 2, s1);
        _mm_storeu_pd(o + c + 4, s2);
        _mm_storeu_pd(o + c + 6, s3);
    }
    // Passes on c rather than c0; starting again at c0 would add the finished blocks twice.
    sparse_row_tail(col, val, q0, q1, M, len, c, c1, o);
}

// AVX2 with FMA: four doubles per step, one fused multiply-add each.
#pragma GCC push_options
#pragma GCC target("avx2,fma")

inline double horizontal_sum_avx(__m256d v) {
    // Folds the upper half onto the lower, then the two lanes left: {1, 2, 3, 4} becomes {4, 6},
    // then 10.
    const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
    const __m128d s = _mm_add_pd(lo, hi);
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Grouped as in column_singles_sse, with one four-lane sum per single in place of two two-lane
// ones. The lanes are folded in the same order, so the results differ only through the fused
// rounding.
void column_singles_avx(const double* E, std::size_t kp, const double* x, const PairLink* l,
                        std::size_t count, const double* J, double xself, double* s) {
    std::size_t u = 0;
    for (; u + 4 <= count; u += 4) {
        const double* e0 = E + static_cast<std::size_t>(l[u].code) * kp;
        const double* e1 = E + static_cast<std::size_t>(l[u + 1].code) * kp;
        const double* e2 = E + static_cast<std::size_t>(l[u + 2].code) * kp;
        const double* e3 = E + static_cast<std::size_t>(l[u + 3].code) * kp;
        __m256d a = _mm256_setzero_pd(), b = a, c = a, d = a;
        for (std::size_t k = 0; k < kp; k += 4) {
            // One load of x serves all four rows, which is the gain from taking the singles in
            // fours.
            const __m256d xv = _mm256_loadu_pd(x + k);
            a = _mm256_fmadd_pd(_mm256_loadu_pd(e0 + k), xv, a);
            b = _mm256_fmadd_pd(_mm256_loadu_pd(e1 + k), xv, b);
            c = _mm256_fmadd_pd(_mm256_loadu_pd(e2 + k), xv, c);
            d = _mm256_fmadd_pd(_mm256_loadu_pd(e3 + k), xv, d);
        }
        const double r[4] = {horizontal_sum_avx(a), horizontal_sum_avx(b), horizontal_sum_avx(c),
                             horizontal_sum_avx(d)};
        add_four(l + u, r, J, xself, s);
    }
    for (; u < count; ++u) {
        const double* e = E + static_cast<std::size_t>(l[u].code) * kp;
        __m256d a = _mm256_setzero_pd();
        for (std::size_t k = 0; k < kp; k += 4)
            a = _mm256_fmadd_pd(_mm256_loadu_pd(e + k), _mm256_loadu_pd(x + k), a);
        add_one(l[u], horizontal_sum_avx(a), J, xself, s);
    }
}

double code_sum_avx(const double* E, std::size_t kp, const double* x, const std::uint32_t* codes,
                    std::size_t count) {
    // Kept across the rows, so the lanes are folded only once, however many codes there are.
    __m256d a = _mm256_setzero_pd();
    for (std::size_t u = 0; u < count; ++u) {
        const double* e = E + static_cast<std::size_t>(codes[u]) * kp;
        for (std::size_t k = 0; k < kp; k += 4)
            a = _mm256_fmadd_pd(_mm256_loadu_pd(e + k), _mm256_loadu_pd(x + k), a);
    }
    return horizontal_sum_avx(a);
}

void add_scaled_rows_avx(double* G, std::size_t kp, const double* x, const std::uint32_t* codes,
                         const double* coef, std::size_t count) {
    for (std::size_t u = 0; u < count; ++u) {
        double* g = G + static_cast<std::size_t>(codes[u]) * kp;
        const __m256d f = _mm256_set1_pd(coef[u]);
        // Stores four values at a time, so a kp that is not a multiple of four would spill into
        // the next row of G.
        for (std::size_t k = 0; k < kp; k += 4)
            _mm256_storeu_pd(g + k, _mm256_fmadd_pd(f, _mm256_loadu_pd(x + k), _mm256_loadu_pd(g + k)));
    }
}

double dot_avx(const double* a, const double* b, std::size_t n) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    std::size_t k = 0;
    // For n = 13 one step covers 0 .. 7 and the scalar loop adds the last five products.
    for (; k + 8 <= n; k += 8) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 4), _mm256_loadu_pd(b + k + 4), s1);
    }
    double s = horizontal_sum_avx(_mm256_add_pd(s0, s1));
    for (; k < n; ++k) s += a[k] * b[k];
    return s;
}

void sparse_row_avx(const std::uint32_t* col, const double* val, std::uint64_t q0,
                    std::uint64_t q1, const double* M, std::size_t len, std::size_t c0,
                    std::size_t c1, double* o) {
    std::size_t c = c0;
    // Three stages of falling width share c: for columns 0 .. 22, this loop takes 0 .. 15, the
    // next 16 .. 19 and the tail 20 .. 22.
    for (; c + 16 <= c1; c += 16) {
        __m256d s0 = _mm256_loadu_pd(o + c), s1 = _mm256_loadu_pd(o + c + 4),
                s2 = _mm256_loadu_pd(o + c + 8), s3 = _mm256_loadu_pd(o + c + 12);
        for (std::uint64_t q = q0; q < q1; ++q) {
            const __m256d h = _mm256_set1_pd(val[q]);
            const double* m = M + static_cast<std::size_t>(col[q]) * len + c;
            s0 = _mm256_fmadd_pd(h, _mm256_loadu_pd(m), s0);
            s1 = _mm256_fmadd_pd(h, _mm256_loadu_pd(m + 4), s1);
            s2 = _mm256_fmadd_pd(h, _mm256_loadu_pd(m + 8), s2);
            s3 = _mm256_fmadd_pd(h, _mm256_loadu_pd(m + 12), s3);
        }
        _mm256_storeu_pd(o + c, s0);
        _mm256_storeu_pd(o + c + 4, s1);
        _mm256_storeu_pd(o + c + 8, s2);
        _mm256_storeu_pd(o + c + 12, s3);
    }
    // Keeps up to fifteen leftover columns from all going through the scalar tail, which is left
    // with three at most.
    for (; c + 4 <= c1; c += 4) {
        __m256d s0 = _mm256_loadu_pd(o + c);
        for (std::uint64_t q = q0; q < q1; ++q)
            s0 = _mm256_fmadd_pd(_mm256_set1_pd(val[q]),
                                 _mm256_loadu_pd(M + static_cast<std::size_t>(col[q]) * len + c), s0);
        _mm256_storeu_pd(o + c, s0);
    }
    sparse_row_tail(col, val, q0, q1, M, len, c, c1, o);
}

#pragma GCC pop_options

RowKernels chosen_kernels() {
    // Fills in the processor data that the checks below read, even when the first call comes from
    // a static initialiser.
    __builtin_cpu_init();
    // Both are tested because they are separate processor features and the kernels use fused
    // multiply-adds; running them without support would stop on an illegal instruction.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {column_singles_avx, code_sum_avx, add_scaled_rows_avx, dot_avx, sparse_row_avx};
    // The entries are matched by position, so both lists must keep the field order of RowKernels.
    return {column_singles_sse, code_sum_sse, add_scaled_rows_sse, dot_sse, sparse_row_sse};
}

}  // namespace

// The local static is set up by the first call, and threads arriving meanwhile wait for it. The
// reference stays valid until the program ends, so a caller can fetch it once before a parallel
// region and share it.
const RowKernels& row_kernels() {
    static const RowKernels kernels = chosen_kernels();
    return kernels;
}

}  // namespace velnor_core
