// PT2 stage of one expansion round: a plain run of the semistochastic PT2, or
// an adaptive one that tightens eps_hc_filter until two successive
// corrections agree, carrying the threshold that sufficed to the next round.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/determinant.hpp"
#include "core/integrals.hpp"
#include "fast_expansion/expansion_result.hpp"
#include "fast_expansion/pt2_config.hpp"
#include "fast_expansion/pt2_result.hpp"

namespace velnor_core::fe {

// The PT2 routine the stage calls (semistoch_sketch_pt2's signature).
template <class T>
using PT2Routine = std::function<PT2Result<T>(
    const std::vector<DeterminantT<T>>&, const std::vector<double>&, double,
    const OneBodyIntegrals&, const std::vector<double>&, int, const PT2Config<T>&)>;

// Steps of the adaptive loop after its initial run, and the factor applied to
// the threshold at each step.
inline constexpr int kPT2AdaptiveSteps = 8;
inline constexpr double kPT2AdaptiveFactor = 0.3;

// Pushes one entry onto pt2_history, variance_ext_history,
// screening_error_history and sampling_error_history of `result` (0.0 each
// when `pt2_config` is empty) and prints the round's PT2 lines when verbose >= 1. Adaptive when the
// record's screening_error_target and eps_hc_filter are both > 0: starts from
// `carried_threshold` when > 0 (else eps_hc_filter) and leaves in it the
// threshold for the next round (0 before the first round). `pt2_config` is
// not changed; the routine gets a copy. `pt2` defaults to
// semistoch_sketch_pt2_of_distinct: `dets` must hold each determinant once.
// The routine's exceptions pass through, with nothing pushed.
template <class T>
void run_pt2_stage(int round, const std::vector<DeterminantT<T>>& dets,
                   const std::vector<double>& coefficients, double energy,
                   const OneBodyIntegrals& h1, const std::vector<double>& eri, int n_orb,
                   const std::optional<PT2Config<T>>& pt2_config, int verbose,
                   double& carried_threshold, ExpansionResult<T>& result,
                   const PT2Routine<T>& pt2 = {});

}  // namespace velnor_core::fe
