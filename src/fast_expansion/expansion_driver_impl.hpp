// The expansion loop of one width; included by the per-width translation unit.
#pragma once

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/argument_checks.hpp"
#include "core/elapsed_time.hpp"
#include "core/fallback_notices.hpp"
#include "core/flat_hash.hpp"
#include "core/memory_budget.hpp"
#include "core/parallel_errors.hpp"
#include "core/saturating.hpp"
#include "core/stream_format.hpp"
#include "distributed/communicator.hpp"
#include "distributed/root_output.hpp"
#include "fast_expansion/ab_index.hpp"
#include "fast_expansion/cache_within_memory.hpp"
#include "fast_expansion/checkpoint.hpp"
#include "fast_expansion/conn_cache.hpp"
#include "fast_expansion/davidson.hpp"
#include "fast_expansion/determinant_submatrix.hpp"
#include "fast_expansion/divided_hamiltonian.hpp"
#include "fast_expansion/dressed_ci.hpp"
#include "fast_expansion/dressed_hybrid.hpp"
#include "fast_expansion/expansion_driver.hpp"
#include "fast_expansion/log_tee.hpp"
#include "fast_expansion/morton_order.hpp"
#include "fast_expansion/pt2_stage.hpp"
#include "fast_expansion/round_report.hpp"
#include "fast_expansion/sigma.hpp"
#include "fast_expansion/sparse_davidson.hpp"
#include "fast_expansion/spin_kernels.hpp"
#include "orbitals/orbital_optimizers.hpp"
#include "string_product/index_products.hpp"
#include "screening/pool_build.hpp"

namespace velnor_core::fe {

namespace expansion_detail {

using Clock = std::chrono::steady_clock;

inline std::string round_tag(int r) { return "[FE Round " + std::to_string(r) + "] "; }

inline void print_rule() { std::cout << std::string(60, '=') << "\n"; }

// Allocated bytes of the index: its arrays plus a fixed charge per map entry.
template <class T>
std::size_t index_memory_bytes(const ABIndex<T>& ix) {
    // Capacity is counted rather than size, because it is what the vectors really hold. The sizeof
    // operand is not evaluated, so an empty vector is fine here.
    auto cap = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    std::size_t bytes = cap(ix.alpha_strings) + cap(ix.beta_strings) +
                        cap(ix.alpha_group_dets) + cap(ix.alpha_group_offsets) +
                        cap(ix.alpha_group_beta_ids) + cap(ix.beta_group_dets) +
                        cap(ix.beta_group_offsets) + cap(ix.beta_group_alpha_ids) +
                        cap(ix.alpha_nbrs) + cap(ix.alpha_nbr_offsets) + cap(ix.beta_nbrs) +
                        cap(ix.beta_nbr_offsets) + cap(ix.alpha_group_betas) +
                        cap(ix.beta_group_alphas) + cap(ix.det_alpha_id) + cap(ix.det_beta_id);
    // The map charge is an estimate that depends only on whether a string takes one word or more;
    // solve_space prints the total in its index line.
    const std::size_t per_entry = kWords<T> == 1 ? 28 : 36;
    bytes += (ix.alpha_map.size() + ix.beta_map.size()) * per_entry;
    return bytes;
}

// How the last eigen-solve of a run ended; its energy is the run's E.
struct SolveOutcome {
    // residual_tol is stored beside the residual reached, so that the warning can show both after
    // the configuration of the phase is out of reach.
    int round = 0;
    int n_iters = 0;
    double residual_norm = 0.0;
    double residual_tol = 0.0;
    bool converged = true;
};

// What one call reports on standard error at every verbosity: a log file that
// could not be opened (once per path), a structure that did not fit in memory
// and gave way to a slower path (once per kind, through FallbackNotices) and,
// after the last round, a final eigen-solve that did not converge (once per
// call, for the solve whose energy is the returned energy_var).
class RunNotices {
public:
    // The phase (from 1) of a phased call; 0 for a single run.
    int phase = 0;

    // Phases of one call may name the same log file, so paths already reported are remembered and
    // skipped.
    void log_not_opened(const std::string& path, const std::string& reason) {
        if (std::find(logs_.begin(), logs_.end(), path) != logs_.end()) return;
        logs_.push_back(path);
        std::cerr << "[FE] Warning: log_file " << path << " cannot be opened: " << reason
                  << "; the run goes on without a log" << std::endl;
    }

    // A run's result energy came from `solve` (none: from no solve).
    void final_solve(const std::optional<SolveOutcome>& solve) {
        // A later phase overwrites the record of an earlier one. run_rounds calls this only when
        // the run added to its energy history, so the record kept belongs to the phase whose last
        // entry becomes energy_var. An empty record, as after a pool-only phase, silences the
        // warning.
        final_ = solve;
        final_phase_ = phase;
    }

    void report_final_solve() const {
        if (!final_ || final_->converged) return;
        // The line is put together in its own stream, so the scientific format does not stay
        // behind on std::cerr.
        std::ostringstream line;
        line << "[FE] Warning: the final Davidson solve (";
        if (final_phase_ > 0) line << "phase " << final_phase_ << ", ";
        line << "round " << final_->round << ") did not converge after " << final_->n_iters
             << " iterations: residual norm " << std::scientific << std::setprecision(2)
             << final_->residual_norm << ", residual_tol " << final_->residual_tol
             << "; energy_var is its unconverged energy";
        std::cerr << line.str() << std::endl;
    }

private:
    std::vector<std::string> logs_;
    std::optional<SolveOutcome> final_;
    int final_phase_ = 0;
    FallbackNotices fallbacks_;
};

// State of one run that crosses round boundaries.
template <class T>
struct RunState {
    // space and coefficients run in parallel: coefficients[i] belongs to space[i]. The
    // coefficients may be empty until the first solve, when the caller gave none. Whatever
    // reorders or replaces one must do the same to the other.
    std::vector<DeterminantT<T>> space;
    std::vector<double> coefficients;
    OneBodyIntegrals h1;
    std::vector<double> eri;
    // Product of the orbital rotations made so far, row-major. It starts as the identity, and each
    // later rotation is multiplied on from the right.
    std::vector<double> U_total;
    double E = 0.0;
    // Energy of the preceding round, 0.0 during round 0. It feeds the pool build as reference
    // energy and the energy stopping rule as the value to compare with.
    double E_prev = 0.0;
    // Screening threshold in force. pool_build returns an updated value, which the next round
    // starts from instead of the configured one.
    double threshold = 0.0;
    int zero_growth = 0;
    double pt2_threshold = 0.0;  // carried between the rounds' adaptive PT2 stages
    // These lists go stale as soon as h1 and eri change, so run_rounds clears them after every
    // rotation.
    PT2ListCache pt2_lists;      // of the working integrals
    double last_ffm_wall_time = 0.0;
    std::optional<SolveOutcome> last_solve;
    // solve_space builds this for the space it then commits. orbital_stage uses it together with
    // s.space, so the two must describe the same determinants in the same order at that point.
    ABIndex<T> index;
};

// Grows the current space into the round's new space (or copies it when
// evaluating only). Returns the space-converged flag.
template <class T>
bool grow_space(RunState<T>& s, int n_orb, const ExpansionConfig<T>& cfg, int r,
                std::vector<DeterminantT<T>>& new_space, dist::Communicator& comm) {
    const std::uint64_t n = s.space.size();
    const bool verbose = cfg.verbose >= 1;
    if (cfg.evaluate_only) {
        new_space = s.space;
        if (verbose)
            std::cout << round_tag(r) << "Evaluate-only: " << n << " dets (no expansion)"
                      << std::endl;
        // The flag stays false because stopping_rule ends an evaluate-only run by its own rule,
        // tested before the space rule.
        return false;
    }
    const std::uint64_t target = expansion_target_size(n, cfg.growth_factor, cfg.max_n_dets);
    if (verbose) {
        StreamFormatGuard g(std::cout);
        std::cout << round_tag(r) << "Expanding: " << n << " -> target " << target
                  << ", threshold=" << std::scientific << std::setprecision(4) << s.threshold
                  << std::endl;
    }
    const auto t0 = Clock::now();
    PoolBuildConfig pc;
    pc.screening_mode = cfg.screening_mode;
    // In round 0 this is 0.0, since no solve has been made yet.
    pc.e0 = s.E_prev;
    // One pool round per call: the repetition is the loop of run_rounds, which solves between one
    // growth and the next.
    pc.max_rounds = 1;
    pc.threshold_decay = cfg.threshold_decay;
    pc.strict_target_size = cfg.strict_target_size;
    // Only this screening mode needs the pair correlations, so their cost is spared in the others.
    // Without coefficients, as in a first round that was given none, all determinants weigh the
    // same.
    if (cfg.screening_mode == "mi") {
        pc.mi_matrix = occupation_correlation(s.space, s.coefficients, n_orb);
        pc.mi_dim = n_orb;
        if (cfg.verbose >= 2 && r == 0) {
            StreamFormatGuard g(std::cout);
            std::cout << "[MI] Top-5 correlated pairs:" << std::endl;
            std::cout << std::fixed << std::setprecision(4);
            for (const auto& [v, p, q] : top_correlated_pairs(pc.mi_matrix, n_orb, 5))
                std::cout << "  (" << p << "," << q << "): " << v << std::endl;
        }
    }
    auto built = pool_build(s.space, s.coefficients, n_orb, s.h1, s.eri, s.threshold, target,
                            std::vector<int>{}, cfg.verbose, pc, nullptr, nullptr, &comm);
    new_space = std::move(built.first);
    // The threshold is overwritten for good, so any change made by the pool build carries over to
    // later rounds.
    s.threshold = built.second;
    // Every rank goes on with rank 0's pool, in its order.
    comm.broadcast(new_space);
    // The growth test below runs on every rank. Equal pools and thresholds give equal verdicts, so
    // all ranks leave the round loop together; a rank that left alone would leave the others
    // waiting in the next collective call.
    comm.broadcast(s.threshold);
    const std::uint64_t n_new = new_space.size();
    const GrowthVerdict v = growth_test(n, n_new, r, cfg.dets_conv_ratio, s.zero_growth);
    if (verbose) {
        StreamFormatGuard g(std::cout);
        std::cout << round_tag(r) << "Expanded: " << n << " -> " << n_new << " (" << std::fixed
                  << std::setprecision(1) << v.growth << "x)" << ", time=" << std::setprecision(2)
                  << seconds_since(t0) << "s" << std::endl;
        // The hard guard always comes with the converged flag, so a run ended by it prints both
        // this line and the next one.
        if (v.hard_guard)
            std::cout << round_tag(r) << "Space converged (hard guard): " << s.zero_growth
                      << " consecutive zero-growth rounds" << std::endl;
        if (v.converged)
            std::cout << round_tag(r) << "Space converged: " << std::setprecision(4)
                      << "growth=" << v.growth << " < " << cfg.dets_conv_ratio << std::endl;
    }
    return v.converged;
}

// The mapped guess of the new space from the previous wave function.
template <class T>
std::vector<double> mapped_guess(const std::vector<DeterminantT<T>>& prev,
                                 const std::vector<double>& prev_coeffs,
                                 const std::vector<DeterminantT<T>>& space) {
    // Coefficients are looked up by determinant, not by position, so the new space may be in any
    // order and may lack some of the old determinants. prev_coeffs must be as long as prev. If
    // prev repeats a determinant, its last coefficient is used.
    FlatMap<DeterminantT<T>, double> map;
    map.max_load_factor(1.0f);
    // Reserving for the whole of prev before the inserts avoids rehashing on the way.
    map.reserve(prev.size());
    for (std::size_t i = 0; i < prev.size(); ++i) map[prev[i]] = prev_coeffs[i];
    std::vector<double> g(space.size(), 0.0);
    for (std::size_t i = 0; i < space.size(); ++i) {
        const auto it = map.find(space[i]);
        // Determinants that are new to the space keep an exact 0, which is how
        // perturbative_enhance recognises them.
        if (it != map.end()) g[i] = it->second;
    }
    double norm = 0.0;
    for (const double x : g) norm += x * x;
    norm = std::sqrt(norm);
    // Dropped determinants shorten the vector, so it is scaled back to unit length: from 0.8 and
    // 0.6, with only the first kept, the guess is 1.0.
    if (norm > 1e-15) {
        for (double& x : g) x /= norm;
    } else if (!g.empty()) {
        std::fill(g.begin(), g.end(), 0.0);
        g[0] = 1.0;
    }
    return g;
}

// First-order amplitudes on the determinants that the guess leaves empty.
inline void perturbative_enhance(std::vector<double>& g, const std::vector<double>& diag,
                                 const MatVec& matvec, int r, int verbose) {
    // With w = H g and the energy e0 = g·w, each empty position i gets the amplitude w[i] / (e0 -
    // diag[i]). The formula for e0 needs g at unit length, as mapped_guess leaves it. For w[i] =
    // 0.02, e0 = -10 and diag[i] = -8, the denominator is -2 and the amplitude -0.01.
    const auto t0 = Clock::now();
    const std::size_t n = g.size();
    std::vector<double> w(n, 0.0);
    // One full product is all the extra work. w is complete before g is changed, so the loop can
    // write into g in place without one new amplitude affecting another.
    matvec(g.data(), w.data(), n);
    double e0 = 0.0;
    for (std::size_t i = 0; i < n; ++i) e0 += w[i] * g[i];
    std::size_t n_new = 0, n_enhanced = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Old determinants whose coefficient is practically zero are treated like new ones. All
        // other entries of the guess stay as they are until the final scaling.
        if (!(std::fabs(g[i]) < 1e-15)) continue;
        ++n_new;
        // A determinant without coupling to the guess has no first-order amplitude, so it stays at
        // zero and counts as new but not as enhanced.
        if (!(std::fabs(w[i]) > 1e-15)) continue;
        double d = e0 - diag[i];
        // A near-degenerate determinant would get an enormous amplitude and swamp the guess, so
        // the denominator is kept at least 1e-6 away from zero with its sign preserved.
        if (std::fabs(d) < 1e-6) d = d >= 0.0 ? 1e-6 : -1e-6;
        g[i] = w[i] / d;
        ++n_enhanced;
    }
    if (n_enhanced > 0) {
        // The added amplitudes lengthen the vector, so it is normalised again. This is skipped
        // when nothing was added, as the vector is then unchanged.
        double norm = 0.0;
        for (const double x : g) norm += x * x;
        norm = std::sqrt(norm);
        if (norm > 1e-15)
            for (double& x : g) x /= norm;
    }
    if (verbose >= 1) {
        StreamFormatGuard fg(std::cout);
        std::cout << round_tag(r) << "Perturbative warm-start: " << n_enhanced << "/" << n_new
                  << " new dets enhanced, " << "time=" << std::fixed << std::setprecision(2)
                  << seconds_since(t0) << "s" << std::endl;
    }
}

// Builds the sparse solver's options from two places: subspace size, iteration limit and
// tolerances come from davidson_params, while verbosity, block size and the sparse settings come
// from the run's own fields. Both the memory estimate in round_solve_bytes and the solve itself
// call this, so they work from the same numbers. A new sparse option takes effect only once it is
// copied here.
template <class T>
SparseDavidsonParams sparse_params(const ExpansionConfig<T>& cfg) {
    SparseDavidsonParams sp;
    const DavidsonParams& dp = cfg.davidson_params;
    sp.max_subspace = dp.max_subspace;
    sp.max_iter = dp.max_iter;
    sp.residual_tol = dp.residual_tol;
    sp.energy_tol = dp.energy_tol;
    sp.verbose = cfg.verbose;
    sp.sparse_truncation_ratio = cfg.sparse_truncation_ratio;
    sp.sparse_min_active = cfg.sparse_min_active;
    sp.sparse_n_warm_iters = cfg.sparse_n_warm_iters;
    sp.sparse_warm_ratio = cfg.sparse_warm_ratio;
    sp.sparse_random_sample_ratio = cfg.sparse_random_sample_ratio;
    sp.sparse_capture_threshold = cfg.sparse_capture_threshold;
    sp.sparse_adaptive_K = cfg.sparse_adaptive_K;
    sp.sparse_truncation_mode = cfg.sparse_truncation_mode;
    sp.sparse_ucb_kappa = cfg.sparse_ucb_kappa;
    sp.davidson_block_size = cfg.davidson_block_size;
    sp.sparse_olsen_correction = cfg.sparse_olsen_correction;
    sp.sparse_thick_restart_size = cfg.sparse_thick_restart_size;
    sp.sparse_momentum_beta = cfg.sparse_momentum_beta;
    sp.sparse_K_schedule.assign(cfg.sparse_K_schedule.begin(), cfg.sparse_K_schedule.end());
    sp.sparse_final_full_matvec = cfg.sparse_final_full_matvec;
    return sp;
}

// The on-the-fly product a round runs without a connection cache.
template <class T>
const char* on_the_fly_label(const ExpansionConfig<T>& cfg) {
    // The order of these tests repeats the order in which the product in solve_space picks its
    // kernel: dual order wins over the symmetric form. Change both together, or the log names a
    // product that is not the one run.
    return cfg.use_dual_order ? "dual-order" : cfg.symmetric_sigma ? "symmetric" : "full-matrix";
}

// What a round's solve over n determinants takes beside its connection cache.
template <class T>
std::size_t round_solve_bytes(std::size_t n, const ExpansionConfig<T>& cfg) {
    // This amount is handed to build_cache_within_memory as memory to leave free. The estimate has
    // to follow the solver that will really run, hence the choice between the sparse and the
    // ordinary one.
    const std::size_t solver = cfg.use_sparse_update
                                   ? sparse_davidson_memory_bytes(n, sparse_params(cfg))
                                   : davidson_memory_bytes(n, cfg.davidson_params);
    return solve_beside_cache_bytes(n, solver, cfg.davidson_params.n_states);
}

// What a round's solve over its block of `own` of n determinants takes on
// one rank of a divided product beside the rank's connection cache: the
// solver over its blocks, the whole vectors of the warm start and of the
// returned eigenvectors, and the product's whole input and partial result.
template <class T>
std::size_t divided_solve_bytes(std::size_t n, std::size_t own, const ExpansionConfig<T>& cfg) {
    const int states = cfg.davidson_params.n_states;
    // At least one state is counted even if n_states is lower, plus four more whole vectors. For n
    // = 1,000,000 and one state, that is 5 vectors of 8 MB, or 40 MB, on top of the solver's
    // blocks.
    const std::size_t whole = static_cast<std::size_t>(std::max(states, 1)) + 4;
    // The sums and products saturate, so a huge n gives the largest value and not a small wrapped
    // one that would let an oversized cache through.
    return sat_add(solve_beside_cache_bytes(own, davidson_memory_bytes(own, cfg.davidson_params),
                                            states),
                   sat_mul(sat_mul(n, sizeof(double)), whole));
}

// Rank 0's result on every rank.
inline void broadcast_result(dist::Communicator& comm, DavidsonResult& res) {
    // The eigenvectors travel as one flat array and are cut apart again on arrival. All ranks must
    // make this call, since each broadcast in it is collective and the order is fixed. Values the
    // other ranks held before are overwritten.
    std::vector<double> flat;
    std::size_t states = res.eigenvectors.size();
    if (comm.is_root())
        for (const auto& v : res.eigenvectors) flat.insert(flat.end(), v.begin(), v.end());
    comm.broadcast(states);
    comm.broadcast(flat);
    comm.broadcast(res.eigenvalues);
    // The scalars go in one message as a plain struct, with the flag as an int to keep its layout
    // simple.
    struct Scalars {
        int n_iters;
        int converged;
        double residual_norm, ffm_wall_time;
    } sc{res.n_iters, res.converged ? 1 : 0, res.residual_norm, res.ffm_wall_time};
    comm.broadcast(sc);
    res.n_iters = sc.n_iters;
    res.converged = sc.converged != 0;
    res.residual_norm = sc.residual_norm;
    res.ffm_wall_time = sc.ffm_wall_time;
    // Assumes eigenvectors of equal length. Two vectors of 3 values arrive as 6, so len is 3 and
    // state 1 takes positions 3 to 5. Without any state the division is avoided and the list ends
    // up empty.
    const std::size_t len = states ? flat.size() / states : 0;
    res.eigenvectors.assign(states, {});
    for (std::size_t k = 0; k < states; ++k)
        res.eigenvectors[k].assign(flat.begin() + static_cast<std::ptrdiff_t>(k * len),
                                   flat.begin() + static_cast<std::ptrdiff_t>((k + 1) * len));
}

// The lines of a round whose products are divided among the ranks.
inline void report_divided_products(const std::vector<RankShare>& shares, bool wanted,
                                    const char* label, int r, double seconds) {
    const std::size_t p = shares.size();
    std::uint64_t entries = 0, bytes = 0, largest = 0;
    std::vector<std::size_t> on_the_fly;
    for (std::size_t q = 0; q < p; ++q) {
        // A share with no cache bytes marks a rank that computes its products on the fly. The
        // totals therefore cover the cached ranks only, and the others are listed by number.
        if (shares[q].cache_bytes > 0) {
            entries += shares[q].elements;
            bytes += shares[q].cache_bytes;
            largest = std::max(largest, shares[q].cache_bytes);
        } else {
            on_the_fly.push_back(q);
        }
    }
    StreamFormatGuard g(std::cout);
    if (wanted && on_the_fly.size() < p)
        std::cout << round_tag(r) << "ConnCache: " << entries << " entries, " << (bytes >> 20)
                  << " MB, " << std::fixed << std::setprecision(2) << seconds << "s ("
                  << p - on_the_fly.size() << " of " << p << " ranks, at most " << (largest >> 20)
                  << " MB each)" << std::endl;
    // When every rank holds a cache, the cache line above says it all.
    if (on_the_fly.empty()) return;
    std::cout << round_tag(r) << "Matvec: on-the-fly (" << label;
    if (wanted) {
        std::cout << " on rank";
        if (on_the_fly.size() > 1) std::cout << "s";
        for (std::size_t k = 0; k < on_the_fly.size(); ++k)
            std::cout << (k ? ", " : " ") << on_the_fly[k];
        // The printed text gives the figures of the first such rank only, to keep the line short.
        const RankShare& first = shares[on_the_fly[0]];
        std::cout << "; "
                  << cache_shortage_text({first.shortage_cache_bytes, first.shortage_room_bytes, 0});
    } else {
        std::cout << ", " << p << " ranks";
    }
    std::cout << ")" << std::endl;
    if (wanted)
        for (const std::size_t q : on_the_fly)
            report_cache_shortage({shares[q].shortage_cache_bytes, shares[q].shortage_room_bytes, 0},
                                  "round " + std::to_string(r) + " on rank " + std::to_string(q),
                                  label);
}

// Index, diagonal and products of a space under the working integrals, and
// the warm-started solve. Commits the lowest eigenpair into the run state.
// On several ranks the products and the Davidson vectors are divided among
// them; the sparse solver runs on rank 0 alone.
template <class T>
void solve_space(RunState<T>& s, std::vector<DeterminantT<T>>& new_space, int n_orb,
                 const ExpansionConfig<T>& cfg, int r, dist::Communicator& comm) {
    const bool verbose = cfg.verbose >= 1;
    // Until the swap near the end, s.space and s.coefficients still describe the previous wave
    // function, which the warm start reads, while new_space, the index and the diagonal describe
    // the space being solved.
    const std::size_t n = new_space.size();

    auto t0 = Clock::now();
    // The index refers to determinants by position, so new_space must have its final order before
    // this call and must not be reordered after it.
    s.index.build(new_space, n_orb);
    if (verbose) {
        StreamFormatGuard g(std::cout);
        std::cout << round_tag(r) << "ABIndex: " << s.index.n_alpha() << "\u03b1 \u00d7 "
                  << s.index.n_beta() << "\u03b2, " << index_memory_bytes(s.index) / 1024
                  << " KB, " << std::fixed << std::setprecision(2) << seconds_since(t0) << "s"
                  << std::endl;
    }
    t0 = Clock::now();
    // The diagonal depends on the working integrals, so it is computed anew even when the same
    // space is solved again after a rotation.
    const std::vector<double> diag = compute_diagonals(new_space, s.h1, s.eri);
    if (verbose) {
        StreamFormatGuard g(std::cout);
        std::cout << round_tag(r) << "Diagonals: " << std::fixed << std::setprecision(2)
                  << seconds_since(t0) << "s" << std::endl;
    }

    const SigmaContext<T> ctx{new_space, s.index, s.h1, s.eri, n_orb, diag};
    const bool gpu = cfg.backend == "gpu";
    ConnCache cache;
    bool cache_used = false;
    // A cache that does not fit leaves the round as if the option were off.
    bool cache_option = cfg.use_connection_cache;
    std::optional<DividedHamiltonian<T>> divided;
    // On one process a complete product of strings takes the string product.
    const std::unique_ptr<StringSigma> strings =
        gpu || comm.divided()
            ? nullptr
            : string_sigma_over(complete_product_space(s.index, n_orb), s.h1, s.eri, diag);
    if (gpu) {
        if (verbose && cfg.use_connection_cache)
            std::cout << round_tag(r) << "use_connection_cache=true ignored under backend="
                      << "\"gpu\"" << " (cache would not be read; saving build time + memory)."
                      << std::endl;
        if (verbose) std::cout << round_tag(r) << "Matvec: on-the-fly" << " (" << "GPU" << ")"
                               << std::endl;
    }
    if (strings) {
        cache_option = false;
        if (verbose)
            std::cout << round_tag(r) << "Matvec: string product (" << strings->space().rows.size
                      << " x " << strings->space().cols.size << " strings)" << std::endl;
    } else if (comm.divided() && !cfg.use_sparse_update) {
        // The sparse solver is left out of this branch because it runs on rank 0 over whole
        // vectors and cannot use divided products.
        t0 = Clock::now();
        BalancedRows rows = element_balanced_rows(comm, ctx);
        const bool wanted = cfg.use_connection_cache && !gpu;
        // This rank's row count must be read here, before rows is moved into the divided product
        // on the next line.
        const std::size_t kept = divided_solve_bytes(n, rows.blocks.count(comm.rank()), cfg);
        divided.emplace(comm, ctx, std::move(rows), wanted, kept);
        // One rank without a cache makes the whole round count as uncached. The choice of the
        // block product below thus depends on the common list of shares and not on this rank's own
        // luck with memory.
        cache_option = wanted;
        for (const RankShare& q : divided->shares())
            if (q.cache_bytes == 0) cache_option = false;
        if (verbose && !gpu)
            report_divided_products(divided->shares(), wanted, "symmetric", r, seconds_since(t0));
    } else if (!gpu && cfg.use_connection_cache && !comm.divided()) {
        // The memory the solver will need is passed along, so a cache is accepted only if the
        // solve still fits beside it.
        t0 = Clock::now();
        const std::optional<CacheShortage> shortage = build_cache_within_memory(
            cache, s.index, new_space, s.h1, s.eri, n_orb, round_solve_bytes(n, cfg));
        if (shortage) {
            // From here on the round behaves as if no cache had been asked for, which also opens
            // the way to the block product below.
            cache_option = false;
            report_cache_shortage(*shortage, "round " + std::to_string(r), on_the_fly_label(cfg));
            if (verbose)
                std::cout << round_tag(r) << "Matvec: on-the-fly" << " (" << on_the_fly_label(cfg)
                          << "; " << cache_shortage_text(*shortage) << ")" << std::endl;
        } else {
            cache_used = true;
            if (verbose) {
                StreamFormatGuard g(std::cout);
                std::cout << round_tag(r) << "ConnCache: " << cache.col.size() << " entries, "
                          << cache.memory_bytes() / (1u << 20) << " MB, " << std::fixed
                          << std::setprecision(2) << seconds_since(t0) << "s" << std::endl;
            }
            if (cfg.verbose >= 2) print_conn_cache_stats(cache, std::cout);
        }
    } else if (!gpu && verbose) {
        std::cout << round_tag(r) << "Matvec: on-the-fly" << " (" << on_the_fly_label(cfg)
                  << (comm.divided() ? ", rank 0 alone" : "") << ")" << std::endl;
    }

    // Whole vectors on this process; with `divided`, blocks of them.
    const MatVec local = [&](const double* x, double* y, std::size_t len) {
        // The output is cleared on every call, so no kernel depends on what the solver left in y.
        // The kernel is then picked by precedence: string product, cache, dual order, symmetric,
        // full matrix.
        std::fill(y, y + len, 0.0);
        if (strings)
            strings->apply(x, y);
        else if (cache_used)
            matvec_cached(cache, diag, x, y, len);
        else if (cfg.use_dual_order)
            matvec_dual_order(ctx, x, y, len);
        else if (cfg.symmetric_sigma)
            matvec_dressed(ctx, x, y, len);
        else
            matvec_full_omp(ctx, x, y, len);
    };
    // Two views of the same operator: matvec works on this rank's blocks, for the Davidson solver,
    // and whole takes and returns vectors over all n determinants, for the perturbative warm
    // start. Without divided products both are the local one. The length argument is ignored when
    // divided, because the blocks are already fixed there.
    const MatVec matvec = divided ? MatVec([&](const double* x, double* y, std::size_t) {
        divided->product(x, y);
    }) : local;
    const MatVec whole = divided ? MatVec([&](const double* x, double* y, std::size_t) {
        divided->product_whole(x, y);
    }) : local;
    // Stays empty unless several correction vectors per iteration are asked for and the product is
    // either the string product or an uncached one with symmetric_sigma off. With a cache or the
    // symmetric form, the solver gets only the single-vector product.
    BlockMatVec block;
    if (cfg.davidson_block_size >= 2 && strings) {
        block = [&](const double* const* X, double* const* Y, std::size_t, int count) {
            for (int k = 0; k < count; ++k) strings->apply(X[k], Y[k]);
        };
    } else if (cfg.davidson_block_size >= 2 && !cache_option && !cfg.symmetric_sigma) {
        if (divided)
            block = [&](const double* const* X, double* const* Y, std::size_t, int count) {
                divided->products(X, Y, count);
            };
        else
            block = [&](const double* const* X, double* const* Y, std::size_t len, int count) {
                // A lone vector goes to the single-vector kernel, so the block kernel is called
                // only for two or more.
                if (count == 1)
                    matvec_full_omp(ctx, X[0], Y[0], len);
                else
                    matvec_block_omp(ctx, X, Y, len, count);
            };
    }

    // Start vector, warm start and solve.
    const auto t_solve = Clock::now();
    // Holds one vector at most. It stays empty when warm starts are off or when no coefficients
    // exist yet.
    std::vector<std::vector<double>> guesses;
    if (!cfg.no_warm_start && !s.coefficients.empty())
        guesses.push_back(mapped_guess(s.space, s.coefficients, new_space));
    if (gpu && verbose)
        std::cout << round_tag(r) << "WARNING: backend=" << "\"gpu\"" << " but"
                  << " this build has no GPU support; falling back to CPU matvec." << std::endl;
    // The guess spans the whole space on every rank, so this needs the whole-vector product; the
    // block product would read it as this rank's part only.
    if (cfg.perturbative_warmstart && !guesses.empty())
        perturbative_enhance(guesses[0], diag, whole, r, cfg.verbose);

    // Without a warm start the solvers start from the lowest eigenvectors of
    // the block of lowest diagonal elements (the sparse solver picks one).
    const SubmatrixFn start_block = determinant_submatrix(new_space, s.h1, s.eri, n_orb);
    DavidsonResult res;
    // Only rank 0 has a result after the sparse solve, so the broadcast must come before anything
    // reads res. It must be reached by all ranks, and so stands outside the root test.
    if (cfg.use_sparse_update) {
        if (comm.is_root())
            res = sparse_davidson_solve(ctx, local, n, sparse_params(cfg),
                                        guesses.empty() ? std::vector<double>{} : guesses[0]);
        if (comm.divided()) broadcast_result(comm, res);
    } else {
        // Works on a copy, in which the run's own verbosity and block size replace those of
        // davidson_params.
        DavidsonParams dp = cfg.davidson_params;
        dp.verbose = cfg.verbose;
        dp.block_size = cfg.davidson_block_size;
        // The solver receives a pointer to this object, so it has to live until the solve returns.
        // Without divided products the pointer is null.
        const std::optional<DividedVectors> vectors =
            divided ? std::optional<DividedVectors>(DividedVectors{comm, divided->blocks()})
                    : std::nullopt;
        res = davidson_solve(matvec, diag, n, dp, guesses, block, start_block,
                             vectors ? &*vectors : nullptr);
    }
    // Tested before anything is committed: on failure s.space and s.coefficients still hold the
    // previous wave function. The length test also makes sure that each rank holds whole
    // eigenvectors and not just its block.
    if (res.eigenvalues.empty() || res.eigenvectors.empty() || res.eigenvectors[0].size() != n)
        throw std::runtime_error("the Davidson solve of round " + std::to_string(r) + " over " +
                                 std::to_string(n) + " determinants returned no eigenpair");
    const double E = res.eigenvalues[0];
    if (verbose) {
        StreamFormatGuard g(std::cout);
        std::cout << round_tag(r) << "Davidson: E = " << std::fixed << std::setprecision(10) << E
                  << ", iters=" << res.n_iters << ", resid=" << std::scientific
                  << std::setprecision(2) << res.residual_norm << ", time=" << std::fixed
                  << seconds_since(t_solve) << "s" << std::endl;
    }
    // The commit. The space and its coefficients change together, so they stay aligned, and
    // new_space is left with the previous determinants. Only the lowest state is kept, however
    // many were solved for.
    s.space.swap(new_space);
    s.coefficients = std::move(res.eigenvectors[0]);
    s.E = E;
    s.last_ffm_wall_time = res.ffm_wall_time;
    // Overwritten by each solve, so after a rotation it describes the second solve, the one whose
    // energy is recorded.
    s.last_solve = SolveOutcome{r, res.n_iters, res.residual_norm,
                                cfg.davidson_params.residual_tol, res.converged};
}

// Orbital optimisation of the round's space: BFGS whose every energy comes
// from a matrix-free solve of the space in the trial basis. On success the
// working integrals, U_total and E are those of the optimised orbitals;
// returns whether the integrals changed.
template <class T>
bool orbital_stage(RunState<T>& s, int n_orb, const ExpansionConfig<T>& cfg, int r) {
    const auto t_before = Clock::now();
    // Call count and times are captured by reference in the callback and add up over all its
    // calls, for the profile line at the end.
    int calls = 0;
    double t_diag = 0.0, t_cache = 0.0, t_solve = 0.0;
    const std::vector<DeterminantT<T>>& space = s.space;
    const ABIndex<T>& index = s.index;
    // Every call solves the same space, so once a cache has not fit, the
    // stage's later calls run on the fly without trying again.
    bool cache_wanted = cfg.use_connection_cache;
    // The test for a complete product of strings depends only on the space and its index, so it is
    // made once here. The string product itself depends on the integrals and is set up in every
    // call.
    const std::shared_ptr<const ProductSpace> product = complete_product_space(index, n_orb);
    DavidsonParams p;
    p.max_subspace = 40;
    p.max_iter = 200;
    // Coefficients carry their residual into the orbital gradient: solve to a
    // hundredth of the gradient the stage is to reach (at most 1e-3, at least
    // 1e-10), and stop on the energy only once it is that exact.
    const double grad_tol = cfg.orbital_opt_grad_tol;
    // A gradient tolerance of 1e-5 gives a residual tolerance of 1e-7 and, on the next line, an
    // energy tolerance of 1e-14. With a gradient tolerance of 0 or below, the residual tolerance
    // is 1e-3 and the energy tolerance 1e-7.
    p.residual_tol = grad_tol > 0.0 ? std::clamp(0.01 * grad_tol, 1e-10, 1e-3) : 1e-3;
    p.energy_tol = std::min(1e-7, p.residual_tol * p.residual_tol);
    p.n_states = 1;
    p.verbose = cfg.verbose >= 1 ? 1 : 0;
    p.block_size = 1;
    const std::size_t n = space.size();
    // Computed from the parameters set just above, so any change to them has to come before this
    // line.
    const std::size_t solve_bytes = solve_beside_cache_bytes(n, davidson_memory_bytes(n, p), 1);
    // Energy function of the optimiser: it takes trial integrals and a starting vector and returns
    // the lowest energy with its eigenvector. The space and its index are held by reference and
    // must not change while the optimiser runs. The run state is not written here, so rejected
    // trial orbitals leave no trace in it.
    const OrbOptEnergyCallback callback = [&](const OneBodyIntegrals& h1r,
                                              const std::vector<double>& erir,
                                              const std::vector<double>& guess) {
        const KeptMemoryInUse solving;
        ++calls;
        auto t = Clock::now();
        const std::vector<double> diag = compute_diagonals(space, h1r, erir);
        t_diag += seconds_since(t);
        const SigmaContext<T> ctx{space, index, h1r, erir, n_orb, diag};
        const std::unique_ptr<StringSigma> strings = string_sigma_over(product, h1r, erir, diag);
        // The cached values are matrix elements in the trial basis, so a cache is good for this
        // call only and is built again in the next one.
        ConnCache cache;
        bool cached = false;
        if (cache_wanted && !strings) {
            t = Clock::now();
            const std::optional<CacheShortage> shortage =
                build_cache_within_memory(cache, index, space, h1r, erir, n_orb, solve_bytes);
            t_cache += seconds_since(t);
            cached = !shortage;
            if (shortage) {
                // The flag lives outside the callback, so this switches caching off for the
                // remaining calls of the stage, but not for later rounds.
                cache_wanted = false;
                // The label is worked out on the spot because the product of this stage knows no
                // dual-order form, unlike the one of a round's own solve.
                report_cache_shortage(*shortage,
                                      "the orbital optimisation of round " + std::to_string(r),
                                      cfg.symmetric_sigma ? "symmetric" : "full-matrix");
            }
        }
        const MatVec matvec = [&](const double* x, double* y, std::size_t len) {
            std::fill(y, y + len, 0.0);
            if (strings)
                strings->apply(x, y);
            else if (cached)
                matvec_cached(cache, diag, x, y, len);
            else if (cfg.symmetric_sigma)
                matvec_dressed(ctx, x, y, len);
            else
                matvec_full_omp(ctx, x, y, len);
        };
        std::vector<std::vector<double>> guesses;
        if (!guess.empty()) guesses.push_back(guess);
        t = Clock::now();
        DavidsonResult res = davidson_solve(matvec, diag, space.size(), p, guesses, {},
                                            determinant_submatrix(space, h1r, erir, n_orb));
        t_solve += seconds_since(t);
        // A solve without a result gives an energy of 0.0 and an empty vector instead of an
        // exception.
        return std::make_tuple(res.eigenvalues.empty() ? 0.0 : res.eigenvalues[0],
                               res.eigenvectors.empty() ? std::vector<double>{}
                                                        : std::move(res.eigenvectors[0]));
    };
    // What the optimiser builds must leave room for the solves of its calls.
    const MemoryKept kept(solve_bytes);
    // Only the iteration limit, the two tolerances, the callback and the verbosity are taken from
    // the options; the numeric settings after them are the same for every run.
    OrbOptResult opt = orbital_bfgs_optimize<T>(
        space, s.coefficients, s.h1, s.eri, n_orb, -1, -1, cfg.orbital_opt_max_iter,
        cfg.orbital_opt_grad_tol, cfg.orbital_opt_energy_tol, 1.0, 1e-5, 0.2, 0.001, 1e-6, 5.0,
        0.97, 0.25, 4.0, true, 6, 0.5, 0.0, 0.001, 200, true, false, callback, cfg.verbose >= 1);
    const double seconds = seconds_since(t_before);
    // The names bind by position to the members of OrbOptResult, so reordering that type would
    // silently mix them up. They refer to opt itself, so the moves below empty it.
    auto& [U, h1r, erir, grad_norm, energy, converged, iterations, trace] = opt;
    (void)trace;
    // Empty integrals mean that the optimiser has nothing to hand back. The state is still
    // untouched here, and the false return spares the caller a second solve.
    if (h1r.empty()) return false;
    s.h1 = std::move(h1r);
    s.eri = std::move(erir);
    const std::size_t m = static_cast<std::size_t>(n_orb);
    // Copied element by element into row-major order, so the storage order of the Eigen matrix
    // does not matter.
    std::vector<double> u(m * m);
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t j = 0; j < m; ++j)
            u[k * m + j] = U(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j));
    // The new rotation goes on the right, since it is expressed in the orbitals that the earlier
    // ones produced. run_expansion_phased joins its phases in the same order.
    s.U_total = multiply_square(s.U_total, u, n_orb);
    if (cfg.verbose >= 1) {
        StreamFormatGuard g(std::cout);
        // The printed dE compares with s.E from before the stage, so s.E may be replaced only
        // after this line.
        std::cout << round_tag(r) << "OrbOpt: " << iterations << " iters, "
                  << (converged ? "converged" : "not converged") << ", |grad|="
                  << std::scientific << std::setprecision(2) << grad_norm
                  << ", dE=" << energy - s.E << ", time=" << std::fixed << seconds << "s"
                  << std::endl;
        std::cout << "  [Callback Profile] " << calls << " calls: " << "diag=" << t_diag
                  << "s, " << "cache=" << t_cache << "s, " << "davidson=" << t_solve << "s"
                  << std::endl;
    }
    s.E = energy;
    return true;
}

// Dressed coefficients replace the round's when their solve converged.
template <class T>
void take_dressed_coefficients(RunState<T>& s, const DressedCIResult<T>& d) {
    // The size test keeps the coefficients aligned with s.space. If it or the convergence test
    // fails, the variational coefficients stay. The energy s.E is not changed in either case.
    if (d.davidson_converged && !d.coefficients_dressed.empty() &&
        d.coefficients_dressed.size() == s.space.size())
        s.coefficients = d.coefficients_dressed;
}

// One-shot dressed CI at the round energy. E_d(ref)+PT2 is the dressed
// vector's energy plus its PT2 when that PT2 ran, else the dressed energy.
template <class T>
void one_shot_dressed_stage(RunState<T>& s, int n_orb, const ExpansionConfig<T>& cfg, int r,
                            ExpansionResult<T>& result) {
    // Requires dressed_ci_config to be set, which dressed_stage has tested.
    const DressedCIConfig& dc = *cfg.dressed_ci_config;
    const auto t0 = Clock::now();
    const DressedCIResult<T> d =
        compute_dressed_ci(s.space, s.coefficients, s.E, s.h1, s.eri, n_orb, dc);
    const double seconds = seconds_since(t0);
    // Without external determinants or a dressed vector there is no PT2 part, and the dressed
    // energy itself goes into the second history as well.
    const bool pt2_ran =
        dc.compute_pt2_dressed && d.n_external > 0 && !d.coefficients_dressed.empty();
    const double e_pt2 = pt2_ran ? d.energy_var_dressed + d.delta_pt2_dressed : d.energy_dressed;
    result.dressed_energy_history.push_back(d.energy_dressed);
    result.dressed_pt2_energy_history.push_back(e_pt2);
    if (cfg.verbose >= 1) {
        StreamFormatGuard g(std::cout);
        std::cout << round_tag(r) << "DressedCI: E_dressed = " << std::fixed
                  << std::setprecision(10) << d.energy_dressed << ", E_d(ref)+PT2 = " << e_pt2
                  << ", iters=" << d.davidson_iters
                  << (d.davidson_converged ? " (conv)" : " (NOT conv)") << ", time="
                  << std::setprecision(1) << seconds << "s" << std::endl;
    }
    // Done last, so the dressing itself started from the variational coefficients. What is taken
    // here goes into the round's checkpoint and into the next round's pool build and warm start.
    take_dressed_coefficients(s, d);
}

// Self-consistent hybrid dressed CI when dressed_energy and pt2_config are
// set (each call takes the previous dressed energy as its reference), else
// the one-shot form when dressed_ci_config is set.
template <class T>
void dressed_stage(RunState<T>& s, int n_orb, const ExpansionConfig<T>& cfg, int r,
                   ExpansionResult<T>& result) {
    const bool verbose = cfg.verbose >= 1;
    if (!(cfg.dressed_energy && cfg.pt2_config)) {
        if (cfg.dressed_ci_config) one_shot_dressed_stage(s, n_orb, cfg, r, result);
        return;
    }
    const auto t0 = Clock::now();
    const int n_iter = cfg.dressed_sc_max_iter;
    // The first reference is the variational energy of the round. Only the reference changes from
    // one iteration to the next; the space and the coefficients passed in stay the same.
    double e_ref = s.E;
    DressedCIResult<T> kept;
    // Needs at least one iteration, which check_expansion_inputs demands for this form. With none,
    // a default-constructed result would be recorded below.
    for (int it = 0; it < n_iter; ++it) {
        kept = compute_dressed_ci_hybrid(s.space, s.coefficients, e_ref, s.h1, s.eri, n_orb,
                                         *cfg.pt2_config, cfg.davidson_params);
        const double ed = kept.energy_dressed;
        const double d = std::fabs(ed - e_ref);
        if (verbose && n_iter != 1) {
            StreamFormatGuard g(std::cout);
            std::cout << round_tag(r) << "DressedCI SC iter " << it << ": E_ref=" << std::fixed
                      << std::setprecision(10) << e_ref << " -> E_dressed=" << ed
                      << " (dE=" << std::scientific << std::setprecision(2) << d << ")"
                      << std::endl;
        }
        // The first iteration is never accepted, because its difference is taken from the
        // variational energy and not from a dressed one. With a tolerance of 1e-4 and differences
        // of 0.02, 0.003 and 0.00005, the loop stops in the third iteration.
        if (it >= 1 && d < cfg.dressed_sc_energy_tol) {
            if (verbose)
                std::cout << round_tag(r) << "DressedCI SC converged in " << it + 1 << " iters"
                          << std::endl;
            break;
        }
        e_ref = ed;
    }
    // This form has no separate PT2 figure, so its energy goes into both histories, which keeps
    // them equally long.
    result.dressed_energy_history.push_back(kept.energy_dressed);
    result.dressed_pt2_energy_history.push_back(kept.energy_dressed);
    if (verbose) {
        StreamFormatGuard g(std::cout);
        std::cout << round_tag(r) << "DressedCI(hybrid): E = " << std::fixed
                  << std::setprecision(10) << kept.energy_dressed
                  << ", iters=" << kept.davidson_iters
                  << (kept.davidson_converged ? " (conv)" : " (NOT conv)") << ", time="
                  << std::setprecision(1) << seconds_since(t0) << "s" << std::endl;
    }
    take_dressed_coefficients(s, kept);
}

template <class T>
void print_banner(std::size_t n_dets, int n_orb, const ExpansionConfig<T>& cfg) {
    std::cout << "\n";
    print_rule();
    std::cout << " Fast Expansion: iterative Velnor expansion loop\n";
    print_rule();
    std::cout << " initial_dets = " << n_dets << ", n_orb = " << n_orb
              << ", max_n_dets = " << cfg.max_n_dets << "\n";
    std::cout << " growth_factor = " << cfg.growth_factor
              << ", energy_tol = " << cfg.expansion_energy_tol << "\n";
    std::cout << " threshold = " << cfg.threshold << ", threshold_decay = " << cfg.threshold_decay
              << "\n";
    print_rule();
    std::cout << std::endl;
}

// The checkpoint folders of all configurations, created before any round so
// that one that cannot be created ends the call before any work.
template <class T>
void create_checkpoint_dirs(const std::vector<ExpansionConfig<T>>& configs) {
    for (const ExpansionConfig<T>& c : configs)
        if (!c.checkpoint_dir.empty()) create_checkpoint_dir(c.checkpoint_dir);
}

// The working integrals, rotation and energy of rank 0 on every rank.
template <class T>
void broadcast_orbitals(dist::Communicator& comm, RunState<T>& s, int n_orb) {
    const std::size_t m = static_cast<std::size_t>(n_orb);
    std::vector<double> h1;
    // The rows of h1 are separate vectors, so rank 0 packs the first n_orb values of each into one
    // array, which the other ranks cut up again. For n_orb = 4, row 2 is at positions 8 to 11. h1
    // must already have its n_orb rows on every rank.
    if (comm.is_root())
        for (const auto& row : s.h1) h1.insert(h1.end(), row.begin(), row.begin() + n_orb);
    comm.broadcast(h1);
    for (std::size_t i = 0; i < m; ++i)
        s.h1[i].assign(h1.begin() + static_cast<std::ptrdiff_t>(i * m),
                       h1.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
    // h1, eri, U_total and E are what orbital_stage assigns. A further field set there has to be
    // sent here too, or the ranks would drift apart.
    comm.broadcast(s.eri);
    comm.broadcast(s.U_total);
    comm.broadcast(s.E);
}

// Dressed CI runs on rank 0 alone; every rank then takes what it changed:
// the round's coefficients and the histories' new entries.
template <class T>
void take_dressed_stage(dist::Communicator& comm, RunState<T>& s, const ExpansionConfig<T>& cfg,
                        ExpansionResult<T>& result) {
    // This repeats the conditions under which dressed_stage does any work. The options are the
    // same on every rank, so all of them join the broadcast or none does.
    if (cfg.dressed_ci_config || (cfg.dressed_energy && cfg.pt2_config))
        comm.broadcast(s.coefficients);
    comm.broadcast(result.dressed_energy_history);
    comm.broadcast(result.dressed_pt2_energy_history);
}

// The stopping rule a round ends the run by, in the order they are tested;
// `rounds` when only the round limit ends it.
enum class StopRule { none, evaluate_only, energy, space, size, rounds };

// Picks the first rule that holds, so a round that meets several is reported under the earliest.
// It is called before the PT2 stage, which has to know whether the round is the last one.
template <class T>
StopRule stopping_rule(const ExpansionConfig<T>& cfg, int r, double dE, bool space_converged,
                       std::size_t size) {
    if (cfg.evaluate_only) return StopRule::evaluate_only;
    // Round 0 is exempt, because its dE is measured from the initial 0.0 and not from a solved
    // energy.
    if (r > 0 && dE < cfg.expansion_energy_tol) return StopRule::energy;
    if (space_converged) return StopRule::space;
    if (size >= cfg.max_n_dets) return StopRule::size;
    // Rounds count from 0, so with a limit of 10 the round r = 9 is the last.
    if (r + 1 >= cfg.max_expansion_rounds) return StopRule::rounds;
    return StopRule::none;
}

// One run on the calling thread; the caller holds the run lock and has
// checked the inputs. On several ranks: every rank grows the space from its
// share of the source determinants (the pool is rank 0's), the products,
// the Davidson vectors and the PT2 externals are divided, and orbital
// optimisation and dressed CI run on rank 0 alone; the log and the
// checkpoints are rank 0's.
template <class T>
ExpansionResult<T> run_rounds(const std::vector<DeterminantT<T>>& dets,
                              const std::vector<double>& coefficients, const OneBodyIntegrals& h1,
                              const std::vector<double>& eri, int n_orb,
                              const ExpansionConfig<T>& cfg, RunNotices& notices,
                              dist::Communicator& comm) {
    const auto t_start = Clock::now();
    const bool verbose = cfg.verbose >= 1;
    const bool root = comm.is_root();
    // The tee lives as long as this function, so everything the run prints falls within its
    // lifetime. Other ranks pass an empty name and so open no log.
    CoutTeeGuard tee(root ? cfg.log_file : std::string());
    if (!tee.open_failure().empty()) notices.log_not_opened(cfg.log_file, tee.open_failure());
    ExpansionResult<T> result;
    if (verbose) print_banner(dets.size(), n_orb, cfg);

    RunState<T> s;
    s.h1 = h1;
    s.eri = eri;
    s.U_total = identity_matrix(n_orb);
    s.space = dets;
    s.coefficients = coefficients;
    s.threshold = cfg.threshold;

    // The header has no increment: r advances only at the end of the body, after the stopping rule
    // has let the run go on. A limit of 0 or less skips the loop and returns the inputs as the
    // result.
    for (int r = 0; r < cfg.max_expansion_rounds;) {
        const auto t_round = Clock::now();
        std::vector<DeterminantT<T>> new_space;
        const bool space_converged = grow_space(s, n_orb, cfg, r, new_space, comm);
        // Ordering comes before the solve because the index built there goes by position. The old
        // coefficients need no reordering, since the warm start matches them by determinant.
        order_round_space(new_space, cfg, r, comm);

        if (cfg.pool_build_only) {
            // There is no solve in this mode, so a unit vector on the first determinant stands in
            // for the wave function and 0.0 for the energy. The run ends after this one round.
            // last_solve stays empty, so no convergence warning follows.
            s.coefficients.assign(new_space.size(), 0.0);
            if (!s.coefficients.empty()) s.coefficients[0] = 1.0;
            s.space.swap(new_space);
            if (root && !cfg.checkpoint_dir.empty())
                save_checkpoint_round(cfg.checkpoint_dir, r + cfg.checkpoint_round_offset, s.space,
                                      s.coefficients, 0.0);
            result.ndets_history.push_back(s.space.size());
            result.energy_history.push_back(0.0);
            if (verbose) {
                StreamFormatGuard g(std::cout);
                std::cout << round_tag(r) << "Pool-build-only complete: " << s.space.size()
                          << " dets, " << std::fixed << std::setprecision(1)
                          << seconds_since(t_round) << "s" << std::endl;
            }
            s.E = s.E_prev;
            break;
        }
        // Nothing to solve: keep the last solved state.
        if (new_space.empty()) break;

        solve_space(s, new_space, n_orb, cfg, r, comm);
        // After a rotation the space is solved again in the new basis (round
        // settings, warm start), so coefficients, E and integrals agree.
        if (cfg.orbital_optimization) {
            // The root test comes first, so the other ranks skip the stage and start from false.
            // They learn the real outcome from the broadcast, which they need because the second
            // solve must be entered by all ranks or by none.
            bool rotated = root && orbital_stage(s, n_orb, cfg, r);
            if (comm.divided()) {
                comm.broadcast(rotated);
                if (rotated) broadcast_orbitals(comm, s, n_orb);
            }
            if (rotated) {
                // The lists were made from the integrals before the rotation. Every rank clears
                // its own copy, since the flag is the same on all of them by now.
                s.pt2_lists.clear();
                // solve_space swaps its argument into the state, so it gets a copy, while s.space
                // stays as the source of the warm start. The two are equal here, so the guess is
                // the whole previous vector.
                new_space = s.space;
                solve_space(s, new_space, n_orb, cfg, r, comm);
            }
        }
        new_space = {};

        result.energy_history.push_back(s.E);
        result.ndets_history.push_back(s.space.size());
        // The stopping rules read nothing the later stages change.
        const double dE = std::fabs(s.E - s.E_prev);
        // Decided before the PT2 stage so that pt2_final_round_only can tell whether this is the
        // round that ends the run.
        const StopRule stop = stopping_rule(cfg, r, dE, space_converged, s.space.size());
        if (cfg.pt2_final_round_only && stop == StopRule::none)
            push_no_pt2(result);
        else
            run_pt2_stage(r, s.space, s.coefficients, s.E, s.h1, s.eri, n_orb, cfg.pt2_config,
                          cfg.verbose, s.pt2_threshold, result, {}, &s.pt2_lists, &comm);
        // Runs after PT2, so the perturbative correction is taken for the variational coefficients
        // and not for dressed ones.
        if (root) dressed_stage(s, n_orb, cfg, r, result);
        if (comm.divided()) take_dressed_stage(comm, s, cfg, result);

        if (root && !cfg.checkpoint_dir.empty()) {
            // With an offset of 10, round 2 is written as number 12, so a continued run need not
            // overwrite earlier files. check_expansion_config has made sure that the sum fits an
            // int.
            const int file_round = r + cfg.checkpoint_round_offset;
            // Written after the dressed stage, so the file holds the coefficients that the next
            // round would start from, beside the variational energy.
            save_checkpoint_round(cfg.checkpoint_dir, file_round, s.space, s.coefficients, s.E);
            save_checkpoint_integrals(cfg.checkpoint_dir, file_round, s.h1, s.eri, s.U_total,
                                      n_orb, cfg.orbital_optimization);
        }
        if (verbose)
            print_round_report(r, seconds_since(t_round), seconds_since(t_start), s.E - s.E_prev);

        if (verbose) {
            StreamFormatGuard g(std::cout);
            switch (stop) {
                case StopRule::evaluate_only:
                    std::cout << "[FE] Evaluate-only: done after 1 round." << std::endl;
                    break;
                case StopRule::energy:
                    std::cout << "[FE] Energy converged: |dE| = " << std::scientific
                              << std::setprecision(2) << dE << " < " << cfg.expansion_energy_tol
                              << std::endl;
                    break;
                case StopRule::space:
                    std::cout << "[FE] Space converged, no more dets to add." << std::endl;
                    break;
                case StopRule::size:
                    std::cout << "[FE] Size limit reached: " << s.space.size()
                              << " >= " << cfg.max_n_dets << std::endl;
                    break;
                // Ending by the round limit gets no message of its own here, and neither does a
                // round that goes on.
                default:
                    break;
            }
        }
        if (stop != StopRule::none) break;
        ++r;
        // Moved on only when another round follows; the report above still needed the old value
        // for its energy change.
        s.E_prev = s.E;
    }

    result.dets = std::move(s.space);
    result.coefficients = std::move(s.coefficients);
    result.energy_var = s.E;
    // A run that recorded no round leaves the notice of an earlier phase in place, because that
    // phase's energy is then still the final one.
    if (!result.energy_history.empty()) notices.final_solve(s.last_solve);
    result.ffm_wall_time = s.last_ffm_wall_time;
    // Counts recorded rounds and not loop passes, so one that broke off on an empty space is left
    // out.
    result.n_rounds = static_cast<int>(result.energy_history.size());
    result.U_total = std::move(s.U_total);
    // Returned even without orbital optimisation, when they equal the inputs, so that a phased run
    // can hand them on without asking.
    result.h1_optimized = std::move(s.h1);
    result.eri_optimized = std::move(s.eri);
    if (verbose) {
        StreamFormatGuard g(std::cout);
        std::cout << "\n[FE] Done: " << result.n_rounds << " rounds, " << result.dets.size()
                  << " dets, E_var = " << std::fixed << std::setprecision(10) << result.energy_var
                  << ", wall=" << std::setprecision(1) << seconds_since(t_start) << "s"
                  << std::endl;
    }
    return result;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace expansion_detail

// Checks run from the cheap and general to those that build on them: options first, then n_orb and
// the integrals, then the determinants, and last the PT2 draws, which need the electron counts. It
// runs before the lock, the checkpoint folders and any output of a round, so refused input leaves
// nothing behind.
template <class T>
void check_expansion_inputs(const std::vector<DeterminantT<T>>& dets,
                            const std::vector<double>& coefficients, const OneBodyIntegrals& h1,
                            const std::vector<double>& eri, int n_orb,
                            const std::vector<ExpansionConfig<T>>& configs, bool phased) {
    const auto record = [phased](std::size_t i) {
        return phased ? "phase_configs[" + std::to_string(i) + "]" : std::string("config");
    };
    bool evaluates = false;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const ExpansionConfig<T>& c = configs[i];
        const std::string name = record(i);
        check_expansion_config(c, name);
        // These limits apply only when the self-consistent form will run, so they are kept out of
        // check_expansion_config. The same pair of settings selects that form in dressed_stage.
        if (c.dressed_energy && c.pt2_config) {
            check_at_least(c.dressed_sc_max_iter, 1, (name + ".dressed_sc_max_iter").c_str());
            check_count_at_most(c.pt2_config->sketch_depth, kMaxHybridDepth,
                                (name + ".pt2_config.sketch_depth").c_str());
        }
        evaluates = evaluates || c.evaluate_only;
    }
    check_n_orb(n_orb, kMaxOrbitals<T>);
    check_n_orb_matches(n_orb, check_integrals(h1, eri));
    check_not_empty(dets.size(), "alpha", "determinant");
    if (!coefficients.empty())
        check_same_length("coefficients", coefficients.size(), "alpha", dets.size());
    check_all_finite(coefficients, "coefficients");
    const char* what = "the determinants (alpha, beta)";
    check_determinants_within(dets, n_orb, what);
    // The first determinant sets the electron counts that all others must match. Reading it is
    // safe only because an empty list was refused above.
    const int n_alpha = popcount(dets[0].alpha);
    const int n_beta = popcount(dets[0].beta);
    check_electron_counts(dets, n_alpha, n_beta, what);
    // An evaluate-only run solves the list as given, and a repeated determinant would enter the
    // matrix as a second identical row.
    if (evaluates) check_no_duplicates(dets, what);
    // A PT2 stage whose stochastic part would take no draws is refused before
    // any round: the space of a round is at most the full space of the
    // electron counts (the given list when the first run only evaluates it).
    const std::uint64_t full = sat_mul(binomial_saturating(n_orb, n_alpha),
                                       binomial_saturating(n_orb, n_beta));
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const ExpansionConfig<T>& c = configs[i];
        // Such a configuration never reaches its PT2 stage: a pool-only run leaves its round
        // earlier, and without rounds nothing runs.
        if (!c.pt2_config || c.pool_build_only || c.max_expansion_rounds <= 0) continue;
        // For 10 orbitals with 5 electrons of each spin, the full space has 252 * 252 = 63504
        // determinants. The size of the given list is exact only for a first phase that evaluates
        // it; a later phase gets whatever space the earlier ones grew, so it needs the full bound.
        const std::size_t max_core = (i == 0 && c.evaluate_only) ? dets.size() : full;
        if (!pt2_can_sample(*c.pt2_config, max_core)) continue;
        check_pt2_draws(*c.pt2_config, record(i) + ".pt2_config",
                        "a round's space can hold up to " + std::to_string(max_core) +
                            " determinants");
    }
}

// Wraps a single run: choose the communicator, check, create the folders, lock, run, report. The
// checks come before the lock, so a call with bad input fails at once instead of waiting for
// another run to end.
template <class T>
ExpansionResult<T> run_expansion(const std::vector<DeterminantT<T>>& dets,
                                 const std::vector<double>& coefficients,
                                 const OneBodyIntegrals& h1, const std::vector<double>& eri,
                                 int n_orb, const ExpansionConfig<T>& config,
                                 dist::Communicator* comm) {
    // A caller without a communicator gets a local one, so the code below needs no null tests. It
    // is declared first and thus outlives all that refers to it.
    dist::Communicator alone;
    dist::Communicator& c = comm ? *comm : alone;
    const dist::RootOutput output(c);
    const std::vector<ExpansionConfig<T>> configs{config};
    check_expansion_inputs(dets, coefficients, h1, eri, n_orb, configs, false);
    if (c.is_root()) expansion_detail::create_checkpoint_dirs(configs);
    // Held until the function returns, which covers the closing warning too. run_rounds does not
    // lock by itself.
    const auto lock = lock_expansion_runs();
    expansion_detail::RunNotices notices;
    ExpansionResult<T> result =
        expansion_detail::run_rounds(dets, coefficients, h1, eri, n_orb, config, notices, c);
    notices.report_final_solve();
    return result;
}

// Feeds each phase with the determinants, coefficients and integrals of the one before and gathers
// the histories. The lock is taken once around all phases, so no other run can slip in between two
// of them. An empty list of phases returns the inputs with an identity rotation and an energy of
// 0.0.
template <class T>
ExpansionResult<T> run_expansion_phased(const std::vector<DeterminantT<T>>& dets,
                                        const std::vector<double>& coefficients,
                                        const OneBodyIntegrals& h1,
                                        const std::vector<double>& eri, int n_orb,
                                        const std::vector<ExpansionConfig<T>>& phase_configs,
                                        dist::Communicator* comm) {
    dist::Communicator alone;
    dist::Communicator& c = comm ? *comm : alone;
    const dist::RootOutput output(c);
    check_expansion_inputs(dets, coefficients, h1, eri, n_orb, phase_configs, true);
    if (c.is_root()) expansion_detail::create_checkpoint_dirs(phase_configs);
    const auto lock = lock_expansion_runs();
    ExpansionResult<T> out;
    std::vector<DeterminantT<T>> cur_dets = dets;
    std::vector<double> cur_coeffs = coefficients;
    OneBodyIntegrals cur_h1 = h1;
    std::vector<double> cur_eri = eri;
    std::vector<double> U = identity_matrix(n_orb);
    // One object for all phases, which is what limits the warnings to one per call.
    expansion_detail::RunNotices notices;
    const std::size_t P = phase_configs.size();
    for (std::size_t i = 0; i < P; ++i) {
        std::cout << "\n[FE] ========== Phase " << i + 1 << " / " << P << " ==========\n"
                  << std::endl;
        // Set before the run, because the notice stores the phase number at the moment the run
        // hands over its last solve.
        notices.phase = static_cast<int>(i + 1);
        ExpansionResult<T> ph = expansion_detail::run_rounds(
            cur_dets, cur_coeffs, cur_h1, cur_eri, n_orb, phase_configs[i], notices, c);
        // The parts of the phase result are moved out, not copied. The histories stay in ph and
        // are appended below.
        cur_dets = std::move(ph.dets);
        cur_coeffs = std::move(ph.coefficients);
        cur_h1 = std::move(ph.h1_optimized);
        cur_eri = std::move(ph.eri_optimized);
        // The rotation of phase 1 stands leftmost and that of the last phase rightmost, as within
        // a run. A phase without rotations contributes an identity.
        if (!ph.U_total.empty()) U = multiply_square(U, ph.U_total, n_orb);
        using expansion_detail::append;
        append(out.energy_history, ph.energy_history);
        append(out.ndets_history, ph.ndets_history);
        append(out.pt2_history, ph.pt2_history);
        append(out.variance_ext_history, ph.variance_ext_history);
        append(out.screening_error_history, ph.screening_error_history);
        append(out.sampling_error_history, ph.sampling_error_history);
        append(out.dressed_energy_history, ph.dressed_energy_history);
        append(out.dressed_pt2_energy_history, ph.dressed_pt2_energy_history);
        out.n_rounds += ph.n_rounds;
    }
    out.dets = std::move(cur_dets);
    out.coefficients = std::move(cur_coeffs);
    // Read from the joined history, so a last phase that recorded no round leaves the energy of
    // the one before it. A pool-only last phase has recorded 0.0, and that is what appears here.
    out.energy_var = out.energy_history.empty() ? 0.0 : out.energy_history.back();
    out.ffm_wall_time = 0.0;
    out.U_total = std::move(U);
    out.h1_optimized = std::move(cur_h1);
    out.eri_optimized = std::move(cur_eri);
    notices.report_final_solve();
    return out;
}

// One pass over the determinants gathers the weighted means of n_p and of n_p n_q, the latter for
// p < q only; a second pass forms the differences and mirrors them. The weights are not normalised
// here, so the result is a true covariance only for coefficients of unit norm.
template <class T>
std::vector<double> occupation_correlation(const std::vector<DeterminantT<T>>& dets,
                                           const std::vector<double>& coefficients, int n_orb) {
    const std::size_t m = static_cast<std::size_t>(n_orb);
    std::vector<double> s(m, 0.0), pq(m * m, 0.0), out(m * m, 0.0);
    std::vector<int> occ(m);
    const bool uniform = coefficients.empty();
    const double w_uniform = dets.empty() ? 0.0 : 1.0 / static_cast<double>(dets.size());
    for (std::size_t i = 0; i < dets.size(); ++i) {
        const double w = uniform ? w_uniform : coefficients[i] * coefficients[i];
        // An occupation is 0, 1 or 2, as both spins are added up.
        for (std::size_t p = 0; p < m; ++p)
            occ[p] = (test_bit(dets[i].alpha, static_cast<int>(p)) ? 1 : 0) +
                     (test_bit(dets[i].beta, static_cast<int>(p)) ? 1 : 0);
        for (std::size_t p = 0; p < m; ++p) {
            // An empty orbital adds nothing to either sum, so its inner loop is skipped.
            if (occ[p] == 0) continue;
            const double wp = w * occ[p];
            s[p] += wp;
            for (std::size_t q = p + 1; q < m; ++q)
                if (occ[q] != 0) pq[p * m + q] += wp * occ[q];
        }
    }
    for (std::size_t p = 0; p < m; ++p)
        for (std::size_t q = p + 1; q < m; ++q) {
            // Take two determinants of weight 0.5, one with orbital 0 doubly occupied and the
            // other with orbital 1. Both means are 1 and the mean product is 0, so the value is |0
            // - 1| = 1.
            const double v = std::fabs(pq[p * m + q] - s[p] * s[q]);
            out[p * m + q] = v;
            out[q * m + p] = v;
        }
    return out;
}

// Tries Morton order first when asked to, and falls back to alpha order if its buffers do not fit.
// The label collects what happened for the "Sort" line.
template <class T>
void order_round_space(std::vector<DeterminantT<T>>& space, const ExpansionConfig<T>& cfg, int r,
                       dist::Communicator& comm) {
    using expansion_detail::Clock;
    using expansion_detail::round_tag;
    const auto t0 = Clock::now();
    std::string label = cfg.use_morton_sort ? " (Morton)" : " (alpha)";
    bool sorted = false;
    if (cfg.use_morton_sort) {
        try {
            morton_sort_space(space);
            sorted = true;
        } catch (const MemoryLimitExceeded& e) {
            // Reported whatever the verbosity, whereas the label with the sizes shows only on the
            // round's own line.
            FallbackNotices::report("Morton order", "[FE] Warning: round " + std::to_string(r) +
                                                        ": " + e.what() +
                                                        "; such rounds are put in alpha order");
            const auto [need, room] = format_memory_pair(e.estimate_bytes(), e.available_bytes());
            label = " (alpha; Morton buffers of " + need + " do not fit in " + room + " available)";
        }
    }
    // The ranks keep one order: alpha order on all when Morton order did not
    // fit on one of them.
    if (comm.divided() && comm.any(cfg.use_morton_sort && !sorted) && sorted) {
        // Only a rank whose own Morton sort succeeded gets here. In the condition, sorted is
        // tested after comm.any, so that every rank takes part in that collective call before the
        // outcomes differ.
        sorted = false;
        label = " (alpha; Morton buffers do not fit on every rank)";
    }
    if (!sorted) sort_space(space, omp_get_max_threads());
    if (cfg.verbose >= 1) {
        StreamFormatGuard g(std::cout);
        std::cout << round_tag(r) << "Sort" << label << ": " << std::fixed << std::setprecision(2)
                  << seconds_since(t0) << "s" << std::endl;
    }
}

// Sorts one chunk per thread, then merges neighbouring runs while their width doubles. For 100001
// determinants and 4 threads the chunk is 25001; the first pass merges runs of 25001 in two pairs,
// the second joins runs of 50002, and then the width exceeds n.
template <class T>
void sort_space(std::vector<DeterminantT<T>>& dets, int threads) {
    const std::size_t n = dets.size();
    if (n < 100000 || threads < 2) {
        std::sort(dets.begin(), dets.end());
        return;
    }
    const std::size_t T_ = static_cast<std::size_t>(threads);
    // Rounded up, so that the chunks cover all n elements; the last ones may be shorter or empty.
    const std::size_t chunk = (n + T_ - 1) / T_;
    ParallelErrors errors;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(T_); ++c) {
        // An exception must not leave an OpenMP region, so each body runs inside this wrapper and
        // the error is thrown again after the loop.
        errors.run([&] {
            // Both bounds are cut to n, so a chunk that would start past the end is empty instead
            // of out of range.
            const std::size_t lo = std::min(n, static_cast<std::size_t>(c) * chunk);
            const std::size_t hi = std::min(n, lo + chunk);
            std::sort(dets.begin() + static_cast<std::ptrdiff_t>(lo),
                      dets.begin() + static_cast<std::ptrdiff_t>(hi));
        });
    }
    errors.rethrow();
    for (std::size_t w = chunk; w < n; w *= 2) {
        // Rounded up, so a last run without a full partner still counts as a pair.
        const std::int64_t pairs = static_cast<std::int64_t>((n + 2 * w - 1) / (2 * w));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (std::int64_t i = 0; i < pairs; ++i) {
            errors.run([&] {
                const std::size_t lo = static_cast<std::size_t>(i) * 2 * w;
                const std::size_t mid = std::min(lo + w, n);
                const std::size_t hi = std::min(lo + 2 * w, n);
                // A run without a partner is already sorted and waits for a later pass.
                if (mid > lo && hi > mid)
                    std::inplace_merge(dets.begin() + static_cast<std::ptrdiff_t>(lo),
                                       dets.begin() + static_cast<std::ptrdiff_t>(mid),
                                       dets.begin() + static_cast<std::ptrdiff_t>(hi));
            });
        }
        // Each pass relies on the sorted runs of the one before, so an error has to surface before
        // the width doubles.
        errors.rethrow();
    }
}

}  // namespace velnor_core::fe
