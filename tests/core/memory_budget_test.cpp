/*
 * Tests how the engine measures available memory, estimates what containers need, and refuses or
 * reports work that does not fit. Readings come from a meminfo file, the cgroup tree and the
 * address-space limit, and the tightest decides. Fake files stand in for the first two, while the
 * address-space tests change the real limit of the process and must restore it. Scoped objects
 * lower the readings of their own thread while they live, and the last test covers notices that
 * are likewise limited by scope.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "core/fallback_notices.hpp"
#include "core/flat_hash.hpp"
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
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the code under test reads it. A second write to the same path replaces the first.
        std::ofstream(path) << text;
    }
    std::string path(const std::string& relative) const { return (root / relative).string(); }
};

constexpr std::size_t kMiB = std::size_t(1) << 20;

// A fake meminfo with 1 GiB available, in `fake`; its path.
std::string one_gib_meminfo(const FakeCgroups& fake) {
    // 1048576 kB is 2^20 KiB, exactly 1 GiB, so readings can be compared for equality.
    fake.write("meminfo", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
    return fake.path("meminfo");
}

// An address-space limit `room` above the process's mapped size.
rlim_t address_limit_with_room(std::size_t room) {
    // RLIMIT_AS bounds the total mapped size, not resident memory, so the room has to be added to
    // what is already mapped. With 4096-byte pages, a count of 50000 gives 204800000 bytes plus
    // room.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;  // the first field is the mapped size in pages
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + room;
}

}  // namespace

TEST(MemoryBudget, CgroupVersion2TakesTheLeastRoomUpTheTree) {
    const FakeCgroups fake("velnor_cgroup_v2");
    // The path after 0:: is looked up under the tree. The job itself has no limit at first (max),
    // so its parent decides: 900 - 700 = 200 MiB.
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
    // 700 MiB used against a limit of 650 must give 0; a plain unsigned subtraction would wrap to
    // a huge room.
    EXPECT_EQ(cgroup_room_bytes(fake.path("proc_cgroup"), fake.path("tree")), 0u);
}

TEST(MemoryBudget, CgroupVersion1ReadsTheMemoryHierarchy) {
    const FakeCgroups fake("velnor_cgroup_v1");
    // Only the line with the memory controller counts, here the second, and its path is taken
    // under tree/memory. The job's room is 512 - 100 = 412 MiB; the limit at the top is close to
    // 2^63 and does not bind.
    fake.write("proc_cgroup", "5:cpuacct,cpu:/other\n4:memory:/batch/42\n0::/\n");
    fake.write("tree/memory/memory.limit_in_bytes", "9223372036854771712\n");  // unlimited
    fake.write("tree/memory/batch/42/memory.limit_in_bytes", std::to_string(512 * kMiB) + "\n");
    fake.write("tree/memory/batch/42/memory.usage_in_bytes", std::to_string(100 * kMiB) + "\n");
    EXPECT_EQ(cgroup_room_bytes(fake.path("proc_cgroup"), fake.path("tree")), 412 * kMiB);
}

// Page cache the kernel drops under a limit is room, at every level: version
// 2 counts inactive_file and the active file pages that are neither mapped,
// dirty nor under writeback; version 1 counts total_inactive_file.
TEST(MemoryBudget, ReclaimablePageCacheIsRoom) {
    struct Case {
        const char* name;
        const char* proc_cgroup;
        const char* job;   // the job's folder under the fake root
        const char* outer; // its parent's
        const char* limit_file;
        const char* usage_file;
        // An empty text means that no memory.stat is written, and that level then counts as having
        // no reclaimable cache.
        std::string job_stat, outer_stat;
        std::size_t room_mib;
    };
    const auto mib = [](int n) { return std::to_string(n * kMiB); };
    // In the second case 50 - 40 - 40 is negative, so the active part must count as 0 and not
    // wrap. In the version 1 case the job has 1000 - (900 - 300) = 400 MiB and its parent 2000 -
    // (1500 - 100) = 600, so the job decides.
    const Case cases[] = {
        // job: 1000 - (900 - 300 - (200 - 50 - 20 - 10)) = 520; outer: 2000 - (1500 - 100) = 600
        {"v2 inactive and active", "0::/outer/job\n", "tree/outer/job", "tree/outer", "memory.max",
         "memory.current",
         "anon 100\ninactive_file " + mib(300) + "\nactive_file " + mib(200) + "\nfile_mapped " +
             mib(50) + "\nfile_dirty " + mib(20) + "\nfile_writeback " + mib(10) + "\n",
         "inactive_file " + mib(100) + "\n", 520},
        // active pages all mapped or dirty: the inactive ones only,
        // 1000 - (900 - 100); the outer level has no page cache: 2000 - 1500
        {"v2 held active pages", "0::/outer/job\n", "tree/outer/job", "tree/outer", "memory.max",
         "memory.current",
         "inactive_file " + mib(100) + "\nactive_file " + mib(50) + "\nfile_mapped " + mib(40) +
             "\nfile_dirty " + mib(40) + "\n",
         "", 200},
        // more cache than usage leaves the whole limit
        {"v2 cache beyond usage", "0::/outer/job\n", "tree/outer/job", "tree/outer", "memory.max",
         "memory.current", "inactive_file " + mib(2000) + "\n", "inactive_file " + mib(2000) + "\n",
         1000},
        // version 1 reads total_inactive_file (hierarchical), not inactive_file
        {"v1", "4:memory:/outer/job\n", "tree/memory/outer/job", "tree/memory/outer",
         "memory.limit_in_bytes", "memory.usage_in_bytes",
         "inactive_file " + mib(800) + "\ntotal_inactive_file " + mib(300) +
             "\ntotal_active_file " + mib(200) + "\n",
         "total_inactive_file " + mib(100) + "\n", 400},
    };
    for (const Case& c : cases) {
        // Made anew for each case and removed at the end of the iteration, so the memory.stat of
        // one case cannot reach the next.
        const FakeCgroups fake("velnor_cgroup_cache");
        fake.write("proc_cgroup", c.proc_cgroup);
        // Limits and usage are shared by the cases. Without any cache the room would be 1000 - 900
        // = 100 MiB, so a larger result comes from memory.stat.
        fake.write(std::string(c.job) + "/" + c.limit_file, mib(1000) + "\n");
        fake.write(std::string(c.job) + "/" + c.usage_file, mib(900) + "\n");
        fake.write(std::string(c.outer) + "/" + c.limit_file, mib(2000) + "\n");
        fake.write(std::string(c.outer) + "/" + c.usage_file, mib(1500) + "\n");
        if (!c.job_stat.empty()) fake.write(std::string(c.job) + "/memory.stat", c.job_stat);
        if (!c.outer_stat.empty()) fake.write(std::string(c.outer) + "/memory.stat", c.outer_stat);
        EXPECT_EQ(cgroup_room_bytes(fake.path("proc_cgroup"), fake.path("tree")),
                  c.room_mib * kMiB)
            << c.name;
    }
}

TEST(MemoryBudget, NoCgroupLimitIsNoRoomLimit) {
    const FakeCgroups fake("velnor_cgroup_none");
    fake.write("proc_cgroup", "0::/user.slice\n");
    fake.write("tree/user.slice/memory.max", "max\n");
    // No limit is an absent value, distinct from 0, which means a limit with no room left. A
    // missing cgroup file gives the same answer.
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
    // About 64 MiB of room.
    const rlim_t limit = address_limit_with_room(64 * kMiB);
    // A soft limit cannot exceed the hard one, so with a lower hard limit the test cannot be set
    // up.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit) GTEST_SKIP();
    rlimit tight = old;
    tight.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    // Both readings are taken and the old limit is restored before they are judged: a failed
    // ASSERT returns at once and would leave later tests short of address space.
    const auto room = address_space_room_bytes();
    const std::size_t available = available_memory_bytes();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    ASSERT_TRUE(room.has_value());
    EXPECT_LE(*room, 64 * kMiB);
    // The lower bound is loose because the process may map more memory after the limit was
    // computed.
    EXPECT_GT(*room, 32 * kMiB);
    EXPECT_LE(available, *room);
}

TEST(MemoryBudget, SizesReadInMiBBelowAGiBWithTheDigitsThatTellThemApart) {
    EXPECT_EQ(format_memory(std::size_t(3) << 29), "1.50 GiB");
    EXPECT_EQ(format_memory(std::size_t(243) << 20), "243.0 MiB");
    EXPECT_EQ(format_memory(0), "0.0 MiB");
    // 2^64 bytes are 17179869184 GiB. The largest size_t is also where an overflowing vector_bytes
    // estimate ends up, so it is worded as a bound and not as a figure.
    EXPECT_EQ(format_memory(std::numeric_limits<std::size_t>::max()), "more than 17179869184 GiB");
    using P = std::pair<std::string, std::string>;
    // Digits are added until the two texts differ. 140000000 and 139990000 bytes are about 133.514
    // and 133.505 MiB: one decimal gives 133.5 twice, two tell them apart. Equal sizes keep the
    // short form, and the unit is chosen for each size on its own.
    const struct {
        std::size_t a, b;
        P texts;
    } pairs[] = {
        {140000000, 139990000, {"133.51 MiB", "133.50 MiB"}},  // "0.13 GiB" both, once
        {std::size_t(100) << 20, (std::size_t(100) << 20) - 1, {"100.000000 MiB", "99.999999 MiB"}},
        {std::size_t(5) << 30, (std::size_t(5) << 30) + (std::size_t(1) << 20),
         {"5.000 GiB", "5.001 GiB"}},
        {std::size_t(3) << 29, std::size_t(300) << 20, {"1.50 GiB", "300.0 MiB"}},
        {7, 7, {"0.0 MiB", "0.0 MiB"}},
        {8, 7, {"0.000008 MiB", "0.000007 MiB"}},
    };
    for (const auto& p : pairs) EXPECT_EQ(format_memory_pair(p.a, p.b), p.texts) << p.a;
}

TEST(MemoryBudget, ContainerEstimatesBoundWhatTheContainersTake) {
    EXPECT_EQ(heap_block_bytes(0), 0u);
    // The figures fit blocks with 8 bytes of overhead, rounded up to 16 and never below 32: 24 + 8
    // = 32, while 25 + 8 = 33 goes to 48.
    EXPECT_EQ(heap_block_bytes(1), 32u);
    EXPECT_EQ(heap_block_bytes(24), 32u);
    EXPECT_EQ(heap_block_bytes(25), 48u);
    EXPECT_EQ(vector_bytes(100, 4), sizeof(std::vector<int>) + 416);
    // The product would overflow, so the result stays at the largest value; a wrapped, small one
    // could pass a memory check.
    EXPECT_EQ(vector_bytes(std::numeric_limits<std::size_t>::max(), 8),
              std::numeric_limits<std::size_t>::max());
    for (const std::size_t n : {0, 1, 15, 1000, 123457}) {
        FlatSet<std::uint64_t, MixedSpinStringHash> set;
        set.reserve(n);
        const std::size_t slots = set.bucket_count() * (sizeof(std::uint64_t) + 1);
        // The estimate must cover the real table, at one key and one extra byte per slot, yet stay
        // within twice that plus 1 KiB so that it does not refuse work that fits.
        EXPECT_LE(slots, flat_table_bytes<decltype(set)>(n)) << n;
        EXPECT_GE(2 * slots + 1024, flat_table_bytes<decltype(set)>(n)) << n;
    }
}

TEST(MemoryBudget, AllocationFailuresStateTheEstimate) {
    try {
        // A std::bad_alloc from the callable comes out as a MemoryShortage that carries the name
        // and the estimate.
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
    const std::string meminfo = one_gib_meminfo(fake);
    // The reading is the least of several sources, so a real limit of the machine can undercut the
    // fake file and spoil the exact comparisons.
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
    const std::string meminfo = one_gib_meminfo(fake);
    const std::size_t gib = std::size_t(1) << 30;
    if (available_memory_bytes(meminfo) != gib)
        GTEST_SKIP() << "a limit of the machine is tighter than the fake 1 GiB";
    {
        const MemoryKept kept(100 * kMiB);
        EXPECT_EQ(available_memory_bytes(meminfo), gib - 100 * kMiB);
        try {
            // This asks for 1024 - 99 = 925 MiB when 1024 - 100 = 924 are left. It would fit
            // without the kept part, which is why the message names that part as well.
            require_memory(gib - 99 * kMiB, "x", meminfo);
            ADD_FAILURE() << "no exception";
        } catch (const MemoryLimitExceeded& e) {
            EXPECT_STREQ(e.what(), "x needs an estimated 925.0 MiB but only 924.0 MiB are "
                                   "available beside the 100.0 MiB kept for the work that follows");
        }
        std::size_t other_thread = 0;
        // A new thread sees the full 1 GiB, so the kept amount belongs to the thread that made it.
        // The join comes before the comparison, so other_thread is not read while it is being
        // written.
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
        // With the meminfo file missing and no other limit there is no source at all, and
        // subtracting must not turn the unknown 0 into the 1-byte floor.
        const MemoryKept kept(kMiB);
        EXPECT_EQ(available_memory_bytes(fake.path("missing")), 0u);
    }
}

// Mapped pages not yet touched lower the readings that do not count them yet
// (MemAvailable, the cgroup), not the address-space room, which does.
TEST(MemoryBudget, UntouchedPagesLowerTheReadingsThatDoNotCountThem) {
    const FakeCgroups fake("velnor_meminfo_untouched");
    const std::string meminfo = one_gib_meminfo(fake);
    const std::size_t gib = std::size_t(1) << 30;
    if (available_memory_bytes(meminfo) != gib)
        GTEST_SKIP() << "a limit of the machine is tighter than the fake 1 GiB";
    std::size_t pending = 100 * kMiB;
    {
        // The callable is called again at later readings and refers to pending, so pending must
        // outlive this object; declaring it in the outer scope ensures that.
        const UntouchedMemory untouched([&] { return pending; });
        EXPECT_EQ(available_memory_bytes(meminfo), gib - 100 * kMiB);
        pending = 40 * kMiB;  // read again at every reading
        EXPECT_EQ(available_memory_bytes(meminfo), gib - 40 * kMiB);
        {
            // Untouched and kept amounts add up, here well past 1 GiB, and share the 1-byte floor.
            const UntouchedMemory more([] { return 2 * gib; });
            const MemoryKept kept(kMiB);
            EXPECT_EQ(available_memory_bytes(meminfo), 1u);
        }
        std::size_t other_thread = 0;
        std::thread([&] { other_thread = available_memory_bytes(meminfo); }).join();
        EXPECT_EQ(other_thread, gib);

        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
        const rlim_t limit = address_limit_with_room(64 * kMiB);
        if (old.rlim_max == RLIM_INFINITY || old.rlim_max >= limit) {
            // Two readings under one limit tell the sources apart. First MemAvailable less pending
            // is 8 MiB, below the roughly 64 MiB of address space, and decides. Then it is 1024 -
            // 100 = 924 MiB and the address space decides; taking 100 off that as well would have
            // hit the floor.
            pending = gib - 8 * kMiB;  // leaves 8 MiB of MemAvailable
            rlimit tight = old;
            tight.rlim_cur = limit;
            ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
            const std::size_t low = available_memory_bytes(meminfo);
            pending = 100 * kMiB;
            const std::size_t as_room = available_memory_bytes(meminfo);
            ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
            EXPECT_EQ(low, 8 * kMiB);
            EXPECT_GT(as_room, 32 * kMiB);  // the address-space room, not lowered
            EXPECT_LE(as_room, 64 * kMiB);
        }
    }
    EXPECT_EQ(available_memory_bytes(meminfo), gib);
}

TEST(FallbackNotices, OncePerTopicWithinAScopeEveryTimeOutside) {
    // The notices go to stderr, so capturing it lets one comparison at the end check both their
    // number and their order.
    testing::internal::CaptureStderr();
    FallbackNotices::report("cache", "outside 1");
    FallbackNotices::report("cache", "outside 2");
    {
        const FallbackNotices run;
        FallbackNotices::report("cache", "run A cache");
        FallbackNotices::report("order", "run A order");
        FallbackNotices::report("cache", "run A cache again");
        {
            // The new object starts with an empty record, so cache is reported again although the
            // outer one has it. Once it ends the outer record is in force again, and order stays
            // silent.
            const FallbackNotices inner;  // a run inside a run keeps its own record
            FallbackNotices::report("cache", "inner cache");
        }
        FallbackNotices::report("order", "run A order again");
    }
    {
        const FallbackNotices run;
        // The record of run A ended with its object, so the same topic is reported once more.
        FallbackNotices::report("cache", "run B cache");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "outside 1\noutside 2\nrun A cache\nrun A order\ninner cache\nrun B cache\n");
}
