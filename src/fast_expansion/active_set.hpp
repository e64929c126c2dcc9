// Active sets of the sparse Davidson solver: how many components of a trial
// vector to keep (K) and which, and the products of H with vectors that are
// non-zero only on an active list.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fast_expansion/sigma.hpp"

namespace velnor_core::fe {

struct SparseDavidsonParams;

// Sizes fixed for one solve (products in double, then capped at N).
struct ActiveSizes {
    std::uint64_t k_base = 0;
    std::uint64_t k_warm = 0;
    std::uint64_t n_rand = 0;
    std::uint64_t k0 = 0;  // initial product; 0 = full
};
ActiveSizes active_sizes(const SparseDavidsonParams& p, std::uint64_t n);

// floor(n * ratio) for ratio >= 0, capped at n (compared in double).
std::uint64_t fraction_of(std::uint64_t n, double ratio);

// The K indices of largest |s| (NaN last) in the order the selection leaves
// them; all of 0..n-1 when K >= n. capture (optional) = share of s.s on them.
void top_k_active(std::vector<std::uint32_t>& active, const double* s, std::size_t n,
                  std::uint64_t k, double* capture);

// The state a solve keeps across its selections.
struct ActiveSetState {
    const SparseDavidsonParams& params;
    ActiveSizes sizes;
    std::uint64_t n;
    std::mt19937 rng{42};
    std::vector<double> product_scores;   // mode 2
    std::vector<std::uint16_t> counts;    // with an exploration bonus
    std::vector<double> bonus_scores;

    ActiveSetState(const SparseDavidsonParams& p, std::uint64_t n_dets);
};

enum class ProductPath { Full, Sparse, Block };

// K of iteration i, or Full when the iteration takes a full product untouched.
ProductPath product_path(const ActiveSetState& st, int iteration, std::uint64_t& k);

struct Selection {
    std::vector<std::uint32_t> active;
    double capture = 1.0;
    bool sparse = false;
};

// Active set of size k < N for correction t (truncated in place when the
// product is sparse) and residual r.
Selection select_active_set(ActiveSetState& st, std::vector<double>& t,
                            const std::vector<double>& r, int iteration, std::uint64_t k);

// The block form's per-vector selection: t truncated to its k largest scores.
std::vector<std::uint32_t> select_block_vector(ActiveSetState& st, std::vector<double>& t,
                                               const std::vector<double>& r, std::uint64_t k);

// Log tag of the score mode.
const char* score_tag(int mode);

// w += H v restricted to the columns in active (w zeroed by the caller).
template <class T>
void sparse_matvec(const SigmaContext<T>& ctx, const std::uint32_t* active, std::size_t count,
                   const double* v, double* w);

// The same for `b` vectors over one column list.
template <class T>
void sparse_block_matvec(const SigmaContext<T>& ctx, const std::uint32_t* active,
                         std::size_t count, const double* const* t, double* const* w, int b);

}  // namespace velnor_core::fe
