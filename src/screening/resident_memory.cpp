#include "screening/resident_memory.hpp"

#include <fstream>

namespace velnor_core {

std::uint64_t read_statm_rss_mb(const std::string& statm_path) noexcept {
    try {
        std::ifstream in(statm_path);
        std::uint64_t total_pages = 0, resident_pages = 0;
        in >> total_pages >> resident_pages;
        if (in.fail() || in.bad()) return 0;
        return (resident_pages << 12) >> 20;
    } catch (...) {
        return 0;
    }
}

}  // namespace velnor_core
