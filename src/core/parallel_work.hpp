// Team sizes for parallel work that pays for its threads. Opening a region
// costs a fork, a join and its barriers; when other busy processes share the
// cores, a spinning wait turns each of them into a stall of a scheduler time
// slice. Work below a few hundred microseconds per thread therefore runs on
// the calling thread, and work inside an active region (an outer loop that
// already owns the threads) runs serially.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>

namespace velnor_core {

// Threads for `work` units when each thread should get at least `per_thread`
// of them: between 1 and max_threads; 1 inside an active parallel region.
inline int threads_for_work(std::int64_t work, std::int64_t per_thread,
                            int max_threads = omp_get_max_threads()) {
    if (max_threads <= 1 || omp_in_parallel()) return 1;
    const std::int64_t by_work = work / std::max<std::int64_t>(per_thread, 1);
    return static_cast<int>(std::clamp<std::int64_t>(by_work, 1, max_threads));
}

// The whole team (max_threads) for work that pays for at least two threads'
// shares of `per_thread` units, else 1; 1 inside an active parallel region.
// For kernels that open many regions one after another: a region with fewer
// threads than the one before ends the pool threads it leaves out (libgomp),
// and the next full region starts them again, which costs more than the
// smaller shares of a full team.
inline int team_for_work(std::int64_t work, std::int64_t per_thread,
                         int max_threads = omp_get_max_threads()) {
    return threads_for_work(work, per_thread, max_threads) > 1 ? max_threads : 1;
}

// Whether splitting `work` over max_threads threads saves the time of at
// least `saved` units (see team_for_saved_work), wherever it is called from.
inline bool split_saves(std::int64_t work, std::int64_t saved, int max_threads) {
    if (max_threads <= 1) return false;
    const double kept = 1.0 / static_cast<double>(max_threads);
    return static_cast<double>(work) * (1.0 - kept) >= static_cast<double>(saved);
}

// The whole team (max_threads) for work whose split saves the time of at
// least `saved` units, else 1; 1 inside an active parallel region. A split
// over t threads saves (1 - 1/t) of the work and costs a fork and a join
// (on a shared machine, a wait for the scheduler) that do not shrink with
// t, so more threads split smaller work: two threads from 2 x saved units
// on, four from 4/3 x saved.
inline int team_for_saved_work(std::int64_t work, std::int64_t saved,
                               int max_threads = omp_get_max_threads()) {
    if (omp_in_parallel()) return 1;
    return split_saves(work, saved, max_threads) ? max_threads : 1;
}

// Eigen's matrix products spread themselves over the OpenMP threads unless
// they run in a team of two or more threads. While alive, this keeps the
// calling thread's products (and any team it opens) to one thread, for
// small products that would otherwise pay a fork and a join each.
class SerialTeams {
public:
    SerialTeams() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SerialTeams() { omp_set_num_threads(saved_); }
    SerialTeams(const SerialTeams&) = delete;
    SerialTeams& operator=(const SerialTeams&) = delete;

private:
    int saved_;
};

}  // namespace velnor_core
