// Seconds elapsed since a time point of any std::chrono clock.
#pragma once

#include <chrono>

namespace velnor_core {

template <class TimePoint>
double seconds_since(TimePoint t0) {
    return std::chrono::duration<double>(TimePoint::clock::now() - t0).count();
}

}  // namespace velnor_core
