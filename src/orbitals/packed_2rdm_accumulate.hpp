// One addition into a pair-packed spin-summed two-body density.
//
// The density is the symmetric n^2 x n^2 matrix M[P][Q] over orbital pairs,
// P = p*n + s and Q = q*n + r for the operator string a+_p a+_q a_r a_s,
// stored as its lower triangle row by row: (P, Q), P >= Q, at P*(P+1)/2 + Q,
// n^2*(n^2+1)/2 values in all. Width-independent: it never reads a determinant.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace velnor_core {

// Adds coeffs[i]*coeffs[j]*x at (P, Q) when P >= Q; an upper-triangle
// position is ignored, so a caller issues both arrangements (p,q,r,s) and
// (q,p,s,r) of an element. No lock: each thread passes its own buffer.
// Indices below n, i and j within coeffs, buffer of the packed size.
inline void packed_2rdm_accumulate(const std::vector<double>& coeffs, int n, std::uint32_t p,
                                   std::uint32_t q, std::uint32_t r, std::uint32_t s, double x,
                                   std::int64_t i, std::int64_t j, std::vector<double>& buffer) {
    const std::uint64_t nn = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    const std::uint64_t P = static_cast<std::uint64_t>(p) * nn + s;
    const std::uint64_t Q = static_cast<std::uint64_t>(q) * nn + r;
    if (P < Q) return;
    double& e = buffer[P * (P + 1) / 2 + Q];
    e = std::fma(coeffs[i] * coeffs[j], x, e);
}

}  // namespace velnor_core
