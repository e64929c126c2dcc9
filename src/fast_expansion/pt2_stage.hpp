// PT2 stage of one expansion round: one run of the semistochastic PT2, at the
// configured screening threshold or, adaptively, at the one the earlier
// rounds' screening estimates set.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "distributed/communicator.hpp"
#include "fast_expansion/expansion_result.hpp"
#include "fast_expansion/pt2_config.hpp"
#include "fast_expansion/pt2_integral_lists.hpp"
#include "fast_expansion/pt2_result.hpp"

namespace velnor_core::fe {

// The PT2 routine the stage calls (semistoch_sketch_pt2's signature).
template <class T>
using PT2Routine = std::function<PT2Result<T>(
    const std::vector<DeterminantT<T>>&, const std::vector<double>&, double,
    const OneBodyIntegrals&, const std::vector<double>&, int, const PT2Config<T>&)>;

// Threshold steps (each a factor kScreeningStep) the next round takes after a
// run whose screening error was `rel` of its correction, for a target
// `target`: none once rel is below the target, else one per halving of the
// error that the target asks for, at most kPT2AdaptiveSteps.
inline constexpr int kPT2AdaptiveSteps = 4;
inline int adaptive_steps(double rel, double target) {
    if (target > rel) return 0;
    int steps = 1;
    for (double e = rel / 2.0; !(target > e) && steps < kPT2AdaptiveSteps; e /= 2.0) ++steps;
    return steps;
}

// Pushes one entry onto pt2_history, variance_ext_history,
// screening_error_history and sampling_error_history of `result` (0.0 each
// when `pt2_config` is empty) and prints the round's PT2 lines when verbose
// >= 1. One run of the PT2 routine per call. Adaptive when the record's
// screening_error_target and eps_hc_filter are both > 0: the run takes
// `carried_threshold` when > 0 (else eps_hc_filter), and its screening error
// estimate sets the threshold left in `carried_threshold` for the next round
// (never looser). `pt2_config` is not changed; the routine gets a copy. `pt2`
// defaults to semistoch_sketch_pt2_of_distinct: `dets` must hold each
// determinant once; it takes its integral lists from `lists` when given
// (which must hold no lists of other integrals). The routine's exceptions
// pass through, with nothing pushed. With `comm`, its ranks divide the
// default routine's externals (every rank makes the call).
template <class T>
void run_pt2_stage(int round, const std::vector<DeterminantT<T>>& dets,
                   const std::vector<double>& coefficients, double energy,
                   const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                   const std::optional<PT2Config<T>>& pt2_config, int verbose,
                   double& carried_threshold, ExpansionResult<T>& result,
                   const PT2Routine<T>& pt2 = {}, PT2ListCache* lists = nullptr,
                   dist::Communicator* comm = nullptr);

// What a round without a PT2 run pushes: 0.0 onto each PT2 history.
template <class T>
void push_no_pt2(ExpansionResult<T>& result) {
    result.pt2_history.push_back(0.0);
    result.variance_ext_history.push_back(0.0);
    result.screening_error_history.push_back(0.0);
    result.sampling_error_history.push_back(0.0);
}

}  // namespace velnor_core::fe
