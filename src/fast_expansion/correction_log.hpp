// Timing and log-line helpers of the correction engines.
#pragma once

#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "core/elapsed_time.hpp"
#include "core/stream_format.hpp"

namespace velnor_core::fe {

using CorrectionClock = std::chrono::system_clock;

// x in fixed notation with the given decimals.
inline std::string fixed_text(double x, int decimals) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(decimals) << x;
    return s.str();
}

// One line on standard output when `on`; the stream's format is restored.
template <class... Args>
void log_line(bool on, Args&&... args) {
    if (!on) return;
    StreamFormatGuard guard(std::cout);
    (std::cout << ... << args);
    std::cout << std::endl;
}

}  // namespace velnor_core::fe
