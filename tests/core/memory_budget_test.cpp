#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fallback_notices.hpp"
#include "core/memory_budget.hpp"

using namespace velnor_core;
namespace fs = std::filesystem;

namespace {

// A folder of fake cgroup files under the test's temporary folder.
struct FakeCgroups {
    fs::path root;

    explicit FakeCgroups(const std::string& name) : root(fs::path(testing::TempDir()) / name) {
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~FakeCgroups() { fs::remove_all(root); }

    void write(const std::string& relative, const std::string& text) const {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string path(const std::string& relative) const { return (root / relative).string(); }
};

constexpr std::size_t kMiB = std::size_t(1) << 20;

}  // namespace

TEST(MemoryBudget, CgroupVersion2TakesTheLeastRoomUpTheTree) {
    const FakeCgroups fake("velnor_cgroup_v2");
    fake.write("proc_cgroup", "0::/outer/job\n");
    fake.write("tree/outer/memory.max", std::to_string(900 * kMiB) + "\n");
    fake.write("tree/outer/memory.current", std::to_string(700 * kMiB) + "\n");
    fake.write("tree/outer/job/memory.max", "max\n");
    fake.write("tree/outer/job/memory.current", std::to_string(600 * kMiB) + "\n");
    EXPECT_EQ(cgroup_room_bytes(fake.path("proc_cgroup"), fake.path("tree")), 200 * kMiB);
    // The job's own limit, when tighter, decides.
    fake.write("tree/outer/job/memory.max", std::to_string(650 * kMiB) + "\n");
    EXPECT_EQ(cgroup_room_bytes(fake.path("proc_cgroup"), fake.path("tree")), 50 * kMiB);
    // A cgroup over its limit has no room.
    fake.write("tree/outer/job/memory.current", std::to_string(700 * kMiB) + "\n");
    EXPECT_EQ(cgroup_room_bytes(fake.path("proc_cgroup"), fake.path("tree")), 0u);
}

TEST(MemoryBudget, CgroupVersion1ReadsTheMemoryHierarchy) {
    const FakeCgroups fake("velnor_cgroup_v1");
    fake.write("proc_cgroup", "5:cpuacct,cpu:/other\n4:memory:/batch/42\n0::/\n");
    fake.write("tree/memory/memory.limit_in_bytes", "9223372036854771712\n");  // unlimited
    fake.write("tree/memory/batch/42/memory.limit_in_bytes", std::to_string(512 * kMiB) + "\n");
    fake.write("tree/memory/batch/42/memory.usage_in_bytes", std::to_string(100 * kMiB) + "\n");
    EXPECT_EQ(cgroup_room_bytes(fake.path("proc_cgroup"), fake.path("tree")), 412 * kMiB);
}

TEST(MemoryBudget, NoCgroupLimitIsNoRoomLimit) {
    const FakeCgroups fake("velnor_cgroup_none");
    fake.write("proc_cgroup", "0::/user.slice\n");
    fake.write("tree/user.slice/memory.max", "max\n");
    EXPECT_FALSE(cgroup_room_bytes(fake.path("proc_cgroup"), fake.path("tree")).has_value());
    EXPECT_FALSE(cgroup_room_bytes(fake.path("missing"), fake.path("tree")).has_value());
}

TEST(MemoryBudget, AddressSpaceLimitBoundsTheAvailableMemory) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    const auto unlimited_room = address_space_room_bytes();
    if (old.rlim_cur == RLIM_INFINITY) {
        EXPECT_FALSE(unlimited_room.has_value());
    }
    // The mapped size plus 64 MiB: about 64 MiB of room.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + 64 * kMiB;
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit) GTEST_SKIP();
    rlimit tight = old;
    tight.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const auto room = address_space_room_bytes();
    const std::size_t available = available_memory_bytes();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    ASSERT_TRUE(room.has_value());
    EXPECT_LE(*room, 64 * kMiB);
    EXPECT_GT(*room, 32 * kMiB);
    EXPECT_LE(available, *room);
}

TEST(MemoryBudget, SaturatedEstimatesSayMoreThan) {
    EXPECT_EQ(format_gib(std::size_t(3) << 29), "1.50 GiB");
    EXPECT_EQ(format_gib(std::numeric_limits<std::size_t>::max()), "more than 17179869184 GiB");
}

TEST(MemoryBudget, AllocationFailuresStateTheEstimate) {
    try {
        within_memory_estimate(std::size_t(5) << 30, "the blocks", []() -> int {
            throw std::bad_alloc();
        });
        FAIL() << "no exception";
    } catch (const MemoryShortage& e) {
        EXPECT_STREQ(e.what(), "the blocks ran out of memory; it needs an estimated 5.00 GiB");
    }
    // A shortage raised further in keeps its own estimate.
    try {
        within_memory_estimate(1, "outer", []() -> int { throw MemoryShortage("inner", 1 << 30); });
        FAIL() << "no exception";
    } catch (const MemoryShortage& e) {
        EXPECT_STREQ(e.what(), "inner ran out of memory; it needs an estimated 1.00 GiB");
    }
    EXPECT_EQ(within_memory_estimate(1, "x", [] { return std::vector<int>(3, 7); }).size(), 3u);
}

TEST(MemoryBudget, RefusalsCarryTheEstimateAndTheRoom) {
    const FakeCgroups fake("velnor_meminfo_refusal");
    fake.write("meminfo", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
    const std::string meminfo = fake.path("meminfo");
    if (available_memory_bytes(meminfo) != std::size_t(1) << 30)
        GTEST_SKIP() << "a limit of the machine is tighter than the fake 1 GiB";
    try {
        require_memory(std::size_t(3) << 30, "the blocks", meminfo);
        FAIL() << "no exception";
    } catch (const MemoryLimitExceeded& e) {
        EXPECT_EQ(e.estimate_bytes(), std::size_t(3) << 30);
        EXPECT_EQ(e.available_bytes(), std::size_t(1) << 30);
        EXPECT_STREQ(e.what(),
                     "the blocks needs an estimated 3.00 GiB but only 1.00 GiB are available");
    }
    // Callers that knew only std::runtime_error still catch it.
    EXPECT_THROW(require_memory(std::size_t(2) << 30, "x", meminfo), std::runtime_error);
    EXPECT_NO_THROW(require_memory(std::size_t(1) << 30, "x", meminfo));
}

TEST(MemoryBudget, KeptMemoryLowersTheReadingOfItsOwnThread) {
    const FakeCgroups fake("velnor_meminfo_kept");
    fake.write("meminfo", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
    const std::string meminfo = fake.path("meminfo");
    const std::size_t gib = std::size_t(1) << 30;
    if (available_memory_bytes(meminfo) != gib)
        GTEST_SKIP() << "a limit of the machine is tighter than the fake 1 GiB";
    {
        const MemoryKept kept(100 * kMiB);
        EXPECT_EQ(available_memory_bytes(meminfo), gib - 100 * kMiB);
        EXPECT_THROW(require_memory(gib - 99 * kMiB, "x", meminfo), MemoryLimitExceeded);
        std::size_t other_thread = 0;
        std::thread([&] { other_thread = available_memory_bytes(meminfo); }).join();
        EXPECT_EQ(other_thread, gib);
        {
            // Nested scopes add up; keeping more than there is leaves a known
            // reading of 1 byte (0 would mean "unknown" and pass every check).
            const MemoryKept more(gib);
            EXPECT_EQ(available_memory_bytes(meminfo), 1u);
            EXPECT_THROW(require_memory(2, "x", meminfo), MemoryLimitExceeded);
        }
        EXPECT_EQ(available_memory_bytes(meminfo), gib - 100 * kMiB);
    }
    EXPECT_EQ(available_memory_bytes(meminfo), gib);
    // An unknown reading stays unknown, whatever is kept.
    if (!address_space_room_bytes() && !cgroup_room_bytes()) {
        const MemoryKept kept(kMiB);
        EXPECT_EQ(available_memory_bytes(fake.path("missing")), 0u);
    }
}

TEST(FallbackNotices, OncePerTopicWithinAScopeEveryTimeOutside) {
    testing::internal::CaptureStderr();
    FallbackNotices::report("cache", "outside 1");
    FallbackNotices::report("cache", "outside 2");
    {
        const FallbackNotices run;
        FallbackNotices::report("cache", "run A cache");
        FallbackNotices::report("order", "run A order");
        FallbackNotices::report("cache", "run A cache again");
        {
            const FallbackNotices inner;  // a run inside a run keeps its own record
            FallbackNotices::report("cache", "inner cache");
        }
        FallbackNotices::report("order", "run A order again");
    }
    {
        const FallbackNotices run;
        FallbackNotices::report("cache", "run B cache");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "outside 1\noutside 2\nrun A cache\nrun A order\ninner cache\nrun B cache\n");
}
