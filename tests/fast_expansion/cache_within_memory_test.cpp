// A connection cache that does not fit beside the work that is to use it:
// nothing is built, and the shortage states the cache the build would have
// made.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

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

TEST(CacheShortageNotice, NamesTheCacheTheRoomAndTheProduct) {
    const CacheShortage s{std::size_t(3) << 30, std::size_t(5) << 29, std::size_t(1) << 28};
    EXPECT_EQ(cache_shortage_text(s), "connection cache of 3.00 GiB does not fit in 2.50 GiB available");
    const std::string line =
        "[FE] Warning: the connection cache of round 4 (3.00 GiB) does not fit in the 2.50 GiB "
        "available beside the 0.25 GiB its solve needs; the products run on the fly (symmetric) "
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
