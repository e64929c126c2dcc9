// Sparse Davidson: the lowest eigenpair of H over a determinant list, where
// most products are taken of correction vectors cut down to an active set of
// K components (see active_set.hpp); the image of each new basis vector is
// corrected by the same combination that orthonormalises the vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/saturating.hpp"

#include "fast_expansion/davidson.hpp"
#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

struct SparseDavidsonParams {
    int max_subspace = 40;
    int max_iter = 500;
    double residual_tol = 1e-7;
    double energy_tol = 1e-7;
    int verbose = 1;
    double sparse_truncation_ratio = 0.1;
    int sparse_min_active = 1000;
    int sparse_n_warm_iters = 5;
    double sparse_warm_ratio = 0.0;
    double sparse_random_sample_ratio = 0.0;
    double sparse_capture_threshold = 0.0;
    bool sparse_adaptive_K = false;
    int sparse_truncation_mode = 0;
    double sparse_ucb_kappa = 0.0;
    int davidson_block_size = 1;
    bool sparse_olsen_correction = false;
    int sparse_thick_restart_size = 1;
    double sparse_momentum_beta = 0.0;
    std::vector<std::uint64_t> sparse_K_schedule;
    bool sparse_final_full_matvec = false;
};

// Bytes sparse_davidson_solve takes for n determinants beside its active
// sets: up to max_subspace basis vectors and images, 9 + 2 block work vectors
// (the block at most max_subspace) and the projected matrix; with
// default_start (no guess), at least what the start's short solve takes beside
// 5 work vectors. Saturated.
inline std::size_t sparse_davidson_memory_bytes(std::size_t n, const SparseDavidsonParams& p,
                                                bool default_start = true) {
    const int max_sub = std::max(p.max_subspace, 1);
    const std::size_t sub = static_cast<std::size_t>(max_sub);
    const std::size_t block = static_cast<std::size_t>(std::clamp(p.davidson_block_size, 1, max_sub));
    const std::size_t vectors =
        sat_add(sat_mul<std::size_t>(2, sub), sat_add(sat_mul<std::size_t>(2, block), std::size_t(9)));
    const std::size_t basis = sat_add(sat_mul(sat_mul(n, sizeof(double)), vectors),
                                      sat_mul(sat_mul(sub, sub), sizeof(double)));
    if (!default_start) return basis;
    const std::size_t start = sat_add(sat_mul(sat_mul<std::size_t>(5, n), sizeof(double)),
                                      davidson_memory_bytes(n, DavidsonParams{}));
    return std::max(basis, start);
}

// Without a guess the start is the lowest Ritz vector of a short davidson_solve
// from its own completed start (see default_start).
// Refuses n = 0, max_iter < 1, max_subspace < 2, a guess neither empty nor of
// length n and a context of another size (std::invalid_argument). A Ritz
// value, residual norm or final energy that is not finite raises
// std::runtime_error.
template <class T>
DavidsonResult sparse_davidson_solve(const SigmaContext<T>& context, const MatVec& matvec,
                                     std::size_t n, const SparseDavidsonParams& params,
                                     const std::vector<double>& guess);

}  // namespace velnor_core::fe
