/*
 * Checks that configure_heap_reuse reports success only when the allocator takes options and the
 * environment holds no malloc setting of the user's. The environment is shared by the whole
 * process, so a guard object clears the relevant variables first and puts them back at the end,
 * and the test sets one at a time in between.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/heap_reuse.hpp"

namespace {

const std::vector<std::string> kAllocatorVariables = {
    "GLIBC_TUNABLES", "MALLOC_TOP_PAD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_",
    "MALLOC_MMAP_MAX_"};

// Clears the allocator's variables for the test and restores them after it.
class SavedAllocatorEnvironment {
public:
    SavedAllocatorEnvironment() {
        for (const std::string& name : kAllocatorVariables) {
            const char* v = std::getenv(name.c_str());
            // nullopt records a variable that was unset, which differs from one set to an empty
            // text; the destructor relies on this to choose between setenv and unsetenv.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name.c_str());
        }
    }
    ~SavedAllocatorEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whether the allocator in use takes glibc's options at all (a sanitizer's
// allocator, for one, refuses them).
bool allocator_takes_options() {
#if defined(__GLIBC__)
    // mallopt returns 1 on success. This is a real call, so where it succeeds it also changes the
    // top padding of the test process to 16 MiB.
    return mallopt(M_TOP_PAD, 16 << 20) == 1;
#else
    return false;
#endif
}

TEST(HeapReuse, LeavesTheAllocatorOptionsTheUserSetAlone) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the settings are glibc's";
#endif
    SavedAllocatorEnvironment guard;
    const bool takes = allocator_takes_options();
    struct Case {
        const char* name;
        const char* value;
        // The result expected if the allocator takes options. GLIBC_TUNABLES blocks the settings
        // only when it names a malloc one: the cpu entry alone leaves this true, and adding
        // glibc.malloc.top_pad makes it false.
        bool applied;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},
        {"GLIBC_TUNABLES", "glibc.cpu.x86_rep_movsb_threshold=4096", true},
        {"GLIBC_TUNABLES", "glibc.cpu.x86_rep_movsb_threshold=4096:glibc.malloc.top_pad=0", false},
        {"MALLOC_TOP_PAD_", "0", false},
        {"MALLOC_TRIM_THRESHOLD_", "131072", false},
        {"MALLOC_MMAP_THRESHOLD_", "131072", false},
        {"MALLOC_MMAP_MAX_", "0", false},
    };
    for (const Case& c : cases) {
        if (c.name) setenv(c.name, c.value, 1);
        EXPECT_EQ(velnor_core::configure_heap_reuse(), c.applied && takes)
            << (c.name ? c.name : "no variable") << "=" << (c.value ? c.value : "");
        if (c.name) unsetenv(c.name);
    }
}

}  // namespace
