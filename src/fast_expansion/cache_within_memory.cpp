/*
 * Words a CacheShortage for people, either as a short phrase handed back to the caller or as a
 * warning that also names the owner, the memory kept for its solve and the product used instead.
 */
#include "fast_expansion/cache_within_memory.hpp"

#include "core/fallback_notices.hpp"

namespace velnor_core::fe {

std::string cache_shortage_text(const CacheShortage& s) {
    const auto [cache, room] = format_memory_pair(s.cache_bytes, s.room_bytes);
    return "connection cache of " + cache + " does not fit in " + room + " available";
}

void report_cache_shortage(const CacheShortage& s, const std::string& owner,
                           const std::string& label) {
    const auto [cache, room] = format_memory_pair(s.cache_bytes, s.room_bytes);
    // The key is the same for each owner; the owner appears only in the message.
    FallbackNotices::report(
        "connection cache",
        "[FE] Warning: the connection cache of " + owner + " (" + cache + ") does not fit in the " +
            room + " available beside the " + format_memory(s.kept_bytes) +
            " its solve needs; the products run on the fly (" + label +
            ") wherever a connection cache does not fit");
}

}  // namespace velnor_core::fe
