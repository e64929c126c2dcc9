/*
 * Reads memory figures from Linux proc files by parsing text, either the page count in statm or a
 * labelled kB line in status. The two status readers differ only in the label they pass to a
 * shared line scanner, and failures end as zero instead of an exception.
 */
#include "screening/resident_memory.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace velnor_core {

std::uint64_t read_statm_rss_mb(const std::string& statm_path) noexcept {
    try {
        std::ifstream in(statm_path);
        std::uint64_t total_pages = 0, resident_pages = 0;
        in >> total_pages >> resident_pages;
        if (in.fail() || in.bad()) return 0;
        // Pages times 4096 give bytes, then whole MiB, rounded down: 25600 pages give 100, and 300
        // pages give 1.
        return (resident_pages << 12) >> 20;
    } catch (...) {
        return 0;
    }
}

namespace {

// MiB of the first line beginning with `field` that holds a usable kB value.
double status_mb(const std::string& status_path, const char* field) noexcept {
    try {
        std::ifstream in(status_path);
        std::string line;
        while (std::getline(in, line)) {
            // The label must start the line; a match further in does not count.
            if (line.rfind(field, 0) != 0) continue;
            const std::size_t digit = line.find_first_of("0123456789");
            if (digit == std::string::npos) continue;
            const char* begin = line.c_str() + digit;
            char* end = nullptr;
            const double kb = std::strtod(begin, &end);
            // An unusable number doesn't end the search, as a later line may still match.
            if (end == begin || !std::isfinite(kb)) continue;
            return kb / 1024.0;
        }
    } catch (...) {
    }
    return 0.0;
}

}  // namespace

double current_rss_mb(const std::string& status_path) noexcept {
    return status_mb(status_path, "VmRSS:");
}

double peak_rss_mb(const std::string& status_path) noexcept {
    return status_mb(status_path, "VmHWM:");
}

}  // namespace velnor_core
