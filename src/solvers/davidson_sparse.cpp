#include "solvers/davidson_sparse.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

#include <Eigen/Dense>
#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/parallel_work.hpp"
#include "core/splitmix64.hpp"
#include "core/stream_format.hpp"
#include "solvers/symmetric_product.hpp"

namespace velnor_core {

std::uint64_t clock_seed() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::uint64_t state = static_cast<std::uint64_t>(ns);
    return splitmix64_next(state);
}

namespace {

// Per-thread engines, seeded once on first use in each thread.
std::mt19937_64& noise_engine() {
    thread_local std::mt19937_64 engine(clock_seed());
    return engine;
}
std::mt19937_64& random_engine() {
    thread_local std::mt19937_64 engine(clock_seed());
    return engine;
}
std::mt19937_64& fallback_engine() {
    thread_local std::mt19937_64 engine(clock_seed());
    return engine;
}

void fill_normal(Eigen::VectorXd& v, std::mt19937_64& engine, double sigma) {
    std::normal_distribution<double> normal(0.0, sigma);
    for (Eigen::Index i = 0; i < v.size(); ++i) v[i] += normal(engine);
}

// Rows of the solver's vector work per thread, at least: the products with
// the basis read about a dozen columns of these rows at each step.
constexpr int kRowsPerThread = 16384;

// Equal row blocks of the vector work of one solve, one per thread; partial
// sums over the blocks are added in block order, so that a solve gives the
// same numbers at the same thread count.
class RowBlocks {
public:
    RowBlocks(int n, int blocks) : start_(static_cast<std::size_t>(std::max(blocks, 1)) + 1) {
        const int b_n = std::max(blocks, 1);
        for (int b = 0; b <= b_n; ++b)
            start_[b] = static_cast<int>(static_cast<std::int64_t>(n) * b / b_n);
    }
    int count() const { return static_cast<int>(start_.size()) - 1; }

    // Calls f(block, first row, end row) for every block, in parallel when
    // there are several.
    template <class F>
    void run(F&& f) const {
        const int b_n = count();
        if (b_n == 1) {
            f(0, start_[0], start_[1]);
            return;
        }
        ParallelErrors errors;
#pragma omp parallel num_threads(b_n)
        {
            // A smaller team than asked for takes the remaining blocks in turn.
            const int team = omp_get_num_threads();
            for (int b = omp_get_thread_num(); b < b_n; b += team)
                errors.run([&] { f(b, start_[b], start_[b + 1]); });
        }
        errors.rethrow();
    }

private:
    std::vector<int> start_;
};

// Sum of the first `rows` entries of the columns of `partial`, in column order.
Eigen::VectorXd add_blocks(const Eigen::MatrixXd& partial, int rows) {
    Eigen::VectorXd total = Eigen::VectorXd::Zero(rows);
    for (Eigen::Index b = 0; b < partial.cols(); ++b) total += partial.col(b).head(rows);
    return total;
}

// A warm guess is usable when it holds n finite values that are not all
// (numerically) zero.
bool usable_guess(const std::vector<double>& guess, int n) {
    if (static_cast<int>(guess.size()) != n) return false;
    double largest = 0.0;
    for (double g : guess) {
        if (!std::isfinite(g)) return false;
        largest = std::max(largest, std::abs(g));
    }
    return largest > 1e-300;
}

// Adds the diagonal of H (a missing element counts as 0) to d from `offset`
// on. Rows hold their columns in ascending order, so a stored diagonal
// element of the lower triangle is the last of its row, and a row whose last
// column lies before its diagonal has none (the core rows of a matrix whose
// core block is kept apart); other rows are searched.
void add_diagonal(const SparseHamiltonian& H, Eigen::VectorXd& d, int offset) {
    const int rows = static_cast<int>(H.rows());
    for (int i = 0; i < rows; ++i) {
        if (H.isCompressed()) {
            const int last = H.outerIndexPtr()[i + 1] - 1;
            if (last < H.outerIndexPtr()[i] || H.innerIndexPtr()[last] < i) continue;
            if (H.innerIndexPtr()[last] == i) {
                d[offset + i] += H.valuePtr()[last];
                continue;
            }
        }
        for (SparseHamiltonian::InnerIterator it(H, i); it; ++it)
            if (it.col() == i) d[offset + i] += it.value();
    }
}

std::string shape(const SparseHamiltonian& H) {
    return std::to_string(H.rows()) + " x " + std::to_string(H.cols());
}

// y = A x over n values, and A's diagonal.
struct SolveOperator {
    int n = 0;
    Eigen::VectorXd diagonal;
    std::function<void(const double*, double*)> apply;
};

// The solver over one operator.
std::tuple<double, std::vector<double>> davidson_over(const SolveOperator& op, int max_iter,
                                                      int verbosity,
                                                      const std::vector<double>& initial_guess,
                                                      double tol, const std::string& init_mode,
                                                      DavidsonSparseInfo* info) {
    if (info) *info = DavidsonSparseInfo{};
    const int n = op.n;
    if (n == 0) {
        if (info) info->converged = true;
        return {0.0, {}};
    }
    const bool log = verbosity > 1;
    const int m = std::min(max_iter / 2, 10);
    const int columns = std::max(m, 2) + 1;
    // Basis, products and about seven more vectors of n; only large sizes are
    // worth reading MemAvailable for (the group solves are small and many).
    const std::size_t work_bytes = sizeof(double) * static_cast<std::size_t>(n) * (2 * columns + 7);
    if (work_bytes > (std::size_t{256} << 20))
        require_memory(work_bytes, "Davidson work arrays for " + std::to_string(n) + " determinants");

    const Eigen::VectorXd& d = op.diagonal;
    const double d_min = d.minCoeff();

    // Start vector.
    Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
    if (init_mode == "lowest_diag" || init_mode == "lowest_diag_noise") {
        int idx = 0;
        for (int i = 1; i < n; ++i)
            if (d[i] < d[idx]) idx = i;
        v[idx] = 1.0;
        if (init_mode == "lowest_diag_noise") fill_normal(v, noise_engine(), 0.01);
        v.normalize();
        if (log) std::cout << "  [Davidson] Init: " << init_mode << " (idx=" << idx << ", H_ii=" << d[idx] << ")\n";
    } else if (init_mode == "random") {
        fill_normal(v, random_engine(), 1.0);
        v.normalize();
        if (log) std::cout << "  [Davidson] Init: random\n";
    } else if (init_mode == "multi_random") {
        double best = std::numeric_limits<double>::infinity();
        std::vector<double> kept;
        for (int trial = 0; trial < 5; ++trial) {
            auto [e, c] = davidson_over(op, std::min(max_iter, 50), 0, {}, tol, "random", nullptr);
            if (e < best || kept.empty()) {
                if (e < best) best = e;
                kept = std::move(c);
            }
        }
        v = Eigen::Map<const Eigen::VectorXd>(kept.data(), n);
        v.normalize();
        if (log) std::cout << "  [Davidson] Init: multi_random (" << 5 << " trials, best E=" << best << ")\n";
    } else if (usable_guess(initial_guess, n)) {
        v = Eigen::Map<const Eigen::VectorXd>(initial_guess.data(), n);
        v /= v.cwiseAbs().maxCoeff();
        v.normalize();
        if (log) std::cout << "  [Davidson] Init: warm start\n";
    } else {
        fill_normal(v, fallback_engine(), 1.0);
        v.normalize();
        if (log) std::cout << "  [Davidson] Init: random (no warm data)\n";
    }

    const auto& apply = op.apply;
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(n, columns);
    Eigen::MatrixXd Wm = Eigen::MatrixXd::Zero(n, columns);
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(columns, columns);
    Eigen::VectorXd x = v, r = Eigen::VectorXd::Zero(n), t = Eigen::VectorXd::Zero(n);
    // Vector work in row blocks: the products with the basis, the correction
    // and the dot products, each block's partial sums in one column.
    const RowBlocks rows(n, team_for_work(n, kRowsPerThread));
    Eigen::MatrixXd partial = Eigen::MatrixXd::Zero(columns, rows.count());
    // Vectors kept at a restart besides the previous Ritz vector.
    const int keep = std::min(3, m - 2);
    Eigen::MatrixXd kept_v, kept_w;
    if (keep >= 1) {
        kept_v.resize(n, keep + 1);
        kept_w.resize(n, keep + 1);
    }

    int k = 0;
    // Appends u / norm as column k (u is one of t, r, x, never a basis column).
    auto add_column = [&](const Eigen::VectorXd& u, double norm) {
        V.col(k) = u / norm;
        apply(V.col(k).data(), Wm.col(k).data());
        const int c_n = k + 1;
        rows.run([&](int b, int r0, int r1) {
            partial.col(b).head(c_n).noalias() =
                V.block(r0, 0, r1 - r0, c_n).transpose() * Wm.col(k).segment(r0, r1 - r0);
        });
        const Eigen::VectorXd g = add_blocks(partial, c_n);
        for (int c = 0; c <= k; ++c) G(c, k) = G(k, c) = g[c];
        ++k;
    };
    // t -= V_k (V_k^T t), twice; returns |t|. `overlap` holds V_k^T t on entry.
    auto orthogonalise = [&](Eigen::VectorXd overlap) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool last = pass == 1;
            rows.run([&](int b, int r0, int r1) {
                auto tb = t.segment(r0, r1 - r0);
                const auto Vb = V.block(r0, 0, r1 - r0, k);
                tb.noalias() -= Vb * overlap;
                if (last)
                    partial(0, b) = tb.squaredNorm();
                else
                    partial.col(b).head(k).noalias() = Vb.transpose() * tb;
            });
            if (!last) overlap = add_blocks(partial, k);
        }
        return std::sqrt(add_blocks(partial, 1)[0]);
    };

    add_column(v, 1.0);
    double E = 0.0, E_prev = 0.0, rho = 0.0;
    bool converged = false;
    int steps = 0;
    // The previous step's Ritz vector in coordinates of the current basis.
    Eigen::VectorXd y_prev;

    const int limit = std::min(n, max_iter);
    for (int it = 0; it < max_iter; ++it) {
        ++steps;
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(G.topLeftCorner(k, k));
        E = es.eigenvalues()[0];
        Eigen::VectorXd y = es.eigenvectors().col(0);
        // The basis stays unless it is full: then the correction and its first
        // projection come in the same pass as the Ritz vector and residual.
        const bool restart = k >= m && k < limit;
        // The shift is the Ritz value, or the lowest diagonal element while the
        // Ritz value lies above it: a start far above the ground state (a random
        // or noisy one) then gets corrections weighted towards the lowest
        // diagonal elements instead of those near the Ritz value, which would
        // descend slowly or settle on an excited state. Near convergence the
        // Ritz value lies below every diagonal element and is the shift.
        const double shift = std::min(E, d_min);
        auto correct = [&](int r0, int r1) {
            for (int i = r0; i < r1; ++i) {
                const double delta = (d[i] - shift) + 0.1;
                t[i] = std::abs(delta) > 1e-12 ? -r[i] / delta : 0.0;
            }
        };
        const int k_now = k;
        rows.run([&](int b, int r0, int r1) {
            const int len = r1 - r0;
            auto xb = x.segment(r0, len);
            auto rb = r.segment(r0, len);
            xb.noalias() = V.block(r0, 0, len, k_now) * y;
            rb.noalias() = Wm.block(r0, 0, len, k_now) * y;
            rb -= E * xb;
            partial(k_now, b) = rb.squaredNorm();
            if (!restart) {
                correct(r0, r1);
                partial.col(b).head(k_now).noalias() =
                    V.block(r0, 0, len, k_now).transpose() * t.segment(r0, len);
            }
        });
        rho = std::sqrt(add_blocks(partial, k_now + 1)[k_now]);
        if (log) {
            StreamFormatGuard guard(std::cout);
            std::cout << "  [Davidson] " << it << ": E=" << std::fixed << std::setprecision(10) << E
                      << " |r|=" << std::scientific << std::setprecision(10) << rho << "\n";
        }
        if (it > 0 && rho < tol && std::abs(E - E_prev) < 0.01 * tol) {
            converged = true;
            break;
        }
        if (k >= limit) {
            converged = k >= n;
            break;
        }
        Eigen::VectorXd overlap;
        if (!restart) {
            overlap = add_blocks(partial, k);
        } else {
            if (keep < 1) {
                const double xn = x.norm();
                k = 0;
                add_column(x, xn > 1e-15 ? xn : 1.0);
                y = Eigen::VectorXd::Unit(1, 0);
            } else {
                // Thick restart: the lowest Ritz vectors and the previous Ritz
                // vector, orthonormalised in subspace coordinates; the new
                // products are combinations of the stored ones.
                Eigen::MatrixXd Q(k, keep + 1);
                int q = 0;
                auto take = [&](Eigen::VectorXd u) {
                    for (int pass = 0; pass < 2; ++pass)
                        u -= Q.leftCols(q) * (Q.leftCols(q).transpose() * u);
                    const double un = u.norm();
                    if (un > 1e-8) Q.col(q++) = u / un;
                };
                for (int j = 0; j < keep; ++j) take(es.eigenvectors().col(j));
                if (y_prev.size() > 0) {
                    Eigen::VectorXd p = Eigen::VectorXd::Zero(k);
                    p.head(std::min<Eigen::Index>(k, y_prev.size())) =
                        y_prev.head(std::min<Eigen::Index>(k, y_prev.size()));
                    take(p);
                }
                const Eigen::MatrixXd Qq = Q.leftCols(q);
                const int k_old = k;
                rows.run([&](int, int r0, int r1) {
                    const int len = r1 - r0;
                    kept_v.block(r0, 0, len, q).noalias() = V.block(r0, 0, len, k_old) * Qq;
                    kept_w.block(r0, 0, len, q).noalias() = Wm.block(r0, 0, len, k_old) * Qq;
                    V.block(r0, 0, len, q) = kept_v.block(r0, 0, len, q);
                    Wm.block(r0, 0, len, q) = kept_w.block(r0, 0, len, q);
                });
                const Eigen::MatrixXd Gq = Qq.transpose() * G.topLeftCorner(k, k) * Qq;
                G.topLeftCorner(q, q) = 0.5 * (Gq + Gq.transpose());
                k = q;
                // The current Ritz vector is the first kept column.
                y = Eigen::VectorXd::Unit(k, 0);
            }
            rows.run([&](int b, int r0, int r1) {
                correct(r0, r1);
                partial.col(b).head(k).noalias() =
                    V.block(r0, 0, r1 - r0, k).transpose() * t.segment(r0, r1 - r0);
            });
            overlap = add_blocks(partial, k);
        }
        y_prev = y;
        const double tn = orthogonalise(std::move(overlap));
        if (tn > 1e-12) {
            add_column(t, tn);
        } else if (it == 0 && rho > 1e-12) {
            add_column(r, rho);
        }
        E_prev = E;
    }
    if (info) {
        info->iterations = steps;
        info->residual_norm = rho;
        info->converged = converged;
    }

    const double xn = x.norm();
    if (xn > 1e-15) x /= xn;
    return {E, std::vector<double>(x.data(), x.data() + n)};
}

// The solver over H, plus `block` at rows and columns block_offset.. when
// given.
std::tuple<double, std::vector<double>> davidson_over(const SparseHamiltonian& H,
                                                      const SparseHamiltonian* block,
                                                      int block_offset, int n, int max_iter,
                                                      int verbosity,
                                                      const std::vector<double>& initial_guess,
                                                      double tol, const std::string& init_mode,
                                                      DavidsonSparseInfo* info) {
    if (info) *info = DavidsonSparseInfo{};
    if (H.rows() != H.cols() || H.rows() != n)
        throw std::invalid_argument("davidson_sparse: n = " + std::to_string(n) +
                                    " does not match the " + shape(H) + " matrix");
    if (block && (block->rows() != block->cols() || block_offset < 0 ||
                  static_cast<std::int64_t>(block_offset) + block->rows() > n))
        throw std::invalid_argument("davidson_sparse: a " + shape(*block) + " block at offset " +
                                    std::to_string(block_offset) + " does not fit " +
                                    std::to_string(n) + " rows");
    SolveOperator op;
    op.n = n;
    op.diagonal = Eigen::VectorXd::Zero(n);
    add_diagonal(H, op.diagonal, 0);
    if (block) add_diagonal(*block, op.diagonal, block_offset);
    SymmetricProduct product(H);
    std::optional<SymmetricProduct> block_product;
    Eigen::VectorXd block_y;
    if (block) {
        block_product.emplace(*block);
        block_y.resize(block->rows());
    }
    // y = (H + block) x.
    op.apply = [&](const double* x, double* y) {
        product.apply(x, y);
        if (!block_product) return;
        block_product->apply(x + block_offset, block_y.data());
        Eigen::Map<Eigen::VectorXd>(y + block_offset, block_y.size()) += block_y;
    };
    return davidson_over(op, max_iter, verbosity, initial_guess, tol, init_mode, info);
}

}  // namespace

std::tuple<double, std::vector<double>> davidson_sparse(const SparseHamiltonian& H, int n,
                                                        int max_iter, int verbosity,
                                                        const std::vector<double>& initial_guess,
                                                        double tol, const std::string& init_mode,
                                                        DavidsonSparseInfo* info) {
    return davidson_over(H, nullptr, 0, n, max_iter, verbosity, initial_guess, tol, init_mode, info);
}

std::tuple<double, std::vector<double>> davidson_sparse_with_block(
    const SparseHamiltonian& H, const SparseHamiltonian& block, int block_offset, int n,
    int max_iter, int verbosity, const std::vector<double>& initial_guess, double tol,
    const std::string& init_mode, DavidsonSparseInfo* info) {
    return davidson_over(H, &block, block_offset, n, max_iter, verbosity, initial_guess, tol,
                         init_mode, info);
}

std::tuple<double, std::vector<double>> davidson_operator(
    const std::function<void(const double*, double*)>& apply, const std::vector<double>& diag,
    int max_iter, int verbosity, const std::vector<double>& initial_guess, double tol,
    const std::string& init_mode, DavidsonSparseInfo* info) {
    if (diag.size() > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("davidson_operator: " + std::to_string(diag.size()) +
                                    " rows exceed the 2^31 - 1 the solver indexes");
    SolveOperator op;
    op.n = static_cast<int>(diag.size());
    op.diagonal = Eigen::Map<const Eigen::VectorXd>(diag.data(), op.n);
    op.apply = apply;
    return davidson_over(op, max_iter, verbosity, initial_guess, tol, init_mode, info);
}

}  // namespace velnor_core
