#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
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

std::size_t orbital_optimizer_memory_bytes(int n_orb, int threads, std::size_t connected_pairs,
                                           int n_occupied, bool lists_built,
                                           bool energy_callback) {
    const std::size_t n = static_cast<std::size_t>(std::max(n_orb, 0));
    const std::size_t o =
        n_occupied < 0 ? n : std::min(n, static_cast<std::size_t>(n_occupied));
    const std::size_t n2 = n * n, o2 = o * o;
    const std::size_t n4 = sat_mul(n2, n2);
    const std::size_t L = packed_2rdm_size(static_cast<int>(o));
    const std::size_t m = n * (n > 0 ? n - 1 : 0) / 2;
    // One rotation of all integrals (two working arrays), three sets of
    // reduced integrals with their Hessian blocks (current, trial, best
    // start; the first state's set exists once the lists do), the working
    // arrays of their rotation, the densities and the three pair-by-pair
    // matrices of the quasi-Newton model.
    const std::size_t sets = lists_built ? 2 : 3;
    std::size_t doubles = sat_mul<std::size_t>(2, n4);
    doubles = sat_add(doubles, sat_mul(sets, sat_mul(n, sat_add(sat_mul(o2, o), 2 * o2 + o))));
    doubles = sat_add(doubles, sat_mul(sat_mul(n2, n), 2 * o));
    doubles = sat_add(doubles, sat_mul<std::size_t>(2, sat_mul(n2, o2)));
    doubles = sat_add(doubles, sat_mul(static_cast<std::size_t>(std::max(threads, 1)) + 1, L));
    doubles = sat_add(doubles, sat_mul<std::size_t>(3, sat_mul(m, m)));
    // A 32-bit index per list entry until the lists are built; without a
    // callback, value and column index per stored element of the
    // Hamiltonian, twice while it is built.
    std::size_t per_pair = 0;
    if (!lists_built) per_pair += sizeof(std::int32_t);
    if (!energy_callback) per_pair += 2 * (sizeof(double) + sizeof(int));
    return sat_add(sat_mul(doubles, sizeof(double)), sat_mul(connected_pairs, per_pair));
}

void require_memory_beside_connection_lists(std::size_t n_dets, std::size_t connected_pairs,
                                            int n_orb, int n_occupied, bool energy_callback,
                                            const std::string& meminfo_path) {
    require_memory(
        orbital_optimizer_memory_bytes(n_orb, 1, connected_pairs, n_occupied, true,
                                       energy_callback),
        "the orbital optimisation of " + std::to_string(n_dets) + " determinants (" +
            std::to_string(connected_pairs) + " connected pairs) over " + std::to_string(n_orb) +
            " orbitals",
        meminfo_path);
}

namespace orbopt_detail {

namespace {

// Solves run to a residual of this fraction of the gradient norm (or of
// davidson_tol when that is tighter): coefficients no better than the
// gradient test asks for leave a gradient of their own error.
constexpr double kSolveShare = 0.1;
// Tightest residual asked of a solve.
constexpr double kSolveFloor = 1e-11;
// Solves of one point at most, when its coefficients turn out less exact
// than its gradient asks for.
constexpr int kRefinements = 3;
// Energy changes below this share of |E| (at least 1) are taken to be noise
// of the solves, and a step is judged from the gradients at its two ends.
constexpr double kEnergyNoise = 1e-9;
// Gradient (Eh) that a pair of negative curvature is given when its own is
// smaller: well above the rounding of any integrals, far below a gradient
// that steers a step.
constexpr double kSymmetryKick = 1e-7;
// Steps the BFGS model keeps; it is rebuilt from the exact diagonal of the
// current point and these steps in every iteration.
constexpr int kBfgsMemory = 16;
// Curvature share below which a step enters the model damped.
constexpr double kDampedCurvature = 0.2;
// Range of the secant step length of the approximate-Newton step.
constexpr double kLengthMin = 0.5;
constexpr double kLengthMax = 10.0;
// Steps over which the approximate-Newton step is extrapolated.
constexpr int kExtrapolationDepth = 8;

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

// A point of the optimisation: the accumulated rotation, the list's state
// in its basis and, once evaluated, its densities, generalized Fock rows and
// gradient over all rotation pairs.
struct Point {
    MatrixXd U;
    BasisState state;
    double solve_tol = 0.0;
    bool evaluated = false;
    PackedDensities d;
    MatrixXd F;
    VectorXd g;
    double gnorm = 0.0;
};

// The running state of one optimisation with its bookkeeping of the best
// iteration start and the result it builds.
class OrbOptRun {
public:
    OrbOptRun(const OrbOptSetup& setup, const OrbOptList& list, Timers& timers)
        : setup_(setup),
          list_(list),
          timers_(timers),
          pairs_(rotation_pairs(setup.n)),
          index_(occupied_index(list.use.occupied, setup.n)) {}

    const RotationPairs& pairs() const { return pairs_; }
    Point& current() { return cur_; }
    double energy() const { return cur_.state.energy; }

    // Initial solve from `guess` in the input basis; false when no iteration
    // is to run (the result is then ready).
    bool start(const std::vector<double>& guess) {
        const int n = setup_.n;
        const int o = static_cast<int>(list_.use.occupied.size());
        if (setup_.max_iter >= 1)
            threads_within_memory(
                omp_get_max_threads(), orbital_optimizer_memory_bytes(n, 0, 0, o),
                sat_mul(packed_2rdm_size(o), sizeof(double)),
                "the orbital optimisation of " + std::to_string(n) +
                    " orbitals (the integrals of a rotated basis, the packed two-body densities "
                    "and three pair-by-pair matrices)");
        cur_.U = MatrixXd::Identity(n, n);
        double t_rotate = 0.0, t_solve = 0.0;
        cur_.solve_tol = setup_.davidson_tol;
        cur_.state = list_.solve(nullptr, guess, cur_.solve_tol, t_rotate, t_solve);
        if (setup_.max_iter < 1) return false;
        best_U_ = cur_.U;
        best_energy_ = cur_.state.energy;
        return true;
    }

    // Densities, Fock rows and gradient of p, once.
    void evaluate(Point& p) {
        if (p.evaluated) return;
        {
            WallTimer timer(timers_.density);
            p.d = list_.densities(p.state.coeffs);
        }
        {
            WallTimer timer(timers_.fock);
            generalized_fock_rows(p.d.gamma, p.d, p.state.ints.view(), p.F);
            p.g.resize(static_cast<Eigen::Index>(pairs_.size()));
            rotation_pair_gradient_rows(pairs_, index_, p.F, p.g);
        }
        p.gnorm = p.g.norm();
        p.evaluated = true;
    }

    // Evaluates the current point, first solving it again (warm) while its
    // coefficients are less exact than its gradient asks for: a gradient
    // test on coefficients of a loose solve would measure their error.
    void evaluate_current() {
        evaluate(cur_);
        if (!list_.tolerance_honoured) return;
        for (int pass = 0; pass < kRefinements; ++pass) {
            const double tol = solve_tolerance();
            if (!(cur_.solve_tol > tol) || !std::isfinite(cur_.gnorm)) return;
            Point p;
            p.U = cur_.U;
            p.solve_tol = tol;
            p.state = list_.solve(moved_ ? &p.U : nullptr, cur_.state.coeffs, tol,
                                  timers_.rotate, timers_.diag);
            if (!std::isfinite(p.state.energy)) return;
            evaluate(p);
            cur_ = std::move(p);
        }
    }

    // The exact Hessian diagonal of the current point (its integrals carry
    // the Hessian blocks).
    VectorXd hessian_diagonal() {
        evaluate(cur_);
        VectorXd h(static_cast<Eigen::Index>(pairs_.size()));
        WallTimer timer(timers_.fock);
        rotation_pair_hessian_rows(pairs_, index_, cur_.d, cur_.state.ints.view(), cur_.F, h);
        return h;
    }

    // Records the start of iteration i at the evaluated current point.
    void begin_iteration(int i) {
        iterations_ = i + 1;
        grad_norm_ = cur_.gnorm;
        if (!std::isfinite(cur_.gnorm)) return;
        if (i == 0 || best_energy_ > cur_.state.energy) {
            best_U_ = cur_.U;
            best_energy_ = cur_.state.energy;
            best_grad_norm_ = cur_.gnorm;
        }
    }

    void record(double energy, double gnorm) {
        if (setup_.record_trace) trace_.push_back({energy, gnorm});
    }

    // Tolerance of the solves of trial points near the current one.
    double solve_tolerance() const {
        const double by_gradient = std::max(kSolveFloor, kSolveShare * cur_.gnorm);
        return std::min(setup_.davidson_tol, by_gradient);
    }

    // Backtracking search along make_step(alpha) (a vector over all pairs);
    // on acceptance the current point moves there and the accepted step is
    // returned in *accepted. A trial is accepted when its energy is not above
    // the current one by more than the rounding tolerance and, where the
    // change lies within the noise of the solves, when the gradients at its
    // two ends put the change along the step at or below zero.
    template <class MakeStep>
    bool line_search(const MakeStep& make_step, VectorXd* accepted, double* accepted_alpha) {
        const int trials = setup_.line_search ? std::max(1, setup_.ls_max_iter) : 1;
        const double e_ref = cur_.state.energy;
        const double scale = std::max(std::fabs(e_ref), 1.0);
        const double tau = std::max(1e-12 * scale, setup_.ls_energy_tol);
        const double noise = std::max(tau, kEnergyNoise * scale);
        const double tol = solve_tolerance();
        double alpha = 1.0;
        for (int t = 0; t < trials; ++t, alpha *= setup_.ls_shrink) {
            VectorXd s = make_step(alpha);
            if (!s.allFinite()) continue;
            Point trial;
            trial.solve_tol = tol;
            trial.U = cur_.U * rotation_from_step(s, pairs_, setup_.n);
            trial.state = list_.solve(&trial.U, cur_.state.coeffs, tol,
                                      timers_.rotate, timers_.diag);
            const double e = trial.state.energy;
            if (!std::isfinite(e)) continue;
            if (setup_.line_search) {
                if (!(e <= e_ref + tau)) continue;
                if (!(e < e_ref - noise)) {
                    evaluate(trial);
                    const double change = 0.5 * (cur_.g + trial.g).dot(s);
                    if (!(change <= 0.0)) continue;
                }
            }
            cur_ = std::move(trial);
            moved_ = true;
            if (accepted) *accepted = std::move(s);
            if (accepted_alpha) *accepted_alpha = alpha;
            return true;
        }
        return false;
    }

    // Result at the current point.
    OrbOptResult finish(bool converged) {
        OneBodyIntegrals h1;
        std::vector<double> eri;
        if (setup_.rotate_integrals) {
            if (moved_) {
                WallTimer timer(timers_.rotate);
                rotate_orbital_integrals(setup_.h1, setup_.eri, cur_.U, h1, eri);
            } else {
                h1 = setup_.h1;
                eri = setup_.eri;
            }
        }
        return OrbOptResult{std::move(cur_.U), std::move(h1),      std::move(eri),
                            grad_norm_,       cur_.state.energy, converged,
                            iterations_,      std::move(trace_)};
    }

    // Result at the best iteration start, not converged.
    OrbOptResult fail() {
        moved_ = !best_U_.isIdentity(0.0);
        cur_.U = std::move(best_U_);
        cur_.state.energy = best_energy_;
        grad_norm_ = best_grad_norm_;
        return finish(false);
    }

    // The result of a call with max_iter < 1.
    OrbOptResult no_iterations() {
        grad_norm_ = 0.0;
        iterations_ = 0;
        return finish(false);
    }

    // The reported gradient norm becomes that of the (evaluated) current point.
    void report_current_gradient() { grad_norm_ = cur_.gnorm; }

private:
    const OrbOptSetup& setup_;
    const OrbOptList& list_;
    Timers& timers_;
    RotationPairs pairs_;
    std::vector<int> index_;
    Point cur_;
    bool moved_ = false;
    MatrixXd best_U_;
    double best_energy_ = 0.0;
    double best_grad_norm_ = 0.0;
    double grad_norm_ = 0.0;
    int iterations_ = 0;
    OrbOptTrace trace_;
};

// A step that cannot move the orbitals: not finite, or all zero.
bool step_is_void(const VectorXd& p) { return !p.allFinite() || (p.array() == 0.0).all(); }

// Positions of the pairs whose rotation can change the energy.
std::vector<int> rotated_pairs(const OrbitalUse& use) {
    std::vector<int> out;
    for (std::size_t k = 0; k < use.rotated.size(); ++k)
        if (use.rotated[k]) out.push_back(static_cast<int>(k));
    return out;
}

VectorXd gather(const VectorXd& full, const std::vector<int>& idx) {
    VectorXd out(static_cast<Eigen::Index>(idx.size()));
    for (std::size_t i = 0; i < idx.size(); ++i) out[static_cast<Eigen::Index>(i)] = full[idx[i]];
    return out;
}

VectorXd scatter(const VectorXd& part, const std::vector<int>& idx, Eigen::Index size) {
    VectorXd out = VectorXd::Zero(size);
    for (std::size_t i = 0; i < idx.size(); ++i) out[idx[i]] = part[static_cast<Eigen::Index>(i)];
    return out;
}

// Holds every component of p within +-max_param (when max_param > 0).
void clip_components(VectorXd& p, double max_param) {
    if (max_param > 0.0 && p.size() > 0) p = p.cwiseMax(-max_param).cwiseMin(max_param);
}

// The gradient a step is made from. At a point that is stationary along a
// pair of negative curvature h[k] only by symmetry, the pair's gradient is
// rounding noise, which the step would amplify until the symmetry breaks,
// after a number of iterations and along a direction that depend on the
// last bits of the integrals. Below kSymmetryKick it counts as kSymmetryKick:
// the same escape, started at once and the same for every rounding.
VectorXd step_gradient(const VectorXd& g, const VectorXd& h) {
    VectorXd out = g;
    for (Eigen::Index k = 0; k < g.size(); ++k)
        if (h[k] < 0.0 && std::fabs(g[k]) < kSymmetryKick) out[k] = kSymmetryKick;
    return out;
}

// Whether an accepted step from energy e_old to the current point ends the
// run on the energy test: the change is below energy_tol and the new point
// passes the gradient test (without a gradient test: the step was not
// shortened). A small change alone proves nothing: a shortened or capped
// step changes the energy little far from any stationary point.
bool energy_converged(const OrbOptSetup& setup, OrbOptRun& run, double e_old, bool full_step) {
    const double change = std::fabs(run.energy() - e_old);
    if (!(setup.energy_tol > 0.0 && std::isfinite(change) && change < setup.energy_tol))
        return false;
    if (!(setup.grad_tol > 0.0)) return full_step;
    run.evaluate(run.current());
    if (!(run.current().gnorm < setup.grad_tol)) return false;
    run.report_current_gradient();
    return true;
}

}  // namespace

OrbOptResult empty_orbopt_result() {
    return OrbOptResult{MatrixXd(0, 0), OneBodyIntegrals{}, std::vector<double>{}, 0.0, 0.0,
                        false,          0,                  OrbOptTrace{}};
}

// A recent step of the approximate-Newton run and the plain step -g / d of
// the point it started from.
struct StepRecord {
    VectorXd step;
    VectorXd plain;
};

// The plain step r of the current point extrapolated over the recorded steps
// (Anderson mixing): of the affine combinations of the plain steps of the
// recorded points and the current one, the smallest in the metric of the
// Hessian diagonal d, taken from the same combination of those points. The
// points lie at minus the sums of the steps since, in the current basis.
VectorXd extrapolated_step(const std::deque<StepRecord>& records, const VectorXd& r,
                           const VectorXd& d) {
    const Eigen::Index m = static_cast<Eigen::Index>(records.size());
    MatrixXd dx(r.size(), m), dr(r.size(), m);
    VectorXd x = VectorXd::Zero(r.size());
    for (Eigen::Index j = m - 1; j >= 0; --j) {
        const StepRecord& rec = records[static_cast<std::size_t>(j)];
        x -= rec.step;
        dx.col(j) = x;
        dr.col(j) = rec.plain - r;
    }
    const VectorXd w = d.cwiseSqrt();
    const VectorXd c = (w.asDiagonal() * dr).colPivHouseholderQr().solve(-w.cwiseProduct(r));
    return r + (dx + dr) * c;
}

OrbOptResult run_approx_newton(const OrbOptSetup& setup, const OrbOptList& list) {
    Timers timers;
    OrbOptRun run(setup, list, timers);
    if (!run.start({})) return run.no_iterations();
    const std::vector<int> free = rotated_pairs(list.use);
    const Eigen::Index m_all = static_cast<Eigen::Index>(run.pairs().size());
    VectorXd s_last, g_last;
    std::deque<StepRecord> records;
    for (int it = 0;; ++it) {
        run.evaluate_current();
        const double gnorm = run.current().gnorm;
        run.begin_iteration(it);
        if (!std::isfinite(gnorm)) return run.fail();
        if (gnorm < setup.grad_tol) {
            run.record(run.energy(), gnorm);
            return run.finish(true);
        }
        const VectorXd g = gather(run.current().g, free);
        const VectorXd h = gather(run.hessian_diagonal(), free);
        VectorXd d(h.size());
        for (Eigen::Index k = 0; k < h.size(); ++k) d[k] = floor_keeping_nan(setup.min_hess, h[k]);
        const VectorXd plain = -step_gradient(g, h).cwiseQuotient(d);
        // The plain step, its length from the secant of the last step
        // (d-weighted) within [kLengthMin, kLengthMax]: the diagonal model
        // alone misjudges the curvature of coupled pairs.
        const auto plain_step = [&] {
            VectorXd p = plain;
            if (it > 0) {
                const double sy = s_last.dot(g - g_last);
                const double sds = s_last.dot(d.cwiseProduct(s_last));
                if (sy > 0.0 && std::isfinite(sds / sy))
                    p *= std::clamp(sds / sy, kLengthMin, kLengthMax);
            }
            return p;
        };
        // Extrapolation assumes a convex region: a curvature at or below the
        // floor starts the record afresh, and so does an extrapolated step
        // that does not descend.
        const bool convex = (h.array() > setup.min_hess).all();
        if (!convex) records.clear();
        VectorXd step;
        if (!records.empty()) {
            step = extrapolated_step(records, plain, d);
            if (!step.allFinite() || !(step.dot(g) < 0.0)) records.clear();
        }
        if (records.empty()) step = plain_step();
        const auto step_is_zero = [&] {
            const VectorXd base = setup.step_scale * step;
            return base.allFinite() && step_is_void(base);
        };
        if (step_is_zero()) return run.fail();
        const double e_prev = run.energy();
        const auto make_step = [&](double alpha) {
            VectorXd p = (setup.step_scale * alpha) * step;
            clip_components(p, setup.max_param);
            return scatter(p, free, m_all);
        };
        VectorXd s;
        double alpha = 0.0;
        bool moved = run.line_search(make_step, &s, &alpha);
        if (!moved && !records.empty()) {
            // The extrapolated step found no acceptable point: the plain one.
            records.clear();
            step = plain_step();
            if (step_is_zero()) return run.fail();
            moved = run.line_search(make_step, &s, &alpha);
        }
        if (!moved) return run.fail();
        s_last = gather(s, free);
        g_last = g;
        // A step the line search or the component bound shortened leaves the
        // range the record describes: start afresh.
        const bool capped = setup.max_param > 0.0 && step.size() > 0 &&
                            setup.step_scale * step.cwiseAbs().maxCoeff() > setup.max_param;
        if (convex && alpha == 1.0 && !capped) {
            records.push_back({s_last, plain});
            if (static_cast<int>(records.size()) > kExtrapolationDepth) records.pop_front();
        } else {
            records.clear();
        }
        run.record(run.energy(), gnorm);
        if (energy_converged(setup, run, e_prev, alpha == 1.0)) return run.finish(true);
        if (it + 1 == setup.max_iter) return run.finish(false);
    }
}

OrbOptResult run_bfgs(const OrbOptSetup& setup, const BfgsOptions& bfgs, const OrbOptList& list,
                      bool profile_line) {
    Timers timers;
    OrbOptRun run(setup, list, timers);
    if (!run.start(setup.coeffs)) return run.no_iterations();

    const std::vector<int> free = rotated_pairs(list.use);
    const Eigen::Index m_all = static_cast<Eigen::Index>(run.pairs().size());
    const Eigen::Index m = static_cast<Eigen::Index>(free.size());
    VectorXd g_prev = VectorXd::Zero(m), s_prev = VectorXd::Zero(m), D(m);
    std::deque<std::pair<VectorXd, VectorXd>> history;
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
    // B from the diagonal D and the stored steps, oldest first. A step along
    // which the gradients show less curvature than a fifth of the model's
    // (negative curvature included) enters damped to that fifth.
    const auto build_model = [&] {
        B = D.asDiagonal();
        for (const auto& [s, y_step] : history) {
            const VectorXd Bs = B * s;
            const double sBs = s.dot(Bs);
            const double ss = s.squaredNorm();
            VectorXd y = y_step;
            double ys = y.dot(s);
            if (ys < kDampedCurvature * sBs) {
                const double theta = (1.0 - kDampedCurvature) * sBs / (sBs - ys);
                y = theta * y + (1.0 - theta) * Bs;
                ys = y.dot(s);
            }
            if (ys > bfgs.update_tol * ss && std::fabs(sBs) > bfgs.update_tol * ss)
                bfgs_hessian_update(B, y, ys, Bs, sBs);
        }
    };

    for (int i = 0;; ++i) {
        iterations = i + 1;
        run.evaluate_current();
        const double gnorm = run.current().gnorm;
        run.begin_iteration(i);
        if (!std::isfinite(gnorm)) return fail();
        // Converged: no model update or step solve for this iteration.
        if (gnorm < setup.grad_tol) {
            run.record(run.energy(), gnorm);
            return done(true);
        }
        const VectorXd g = gather(run.current().g, free);
        const VectorXd h = gather(run.hessian_diagonal(), free);
        const double div = i == 0 ? bfgs.init_div : 1.0;
        for (Eigen::Index k = 0; k < m; ++k)
            D[k] = floor_keeping_nan(setup.min_hess, h[k] / div);
        if (i > 0) {
            history.emplace_back(s_prev, g - g_prev);
            if (static_cast<int>(history.size()) > kBfgsMemory) history.pop_front();
        }
        build_model();
        const VectorXd g_step = step_gradient(g, h);

        // The model step, capped; `restarted` marks a step of the diagonal model.
        const auto model_step = [&](bool restarted) {
            VectorXd p(m);
            if (m > 0) {
                MatrixXd work = B;
                work.diagonal().array() += bfgs.damp;
                const Eigen::HouseholderQR<MatrixXd> qr(work);
                p = bfgs_solve_step(qr, g_step);
            }
            // A singular model falls back to the diagonal.
            if (!p.allFinite()) p = -g_step.cwiseQuotient(D);
            if (setup.step_scale != 1.0) p *= setup.step_scale;
            const double pn = p.norm();
            if (i == 0 && !restarted) {
                first_norm = pn;
            } else if (first_norm > 0.0) {
                if (pn > cap * first_norm) p *= cap * first_norm / pn;
                if (!restarted) cap = std::max(bfgs.step_decay * cap, bfgs.step_min);
            }
            clip_components(p, setup.max_param);
            return p;
        };
        VectorXd p = model_step(false);
        if (step_is_void(p)) return fail();

        const double e_prev = run.energy();
        VectorXd s;
        double alpha = 0.0;
        const auto along = [&](double a) { return scatter(a * p, free, m_all); };
        bool moved = run.line_search(along, &s, &alpha);
        if (!moved && !history.empty()) {
            // Restart from the diagonal model.
            history.clear();
            build_model();
            p = model_step(true);
            if (step_is_void(p)) return fail();
            moved = run.line_search(along, &s, &alpha);
        }
        if (!moved) return fail();
        run.record(run.energy(), gnorm);
        g_prev = g;
        s_prev = gather(s, free);

        if (energy_converged(setup, run, e_prev, alpha == 1.0)) return done(true);
        if (i + 1 == setup.max_iter) return done(false);
    }
}

}  // namespace orbopt_detail

}  // namespace velnor_core
