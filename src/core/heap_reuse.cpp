/*
 * Sets three glibc malloc options for the whole process, unless the environment already sets one
 * of its own.
 */
#include "core/heap_reuse.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velnor_core {

bool configure_heap_reuse() {
#if defined(__GLIBC__)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return false;
    for (const char* name :
         {"MALLOC_TOP_PAD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_MMAP_MAX_"})
        if (std::getenv(name) != nullptr) return false;
    constexpr int kMiB = 1 << 20;
    // The chain stops at the first option that mallopt refuses; those set before it stay in force
    // although the result is false.
    return mallopt(M_MMAP_THRESHOLD, 32 * kMiB) == 1 && mallopt(M_TRIM_THRESHOLD, 64 * kMiB) == 1 &&
           mallopt(M_TOP_PAD, 16 * kMiB) == 1;
#else
    return false;
#endif
}

}  // namespace velnor_core
