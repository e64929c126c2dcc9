/*
 * Keeps a small basis orthogonal to the Ritz vectors the caller follows and extracts the lowest
 * Ritz pair of the operator within it. A vector from probe_start or a new correction passes
 * through orthogonalize, is multiplied by H outside this class and enters with its image through
 * add; refine then projects, rebuilds the small matrix and updates the pair and its residual.
 * Every linear step on a basis vector is repeated on its image, so no further product is needed. A
 * restart in add reads the eigenvectors left by refine, so refine must run between adds once the
 * basis is full.
 */
#include "fast_expansion/davidson_probe.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/nan_order.hpp"
#include "core/splitmix64.hpp"
#include "fast_expansion/vector_kernels.hpp"

namespace velnor_core::fe {

namespace {

// The k-th value of the seeded stream `stream`, uniform in [-1, 1).
double seeded_uniform(std::uint64_t stream, std::uint64_t k) {
    // Value k is reached by a jump of k increments instead of k calls, so threads can fill entries
    // in any order and still produce the same vector.
    std::uint64_t state = kProbeSeed ^ (0xa0761d6478bd642fULL * (stream + 1));
    state += k * 0x9e3779b97f4a7c15ULL;
    // The upper 53 bits times 2^-52 lie in [0, 2); a raw value of 2^52 gives exactly 0 after the
    // subtraction.
    return static_cast<double>(splitmix64_next(state) >> 11) * 0x1.0p-52 - 1.0;
}

}  // namespace

std::vector<double> probe_start(const std::vector<double>& diag, const StartBlock& block,
                                std::size_t skip) {
    const std::size_t n = diag.size();
    std::vector<double> v(n);
    // Needs a non-empty diag, since the end iterator must not be dereferenced.
    const double dmin = *std::min_element(diag.begin(), diag.end());
    const std::int64_t len = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) num_threads(vector_threads(n)) if (vector_threads(n) > 1)
    for (std::int64_t i = 0; i < len; ++i) {
        const std::size_t j = static_cast<std::size_t>(i);
        // The denominator is at least 0.1: the lowest diagonal gets weight 10, one lying 0.9
        // higher gets weight 1.
        v[j] = seeded_uniform(0, j) / (diag[j] - dmin + kShiftMargin);
    }
    const std::size_t p = block.size();
    if (p == 0) {
        normalize_parallel(v.data(), n);
        return v;
    }
    // The tail is set to norm 0.3 before the block part of norm 1 is added, which fixes their
    // ratio whatever n is.
    parallel_scale(kProbeTail / std::sqrt(parallel_dot(v.data(), v.data(), n)), v.data(), n);
    // A skip past the end falls back to the last eigenvector: p = 3 and skip = 5 give from = 2.
    const std::size_t from = std::min(skip, p - 1);
    std::vector<double> c(p, 0.0);
    for (std::size_t k = from; k < p; ++k) {
        const double w = seeded_uniform(1, k) /
                         (block.values[k] - block.values[from] + kShiftMargin);
        const double* e = block.vectors.data() + k * p;
        for (std::size_t a = 0; a < p; ++a) c[a] += w * e[a];
    }
    double norm = 0.0;
    for (double x : c) norm += x * x;
    norm = std::sqrt(norm);
    // c lives on the block's own numbering and index maps it to the full space; with a zero norm v
    // keeps the tail alone.
    if (norm > 0.0)
        for (std::size_t a = 0; a < p; ++a) v[block.index[a]] += c[a] / norm;
    normalize_parallel(v.data(), n);
    return v;
}

// With a limit of at least 2 a restart, which keeps at most limit / 4 + 1 vectors, leaves room for
// the new one: limit 2 keeps 1, limit 12 keeps 4.
DavidsonProbe::DavidsonProbe(std::size_t n, std::size_t limit)
    : n_(n), limit_(std::max<std::size_t>(limit, 2)) {}

void DavidsonProbe::add(Vec v, Vec w) {
    if (x_.empty()) {
        x_.assign(n_, 0.0);
        y_.assign(n_, 0.0);
        r_.assign(n_, 0.0);
    }
    if (basis_.size() >= limit_) {
        // Thick restart to the lowest Ritz vectors of the last refine.
        const std::size_t m = basis_.size(), keep = std::min(lowest_.size(), limit_ / 4 + 1);
        // The kept vectors and images are combined with the same column of q_, whose row length m
        // must equal the current basis size.
        std::vector<Vec> b(keep, Vec(n_, 0.0)), h(keep, Vec(n_, 0.0));
        for (std::size_t l = 0; l < keep; ++l)
            for (std::size_t j = 0; j < m; ++j) {
                parallel_axpy(q_[j * m + lowest_[l]], basis_[j].data(), b[l].data(), n_);
                parallel_axpy(q_[j * m + lowest_[l]], images_[j].data(), h[l].data(), n_);
            }
        basis_.swap(b);
        images_.swap(h);
    }
    basis_.push_back(std::move(v));
    images_.push_back(std::move(w));
}

// y[k] must be H x[k], otherwise the images drift away from the basis they belong to.
bool DavidsonProbe::refine(const std::vector<Vec>& x, const std::vector<Vec>& y,
                           std::size_t count) {
    std::vector<Vec> kept, kept_images;
    for (std::size_t j = 0; j < basis_.size(); ++j) {
        Vec& v = basis_[j];
        Vec& w = images_[j];
        // The second pass removes what rounding leaves of the projections when most of v cancels
        // in the first.
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t k = 0; k < count; ++k) {
                const double c = parallel_dot(x[k].data(), v.data(), n_);
                parallel_axpy(-c, x[k].data(), v.data(), n_);
                parallel_axpy(-c, y[k].data(), w.data(), n_);
            }
            for (std::size_t l = 0; l < kept.size(); ++l) {
                const double c = parallel_dot(kept[l].data(), v.data(), n_);
                parallel_axpy(-c, kept[l].data(), v.data(), n_);
                parallel_axpy(-c, kept_images[l].data(), w.data(), n_);
            }
        }
        const double nu = std::sqrt(parallel_dot(v.data(), v.data(), n_));
        // Scaling up so small a remainder would mostly amplify rounding error, so the vector and
        // its image are dropped together.
        if (nu < 1e-8) continue;
        parallel_scale(1.0 / nu, v.data(), n_);
        parallel_scale(1.0 / nu, w.data(), n_);
        kept.push_back(std::move(v));
        kept_images.push_back(std::move(w));
    }
    basis_.swap(kept);
    images_.swap(kept_images);
    const int m = static_cast<int>(basis_.size());
    // theta_, norm_ and the Ritz vectors keep their former values here, while active() turns
    // false.
    if (m == 0) return false;
    const auto at = [m](int r, int c) { return static_cast<std::size_t>(r) * m + c; };
    std::vector<double> a(static_cast<std::size_t>(m) * m);
    std::vector<double>& q = q_;
    // Rounding makes the two products differ slightly; their mean gives jacobi_eigen an exactly
    // symmetric matrix.
    for (int r = 0; r < m; ++r)
        for (int c = r; c < m; ++c)
            a[at(r, c)] = a[at(c, r)] =
                0.5 * (parallel_dot(basis_[r].data(), images_[c].data(), n_) +
                       parallel_dot(basis_[c].data(), images_[r].data(), n_));
    jacobi_eigen(a, m, q);
    lowest_.resize(static_cast<std::size_t>(m));
    std::iota(lowest_.begin(), lowest_.end(), std::size_t{0});
    // Jacobi leaves the eigenvalues unsorted on the diagonal, so the columns are ranked by index
    // and q stays in place.
    std::stable_sort(lowest_.begin(), lowest_.end(), [&](std::size_t u, std::size_t v) {
        return ascending_nan_last(a[at(static_cast<int>(u), static_cast<int>(u))],
                                  a[at(static_cast<int>(v), static_cast<int>(v))]);
    });
    const int lo = static_cast<int>(lowest_.front());
    theta_ = a[at(lo, lo)];
    std::fill(x_.begin(), x_.end(), 0.0);
    std::fill(y_.begin(), y_.end(), 0.0);
    for (int j = 0; j < m; ++j) {
        parallel_axpy(q[at(j, lo)], basis_[j].data(), x_.data(), n_);
        parallel_axpy(q[at(j, lo)], images_[j].data(), y_.data(), n_);
    }
    parallel_residual(y_.data(), theta_, x_.data(), r_.data(), n_);
    norm_ = std::sqrt(parallel_dot(r_.data(), r_.data(), n_));
    return true;
}

// Changes t in place and knows no image, so the product with H has to be taken after this call.
bool DavidsonProbe::orthogonalize(Vec& t, const std::vector<Vec>& x, std::size_t count) const {
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < count; ++k)
            parallel_axpy(-parallel_dot(t.data(), x[k].data(), n_), x[k].data(), t.data(), n_);
        for (const Vec& v : basis_)
            parallel_axpy(-parallel_dot(t.data(), v.data(), n_), v.data(), t.data(), n_);
    }
    return normalize_parallel(t.data(), n_) >= 1e-14;
}

}  // namespace velnor_core::fe
