// Progress lines of the GPU-helper kernels: "  [tag] message (1.2s)" on the
// process's standard output, flushed after each line; the seconds count from
// the log's creation (steady clock).
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace velnor_core {

class ProgressLog {
public:
    ProgressLog(const char* tag, bool verbose)
        : tag_(tag), verbose_(verbose), start_(std::chrono::steady_clock::now()) {}

    bool verbose() const { return verbose_; }

    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    // Formats the message with printf rules and prints the line when verbose.
    __attribute__((format(printf, 2, 3))) void line(const char* format, ...) const {
        if (!verbose_) return;
        char message[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        std::printf("  [%s] %s (%.1fs)\n", tag_, message, elapsed());
        std::fflush(stdout);
    }

private:
    const char* tag_;
    bool verbose_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace velnor_core
