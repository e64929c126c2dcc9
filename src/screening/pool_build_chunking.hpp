// Frontier slices of the pool-build sweeps: one parallel region expands one
// slice, sized so that its candidate records stay near a budget however many
// children a frontier determinant has. Slice lengths depend on the records
// seen, not on the thread count, and each slice's records are read back in
// frontier order, so a sweep's outcome does not depend on thread scheduling.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/memory_budget.hpp"
#include "core/parallel_work.hpp"
#include "distributed/communicator.hpp"

namespace velnor_core {

// Frontier determinants whose expansion a split over the threads must save
// (see team_for_saved_work; a determinant costs microseconds even when few
// of its children pass): two threads split 400 determinants, four 267.
inline constexpr std::int64_t kPoolSavedDets = 200;

// Where the records of one frontier position of a slice lie: in
// buffers[thread][begin, begin + count); `counted` is a further count that
// the sweep's region reports for the position.
struct FrontierSpan {
    std::uint64_t begin = 0;
    std::uint64_t count = 0;
    std::uint64_t counted = 0;
    int thread = 0;
};

// What the slices of one sweep showed: determinants, records, and the
// length of the last slice.
struct FrontierSliceHistory {
    std::uint64_t dets = 0;
    std::uint64_t records = 0;
    std::uint64_t last_len = 1;
};

class FrontierSliceSizer {
public:
    using History = FrontierSliceHistory;

    // Budgets are capped so that one slice's records (record_bytes each) take
    // at most a quarter of the memory available when the sweep first plans a
    // slice beyond kUncheckedWorkingSetBytes (the least over the ranks of
    // comm, which then plan their slices together). A sweep that follows
    // another of the same build starts from that sweep's rate and last slice
    // instead of from a few determinants, so that it needs fewer slices.
    explicit FrontierSliceSizer(std::size_t record_bytes, const History& before = History{},
                                dist::Communicator* comm = nullptr)
        : record_bytes_(record_bytes), dets_seen_(before.dets), records_seen_(before.records),
          last_len_(before.last_len), before_(before), comm_(comm) {}

    // This sweep's own history, or the one it started from when it had no slice.
    History history() const {
        if (dets_seen_ == before_.dets) return before_;
        return {dets_seen_ - before_.dets, records_seen_ - before_.records, last_len_};
    }

    // Length of the next slice, at most `remaining`, aiming at about
    // budget_records records.
    std::uint64_t next(std::uint64_t remaining, std::uint64_t budget_records) const {
        std::uint64_t budget = budget_records;
        if (record_bytes_ != 0 && budget > kUncheckedWorkingSetBytes / record_bytes_)
            budget = std::min(budget, memory_cap());
        budget = std::max<std::uint64_t>(budget, 1);
        std::uint64_t len;
        if (dets_seen_ == 0) {
            // Few determinants first: one can have a great many children.
            len = kMinLength;
        } else {
            // Records per determinant so far; +1 keeps an empty start finite.
            const double rate = static_cast<double>(records_seen_ + 1) / dets_seen_;
            const double fit = static_cast<double>(budget) / rate;
            len = fit >= 1.8e19 ? remaining : static_cast<std::uint64_t>(fit);
            // Grow at most eightfold per slice, in case later determinants
            // have many more children than the ones seen so far.
            if (last_len_ <= remaining / 8) len = std::min(len, 8 * last_len_);
            len = std::max(len, kMinLength);
        }
        return std::min(len, remaining);
    }

    // Records a slice of `len` determinants is expected to yield at the rate
    // seen so far (0 before the first slice).
    std::uint64_t expected_records(std::uint64_t len) const {
        if (dets_seen_ == 0) return 0;
        const double e = static_cast<double>(records_seen_) / dets_seen_ * static_cast<double>(len);
        return e >= 1.8e19 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(e);
    }

    // Threads worth expanding a slice of `len` determinants with, at most
    // n_threads: enough for the determinants to expand (each costs
    // microseconds even when few of its children pass the threshold) and
    // for the records expected; small slices run on the calling thread.
    int slice_threads(std::uint64_t len, int n_threads) const {
        constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
        const std::int64_t records = static_cast<std::int64_t>(std::min(expected_records(len), kMax));
        const std::int64_t dets = static_cast<std::int64_t>(std::min(len, kMax));
        return std::min(n_threads, std::max(team_for_saved_work(records, kSavedRecords),
                                            team_for_saved_work(dets, kPoolSavedDets)));
    }

    void observe(std::uint64_t dets, std::uint64_t records) {
        dets_seen_ += dets;
        records_seen_ += records;
        last_len_ = std::max<std::uint64_t>(dets, 1);
    }

private:
    static constexpr std::uint64_t kMinLength = 8;
    // Candidate records whose expansion a split of a slice must save (see
    // team_for_saved_work; about a millisecond): two threads split 8,192
    // records, four 5,462.
    static constexpr std::int64_t kSavedRecords = 4096;
    // Records of a quarter of the available memory, read on first use.
    std::uint64_t memory_cap() const {
        if (!cap_read_) {
            cap_read_ = true;
            std::size_t avail = available_memory_bytes();
            if (comm_) avail = static_cast<std::size_t>(comm_->min(static_cast<double>(avail)));
            if (avail != 0) memory_cap_ = std::max<std::uint64_t>(avail / 4 / record_bytes_, 1);
        }
        return memory_cap_;
    }
    std::size_t record_bytes_ = 0;
    mutable bool cap_read_ = false;
    mutable std::uint64_t memory_cap_ = ~std::uint64_t{0};
    std::uint64_t dets_seen_ = 0;
    std::uint64_t records_seen_ = 0;
    std::uint64_t last_len_ = 1;
    History before_;
    dist::Communicator* comm_ = nullptr;
};

}  // namespace velnor_core
