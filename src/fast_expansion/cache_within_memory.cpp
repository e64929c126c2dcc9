#include "fast_expansion/cache_within_memory.hpp"

#include "core/fallback_notices.hpp"

namespace velnor_core::fe {

std::string cache_shortage_text(const CacheShortage& s) {
    return "connection cache of " + format_gib(s.cache_bytes) + " does not fit in " +
           format_gib(s.room_bytes) + " available";
}

void report_cache_shortage(const CacheShortage& s, const std::string& owner,
                           const std::string& label) {
    FallbackNotices::report(
        "connection cache",
        "[FE] Warning: the connection cache of " + owner + " (" + format_gib(s.cache_bytes) +
            ") does not fit in the " + format_gib(s.room_bytes) + " available beside the " +
            format_gib(s.kept_bytes) + " its solve needs; the products run on the fly (" + label +
            ") wherever a connection cache does not fit");
}

}  // namespace velnor_core::fe
