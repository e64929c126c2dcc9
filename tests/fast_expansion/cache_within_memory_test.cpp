// A connection cache that does not fit beside the work that is to use it:
// nothing is built, and the shortage states the cache the build would have
// made.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <omp.h>

#include "core/fallback_notices.hpp"
#include "core/memory_budget.hpp"
#include "fast_expansion/cache_within_memory.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

namespace {

template <class P>
class CacheWithinMemory : public ::testing::Test {};
TYPED_TEST_SUITE(CacheWithinMemory, FeWidthTypes);

TYPED_TEST(CacheWithinMemory, ShortageStatesTheCacheItWouldHaveBuilt) {
    constexpr int K = TypeParam::value;
    using W = SpinString<K>;
    const auto& sys = FeSystem<K>::get();
    const Prepared<W> p(sys.subset, sys.ints, sys.n_orb);
    ConnCache built;
    ASSERT_FALSE(build_cache_within_memory(built, p.index, sys.subset, sys.ints.h1, sys.ints.eri,
                                           sys.n_orb, 0));
    ASSERT_EQ(built.n, sys.subset.size());
    ASSERT_GT(built.col.size(), 0u);
    if (available_memory_bytes() == 0) GTEST_SKIP() << "no memory reading on this machine";

    // Keeping everything leaves no room: the count pass runs, nothing else.
    ConnCache cache = built;
    const std::size_t all = std::numeric_limits<std::size_t>::max();
    const auto shortage = build_cache_within_memory(cache, p.index, sys.subset, sys.ints.h1,
                                                    sys.ints.eri, sys.n_orb, all);
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->cache_bytes, built.memory_bytes());
    EXPECT_EQ(shortage->room_bytes, 1 + (sys.subset.size() + 1) * sizeof(std::uint64_t));
    EXPECT_EQ(shortage->kept_bytes, all);
    EXPECT_TRUE(cache.row_ptr.empty() && cache.col.empty() && cache.val.empty());
    EXPECT_EQ(cache.n, 0u);
    // The scope is gone: the same build fits again.
    EXPECT_FALSE(build_cache_within_memory(cache, p.index, sys.subset, sys.ints.h1, sys.ints.eri,
                                           sys.n_orb, 0));
    EXPECT_EQ(cache.col, built.col);
}

// With less room than the work keeps, the cache's own size is reported, not
// that of a table of its build: those tables are gone before the work that
// the memory is kept for, so they need only the room there is.
TEST(CacheWithinMemoryThreads, RoomBelowTheKeptMemoryStatesTheCache) {
    using W = SpinString<1>;
    std::vector<int> orbitals(8);
    for (int p = 0; p < 8; ++p) orbitals[p] = p;
    const auto ints = model_integrals(8, orbitals, CompactIntegrals::random(8, 71));
    const auto dets = all_determinants<W>(orbitals, 3, 3);  // 3136, rows for two threads
    const Prepared<W> p(dets, ints, 8);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(2);
    ConnCache built;
    const bool fits = !build_cache_within_memory(built, p.index, dets, ints.h1, ints.eri, 8, 0);
    ConnCache cache;
    const auto shortage = build_cache_within_memory(cache, p.index, dets, ints.h1, ints.eri, 8,
                                                    std::numeric_limits<std::size_t>::max());
    omp_set_num_threads(saved);
    ASSERT_TRUE(fits);
    if (available_memory_bytes() == 0) GTEST_SKIP() << "no memory reading on this machine";
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->cache_bytes, built.memory_bytes());
    EXPECT_GT(built.memory_bytes(), std::size_t(4) << 20);
}

TEST(CacheShortageNotice, NamesTheCacheTheRoomAndTheProduct) {
    const CacheShortage s{std::size_t(3) << 30, std::size_t(5) << 29, std::size_t(1) << 28};
    EXPECT_EQ(cache_shortage_text(s), "connection cache of 3.00 GiB does not fit in 2.50 GiB available");
    const std::string line =
        "[FE] Warning: the connection cache of round 4 (3.00 GiB) does not fit in the 2.50 GiB "
        "available beside the 256.0 MiB its solve needs; the products run on the fly (symmetric) "
        "wherever a connection cache does not fit\n";
    testing::internal::CaptureStderr();
    {
        const FallbackNotices run;
        report_cache_shortage(s, "round 4", "symmetric");
        report_cache_shortage(s, "round 5", "symmetric");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

}  // namespace
