// The iterative selected-CI loop over the services it calls (integral
// analysis, pool building, zarn selection, subspace diagonalisation), given
// as a type so that the loop's own rules can be exercised on their own.
//
// Services provides:
//   PoolConfig, ExcTable                          types
//   sparsity(n_orb, h1, eri)                      -> SparsityInfo
//   double_exc_table(n_orb, eri, orbitals, cutoff) -> ExcTable
//   table_entries(table)                          -> std::size_t
//   build_pool(core, coeffs, n_orb, h1, eri, threshold, target, attentive,
//              verbosity, config, sparsity, table) -> pair<dets, final threshold>
//   zarn(pool, h1, eri, name, n_elec, tol, n_orb, group_sizes, keep_sizes,
//        quantization, core, verbosity, sparsity, core_coeffs, init_mode)
//                                                 -> tuple<energy, dets, coeffs>
//   diagonalize(dets, h1, eri, max_iter, tol, verbosity, n_orb, guess,
//               sparsity, init_mode)              -> pair<energy, coeffs>
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/determinant.hpp"
#include "core/determinant_hash.hpp"
#include "core/file_errors.hpp"
#include "core/flat_hash.hpp"
#include "core/integrals.hpp"
#include "core/saturating.hpp"
#include "screening/sparsity_info.hpp"
#include "workflow/iteration_archive.hpp"
#include "workflow/workflow_helpers.hpp"
#include "workflow/workflow_params.hpp"
#include "workflow/workflow_result.hpp"
#include "workflow/workflow_steps.hpp"

namespace velnor_core {

namespace workflow_detail {

// Runs the selected-CI rounds: each builds a pool from the core set, lets zarn select determinants
// from it, and reduces these to the next core set, until a stopping rule gives a reason. The core
// set with its coefficients, the pool basis, the screening threshold and the last zarn energy
// carry over from round to round. Integral sparsity and the excitation table are computed once
// before the loop, since the rounds reuse them. Each round adds one entry to the history, and a
// final diagonalisation of the last core set gives the reported energy. Archives are a side output
// whose write errors are logged without ending the run.
inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The subtraction is done on integers before the conversion: nanoseconds since the epoch exceed
// the 53 bits a double holds exactly, while their difference is small. From 1000000000 to
// 3500000000 gives 2.5.
inline double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
    return static_cast<double>(to_ns - from_ns) / 1e9;
}

// Creates output_dir and writes one archive. A failure is logged at
// verbosity >= 1 and never raised; the run's first failure is also reported
// on standard error at every verbosity, with the archive's path and the
// reason (`failure_reported` remembers it for the rest of the run).
template <class W>
void save_archive(const std::string& output_dir, const std::string& path,
                  const std::vector<DeterminantT<W>>& dets, const std::vector<double>& coeffs,
                  const std::vector<DeterminantT<W>>* pool, int verbosity,
                  const std::string& saved_line, const std::string& failed_line,
                  bool& failure_reported) {
    bool saved = false;
    std::string message, reason;
    // The handlers go from the derived exception types to std::exception, because the first match
    // wins and the general one would otherwise hide the specific reasons. The last one also takes
    // std::bad_alloc, so running out of memory while the archive buffers are built costs the
    // archive, not the run.
    try {
        std::filesystem::create_directories(output_dir);
        write_iteration_npz(path, dets, coeffs, pool);
        saved = true;
    } catch (const std::filesystem::filesystem_error& e) {
        message = e.what();
        reason = "cannot create the folder " + e.path1().string() + ": " + e.code().message();
    } catch (const FileOpenError& e) {
        message = e.what();
        reason = e.reason();
    } catch (const std::exception& e) {
        message = e.what();
        reason = message;
    }
    if (saved) {
        if (verbosity >= 1) print_line(saved_line + path);
        return;
    }
    if (verbosity >= 1) print_line(failed_line + message);
    // The flag belongs to the caller and is shared by the initial and the periodic saves, so one
    // warning covers both kinds.
    if (failure_reported) return;
    failure_reported = true;
    std::cerr << "[C++] Warning: workflow archive " << path << " not saved: " << reason
              << "; the run goes on (later failed saves of this run are not repeated here)"
              << std::endl;
}

}  // namespace workflow_detail

// Determinants and coefficients are parallel vectors throughout: entry i of one belongs to entry i
// of the other. Exceptions from the services are not caught here and end the run without a result,
// unlike a refused parameter combination, which returns before any service is called.
template <class W, class Services>
IterativeWorkflowResult<W> run_iterative_workflow(
    const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_alpha, int n_beta,
    int n_orb, const std::string& system_name, const std::vector<DeterminantT<W>>& initial_dets,
    const std::vector<double>& initial_coeffs, double nuclear_repulsion,
    const IterativeWorkflowParams& params, Services& services) {
    using Det = DeterminantT<W>;
    using workflow_detail::now_ns;
    using workflow_detail::seconds_between;

    const std::int64_t call_start = now_ns();
    IterativeWorkflowResult<W> result;

    // Parameter check: a refused combination is reported in the result, a
    // value no run can take raises; nothing printed.
    std::vector<double> ratios = params.core_set_ratio;
    // An empty ratio list stands for the single ratio 2.0; this local copy, not
    // params.core_set_ratio, is what update_core_set receives.
    if (ratios.empty()) ratios.push_back(2.0);
    const std::string refused = workflow_params_error(params);
    if (!refused.empty()) {
        result.success = false;
        result.error_message = refused;
        return result;
    }
    // Comes after the refusal test, so a combination that both checks object to is returned as an
    // error message instead of thrown.
    check_workflow_params(params);
    // The loop below indexes initial_coeffs by determinant position, which this check keeps in
    // range.
    if (initial_coeffs.size() != initial_dets.size())
        throw std::invalid_argument("initial_coeffs must hold one value per initial determinant (" +
                                    std::to_string(initial_coeffs.size()) + " values for " +
                                    std::to_string(initial_dets.size()) + " determinants)");
    const int max_iterations = effective_max_iterations(params);
    const int verbosity = params.verbosity;
    const bool v1 = verbosity >= 1;
    const bool v2 = verbosity >= 2;

    if (v1 && !params.core_set_schedule.empty())
        print_line("[C++ Workflow] Using core_set_schedule with " +
                   std::to_string(params.core_set_schedule.size()) + " stages");

    // Core set: the initial determinants, a repeated one kept at its first place.
    std::vector<Det> core_set;
    std::vector<double> core_set_coeffs;
    {
        // A repeated determinant loses its coefficient; the values are not summed. Determinants A,
        // B, A with 0.6, 0.5, 0.3 leave A, B with 0.6, 0.5. Normalising afterwards therefore works
        // on the kept values only, and n_init counts distinct determinants.
        FlatSet<Det> seen;
        seen.reserve(initial_dets.size());
        for (std::size_t i = 0; i < initial_dets.size(); ++i)
            if (seen.insert(initial_dets[i]).second) {
                core_set.push_back(initial_dets[i]);
                core_set_coeffs.push_back(initial_coeffs[i]);
            }
    }
    normalize_coeffs(core_set_coeffs);
    const std::int64_t n_init = static_cast<std::int64_t>(core_set.size());
    if (v1) print_line("[C++ Workflow] Starting with " + std::to_string(n_init) +
                       " initial determinants");

    const std::uint64_t configurations = configuration_count(n_orb, n_alpha, n_beta);
    if (v1) print_line("[C++ Workflow] Total possible configurations: " +
                       std::to_string(configurations));
    // Serves the first round only; at the end of each round the basis is replaced by the new
    // core-set size times pool_core_ratio.
    std::int64_t pool_basis = initial_pool_basis(n_init, params, configurations);

    // One noise state lives for the whole run; creating it inside the loop would restart it in
    // every round.
    NoiseState noise;
    noise.strength = params.noise_strength;

    const SparsityInfo sparsity = services.sparsity(n_orb, h1, eri);
    if (v1) print_line("[C++ Workflow] Sparsity detected: h1=" + fixed6(sparsity.h1_density) +
                       ", eri=" + fixed6(sparsity.eri_density));
    const std::int64_t table_start = now_ns();
    const auto table = services.double_exc_table(n_orb, eri, params.attentive_orbitals, 1e-10);
    if (v1) print_line("[C++ Workflow] Double exc table: " +
                       std::to_string(services.table_entries(table)) + " entries in " +
                       fixed6(seconds_between(table_start, now_ns())) + "s");

    // A positive save_period is needed even for the initial archive. It also protects the modulo
    // in the loop, which is evaluated only when snapshots is true.
    const bool snapshots = !params.output_dir.empty() && params.save_period > 0;
    bool save_failure_reported = false;
    if (snapshots && params.save_initial)
        workflow_detail::save_archive<W>(params.output_dir, params.output_dir + "/iter_-01.npz",
                                         core_set, core_set_coeffs, nullptr, verbosity,
                                         "[C++] \U0001F4BE Saved initial state (iter=-1) \u2192 ",
                                         "[C++] \u26A0\uFE0F Failed to save initial state: ",
                                         save_failure_reported);

    // The bar is enabled only at verbosity 0, where this loop prints no log lines between its
    // updates, and only with a max_final_dets to measure progress against.
    ProgressBar progress(std::cout, verbosity == 0 && params.max_final_dets > 0);
    progress.start();

    StoppingRules stopping(params, max_iterations, n_init);
    double threshold = params.threshold;
    // Electronic energy, with 0.0 meaning that no round has supplied one yet. previous_energy
    // below includes the nuclear repulsion and has its own flag, so the two must not be
    // interchanged.
    double previous_zarn_energy = 0.0;
    bool has_previous_energy = false;
    double previous_energy = 0.0;
    std::vector<Det> dets;
    std::vector<double> dets_coeffs;
    const bool watch_progress = stopping.watches_progress();
    std::vector<Det> previous_pool;  // kept only while watching progress

    // The loop has no condition of its own: it ends at the break after the stopping test, so at
    // least one full round runs. index counts from 0 for the rules, number from 1 for logs,
    // history and archives.
    for (int index = 0;; ++index) {
        const int number = index + 1;
        const std::int64_t iteration_start = now_ns();
        IterationInfo info;
        info.iteration = number;
        const std::int64_t n_core = static_cast<std::int64_t>(core_set.size());
        info.core_set_size_before = n_core;
        if (v1) {
            print_line(std::string(60, '='));
            print_line("[C++] Iteration " + std::to_string(number) + "/" +
                       std::to_string(max_iterations));
        }

        // Pool building.
        const std::uint64_t target = pool_target(pool_basis, configurations);
        info.target_pool_size = static_cast<std::int64_t>(target);
        const std::int64_t pool_start = now_ns();
        if (v2) print_line("[C++] Building pool with " + std::to_string(n_core) +
                           " core determinants");
        // Three cases: "normalized_uniform" gives every core determinant 1/sqrt(n), so 4
        // determinants get 0.5 each and the squares sum to 1; "uniform" passes an empty vector;
        // any other strategy passes a normalised copy. Working on a copy keeps core_set_coeffs
        // intact for zarn, which needs it later in the round.
        std::vector<double> pool_coeffs;
        if (params.pool_build_strategy == "normalized_uniform") {
            if (n_core > 0) {
                const double w = 1.0 / std::sqrt(static_cast<double>(n_core));
                pool_coeffs.assign(static_cast<std::size_t>(n_core), w);
                if (v2) print_line("[C++] Using normalized_uniform coeffs: " + fixed6(w));
            }
        } else if (params.pool_build_strategy != "uniform") {
            pool_coeffs = core_set_coeffs;
            normalize_coeffs(pool_coeffs);
        }
        typename Services::PoolConfig config;
        config.screening_mode = screening_mode_for(params.pool_build_strategy);
        // From the second round on the reference energy is the last zarn result; params.e0 serves
        // while that is still 0.0.
        config.e0 = previous_zarn_energy != 0.0 ? previous_zarn_energy : params.e0;
        config.max_rounds = params.max_rounds;
        config.threshold_decay = params.threshold_decay;
        config.strategy_factor = params.strategy_factor;
        config.strict_target_size = params.pool_strict_target_size;
        config.max_pool_size = params.max_pool_size;
        // The matrix is rebuilt each round because it depends on the current core set and
        // coefficients. Other strategies, and an empty core set, leave the config's matrix fields
        // at their defaults.
        if (params.pool_build_strategy == "mi" && !core_set.empty()) {
            config.mi_matrix = orbital_pair_matrix(core_set, core_set_coeffs, n_orb);
            config.mi_dim = n_orb;
        }
        // A separate variable, so the first-cycle value never overwrites the threshold later
        // rounds start from.
        double pool_threshold = threshold;
        if (index == 0 && params.first_cycle_threshold > 0.0) {
            pool_threshold = params.first_cycle_threshold;
            if (v1) print_line("[C++] Using first_cycle_threshold=" +
                               fixed6(params.first_cycle_threshold) + " for iteration 1");
        }
        auto built = services.build_pool(core_set, std::move(pool_coeffs), n_orb, h1, eri,
                                         pool_threshold, target, params.attentive_orbitals,
                                         verbosity, config, sparsity, table);
        std::vector<Det> pool = std::move(built.first);
        info.pool_building_time = seconds_between(pool_start, now_ns());
        info.actual_pool_size = static_cast<std::int64_t>(pool.size());
        info.final_threshold = built.second;
        if (v2) print_line("[C++] Pool built: " + std::to_string(pool.size()) + " dets in " +
                           fixed6(info.pool_building_time) + "s");
        // The first round's final threshold is not carried over. With threshold 1e-4 and
        // first_cycle_threshold 1e-3, round 1 starts at 1e-3 and round 2 at 1e-4; if round 2 ends
        // at 5e-5, round 3 starts there.
        if (index > 0) threshold = built.second;

        // Zarn selection.
        const ZarnSizes sizes = zarn_sizes(n_core, target, params);
        info.zarn_m = sizes.m;
        info.zarn_k = sizes.k;
        if (v2) print_line("[C++] Running ZARN with m=" + std::to_string(sizes.m) +
                           ", k=" + std::to_string(sizes.k));
        {
            // The one-element size lists ask for a single group size m and a single keep size k.
            // core_set and core_set_coeffs must still be the pair this pool was built from, so the
            // core-set update has to come after this call.
            auto selected = services.zarn(pool, h1, eri, system_name, n_alpha + n_beta, 0.001,
                                          n_orb, std::vector<int>{sizes.m},
                                          std::vector<int>{sizes.k}, false, core_set, verbosity,
                                          sparsity, core_set_coeffs, params.davidson_init);
            previous_zarn_energy = std::get<0>(selected);
            dets = std::move(std::get<1>(selected));
            dets_coeffs = std::move(std::get<2>(selected));
        }
        info.raw_dets_count = static_cast<std::int64_t>(dets.size());
        info.raw_electronic_energy = previous_zarn_energy;
        info.raw_energy = previous_zarn_energy + nuclear_repulsion;
        if (v1) {
            print_line("[C++] Iteration " + std::to_string(number) + " energy: " +
                       fixed6(info.raw_energy));
            print_line("[C++] Core set: " + std::to_string(n_core) + ", Raw dets: " +
                       std::to_string(info.raw_dets_count));
        }

        // Energy change; recorded only.
        if (has_previous_energy) {
            // The comparison is strict and uses the absolute change: going from -75.0012 to
            // -75.0015 with a threshold of 0.001 sets converged, while a threshold of 0 never
            // does. The flag does not end the loop.
            info.energy_change = info.raw_energy - previous_energy;
            info.converged = params.energy_threshold > std::fabs(info.energy_change);
            if (v1) print_line("[C++] \u0394E = " + fixed6(info.energy_change));
        }

        // Next core set.
        std::vector<Det> core_before;
        // Copied before update_core_set overwrites the core set, and only when the stopping rules
        // need the comparison.
        if (watch_progress) core_before = core_set;
        const std::int64_t new_size = update_core_set(dets, dets_coeffs, index, params, ratios,
                                                      noise, core_set, core_set_coeffs);
        info.core_set_size_after = new_size;
        // This value becomes the basis of the next round's target: 1000 core determinants with a
        // ratio of 20 give 20000.
        info.next_target_pool_size = sat_mul<std::int64_t>(new_size, params.pool_core_ratio);
        pool_basis = info.next_target_pool_size;

        progress.advance(new_size, params.max_final_dets);

        // Taken before the archive is written, so iteration_time leaves out this round's save; the
        // time spent saving shows up in the next round's cumulative_time.
        const std::int64_t now = now_ns();
        info.iteration_time = seconds_between(iteration_start, now);
        info.cumulative_time = seconds_between(call_start, now);
        if (v1) print_line("[C++] Iteration " + std::to_string(number) + " time: " +
                           fixed6(info.iteration_time) + "s (Total: " +
                           fixed6(info.cumulative_time) + "s)");
        // info is moved from here on, so later changes to this round's record go through
        // iteration_history.back().
        result.iteration_history.push_back(std::move(info));

        // Saving precedes the stopping test, so a final round whose number is a multiple of
        // save_period is archived too; a period of 5 saves rounds 5, 10 and so on. The archive
        // pairs the updated core set with the pool built from the earlier one.
        if (snapshots && number % params.save_period == 0) {
            const bool with_pool = params.save_pool && !pool.empty();
            workflow_detail::save_archive<W>(
                params.output_dir, iteration_archive_path(params.output_dir, number), core_set,
                core_set_coeffs, with_pool ? &pool : nullptr, verbosity,
                "[C++] \U0001F4BE Saved iteration " + std::to_string(number) + " \u2192 ",
                "[C++] \u26A0\uFE0F Failed to save iteration: ", save_failure_reported);
        }

        // In the first round previous_pool is still empty and says nothing about progress, hence
        // index > 0. Both the core set and the pool must repeat, and the cheap tests come first so
        // that the comparisons run only when needed.
        const bool unchanged = watch_progress && index > 0 &&
                               same_determinants(core_before, core_set) &&
                               same_determinants(previous_pool, pool);
        // An empty reason means another round follows.
        const StoppingRules::Stop stop = stopping.test(index, new_size, unchanged);
        if (!stop.reason.empty()) {
            if (v1) print_line(stop.line);
            result.iteration_history.back().stop_reason = stop.reason;
            break;
        }
        previous_energy = result.iteration_history.back().raw_energy;
        has_previous_energy = true;
        // The last use of pool in the round: archiving and the comparison above have finished with
        // it, so it can be moved instead of copied.
        if (watch_progress) previous_pool = std::move(pool);
    }

    progress.finish();

    // The last zarn energy belongs to the selected determinants before they were reduced to the
    // core set, so the core set is solved again here, with its current coefficients as the guess.
    // The limits of 500 iterations and 1e-6 are fixed, and the returned energy is electronic, so
    // the nuclear repulsion is added afterwards.
    auto final_state = services.diagonalize(core_set, h1, eri, 500, 1e-6, verbosity, n_orb,
                                            core_set_coeffs, sparsity, params.davidson_init);
    result.final_energy = final_state.first + nuclear_repulsion;
    result.total_time = seconds_between(call_start, now_ns());
    if (v1) print_line("[C++] Final energy: " + fixed6(result.final_energy) +
                       ", Total time: " + fixed6(result.total_time) + "s");
    // core_set may be moved only now that the diagonalisation has read it. The coefficients come
    // from that final solve, not from the last round's ranking.
    result.final_dets = std::move(core_set);
    result.final_coeffs = std::move(final_state.second);
    result.total_iterations = static_cast<int>(result.iteration_history.size());
    result.success = true;
    return result;
}

}  // namespace velnor_core
