#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <omp.h>

#include "core/memory_budget.hpp"
#include "core/saturating.hpp"
#include "core/stream_format.hpp"
#include "orbitals/orbital_optimizers_impl.hpp"
#include "orbitals/orbital_rotation.hpp"
#include "orbitals/orbopt_step_impl.hpp"

namespace velnor_core {

using Eigen::MatrixXd;
using Eigen::VectorXd;

void bfgs_hessian_update(MatrixXd& B, const VectorXd& y, double ys, const VectorXd& Bs,
                         double sBs) {
    const Eigen::Index m = B.rows();
    for (Eigen::Index j = 0; j < m; ++j)
        for (Eigen::Index i = 0; i < m; ++i)
            B(i, j) = (y[i] * y[j] / ys - Bs[i] * Bs[j] / sBs) + B(i, j);
}

VectorXd bfgs_solve_step(const Eigen::HouseholderQR<MatrixXd>& qr, const VectorXd& g) {
    return qr.solve(-g);
}

std::size_t orbital_optimizer_memory_bytes(int n_orb, int threads,
                                           std::size_t connected_pairs) {
    const std::size_t n = static_cast<std::size_t>(std::max(n_orb, 0));
    const std::size_t n4 = sat_mul(sat_mul(n, n), sat_mul(n, n));
    const std::size_t L = packed_2rdm_size(static_cast<int>(n));
    const std::size_t m = n * (n > 0 ? n - 1 : 0) / 2;
    std::size_t doubles = sat_mul<std::size_t>(5, n4);
    doubles = sat_add(doubles, sat_mul(static_cast<std::size_t>(std::max(threads, 1)) + 1, L));
    doubles = sat_add(doubles, sat_mul<std::size_t>(3, sat_mul(m, m)));
    // A 32-bit index per list entry; value and column index per stored
    // element of the Hamiltonian, twice while it is built.
    const std::size_t per_pair = sizeof(std::int32_t) + 2 * (sizeof(double) + sizeof(int));
    return sat_add(sat_mul(doubles, sizeof(double)), sat_mul(connected_pairs, per_pair));
}

namespace orbopt_detail {

namespace {

// A point of the optimisation: rotation, integrals in its basis, energy.
struct OrbPoint {
    MatrixXd U;
    OneBodyIntegrals h1;
    std::vector<double> eri;
    double energy = 0.0;
};

struct Timers {
    double density = 0.0;
    double fock = 0.0;
    double rotate = 0.0;
    double diag = 0.0;
};

class WallTimer {
public:
    explicit WallTimer(double& total) : total_(total), t0_(std::chrono::system_clock::now()) {}
    ~WallTimer() {
        const auto dt = std::chrono::system_clock::now() - t0_;
        total_ += static_cast<double>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(dt).count()) /
                  1e9;
    }

private:
    double& total_;
    std::chrono::system_clock::time_point t0_;
};

void print_profile(int iterations, const Timers& t) {
    const double total = t.density + t.fock + t.rotate + t.diag;
    const auto share = [total](double x) { return total > 0.0 ? x / total * 100.0 : 0.0; };
    StreamFormatGuard guard(std::cout);
    std::cout << "  [OrbOpt Profile] " << iterations << " iters: " << std::fixed
              << std::setprecision(2) << "2RDM=" << t.density << "s (" << share(t.density)
              << "%), Fock+grad=" << t.fock << "s (" << share(t.fock) << "%), rotate=" << t.rotate
              << "s (" << share(t.rotate) << "%), diag=" << t.diag << "s (" << share(t.diag)
              << "%)" << std::endl;
}

// The running state of one optimisation with its bookkeeping of the best
// iteration start and the result it builds.
class OrbOptRun {
public:
    OrbOptRun(const OrbOptSetup& setup, const EnergySolver& solve, Timers* timers)
        : setup_(setup), solve_(solve), timers_(timers) {}

    // Initial solve from `guess`; false when no iteration is to run (the
    // result is then ready).
    bool start(const std::vector<double>& guess) {
        const int n = setup_.n;
        if (setup_.max_iter >= 1)
            threads_within_memory(
                omp_get_max_threads(), orbital_optimizer_memory_bytes(n, 0),
                sat_mul(packed_2rdm_size(n), sizeof(double)),
                "the orbital optimisation of " + std::to_string(n) +
                    " orbitals (five n_orb^4 integral arrays, the packed two-body densities and "
                    "three pair-by-pair matrices)");
        cur_.U = MatrixXd::Identity(n, n);
        cur_.h1 = setup_.h1;
        cur_.eri = setup_.eri;
        auto [e0, c0] = solve_(cur_.h1, cur_.eri, guess);
        cur_.energy = e0;
        c_ = std::move(c0);
        if (setup_.max_iter < 1) return false;
        best_ = cur_;
        return true;
    }

    const std::vector<double>& coefficients() const { return c_; }
    const OrbPoint& current() const { return cur_; }

    // Records the start of an iteration: its gradient norm, and the best point.
    void begin_iteration(int i, double gnorm) {
        iterations_ = i + 1;
        grad_norm_ = gnorm;
        if (!std::isfinite(gnorm)) return;
        if (i == 0) {  // start() has stored the point
            best_grad_norm_ = gnorm;
        } else if (best_.energy > cur_.energy) {
            best_ = cur_;
            best_grad_norm_ = gnorm;
        }
    }

    void record(double energy, double gnorm) {
        if (setup_.record_trace) trace_.push_back({energy, gnorm});
    }

    // Backtracking search along make_step(alpha); on acceptance the point
    // moves and the accepted step is returned in *accepted.
    template <class MakeStep>
    bool line_search(const RotationPairs& pairs, const MakeStep& make_step, VectorXd* accepted) {
        const int trials = setup_.line_search ? std::max(1, setup_.ls_max_iter) : 1;
        const double e_ref = cur_.energy;
        const double tau =
            std::max(1e-12 * std::max(std::fabs(e_ref), 1.0), setup_.ls_energy_tol);
        double alpha = 1.0;
        for (int t = 0; t < trials; ++t, alpha *= setup_.ls_shrink) {
            VectorXd s = make_step(alpha);
            if (!s.allFinite()) continue;
            const MatrixXd U_step = rotation_from_step(s, pairs, setup_.n);
            OneBodyIntegrals h1_trial;
            std::vector<double> eri_trial;
            {
                std::optional<WallTimer> timer;
                if (timers_) timer.emplace(timers_->rotate);
                rotate_orbital_integrals(cur_.h1, cur_.eri, U_step, h1_trial, eri_trial);
            }
            std::pair<double, std::vector<double>> solved;
            {
                std::optional<WallTimer> timer;
                if (timers_) timer.emplace(timers_->diag);
                solved = solve_(h1_trial, eri_trial, c_);
            }
            if (!std::isfinite(solved.first)) continue;
            if (setup_.line_search && !(solved.first <= e_ref + tau)) continue;
            cur_.U = cur_.U * U_step;
            cur_.h1 = std::move(h1_trial);
            cur_.eri = std::move(eri_trial);
            cur_.energy = solved.first;
            c_ = std::move(solved.second);
            if (accepted) *accepted = std::move(s);
            return true;
        }
        return false;
    }

    // Result at the current point.
    OrbOptResult finish(bool converged) {
        const bool rot = setup_.rotate_integrals;
        return OrbOptResult{std::move(cur_.U),
                            rot ? std::move(cur_.h1) : OneBodyIntegrals{},
                            rot ? std::move(cur_.eri) : std::vector<double>{},
                            grad_norm_,
                            cur_.energy,
                            converged,
                            iterations_,
                            std::move(trace_)};
    }

    // Result at the best iteration start, not converged.
    OrbOptResult fail() {
        cur_ = std::move(best_);
        grad_norm_ = best_grad_norm_;
        return finish(false);
    }

    // The result of a call with max_iter < 1.
    OrbOptResult no_iterations() {
        grad_norm_ = 0.0;
        iterations_ = 0;
        return finish(false);
    }

private:
    const OrbOptSetup& setup_;
    const EnergySolver& solve_;
    Timers* timers_;
    OrbPoint cur_;
    std::vector<double> c_;
    OrbPoint best_;
    double best_grad_norm_ = 0.0;
    double grad_norm_ = 0.0;
    int iterations_ = 0;
    OrbOptTrace trace_;
};

// A step that cannot move the orbitals: not finite, or all zero.
bool step_is_void(const VectorXd& p) { return !p.allFinite() || (p.array() == 0.0).all(); }

}  // namespace

OrbOptResult empty_orbopt_result() {
    return OrbOptResult{MatrixXd(0, 0), OneBodyIntegrals{}, std::vector<double>{}, 0.0, 0.0,
                        false,          0,                  OrbOptTrace{}};
}

OrbOptResult run_approx_newton(const OrbOptSetup& setup, const DensityEvaluator& evaluate,
                               const EnergySolver& solve) {
    OrbOptRun run(setup, solve, nullptr);
    if (!run.start({})) return run.no_iterations();
    for (int it = 0;; ++it) {
        const PackedDensities d = evaluate(run.coefficients());
        const NewtonStepData data =
            step_from_densities(d, run.current().h1, run.current().eri, setup.min_hess);
        const double gnorm = data.grad_norm;
        run.begin_iteration(it, gnorm);
        if (!std::isfinite(gnorm)) return run.fail();
        if (gnorm < setup.grad_tol) {
            run.record(run.current().energy, gnorm);
            return run.finish(true);
        }
        const VectorXd base = setup.step_scale * data.step;
        if (base.allFinite() && step_is_void(base)) return run.fail();
        const double e_prev = run.current().energy;
        const auto make_step = [&](double alpha) {
            VectorXd p = (setup.step_scale * alpha) * data.step;
            if (setup.max_param > 0.0 && p.size() > 0) {
                const double m = p.cwiseAbs().maxCoeff();
                if (m > setup.max_param) p *= setup.max_param / m;
            }
            return p;
        };
        if (!run.line_search(data.pairs, make_step, nullptr)) return run.fail();
        const double e_new = run.current().energy;
        run.record(e_new, gnorm);
        const double change = std::fabs(e_new - e_prev);
        if (setup.energy_tol > 0.0 && std::isfinite(change) && change < setup.energy_tol)
            return run.finish(true);
        if (it + 1 == setup.max_iter) return run.finish(false);
    }
}

OrbOptResult run_bfgs(const OrbOptSetup& setup, const BfgsOptions& bfgs,
                      const DensityEvaluator& evaluate, const EnergySolver& solve,
                      bool profile_line) {
    Timers timers;
    OrbOptRun run(setup, solve, &timers);
    if (!run.start(setup.coeffs)) return run.no_iterations();

    const int n = setup.n;
    const RotationPairs pairs = rotation_pairs(n);
    const std::int64_t m = static_cast<std::int64_t>(pairs.size());
    VectorXd g(m), g_prev = VectorXd::Zero(m), s_prev = VectorXd::Zero(m), B0(m);
    MatrixXd B = MatrixXd::Zero(m, m);
    double cap = bfgs.step_factor;
    double first_norm = 0.0;

    int iterations = 0;
    const auto done = [&](bool converged) {
        if (profile_line) print_profile(iterations, timers);
        return run.finish(converged);
    };
    const auto fail = [&] {
        if (profile_line) print_profile(iterations, timers);
        return run.fail();
    };

    for (int i = 0;; ++i) {
        iterations = i + 1;
        std::optional<PackedDensities> d;
        {
            WallTimer timer(timers.density);
            d.emplace(evaluate(run.coefficients()));
        }
        MatrixXd F;
        {
            WallTimer timer(timers.fock);
            F.resize(n, n);
            generalized_fock(d->gamma, *d, run.current().h1, run.current().eri, n, F);
            rotation_pair_gradient(pairs, m, g, F);
        }
        const double gnorm = g.norm();
        run.begin_iteration(i, gnorm);
        if (!std::isfinite(gnorm)) return fail();
        // Converged: no model update or step solve for this iteration.
        if (gnorm < setup.grad_tol) {
            run.record(run.current().energy, gnorm);
            return done(true);
        }

        if (i == 0) {
            rotation_pair_hessian_diag(setup.min_hess, bfgs.init_div, pairs, m, B0, *d,
                                       run.current().h1, F, n, run.current().eri);
            B = B0.asDiagonal();
        } else {
            const VectorXd y = g - g_prev;
            const VectorXd Bs = B * s_prev;
            const double ys = y.dot(s_prev);
            const double sBs = s_prev.dot(Bs);
            const double ss = s_prev.squaredNorm();
            if (ys > bfgs.update_tol * ss && std::fabs(sBs) > bfgs.update_tol * ss)
                bfgs_hessian_update(B, y, ys, Bs, sBs);
        }
        d.reset();

        VectorXd p(m);
        if (m > 0) {
            MatrixXd work = B;
            work.diagonal().array() += bfgs.damp;
            const Eigen::HouseholderQR<MatrixXd> qr(work);
            p = bfgs_solve_step(qr, g);
        }
        // A singular model falls back to the scaled diagonal of the first iteration.
        if (!p.allFinite()) p = -g.cwiseQuotient(B0);
        if (setup.step_scale != 1.0) p *= setup.step_scale;
        const double pn = p.norm();
        if (i == 0) {
            first_norm = pn;
        } else if (first_norm > 0.0) {
            if (pn > cap * first_norm) p *= cap * first_norm / pn;
            cap = std::max(bfgs.step_decay * cap, bfgs.step_min);
        }
        if (setup.max_param > 0.0 && m > 0) {
            const double a = p.cwiseAbs().maxCoeff();
            if (a > setup.max_param) p *= setup.max_param / a;
        }

        if (step_is_void(p)) return fail();

        const double e_prev = run.current().energy;
        VectorXd s;
        if (!run.line_search(pairs, [&](double alpha) { return VectorXd(alpha * p); }, &s))
            return fail();
        const double e_new = run.current().energy;
        run.record(e_new, gnorm);
        g_prev = g;
        s_prev = std::move(s);

        if (setup.energy_tol > 0.0 && std::fabs(e_new - e_prev) < setup.energy_tol)
            return done(true);
        if (i + 1 == setup.max_iter) return done(false);
    }
}

}  // namespace orbopt_detail

}  // namespace velnor_core
