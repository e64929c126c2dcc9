// Lock-free addition to a double that other threads update at the same time.
#pragma once

namespace velnor_core {

// target += x as one atomic update (a compare-and-swap loop on the value's
// bits); concurrent additions are never lost.
inline void atomic_add(double& target, double x) {
#pragma omp atomic update
    target += x;
}

}  // namespace velnor_core
