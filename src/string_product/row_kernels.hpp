// The inner loops of the string products, in two instruction sets: SSE2 (the
// build's baseline) and AVX2 with FMA, taken when the processor has them
// (decided once per process). Each call covers a whole column or block, so
// the choice costs nothing per element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "string_product/product_space.hpp"

namespace velnor_core {

// Steps of the dot products over a row's singles: vectors of that length
// hold zeros after the singles.
inline constexpr std::size_t kRowStep = 4;

struct RowKernels {
    // For the singles l[0 .. count) of one column with vector x over the row
    // singles (length kp, a multiple of kRowStep): s[target] += sign (E[code]
    // . x + J[code] xself), E[code] the row of E at code (kp values).
    void (*column_singles)(const double* E, std::size_t kp, const double* x, const PairLink* l,
                           std::size_t count, const double* J, double xself, double* s);
    // Sum over the codes[0 .. count) of E[code] . x.
    double (*code_sum)(const double* E, std::size_t kp, const double* x,
                       const std::uint32_t* codes, std::size_t count);
    // G[codes[u]] += coef[u] x for u < count, rows of G and x of kp values
    // (a multiple of kRowStep).
    void (*add_scaled_rows)(double* G, std::size_t kp, const double* x, const std::uint32_t* codes,
                            const double* coef, std::size_t count);
    // a . b over n values.
    double (*dot)(const double* a, const double* b, std::size_t n);
    // o[c0 .. c1) += sum over q in [q0, q1) of val[q] M[col[q]][c0 .. c1), the
    // rows of M `len` values apart.
    void (*sparse_row)(const std::uint32_t* col, const double* val, std::uint64_t q0,
                       std::uint64_t q1, const double* M, std::size_t len, std::size_t c0,
                       std::size_t c1, double* o);
};

// The kernels this processor runs.
const RowKernels& row_kernels();

}  // namespace velnor_core
