// Restores a stream's format (flags, precision, fill) when leaving a scope,
// so a log line that changes the number format does not change later lines.
#pragma once

#include <ios>

namespace velnor_core {

class StreamFormatGuard {
public:
    explicit StreamFormatGuard(std::ios& s)
        : stream_(s), flags_(s.flags()), precision_(s.precision()), fill_(s.fill()) {}
    ~StreamFormatGuard() {
        stream_.flags(flags_);
        stream_.precision(precision_);
        stream_.fill(fill_);
    }
    StreamFormatGuard(const StreamFormatGuard&) = delete;
    StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

private:
    std::ios& stream_;
    std::ios::fmtflags flags_;
    std::streamsize precision_;
    char fill_;
};

}  // namespace velnor_core
