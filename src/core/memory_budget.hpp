// Available-memory checks for paths that allocate on large scales.
#pragma once

#include <cstddef>
#include <string>

namespace velnor_core {

// MemAvailable of the given meminfo file in bytes, or 0 when it cannot be read.
std::size_t available_memory_bytes(const std::string& meminfo_path = "/proc/meminfo");

// Throws std::runtime_error naming `what` and the estimate when the estimate
// exceeds the available memory (an unreadable meminfo passes).
void require_memory(std::size_t estimate_bytes, const std::string& what,
                    const std::string& meminfo_path = "/proc/meminfo");

// Largest thread count t in [1, requested] with base + t * per_thread within
// the available memory; throws like require_memory when even one thread does
// not fit.
int threads_within_memory(int requested, std::size_t base_bytes, std::size_t per_thread_bytes,
                          const std::string& what,
                          const std::string& meminfo_path = "/proc/meminfo");

}  // namespace velnor_core
