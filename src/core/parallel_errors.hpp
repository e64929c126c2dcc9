// Keeps exceptions inside OpenMP regions: the first exception thrown by any
// thread is stored, later work is skipped, and rethrow() raises it on the
// calling thread once the region has ended.
//
//   ParallelErrors errors;
//   #pragma omp parallel for num_threads(n_threads)
//   for (long i = 0; i < n; ++i) {
//       if (errors.stopped()) continue;
//       errors.run([&] { work(i); });
//   }
//   errors.rethrow();
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace velnor_core {

class ParallelErrors {
public:
    template <class F>
    void run(F&& f) noexcept {
        if (stopped()) return;
        try {
            f();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!first_) first_ = std::current_exception();
            stop_.store(true, std::memory_order_relaxed);
        }
    }
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
    void rethrow() {
        if (first_) {
            std::exception_ptr e = first_;
            first_ = nullptr;
            stop_.store(false);
            std::rethrow_exception(e);
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::exception_ptr first_;
};

}  // namespace velnor_core
