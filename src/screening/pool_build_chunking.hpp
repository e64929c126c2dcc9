// Sizing of the frontier slices that one parallel region of a pool-build sweep
// expands, so that the candidate buffers of a slice stay near a record budget
// however many children a frontier determinant has.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/memory_budget.hpp"

namespace velnor_core {

class FrontierSliceSizer {
public:
    // budget_records: candidate records one slice should produce at most
    // (reduced to a quarter of the available memory at record_bytes each).
    FrontierSliceSizer(std::uint64_t budget_records, std::size_t record_bytes, int n_threads) {
        const std::size_t avail = available_memory_bytes();
        if (avail != 0 && record_bytes != 0)
            budget_records = std::min<std::uint64_t>(budget_records, avail / 4 / record_bytes);
        budget_ = std::max<std::uint64_t>(budget_records, 1);
        min_len_ = static_cast<std::uint64_t>(std::max(n_threads, 1));
        probe_len_ = std::max<std::uint64_t>(min_len_, 256);
    }

    // Length of the next slice, at most `remaining`.
    std::uint64_t next(std::uint64_t remaining) const {
        std::uint64_t len;
        if (dets_seen_ == 0) {
            len = probe_len_;
        } else {
            // Records per determinant so far; +1 keeps an empty start finite.
            const double rate = static_cast<double>(records_seen_ + 1) / dets_seen_;
            const double fit = static_cast<double>(budget_) / rate;
            len = fit >= 1.8e19 ? remaining : static_cast<std::uint64_t>(fit);
            // Grow at most eightfold per slice, in case later determinants
            // have many more children than the ones seen so far.
            if (last_len_ <= remaining / 8) len = std::min(len, 8 * last_len_);
            len = std::max(len, min_len_);
        }
        return std::min(len, remaining);
    }

    void observe(std::uint64_t dets, std::uint64_t records) {
        dets_seen_ += dets;
        records_seen_ += records;
        last_len_ = std::max<std::uint64_t>(dets, 1);
    }

private:
    std::uint64_t budget_ = 1;
    std::uint64_t min_len_ = 1;
    std::uint64_t probe_len_ = 256;
    std::uint64_t dets_seen_ = 0;
    std::uint64_t records_seen_ = 0;
    std::uint64_t last_len_ = 1;
};

}  // namespace velnor_core
