// Comparators that place NaN last (as if it were minus infinity) so that no
// NaN breaks a sort or a selection.
#pragma once

#include <cmath>

namespace velnor_core {

// True when a ranks before b in descending order; NaN ranks last.
inline bool descending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// True when a ranks before b in ascending order; NaN ranks last.
inline bool ascending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// True when |a| ranks before |b| in descending order of magnitude; NaN last.
inline bool magnitude_descending_nan_last(double a, double b) {
    return descending_nan_last(std::fabs(a), std::fabs(b));
}

}  // namespace velnor_core
