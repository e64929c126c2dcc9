// Resident set size of the running process.
#pragma once

#include <cstdint>
#include <string>

namespace velnor_core {

// Resident memory in whole MiB, read from the second field (pages of 4096
// bytes) of the statm file; 0 when it cannot be read. Never throws.
std::uint64_t read_statm_rss_mb(const std::string& statm_path = "/proc/self/statm") noexcept;

// Resident memory in MiB from the "VmRSS:" line (kB) of the status file; 0.0
// when the file, the line or a usable number is missing. Never throws.
double current_rss_mb(const std::string& status_path = "/proc/self/status") noexcept;

// The process's peak resident memory in MiB, from the "VmHWM:" line, read
// like current_rss_mb.
double peak_rss_mb(const std::string& status_path = "/proc/self/status") noexcept;

}  // namespace velnor_core
