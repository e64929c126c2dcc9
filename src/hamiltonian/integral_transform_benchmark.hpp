// Timing of the two routes of the integral transformation on synthetic data.
#pragma once

#include <utility>

namespace velnor_core {

// Builds h1 = 0, eri = 0.1 (n^4 values) and U = identity plus an
// antisymmetric 0.01 coupling among the first min(n, k) orbitals, makes one
// untimed call with the attentive list 0..k-1, then times n_runs calls with
// that list and n_runs calls with an empty list (full route). Returns the mean
// milliseconds per call as (full, attentive list).
// Requires n >= 0 and n_runs >= 1. Throws std::runtime_error when the
// integrals would not fit in the available memory.
std::pair<double, double> benchmark_transform_integrals(int n, int k, int n_runs);

}  // namespace velnor_core
