/*
 * Finds the lowest eigenpair of H c = E S c with an iteration that sees H and S only through
 * products and a preconditioner diagonal. It keeps three matched column sets, V, HV and SV, with
 * their small projections Hs_all and Ss_all. A pass solves the projected problem, tests the pair,
 * then turns the residual into a new S-orthogonal direction, first collapsing a full basis onto a
 * few Ritz vectors. The lambdas share the column count k, so a column, its products and its
 * projections must be in place before k grows. Dense matrices enter the same loop wrapped as
 * products.
 */
#include "solvers/generalized_davidson.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/elapsed_time.hpp"
#include "core/memory_budget.hpp"
#include "core/saturating.hpp"

namespace velnor_core {

namespace {

// Rayleigh-Ritz on an S-orthonormal-ish basis: the modes of Ss above 1e-10,
// then the eigenpairs of the reduced H.
struct RitzStep {
    // Stays false when no mode of Ss passes the cutoff; reduced is then not computed and must not
    // be read.
    bool valid = false;
    Eigen::MatrixXd X;                                   // k x m
    // Its eigenvectors are expressed in the m kept modes; multiplying them by X gives coefficients
    // on the k basis columns.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> reduced;
};

// Dividing each kept eigenvector of Ss by sqrt(sigma) makes X^T Ss X the identity, which turns the
// generalized problem into an ordinary one for X^T Hs X. With sigma = (1e-12, 4), m is 1 and X is
// the second eigenvector divided by 2. The first is dropped because dividing it by 1e-6 would
// magnify its rounding errors.
RitzStep rayleigh_ritz(const Eigen::MatrixXd& Hs, const Eigen::MatrixXd& Ss) {
    RitzStep out;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> metric(Ss);
    const Eigen::VectorXd& sigma = metric.eigenvalues();
    int m = 0;
    for (Eigen::Index j = 0; j < sigma.size(); ++j) m += sigma[j] > 1e-10;
    if (m == 0) return out;
    out.X.resize(Ss.rows(), m);
    int c = 0;
    for (Eigen::Index j = 0; j < sigma.size(); ++j)
        if (sigma[j] > 1e-10) out.X.col(c++) = metric.eigenvectors().col(j) / std::sqrt(sigma[j]);
    Eigen::MatrixXd Hr = out.X.transpose() * Hs * out.X;
    // The eval() forms the sum in a temporary; without it Hr would be overwritten while its
    // transpose is still being read.
    Hr = 0.5 * (Hr + Hr.transpose()).eval();
    out.reduced.compute(Hr);
    out.valid = true;
    return out;
}

}  // namespace

DavidsonGepResult generalized_davidson(std::int64_t n, const GepProduct& apply_H,
                                       const GepProduct& apply_S, const Eigen::VectorXd& d,
                                       const Eigen::VectorXd& diag_S,
                                       const Eigen::VectorXd& initial_guess, int max_iter,
                                       double tol, int max_subspace, const GepLog& log) {
    DavidsonGepResult res;
    if (n <= 0) return res;
    const char* tag = log.matfree ? "  [matfree]" : "  Davidson";
    // At least 4 columns, because a restart can keep three Ritz vectors and then appends one more.
    // With max_subspace = 20, n = 6 gives 7 columns and n = 1000 gives 20.
    const int cap = static_cast<int>(
        std::max<std::int64_t>(4, std::min<std::int64_t>(std::max(max_subspace, 1), n + 1)));
    // The factor 3 stands for V, HV and SV. For n = 1,000,000 and cap = 20 this is 1,000,000 * 22
    // * 24 = 528,000,000 bytes, above the 256 MiB from which the memory check applies.
    const std::size_t bytes = sat_mul<std::size_t>(
        sat_mul<std::size_t>(static_cast<std::size_t>(n), static_cast<std::size_t>(cap) + 2),
        3 * sizeof(double));
    if (bytes > (std::size_t{256} << 20))
        require_memory(bytes, "the generalized Davidson basis for " + std::to_string(n) + " states");

    Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
    // A guess of the wrong length or with a NaN norm fails this test and gives way to the default
    // start.
    if (initial_guess.size() == n && initial_guess.norm() > 1e-14) {
        v = initial_guess;
    } else {
        // Smallest preconditioner value among states of non-zero norm (NaN skipped).
        std::int64_t start = -1;
        for (std::int64_t i = 0; i < n; ++i) {
            // The negated comparison makes a NaN metric entry count as unusable too.
            if (!(diag_S[i] > 1e-14) || std::isnan(d[i])) continue;
            if (start < 0 || d[i] < d[start]) start = i;
        }
        // State 0 is the fallback when no state qualifies.
        v[start < 0 ? 0 : start] = 1.0;
    }
    Eigen::MatrixXd V(n, cap), HV(n, cap), SV(n, cap);
    Eigen::VectorXd q(n), t(n), ht(n);
    apply_S(v.data(), q.data());
    // q is divided along with v so that it remains S v without a second product. When nu0 is not
    // above 1e-14 both stay unscaled; the 1 x 1 Ss is then about 1e-28 or less, and rayleigh_ritz
    // finds no valid mode.
    const double nu0 = std::sqrt(std::abs(v.dot(q)));
    if (nu0 > 1e-14) {
        v /= nu0;
        q /= nu0;
    }
    V.col(0) = v;
    SV.col(0) = q;
    apply_H(v.data(), ht.data());
    HV.col(0) = ht;
    int k = 1;

    double E = 0.0, E_prev = 0.0;
    Eigen::VectorXd x;  // Ritz vector of E
    int counter = 0;

    // S-normalised, first entry made non-negative.
    auto finish = [&](Eigen::VectorXd vec, const Eigen::VectorXd& svec) {
        // svec must be S times vec, so the S-norm costs only a dot product. A non-positive s
        // leaves the length unchanged, as its root could not be used.
        const double s = vec.dot(svec);
        if (s > 0) vec /= std::sqrt(s);
        if (vec[0] < 0) vec = -vec;
        return vec;
    };
    auto ritz_vector = [&](const RitzStep& step, int j, Eigen::VectorXd* sx, Eigen::VectorXd* hx) {
        // Reads the current k, so step must come from the projection at that same k; after a
        // restart or an appended column the sizes no longer match.
        const Eigen::VectorXd y = step.X * step.reduced.eigenvectors().col(j);
        if (sx) *sx = SV.leftCols(k) * y;
        if (hx) *hx = HV.leftCols(k) * y;
        return Eigen::VectorXd(V.leftCols(k) * y);
    };
    // Projected matrices, kept column by column (matrix-vector products only:
    // no multithreaded matrix product on the small subspace).
    Eigen::MatrixXd Hs_all = Eigen::MatrixXd::Zero(cap, cap), Ss_all = Eigen::MatrixXd::Zero(cap, cap);
    auto project_column = [&](int c) {
        // a holds v_i . (H v_c) and b holds (H v_i) . v_c, equal in exact arithmetic for a
        // symmetric H. Averaging them, and likewise for S, keeps the small matrices exactly
        // symmetric. Column c of V, HV and SV must already be filled.
        const Eigen::VectorXd a = V.leftCols(c + 1).transpose() * HV.col(c);
        const Eigen::VectorXd b = HV.leftCols(c + 1).transpose() * V.col(c);
        const Eigen::VectorXd sa = V.leftCols(c + 1).transpose() * SV.col(c);
        const Eigen::VectorXd sb = SV.leftCols(c + 1).transpose() * V.col(c);
        for (int i = 0; i <= c; ++i) {
            Hs_all(i, c) = Hs_all(c, i) = 0.5 * (a[i] + b[i]);
            Ss_all(i, c) = Ss_all(c, i) = 0.5 * (sa[i] + sb[i]);
        }
    };
    auto projected = [&](Eigen::MatrixXd& Hs, Eigen::MatrixXd& Ss) {
        Hs = Hs_all.topLeftCorner(k, k);
        Ss = Ss_all.topLeftCorner(k, k);
    };
    auto not_converged = [&]() {
        if (log.verbose > 0)
            std::fprintf(stderr,
                         log.matfree ? "%s NOT converged after %d iterations, E=%.10f, |r|=%.2e\n"
                                     : "%s: NOT converged after %d iterations, E = %.10f, |r| = %.2e\n",
                         tag, max_iter, res.energy, res.residual_norm);
        return res;
    };
    // Final Rayleigh-Ritz on the basis in hand (it may hold one more direction
    // than the last iteration saw).
    auto final_extraction = [&]() {
        // Only energy and vector are renewed here; residual_norm and iterations remain those of
        // the last loop pass.
        Eigen::MatrixXd Hs, Ss;
        projected(Hs, Ss);
        const RitzStep step = rayleigh_ritz(Hs, Ss);
        if (step.valid) {
            Eigen::VectorXd sx;
            const Eigen::VectorXd xf = ritz_vector(step, 0, &sx, nullptr);
            res.energy = step.reduced.eigenvalues()[0];
            res.vector = finish(xf, sx);
        } else if (x.size() == n) {
            res.energy = E;
            res.vector = x;
        } else {
            res.energy = 0.0;
            res.vector = Eigen::VectorXd::Unit(n, 0);
        }
        return not_converged();
    };
    project_column(0);
    // With no iterations allowed, the result is the normalised start vector with its Rayleigh
    // quotient and an iteration count of 0.
    if (max_iter <= 0) return final_extraction();

    while (true) {
        Eigen::MatrixXd Hs, Ss;
        projected(Hs, Ss);
        const RitzStep step = rayleigh_ritz(Hs, Ss);
        if (!step.valid) {
            if (log.verbose > 0)
                std::fprintf(stderr, log.matfree ? "%s No valid subspace modes\n"
                                                 : "%s: no valid subspace modes, aborting\n",
                             tag);
            // The previous pass's pair, when there was one.
            res.energy = x.size() == n ? E : 0.0;
            res.vector = x.size() == n ? x : Eigen::VectorXd(Eigen::VectorXd::Unit(n, 0));
            return not_converged();
        }
        // The eigenvalues come in ascending order, so index 0 is the lowest.
        E = step.reduced.eigenvalues()[0];
        Eigen::VectorXd Sx, Hx;
        const Eigen::VectorXd xr = ritz_vector(step, 0, &Sx, &Hx);
        // The residual H x - E S x comes from the stored products, with no new call to apply_H or
        // apply_S.
        const Eigen::VectorXd r = Hx - E * Sx;
        const double rho = r.norm();
        x = finish(xr, Sx);
        ++counter;
        if (log.verbose > 1)
            std::fprintf(stderr,
                         log.matfree ? "%s iter %3d: E=%.10f, |r|=%.2e, k=%d\n"
                                     : "%s iter %3d: E = %.10f, |r| = %.2e, k = %d\n",
                         tag, counter, E, rho, k);
        res.residual_norm = rho;
        res.iterations = counter;
        // With tol = 1e-8 the residual norm must be below 1e-6. E_prev is 0 on the first pass, so
        // a run can stop there only if E itself is within tol of zero.
        if (std::abs(E - E_prev) < tol && rho < 100 * tol) {
            res.converged = true;
            res.energy = E;
            res.vector = x;
            if (log.verbose > 0) {
                if (log.matfree) {
                    // log.start precedes the set-up, so subtracting the three set-up times leaves
                    // the iteration's share: 12 s in total with 3, 5 and 1 s of set-up gives 3 s.
                    const double total = seconds_since(log.start);
                    std::fprintf(stderr,
                                 "%s Converged in %d iterations, E=%.10f, |r|=%.2e, total=%.1fs "
                                 "(invmap=%.1fs, precomp=%.1fs, davidson=%.1fs)\n",
                                 tag, counter, E, rho, total, log.t_invmap, log.t_precomp,
                                 total - log.t_invmap - log.t_precomp - log.t_diag);
                } else {
                    std::fprintf(stderr, "%s converged in %d iterations, E = %.10f, |r| = %.2e\n",
                                 tag, counter, E, rho);
                }
            }
            return res;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            // For r = 0.02, d = -1 and E = -1.5, den is 0.5 and t is -0.04. Where d nearly equals
            // E the plain residual is used, since the quotient would swamp the other entries.
            const double den = d[i] - E;
            t[i] = std::abs(den) > 1e-12 ? -r[i] / den : -r[i];
        }
        // S-orthogonalise against the basis twice; V^T S t = SV^T t.
        for (int pass = 0; pass < 2; ++pass) {
            // The second pass removes the basis components that rounding leaves behind after the
            // first.
            const Eigen::VectorXd o = SV.leftCols(k).transpose() * t;
            t.noalias() -= V.leftCols(k) * o;
        }
        apply_S(t.data(), q.data());
        const double nu = std::sqrt(std::abs(t.dot(q)));
        // Also true for a NaN norm. The basis then stays as it is, so the next pass solves the
        // same projected problem again.
        if (!(nu >= 1e-14)) {
            if (log.verbose > 1)
                std::fprintf(stderr,
                             log.matfree ? "%s Expansion vector too small at iter %d\n"
                                         : "%s: expansion vector too small at iter %d\n",
                             tag, counter);
        } else {
            t /= nu;
            q /= nu;
            // t is already S-orthogonal to the whole old basis, hence also to the kept vectors,
            // which are combinations of it; it needs no new orthogonalisation after the restart.
            if (k >= max_subspace || k >= cap) {
                // Restart from the lowest Ritz vectors, S-orthonormalised in
                // subspace coordinates (metric Ss).
                const int m = static_cast<int>(step.X.cols());
                const int keep = std::min({k, 3, m});
                Eigen::MatrixXd C = step.X * step.reduced.eigenvectors().leftCols(keep);
                for (int j = 0; j < keep; ++j) {
                    for (int i = 0; i < j; ++i) C.col(j) -= (C.col(i).dot(Ss * C.col(j))) * C.col(i);
                    const double s = std::sqrt(std::abs(C.col(j).dot(Ss * C.col(j))));
                    if (s > 1e-14) C.col(j) /= s;
                }
                // The temporaries are needed because V, HV and SV are both source and target:
                // writing column 0 directly would spoil the sums for columns 1 and 2.
                Eigen::MatrixXd Vn(n, keep), Hn(n, keep), Sn(n, keep);
                for (int j = 0; j < keep; ++j) {
                    Vn.col(j).noalias() = V.leftCols(k) * C.col(j);
                    Hn.col(j).noalias() = HV.leftCols(k) * C.col(j);
                    Sn.col(j).noalias() = SV.leftCols(k) * C.col(j);
                }
                V.leftCols(keep) = Vn;
                HV.leftCols(keep) = Hn;
                SV.leftCols(keep) = Sn;
                // project_column fills only the new row and column, so the kept block must be
                // rebuilt here. Older entries outside it are overwritten before k grows to include
                // them.
                const Eigen::MatrixXd Hk = C.transpose() * Hs * C;
                const Eigen::MatrixXd Sk = C.transpose() * Ss * C;
                Hs_all.topLeftCorner(keep, keep) = 0.5 * (Hk + Hk.transpose());
                Ss_all.topLeftCorner(keep, keep) = 0.5 * (Sk + Sk.transpose());
                if (log.verbose > 1)
                    std::fprintf(stderr,
                                 log.matfree ? "%s Subspace restart %d -> %d\n"
                                             : "%s: subspace restart %d -> %d\n",
                                 tag, k, keep + 1);
                // Must follow the combinations above, which read all k old columns, and precede
                // the append below, which writes at column k.
                k = keep;
            }
            V.col(k) = t;
            SV.col(k) = q;
            apply_H(t.data(), ht.data());
            HV.col(k) = ht;
            // Needs the new column in V, SV and HV, and must run before ++k exposes the new row
            // and column to the next projection.
            project_column(k);
            ++k;
        }
        // Tested after the expansion, so the final extraction also uses the direction just added.
        if (counter >= max_iter) {
            res.energy = E;
            return final_extraction();
        }
        E_prev = E;
    }
}

Eigen::VectorXd reference_start(const Eigen::VectorXd& diag_S) {
    // The empty vector fails the solver's length test, which makes it choose its own start. A NaN
    // overlap ends up here as well.
    if (diag_S.size() == 0 || !(diag_S[0] > 1e-14)) return Eigen::VectorXd();
    return Eigen::VectorXd::Unit(diag_S.size(), 0);
}

DavidsonGepResult davidson_gep(const Eigen::MatrixXd& H, const Eigen::MatrixXd& S, int max_iter,
                               double tol, int max_subspace, int verbose,
                               const Eigen::VectorXd& initial_guess) {
    const Eigen::Index n = H.rows();
    if (H.cols() != n || S.rows() != n || S.cols() != n)
        throw std::invalid_argument("davidson_gep: H and S must be square and same size");
    Eigen::VectorXd d(n);
    // H_ii = -2 with S_ii = 0.5 gives d = -4, the energy of that state alone; a vanishing norm
    // leaves H_ii undivided.
    for (Eigen::Index i = 0; i < n; ++i)
        d[i] = std::abs(S(i, i)) > 1e-14 ? H(i, i) / S(i, i) : H(i, i);
    const GepProduct apply_H = [&](const double* x, double* y) {
        // noalias() writes straight into y, so x and y must not overlap.
        Eigen::Map<Eigen::VectorXd>(y, n).noalias() = H * Eigen::Map<const Eigen::VectorXd>(x, n);
    };
    const GepProduct apply_S = [&](const double* x, double* y) {
        Eigen::Map<Eigen::VectorXd>(y, n).noalias() = S * Eigen::Map<const Eigen::VectorXd>(x, n);
    };
    GepLog log;
    log.verbose = verbose;
    return generalized_davidson(n, apply_H, apply_S, d, S.diagonal(), initial_guess, max_iter, tol,
                                max_subspace, log);
}

}  // namespace velnor_core
