// PT2 stage of an expansion round for the width VELNOR_K.
#include "fast_expansion/pt2_stage.hpp"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "fast_expansion/correction_log.hpp"
#include "fast_expansion/corrections.hpp"

namespace velnor_core::fe {

namespace {

// |x| at or below this counts as a zero correction.
constexpr double kZeroCorrection = 1e-15;

// A correction too small to divide by gives 0, and the adaptive branch then keeps its threshold.
// Otherwise an error of 2e-4 on dE = -0.01 gives 0.02.
double relative_to(double err, double dE) {
    return std::fabs(dE) > kZeroCorrection ? err / std::fabs(dE) : 0.0;
}

// A private stream formats the number, leaving the log's own flags alone; returning a string lets
// both arms of the caller's conditional share a type.
std::string scientific_text(double x, int digits) {
    std::ostringstream s;
    s << std::scientific << std::setprecision(digits) << x;
    return s.str();
}

}  // namespace

// With a config, the routine runs once, in a fixed or an adaptive branch, and the histories are
// appended afterwards. If the routine throws, carried_threshold is unchanged too.
template <class T>
void run_pt2_stage(int round, const std::vector<DeterminantT<T>>& dets,
                   const std::vector<double>& coefficients, double energy,
                   const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                   const std::optional<PT2Config<T>>& pt2_config, int verbose,
                   double& carried_threshold, ExpansionResult<T>& result,
                   const PT2Routine<T>& pt2, PT2ListCache* lists, dist::Communicator* comm) {
    if (!pt2_config) {
        push_no_pt2(result);
        return;
    }
    const bool talk = verbose >= 1;
    const auto t0 = CorrectionClock::now();
    // `call` captures this copy by reference, so edits made before invoking it reach both the
    // routine and the floor of the lists.
    PT2Config<T> config = *pt2_config;
    auto call = [&] {
        // A supplied routine gets neither the shared lists nor the communicator.
        if (pt2) return pt2(dets, coefficients, energy, h1, eri, n_orb, config);
        // The first determinant's electron counts stand for the whole set, so all determinants
        // must share them. An empty set has no dets[0] and passes no lists.
        const PT2IntegralLists* shared =
            lists && !dets.empty()
                ? &lists->get(h1, eri, n_orb, popcount(dets[0].alpha), popcount(dets[0].beta),
                              pt2_coupling_floor(coefficients, config.eps_hc_filter))
                : nullptr;
        return semistoch_sketch_pt2_of_distinct<T>(
            dets, coefficients, energy, h1, eri, n_orb, config,
            PT2RunOptions{false, talk, shared, 0, comm});
    };

    double dE = 0.0, var = 0.0, err = 0.0, se = 0.0;
    // Negated so that a NaN setting also takes the fixed branch, which leaves carried_threshold as
    // it was.
    if (!(config.screening_error_target > 0.0 && config.eps_hc_filter > 0.0)) {
        const PT2Result<T> r = call();
        dE = r.delta_pt2;
        var = r.variance_ext;
        err = r.screening_error_estimate;
        se = r.sampling_error_estimate;
    } else {
        // One run at the threshold the earlier rounds settled on; its own
        // estimate of the screening error sets the next round's.
        const double target = config.screening_error_target;
        config.screening_error_target = 0.0;
        // The stage prints its own summary, so at verbose 1 the routine is passed 0, and at any
        // higher level 1.
        config.verbose = verbose > 1 ? 1 : 0;
        const double eps = carried_threshold > 0.0 ? carried_threshold : config.eps_hc_filter;
        config.eps_hc_filter = eps;
        const PT2Result<T> r = call();
        dE = r.delta_pt2;
        var = r.variance_ext;
        err = r.screening_error_estimate;
        se = r.sampling_error_estimate;
        const double rel = relative_to(err, dE);
        // For rel = 0.05 and target = 0.01 the halvings 0.025 and 0.0125 still miss the target and
        // 0.00625 meets it, which makes 3 steps: the next threshold is eps times kScreeningStep
        // cubed. Zero steps give a factor of 1, so eps is carried on unchanged.
        const int steps = adaptive_steps(rel, target);
        carried_threshold = eps * std::pow(kScreeningStep, steps);
        log_line(talk, "[PT2 adaptive] eps=", std::scientific, std::setprecision(1), eps,
                 ", ΔE_PT2=", std::fixed, std::setprecision(10), dE, ", screen_err=",
                 std::scientific, std::setprecision(3), err, " (", std::fixed,
                 std::setprecision(2), 100.0 * rel, "%)", ", time=", std::setprecision(1),
                 r.time_seconds, "s", steps > 0 ? ", next eps=" : "",
                 steps > 0 ? scientific_text(carried_threshold, 1) : std::string());
    }

    const double seconds = seconds_since(t0);
    result.pt2_history.push_back(dE);
    result.variance_ext_history.push_back(var);
    result.screening_error_history.push_back(err);
    result.sampling_error_history.push_back(se);
    log_line(talk, "[FE Round ", round, "] PT2: ΔE = ", std::fixed, std::setprecision(10), dE,
             ", σ²_ext = ", var, ", E_var+PT2 = ", dE + energy, ", time=", std::setprecision(1),
             seconds, "s");
    // The sampling's standard error beside the screening estimate: together
    // they bound the error of the correction.
    log_line(talk && (err > 0.0 || se > 0.0), "[FE Round ", round, "] PT2 screen err: ",
             std::scientific, std::setprecision(3), err, " Ha (", std::fixed,
             std::setprecision(2), 100.0 * relative_to(err, dE), "%), sampling s.e.: ",
             std::scientific, std::setprecision(3), se, " Ha (", std::fixed,
             std::setprecision(2), 100.0 * relative_to(se, dE), "%)");
}

// The template's body lives in this source file, so other sources can link only to the widths
// instantiated here. The argument list must follow the definition exactly.
template void run_pt2_stage<SpinString<VELNOR_K>>(
    int, const std::vector<DeterminantT<SpinString<VELNOR_K>>>&, const std::vector<double>&,
    double, const OneBodyIntegrals&, const std::vector<double>&, int,
    const std::optional<PT2Config<SpinString<VELNOR_K>>>&, int, double&,
    ExpansionResult<SpinString<VELNOR_K>>&, const PT2Routine<SpinString<VELNOR_K>>&,
    PT2ListCache*, dist::Communicator*);

}  // namespace velnor_core::fe
