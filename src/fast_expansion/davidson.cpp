#include "fast_expansion/davidson.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "core/argument_checks.hpp"
#include "core/fallback_notices.hpp"
#include "core/memory_budget.hpp"
#include "core/nan_order.hpp"
#include "core/saturating.hpp"
#include "core/splitmix64.hpp"
#include "core/stream_format.hpp"
#include "fast_expansion/vector_kernels.hpp"

namespace velnor_core::fe {

void jacobi_eigen(std::vector<double>& a, int m, std::vector<double>& q) {
    q.assign(static_cast<std::size_t>(m) * m, 0.0);
    for (int i = 0; i < m; ++i) q[static_cast<std::size_t>(i) * m + i] = 1.0;
    if (m <= 1) return;
    auto A = [&](int r, int c) -> double& { return a[static_cast<std::size_t>(r) * m + c]; };
    auto Q = [&](int r, int c) -> double& { return q[static_cast<std::size_t>(r) * m + c]; };
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int p = 0; p < m; ++p)
            for (int r = p + 1; r < m; ++r) off += A(p, r) * A(p, r);
        if (off < 1e-30) break;
        for (int p = 0; p < m - 1; ++p)
            for (int r = p + 1; r < m; ++r) {
                const double apq = A(p, r);
                if (std::abs(apq) < 1e-15) continue;
                double t, c, s;
                const double diff = A(r, r) - A(p, p);
                if (std::abs(diff) < 1e-15) {
                    t = 1.0;
                    c = s = 1.0 / std::sqrt(2.0);
                } else {
                    const double theta = diff / (2.0 * apq);
                    t = 1.0 / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                    if (theta < 0) t = -t;
                    c = 1.0 / std::sqrt(t * t + 1.0);
                    s = t * c;
                }
                A(p, p) -= t * apq;
                A(r, r) += t * apq;
                A(p, r) = A(r, p) = 0.0;
                for (int k = 0; k < m; ++k) {
                    if (k != p && k != r) {
                        const double akp = A(k, p), akq = A(k, r);
                        A(k, p) = A(p, k) = c * akp - s * akq;
                        A(k, r) = A(r, k) = s * akp + c * akq;
                    }
                    const double qkp = Q(k, p), qkq = Q(k, r);
                    Q(k, p) = c * qkp - s * qkq;
                    Q(k, r) = s * qkp + c * qkq;
                }
            }
    }
}

void check_finite_ritz(const char* solver, int iteration, int state, double value,
                       double residual_norm) {
    if (std::isfinite(value) && std::isfinite(residual_norm)) return;
    throw std::runtime_error(std::string(solver) + ": iteration " + std::to_string(iteration) +
                             " gave state " + std::to_string(state) + " the Ritz value " +
                             number_text(value) + " with residual norm " +
                             number_text(residual_norm) +
                             "; the matrix-vector product is not finite");
}

std::vector<std::size_t> lowest_diagonal_indices(const std::vector<double>& diag,
                                                 std::size_t count) {
    std::vector<std::size_t> idx(diag.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    count = std::min(count, idx.size());
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(count), idx.end(),
                      [&](std::size_t x, std::size_t y) {
                          if (ascending_nan_last(diag[x], diag[y])) return true;
                          if (ascending_nan_last(diag[y], diag[x])) return false;
                          return x < y;
                      });
    return idx;
}

std::vector<std::vector<double>> lowest_pspace_vectors(const std::vector<double>& diag,
                                                       const SubmatrixFn& submatrix,
                                                       std::size_t count) {
    const std::size_t p = std::min(diag.size(), kPSpaceSize);
    if (!submatrix || p == 0 || count == 0) return {};
    std::vector<std::size_t> idx = lowest_diagonal_indices(diag, p);
    idx.resize(p);
    std::vector<double> block(p * p, 0.0);
    submatrix(idx.data(), p, block.data());
    const Eigen::Index m = static_cast<Eigen::Index>(p);
    Eigen::MatrixXd H = Eigen::Map<const Eigen::MatrixXd>(block.data(), m, m);
    H = 0.5 * (H + H.transpose()).eval();
    if (!H.allFinite())
        throw std::runtime_error("davidson_solve: the start block over the " + std::to_string(p) +
                                 " lowest diagonal elements is not finite");
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(H);
    if (eig.info() != Eigen::Success)
        throw std::runtime_error("davidson_solve: the start block over the " + std::to_string(p) +
                                 " lowest diagonal elements could not be diagonalised");
    std::vector<std::vector<double>> out(std::min(count, p), std::vector<double>(diag.size(), 0.0));
    for (std::size_t k = 0; k < out.size(); ++k)
        for (std::size_t a = 0; a < p; ++a)
            out[k][idx[a]] = eig.eigenvectors()(static_cast<Eigen::Index>(a),
                                                static_cast<Eigen::Index>(k));
    return out;
}

double second_order_lowering(const double* r, const double* diag, double shift, std::size_t n) {
    return ordered_sum(static_cast<std::int64_t>(n), vector_threads(n), [=](std::int64_t i) {
        return r[i] * r[i] / guarded_denominator(diag[i] - shift);
    });
}

namespace {

using Vec = std::vector<double>;

// The entries of every vector that this process holds: all n, or its block
// of a division among ranks (then each dot product is summed over them).
struct VectorShare {
    VectorShare(std::size_t n, const DividedVectors* d)
        : divided(d),
          off(d ? d->blocks.first(d->comm.rank()) : 0),
          len(d ? d->blocks.count(d->comm.rank()) : n) {}

    const DividedVectors* divided;
    std::size_t off, len;

    void sum(double* values, std::size_t count) const {
        if (divided) divided->comm.sum(values, count);
    }
    double dot(const Vec& x, const Vec& y) const {
        double s = parallel_dot(x.data(), y.data(), len);
        sum(&s, 1);
        return s;
    }
    // Scales x to unit length when its norm exceeds 1e-15; returns the norm.
    double normalize(Vec& x) const {
        const double nu = std::sqrt(dot(x, x));
        if (nu > 1e-15) parallel_scale(1.0 / nu, x.data(), len);
        return nu;
    }
    Vec part(const Vec& whole) const {
        return Vec(whole.begin() + static_cast<std::ptrdiff_t>(off),
                   whole.begin() + static_cast<std::ptrdiff_t>(off + len));
    }
    Vec whole(const Vec& mine) const {
        if (!divided) return mine;
        Vec out(divided->blocks.total());
        divided->comm.gather_blocks(mine.data(), out.data(), divided->blocks);
        return out;
    }
};

// Two passes of modified Gram-Schmidt of t against the vectors of each list.
void orthogonalize(Vec& t, const std::vector<Vec>& basis, std::size_t count,
                   const std::vector<Vec>& extra, const VectorShare& sh) {
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t j = 0; j < count; ++j)
            parallel_axpy(-sh.dot(t, basis[j]), basis[j].data(), t.data(), sh.len);
        for (const Vec& e : extra) parallel_axpy(-sh.dot(t, e), e.data(), t.data(), sh.len);
    }
}

void validate(const MatVec& matvec, const std::vector<double>& diag, std::size_t n,
              const DavidsonParams& params, const std::vector<Vec>& guesses) {
    if (!matvec) argument_error("davidson_solve: the matrix-vector product must be set");
    if (n == 0) argument_error("davidson_solve: the dimension n must be at least 1");
    check_davidson_params(params);
    if (static_cast<std::size_t>(params.n_states) > n)
        argument_error("DavidsonParams.n_states (" + std::to_string(params.n_states) +
                       ") must not exceed the dimension " + std::to_string(n));
    check_same_length("diag", diag.size(), "the dimension n", n);
    for (std::size_t k = 0; k < guesses.size(); ++k)
        if (guesses[k].size() != n)
            argument_error("initial guess " + std::to_string(k) + " holds " +
                           std::to_string(guesses[k].size()) + " values, expected n = " +
                           std::to_string(n));
}

}  // namespace

namespace {

// x = sum_j Q(j, col) basis_j and y = sum_j Q(j, col) images_j: the Ritz
// vector of column col of the m x m eigenvector matrix Q, and its image.
void ritz_pair(const std::vector<Vec>& basis, const std::vector<Vec>& images,
               const std::vector<double>& Q, int m, int col, Vec& x, Vec& y, std::size_t len) {
    std::fill(x.begin(), x.end(), 0.0);
    std::fill(y.begin(), y.end(), 0.0);
    for (int j = 0; j < m; ++j) {
        const double c = Q[static_cast<std::size_t>(j) * m + col];
        parallel_axpy(c, basis[static_cast<std::size_t>(j)].data(), x.data(), len);
        parallel_axpy(c, images[static_cast<std::size_t>(j)].data(), y.data(), len);
    }
}

// u_i = x_i / (diag_i - dmin + kShiftMargin)^2, x_i uniform in [-1, 1) from
// the seeded stream `stream` at global index i: a part along every
// eigenvector, whatever its symmetry and spin, leaning to low diagonal. The
// same at any thread count and rank count.
Vec seeded_vector(const std::vector<double>& diag, double dmin, std::uint64_t stream,
                  const VectorShare& sh) {
    Vec u(sh.len);
    const std::uint64_t base = kSpareSeed + 0x632be59bd9b4e019ULL * stream;
    for (std::size_t i = 0; i < sh.len; ++i) {
        std::uint64_t state = base + 0x9e3779b97f4a7c15ULL * (sh.off + i);
        const double x = static_cast<double>(splitmix64_next(state) >> 11) * 0x1.0p-52 - 1.0;
        const double d = diag[sh.off + i] - dmin + kShiftMargin;
        u[i] = x / (d * d);
    }
    return u;
}

// v += kSpareSeededShare |v| u / |u| for the seeded vector u of this spare.
void add_seeded_part(Vec& v, const std::vector<double>& diag, double dmin, std::size_t spare,
                     const VectorShare& sh) {
    const Vec u = seeded_vector(diag, dmin, spare, sh);
    const double uu = sh.dot(u, u), vv = sh.dot(v, v);
    if (!(uu > 0.0) || !std::isfinite(uu)) return;
    parallel_axpy(kSpareSeededShare * std::sqrt(vv / uu), u.data(), v.data(), sh.len);
}

// x -= (x . b_j) b_j and y -= (x . b_j) H b_j for the basis b and its images,
// twice; then both scaled so that x has unit length. Returns x's norm before.
double orthonormalize_with_image(Vec& x, Vec& y, const std::vector<Vec>& basis,
                                 const std::vector<Vec>& images, const VectorShare& sh) {
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t j = 0; j < basis.size(); ++j) {
            const double c = sh.dot(x, basis[j]);
            parallel_axpy(-c, basis[j].data(), x.data(), sh.len);
            parallel_axpy(-c, images[j].data(), y.data(), sh.len);
        }
    const double nu = std::sqrt(sh.dot(x, x));
    if (nu > 1e-15) {
        parallel_scale(1.0 / nu, x.data(), sh.len);
        parallel_scale(1.0 / nu, y.data(), sh.len);
    }
    return nu;
}

struct ProbeOutcome {
    bool found = false;
    double theta = 0.0;  // the probe's lowest Ritz value
    int products = 0;
    Vec x, y;  // its Ritz vector and image when found
};

// The check of a completed start before it reports convergence: does a state
// lie below theta_top beside the followed pairs X? A basis of its
// own, kept orthogonal to X, starts from `thick` (Ritz vectors of the solve's
// basis above the followed pairs, with images) and a seeded vector, and
// grows by one preconditioned correction of its lowest Ritz pair per product,
// for up to kProbeSteps products. Found: its lowest Ritz value fell below
// theta_top - margin.
ProbeOutcome probe_below(const MatVec& matvec, const std::vector<double>& diag, double dmin,
                         const std::vector<Vec>& X, std::vector<Vec> P, std::vector<Vec> PW,
                         double theta_top, double margin, std::uint64_t stream,
                         const VectorShare& sh) {
    ProbeOutcome out;
    {
        Vec g = seeded_vector(diag, dmin, stream, sh);
        sh.normalize(g);
        orthogonalize(g, X, X.size(), P, sh);
        if (sh.normalize(g) > 1e-8) {
            Vec w(sh.len, 0.0);
            matvec(g.data(), w.data(), sh.len);
            ++out.products;
            P.push_back(std::move(g));
            PW.push_back(std::move(w));
        }
    }
    if (P.empty()) return out;  // X spans the space
    Vec x(sh.len), y(sh.len), r(sh.len);
    // G: the projected matrix, a column per vector as it joins.
    const std::size_t cap = P.size() + static_cast<std::size_t>(kProbeSteps);
    std::vector<double> G(cap * cap, 0.0), A, Q;
    std::size_t filled = 0;
    for (int step = 0;; ++step) {
        const int m = static_cast<int>(P.size());
        for (; filled < P.size(); ++filled)
            for (std::size_t j = 0; j <= filled; ++j)
                G[j * cap + filled] = G[filled * cap + j] = sh.dot(P[j], PW[filled]);
        A.resize(static_cast<std::size_t>(m) * m);
        for (int j = 0; j < m; ++j)
            for (int l = 0; l < m; ++l)
                A[static_cast<std::size_t>(j) * m + l] =
                    G[static_cast<std::size_t>(j) * cap + static_cast<std::size_t>(l)];
        jacobi_eigen(A, m, Q);
        int low = 0;
        for (int j = 1; j < m; ++j)
            if (ascending_nan_last(A[static_cast<std::size_t>(j) * m + j],
                                   A[static_cast<std::size_t>(low) * m + low]))
                low = j;
        out.theta = A[static_cast<std::size_t>(low) * m + low];
        check_finite_ritz("davidson_solve (check)", step, 0, out.theta, 0.0);
        ritz_pair(P, PW, Q, m, low, x, y, sh.len);
        if (out.theta < theta_top - margin) {
            out.found = true;
            out.x = std::move(x);
            out.y = std::move(y);
            return out;
        }
        if (out.products >= kProbeSteps) return out;
        parallel_residual(y.data(), out.theta, x.data(), r.data(), sh.len);
        orthogonalize(r, X, X.size(), {}, sh);
        Vec t(sh.len);
        parallel_correction(0.0, r.data(), r.data(), diag.data() + sh.off,
                            correction_shift(out.theta, dmin), t.data(), sh.len);
        orthogonalize(t, X, X.size(), P, sh);
        if (sh.normalize(t) < 1e-10) return out;  // the probe's space is exhausted
        Vec w(sh.len, 0.0);
        matvec(t.data(), w.data(), sh.len);
        ++out.products;
        P.push_back(std::move(t));
        PW.push_back(std::move(w));
    }
}

// At most max(n_states, max_sub / 2) start vectors, so that after a restart
// every followed pair has room for a correction.
std::size_t start_vector_limit(std::size_t n, const DavidsonParams& params) {
    const std::size_t sub = static_cast<std::size_t>(std::max(params.max_subspace, 0));
    const std::size_t states = static_cast<std::size_t>(std::max(params.n_states, 0));
    return std::max(states, std::min(n, sub / 2));
}

}  // namespace

// Start vectors: the guesses, completed when fewer than n_states (see the
// header), up to start_vector_limit.
std::size_t start_vector_count(std::size_t n, const DavidsonParams& params, std::size_t guesses) {
    const std::size_t states = static_cast<std::size_t>(std::max(params.n_states, 0));
    const std::size_t limit = start_vector_limit(n, params);
    const std::size_t given = std::min(guesses, limit);
    if (given < states) return std::min(states + kSpareStarts, limit);
    return given;
}

std::size_t davidson_memory_bytes(std::size_t n, const DavidsonParams& params,
                                  std::size_t guesses) {
    // Up to max_subspace basis vectors and as many images (reserved up
    // front), the Ritz vectors and images of the followed pairs, the
    // candidates of a completion, the returned vectors and 2 work vectors.
    const std::size_t sub = static_cast<std::size_t>(std::max(params.max_subspace, 0));
    const std::size_t states = static_cast<std::size_t>(std::max(params.n_states, 0));
    const std::size_t wanted = start_vector_count(n, params, guesses);
    // A completed start's check: its basis and images, and 5 work vectors.
    const std::size_t check =
        guesses < states ? std::size_t(2 * (kProbeThick + kProbeSteps + 1) + 5) : 0;
    const std::size_t vectors =
        sat_add(sat_add(sat_mul<std::size_t>(2, sub), sat_mul<std::size_t>(3, wanted)),
                sat_add(sat_add(states, std::size_t(2)), check));
    return sat_add(sat_mul(sat_mul(n, sizeof(double)), vectors),
                   sat_mul(sat_mul<std::size_t>(2, sub), sizeof(std::vector<double>)));
}

DavidsonResult davidson_solve(const MatVec& matvec, const std::vector<double>& diag,
                              std::size_t n, const DavidsonParams& params,
                              const std::vector<std::vector<double>>& initial_guesses,
                              const BlockMatVec& block_matvec,
                              const SubmatrixFn& submatrix, const DividedVectors* divided) {
    validate(matvec, diag, n, params, initial_guesses);
    const VectorShare sh(n, divided);
    const std::size_t len = sh.len;
    const int ns = params.n_states;
    const int max_sub = params.max_subspace;
    const std::size_t sub = static_cast<std::size_t>(max_sub);
    const std::size_t states = static_cast<std::size_t>(ns);
    const std::size_t given = std::min(initial_guesses.size(), start_vector_limit(n, params));
    const bool complete = given < states;
    const std::size_t wanted = start_vector_count(n, params, initial_guesses.size());
    require_memory(davidson_memory_bytes(len, params, initial_guesses.size()), "the Davidson basis");
    DavidsonResult result;
    result.eigenvalues.assign(states, 0.0);
    result.eigenvectors.assign(states, Vec(n, 0.0));

    // Orthonormalised in order; a candidate that vanishes gives way to the
    // next.
    std::vector<Vec> V, W;
    V.reserve(sub);
    W.reserve(sub);
    std::vector<Vec> extra;
    if (complete && submatrix)
        for (const Vec& v : lowest_pspace_vectors(diag, submatrix, wanted))
            extra.push_back(sh.part(v));
    std::vector<std::size_t> order;
    std::size_t next_unit = 0, next_extra = 0;
    // The next candidate after the guesses: P-space vectors, then unit vectors
    // on the lowest diagonal; empty when none is left.
    auto next_candidate = [&]() {
        if (next_extra < extra.size()) return std::move(extra[next_extra++]);
        if (order.empty()) order = lowest_diagonal_indices(diag, n);
        if (next_unit >= n) return Vec();
        Vec u(len, 0.0);
        const std::size_t i = order[next_unit++];
        if (i >= sh.off && i < sh.off + len) u[i - sh.off] = 1.0;
        return u;
    };
    auto add_start = [&](Vec v, bool keep_vanishing) {
        sh.normalize(v);
        orthogonalize(v, V, V.size(), {}, sh);
        const double nu = sh.normalize(v);
        if (nu > 1e-8 || keep_vanishing) {
            V.push_back(std::move(v));
            return true;
        }
        return false;
    };
    for (std::size_t k = 0; k < given; ++k) {
        if (!complete && k < states) {
            // The first n_states of a full set are used as given, a vanishing
            // one replaced.
            Vec v = sh.part(initial_guesses[k]);
            while (!add_start(v, false)) {
                v = next_candidate();
                if (v.empty()) {
                    add_start(sh.part(initial_guesses[k]), true);
                    break;
                }
            }
        } else {
            add_start(sh.part(initial_guesses[k]), false);
        }
    }
    const double dmin = *std::min_element(diag.begin(), diag.end());
    while (V.size() < wanted) {
        Vec v = next_candidate();
        if (v.empty()) break;
        if (V.size() >= states) add_seeded_part(v, diag, dmin, V.size(), sh);
        add_start(std::move(v), false);
    }
    // Unit vectors span the space, so this only pads after rounding trouble:
    // the basis holds at least n_states vectors.
    while (V.size() < states) V.push_back(Vec(len, 0.0));
    const int m0 = static_cast<int>(V.size());
    for (int k = 0; k < m0; ++k) {
        Vec w(len, 0.0);
        matvec(V[static_cast<std::size_t>(k)].data(), w.data(), len);
        W.push_back(std::move(w));
    }
    // An iteration adds at most max_sub vectors, so a larger block only adds
    // candidates that cannot fit.
    const int B = (block_matvec && params.block_size > 1) ? std::min(params.block_size, max_sub) : 1;
    double dbar = 0.0;
    if (B > 1) {
        for (double d : diag) dbar += d;
        dbar /= static_cast<double>(n);
    }

    // Ritz pairs followed: one per start vector; those beyond n_states are
    // the spares.
    const int nt = m0;
    std::vector<Vec> X(static_cast<std::size_t>(nt), Vec(len)), Y(static_cast<std::size_t>(nt), Vec(len));
    Vec r(len);
    std::vector<double> prev_theta(states, 0.0), spare_norm(static_cast<std::size_t>(nt), 0.0);
    std::vector<char> spare_settles(static_cast<std::size_t>(nt), 0);
    bool energy_test = false;  // not right after a restart or an iteration that added nothing
    const int max_checks = ns + 2;  // each check that finds a state lowers the top
    int checks_left = max_checks;
    // The basis shrinks to the followed Ritz pairs.
    const auto restart_from_followed = [&] {
        for (int k = 0; k < nt; ++k) {
            V[static_cast<std::size_t>(k)] = X[static_cast<std::size_t>(k)];
            W[static_cast<std::size_t>(k)] = Y[static_cast<std::size_t>(k)];
        }
        V.resize(static_cast<std::size_t>(nt));
        W.resize(static_cast<std::size_t>(nt));
    };
    std::vector<double> A, Q;
    for (int it = 1; it <= params.max_iter; ++it) {
        const int m = static_cast<int>(V.size());
        A.assign(static_cast<std::size_t>(m) * m, 0.0);
        for (int j = 0; j < m; ++j)
            for (int l = j; l < m; ++l)
                A[static_cast<std::size_t>(j) * m + l] = parallel_dot(V[j].data(), W[l].data(), len);
        sh.sum(A.data(), A.size());
        for (int j = 0; j < m; ++j)
            for (int l = j + 1; l < m; ++l)
                A[static_cast<std::size_t>(l) * m + j] = A[static_cast<std::size_t>(j) * m + l];
        jacobi_eigen(A, m, Q);
        std::vector<int> idx(static_cast<std::size_t>(m));
        std::iota(idx.begin(), idx.end(), 0);
        std::sort(idx.begin(), idx.end(), [&](int x, int y) {
            return ascending_nan_last(A[static_cast<std::size_t>(x) * m + x],
                                      A[static_cast<std::size_t>(y) * m + y]);
        });
        double rho = 0.0;  // largest residual norm and Ritz value change over the states
        double rho_excited = 0.0;  // largest residual norm over the states above the lowest
        double de = 0.0;
        const double theta_top = A[static_cast<std::size_t>(idx[states - 1]) * m + idx[states - 1]];
        for (int k = 0; k < nt; ++k) {
            const int o = idx[static_cast<std::size_t>(k)];
            const double theta = A[static_cast<std::size_t>(o) * m + o];
            Vec& x = X[static_cast<std::size_t>(k)];
            Vec& y = Y[static_cast<std::size_t>(k)];
            ritz_pair(V, W, Q, m, o, x, y, len);
            parallel_residual(y.data(), theta, x.data(), r.data(), len);
            const double norm = std::sqrt(sh.dot(r, r));
            check_finite_ritz("davidson_solve", it, k, theta, norm);
            if (k >= ns) {
                double lowering = second_order_lowering(
                    r.data(), diag.data() + sh.off, correction_shift(theta, dmin), len);
                sh.sum(&lowering, 1);
                spare_norm[static_cast<std::size_t>(k)] = norm;
                spare_settles[static_cast<std::size_t>(k)] =
                    spare_settled(theta, lowering, theta_top, params.energy_tol);
                continue;
            }
            result.eigenvalues[static_cast<std::size_t>(k)] = theta;
            rho = std::max(rho, norm);
            if (k > 0) rho_excited = std::max(rho_excited, norm);
            double& prev = prev_theta[static_cast<std::size_t>(k)];
            de = std::max(de, std::abs(theta - prev));
            prev = theta;
        }
        // Every spare settled or below the residual bound of the test.
        const auto spares_pass = [&](double bound) {
            for (int k = ns; k < nt; ++k)
                if (!spare_settles[static_cast<std::size_t>(k)] &&
                    !(spare_norm[static_cast<std::size_t>(k)] < bound))
                    return false;
            return true;
        };
        const double theta0 = result.eigenvalues[0];
        result.n_iters = it;
        result.residual_norm = rho;
        if (params.verbose >= 2) {
            StreamFormatGuard guard(std::cout);
            std::cout << "  Davidson iter " << std::setw(3) << it << "  E = " << std::fixed
                      << std::setprecision(10) << theta0 << "  |r| = " << std::scientific
                      << std::setprecision(2) << rho << "  k = " << m << std::endl;
        }
        const double bound = energy_test_residual_bound(params.energy_tol);
        const bool res_pass = params.residual_tol > rho && spares_pass(params.residual_tol);
        const bool en_pass = energy_test && params.energy_tol > de && rho_excited < bound &&
                             spares_pass(bound);
        bool checked = false;
        if ((res_pass || en_pass) && complete && checks_left > 0) {
            // Before a completed start reports convergence, the check looks
            // for a state below the highest returned one beside the followed
            // pairs; the basis's Ritz vectors above them start its basis.
            --checks_left;
            std::vector<Vec> P, PW;
            for (int k = nt; k < std::min(m, nt + kProbeThick); ++k) {
                Vec x(len), y(len);
                ritz_pair(V, W, Q, m, idx[static_cast<std::size_t>(k)], x, y, len);
                P.push_back(std::move(x));
                PW.push_back(std::move(y));
            }
            ProbeOutcome pr = probe_below(matvec, diag, dmin, X, std::move(P), std::move(PW),
                                          theta_top, std::max(params.energy_tol, 1e-10),
                                          kProbeStream + static_cast<std::uint64_t>(checks_left),
                                          sh);
            if (params.verbose >= 2) {
                StreamFormatGuard guard(std::cout);
                std::cout << "  Davidson check: " << pr.products << " products, lowest Ritz value "
                          << std::fixed << std::setprecision(10) << pr.theta
                          << (pr.found ? " below the returned states: continuing" : "")
                          << std::endl;
            }
            if (pr.found) {
                if (V.size() >= sub) restart_from_followed();
                if (orthonormalize_with_image(pr.x, pr.y, V, W, sh) > 1e-8) {
                    V.push_back(std::move(pr.x));
                    W.push_back(std::move(pr.y));
                }
                energy_test = false;
                continue;
            }
            checked = true;
        }
        if (res_pass || en_pass) {
            if (complete && !checked)
                FallbackNotices::report(
                    "davidson check",
                    "davidson_solve: the check before convergence found a lower state " +
                        std::to_string(max_checks) +
                        " times; the states returned were not checked after the last");
            result.converged = true;
            for (int k = 0; k < ns; ++k)
                result.eigenvectors[static_cast<std::size_t>(k)] = sh.whole(X[static_cast<std::size_t>(k)]);
            if (params.verbose >= 1) {
                StreamFormatGuard guard(std::cout);
                std::cout << "  Davidson converged in " << it << " iterations" << "  E = "
                          << std::fixed << std::setprecision(10) << theta0 << "  |r| = "
                          << std::scientific << std::setprecision(2) << rho;
                if (!res_pass) std::cout << "  (energy_tol: |dE|=" << de << ")";
                std::cout << std::endl;
            }
            return result;
        }
        if (m >= max_sub) {
            restart_from_followed();
            energy_test = false;
            if (params.verbose >= 2) std::cout << "  Davidson restart at iter " << it << std::endl;
            continue;
        }
        // Preconditioned corrections, state by state, B shifts each; then the
        // spares that are neither settled nor converged.
        const std::size_t room = static_cast<std::size_t>(max_sub - m);
        std::vector<Vec> T;
        for (int k = 0; k < nt && T.size() < room; ++k) {
            if (k >= ns && (spare_settles[static_cast<std::size_t>(k)] ||
                            spare_norm[static_cast<std::size_t>(k)] < params.residual_tol))
                continue;
            const double theta = A[static_cast<std::size_t>(idx[static_cast<std::size_t>(k)]) * m +
                                   idx[static_cast<std::size_t>(k)]];
            const double shift = correction_shift(theta, dmin);
            const double h = B > 1 ? std::max(0.1, dbar - shift) / (2.0 * B) : 0.0;
            for (int b = 0; b < B && T.size() < room; ++b) {
                Vec t(len);
                // Denominators diag - shift - b h.
                parallel_correction(theta, X[static_cast<std::size_t>(k)].data(),
                                    Y[static_cast<std::size_t>(k)].data(), diag.data() + sh.off,
                                    (shift - theta) + b * h, t.data(), len);
                orthogonalize(t, V, V.size(), T, sh);
                const double nu = sh.normalize(t);
                if (nu >= 1e-14) T.push_back(std::move(t));
            }
        }
        energy_test = !T.empty();
        if (T.empty()) continue;
        std::vector<Vec> images(T.size(), Vec(len, 0.0));
        if (block_matvec && T.size() > 1) {
            std::vector<const double*> in(T.size());
            std::vector<double*> out(T.size());
            for (std::size_t j = 0; j < T.size(); ++j) {
                in[j] = T[j].data();
                out[j] = images[j].data();
            }
            block_matvec(in.data(), out.data(), len, static_cast<int>(T.size()));
        } else {
            for (std::size_t j = 0; j < T.size(); ++j) matvec(T[j].data(), images[j].data(), len);
        }
        for (std::size_t j = 0; j < T.size(); ++j) {
            V.push_back(std::move(T[j]));
            W.push_back(std::move(images[j]));
        }
    }
    result.converged = false;
    for (int k = 0; k < ns; ++k)
        result.eigenvectors[static_cast<std::size_t>(k)] = sh.whole(X[static_cast<std::size_t>(k)]);
    if (params.verbose >= 1) {
        StreamFormatGuard guard(std::cout);
        std::cout << "  Davidson did NOT converge after " << params.max_iter << " iterations"
                  << "  |r| = " << std::scientific << std::setprecision(2)
                  << result.residual_norm << std::endl;
    }
    return result;
}

}  // namespace velnor_core::fe
