// Pieces shared by the dressed-CI forms: the intruder rule, sizes for the
// memory estimates, the core-space Hamiltonian action, the dressed Davidson
// solve with the filling of its result fields, and the common log lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "core/saturating.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/ab_index.hpp"
#include "fast_expansion/cache_within_memory.hpp"
#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/correction_log.hpp"
#include "fast_expansion/count_sketch.hpp"
#include "fast_expansion/davidson.hpp"
#include "fast_expansion/dressed_ci_config.hpp"
#include "fast_expansion/dressed_ci_result.hpp"
#include "fast_expansion/sigma.hpp"
#include "fast_expansion/spin_kernels.hpp"

namespace velnor_core::fe {

// Coefficients, vector components and matrix elements below this magnitude
// are not visited.
inline constexpr double kDressedZero = 1e-15;

// Core spaces up to this size get a connection cache for H_CC.
inline constexpr std::size_t kDressedCacheLimit = 50000;

// An external whose denominator E - H_aa is exactly 0 or smaller in
// magnitude than the threshold is an intruder.
inline bool is_dressed_intruder(double denominator, double threshold) {
    return denominator == 0.0 || std::fabs(denominator) < threshold;
}

// Bytes of `count` sketch tables of the requested width (rounded up to a
// power of two) and depth; saturates instead of wrapping.
inline std::size_t dressed_sketch_bytes(std::size_t count, std::uint64_t width,
                                        std::uint64_t depth) {
    return sat_mul(count, sketch_table_bytes(width, depth));
}

// Bytes of the two dense n x n matrices of the exact-K comparison.
inline std::size_t dressed_exact_K_bytes(std::size_t n) {
    return sat_mul(sat_mul(n, n), sizeof(double) * 2);
}

// An index stored as a 32-bit value; std::overflow_error beyond INT32_MAX.
inline std::int32_t checked_int32_index(std::size_t value, const char* what) {
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::overflow_error(std::string(what) + " " + std::to_string(value) +
                                  " does not fit a 32-bit index");
    return static_cast<std::int32_t>(value);
}

// H_CC over a core space: its index, its diagonal and, up to cache_limit
// determinants, its connection cache (above it, or when the cache does not
// fit in the available memory less `kept_bytes`, the product runs on the
// fly). Refers to the determinants and integrals, which must outlive it.
template <class T>
class DressedCoreHamiltonian {
public:
    DressedCoreHamiltonian(const std::vector<DeterminantT<T>>& dets, const OneBodyIntegrals& h1,
                           const std::vector<double>& eri, int n_orb,
                           std::size_t cache_limit = kDressedCacheLimit,
                           std::size_t kept_bytes = 0)
        : dets_(dets), h1_(h1), eri_(eri), n_orb_(n_orb) {
        index_.build(dets, n_orb);
        diag_ = compute_diagonals(dets, h1, eri);
        if (dets.size() > cache_limit) return;
        const std::optional<CacheShortage> shortage =
            build_cache_within_memory(cache_, index_, dets, h1, eri, n_orb, kept_bytes);
        cached_ = !shortage;
        if (shortage) report_cache_shortage(*shortage, "the dressed-CI core space", "symmetric");
    }
    DressedCoreHamiltonian(const DressedCoreHamiltonian&) = delete;
    DressedCoreHamiltonian& operator=(const DressedCoreHamiltonian&) = delete;

    std::size_t size() const { return dets_.size(); }
    const std::vector<double>& diagonal() const { return diag_; }
    bool cached() const { return cached_; }
    const ABIndex<T>& index() const { return index_; }

    // sigma = H_CC v over all rows; sigma is overwritten.
    void apply(const double* v, double* sigma) const {
        const std::size_t n = dets_.size();
        if (cached_) {
            matvec_cached(cache_, diag_, v, sigma, n);
            return;
        }
        std::fill(sigma, sigma + n, 0.0);
        const SigmaContext<T> ctx{dets_, index_, h1_, eri_, n_orb_, diag_};
        matvec_dressed(ctx, v, sigma, n);
    }

private:
    const std::vector<DeterminantT<T>>& dets_;
    const OneBodyIntegrals& h1_;
    const std::vector<double>& eri_;
    int n_orb_;
    ABIndex<T> index_;
    std::vector<double> diag_;
    bool cached_ = false;
    ConnCache cache_;
};

// "\n  Dressed Davidson (residual_tol=..., energy_tol=...)...", both values
// in scientific notation.
inline void log_dressed_solve_start(bool on, const DavidsonParams& p) {
    if (!on) return;
    StreamFormatGuard guard(std::cout);
    std::cout << "\n  Dressed Davidson (residual_tol=" << std::scientific << std::setprecision(2)
              << p.residual_tol << ", energy_tol=" << p.energy_tol << ")..." << std::endl;
}

// "  Davidson: <iters> iters, converged|NOT converged, |r| = <residual>".
inline void log_dressed_solve_summary(bool on, int iters, bool converged, double residual) {
    if (!on) return;
    StreamFormatGuard guard(std::cout);
    std::cout << "  Davidson: " << iters << " iters, "
              << (converged ? "converged" : "NOT converged") << ", |r| = " << std::scientific
              << std::setprecision(2) << residual << std::endl;
}

// "\n  --- Results ---".
inline void log_dressed_results_header(bool on) { log_line(on, "\n  --- Results ---"); }

// The dressed Davidson solve of a core space of n >= 1 determinants from one
// start vector (used as given). Fills energy_dressed, coefficients_dressed,
// davidson_iters, davidson_converged and time_davidson of the result and
// returns the solver's record (for its residual). A solver that returns no
// eigenpair is a std::runtime_error.
template <class T>
DavidsonResult solve_dressed(const MatVec& action, const std::vector<double>& diagonal,
                             const DavidsonParams& params, const std::vector<double>& start,
                             DressedCIResult<T>& result) {
    const auto t0 = CorrectionClock::now();
    const std::size_t n = diagonal.size();
    DavidsonResult dr = davidson_solve(action, diagonal, n, params, {start});
    result.time_davidson = seconds_since(t0);
    if (dr.eigenvalues.empty() || dr.eigenvectors.empty() || dr.eigenvectors.front().size() != n)
        throw std::runtime_error("dressed CI: the Davidson solve of " + std::to_string(n) +
                                 " core determinants returned no eigenpair");
    result.energy_dressed = dr.eigenvalues.front();
    result.coefficients_dressed = dr.eigenvectors.front();
    result.davidson_iters = dr.n_iters;
    result.davidson_converged = dr.converged;
    return dr;
}

}  // namespace velnor_core::fe
