// Available-memory checks for paths that allocate on large scales.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/saturating.hpp"

namespace velnor_core {

// Working sets up to this size skip reading the available memory, which
// opens several files and would cost small kernels more than their work.
inline constexpr std::size_t kUncheckedWorkingSetBytes = std::size_t{64} << 20;

// Memory the process can still take, in bytes: the least of MemAvailable (of
// the given meminfo file), the room left under the address-space limit
// (RLIMIT_AS) and the room left under the memory limits of the process's
// cgroup and of every cgroup above it, less what MemoryKept scopes of the
// calling thread hold back (at least 1 then). MemAvailable and the cgroup
// room are first lowered by what UntouchedMemory scopes of the thread report.
// 0 when none of them can be read.
std::size_t available_memory_bytes(const std::string& meminfo_path = "/proc/meminfo");

// Memory that later work of the caller will need: while a scope lives, the
// available memory of its thread reads `bytes` less, so that an optional
// structure built meanwhile leaves that room. Nested scopes add up.
class MemoryKept {
public:
    explicit MemoryKept(std::size_t bytes);
    ~MemoryKept();
    // What the scopes of the calling thread hold back.
    static std::size_t held();
    MemoryKept(const MemoryKept&) = delete;
    MemoryKept& operator=(const MemoryKept&) = delete;

private:
    std::size_t bytes_;
};

// Inside a scope runs the work that the MemoryKept scopes of its thread hold
// memory for: until it ends, nothing is held back.
class KeptMemoryInUse {
public:
    KeptMemoryInUse();
    ~KeptMemoryInUse();
    KeptMemoryInUse(const KeptMemoryInUse&) = delete;
    KeptMemoryInUse& operator=(const KeptMemoryInUse&) = delete;

private:
    std::size_t held_;
};

// Pages that structures of the calling thread have mapped but not yet
// written: the kernel charges a page to the cgroup, and takes it from
// MemAvailable, only when it is first touched, while the address-space limit
// counts it from the mapping on. While a scope lives, `untouched()` (read at
// every reading of the available memory on its thread) lowers those two
// readings. Nested scopes add up.
class UntouchedMemory {
public:
    explicit UntouchedMemory(std::function<std::size_t()> untouched);
    ~UntouchedMemory();
    UntouchedMemory(const UntouchedMemory&) = delete;
    UntouchedMemory& operator=(const UntouchedMemory&) = delete;

    // The sum over the scopes of the calling thread.
    static std::size_t bytes();

private:
    std::function<std::size_t()> untouched_;
    UntouchedMemory* outer_;
};

// The parts of available_memory_bytes; empty when unknown or unlimited.
std::optional<std::size_t> meminfo_available_bytes(const std::string& meminfo_path);
std::optional<std::size_t> address_space_room_bytes();
// From the process's entries in `proc_cgroup`, under the hierarchies mounted
// at `cgroup_root`, least over the process's cgroup and its ancestors: the
// limit less the usage, the usage less the page cache the kernel can drop
// under the limit (memory.stat). Version 2: memory.max - memory.current,
// less inactive_file and the active file pages that are neither mapped,
// dirty nor under writeback. Version 1: memory.limit_in_bytes -
// memory.usage_in_bytes, less total_inactive_file.
std::optional<std::size_t> cgroup_room_bytes(const std::string& proc_cgroup = "/proc/self/cgroup",
                                             const std::string& cgroup_root = "/sys/fs/cgroup");

// Bytes the heap takes for a block of `bytes`: glibc's 8-byte header, in
// 16-byte steps, 32 at least; 0 for no block.
inline std::size_t heap_block_bytes(std::size_t bytes) {
    if (bytes == 0) return 0;
    const std::size_t sum = sat_add<std::size_t>(bytes, 23);
    const std::size_t padded = sum == SIZE_MAX ? sum : sum & ~std::size_t{15};
    return padded < 32 ? 32 : padded;
}

// Bytes of a std::vector holding `count` elements of `size` bytes in a block
// of exactly that capacity: its header and its heap block.
inline std::size_t vector_bytes(std::size_t count, std::size_t size) {
    return sat_add(heap_block_bytes(sat_mul(count, size)), sizeof(std::vector<char>));
}

// A double returned to Python in a list: its float object (24 bytes, taking
// 32 in the allocator's 16-byte size classes) and its 8-byte list slot.
inline constexpr std::size_t kPythonFloatInListBytes = 40;

// "243.0 MiB" below 1 GiB, "12.34 GiB" from there; a saturated size
// (SIZE_MAX) reads "more than 17179869184 GiB".
std::string format_memory(std::size_t bytes);

// Two sizes as format_memory prints them, with as many more decimals as it
// takes for different sizes to read differently.
std::pair<std::string, std::string> format_memory_pair(std::size_t a, std::size_t b);

// An estimate refused before allocating because it exceeds the available
// memory (the message names what MemoryKept scopes of the thread hold back).
// Python sees RuntimeError; work with a slower path that needs less catches
// it and takes that path.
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

// Throws MemoryLimitExceeded (or the subclass Refusal) naming `what`, the
// estimate and the available memory when the estimate exceeds it (when
// nothing can be read, it passes).
template <class Refusal = MemoryLimitExceeded>
void require_memory(std::size_t estimate_bytes, const std::string& what,
                    const std::string& meminfo_path = "/proc/meminfo") {
    const std::size_t avail = available_memory_bytes(meminfo_path);
    if (avail != 0 && estimate_bytes > avail) throw Refusal(what, estimate_bytes, avail);
}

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
