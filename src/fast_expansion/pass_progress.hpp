// Progress lines of a long correction run, printed by the calling thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "fast_expansion/correction_log.hpp"

namespace velnor_core::fe {

// The first line once `first` seconds have passed, each next one once `gap`
// seconds have passed since the one before:
// "  [Progress] n/total (p%)  r dets/s  ETA=t s".
class PassProgress {
public:
    static constexpr double kFirst = 10.0;
    static constexpr double kGap = 20.0;

    PassProgress(bool on, std::uint64_t total, double first = kFirst, double gap = kGap)
        : on_(on), total_(std::max<std::uint64_t>(total, 1)), first_(first), gap_(gap) {}

    // `items` more of the total are done.
    void advance(std::uint64_t items) {
        done_ += items;
        if (!on_) return;
        const double since = seconds_since(start_);
        if (since < first_ || (printed_ && seconds_since(last_) < gap_)) return;
        const double rate = since > 0.0 ? static_cast<double>(done_) / since : 0.0;
        const double left = static_cast<double>(total_ - std::min(done_, total_));
        log_line(true, "  [Progress] ", done_, "/", total_, " (",
                 fixed_text(100.0 * static_cast<double>(done_) / static_cast<double>(total_), 1),
                 "%)  ", fixed_text(rate, 0), " dets/s  ETA=",
                 fixed_text(rate > 0.0 ? left / rate : 0.0, 0), "s");
        last_ = CorrectionClock::now();
        printed_ = true;
    }

private:
    bool on_;
    std::uint64_t total_;
    double first_, gap_;
    std::uint64_t done_ = 0;
    bool printed_ = false;
    CorrectionClock::time_point start_ = CorrectionClock::now();
    CorrectionClock::time_point last_ = start_;
};

}  // namespace velnor_core::fe
