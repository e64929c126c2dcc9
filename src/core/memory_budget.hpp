// Available-memory checks for paths that allocate on large scales.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace velnor_core {

// Working sets up to this size skip reading the available memory, which
// opens several files and would cost small kernels more than their work.
inline constexpr std::size_t kUncheckedWorkingSetBytes = std::size_t{64} << 20;

// Memory the process can still take, in bytes: the least of MemAvailable (of
// the given meminfo file), the room left under the address-space limit
// (RLIMIT_AS) and the room left under the memory limits of the process's
// cgroup and of every cgroup above it, less what MemoryKept scopes of the
// calling thread hold back (at least 1 then). 0 when none of them can be read.
std::size_t available_memory_bytes(const std::string& meminfo_path = "/proc/meminfo");

// Memory that later work of the caller will need: while a scope lives, the
// available memory of its thread reads `bytes` less, so that an optional
// structure built meanwhile leaves that room. Nested scopes add up.
class MemoryKept {
public:
    explicit MemoryKept(std::size_t bytes);
    ~MemoryKept();
    MemoryKept(const MemoryKept&) = delete;
    MemoryKept& operator=(const MemoryKept&) = delete;

private:
    std::size_t bytes_;
};

// The parts of available_memory_bytes; empty when unknown or unlimited.
std::optional<std::size_t> meminfo_available_bytes(const std::string& meminfo_path);
std::optional<std::size_t> address_space_room_bytes();
// From the process's entries in `proc_cgroup`, under the hierarchies mounted
// at `cgroup_root`: memory.max - memory.current (version 2) or
// memory.limit_in_bytes - memory.usage_in_bytes (version 1), least over the
// process's cgroup and its ancestors.
std::optional<std::size_t> cgroup_room_bytes(const std::string& proc_cgroup = "/proc/self/cgroup",
                                             const std::string& cgroup_root = "/sys/fs/cgroup");

// A double returned to Python in a list: its float object (24 bytes, taking
// 32 in the allocator's 16-byte size classes) and its 8-byte list slot.
inline constexpr std::size_t kPythonFloatInListBytes = 40;

// "12.34 GiB" (two decimals); a saturated size (SIZE_MAX) reads "more than
// 17179869184 GiB".
std::string format_gib(std::size_t bytes);

// An estimate refused before allocating because it exceeds the available
// memory. Python sees RuntimeError; work with a slower path that needs less
// catches it and takes that path.
class MemoryLimitExceeded : public std::runtime_error {
public:
    MemoryLimitExceeded(const std::string& what, std::size_t estimate_bytes,
                        std::size_t available_bytes);
    std::size_t estimate_bytes() const noexcept { return estimate_; }
    std::size_t available_bytes() const noexcept { return available_; }

private:
    std::size_t estimate_;
    std::size_t available_;
};

// Throws MemoryLimitExceeded naming `what`, the estimate and the available
// memory when the estimate exceeds it (when nothing can be read, it passes).
void require_memory(std::size_t estimate_bytes, const std::string& what,
                    const std::string& meminfo_path = "/proc/meminfo");

// Largest thread count t in [1, requested] with base + t * per_thread within
// the available memory; throws like require_memory when even one thread does
// not fit.
int threads_within_memory(int requested, std::size_t base_bytes, std::size_t per_thread_bytes,
                          const std::string& what,
                          const std::string& meminfo_path = "/proc/meminfo");

// An allocation failed although the estimate passed (the memory went to
// others meanwhile, or a limit could not be read). what() names the work and
// its estimate; Python sees MemoryError.
class MemoryShortage : public std::bad_alloc {
public:
    MemoryShortage(const std::string& what, std::size_t estimate_bytes);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Runs f(); a std::bad_alloc from it becomes MemoryShortage(what, estimate).
template <class F>
decltype(auto) within_memory_estimate(std::size_t estimate_bytes, const std::string& what, F&& f) {
    try {
        return f();
    } catch (const MemoryShortage&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw MemoryShortage(what, estimate_bytes);
    }
}

}  // namespace velnor_core
