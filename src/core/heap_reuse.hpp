// Heap settings for a process that runs the engine's parallel builds.
#pragma once

namespace velnor_core {

// Keeps freed heap memory for reuse: blocks up to 32 MB come from the heap,
// whose top is handed back to the kernel only past 64 MB, and then down to
// 16 MB. Otherwise the many short-lived arrays of the builds are returned and
// faulted in again, and each return stalls the process's other threads.
// Does nothing off glibc, or when the environment sets the allocator's own
// options (glibc.malloc entries in GLIBC_TUNABLES, or MALLOC_TOP_PAD_,
// MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_, MALLOC_MMAP_MAX_).
// Returns whether the settings were applied.
bool configure_heap_reuse();

}  // namespace velnor_core
